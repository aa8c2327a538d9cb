#pragma once
// A desktop layer that records what the program asked of it, for tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/desktop.hpp"

namespace plinvar::testing {

class FakeDesktop : public desktop::Desktop {
public:
    struct Call {
        std::string what;  // "open_url", "open_path", "choose", "error_box", "focus_window", "spawn"
        std::vector<std::string> args;
    };
    // Answers.
    bool fail_open = false;
    bool focus_result = false;
    std::vector<std::string> chosen;
    bool chooser_unavailable = false;
    // Runs before open_path resolves its path, as a file manager would a
    // moment after the program handed it over.
    std::function<void()> before_resolve;

    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    void open_url(const std::string& url) override {
        record("open_url", {url});
        if (fail_open) throw desktop::DesktopError("找不到 xdg-open");
    }
    // Records the path and what opening it reached then: the file's own
    // path and "dir" or "file" ("" and "" when it could not be opened).
    void open_path(const desktop::fs::path& p) override {
        if (before_resolve) before_resolve();
        std::string reached, kind;
        const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
        if (fd >= 0) {
            std::error_code ec;
            reached = desktop::fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
            struct stat st {};
            if (::fstat(fd, &st) == 0) kind = S_ISDIR(st.st_mode) ? "dir" : "file";
            ::close(fd);
        }
        record("open_path", {p.string(), reached, kind});
        if (fail_open) throw desktop::DesktopError("找不到 xdg-open");
    }
    std::vector<std::string> choose(desktop::ChooseKind kind, const std::string& title,
                                    const std::vector<desktop::FileFilter>&) override {
        record("choose", {kind == desktop::ChooseKind::folder ? "folder" : "files", title});
        if (chooser_unavailable) throw desktop::Unavailable("没有图形界面");
        return chosen;
    }
    void error_box(const std::string& title, const std::string& text) override { record("error_box", {title, text}); }
    bool focus_window(const std::string& title) override {
        record("focus_window", {title});
        return focus_result;
    }
    desktop::ProcessPtr spawn(const std::vector<std::string>& argv) override {
        record("spawn", argv);
        return desktop::LinuxDesktop().spawn(argv);
    }

private:
    void record(std::string what, std::vector<std::string> args) {
        std::lock_guard lock(mu_);
        calls_.push_back({std::move(what), std::move(args)});
    }
    mutable std::mutex mu_;
    std::vector<Call> calls_;
};

}  // namespace plinvar::testing
