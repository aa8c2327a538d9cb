#pragma once
// A process-wide progress figure for long work. The job's driver lays out
// bands, each a share of the whole job (analysis, one video's render, its
// check ...), in proportion to the work; a stage inside a band reports how
// far it is, and the sink hears the whole job's share. Nothing happens unless
// a sink is installed (the server start installs the background job).
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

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
void band(double from, double to, std::string label = "");
// Back to one band over the whole job, with no label and nothing reported.
void reset();
// How far the current band is, 0..1.
void fraction(double f);
// `done` of `total` steps of the current band finished.
void steps(long done, long total);

// The current band's label, how far it is and when it began, in seconds of
// the steady clock (for a heartbeat line).
struct Now {
    std::string label;
    double fraction = 0.0;
    double started = 0.0;
};
Now now();
// Seconds of the steady clock.
double clock_seconds();

// When a quiet log gets a heartbeat line ("    ⏳ a.mp4 渲染 40%"): after
// `every` seconds without a line, when the figure has moved since the last
// one; a figure standing still is said again only every STILL_EVERY beats,
// then with the time its step has taken ("…40%（已 1 分 05 秒）").
class Beat {
public:
    static constexpr int STILL_EVERY = 6;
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
