// The one runner for outside programs, tool locations and file kinds.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <pthread.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/pool.hpp"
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

// The hook of set_progress_hook; runs copy it when they start.
std::mutex progress_mutex;
std::shared_ptr<const ProgressHook> progress_hook;

thread_local std::string progress_label;
thread_local int threads_per_run_ = 0;

std::shared_ptr<const ProgressHook> current_hook() {
    std::lock_guard lock(progress_mutex);
    return progress_hook;
}

// The length an ffmpeg command names (its last "-t"), when a hook wants
// reports and the command does not already write its own.
std::optional<double> reported_length(const std::vector<std::string>& cmd) {
    if (cmd.size() < 3 || program_name(cmd[0]).rfind("ffmpeg", 0) != 0) return std::nullopt;
    std::optional<double> total;
    for (size_t i = 1; i + 1 < cmd.size(); ++i) {
        if (cmd[i] == "-progress") return std::nullopt;
        if (cmd[i] == "-t") {
            char* end = nullptr;
            const double v = std::strtod(cmd[i + 1].c_str(), &end);
            if (end && *end == '\0' && std::isfinite(v) && v > 0) total = v;
        }
    }
    return total;
}

}  // namespace

int Progress::percent() const {
    if (!(total > 0) || !std::isfinite(done)) return 0;
    return static_cast<int>(std::clamp(done / total * 100.0, 0.0, 100.0));
}

void set_progress_hook(ProgressHook hook) {
    auto next = hook ? std::make_shared<const ProgressHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(progress_mutex);
    progress_hook = std::move(next);
}

ProgressScope::ProgressScope(ProgressHook hook) {
    if (auto old = current_hook()) previous_ = *old;
    set_progress_hook(std::move(hook));
}

ProgressScope::~ProgressScope() { set_progress_hook(std::move(previous_)); }

ProgressLabel::ProgressLabel(std::string name) : previous_(std::exchange(progress_label, std::move(name))) {}

ProgressLabel::~ProgressLabel() { progress_label = std::move(previous_); }

ThreadShare::ThreadShare(std::size_t side_by_side) : previous_(threads_per_run_) {
    const std::size_t cores = pool::default_workers();
    threads_per_run_ = side_by_side <= 1 ? 0 : static_cast<int>(std::max<std::size_t>(1, cores / side_by_side));
}

ThreadShare::~ThreadShare() { threads_per_run_ = previous_; }

int threads_per_run() { return threads_per_run_; }

std::vector<std::string> thread_args() {
    if (threads_per_run_ <= 0) return {};
    const std::string n = std::to_string(threads_per_run_);
    return {"-threads", n, "-filter_threads", n};
}

std::vector<double> ProgressReader::feed(std::string_view chunk) {
    std::vector<double> reports;
    pending_.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending_.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string value(line.substr(eq + 1));
        if (key == "out_time_us" || key == "out_time_ms") {
            // Both carry microseconds; "N/A" before the first frame is skipped.
            char* end = nullptr;
            const double us = std::strtod(value.c_str(), &end);
            if (end && *end == '\0' && std::isfinite(us) && us >= 0) done_ = us / 1e6;
        } else if (key == "progress") {
            reports.push_back(done_);
        }
    }
    pending_.erase(0, start);
    // A stream without line breaks is not a report; keep memory bounded.
    if (pending_.size() > 4096) pending_.clear();
    return reports;
}

namespace {

// An ignored SIGCHLD (or SA_NOCLDWAIT) makes the kernel reap children itself,
// so their exit status is lost and a failing tool would read as success.
void keep_child_status() {
    struct sigaction sa {};
    if (::sigaction(SIGCHLD, nullptr, &sa) != 0) return;
    if (sa.sa_handler == SIG_IGN || (sa.sa_flags & SA_NOCLDWAIT)) {
        if (sa.sa_handler == SIG_IGN) sa.sa_handler = SIG_DFL;
        sa.sa_flags &= ~SA_NOCLDWAIT;
        ::sigaction(SIGCHLD, &sa, nullptr);
    }
}

// The program file to start: a name with a folder part as given, a bare name
// only from the absolute folders of PATH (never "" or ".").
std::string resolve_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    if (auto found = dist::which(name)) return *found;
    throw ToolStartError("无法启动 " + name + ": " + std::strerror(ENOENT), ENOENT);
}

// Seconds to a clock duration without overflow: NaN means the default, a huge
// value a practically endless wait, a negative one no wait at all.
std::chrono::steady_clock::duration wait_limit(double seconds) {
    if (std::isnan(seconds)) seconds = DEFAULT_TIMEOUT;
    seconds = std::clamp(seconds, 0.0, 1e9);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Runs in the started child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(pid_t parent, const char* exe, char* const* argv, int out_w, int err_w,
                             int report_w, int progress_w) {
    // Die with the caller, so a killed program leaves no tool running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int nul = ::open("/dev/null", O_RDONLY);
    if (nul < 0 || ::dup2(nul, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) {
        int e = errno;
        (void)!::write(report_w, &e, sizeof e);
        ::_exit(127);
    }
    // The progress pipe becomes descriptor 3 ("-progress pipe:3"), kept open
    // across exec; the caller never asks for it when 3 is the report pipe.
    unsigned first_closed = 3u;
    if (progress_w >= 0) {
        if (progress_w == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(progress_w, 3) < 0) {
            int e = errno;
            (void)!::write(report_w, &e, sizeof e);
            ::_exit(127);
        }
        first_closed = 4u;
    }
    // Descriptors other libraries opened without close-on-exec stay out too;
    // the report pipe closes itself on a successful exec.
    ::syscall(SYS_close_range, first_closed, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(exe, argv, environ);
    int e = errno;
    (void)!::write(report_w, &e, sizeof e);
    ::_exit(127);
}

struct ChildStart {
    pid_t parent;
    const char* exe;
    char* const* argv;
    int out_w, err_w, report_w, progress_w;
};

int child_entry(void* arg) {
    const auto* c = static_cast<const ChildStart*>(arg);
    exec_child(c->parent, c->exe, c->argv, c->out_w, c->err_w, c->report_w, c->progress_w);
}

// Starts the child sharing this process's memory until it execs (as
// posix_spawn does): a fork would copy the page tables of a large, busy
// process and make every later write of its threads fault. The caller's
// signals stay blocked meanwhile, so no handler of ours runs in the child.
pid_t start_child(ChildStart& start) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers keep their own state in the shared memory and take a
    // child that shares it for a fork of their own: plain fork there.
    const pid_t pid = ::fork();
    if (pid == 0) child_entry(&start);
    return pid;
#else
    constexpr std::size_t kStack = 256 * 1024;
    std::vector<char> stack(kStack);
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    auto top = reinterpret_cast<std::uintptr_t>(stack.data() + stack.size()) & ~static_cast<std::uintptr_t>(15);
    const pid_t pid = ::clone(child_entry, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int e = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return pid;
#endif
}

}  // namespace

namespace {

RunResult run_with(const std::vector<std::string>& cmd, double timeout, std::size_t output_cap,
                   const OutputSink* sink) {
    if (cmd.empty()) throw ToolStartError("没有要启动的程序", EINVAL);
    interrupt::check();
    keep_child_status();
    const std::string exe = resolve_program(cmd[0]);

    auto make_pipe = [](Fd& r, Fd& w) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            int e = errno;
            throw ToolStartError("无法创建管道: " + std::string(std::strerror(e)), e);
        }
        r.fd = p[0];
        w.fd = p[1];
    };
    Fd out_r, out_w, err_r, err_w, rep_r, rep_w, prog_r, prog_w;
    make_pipe(out_r, out_w);
    // Raw pictures arrive by the megabyte: a larger pipe means fewer wake-ups.
    if (sink) (void)::fcntl(out_r.fd, F_SETPIPE_SZ, 1 << 20);
    make_pipe(err_r, err_w);
    make_pipe(rep_r, rep_w);

    // Progress reports only for a hook, and only when descriptor 3 is free to take.
    const auto hook = current_hook();
    std::optional<double> total = hook ? reported_length(cmd) : std::nullopt;
    if (total && rep_w.fd != 3) make_pipe(prog_r, prog_w);
    else total.reset();
    std::vector<std::string> args = cmd;
    if (total) args.insert(args.begin() + 1, {"-progress", "pipe:3"});

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    ChildStart start{::getpid(), exe.c_str(), argv.data(), out_w.fd, err_w.fd, rep_w.fd, prog_w.fd};
    const pid_t pid = start_child(start);
    if (pid < 0) {
        int e = errno;
        throw ToolStartError("无法启动 " + cmd[0] + ": " + std::strerror(e), e);
    }
    ::setpgid(pid, pid);  // also in the parent, so a kill of the group never misses
    ChildGuard guard{pid};
    out_w.reset();
    err_w.reset();
    rep_w.reset();
    prog_w.reset();
    {
        int child_errno = 0;
        ssize_t got;
        do got = ::read(rep_r.fd, &child_errno, sizeof child_errno);
        while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(sizeof child_errno)) {
            throw ToolStartError("无法启动 " + cmd[0] + ": " + std::strerror(child_errno), child_errno);
        }
    }

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + wait_limit(timeout);
    std::string out_raw, err_raw;
    std::vector<char> buf(sink ? 1 << 20 : 64 * 1024);
    const std::string name = program_name(cmd[0]);
    auto timed_out = [&] { return ToolTimeout(name + " 运行超时（超过 " + seconds_text(timeout) + " 秒），已终止"); };

    // The child's end shows on a pidfd; without one, a short tick looks for it.
    Fd pidfd(open_pidfd(pid));
    bool exited = false;
    clock::time_point grace_end{};
    constexpr auto kGrace = std::chrono::milliseconds(500);

    auto see_exit = [&] {
        siginfo_t info{};
        const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && info.si_pid == pid) {
            exited = true;
        } else if (rc < 0 && errno == ECHILD) {
            exited = true;  // reaped elsewhere; the status is read (and found missing) below
        }
        if (exited) {
            // The zombie still holds the group id: anything the tool left running dies now.
            ::kill(-pid, SIGKILL);
            grace_end = clock::now() + kGrace;
            pidfd.reset();
        }
    };

    ProgressReader progress;
    Progress report{progress_label.empty() ? cmd.back() : progress_label, 0.0, total.value_or(0.0)};
    auto read_progress = [&] {
        const ssize_t got = ::read(prog_r.fd, buf.data(), buf.size());
        if (got > 0) {
            for (double done : progress.feed(std::string_view(buf.data(), static_cast<size_t>(got)))) {
                report.done = done;
                try {
                    (*hook)(report);
                } catch (...) {
                    // A progress line that cannot be shown never fails the run.
                }
            }
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            prog_r.reset();
        }
    };

    while (out_r.fd >= 0 || err_r.fd >= 0 || !exited) {
        if (!exited) see_exit();
        if (exited && (out_r.fd < 0 && err_r.fd < 0)) break;
        const auto now = clock::now();
        if (exited && now >= grace_end) break;  // a grandchild outside the group holds a pipe
        if (!exited && now >= deadline) throw timed_out();
        // Ctrl-C: the guard kills the child's whole group on the way out.
        if (!exited && interrupt::requested()) throw interrupt::Interrupted{};
        auto limit = exited ? grace_end : deadline;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count() + 1;
        // Short enough a wait that Ctrl-C is seen at once.
        int wait_ms = static_cast<int>(std::min<long long>(left, pidfd.fd >= 0 || exited ? 100 : 50));
        if (out_r.fd < 0 && err_r.fd < 0 && pidfd.fd < 0) wait_ms = std::min(wait_ms, 2);

        pollfd fds[4];
        nfds_t n = 0;
        if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
        if (pidfd.fd >= 0) fds[n++] = {pidfd.fd, POLLIN, 0};
        if (prog_r.fd >= 0) fds[n++] = {prog_r.fd, POLLIN, 0};
        int pr = ::poll(fds, n, wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            throw ToolRunError("等待 " + name + " 输出失败: " + std::strerror(e));
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            if (fds[i].fd == pidfd.fd) continue;  // seen by see_exit on the next turn
            if (fds[i].fd == prog_r.fd) {
                read_progress();
                continue;
            }
            Fd& src = fds[i].fd == out_r.fd ? out_r : err_r;
            std::string& dst = fds[i].fd == out_r.fd ? out_raw : err_raw;
            ssize_t got = ::read(src.fd, buf.data(), buf.size());
            if (got > 0 && sink && &src == &out_r) {
                (*sink)(std::string_view(buf.data(), static_cast<size_t>(got)));
            } else if (got > 0) {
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

    int status = 0;
    int code = kUnknownStatus;
    pid_t w;
    do w = ::waitpid(pid, &status, 0);
    while (w < 0 && errno == EINTR);
    guard.reaped = true;
    if (w == pid) {
        if (WIFEXITED(status)) code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) code = -WTERMSIG(status);
    }

    RunResult r{lf_lines(out_raw), lf_lines(err_raw), code};
    if (code != 0) {
        // The user is told which of the two tools failed.
        const std::string tool = name.rfind("ffprobe", 0) == 0 ? "ffprobe" : "ffmpeg";
        std::string line = code == kUnknownStatus ? tool + " 退出状态不明"
                           : code < 0             ? tool + " 崩溃（信号 " + std::to_string(-code) + "）"
                                                  : tool + " 退出码 " + std::to_string(code);
        r.err = text::strip(r.err + "\n" + line);
    }
    return r;
}

}  // namespace

RunResult run(const std::vector<std::string>& cmd, double timeout, std::size_t output_cap) {
    return run_with(cmd, timeout, output_cap, nullptr);
}

RunResult run_streaming(const std::vector<std::string>& cmd, const OutputSink& sink, double timeout,
                        std::size_t output_cap) {
    return run_with(cmd, timeout, output_cap, &sink);
}

namespace {

bool runnable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

void check_tool(const std::string& exe) {
    // A bare name counts only on the search path: one lying in the current
    // folder is never what the runner would start.
    if (exe.find('/') != std::string::npos ? runnable_file(exe) : dist::which(exe).has_value()) return;
    throw FfmpegError("找不到 ffmpeg，请先安装并加入 PATH");
}

namespace {

// The names a listing of `ffmpeg -filters` or `-encoders` offers: the second
// word of each line after the "flags name ..." layout.
std::set<std::string> listed_names(const std::string& listing) {
    std::set<std::string> names;
    for (const auto& line : text::splitlines(listing)) {
        auto words = text::split_ws(line);
        if (words.size() >= 2) names.insert(words[1]);
    }
    return names;
}

const std::set<std::string> kEncoders{"libx264"};

}  // namespace

const std::vector<std::string> REQUIRED_FEATURES{
    "scdet",  "blurdetect", "freezedetect", "blackdetect", "signalstats", "metadata", "silencedetect",
    "astats", "ebur128",    "vidstabdetect", "xfade",      "subtitles",   "drawtext", "libx264"};

std::vector<std::string> missing_features(const std::string& filters, const std::string& encoders) {
    const auto have_filters = listed_names(filters);
    const auto have_encoders = listed_names(encoders);
    std::vector<std::string> missing;
    for (const auto& name : REQUIRED_FEATURES) {
        const auto& have = kEncoders.count(name) ? have_encoders : have_filters;
        if (!have.count(name)) missing.push_back(name);
    }
    return missing;
}

void check_tool_features(const std::string& exe) {
    const std::string filters = run({exe, "-hide_banner", "-filters"}, 60).out;
    const std::string encoders = run({exe, "-hide_banner", "-encoders"}, 60).out;
    auto missing = missing_features(filters, encoders);
    if (missing.empty()) return;
    throw FfmpegError("ffmpeg 缺少这些滤镜或编码器: " + text::join(missing, ", ") +
                      "，请安装完整版 ffmpeg");
}

void check_tools() {
    check_tool(FFMPEG());
    check_tool_features(FFMPEG());
}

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

std::string user_message(std::string_view message, const fs::path& file) {
    static const regex::Regex tag(R"(\[[^\]\n]*@ 0x[0-9a-fA-F]+\]\s*)");
    std::string text = tag.sub(message, "");
    const std::string name = file.filename().string();
    if (!name.empty()) {
        std::vector<std::string> forms{file.string()};
        std::error_code ec;
        const fs::path abs = fs::absolute(file, ec);
        if (!ec) forms.push_back(abs.string());
        const fs::path canon = fs::weakly_canonical(file, ec);
        if (!ec) forms.push_back(canon.string());
        std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        for (const auto& f : forms)
            if (f.size() > name.size()) text = text::replace_all(text, f, name);
    }
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t nl = std::min(text.find('\n', from), text.size());
        std::string line = text::strip(std::string_view(text).substr(from, nl - from));
        if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
        from = nl + 1;
    }
    return text::join(lines, "；");
}

namespace detail {

void refuse_special_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw FfmpegError("ffmpeg 读不出 " + path.string() + ": 不是普通文件");
    }
}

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
