#pragma once
// Opening the server's files beneath a folder, once, without following a
// link at any component: the route then works on that descriptor alone, so a
// link swapped in after a check (or anywhere on the way) is never followed.
// The server's writes (state files, uploads, emptying a folder) go through
// folder descriptors the same way.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plinvar::beneath {

namespace fs = std::filesystem;

// An open file descriptor, closed with the object.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives the descriptor up to the caller, who closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// How the folder itself is reached: `no_links` refuses a link at any
// component of its path (for folders pinned as real paths), `follow` takes
// the path as the file system resolves it (a job's own output folder).
enum class Reach { no_links, follow };

// Opens the folder `dir`; throws std::system_error (ENOENT, ENOTDIR, ELOOP
// for a link on the way, ...).
Fd open_dir(const fs::path& dir, Reach reach = Reach::no_links);

// Opens `rel` below the folder `dirfd`, following no link at any component
// ("a/b.json"; empty, absolute and ".." components are refused with EINVAL).
// `flags` as for open(2); O_NOFOLLOW and O_CLOEXEC are added. Returns the
// errno of a refusal (ELOOP for a link on the way), 0 on success.
int open_at(int dirfd, std::string_view rel, int flags, Fd& out, mode_t mode = 0);
// The same, throwing std::system_error naming `rel`.
Fd open_at(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// The whole content of the regular file `rel` below `dirfd`; nothing when it
// cannot be opened that way, is no regular file, or is larger than `limit`.
std::optional<std::string> read_file(int dirfd, std::string_view rel, std::size_t limit);
// The same for a file already open.
std::optional<std::string> read_all(int fd, std::size_t limit);

// Writes `name` directly in `dirfd`: a fresh temporary sibling, flushed,
// then renamed over the name (a link standing there is replaced, never
// followed). Throws std::system_error.
void write_atomic(int dirfd, std::string_view name, std::string_view data, mode_t mode = 0644);

// Creates the folders of `rel` below `dirfd` one by one (missing ones made,
// none reached through a link) and returns the last one.
Fd make_dirs(int dirfd, std::string_view rel);

// Names of the entries directly in `dirfd` (not "." or "..").
std::vector<std::string> entries(int dirfd);

// One entry met by walk(): its components below the walked folder and its
// own status (a link's, never its target's).
struct Walked {
    std::vector<std::string> parts;
    struct stat st {};
};
// Every entry below `dirfd` at any depth down to `max_depth` levels, in no
// particular order; folders are entered by O_NOFOLLOW opens on the open
// folder, so a link (or one swapped in meanwhile) is listed, never entered.
std::vector<Walked> walk(int dirfd, std::size_t max_depth = 32);

// Removes the entry `name` of `dirfd` with all it holds, never leaving the
// folder through a link (a link goes, its target stays); what cannot be
// removed stays and the removal goes on.
void remove_tree_quietly(int dirfd, const std::string& name);

// Tests: called right before every open below a folder, with the folder and
// the relative path, so a test can swap a link in between check and open.
using Hook = std::function<void(int dirfd, const std::string& rel)>;
void set_before_open(Hook hook);
// Tests: take the walk of O_NOFOLLOW opens even where openat2 exists.
void set_walk_only(bool on);

}  // namespace plinvar::beneath
