// Starting one child process and looking at it: pipes, the exec, the
// start gate, the group's CPU time and the exit-status line.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/interrupt.hpp"
#include "core/proc_detail.hpp"
#include "core/text.hpp"

extern char** environ;

namespace plinvar::proc::detail {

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

void keep_child_status() {
    struct sigaction sa {};
    if (::sigaction(SIGCHLD, nullptr, &sa) != 0) return;
    if (sa.sa_handler == SIG_IGN || (sa.sa_flags & SA_NOCLDWAIT)) {
        if (sa.sa_handler == SIG_IGN) sa.sa_handler = SIG_DFL;
        sa.sa_flags &= ~SA_NOCLDWAIT;
        ::sigaction(SIGCHLD, &sa, nullptr);
    }
}

std::string resolve_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    if (auto found = which(name)) return *found;
    throw ToolStartError("无法启动 " + name + ": " + std::strerror(ENOENT), ENOENT);
}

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

namespace {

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

int child_entry(void* arg) {
    const auto* c = static_cast<const ChildStart*>(arg);
    exec_child(c->parent, c->exe, c->argv, c->out_w, c->err_w, c->report_w, c->fd3_w, c->in_fd);
}

}  // namespace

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

std::string status_line(const std::string& tool, int code) {
    if (code == kUnknownStatus) return tool + " 退出状态不明";
    if (code < 0) return tool + " 崩溃（信号 " + std::to_string(-code) + "）";
    return tool + " 退出码 " + std::to_string(code);
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

StartTurn::StartTurn() : turn_(start_gate().enter()) {}

void StartTurn::done() {
    if (turn_ != 0) start_gate().leave(std::exchange(turn_, 0));
}

}  // namespace plinvar::proc::detail
