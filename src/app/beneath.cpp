/*
 * Reaches files relative to an open folder descriptor without following symbolic links. Each
 * relative path is split and vetted by components(), announced to the test hook, then opened in a
 * single openat2 call, or component by component once that call is found unavailable or the walk
 * is forced. Reading and folder creation go through this path. Atomic writes, listing and removal
 * act on single names directly below a descriptor, so they use the *at calls themselves.
 * Descriptors are held in Fd, whose destructor closes them on early returns and exceptions. The
 * hook and the two walk switches are shared by the whole process.
 */
#include "app/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/files.hpp"

namespace plinvar::beneath {

namespace {

// Guards g_hook only; g_has_hook is atomic so that an open with no hook installed skips the lock.
std::mutex g_hook_mu;
Hook g_hook;
std::atomic<bool> g_has_hook{false};
// Set once openat2 turned out to be missing (an old kernel, a sandbox that
// filters it): from then on every open is a walk.
std::atomic<bool> g_walk{false};
// Kept apart from g_walk so that switching the forced walk off again does not forget that openat2
// was found missing.
std::atomic<bool> g_walk_forced{false};

// The hook is copied under the lock and called after it is released, so a hook may itself call
// set_before_open without deadlocking. The copy is tested again because the hook can be cleared
// between the flag check and the lock.
void before_open(int dirfd, std::string_view rel) {
    if (!g_has_hook) return;
    Hook h;
    {
        std::lock_guard lock(g_hook_mu);
        h = g_hook;
    }
    if (h) h(dirfd, std::string(rel));
}

// The components of `rel` ("" and "." dropped); nothing for a path that is
// empty, absolute or climbs with "..".
std::optional<std::vector<std::string>> components(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return std::nullopt;
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound is <= so that the last component is handled and start ends at size + 1. For
    // "a//b/." the pieces are "a", "", "b" and ".", which leaves {a, b}; "a/.." is refused
    // outright rather than reduced.
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        const std::string_view c = rel.substr(start, end - start);
        start = end + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") return std::nullopt;
        out.emplace_back(c);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Linux answers ENOTDIR, not ELOOP, when O_DIRECTORY and O_NOFOLLOW meet a link. This check tells
// a link from a plain file so that the walk reports ELOOP as openat2 does. It only picks the error
// code, as the open has already failed.
bool is_link_at(int dirfd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One O_NOFOLLOW open per component.
int walk_open(int dirfd, const std::vector<std::string>& parts, int flags, mode_t mode, Fd& out) {
    Fd cur;
    int at = dirfd;
    // Stops before the last component, which takes the caller's flags instead. For {a, b, c} the
    // loop opens a and b; for a single name it does not run and the open happens in dirfd itself.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int fd = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            return err == ENOTDIR && is_link_at(at, parts[i]) ? ELOOP : err;
        }
        // The child is already open here, so the assignment may close its parent. The descriptor
        // in at must then be refreshed, since the old one is gone.
        cur = Fd(fd);
        at = cur.get();
    }
    const std::string& last = parts.back();
    const int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        const int err = errno;
        return err == ENOTDIR && is_link_at(at, last) ? ELOOP : err;
    }
    Fd got(fd);
    // O_PATH with O_NOFOLLOW hands out the link itself.
    struct stat st {};
    if ((flags & O_PATH) && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
    out = std::move(got);
    return 0;
}

// Returns 0 and fills out, or returns the errno and leaves out untouched, the same contract as
// walk_open, so open_at can swap one for the other.
int openat2_open(int dirfd, std::string_view rel, int flags, mode_t mode, Fd& out) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    // openat2 rejects a non-zero mode with EINVAL when nothing can be created, whereas openat
    // ignores it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path(rel);
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
        if (fd >= 0) {
            out = Fd(static_cast<int>(fd));
            return 0;
        }
        // EAGAIN is retried on attempts 0 to 7 and returned on the ninth; EINTR is retried without
        // a limit.
        if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
        return errno;
    }
}

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held so far before taking the new one, and leaves the source at -1 so that
// its destructor closes nothing. Without the self-move check the object would close its own
// descriptor.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

int open_at(int dirfd, std::string_view rel, int flags, Fd& out, mode_t mode) {
    // Vetted before either way of opening, so both refuse the same paths. RESOLVE_BENEATH alone
    // would accept a ".." that stays inside the folder, such as "a/../b".
    const auto parts = components(rel);
    if (!parts) return EINVAL;
    before_open(dirfd, rel);
    if (!g_walk && !g_walk_forced) {
        const int err = openat2_open(dirfd, rel, flags, mode, out);
        // These three codes are taken to mean that the call itself is unavailable: unknown to the
        // kernel, filtered, or given a structure size it does not support. Other results, success
        // included, are final. The switch lasts for the rest of the process.
        if (err != ENOSYS && err != EPERM && err != E2BIG) return err;
        g_walk = true;
    }
    return walk_open(dirfd, *parts, flags, mode, out);
}

Fd open_at(int dirfd, std::string_view rel, int flags, mode_t mode) {
    Fd out;
    if (const int err = open_at(dirfd, rel, flags, out, mode))
        throw std::system_error(err, std::generic_category(), "open " + std::string(rel));
    return out;
}

Fd open_dir(const fs::path& dir, Reach reach) {
    // Normalising resolves ".." textually, which matters because open_at refuses such components.
    const fs::path abs = fs::absolute(dir).lexically_normal();
    if (reach == Reach::follow) {
        const int fd = ::open(abs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + abs.string());
        return Fd(fd);
    }
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) throw std::system_error(errno, std::generic_category(), "open /");
    Fd r(root);
    const std::string rel = abs.relative_path().string();
    // The path was "/" itself, which open_at would refuse as empty.
    if (rel.empty()) return r;
    return open_at(r.get(), rel, O_PATH | O_DIRECTORY);
}

std::optional<std::string> read_file(int dirfd, std::string_view rel, std::size_t limit) {
    Fd f;
    // Non-blocking, so a pipe planted under the name cannot hold the open.
    if (open_at(dirfd, rel, O_RDONLY | O_NONBLOCK, f) != 0) return std::nullopt;
    return read_all(f.get(), limit);
}

std::optional<std::string> read_all(int fd, std::size_t limit) {
    struct stat st {};
    // The type check comes before any read, so a pipe or device opened under the name is turned
    // away.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<unsigned long long>(st.st_size) > limit) return std::nullopt;
    std::string out;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        // The file may grow after fstat, so the limit is enforced again on the bytes really read.
        // Exactly limit bytes are still accepted.
        if (out.size() > limit) return std::nullopt;
    }
}

void write_atomic(int dirfd, std::string_view name, std::string_view data, mode_t mode) {
    const std::string target(name);
    if (target.empty() || target.find('/') != std::string::npos || target == "." || target == "..")
        throw std::system_error(EINVAL, std::generic_category(), "write " + target);
    // A file being replaced keeps its permissions.
    struct stat st {};
    const bool keep = ::fstatat(dirfd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    if (keep) mode = st.st_mode & 07777;
    std::string tmp;
    int fd = -1;
    // O_EXCL makes the open fail on a name already taken, so an existing file is never written
    // into. Only that collision draws a new name, up to 100 times; other errors throw at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = files::part_sibling(fs::path(target)).filename().string();
        fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category(), "write " + target);
    }
    if (fd < 0) throw std::system_error(EEXIST, std::generic_category(), "write " + target);
    Fd out(fd);
    // Callers pass errno as the argument, so it is read before unlinkat can overwrite it. The
    // throw leaves the function, and out closes the descriptor on the way.
    auto abandon = [&](int err) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        throw std::system_error(err, std::generic_category(), "write " + target);
    };
    // The umask trims the mode given to openat: a kept 0664 under umask 022 would come out as
    // 0644. A new file keeps the trimmed mode.
    if (keep && ::fchmod(fd, mode) != 0) abandon(errno);
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) abandon(errno);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so the target name is not switched to content that is
    // still unwritten.
    if (::fsync(fd) != 0) abandon(errno);
    if (::renameat(dirfd, tmp.c_str(), dirfd, target.c_str()) != 0) abandon(errno);
}

Fd make_dirs(int dirfd, std::string_view rel) {
    // A duplicate, because the returned Fd closes what it holds and dirfd stays the caller's. It
    // is also the result when components() yields nothing, as for an empty rel.
    Fd cur(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!cur) throw std::system_error(errno, std::generic_category(), "dup");
    const auto parts = components(rel);
    if (!parts) return cur;
    for (const auto& part : *parts) {
        // EEXIST is no proof of a folder: the name may be a file or a link. The open_at that
        // follows settles it and throws for both.
        if (::mkdirat(cur.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "mkdir " + part);
        cur = open_at(cur.get(), part, O_PATH | O_DIRECTORY);
    }
    return cur;
}

std::vector<std::string> entries(int dirfd) {
    std::vector<std::string> out;
    // Opens "." afresh because dirfd may be an O_PATH descriptor, which cannot be read. From
    // fdopendir on, the stream owns fd and closedir closes it. A folder that cannot be opened
    // looks empty.
    const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return out;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(d);
    return out;
}

namespace {

// parts is one shared stack: a name is pushed for its entry and its subtree, then popped, and each
// entry stores a copy. A folder is listed before its content.
void walk_into(int dirfd, std::vector<std::string>& parts, std::size_t depth_left, std::vector<Walked>& out) {
    for (const auto& name : entries(dirfd)) {
        Walked w;
        if (::fstatat(dirfd, name.c_str(), &w.st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        parts.push_back(name);
        w.parts = parts;
        const bool dir = S_ISDIR(w.st.st_mode);
        out.push_back(std::move(w));
        // With max_depth 1 only the direct entries are listed; with 2, their children as well. A
        // folder that cannot be opened stays listed without content.
        if (dir && depth_left > 1) {
            const int fd = ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                const Fd sub(fd);
                walk_into(sub.get(), parts, depth_left - 1, out);
            }
        }
        parts.pop_back();
    }
}

}  // namespace

std::vector<Walked> walk(int dirfd, std::size_t max_depth) {
    std::vector<Walked> out;
    std::vector<std::string> parts;
    if (max_depth > 0) walk_into(dirfd, parts, max_depth, out);
    return out;
}

void remove_tree_quietly(int dirfd, const std::string& name) {
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        Fd sub(fd);
        // entries() collects all names first, so nothing is deleted while the folder is being
        // read. The content must go before the folder, as AT_REMOVEDIR only removes an empty one.
        for (const auto& e : entries(sub.get())) remove_tree_quietly(sub.get(), e);
        ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
        return;
    }
    // A file, or a link (to a folder or not): only the name goes.
    ::unlinkat(dirfd, name.c_str(), 0);
}

void set_before_open(Hook hook) {
    std::lock_guard lock(g_hook_mu);
    g_has_hook = static_cast<bool>(hook);
    g_hook = std::move(hook);
}

void set_walk_only(bool on) { g_walk_forced = on; }

}  // namespace plinvar::beneath
