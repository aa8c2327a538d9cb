#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace plinvar::testing {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed with its content.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "plinvar");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Writes `data` to `p` as it is (its folders made, earlier content replaced),
// runnable by its owner when `executable`; answers `p`.
fs::path put_file(const fs::path& p, std::string_view data = "x", bool executable = false);

}  // namespace plinvar::testing
