#pragma once
// The desktop around the server: opening addresses and folders, the native
// file and folder chooser, an error box, bringing a window to the front and
// starting child programs — one interface with a Linux implementation (tools
// found on PATH, run as children without a shell) that tests replace — and
// the app window: a chromeless browser window on the page, watched so that
// closing it stops the server.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace plinvar::desktop {

namespace fs = std::filesystem;

struct DesktopError : error::Error {
    using Error::Error;
    std::string kind() const override { return "OSError"; }
};
// No chooser can be shown here (no tool, no display); the message says why.
struct Unavailable : DesktopError {
    using DesktopError::DesktopError;
};

// A started child program.
class Process {
public:
    virtual ~Process() = default;
    // Waits for the end; the exit status (128 + signal when killed).
    virtual int wait() = 0;
};
using ProcessPtr = std::shared_ptr<Process>;

enum class ChooseKind { folder, files };
struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // "*.mp4"
};

class Desktop {
public:
    virtual ~Desktop() = default;
    virtual void open_url(const std::string& url) = 0;  // throws DesktopError
    virtual void open_path(const fs::path& path) = 0;   // throws DesktopError
    // Chosen paths; empty when the user cancelled. Throws Unavailable.
    virtual std::vector<std::string> choose(ChooseKind kind, const std::string& title,
                                            const std::vector<FileFilter>& filters) = 0;
    virtual void error_box(const std::string& title, const std::string& text) = 0;
    virtual bool focus_window(const std::string& title) = 0;
    virtual ProcessPtr spawn(const std::vector<std::string>& argv) = 0;  // throws DesktopError
};

// The Linux layer: xdg-open, zenity/kdialog, wmctrl.
class LinuxDesktop : public Desktop {
public:
    void open_url(const std::string& url) override;
    void open_path(const fs::path& path) override;
    std::vector<std::string> choose(ChooseKind kind, const std::string& title,
                                    const std::vector<FileFilter>& filters) override;
    void error_box(const std::string& title, const std::string& text) override;
    bool focus_window(const std::string& title) override;
    ProcessPtr spawn(const std::vector<std::string>& argv) override;
};

// The layer in use (LinuxDesktop unless a test installed another).
Desktop& current();
void install(std::shared_ptr<Desktop> d);

// Pieces of the Linux layer, exposed for tests.
std::vector<std::string> both_cases(const std::vector<std::string>& patterns);
// The id of the first `wmctrl -l` line whose trimmed title equals `title`.
std::optional<std::string> find_window(std::string_view wmctrl_list, std::string_view title);

// ---- app window ----

inline constexpr std::string_view WINDOW_TITLE = "Plinvar";
// A browser that ends sooner after starting handed the page to one already
// running: its end does not mean the window closed.
inline constexpr double HANDOFF_SECONDS = 5.0;

struct WindowConfig {
    std::vector<fs::path> browsers;  // empty: app_browsers()
    double handoff = HANDOFF_SECONDS;
};

// Chromium-family browsers in order of preference.
std::vector<fs::path> app_browsers();
// ZORV_NO_APP_WINDOW, trimmed, is exactly "1".
bool window_off();
// The first that is a regular file.
std::optional<fs::path> pick_browser(const std::vector<fs::path>& candidates);
// LOCALAPPDATA, TEMP, XDG_CACHE_HOME or ~/.cache, else ".".
fs::path profile_base();
// base / Quennic / Plinvar / window.
fs::path window_home(const fs::path& base);
// Creates each level below `base` (mode 0700) and refuses a level that is a
// symbolic link or not this user's folder. Throws DesktopError.
void make_private_dirs(const fs::path& base, const std::vector<std::string>& levels);
// Deletes the other processes' profile folders in `home`, never following
// links; folders named after a live process are kept.
void sweep_old_profiles(const fs::path& home, pid_t self);

// Starts the app window; nothing when it is off, no browser is found or the start failed.
ProcessPtr open_app_window(const std::string& url, const WindowConfig& cfg = {});

enum class WindowEnd { handoff, job_running, closed };
// How the end of the window process after `life` seconds is taken.
WindowEnd judge(double life, double handoff, std::string_view job_state);
// The watcher: waits for the window, prints its line and shuts the server
// down (on a detached thread) when the window was closed with no job running.
WindowEnd watch(Process& browser, const std::function<void()>& shutdown, const WindowConfig& cfg = {});
// Opens the window and watches it on a detached thread; with no window the
// default browser opens the address and nothing is watched.
void open_and_watch(const std::string& url, std::function<void()> shutdown, const WindowConfig& cfg = {});
template <class Server>
void open_and_watch(const std::string& url, Server& server, const WindowConfig& cfg = {}) {
    open_and_watch(
        url, [&server] { server.shutdown(); }, cfg);
}
// Brings the open app window to the front.
bool focus_app_window(const std::string& title = std::string(WINDOW_TITLE));

}  // namespace plinvar::desktop
