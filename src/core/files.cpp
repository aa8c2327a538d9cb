/*
 * Replaces files atomically, reads them through optional per-folder openers, and reports a full
 * disk apart from other write failures. write_atomic fills a hidden sibling file and renames it
 * over the target; the process id in such names lets remove_stale_parts recognise what dead
 * processes left behind. Reads go through open_read, which asks the openers registered by living
 * ReadsBeneath objects before it tries the plain path. The free-space reader and the opener list
 * each have their own mutex, and both kinds of callback run after it is released.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/text.hpp"

namespace plinvar::files {

namespace {

// Shared by both name builders: the process id separates processes, this number separates threads
// and calls within one.
std::atomic<unsigned long> g_counter{0};

std::string reason(int err) { return std::strerror(err); }

// Never returns. An exhausted disk or quota becomes DiskFull with the room left; all else becomes
// a FileError with the system's text.
[[noreturn]] void fail_write(const fs::path& path, int err) {
    if (err == ENOSPC || err == EDQUOT) {
        const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
        throw DiskFull(dir, free_space(dir));
    }
    throw FileError("写入失败：" + path.string() + "（" + reason(err) + "）");
}

std::mutex g_reader_mutex;
FreeSpaceReader g_reader;

std::optional<std::uintmax_t> statvfs_free(const fs::path& folder) {
    // A folder not made yet lives on the disk of its nearest existing parent.
    std::error_code ec;
    fs::path at = fs::absolute(folder, ec);
    if (ec) at = folder;
    for (;;) {
        struct statvfs st {};
        // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
        if (::statvfs(at.c_str(), &st) == 0) return static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        // At the root there is no parent left to try, so the climb has to end here.
        if (!at.has_relative_path()) return std::nullopt;
        at = at.parent_path();
    }
}

std::string mb_text(std::uintmax_t bytes) { return std::to_string(bytes / (1024 * 1024)); }

// The pid in a temporary's name, or 0 when the name is none of ours:
// ".plinvar-<pid>-<n>.part" or ".<stem>.tmp-<pid>-<n><ext>".
long long temporary_pid(std::string_view name) {
    // Eighteen digits always fit a long long, so the stoll below cannot overflow.
    auto digits = [](std::string_view s) {
        return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    auto pid_then_n = [&](std::string_view s) -> long long {
        const size_t dash = s.find('-');
        if (dash == std::string_view::npos || !digits(s.substr(0, dash)) || !digits(s.substr(dash + 1))) return 0;
        return std::stoll(std::string(s.substr(0, dash)));
    };
    if (name.size() < 2 || name[0] != '.') return 0;
    static constexpr std::string_view kHead = ".plinvar-", kTail = ".part";
    if (name.starts_with(kHead) && name.ends_with(kTail) && name.size() > kHead.size() + kTail.size())
        return pid_then_n(name.substr(kHead.size(), name.size() - kHead.size() - kTail.size()));
    // For ".cut.tmp-4242-7.mp4" the rest is "4242-7.mp4"; cutting at the dot after the dash leaves
    // "4242-7" and gives 4242. The last ".tmp-" counts, so a stem may contain that text itself.
    const size_t at = name.rfind(".tmp-");
    if (at == std::string_view::npos || at == 0) return 0;
    std::string_view rest = name.substr(at + 5);
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return 0;
    // The extension may be missing; when there is one it follows <n>.
    const size_t dot = rest.find('.', dash);
    return pid_then_n(rest.substr(0, dot));
}

}  // namespace

// Only builds a name and creates nothing. For "cut.mp4" it gives something like
// ".cut.tmp-4242-7.mp4" in the same folder, where a rename stays on one file system.
fs::path temp_sibling(const fs::path& path) {
    // The extension stays last so tools that pick a format by name still can.
    const std::string name = "." + path.stem().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                             std::to_string(++g_counter) + path.extension().string();
    return path.parent_path() / name;
}

fs::path part_sibling(const fs::path& path) {
    return path.parent_path() /
           (".plinvar-" + std::to_string(::getpid()) + "-" + std::to_string(++g_counter) + ".part");
}

bool is_temporary_name(std::string_view name) { return temporary_pid(name) > 0; }

// Best effort: a folder that cannot be listed ends the sweep quietly, and a file is removed only
// when its process is known to be gone or its number cannot be a process id.
void remove_stale_parts(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const long long pid = temporary_pid(it->path().filename().string());
        if (pid <= 0 || pid == ::getpid()) continue;  // ours may be in use by another thread
        // A live process (or one we may not signal) may still be writing it.
        if (pid <= INT_MAX && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
        // Kept apart from the loop's own error code, so one file that cannot be deleted does not
        // end the sweep.
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
}

DiskFull::DiskFull(const fs::path& where, std::optional<std::uintmax_t> free)
    : FileError("磁盘满了：" + where.string() + " 所在的盘" + (free ? "只剩 " + mb_text(*free) + " MB" : "没有空间了") +
                "，请清出空间或换一个空间够的工作文件夹，再重新运行"),
      folder(where),
      free_bytes(free) {}

std::optional<std::uintmax_t> free_space(const fs::path& folder) {
    // The reader is copied under the lock and called outside it, so a slow reader does not block
    // set_free_space_reader.
    FreeSpaceReader reader;
    {
        std::lock_guard lock(g_reader_mutex);
        reader = g_reader;
    }
    return reader ? reader(folder) : statvfs_free(folder);
}

void set_free_space_reader(FreeSpaceReader reader) {
    std::lock_guard lock(g_reader_mutex);
    g_reader = std::move(reader);
}

void require_space(const fs::path& folder, std::uintmax_t bytes) {
    const auto free = free_space(folder);
    // Unknown room is no reason to stop.
    if (free && *free < bytes) throw DiskFull(folder, free);
}

bool says_disk_full(std::string_view text) {
    return text.find("No space left on device") != std::string_view::npos ||
           text.find("Disk quota exceeded") != std::string_view::npos;
}

bool is_nonempty_file(const fs::path& p) {
    // file_size returns the largest value on failure, which would pass the > 0 test; checking ec
    // last rules that out.
    std::error_code ec;
    return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

// Readers see either the old content or the complete new one, because the target's name changes
// hands only in the final rename. Every failure up to and including that rename removes the
// temporary and throws.
void write_atomic(const fs::path& path, std::string_view data) {
    // Keep the permissions of a file being replaced.
    mode_t mode = 0666;
    struct stat st {};
    bool keep_mode = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (keep_mode) mode = st.st_mode & 07777;

    fs::path tmp;
    int fd = -1;
    // O_EXCL refuses a name that already exists, such as a leftover from an earlier process with
    // the same id; the next attempt gets a new counter value.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = part_sibling(path);  // short, so names up to the file system's limit work
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) fail_write(path, errno);
    }
    if (fd < 0) fail_write(path, EEXIST);

    // The error number is passed by value, so close and unlink cannot overwrite errno before it is
    // reported. fail_write throws, so no caller continues after this.
    auto abandon = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        fail_write(path, err);
    };
    // The umask may have removed bits from the mode given to open, so the old permissions are set
    // again explicitly.
    if (keep_mode && ::fchmod(fd, mode) != 0) abandon(errno);
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on incomplete content.
    if (::fsync(fd) != 0) abandon(errno);
    const int rc = ::close(fd);
    // Cleared before the result is checked, so abandon does not close the number again after
    // another thread may have received it.
    fd = -1;
    if (rc != 0) abandon(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) abandon(errno);

    // Make the rename itself durable; a failure here loses nothing already written.
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

namespace {

struct PinnedReads {
    unsigned long id;
    std::vector<fs::path> folders;
    BeneathOpener opener;
};
std::mutex g_reads_mu;
std::vector<PinnedReads> g_reads;
std::atomic<unsigned long> g_reads_next{1};
// Lets open_read skip the path work and the lock when nothing is registered.
std::atomic<std::size_t> g_reads_count{0};

// Purely textual: "a/../b" becomes "b", and symbolic links are not resolved.
fs::path absolute_normal(const fs::path& p) {
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal();
}

// `p` below `folder` ("a/b.json"), or nothing; both absolute and normal.
std::optional<std::string> below(const fs::path& folder, const fs::path& p) {
    // Compares whole components, so "/a/bc" does not count as below "/a/b". The folder itself
    // gives an empty remainder and therefore nothing.
    auto f = folder.begin();
    auto q = p.begin();
    for (; f != folder.end(); ++f, ++q) {
        if (f->empty() && std::next(f) == folder.end()) break;  // a trailing "/"
        if (q == p.end() || *f != *q) return std::nullopt;
    }
    fs::path rel;
    for (; q != p.end(); ++q)
        if (!q->empty()) rel /= *q;
    if (rel.empty()) return std::nullopt;
    return rel.string();
}

}  // namespace

ReadsBeneath::ReadsBeneath(const std::vector<fs::path>& folders, BeneathOpener opener) : id_(g_reads_next++) {
    std::vector<fs::path> normal;
    for (const auto& f : folders) normal.push_back(absolute_normal(f));
    std::lock_guard lock(g_reads_mu);
    g_reads.push_back({id_, std::move(normal), std::move(opener)});
    ++g_reads_count;
}

ReadsBeneath::~ReadsBeneath() {
    std::lock_guard lock(g_reads_mu);
    // Removal goes by id, so registrations may end in any order.
    std::erase_if(g_reads, [this](const PinnedReads& r) { return r.id == id_; });
    --g_reads_count;
}

// Returns a descriptor the caller must close, or a negative errno value. The newest registration
// containing the path wins, and its opener's answer is final: a failure there does not fall back
// to the plain open.
int open_read(const fs::path& path) {
    if (g_reads_count.load() > 0) {
        const fs::path p = absolute_normal(path);
        BeneathOpener opener;
        std::string rel;
        {
            std::lock_guard lock(g_reads_mu);
            for (auto r = g_reads.rbegin(); r != g_reads.rend() && !opener; ++r)
                for (const auto& f : r->folders)
                    if (auto got = below(f, p)) {
                        rel = std::move(*got);
                        opener = r->opener;
                        break;
                    }
        }
        if (opener) return opener(rel);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

std::string read_bytes(const fs::path& path) {
    const int fd = open_read(path);
    if (fd == -ENOENT) throw FileError("文件不存在：" + path.string());
    if (fd < 0) throw FileError("读取失败：" + path.string());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Asking the open descriptor, not the path, makes the check apply to the very file being read.
    // It is needed because a folder can be opened read-only without an error.
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw FileError("读取失败：" + path.string());
    if (S_ISDIR(st.st_mode)) throw FileError("不是文件：" + path.string());
    std::string out;
    char buf[1 << 16];
    // Reads until end of file instead of relying on the reported size, which also works for files
    // that grow or report a size of 0.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileError("读取失败：" + path.string());
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string read_text(const fs::path& path) { return text::decode_lossy(read_bytes(path)); }

void remove_tree(const fs::path& p) {
    // lstat does not follow links, so a symbolic link to a folder is unlinked itself and the
    // folder's content stays.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        // The names are collected first, so nothing is deleted while the folder is still being
        // listed.
        std::vector<fs::path> children;
        for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
        for (const auto& c : children) remove_tree(c);
        ::rmdir(p.c_str());
    } else {
        ::unlink(p.c_str());
    }
}

std::string real_absolute(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    // Resolves links in the part of the path that exists and keeps the rest as text; if that
    // fails, the path is only normalised.
    fs::path canon = fs::weakly_canonical(abs, ec);
    return (ec ? abs.lexically_normal() : canon).string();
}

std::optional<std::string> descriptor_link(int fd) {
    const std::string link = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
    struct stat held {
    }, seen{};
    // The link is returned only when it leads to the same device and inode as the descriptor.
    // Without a usable /proc the stat fails and the result is empty.
    if (::fstat(fd, &held) != 0 || ::stat(link.c_str(), &seen) != 0) return std::nullopt;
    if (held.st_dev != seen.st_dev || held.st_ino != seen.st_ino) return std::nullopt;
    return link;
}

}  // namespace plinvar::files
