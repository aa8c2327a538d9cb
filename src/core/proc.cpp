// Tool lookup and the one runner for outside programs.
#include "core/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/interrupt.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"

extern char** environ;

namespace plinvar::proc {

namespace {

bool exists_any(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Folders of the executable search path. Empty and relative entries would
// mean the current folder, which must never supply a tool.
std::vector<fs::path> search_path() {
    std::string path;
    if (const char* v = std::getenv("PATH")) {
        path = v;
    } else {
        size_t n = confstr(_CS_PATH, nullptr, 0);
        if (n > 0) {
            std::string buf(n, '\0');
            confstr(_CS_PATH, buf.data(), n);
            path = buf.c_str();
        }
    }
    std::vector<fs::path> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        fs::path dir = path.substr(start, end - start);
        if (dir.is_absolute()) out.push_back(dir);
        start = end + 1;
    }
    return out;
}

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

bool frozen() { return PLINVAR_PACKAGED != 0; }

fs::path bundle_root() {
    std::error_code ec;
    if (frozen()) {
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            fs::path canon = fs::weakly_canonical(exe, ec);
            return (ec ? exe : canon).parent_path();
        }
        // No /proc: fall back to the current folder rather than fail.
        return fs::current_path(ec);
    }
    fs::path src = PLINVAR_SOURCE_DIR;
    fs::path canon = fs::weakly_canonical(src, ec);
    return ec ? src : canon;
}

std::optional<std::string> bundled_tool(std::string_view name, const fs::path& program_folder) {
    fs::path bin = program_folder / "bin";
    for (const fs::path& cand : {bin / (std::string(name) + ".exe"), bin / std::string(name)}) {
        if (exists_any(cand)) return cand.string();
    }
    return std::nullopt;
}

std::optional<std::string> bundled_tool(std::string_view name) { return bundled_tool(name, bundle_root()); }

std::optional<std::string> which(std::string_view name) {
    // A name with a folder part is not looked up on the search path.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    for (const fs::path& dir : search_path()) {
        fs::path cand = dir / std::string(name);
        if (is_executable_file(cand)) return cand.string();
    }
    return std::nullopt;
}

std::string tool(std::string_view name, const fs::path& program_folder) {
    if (auto b = bundled_tool(name, program_folder)) return *b;
    if (auto w = which(name)) return *w;
    return std::string(name);
}

std::string tool(std::string_view name) { return tool(name, bundle_root()); }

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
    explicit ChildGuard(pid_t p) : pid(p) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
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
    std::snprintf(b, sizeof b, s >= 10 ? "%.0f" : "%g", s);
    return b;
}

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
    if (auto found = which(name)) return *found;
    throw ToolStartError("无法启动 " + name + ": " + std::strerror(ENOENT), ENOENT);
}

// Seconds to a clock duration without overflow: NaN means the default, a huge
// value a practically endless wait, a negative one no wait at all.
std::chrono::steady_clock::duration wait_limit(double seconds) {
    if (std::isnan(seconds)) seconds = DEFAULT_TIMEOUT;
    seconds = std::clamp(seconds, 0.0, 1e9);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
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
[[noreturn]] void exec_child(pid_t parent, const char* exe, char* const* argv, int out_w, int err_w, int report_w,
                             int fd3_w, int in_fd) {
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
    const int in = in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) {
        int e = errno;
        (void)!::write(report_w, &e, sizeof e);
        ::_exit(127);
    }
    // The caller's side channel becomes descriptor 3, kept open across exec;
    // the report pipe never sits on 3 when there is one.
    unsigned first_closed = 3u;
    if (fd3_w >= 0) {
        if (fd3_w == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(fd3_w, 3) < 0) {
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
    int out_w, err_w, report_w, fd3_w, in_fd;
};

int child_entry(void* arg) {
    const auto* c = static_cast<const ChildStart*>(arg);
    exec_child(c->parent, c->exe, c->argv, c->out_w, c->err_w, c->report_w, c->fd3_w, c->in_fd);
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

void make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        int e = errno;
        throw ToolStartError("无法创建管道: " + std::string(std::strerror(e)), e);
    }
    r.fd = p[0];
    w.fd = p[1];
}

// "<tool> 退出码 N", "<tool> 崩溃（信号 N）" or "<tool> 退出状态不明".
std::string status_line(const std::string& tool, int code) {
    if (code == kUnknownStatus) return tool + " 退出状态不明";
    if (code < 0) return tool + " 崩溃（信号 " + std::to_string(-code) + "）";
    return tool + " 退出码 " + std::to_string(code);
}

// The process group and CPU ticks (user and system, its reaped children's
// included) of one process from its /proc stat line.
bool read_stat(const char* path, long long& pgrp, unsigned long long& ticks) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) return false;
    buf[got] = '\0';
    // The name in parentheses may hold spaces and parentheses itself.
    const char* p = std::strrchr(buf, ')');
    if (!p) return false;
    unsigned long long utime = 0, stime = 0;
    long long cutime = 0, cstime = 0;
    if (std::sscanf(p + 1, " %*c %*d %lld %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &pgrp, &utime, &stime,
                    &cutime, &cstime) != 5)
        return false;
    ticks = utime + stime + static_cast<unsigned long long>(std::max(cutime, 0LL) + std::max(cstime, 0LL));
    return true;
}

// CPU ticks of every process in the group `pgid`; nothing without /proc.
std::optional<unsigned long long> group_cpu(pid_t pgid) {
    DIR* d = ::opendir("/proc");
    if (!d) return std::nullopt;
    unsigned long long total = 0;
    bool any = false;
    char path[sizeof(dirent::d_name) + 16];
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        long long pgrp = 0;
        unsigned long long ticks = 0;
        if (read_stat(path, pgrp, ticks) && pgrp == pgid) {
            total += ticks;
            any = true;
        }
    }
    ::closedir(d);
    if (!any) return std::nullopt;
    return total;
}

// Tools start one at a time. A start is mostly the loader mapping and
// relocating the tool's shared libraries (over 200 for ffmpeg), and starts
// at the same moment fight over the same files' mappings: ten probes
// started together cost four times the CPU of ten one after another. A
// start is over once the tool has written something or ended, or at the
// latest after kStartSpan; the next one waits until then.
class StartGate {
public:
    using clock = std::chrono::steady_clock;
    static constexpr auto kStartSpan = std::chrono::milliseconds(150);

    std::uint64_t enter() {
        std::unique_lock lock(mu_);
        while (holder_ != 0 && clock::now() < until_) {
            if (interrupt::requested()) break;
            changed_.wait_until(lock, until_);
        }
        holder_ = ++turns_;
        until_ = clock::now() + kStartSpan;
        return holder_;
    }
    void leave(std::uint64_t turn) {
        {
            std::lock_guard lock(mu_);
            if (holder_ != turn) return;
            holder_ = 0;
        }
        changed_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::uint64_t holder_ = 0, turns_ = 0;
    clock::time_point until_{};
};

StartGate& start_gate() {
    static StartGate gate;
    return gate;
}

// This run's turn at the gate, given back once the tool is under way.
class StartTurn {
public:
    StartTurn() : turn_(start_gate().enter()) {}
    ~StartTurn() { done(); }
    StartTurn(const StartTurn&) = delete;
    StartTurn& operator=(const StartTurn&) = delete;
    void done() {
        if (turn_ != 0) start_gate().leave(std::exchange(turn_, 0));
    }

private:
    std::uint64_t turn_;
};

// One child from its start to its end: started by the constructor, read by
// drain() until it has ended and its pipes are closed, reaped by finish().
// Leaving early (time-out, cap, interrupt, a sink's throw) kills its group.
class ChildRun {
public:
    ChildRun(const std::vector<std::string>& cmd, const Options& options)
        : cmd_(cmd), options_(options), name_(program_name(cmd[0])), buf_(options.out_sink ? 1 << 20 : 64 * 1024) {
        start(resolve_program(cmd[0]));
    }

    void drain() {
        const Limits lim = limits(options_);
        const auto started = clock::now();
        const auto ceiling_at = started + wait_limit(lim.ceiling);
        const auto stall_for = wait_limit(lim.stall);
        // Looks at the child a few times per stall limit; /proc is read only
        // when its pipes were quiet.
        const auto every =
            std::clamp<clock::duration>(stall_for / 8, std::chrono::milliseconds(20), std::chrono::seconds(5));
        auto last_move = started;
        auto next_look = started + every;
        // The heartbeat names a tool that stands still.
        progress::ToolWatch watch(options_.status_name.empty() ? name_ : options_.status_name);
        while (out_r_.fd >= 0 || err_r_.fd >= 0 || !exited_) {
            // With a pidfd the child's end shows on it; without, look every turn.
            if (!exited_ && (pidfd_.fd < 0 || ended_)) see_exit();
            if (exited_ && (out_r_.fd < 0 && err_r_.fd < 0)) break;
            const auto now = clock::now();
            if (exited_ && now >= grace_end_) break;  // a grandchild outside the group holds a pipe
            if (!exited_) {
                if (now >= ceiling_at) {
                    throw ToolTimeout(name_ + " 运行超时：已超过上限 " + seconds_text(lim.ceiling) + " 秒，已终止",
                                      false);
                }
                if (now >= next_look) {
                    if (moved()) {
                        last_move = now;
                        watch.moved();
                    }
                    next_look = now + every;
                    if (now - last_move >= stall_for) {
                        throw ToolTimeout(name_ + " 卡住了：" + seconds_text(lim.stall) + " 秒没有任何进展，已终止",
                                          true);
                    }
                }
                // Ctrl-C: the guard kills the child's whole group on the way out.
                if (interrupt::requested()) throw interrupt::Interrupted{};
            }
            wait_and_read(exited_ ? grace_end_ : std::min(ceiling_at, next_look), now);
        }
    }

    RunResult finish() {
        int status = 0;
        int code = kUnknownStatus;
        pid_t w;
        do w = ::waitpid(guard_->pid, &status, 0);
        while (w < 0 && errno == EINTR);
        guard_->reaped = true;
        if (w == guard_->pid) {
            if (WIFEXITED(status))
                code = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                code = -WTERMSIG(status);
        }
        RunResult r{lf_lines(out_raw_), lf_lines(err_raw_), code};
        if (code != 0) {
            const std::string& tool = options_.status_name.empty() ? name_ : options_.status_name;
            r.err = text::strip(r.err + "\n" + status_line(tool, code));
        }
        return r;
    }

private:
    using clock = std::chrono::steady_clock;

    // Pipes for both streams, the exec report and the side channel, then the
    // child; a failed exec comes back through the report pipe.
    void start(const std::string& exe) {
        Fd out_w, err_w, rep_r, rep_w, fd3_w;
        make_pipe(out_r_, out_w);
        // Raw pictures arrive by the megabyte: a larger pipe means fewer wake-ups.
        if (options_.out_sink) (void)::fcntl(out_r_.fd, F_SETPIPE_SZ, 1 << 20);
        make_pipe(err_r_, err_w);
        // Read unasked while output streams in (see wait_and_read), with
        // room for what piles up meanwhile.
        if (options_.out_sink) {
            (void)::fcntl(err_r_.fd, F_SETFL, O_NONBLOCK);
            (void)::fcntl(err_r_.fd, F_SETPIPE_SZ, 1 << 20);
        }
        make_pipe(rep_r, rep_w);
        if (options_.fd3_sink) {
            make_pipe(fd3_r_, fd3_w);
            // The child's descriptor 3 becomes that pipe, so the report pipe moves off it.
            if (rep_w.fd == 3) {
                const int moved = ::fcntl(rep_w.fd, F_DUPFD_CLOEXEC, 4);
                if (moved < 0) {
                    int e = errno;
                    throw ToolStartError("无法创建管道: " + std::string(std::strerror(e)), e);
                }
                rep_w.reset();
                rep_w.fd = moved;
            }
        }

        std::vector<char*> argv;
        argv.reserve(cmd_.size() + 1);
        for (const auto& a : cmd_) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        ChildStart start{::getpid(), exe.c_str(), argv.data(), out_w.fd, err_w.fd, rep_w.fd, fd3_w.fd, options_.in_fd};
        const pid_t pid = start_child(start);
        if (pid < 0) {
            int e = errno;
            throw ToolStartError("无法启动 " + cmd_[0] + ": " + std::strerror(e), e);
        }
        ::setpgid(pid, pid);  // also in the parent, so a kill of the group never misses
        guard_.emplace(pid);
        out_w.reset();
        err_w.reset();
        rep_w.reset();
        fd3_w.reset();
        int child_errno = 0;
        ssize_t got;
        do got = ::read(rep_r.fd, &child_errno, sizeof child_errno);
        while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(sizeof child_errno)) {
            throw ToolStartError("无法启动 " + cmd_[0] + ": " + std::strerror(child_errno), child_errno);
        }
        // The child's end shows on a pidfd; without one, a short tick looks for it.
        pidfd_.fd = open_pidfd(pid);
    }

    void see_exit() {
        const pid_t pid = guard_->pid;
        siginfo_t info{};
        const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && info.si_pid == pid) {
            exited_ = true;
        } else if (rc < 0 && errno == ECHILD) {
            exited_ = true;  // reaped elsewhere; the status is read (and found missing) in finish()
        }
        if (exited_) {
            turn_.done();
            // The zombie still holds the group id: anything the tool left running dies now.
            ::kill(-pid, SIGKILL);
            grace_end_ = clock::now() + kGrace;
            pidfd_.reset();
        }
    }

    // One wait for output or the child's end, short enough that Ctrl-C is
    // seen at once, and one read of each stream that has something.
    void wait_and_read(clock::time_point limit, clock::time_point now) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count() + 1;
        int wait_ms = static_cast<int>(std::min<long long>(left, pidfd_.fd >= 0 || exited_ ? 100 : 50));
        if (out_r_.fd < 0 && err_r_.fd < 0 && pidfd_.fd < 0) wait_ms = std::min(wait_ms, 2);

        // While raw output streams in, the report lines ride along with it:
        // a wake-up of their own for each line would double the wake-ups.
        // They are read after each output read, and waited for again once
        // the output pauses or they pile up (so the tool never blocks on them).
        const bool lines_ride = options_.out_sink && out_r_.fd >= 0 && err_r_.fd >= 0 && !err_behind_;
        // A pause in the output hands the lines back soon.
        if (lines_ride) wait_ms = std::min(wait_ms, kRideWaitMs);
        pollfd fds[4];
        nfds_t n = 0;
        if (out_r_.fd >= 0) fds[n++] = {out_r_.fd, POLLIN, 0};
        if (err_r_.fd >= 0 && !lines_ride) fds[n++] = {err_r_.fd, POLLIN, 0};
        if (pidfd_.fd >= 0) fds[n++] = {pidfd_.fd, POLLIN, 0};
        if (fd3_r_.fd >= 0) fds[n++] = {fd3_r_.fd, POLLIN, 0};
        const int ready = ::poll(fds, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) return;
            int e = errno;
            throw ToolRunError("等待 " + name_ + " 输出失败: " + std::strerror(e));
        }
        bool lines_busy = false;
        for (nfds_t i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            if (fds[i].fd == pidfd_.fd)
                ended_ = true;  // seen by see_exit on the next turn
            else if (fds[i].fd == fd3_r_.fd)
                read_into(fd3_r_, nullptr, options_.fd3_sink);
            else if (fds[i].fd == out_r_.fd)
                read_into(out_r_, &out_raw_, options_.out_sink, options_.out_space);
            else
                lines_busy = read_into(err_r_, &err_raw_, nullptr) >= kBusyLines;
        }
        if (lines_ride) lines_busy = ready == 0 || read_into(err_r_, &err_raw_, nullptr) >= kBusyLines;
        err_behind_ = lines_busy;
    }

    // One read of `src`: to the sink when there is one, else kept in `dst`
    // up to the cap. End of file (or an error) closes it.
    size_t read_into(Fd& src, std::string* dst, const OutputSink* sink, const OutputSpace* space = nullptr) {
        std::span<char> into(buf_);
        if (sink && space) into = (*space)();
        const ssize_t got = ::read(src.fd, into.data(), into.size());
        if (got > 0) {
            received_ += static_cast<std::uintmax_t>(got);
            turn_.done();
        }
        if (got > 0 && sink) {
            (*sink)(std::string_view(into.data(), static_cast<size_t>(got)));
        } else if (got > 0) {
            if (dst->size() + static_cast<size_t>(got) > options_.output_cap) {
                throw ToolOutputTooLarge(name_ + " 输出过多（超过 " + std::to_string(options_.output_cap) +
                                         " 字节），已终止");
            }
            dst->append(buf_.data(), static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            src.reset();
        }
        return got > 0 ? static_cast<size_t>(got) : 0;
    }

    // Whether the child made progress since the last look: output on any
    // pipe, growth of the files it writes, or CPU time in its group.
    bool moved() {
        bool seen = received_ != seen_received_;
        seen_received_ = received_;
        if (!options_.outputs.empty()) {
            std::uintmax_t size = 0;
            for (const auto& f : options_.outputs) {
                struct stat st {};
                if (::stat(f.c_str(), &st) == 0) size += static_cast<std::uintmax_t>(st.st_size);
            }
            seen = seen || size != seen_size_;
            seen_size_ = size;
        }
        if (seen) return true;
        const auto cpu = group_cpu(guard_->pid);
        seen = cpu && cpu != seen_cpu_;
        if (cpu) seen_cpu_ = cpu;
        return seen;
    }

    static constexpr auto kGrace = std::chrono::milliseconds(500);
    static constexpr size_t kBusyLines = 16 * 1024;
    static constexpr int kRideWaitMs = 5;

    const std::vector<std::string>& cmd_;
    const Options& options_;
    const std::string name_;
    StartTurn turn_;  // before the child: the turn is taken before it starts
    std::vector<char> buf_;
    Fd out_r_, err_r_, fd3_r_;
    std::optional<ChildGuard> guard_;  // declared after the pipes: the child dies before they close
    Fd pidfd_;
    bool exited_ = false;
    bool ended_ = false;       // the pidfd said the child has ended
    bool err_behind_ = false;  // the report lines are waited for on their own
    clock::time_point grace_end_{};
    std::string out_raw_, err_raw_;
    std::uintmax_t received_ = 0, seen_received_ = 0, seen_size_ = 0;
    std::optional<unsigned long long> seen_cpu_;
};

}  // namespace

Limits limits(const Options& options) {
    const double basis = std::isnan(options.timeout) ? DEFAULT_TIMEOUT : std::max(options.timeout, 0.0);
    const double work = std::isfinite(options.work_seconds) ? std::max(options.work_seconds, 0.0) : 0.0;
    const double stall =
        options.stall && !std::isnan(*options.stall) ? std::max(*options.stall, 0.0) : std::min(basis, STALL_LIMIT);
    return {stall, CEILING_FACTOR * basis + SECONDS_PER_FOOTAGE * work};
}

RunResult run(const std::vector<std::string>& cmd, const Options& options) {
    if (cmd.empty()) throw ToolStartError("没有要启动的程序", EINVAL);
    interrupt::check();
    keep_child_status();
    ChildRun child(cmd, options);
    child.drain();
    return child.finish();
}

RunResult run(const std::vector<std::string>& cmd, double timeout, std::size_t output_cap) {
    Options options;
    options.timeout = timeout;
    options.output_cap = output_cap;
    return run(cmd, options);
}

}  // namespace plinvar::proc
