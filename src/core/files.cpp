#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/text.hpp"

namespace plinvar::files {

namespace {

std::atomic<unsigned long> g_counter{0};

std::string reason(int err) { return std::strerror(err); }

[[noreturn]] void fail_write(const fs::path& path, int err) {
    throw FileError("写入失败：" + path.string() + "（" + reason(err) + "）");
}

}  // namespace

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

void remove_stale_parts(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
    if (ec) return;
    static constexpr std::string_view kHead = ".plinvar-", kTail = ".part";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (name.size() <= kHead.size() + kTail.size() || name.compare(0, kHead.size(), kHead) != 0 ||
            name.compare(name.size() - kTail.size(), kTail.size(), kTail) != 0) {
            continue;
        }
        const std::string mid = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
        const size_t dash = mid.find('-');
        if (dash == 0 || dash == std::string::npos ||
            mid.find_first_not_of("0123456789-") != std::string::npos) {
            continue;
        }
        long long pid = 0;
        try {
            pid = std::stoll(mid.substr(0, dash));
        } catch (const std::exception&) {
            continue;
        }
        if (pid <= 0 || pid == ::getpid()) continue;  // ours may be in use by another thread
        if (pid <= INT_MAX && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
}

void write_atomic(const fs::path& path, std::string_view data) {
    // Keep the permissions of a file being replaced.
    mode_t mode = 0666;
    struct stat st {};
    bool keep_mode = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (keep_mode) mode = st.st_mode & 07777;

    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = part_sibling(path);  // short, so names up to the file system's limit work
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) fail_write(path, errno);
    }
    if (fd < 0) fail_write(path, EEXIST);

    auto abandon = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        fail_write(path, err);
    };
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
    if (::fsync(fd) != 0) abandon(errno);
    const int rc = ::close(fd);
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

std::string read_bytes(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw FileError("文件不存在：" + path.string());
    if (fs::is_directory(path, ec)) throw FileError("不是文件：" + path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileError("读取失败：" + path.string());
    std::string out;
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<size_t>(in.gcount()));
    if (in.bad()) throw FileError("读取失败：" + path.string());
    return out;
}

std::string read_text(const fs::path& path) { return text::decode_lossy(read_bytes(path)); }

void remove_tree(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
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
    fs::path canon = fs::weakly_canonical(abs, ec);
    return (ec ? abs.lexically_normal() : canon).string();
}

}  // namespace plinvar::files
