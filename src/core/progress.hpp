#pragma once
// A process-wide progress figure for long work. The job's driver lays out
// bands, each a share of the whole job (analysis, one video's render, its
// check ...), in proportion to the work; a stage inside a band reports how
// far it is, and the sink hears the whole job's share. Nothing happens unless
// a sink is installed (the server start installs the background job).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/carry.hpp"
#include "core/say.hpp"
#include "core/task.hpp"

namespace plinvar::progress {

class Sink {
public:
    virtual ~Sink() = default;
    // The whole job's share done, 0..1.
    virtual void overall(double f) = 0;
};

// Installs the sink (nullptr removes it). The sink must outlive its use.
void install(Sink* sink);
Sink* installed();

// The next reports cover [from, to] of the whole job; `label` names the work
// for people ("成片_…_01.mp4 渲染"), empty for none. Reports `from` at once.
// `whole`, when given, is the stretch of the job the label's figure counts
// over: one piece of work shown in two bands (a video's render, then its
// check) has one figure that never goes back.
void band(double from, double to, std::string label = "",
          std::optional<std::pair<double, double>> whole = std::nullopt);
// Back to one band over the whole job, with no label and nothing reported.
void reset();
// How far the current band is, 0..1.
void fraction(double f);
// `done` of `total` steps of the current band finished.
void steps(long done, long total);

// A stretch of work split into parts of one weight each that may run side
// by side (a render's segments and its composite, the checks of a batch).
// The stretch hears the mean of its parts, mapped onto [lo, hi]; made on a
// thread that works inside a part, the stretch is that part, else the
// current band.
class Parts {
public:
    explicit Parts(std::size_t count, double lo = 0.0, double hi = 1.0);
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;
    // Part `i` is `f` done; the furthest report counts.
    void set(std::size_t i, double f);
    // Where the stretch stands now, on the scale of its lo and hi.
    double reached();

private:
    std::mutex mu_;
    std::vector<double> done_;
    double lo_, hi_;
    Parts* parent_;
    std::size_t parent_index_;
};

// While it lives, this thread works on part `i` of `parts`: fraction() and
// the tools' own reports made on it count for that part.
class InPart {
public:
    InPart(Parts& parts, std::size_t i);
    ~InPart();
    InPart(const InPart&) = delete;
    InPart& operator=(const InPart&) = delete;

private:
    Parts* parts_;
    Parts* previous_parts_;
    std::size_t previous_index_;
};
// Whether this thread works inside a part (its tool runs then report).
bool in_part();
// A tool run on this thread is `f` done: counts for this thread's part, and
// for nothing outside one (a tool is one step of a band, not the band).
void tool_fraction(double f);

// While it lives, this thread's work (and that of the threads it starts) is
// not the job's: a check of the material asked for beside a running batch.
// It reports nowhere and its tools stay off the job's heartbeat.
class OffFigure {
public:
    OffFigure();

private:
    carry::Set<bool> set_;
};
// While it lives, this thread's work is the job's again, whoever started it.
class OnFigure {
public:
    OnFigure();

private:
    carry::Set<bool> set_;
};
bool off_figure();

// The tools running now, for the heartbeat: while a Watch lives its tool
// counts as running; moved() notes that it made progress.
class ToolWatch {
public:
    explicit ToolWatch(std::string tool);
    ~ToolWatch();
    ToolWatch(const ToolWatch&) = delete;
    ToolWatch& operator=(const ToolWatch&) = delete;
    void moved();

private:
    std::uint64_t id_ = 0;  // 0: not watched
};
// A tool is named once it has made no progress for this long.
inline constexpr double TOOL_STILL_SECONDS = 10.0;

// The current band's label, how far it is and when it began, in seconds of
// the steady clock (for a heartbeat line).
struct Now {
    std::string label;
    double fraction = 0.0;  // of the label's piece of work
    double started = 0.0;
    // The running tool that has stood still longest, TOOL_STILL_SECONDS at
    // least, and for how many seconds; "" for none.
    std::string still_tool;
    double still_for = 0.0;
};
Now now();
// Seconds of the steady clock.
double clock_seconds();

// When a quiet log gets a heartbeat line ("    ⏳ a.mp4 渲染 40%"): after
// `every` seconds without a line, when the figure has moved since the last
// one; a figure standing still is said again only every STILL_EVERY beats,
// then with the time its step has taken ("…40%（已 1 分 05 秒）"). A tool
// standing still is named every STILL_TOOL_EVERY beats ("…40%（ffmpeg 已 30
// 秒没有进展）"). The figure of one label never goes back.
class Beat {
public:
    static constexpr int STILL_EVERY = 6;
    static constexpr int STILL_TOOL_EVERY = 2;
    explicit Beat(double every) : every_(every) {}
    // The line due at `now`, when the log holds `said` lines and `at` is under way.
    std::optional<std::string> look(double now, std::size_t said, const Now& at);
    // The log's count after the heartbeat's own line.
    void heard(std::size_t said) { seen_ = said; }

private:
    double every_;
    std::optional<std::size_t> seen_;
    double quiet_since_ = 0.0;
    std::string last_;
    double last_at_ = 0.0;
    std::string shown_label_;
    int shown_percent_ = 0;
    bool tool_named_ = false;
};

// While it lives, a thread looks four times a second and hands due
// heartbeat lines to `out`; `said` counts the lines the log has.
class Heartbeat {
public:
    Heartbeat(std::function<std::size_t()> said, say::Log out, double every);
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    task::Thread thread_;
};

}  // namespace plinvar::progress
