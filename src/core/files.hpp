#pragma once
// File helpers: whole-file reads and atomic writes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace plinvar::files {

namespace fs = std::filesystem;

struct FileError : error::Error {
    using error::Error::Error;
};

// The disk under `folder` has no room for the next step: it stops the whole
// batch, since every later step would fail the same way.
struct DiskFull : FileError {
    DiskFull(const fs::path& where, std::optional<std::uintmax_t> free);
    fs::path folder;
    std::optional<std::uintmax_t> free_bytes;
};

// Bytes an ordinary writer may still use on the disk holding `folder` (its
// nearest existing parent); nothing when that cannot be read.
std::optional<std::uintmax_t> free_space(const fs::path& folder);
// Replaces the reader behind free_space (tests); an empty one restores it.
using FreeSpaceReader = std::function<std::optional<std::uintmax_t>(const fs::path&)>;
void set_free_space_reader(FreeSpaceReader reader);
// Throws DiskFull when the disk holding `folder` has less than `bytes` free.
void require_space(const fs::path& folder, std::uintmax_t bytes);
// True when a tool's error text says the disk (or the user's quota) is full.
bool says_disk_full(std::string_view text);

// A regular file with at least one byte: an empty or missing one counts as
// not made.
bool is_nonempty_file(const fs::path& p);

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
// True for the names part_sibling and temp_sibling give: half-written files
// that no listing shows.
bool is_temporary_name(std::string_view name);
// Removes the temporaries (is_temporary_name) in `dir` left by processes that
// no longer run; errors are ignored.
void remove_stale_parts(const fs::path& dir);
// Removes `p` and everything below it, never following links (a link inside
// goes, its target stays); errors are ignored and the removal goes on.
void remove_tree(const fs::path& p);

// The absolute, link-resolved text of a path (lexically normal where it cannot
// be resolved), so one file named two ways compares equal.
std::string real_absolute(const fs::path& p);

}  // namespace plinvar::files
