#pragma once
// Outside programs: which executable to start for a tool, and the one runner
// that starts it as a child process and hands back what it wrote. Every call
// is synchronous on the caller's thread and may run from several at once.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace plinvar::proc {

namespace fs = std::filesystem;

// ---- where a tool is ----

// True in a packaged release build (the PLINVAR_PACKAGED build option).
bool frozen();

// The program folder. Packaged builds: the folder of the running executable
// (links resolved). Development builds: the source tree's root, so demo/,
// bin/ and voice_previews/ resolve the same way in tests.
fs::path bundle_root();

// `bin/<name>.exe`, then `bin/<name>` in the program folder; existence alone
// counts (a folder of that name is returned too).
std::optional<std::string> bundled_tool(std::string_view name);
std::optional<std::string> bundled_tool(std::string_view name, const fs::path& program_folder);

// The first regular, executable `name` in an absolute PATH folder (never
// the current folder); nothing for a name with a folder part.
std::optional<std::string> which(std::string_view name);

// The bundled tool; else the first regular, executable `name` in an absolute
// PATH folder (never the current folder); else `name` unchanged.
std::string tool(std::string_view name);
std::string tool(std::string_view name, const fs::path& program_folder);

// ---- errors of the runner itself ----

// A run that timed out or wrote too much is blamed on what it was given.
struct ToolRunError : error::Error {
    using error::Error::Error;
    bool input_fault() const override { return true; }
};
// The child stood still too long, or ran past its ceiling; it was killed with
// its process group. `stalled` tells the two apart.
struct ToolTimeout : ToolRunError {
    using ToolRunError::ToolRunError;
    ToolTimeout(const std::string& msg, bool stood_still) : ToolRunError(msg), stalled(stood_still) {}
    bool stalled = false;
};
// The program could not be started (missing, not executable, ...).
struct ToolStartError : ToolRunError {
    ToolStartError(const std::string& msg, int err) : ToolRunError(msg), error_code(err) {}
    bool input_fault() const override { return false; }
    int error_code;  // errno value
};
// The child wrote more than the capture cap to one stream; it was killed.
struct ToolOutputTooLarge : ToolRunError {
    using ToolRunError::ToolRunError;
};

// ---- the runner ----

inline constexpr int DEFAULT_TIMEOUT = 1800;                   // seconds
inline constexpr std::size_t DEFAULT_OUTPUT_CAP = 256u << 20;  // bytes per stream

// When a tool is ended. A slow machine makes a tool slow, not still: it is
// ended only when it makes no progress at all (no CPU time in its process
// group, no output, no growth of the files it writes) for `stall` seconds, or
// when it runs past `ceiling`, a generous bound scaled by the call's own
// figure and the footage it reads or writes.
inline constexpr double STALL_LIMIT = 120;         // seconds of stillness at most
inline constexpr double CEILING_FACTOR = 10;       // times the call's own figure
inline constexpr double SECONDS_PER_FOOTAGE = 60;  // wall seconds allowed per footage second

struct Limits {
    double stall;    // seconds without progress
    double ceiling;  // seconds in all
};

// RunResult::code when the child's end could not be read (reaped elsewhere).
inline constexpr int kUnknownStatus = -1000;

struct RunResult {
    std::string out;  // standard output, UTF-8, LF line ends
    std::string err;  // standard error, plus an exit-status line after a failed exit
    int code = 0;     // exit status; minus the signal number when a signal ended it,
                      // kUnknownStatus when it could not be read
};

// Takes a child's output piece by piece as it arrives; what it throws ends
// the run, killing the tool.
using OutputSink = std::function<void(std::string_view)>;
// Where a reader wants the next output bytes put (never empty): the sink then
// gets them as a view of that space, so they are not copied once more.
using OutputSpace = std::function<std::span<char>()>;

// Progress shared by runs that work as one, such as a run that feeds another
// through a pipe: a run that moves counts a beat here, and a beat of any of
// them is progress for all, so the one waiting on the other is never ended
// as still while the other works (and both are when neither moves).
struct Pulse {
    std::atomic<std::uint64_t> beats{0};
};

// Runs started on this thread while it lives share `pulse`, unless their
// options name one of their own.
class PulseScope {
public:
    explicit PulseScope(Pulse& pulse);
    ~PulseScope();
    PulseScope(const PulseScope&) = delete;
    PulseScope& operator=(const PulseScope&) = delete;

private:
    Pulse* previous_;
};

struct Options {
    // The call's own figure in seconds (60 for a quick query, 1800 for a whole
    // composite); NaN: the default. The stall limit is this, at most
    // STALL_LIMIT; the ceiling CEILING_FACTOR times this plus
    // SECONDS_PER_FOOTAGE per second of `work_seconds`.
    double timeout = DEFAULT_TIMEOUT;
    double work_seconds = 0;  // footage seconds the run reads or writes; 0: unknown
    // Files the tool writes: their growth counts as progress.
    std::vector<fs::path> outputs;
    // Seconds of stillness that end the tool instead of the rule's own (tests).
    std::optional<double> stall;
    std::size_t output_cap = DEFAULT_OUTPUT_CAP;
    // Standard output goes here instead of into RunResult::out.
    const OutputSink* out_sink = nullptr;
    // With out_sink: standard output is read straight into this space.
    const OutputSpace* out_space = nullptr;
    // The child also gets a pipe as descriptor 3, read into this sink
    // (ffmpeg's "-progress pipe:3").
    const OutputSink* fd3_sink = nullptr;
    // Standard input from this descriptor instead of the null device; the
    // caller keeps its own copy and closes it.
    int in_fd = -1;
    // The tool's name in the exit-status line; the program's file name when empty.
    std::string status_name;
    // The progress this run shares with others; else the thread's PulseScope's.
    Pulse* pulse = nullptr;
};

// The stall limit and ceiling a run with these options gets.
Limits limits(const Options& options);

// Runs cmd[0] with cmd[1..] as its arguments (no shell), standard input from
// the null device (or Options::in_fd), in a process group of its own that dies with the caller
// and is killed once the child has ended. A bare program name is looked up in
// the absolute folders of PATH only. A non-zero exit is not a failure:
// "<tool> 退出码 N" or "<tool> 崩溃（信号 N）" is appended to err.
// Throws ToolTimeout (stalled or past the ceiling, see Limits), ToolStartError
// or ToolOutputTooLarge.
RunResult run(const std::vector<std::string>& cmd, const Options& options);
RunResult run(const std::vector<std::string>& cmd, double timeout = DEFAULT_TIMEOUT,
              std::size_t output_cap = DEFAULT_OUTPUT_CAP);

// ---- programs left running ----

// Starts cmd[0] with cmd[1..] (no shell; a bare name only from the absolute
// folders of PATH), standard input from the null device, and returns without
// waiting; the child is reaped in the background. What it writes goes line by
// line to `sink` (nothing when empty). Throws ToolStartError.
void start_detached(const std::vector<std::string>& cmd, OutputSink sink = {});

// Opens a file-manager window on `folder` (xdg-open) without waiting for it;
// what the opener writes goes to the log file only, never to the console.
// Throws ToolStartError when no opener can be started.
void show_folder(const fs::path& folder);

}  // namespace plinvar::proc
