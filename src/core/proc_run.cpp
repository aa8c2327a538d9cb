// The one runner for outside programs: a child from its start to its end.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "core/carry.hpp"
#include "core/interrupt.hpp"
#include "core/proc_detail.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"

namespace plinvar::proc {

using namespace detail;

namespace {

// The pulse this thread's runs share; it travels with the threads it starts.
Pulse*& shared_pulse() { return carry::current().pulse; }

// One child from its start to its end: started by the constructor, read by
// drain() until it has ended and its pipes are closed, reaped by finish().
// Leaving early (time-out, cap, interrupt, a sink's throw) kills its group.
class ChildRun {
public:
    ChildRun(const std::vector<std::string>& cmd, const Options& options)
        : cmd_(cmd),
          options_(options),
          name_(program_name(cmd[0])),
          buf_(options.out_sink ? 1 << 20 : 64 * 1024),
          pulse_(options.pulse ? options.pulse : shared_pulse()) {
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
        // A read into no room would return 0 and pass for the end of the output.
        assert(!into.empty());
        const ssize_t got = ::read(src.fd, into.data(), into.size());
        if (got > 0) {
            received_ += static_cast<std::uintmax_t>(got);
            turn_.done();
        }
        if (got > 0 && sink) {
            (*sink)(std::string_view(into.data(), static_cast<size_t>(got)));
            // What the tool wrote before it ended is still its output: a sink
            // that passes it on to a slow reader takes its time over it, and
            // the grace counts from its return, not from the tool's end.
            if (exited_) grace_end_ = clock::now() + kGrace;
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

    // Whether the child made progress since the last look, or, for a run
    // that shares its progress, any run of its pulse did.
    bool moved() {
        const bool own = own_move();
        if (!pulse_) return own;
        if (own) {
            seen_beats_ = pulse_->beats.fetch_add(1) + 1;
            return true;
        }
        const std::uint64_t beats = pulse_->beats.load();
        return std::exchange(seen_beats_, beats) != beats;
    }

    // Output on any pipe, growth of the files it writes, or CPU time in its group.
    bool own_move() {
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
    Pulse* const pulse_;
    std::uint64_t seen_beats_ = 0;
};

}  // namespace

PulseScope::PulseScope(Pulse& pulse) : previous_(std::exchange(shared_pulse(), &pulse)) {}

PulseScope::~PulseScope() { shared_pulse() = previous_; }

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
