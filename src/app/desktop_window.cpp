// The app window: a chromeless browser window on the page and its watcher.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/desktop.hpp"
#include "app/job.hpp"
#include "core/console.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/num.hpp"
#include "core/task.hpp"
#include "model/dist.hpp"

namespace plinvar::desktop {

namespace {

// Signal 0 delivers nothing and only tests whether the process exists; EPERM means it does, but
// under another user. A name that is not one to nine digits is no PID, and the length limit keeps
// stol from throwing. So "4321" is looked up while "Default" counts as dead.
bool process_alive(const std::string& name) {
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return false;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // PID 0 would make kill address the caller's own process group and succeed, so "0" must not
    // get that far.
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::vector<fs::path> app_browsers() {
    return {"/usr/bin/microsoft-edge-stable", "/usr/bin/microsoft-edge", "/usr/bin/google-chrome-stable",
            "/usr/bin/google-chrome",         "/usr/bin/chromium",       "/usr/bin/chromium-browser"};
}

bool window_off() { return env::trimmed("ZORV_NO_APP_WINDOW") == "1"; }

std::optional<fs::path> pick_browser(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) return c;
    }
    return std::nullopt;
}

fs::path profile_base() {
    for (const char* name : {"LOCALAPPDATA", "TEMP"}) {
        const std::string v = env::get(name);
        if (!v.empty()) return v;
    }
    if (const std::string x = env::get("XDG_CACHE_HOME"); !x.empty()) return x;
    if (const std::string h = env::get("HOME"); !h.empty()) return fs::path(h) / ".cache";
    return ".";
}

// open_app_window spells out these same levels for make_private_dirs; the two must change
// together, or the profile lands under a folder that was not checked.
fs::path window_home(const fs::path& base) { return base / "Quennic" / std::string(dist::WORK_DIR_NAME) / "window"; }

// Only the levels below base are created with mode 0700 and checked, from the top down, so each is
// verified before anything is made inside it. A failure to create base is not reported here; the
// first mkdir then fails and throws.
void make_private_dirs(const fs::path& base, const std::vector<std::string>& levels) {
    std::error_code ec;
    fs::create_directories(base, ec);
    fs::path p = base;
    for (const auto& level : levels) {
        p /= level;
        if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
            throw DesktopError(p.string() + "：" + std::strerror(errno));
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) throw DesktopError(p.string() + "：" + std::strerror(errno));
        if (S_ISLNK(st.st_mode)) throw DesktopError(p.string() + " 是一个符号链接");
        if (!S_ISDIR(st.st_mode)) throw DesktopError(p.string() + " 不是文件夹");
        if (st.st_uid != ::geteuid()) throw DesktopError(p.string() + " 不属于当前用户");
    }
}

// Deletes the profiles of instances that have ended. A directory whose name is no PID also fails
// process_alive and is removed, so home must hold nothing but profiles.
void sweep_old_profiles(const fs::path& home, pid_t self) {
    struct stat hs {};
    if (::lstat(home.c_str(), &hs) != 0 || !S_ISDIR(hs.st_mode)) return;
    const std::string own = std::to_string(self);
    std::error_code ec;
    for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // A running instance still uses its profile; Linux holds no lock that would protect it.
        if (name == own || process_alive(name)) continue;
        files::remove_tree(it->path());
    }
}

ProcessPtr open_app_window(const std::string& url, const WindowConfig& cfg) {
    if (window_off()) return nullptr;
    const auto browser = pick_browser(cfg.browsers.empty() ? app_browsers() : cfg.browsers);
    if (!browser) return nullptr;
    const fs::path base = profile_base();
    const std::string pid = std::to_string(::getpid());
    const fs::path home = window_home(base);
    // A profile of its own keeps the browser from handing the URL to an instance already running,
    // so the spawned process normally lives as long as the window and watch can wait on it.
    const fs::path profile = home / pid;
    try {
        make_private_dirs(base, {"Quennic", std::string(dist::WORK_DIR_NAME), "window"});
        // home has to pass the checks above before anything in it is deleted.
        sweep_old_profiles(home, ::getpid());
        make_private_dirs(home, {pid});
        return current().spawn({browser->string(), "--app=" + url, "--user-data-dir=" + profile.string(),
                                "--window-size=1440,900", "--no-first-run", "--no-default-browser-check"});
    } catch (const std::exception& e) {
        console::print(std::string("（独立窗口没开起来，改用浏览器：") + e.what() + "）");
        return nullptr;
    }
}

// Lifetime is tested first: with handoff 5, a life of 1.2 gives handoff even while a job runs, and
// a life of exactly 5 goes on to the job test.
WindowEnd judge(double life, double handoff, std::string_view job_state) {
    if (life < handoff) return WindowEnd::handoff;
    if (job_state == "running") return WindowEnd::job_running;
    return WindowEnd::closed;
}

WindowEnd watch(Process& browser, const std::function<void()>& shutdown, const WindowConfig& cfg) {
    const auto t0 = std::chrono::steady_clock::now();
    browser.wait();
    const double life = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Read after wait returns, so a job started while the window was open counts.
    const WindowEnd end = judge(life, cfg.handoff, job::JOB.state());
    switch (end) {
        case WindowEnd::handoff:
            console::print("（窗口进程 " + num::fixed(life, 1) +
                           "s 就退了 —— 大概是交给了已有的浏览器实例，不当关窗处理。要退出请用界面上的「退出」。）");
            break;
        case WindowEnd::job_running:
            console::print("（窗口关了，但批次还在跑 —— 继续跑完。想看进度就再双击一次图标。）");
            break;
        case WindowEnd::closed:
            console::print("（窗口关了，收工。）");
            task::detach(shutdown);
            break;
    }
    return end;
}

// Without a window the URL goes to the platform's open_url; no watcher then exists, so nothing
// here calls shutdown.
void open_and_watch(const std::string& url, std::function<void()> shutdown, const WindowConfig& cfg) {
    ProcessPtr p = open_app_window(url, cfg);
    if (!p) {
        try {
            current().open_url(url);
        } catch (const std::exception&) {
            console::print("（打不开浏览器，请手动打开 " + url + "）");
        }
        return;
    }
    // This function returns while watch still blocks, so the thread holds its own process handle,
    // callback and configuration.
    task::detach([p, shutdown = std::move(shutdown), cfg] { watch(*p, shutdown, cfg); },
                 [](std::exception_ptr e) { console::print_err("窗口监视出错：" + error::message_of(e)); });
}

bool focus_app_window(const std::string& title) {
    try {
        return current().focus_window(title);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace plinvar::desktop
