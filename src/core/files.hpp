#pragma once
// File helpers: whole-file reads and atomic writes.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace plinvar::files {

namespace fs = std::filesystem;

struct FileError : error::Error {
    using error::Error::Error;
};

// Write to a temporary file in the same folder, flush to disk, rename over the target.
void write_atomic(const fs::path& path, std::string_view data);
std::string read_bytes(const fs::path& path);  // throws FileError
// UTF-8 text; invalid bytes replaced by U+FFFD, a leading BOM kept as is.
std::string read_text(const fs::path& path);
// A fresh unique temporary name beside `path` (same folder) for callers that
// write through a tool and then rename.
fs::path temp_sibling(const fs::path& path);
// A short unique name beside `path` (".plinvar-<pid>-<n>.part"): it fits any
// folder whatever the length of the target's name, and carries no media suffix,
// so no folder scan takes it for footage (a tool writing it needs an explicit
// format).
fs::path part_sibling(const fs::path& path);
// Removes ".plinvar-<pid>-<n>.part" files in `dir` left by processes that no
// longer run; errors are ignored.
void remove_stale_parts(const fs::path& dir);
// Removes `p` and everything below it, never following links (a link inside
// goes, its target stays); errors are ignored and the removal goes on.
void remove_tree(const fs::path& p);

// The absolute, link-resolved text of a path (lexically normal where it cannot
// be resolved), so one file named two ways compares equal.
std::string real_absolute(const fs::path& p);

}  // namespace plinvar::files
