#pragma once
// The one background job of the desktop program: its slot, progress log and
// the status object the page polls; the frame every job body follows; the
// code signature behind `code_stale`; and the freezing of material into the
// work folder so a job is not disturbed when the user changes the material.
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json.hpp"
#include "core/progress.hpp"
#include "core/say.hpp"

namespace plinvar::job {

namespace fs = std::filesystem;

class Job final : public progress::Sink {
public:
    using Clock = std::function<double()>;  // wall-clock seconds since the epoch

    Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Takes the slot for a job of `kind`: false (nothing changed) while a job
    // runs or after close_if_idle(); else every field is reset, the state is
    // "running" and the kind set.
    bool claim(std::string_view kind);
    // Every field back to its initial value.
    void reset();
    // The reset action of the page: refused (false) while a job runs.
    bool reset_if_not_running();
    // Quit and install: refused (false) while a job runs; otherwise every
    // later claim is refused until reopen().
    bool close_if_idle();
    void reopen();

    // The log callback: forms one line as a print would, appends it and then
    // prints it through the console printer (after the lock is released).
    template <class... Parts>
    void say(const Parts&... parts) {
        say_line(say::line(parts...));
    }
    void say_line(const std::string& line);
    // `say` as a callback for long operations.
    say::Log logger();

    // The first seven keys of the status object, taken together.
    json::Value snapshot() const;
    // The status object as the route answers it: the snapshot, `code_stale`,
    // and `progress` while a running job has a figure. Equals rendering the
    // whole object on one line, but reuses the log's rendered text.
    std::string status_text(bool code_stale) const;

    // Locked reads.
    std::string state() const;
    std::string kind() const;
    std::optional<fs::path> work() const;
    std::optional<double> started() const;
    std::vector<std::string> lines() const;
    std::size_t line_count() const;

    // Writes made by job bodies (each one locked).
    void begin(const std::optional<fs::path>& work, bool clear_analysis);
    void set_state(std::string_view state);
    void set_report(json::Value report);
    void set_analysis(json::Value analysis);
    void set_error(std::string text);

    // Progress figure of the running job (see core/progress.hpp).
    void overall(double f) override;

    // Tests replace the wall clock.
    void set_clock(Clock clock);

private:
    void reset_locked();
    double now() const;

    mutable std::mutex mu_;
    Clock clock_;
    bool closed_ = false;
    std::string state_;
    std::vector<std::string> log_;
    std::string log_text_;  // the log rendered as JSON array items joined by ", "
    std::shared_ptr<const json::Value> report_;
    std::shared_ptr<const std::string> report_text_;
    std::optional<std::string> error_;
    std::optional<double> started_;
    std::optional<fs::path> work_;
    std::shared_ptr<const json::Value> analysis_;
    std::shared_ptr<const std::string> analysis_text_;
    std::string kind_;
    bool prog_seen_ = false;
    double prog_percent_ = 0.0;
};

// How quiet a job's log may stay before a heartbeat line.
inline constexpr double HEARTBEAT_SECONDS = 5.0;

// The highest figure a running job shows.
inline constexpr double RUNNING_MAX_PERCENT = 99.0;

// The one job of the process.
extern Job JOB;

// "Kind: message" for an error that escaped a job body.
std::string error_kind(const std::exception& e);
std::string error_text(std::exception_ptr e);
// The failure as the console and the page show it: one line in the user's
// words, without the kind's name or the tools' output (the message's first
// line, tool tags dropped; the system's own errors said in Chinese with their
// path).
std::string page_error_text(std::exception_ptr e);
// Writes `head` and error_text (kind, whole message, the tools' output) to
// the log file. True when the log has it.
bool log_error_detail(std::exception_ptr e, const std::string& head);

// How a job body starts and ends. `work` is set for jobs with a work folder;
// the analysis clears its earlier result; the template scan says its closing
// line before it turns "done", the others after.
struct Frame {
    std::optional<fs::path> work;
    bool clear_analysis = false;
    std::string closing;
    bool close_before_done = false;
};
// Runs `body` inside the frame; no error leaves it.
void run_frame(Job& job, const Frame& frame, const std::function<void()>& body);
// Starts `body` on a detached thread (it never keeps the process alive).
void launch(std::function<void()> body);

// Signature of the entries directly in `folder` whose names end in `ext`
// (any letter case): 16 hex digits of SHA-256 over "name:size:mtime|...".
std::string source_sig(const fs::path& folder, std::string_view ext);
// The same text over the given paths, in the given order (missing ones left out).
std::string files_sig(const std::vector<fs::path>& paths);

// Makes a hard link `entry` of `file`; tests inject failures.
using Linker = std::function<std::error_code(const fs::path& file, const fs::path& entry)>;

// Freezes `files` into work/_src (rebuilt each call): hard links, copies with
// mode and times where a link fails. One path per file, in order: its entry,
// or the file itself where freezing failed. Reports through `log` (the job's
// `say` by default) only when something was copied.
std::vector<fs::path> snapshot_material(const std::vector<fs::path>& files, const fs::path& material,
                                        const fs::path& work, const say::Log& log = {}, const Linker& link = {});

}  // namespace plinvar::job
