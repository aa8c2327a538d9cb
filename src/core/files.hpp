#pragma once
// File helpers: whole-file reads and atomic writes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// Reads below pinned folders: while an object lives, every file that
// `open_read` (and so `read_bytes` and `read_text`) is asked for strictly
// below one of `folders` is opened by `opener`, given the path below that
// folder (say, beneath a descriptor held on it, no link followed), instead of
// by name. On any thread, so work spread over a pool is covered too.
using BeneathOpener = std::function<int(const std::string& rel)>;  // a descriptor, or -errno
class ReadsBeneath {
public:
    ReadsBeneath(const std::vector<fs::path>& folders, BeneathOpener opener);
    ~ReadsBeneath();
    ReadsBeneath(const ReadsBeneath&) = delete;
    ReadsBeneath& operator=(const ReadsBeneath&) = delete;

private:
    unsigned long id_;
};
// Opens `path` read-only: through the opener of a pinned folder it lies
// below, else by name. A descriptor (O_CLOEXEC), or -errno.
int open_read(const fs::path& path);

// The name another process of this user can open the open file `fd` by:
// "/proc/<this process>/fd/<fd>". The kernel follows it to that very file,
// so no rename or link planted under the file's old name can change what it
// reaches while the descriptor stays open. Nothing when /proc does not show
// that file (not mounted, or hidden).
std::optional<std::string> descriptor_link(int fd);

}  // namespace plinvar::files
