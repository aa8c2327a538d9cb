#pragma once
// Runs ffmpeg and ffprobe as child processes: the tools' locations and
// checks, the runner with its progress reports and thread shares, and
// writing a file by way of a temporary. Every call is synchronous on the
// caller's thread and may run from several threads at once.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/proc.hpp"
#include "media/ffmpeg_error.hpp"

namespace plinvar::ffmpeg {

namespace fs = std::filesystem;

using proc::DEFAULT_OUTPUT_CAP;
using proc::DEFAULT_TIMEOUT;

// Tool locations, looked up once on first use and fixed for the process.
const std::string& FFMPEG();
const std::string& FFPROBE();

// ---- runner ----

using proc::kUnknownStatus;
using proc::OutputSink;
using proc::OutputSpace;
using proc::RunResult;

// Runs ffmpeg or ffprobe through the one runner (proc::run), which see. The
// exit-status line names the layer's tool: "ffprobe 退出码 N" for the prober,
// "ffmpeg 退出码 N" or "ffmpeg 崩溃（信号 N）" for anything else. While a
// progress hook is set, an ffmpeg run that names its length reports progress.
// A run ends when the tool stands still or passes its ceiling (proc::Limits),
// with the footage seconds taken from the command's "-t" lengths. Throws
// ToolTimeout, ToolStartError or ToolOutputTooLarge, and files::DiskFull when
// a failed tool says the disk is full.
RunResult run(const std::vector<std::string>& cmd, double timeout = DEFAULT_TIMEOUT,
              std::size_t output_cap = DEFAULT_OUTPUT_CAP);

// The same, with standard output handed to `sink` piece by piece as it
// arrives instead of kept (RunResult::out stays empty); what the sink throws
// ends the run, killing the tool.
RunResult run_streaming(const std::vector<std::string>& cmd, const OutputSink& sink, double timeout = DEFAULT_TIMEOUT,
                        std::size_t output_cap = DEFAULT_OUTPUT_CAP);
// The same, the output read straight into the space `space` names.
RunResult run_streaming(const std::vector<std::string>& cmd, const OutputSink& sink, const OutputSpace& space,
                        double timeout = DEFAULT_TIMEOUT, std::size_t output_cap = DEFAULT_OUTPUT_CAP);

// The same, with standard input read from `in_fd` (the caller's pipe, which
// the caller closes; -1: the null device).
RunResult run_fed(const std::vector<std::string>& cmd, int in_fd, double timeout = DEFAULT_TIMEOUT);

// ---- progress of long runs ----

// How far one ffmpeg run has got.
struct Progress {
    std::string output;   // the run's last argument: its output file ("-" for none)
    double done = 0.0;    // seconds of output written so far
    double total = 0.0;   // the run's length: the value of its last "-t"
    int percent() const;  // 0..100
};
using ProgressHook = std::function<void(const Progress&)>;

// While a hook is set, every ffmpeg run that names a length ("-t") also writes
// ffmpeg's -progress report to a pipe of its own, and the hook hears each
// report (from the thread that runs the tool). An empty hook turns it off.
void set_progress_hook(ProgressHook hook);

// Sets a hook for one scope and restores the previous one.
class ProgressScope {
public:
    explicit ProgressScope(ProgressHook hook);
    ~ProgressScope();
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    ProgressHook previous_;
};

// How many runs go side by side from this thread's caller: while set, the
// measuring runs made on this thread share the cores out (decoder and filter
// threads) instead of each starting a thread per core, which costs far more
// time in all than it saves.
class ThreadShare {
public:
    explicit ThreadShare(std::size_t side_by_side);
    ~ThreadShare();
    ThreadShare(const ThreadShare&) = delete;
    ThreadShare& operator=(const ThreadShare&) = delete;

private:
    int previous_;
};
// This thread's share of threads per run; 0 while no share is set.
int threads_per_run();
// "-threads N -filter_threads N" for this thread's share, or nothing; put
// before the input.
std::vector<std::string> thread_args();

// Names the file that runs on this thread write under a temporary name, so
// their progress reads as the file it becomes.
class ProgressLabel {
public:
    explicit ProgressLabel(std::string name);
    ~ProgressLabel();
    ProgressLabel(const ProgressLabel&) = delete;
    ProgressLabel& operator=(const ProgressLabel&) = delete;

private:
    std::string previous_;
};

// Runs on this thread report no progress while it lives: a run that feeds
// another, whose own report stands for both.
class NoProgress {
public:
    NoProgress();
    ~NoProgress();
    NoProgress(const NoProgress&) = delete;
    NoProgress& operator=(const NoProgress&) = delete;

private:
    bool previous_;
};
// Reads ffmpeg's -progress stream ("key=value" lines, each report ending with
// "progress=continue" or "progress=end") in pieces as they arrive.
class ProgressReader {
public:
    // The written seconds of every report completed by `chunk`.
    std::vector<double> feed(std::string_view chunk);

private:
    std::string pending_;
    double done_ = 0.0;
};

// Raises FfmpegError "找不到 ffmpeg，请先安装并加入 PATH" when FFMPEG() names
// nothing runnable; then asks it for its filters and encoders and raises
// FfmpegError naming every one of REQUIRED_FEATURES it lacks.
void check_tools();
void check_tool(const std::string& exe);  // the lookup alone, for a given location
void check_tool_features(const std::string& exe);
// The filters and encoders the system uses.
extern const std::vector<std::string> REQUIRED_FEATURES;
// The names missing from `ffmpeg -filters` and `ffmpeg -encoders` listings.
std::vector<std::string> missing_features(const std::string& filters, const std::string& encoders);

// Runs a tool that writes `target` by way of a temporary beside it (a name
// with no media suffix, so no listing of footage shows a half-written file):
// `command` builds the run around the temporary's path, `check` judges the
// run and what it wrote ("" when good). Only a file that passes is moved
// onto target; the temporary never outlives the call, even when the run
// throws. `runner` stands in for run() when given.
struct [[nodiscard]] Written {
    std::string why;  // "" once the file is in place
    RunResult result;
};
using Runner = std::function<RunResult(const std::vector<std::string>&, double)>;
Written write_via_temporary(const fs::path& target,
                            const std::function<std::vector<std::string>(const fs::path& temporary)>& command,
                            const std::function<std::string(const RunResult&, const fs::path& temporary)>& check,
                            double timeout, const Runner& runner = {});

namespace detail {
// Runs cmd (a tool that takes "-f <format> <output>" as its last arguments)
// writing a temporary file beside target, and moves it onto target only when
// the tool exited 0 and wrote something. Removes stale temporaries first.
bool write_through(std::vector<std::string> cmd, const fs::path& target, const char* format, double timeout);
// Short name of an error's kind, as shown in verdicts.
std::string error_kind(const std::exception& e);
}  // namespace detail

}  // namespace plinvar::ffmpeg
