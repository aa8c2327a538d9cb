#pragma once
// The runner's own pieces, shared by its source files: descriptors and the
// child's guard, starting a child, looking at its group, and the texts.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/proc.hpp"

namespace plinvar::proc::detail {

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

// Decoded text with every line ending a single LF.
std::string lf_lines(std::string_view raw);
// The file name of a program path (the path itself when it has none).
std::string program_name(const std::string& exe);
// Seconds as the runner's messages write them ("120", "0.5").
std::string seconds_text(double s);
// An ignored SIGCHLD (or SA_NOCLDWAIT) makes the kernel reap children itself,
// so their exit status is lost and a failing tool would read as success.
void keep_child_status();
// The program file to start: a name with a folder part as given, a bare name
// only from the absolute folders of PATH (never "" or ".").
std::string resolve_program(const std::string& name);
// Seconds to a clock duration without overflow: NaN means the default, a huge
// value a practically endless wait, a negative one no wait at all.
std::chrono::steady_clock::duration wait_limit(double seconds);
// A descriptor that shows the child's end, or -1 where there is none.
int open_pidfd(pid_t pid);

// What the started child needs before its exec.
struct ChildStart {
    pid_t parent;
    const char* exe;
    char* const* argv;
    int out_w, err_w, report_w, fd3_w, in_fd;
};
// Starts the child; its pid, or -1 with errno set.
pid_t start_child(ChildStart& start);
// A close-on-exec pipe; throws ToolStartError.
void make_pipe(Fd& r, Fd& w);
// "<tool> 退出码 N", "<tool> 崩溃（信号 N）" or "<tool> 退出状态不明".
std::string status_line(const std::string& tool, int code);
// CPU ticks of every process in the group `pgid`; nothing without /proc.
std::optional<unsigned long long> group_cpu(pid_t pgid);

// This run's turn at the gate that starts tools one at a time, given back
// once the tool is under way (it wrote something or ended).
class StartTurn {
public:
    StartTurn();
    ~StartTurn() { done(); }
    StartTurn(const StartTurn&) = delete;
    StartTurn& operator=(const StartTurn&) = delete;
    void done();

private:
    std::uint64_t turn_;
};

}  // namespace plinvar::proc::detail
