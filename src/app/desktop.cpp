/*
 * Puts the desktop operations into practice by running external tools as child processes. start()
 * launches an argument list without a shell; run_capture() adds a pipe, collects the output and
 * waits, while spawn() hands the running child to the caller. The chooser, the error box and
 * window focusing look up a tool on PATH, run it through run_capture() and interpret its exit
 * status or output. The active layer sits behind a mutex and is created on first use, so another
 * one can be installed in its place.
 */
#include "app/desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/env.hpp"
#include "core/proc.hpp"
#include "core/task.hpp"
#include "core/text.hpp"

extern char** environ;

namespace plinvar::desktop {

namespace {

// Owns the duty to reap one child. A pid can be reaped only once, so waited_ records that it is
// done and status_ keeps the result for later calls. Destroying the object does not end the child.
class ChildProcess : public Process {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() override {
        std::lock_guard lock(mu_);
        if (waited_) return;
        // Reaped in the background so no zombie stays behind.
        try {
            // The pid is captured by value because the thread outlives this object.
            task::detach([pid = pid_] {
                int st;
                while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
                }
            });
        } catch (...) {
            // No thread to be had (nothing leaves a destructor): reaped now
            // when it has ended, else it stays a zombie until we exit.
            int st;
            (void)::waitpid(pid_, &st, WNOHANG);
        }
    }
    int wait() override {
        // The lock is held during the whole wait, so a second caller blocks and then gets the
        // stored status instead of waiting on a pid that is already reaped.
        std::lock_guard lock(mu_);
        if (!waited_) {
            int st = 0;
            pid_t r;
            while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
            }
            // An exit with 3 gives 3, a kill by signal 9 gives 137, and a failed waitpid gives -1.
            status_ = r < 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            waited_ = true;
        }
        return status_;
    }

private:
    std::mutex mu_;
    pid_t pid_;
    bool waited_ = false;
    int status_ = -1;
};

// Starts argv with stdin and stderr on /dev/null; stdout on /dev/null or on
// `out_fd` when given. Throws DesktopError.
pid_t start(const std::vector<std::string>& argv, int out_fd = -1) {
    if (argv.empty()) throw DesktopError("没有要启动的程序");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // dup2 leaves the copy on descriptor 1 without close-on-exec, so the pipe end made with
    // O_CLOEXEC still reaches the child as its stdout, while the original numbers are closed
    // there.
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the spawn call. The list must end
    // with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
    const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw DesktopError(argv[0] + "：" + std::strerror(rc));
    return pid;
}

struct Captured {
    int status = -1;
    std::string out;
};

// Blocks until the output reaches its end and the child has exited. The output is drained before
// the wait: a child that fills the pipe would otherwise stall on its write while we wait for its
// exit. The parent's write end must be closed first, or read would never report the end.
Captured run_capture(const std::vector<std::string>& argv) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw DesktopError(std::string("pipe：") + std::strerror(errno));
    pid_t pid;
    try {
        pid = start(argv, p[1]);
    } catch (...) {
        ::close(p[0]);
        ::close(p[1]);
        throw;
    }
    ::close(p[1]);
    Captured c;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        c.out.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    ChildProcess child(pid);
    c.status = child.wait();
    return c;
}

bool has_display() { return !env::get("DISPLAY").empty() || !env::get("WAYLAND_DISPLAY").empty(); }

std::string tool_or_throw(const char* name) {
    auto t = proc::which(name);
    if (!t) throw DesktopError(std::string("找不到 ") + name + "（请安装 xdg-utils）");
    return *t;
}

// "/a\r\n/b\n" gives {"/a", "/b"}: a trailing carriage return is cut, and the empty piece after
// the last newline is dropped.
std::vector<std::string> split_paths(const std::string& out) {
    std::vector<std::string> paths;
    for (auto& l : text::split(out, "\n")) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) paths.push_back(l);
    }
    return paths;
}

std::mutex g_mu;
std::shared_ptr<Desktop> g_desktop;

}  // namespace

// "*.mp4" becomes "*.mp4" and "*.MP4", while a pattern without letters such as "*" is added once.
// The order of first appearance is kept.
std::vector<std::string> both_cases(const std::vector<std::string>& patterns) {
    std::vector<std::string> out;
    auto add = [&](const std::string& p) {
        for (const auto& o : out)
            if (o == p) return;
        out.push_back(p);
    };
    for (const auto& p : patterns) {
        add(text::lower(p));
        add(text::upper(p));
    }
    return out;
}

std::optional<std::string> find_window(std::string_view list, std::string_view title) {
    for (const auto& line : text::split(list, "\n")) {
        // id, desktop, host, then the title.
        std::string_view rest = line;
        std::string id;
        // Skips three blank-separated fields and keeps the first as the id. For "0x01 0 host My
        // App" the id is "0x01" and rest ends as " My App", stripped before the comparison. Spaces
        // inside the title survive because only the first three fields are cut. A line that runs
        // out of fields leaves rest empty.
        for (int field = 0; field < 3; ++field) {
            const auto start = rest.find_first_not_of(" \t");
            if (start == std::string_view::npos) {
                rest = {};
                break;
            }
            rest.remove_prefix(start);
            const auto end = rest.find_first_of(" \t");
            if (field == 0) id = std::string(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        }
        if (!id.empty() && text::strip(rest) == title) return id;
    }
    return std::nullopt;
}

// The returned handle is dropped at once, so its destructor reaps the child in the background.
// Only a failure to start is reported; the tool's exit status is not looked at.
void LinuxDesktop::open_url(const std::string& url) { spawn({tool_or_throw("xdg-open"), url}); }

void LinuxDesktop::open_path(const fs::path& path) {
    try {
        proc::show_folder(path);
    } catch (const proc::ToolStartError& e) {
        if (e.error_code == ENOENT) throw DesktopError("找不到 xdg-open（请安装 xdg-utils）");
        throw DesktopError(e.what());
    }
}

std::vector<std::string> LinuxDesktop::choose(ChooseKind kind, const std::string& title,
                                              const std::vector<FileFilter>& filters) {
    // Checked before looking for a tool, so a missing display is reported as such and not as a
    // failed dialog.
    if (!has_display()) throw Unavailable("没有图形界面（DISPLAY 和 WAYLAND_DISPLAY 都没设）");
    std::vector<std::string> argv;
    if (auto z = proc::which("zenity")) {
        argv = {*z, "--file-selection", "--title=" + title};
        if (kind == ChooseKind::folder) {
            argv.push_back("--directory");
        } else {
            argv.push_back("--multiple");
            // One path per line, the form split_paths expects; kdialog gets --separate-output for
            // the same reason.
            argv.push_back("--separator=\n");
            for (const auto& f : filters)
                argv.push_back("--file-filter=" + f.name + " | " + text::join(both_cases(f.patterns), " "));
        }
    } else if (auto k = proc::which("kdialog")) {
        if (kind == ChooseKind::folder) {
            argv = {*k, "--title", title, "--getexistingdirectory", "."};
        } else {
            std::vector<std::string> parts;
            // The two tools want opposite orders: zenity takes "name | patterns", kdialog
            // "patterns|name" with one filter per line.
            for (const auto& f : filters) parts.push_back(text::join(both_cases(f.patterns), " ") + "|" + f.name);
            argv = {*k,           "--title",          title, "--getopenfilename", ".", text::join(parts, "\n"),
                    "--multiple", "--separate-output"};
        }
    } else {
        throw Unavailable("找不到 zenity 或 kdialog");
    }
    const Captured c = run_capture(argv);
    if (c.status == 1) return {};  // cancelled
    if (c.status != 0) throw DesktopError("选择窗口出错（退出码 " + std::to_string(c.status) + "）");
    return split_paths(c.out);
}

// Best effort: without a display or a tool nothing is shown, and a failed start is swallowed. When
// a dialog does open, the call blocks until it is closed, because run_capture waits for the child.
void LinuxDesktop::error_box(const std::string& title, const std::string& text) {
    if (!has_display()) return;
    try {
        if (auto z = proc::which("zenity"))
            run_capture({*z, "--error", "--no-markup", "--title=" + title, "--text=" + text});
        else if (auto k = proc::which("kdialog"))
            run_capture({*k, "--title", title, "--error", text});
    } catch (const DesktopError&) {
    }
}

bool LinuxDesktop::focus_window(const std::string& title) {
    // wmctrl works on X11 windows, so a Wayland session is refused even when DISPLAY is set too.
    if (!env::get("WAYLAND_DISPLAY").empty() || env::get("DISPLAY").empty()) return false;
    const auto w = proc::which("wmctrl");
    if (!w) return false;
    try {
        const Captured list = run_capture({*w, "-l"});
        if (list.status != 0) return false;
        const auto id = find_window(list.out, title);
        if (!id) return false;
        // With -i, wmctrl takes the argument of -a as a window id, so exactly the window found
        // above is raised rather than one whose title merely contains the text.
        return run_capture({*w, "-i", "-a", *id}).status == 0;
    } catch (const DesktopError&) {
        return false;
    }
}

ProcessPtr LinuxDesktop::spawn(const std::vector<std::string>& argv) {
    return std::make_shared<ChildProcess>(start(argv));
}

// The reference does not keep the layer alive, so install() must not replace it while a caller
// still uses it.
Desktop& current() {
    std::lock_guard lock(g_mu);
    if (!g_desktop) g_desktop = std::make_shared<LinuxDesktop>();
    return *g_desktop;
}

// Installing a null pointer makes the next current() create a fresh LinuxDesktop.
void install(std::shared_ptr<Desktop> d) {
    std::lock_guard lock(g_mu);
    g_desktop = std::move(d);
}

}  // namespace plinvar::desktop
