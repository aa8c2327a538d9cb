#pragma once
// Debian's chromium, headless, driven over the DevTools protocol on a
// WebSocket (Boost.Beast): one page, JavaScript evaluation, waiting on a
// condition, file inputs, screenshots, and a record of everything the page
// did wrong — console errors, uncaught exceptions, failed requests and HTTP
// error answers nobody said to expect.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace plinvar::testing {

namespace fs = std::filesystem;

struct BrowserError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The chromium program: $PLINVAR_CHROMIUM when set, else chromium or
// chromium-browser found on PATH.
std::optional<fs::path> find_chromium();

struct BrowserOptions {
    fs::path executable;  // empty: find_chromium()
    int width = 1440;
    int height = 900;
    // How long chromium may stay silent and idle on an idle machine (an
    // answer, an event or CPU time used counts as progress); stretched by the
    // machine's load (support/wait_limit.hpp).
    std::chrono::milliseconds call_timeout{15000};
    std::chrono::milliseconds start_timeout{20000};
};

class Browser {
public:
    using Options = BrowserOptions;
    // A JavaScript dialog the page opened; every one is accepted at once.
    struct Dialog {
        std::string type;  // "alert", "confirm", "prompt", "beforeunload"
        std::string message;
    };
    // One HTTP answer the page received.
    struct Answer {
        std::string method;
        std::string url;
        int status = 0;
    };

    // Starts chromium on a fresh temporary profile and attaches to a new
    // blank page. Throws BrowserError (and leaves nothing behind) when it
    // cannot.
    explicit Browser(Options opts = {});
    // Ends chromium's process group and removes the profile.
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // One protocol call on the page's session: its result. Throws
    // BrowserError on a protocol error, a time-out or a lost browser.
    json::Value call(const std::string& method, json::Value params = json::Value::object());

    // Loads `url` and waits for its load event.
    void navigate(const std::string& url);
    void reload();

    // Evaluates an expression as if the user acted (user gesture), awaits a
    // promise, and answers its value (null for undefined). A thrown error
    // becomes BrowserError with the page's message.
    json::Value eval(const std::string& expr);
    // Polls a synchronous expression until it is truthy (an expression that
    // throws counts as false). False when `limit`, stretched by the
    // machine's load, passes first.
    bool wait_for(const std::string& expr, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Puts files on the <input type=file> that `selector` finds (it gets
    // its input and change events as from a real choice).
    void set_files(const std::string& selector, const std::vector<fs::path>& files);
    // The page's viewport as a PNG file (folders created).
    void screenshot(const fs::path& png);

    // HTTP answers >= 400 whose URL path (without query) equals `path` and
    // whose status is `status` are part of the scenario, not faults.
    void expect_http(const std::string& path, int status);
    // Prefixes later problems with the scenario step, for the failure report.
    void step(const std::string& name);

    // Replaces the page by a fresh blank one (the old one is closed and
    // nothing it still does counts) and forgets what was seen.
    void new_page();
    // Forgets the faults, dialogs, answers, expectations and step seen so
    // far (a browser kept for the next scenario starts clean).
    void forget();
    // True while chromium still answers.
    bool alive();

    // Every fault so far, one line each.
    std::vector<std::string> problems() const;
    std::vector<Dialog> dialogs() const;
    std::vector<Answer> answers() const;
    // Chromium's own output (for a failure report).
    std::string browser_log() const;
    // The temporary profile folder and chromium's process id (for tests of the teardown).
    fs::path profile_dir() const;
    pid_t process() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
};

}  // namespace plinvar::testing
