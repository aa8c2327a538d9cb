/*
 * Turns the progress of working threads into one overall figure and, while nothing else is being
 * printed, into heartbeat lines. A report climbs from the thread's part through its parent parts
 * to the current band, which maps it to the overall figure for the installed sink. Watched tools
 * are kept apart from this, with the time each last moved. now() reads both into a snapshot, and
 * the heartbeat thread lets Beat decide from it whether a line is due. The band and the tool table
 * have a mutex each, and the two are never held together.
 */
#include "core/progress.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <numeric>

#include "core/carry.hpp"

namespace plinvar::progress {

namespace {
std::atomic<Sink*> g_sink{nullptr};
std::mutex g_mu;
double g_from = 0.0, g_to = 1.0, g_fraction = 0.0, g_started = 0.0;
double g_whole_from = 0.0, g_whole_to = 1.0;
std::string g_label;

// The part this thread works on, if any (its context travels to the
// threads it starts).
Parts*& t_parts() { return carry::current().parts; }
std::size_t& t_index() { return carry::current().part; }

struct Running {
    std::string tool;
    double moved_at;
};
std::mutex g_tools_mu;
std::map<std::uint64_t, Running> g_tools;
std::uint64_t g_next_tool = 0;

void report(double overall) {
    if (Sink* s = g_sink.load()) s->overall(overall);
}

// Negative values and NaN fail the comparison and are dropped, as is work marked off the figure.
// In a band from 0.2 to 0.6 a report of 0.5 gives 0.4 overall, and a later 0.3 still gives 0.4.
void band_fraction(double f) {
    if (!(f >= 0.0) || off_figure()) return;
    double overall;
    {
        std::lock_guard lock(g_mu);
        // Reports from threads of a pool may arrive out of order: keep the furthest.
        g_fraction = std::max(g_fraction, std::min(f, 1.0));
        overall = g_from + (g_to - g_from) * g_fraction;
    }
    // Sent after g_mu is released, so a sink that calls now() does not deadlock.
    report(overall);
}
}  // namespace

void install(Sink* sink) { g_sink.store(sink); }
Sink* installed() { return g_sink.load(); }

void band(double from, double to, std::string label, std::optional<std::pair<double, double>> whole) {
    from = std::clamp(std::isfinite(from) ? from : 0.0, 0.0, 1.0);
    to = std::clamp(std::isfinite(to) ? to : from, from, 1.0);
    // The piece holds its band; anything else is no piece.
    if (whole && !(whole->first <= from && to <= whole->second && whole->first < whole->second)) whole.reset();
    {
        std::lock_guard lock(g_mu);
        g_from = from;
        g_to = to;
        g_whole_from = whole ? whole->first : from;
        g_whole_to = whole ? whole->second : to;
        g_fraction = 0.0;
        g_label = std::move(label);
        g_started = clock_seconds();
    }
    report(from);
}

// Leaves g_started alone and tells the sink nothing; the empty label keeps Beat silent until the
// next labelled band.
void reset() {
    std::lock_guard lock(g_mu);
    g_from = 0.0;
    g_to = 1.0;
    g_whole_from = 0.0;
    g_whole_to = 1.0;
    g_fraction = 0.0;
    g_label.clear();
}

void fraction(double f) {
    if (t_parts())
        t_parts()->set(t_index(), f);
    else
        band_fraction(f);
}

void steps(long done, long total) {
    if (total <= 0) return;
    fraction(static_cast<double>(std::clamp(done, 0L, total)) / static_cast<double>(total));
}

// A count of 0 still gets one slot, so the mean never divides by zero. The parent is the
// constructing thread's current part and is not owned: it must outlive the reports made here.
Parts::Parts(std::size_t count, double lo, double hi)
    : done_(std::max<std::size_t>(count, 1), 0.0),
      lo_(std::clamp(lo, 0.0, 1.0)),
      hi_(std::clamp(hi, lo_, 1.0)),
      parent_(t_parts()),
      parent_index_(t_index()) {}

void Parts::set(std::size_t i, double f) {
    if (!(f >= 0.0) || i >= done_.size()) return;
    double mean;
    {
        std::lock_guard lock(mu_);
        done_[i] = std::max(done_[i], std::min(f, 1.0));
        mean = std::accumulate(done_.begin(), done_.end(), 0.0) / static_cast<double>(done_.size());
    }
    // With four parts over 0 to 0.5, one finished part gives a mean of 0.25 and passes on 0.125.
    // mu_ is already free, so a nested chain never holds two of these locks.
    const double at = lo_ + (hi_ - lo_) * mean;
    if (parent_)
        parent_->set(parent_index_, at);
    else
        band_fraction(at);
}

double Parts::reached() {
    std::lock_guard lock(mu_);
    return lo_ + (hi_ - lo_) * std::accumulate(done_.begin(), done_.end(), 0.0) / static_cast<double>(done_.size());
}

InPart::InPart(Parts& parts, std::size_t i) : parts_(&parts), previous_parts_(t_parts()), previous_index_(t_index()) {
    t_parts() = &parts;
    t_index() = i;
}

InPart::~InPart() {
    // Scopes on one thread end in the reverse order they began.
    assert(t_parts() == parts_);
    t_parts() = previous_parts_;
    t_index() = previous_index_;
}

bool in_part() { return t_parts() != nullptr; }

void tool_fraction(double f) {
    if (t_parts()) t_parts()->set(t_index(), f);
}

OffFigure::OffFigure() : set_(&carry::Context::off_figure, true) {}

OnFigure::OnFigure() : set_(&carry::Context::off_figure, false) {}

bool off_figure() { return carry::current().off_figure; }

ToolWatch::ToolWatch(std::string tool) {
    // Work that is not the job's stays off the job's heartbeat.
    if (off_figure()) return;
    const double t = clock_seconds();
    std::lock_guard lock(g_tools_mu);
    // Ids start at 1, so 0 marks a watch that was never registered, for which moved() and the
    // destructor do nothing.
    id_ = ++g_next_tool;
    g_tools.emplace(id_, Running{std::move(tool), t});
}

ToolWatch::~ToolWatch() {
    if (!id_) return;
    std::lock_guard lock(g_tools_mu);
    g_tools.erase(id_);
}

void ToolWatch::moved() {
    if (!id_) return;
    const double t = clock_seconds();
    std::lock_guard lock(g_tools_mu);
    if (auto it = g_tools.find(id_); it != g_tools.end()) it->second.moved_at = t;
}

Now now() {
    Now n;
    {
        std::lock_guard lock(g_mu);
        const double overall = g_from + (g_to - g_from) * g_fraction;
        const double span = g_whole_to - g_whole_from;
        n.label = g_label;
        // For a band of 0.4 to 0.6 in a whole of 0.2 to 0.6, halfway is 0.5 overall and shows as
        // 0.75. An empty span would divide by zero.
        n.fraction = span > 0 ? std::clamp((overall - g_whole_from) / span, 0.0, 1.0) : g_fraction;
        n.started = g_started;
    }
    const double t = clock_seconds();
    std::lock_guard lock(g_tools_mu);
    for (const auto& [id, r] : g_tools) {
        const double still = t - r.moved_at;
        if (still >= TOOL_STILL_SECONDS && still > n.still_for) {
            n.still_tool = r.tool;
            n.still_for = still;
        }
    }
    return n;
}

double clock_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
std::string took(double seconds) {
    // Rounded before the split, so 59.6 gives 1 分 00 秒 rather than 60 秒.
    const long s = std::lround(std::max(0.0, seconds));
    if (s < 60) return std::to_string(s) + " 秒";
    const long sec = s % 60;
    return std::to_string(s / 60) + " 分 " + (sec < 10 ? "0" : "") + std::to_string(sec) + " 秒";
}
}  // namespace

std::optional<std::string> Beat::look(double now, std::size_t said, const Now& at) {
    // The first call only sets the baseline; after that, a changed count restarts the quiet time.
    if (!seen_ || said != *seen_) {
        seen_ = said;
        quiet_since_ = now;
        return std::nullopt;
    }
    if (now - quiet_since_ < every_ || at.label.empty()) return std::nullopt;
    int percent = static_cast<int>(std::clamp(at.fraction, 0.0, 1.0) * 100.0);
    // Under an unchanged label the shown percentage never falls.
    if (at.label == shown_label_) percent = std::max(percent, shown_percent_);
    shown_label_ = at.label;
    shown_percent_ = percent;
    const std::string figure = "    ⏳ " + at.label + " " + std::to_string(percent) + "%";
    const bool moved = figure != last_;
    const double since = now - last_at_;
    const std::string tool_note = at.still_tool.empty() ? "" : at.still_tool + " 已 " + took(at.still_for) + "没有进展";
    // A changed figure is due by itself, and its note stays empty when no tool is still. An
    // unchanged one needs a still tool, or enough time since the last line, which then tells how
    // long the band has run.
    std::string note;
    // A tool newly still is named at once, then now and then.
    if (moved || (!tool_note.empty() && (!tool_named_ || since >= every_ * STILL_TOOL_EVERY)))
        note = tool_note;
    else if (since >= every_ * STILL_EVERY)
        note = "已 " + took(now - at.started);
    else
        return std::nullopt;
    last_ = figure;
    last_at_ = now;
    quiet_since_ = now;
    tool_named_ = !tool_note.empty() && note == tool_note;
    return note.empty() ? figure : figure + "（" + note + "）";
}

Heartbeat::Heartbeat(std::function<std::size_t()> said, say::Log out, double every) {
    thread_ = task::Thread([this, said = std::move(said), out = std::move(out), every] {
        Beat beat(every);
        std::unique_lock lock(mu_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
            const auto line = beat.look(clock_seconds(), said(), now());
            if (!line) continue;
            // With mu_ free during a slow write, the destructor can set stop_ meanwhile.
            lock.unlock();
            out(*line);
            beat.heard(said());
            lock.lock();
        }
    });
}

Heartbeat::~Heartbeat() {
    {
        // Set under mu_, so the notify cannot fall between the thread's check and its sleep.
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    // A line the log could not take stopped the beat; the work goes on.
    (void)thread_.wait();
}

}  // namespace plinvar::progress
