// Programs started and left running: the file-manager window and the like.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/console.hpp"
#include "core/proc.hpp"
#include "core/task.hpp"

extern char** environ;

namespace plinvar::proc {

namespace {

// Hands what is read from `fd` to `sink` line by line until its end.
void pass_lines(int fd, const OutputSink& sink) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1))
            sink(std::string_view(pending).substr(0, eol));
    }
    if (!pending.empty()) sink(pending);
}

// Passes the child's output on, then collects its end, so no zombie stays
// even when the sink fails.
void watch(pid_t pid, int out_fd, OutputSink sink) {
    task::detach([pid, fd = out_fd, sink = std::move(sink)] {
        struct Reap {
            pid_t pid;
            int fd;
            ~Reap() {
                if (fd >= 0) ::close(fd);
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
        } reap{pid, fd};
        if (fd >= 0) pass_lines(fd, sink);
    });
}

}  // namespace

void start_detached(const std::vector<std::string>& cmd, OutputSink sink) {
    if (cmd.empty()) throw ToolStartError("没有要启动的程序", EINVAL);
    std::string program = cmd[0];
    if (program.find('/') == std::string::npos) {
        auto found = which(program);
        if (!found) throw ToolStartError("找不到 " + program, ENOENT);
        program = *found;
    }
    int pipe_fds[2] = {-1, -1};
    if (sink && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw ToolStartError("无法启动 " + cmd[0] + ": " + std::strerror(errno), errno);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (sink) {
        posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    args.push_back(program.data());
    for (std::size_t i = 1; i < cmd.size(); ++i) args.push_back(const_cast<char*>(cmd[i].c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (sink) ::close(pipe_fds[1]);
    if (rc != 0) {
        if (sink) ::close(pipe_fds[0]);
        throw ToolStartError("无法启动 " + cmd[0] + ": " + std::strerror(rc), rc);
    }
    const int out_fd = pipe_fds[0];
    try {
        watch(pid, out_fd, std::move(sink));
    } catch (...) {
        // No thread to be had: its output closed, its end collected if it
        // has come, and the caller told.
        if (out_fd >= 0) ::close(out_fd);
        int status = 0;
        (void)::waitpid(pid, &status, WNOHANG);
        throw;
    }
}

void show_folder(const fs::path& folder) {
    start_detached({"xdg-open", folder.string()},
                   [](std::string_view line) { console::print_file_only("[xdg-open] " + std::string(line)); });
}

}  // namespace plinvar::proc
