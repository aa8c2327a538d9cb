/*
 * Hands out three folder paths that the build supplies as macros.
 */
#include "support/source_paths.hpp"

namespace testing {

std::filesystem::path source_dir() { return PLINVAR_SOURCE_DIR; }
std::filesystem::path test_data_dir() { return PLINVAR_TEST_DATA; }
std::filesystem::path media_cache_dir() { return PLINVAR_TEST_MEDIA_CACHE; }

}  // namespace testing
