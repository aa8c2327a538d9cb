#pragma once
// The checkout's folders, as the build saw them. Kept out of the compile
// flags of every test so that checkouts in different folders share a
// compiler cache.
#include <filesystem>

namespace testing {

std::filesystem::path source_dir();
std::filesystem::path test_data_dir();
// Where generated test footage is kept between tests (under the build folder).
std::filesystem::path media_cache_dir();

}  // namespace testing
