// The one runner for outside programs, tool locations and file kinds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "media/ffmpeg.hpp"
#include "model/dist.hpp"

extern char** environ;

namespace plinvar::ffmpeg {

const std::map<std::string, std::string> NEEDS_EXPORT{
    {".pdf", "PDF 请先导出成 PNG 或 JPG 图片，再放进素材文件夹"},
    {".doc", "Word 文档里的图片请另存为 PNG 或 JPG，再放进素材文件夹"},
    {".docx", "Word 文档里的图片请另存为 PNG 或 JPG，再放进素材文件夹"},
    {".psd", "PSD 请在 Photoshop 里导出成 PNG 或 JPG，再放进素材文件夹"},
    {".ai", "AI 文件请在 Illustrator 里导出成 PNG，再放进素材文件夹"},
    {".svg", "SVG 请先导出成 PNG 图片，再放进素材文件夹"},
    {".zip", "压缩包请先解压，再把里面的图片和视频放进素材文件夹"},
    {".rar", "压缩包请先解压，再把里面的图片和视频放进素材文件夹"},
    {".7z", "压缩包请先解压，再把里面的图片和视频放进素材文件夹"},
};

const std::string& FFMPEG() {
    static const std::string path = dist::tool("ffmpeg");
    return path;
}

const std::string& FFPROBE() {
    static const std::string path = dist::tool("ffprobe");
    return path;
}

namespace {

// Owns one descriptor.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttr() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttr() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Kills and reaps the child unless the run finished normally, so no path
// out of run() (time-out, cap, bad_alloc) leaves a process or zombie behind.
struct ChildGuard {
    pid_t pid;
    bool reaped = false;
    ~ChildGuard() {
        if (reaped) return;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
};

std::string lf_lines(std::string_view raw) {
    std::string s = text::decode_lossy(raw);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string program_name(const std::string& exe) {
    std::string name = fs::path(exe).filename().string();
    return name.empty() ? exe : name;
}

std::string seconds_text(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", s);
    return b;
}

}  // namespace

RunResult run(const std::vector<std::string>& cmd, double timeout, std::size_t output_cap) {
    if (cmd.empty()) throw ToolStartError("没有要启动的程序", EINVAL);

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        throw ToolStartError("无法创建管道: " + std::string(std::strerror(e)), e);
    }
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        throw ToolStartError("无法创建管道: " + std::string(std::strerror(e)), e);
    }
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    SpawnAttr sp;
    // dup2 onto 0/1/2 clears close-on-exec for those three only.
    posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&sp.actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&sp.actions, err_w.fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors other libraries opened without close-on-exec stay out too.
    posix_spawn_file_actions_addclosefrom_np(&sp.actions, 3);
#endif
    // Own process group so a time-out can kill the tool and anything it started;
    // default signal handling so an ignored SIGPIPE in the server is not inherited.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setpgroup(&sp.attr, 0);
    posix_spawnattr_setsigmask(&sp.attr, &none);
    posix_spawnattr_setsigdefault(&sp.attr, &defaults);
    posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                           POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(cmd.size() + 1);
    for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, cmd[0].c_str(), &sp.actions, &sp.attr, argv.data(), environ);
    if (rc != 0) {
        throw ToolStartError("无法启动 " + cmd[0] + ": " + std::strerror(rc), rc);
    }
    ChildGuard guard{pid};
    out_w.reset();
    err_w.reset();

    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(
                           std::chrono::duration<double>(timeout > 0 ? timeout : 0));
    std::string out_raw, err_raw;
    std::vector<char> buf(64 * 1024);
    const std::string name = program_name(cmd[0]);
    auto timed_out = [&] { return ToolTimeout(name + " 运行超时（超过 " + seconds_text(timeout) + " 秒），已终止"); };

    while (out_r.fd >= 0 || err_r.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) throw timed_out();
        pollfd fds[2];
        nfds_t n = 0;
        if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
        int wait_ms = left.count() > 60000 ? 60000 : static_cast<int>(left.count()) + 1;
        int pr = ::poll(fds, n, wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            throw ToolRunError("等待 " + name + " 输出失败: " + std::strerror(e));
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            Fd& src = fds[i].fd == out_r.fd ? out_r : err_r;
            std::string& dst = fds[i].fd == out_r.fd ? out_raw : err_raw;
            ssize_t got = ::read(src.fd, buf.data(), buf.size());
            if (got > 0) {
                if (dst.size() + static_cast<size_t>(got) > output_cap) {
                    throw ToolOutputTooLarge(name + " 输出过多（超过 " +
                                             std::to_string(output_cap) + " 字节），已终止");
                }
                dst.append(buf.data(), static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                src.reset();
            }
        }
    }

    // Both pipes closed: the child has ended or is about to.
    int status = 0;
    int code = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            guard.reaped = true;
            if (WIFEXITED(status)) code = WEXITSTATUS(status);
            else if (WIFSIGNALED(status)) code = -WTERMSIG(status);
            break;
        }
        if (w < 0 && errno != EINTR) {
            guard.reaped = true;  // not our child any more (SIGCHLD ignored elsewhere)
            break;
        }
        if (clock::now() >= deadline) throw timed_out();
        if (w == 0) ::usleep(2000);
    }

    RunResult r{lf_lines(out_raw), lf_lines(err_raw), code};
    if (code != 0) {
        std::string line = code < 0 ? "ffmpeg 崩溃（信号 " + std::to_string(-code) + "）"
                                    : "ffmpeg 退出码 " + std::to_string(code);
        r.err = text::strip(r.err + "\n" + line);
    }
    return r;
}

namespace {

bool runnable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

void check_tool(const std::string& exe) {
    if (exe.find('/') != std::string::npos ? runnable_file(exe) : dist::which(exe).has_value()) return;
    std::error_code ec;
    if (!exe.empty() && fs::exists(fs::path(exe), ec)) return;
    throw FfmpegError("找不到 ffmpeg，请先安装并加入 PATH");
}

void check_tools() { check_tool(FFMPEG()); }

std::string suffix_of(const fs::path& path) {
    // The last real component: "a/b.png/" and "a/b.png/." name b.png.
    const std::string text = path.string();
    std::string name;
    for (size_t pos = 0; pos <= text.size();) {
        size_t end = text.find('/', pos);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(pos, end - pos);
        if (!part.empty() && part != ".") name = std::move(part);
        pos = end + 1;
    }
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return text::lower(name.substr(dot));
}

bool is_still(const fs::path& path) { return IMAGE_EXT.count(suffix_of(path)) > 0; }

std::pair<int, int> Probe::display_size() const {
    if (rotation == 90 || rotation == 270) return {height, width};
    return {width, height};
}

bool Probe::is_portrait() const {
    auto [w, h] = display_size();
    return h >= w;
}

std::string media_arg(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    return (ec ? path : abs).string();
}

namespace {
// Suffixes ffmpeg's image reader and writer claim; they expand %d in names.
const std::set<std::string> kSequenceExt{".jpg", ".jpeg", ".png", ".webp",
                                         ".bmp", ".tif", ".tiff"};
}  // namespace

std::vector<std::string> input_args(const fs::path& path) {
    std::string abs = media_arg(path);
    // Only when the image reader is sure to take the file: it alone knows the
    // option, and ffmpeg refuses options no reader used.
    if (kSequenceExt.count(suffix_of(path)) && detail::is_number_pattern(abs)) {
        return {"-pattern_type", "none", "-i", abs};
    }
    return {"-i", abs};
}

std::vector<std::string> output_args(const fs::path& path) {
    std::string abs = media_arg(path);
    if (kSequenceExt.count(suffix_of(path)) && detail::is_number_pattern(abs)) {
        return {"-update", "1", abs};
    }
    return {abs};
}

namespace detail {

bool is_number_pattern(const std::string& name) {
    // Mirrors ffmpeg's numbered-file test: exactly one %[digits]d, any other
    // '%' only as "%%".
    bool found = false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') continue;
        size_t j = i + 1;
        while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
        if (j >= name.size()) return false;
        if (name[j] == '%' && j == i + 1) {
            i = j;
            continue;
        }
        if (name[j] != 'd' || found) return false;
        found = true;
        i = j;
    }
    return found;
}

std::string error_kind(const std::exception& e) {
    if (dynamic_cast<const FfmpegError*>(&e)) return "FfmpegError";
    if (dynamic_cast<const ToolTimeout*>(&e)) return "ToolTimeout";
    if (dynamic_cast<const ToolStartError*>(&e)) return "ToolStartError";
    if (dynamic_cast<const ToolOutputTooLarge*>(&e)) return "ToolOutputTooLarge";
    if (dynamic_cast<const ToolRunError*>(&e)) return "ToolRunError";
    if (dynamic_cast<const NumberFormatError*>(&e)) return "NumberFormatError";
    if (dynamic_cast<const json::ParseError*>(&e)) return "JSONParseError";
    if (dynamic_cast<const fs::filesystem_error*>(&e)) return "FileSystemError";
    if (dynamic_cast<const files::FileError*>(&e)) return "FileError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    return "Error";
}

}  // namespace detail

}  // namespace plinvar::ffmpeg
