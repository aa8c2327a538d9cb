#include "core/progress.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

namespace plinvar::progress {

namespace {
std::atomic<Sink*> g_sink{nullptr};
std::mutex g_mu;
double g_from = 0.0, g_to = 1.0, g_fraction = 0.0, g_started = 0.0;
std::string g_label;

void report(double overall) {
    if (Sink* s = g_sink.load()) s->overall(overall);
}
}  // namespace

void install(Sink* sink) { g_sink.store(sink); }
Sink* installed() { return g_sink.load(); }

void band(double from, double to, std::string label) {
    from = std::clamp(std::isfinite(from) ? from : 0.0, 0.0, 1.0);
    to = std::clamp(std::isfinite(to) ? to : from, from, 1.0);
    {
        std::lock_guard lock(g_mu);
        g_from = from;
        g_to = to;
        g_fraction = 0.0;
        g_label = std::move(label);
        g_started = clock_seconds();
    }
    report(from);
}

void reset() {
    std::lock_guard lock(g_mu);
    g_from = 0.0;
    g_to = 1.0;
    g_fraction = 0.0;
    g_label.clear();
}

void fraction(double f) {
    if (!(f >= 0.0)) return;
    double overall;
    {
        std::lock_guard lock(g_mu);
        // Reports from threads of a pool may arrive out of order: keep the furthest.
        g_fraction = std::max(g_fraction, std::min(f, 1.0));
        overall = g_from + (g_to - g_from) * g_fraction;
    }
    report(overall);
}

void steps(long done, long total) {
    if (total <= 0) return;
    fraction(static_cast<double>(std::clamp(done, 0L, total)) / static_cast<double>(total));
}

Now now() {
    std::lock_guard lock(g_mu);
    return {g_label, g_fraction, g_started};
}

double clock_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
std::string took(double seconds) {
    const long s = std::lround(std::max(0.0, seconds));
    if (s < 60) return std::to_string(s) + " 秒";
    const long sec = s % 60;
    return std::to_string(s / 60) + " 分 " + (sec < 10 ? "0" : "") + std::to_string(sec) + " 秒";
}
}  // namespace

std::optional<std::string> Beat::look(double now, std::size_t said, const Now& at) {
    if (!seen_ || said != *seen_) {
        seen_ = said;
        quiet_since_ = now;
        return std::nullopt;
    }
    if (now - quiet_since_ < every_ || at.label.empty()) return std::nullopt;
    const std::string figure = "    ⏳ " + at.label + " " + std::to_string(static_cast<int>(at.fraction * 100.0)) + "%";
    if (figure == last_ && now - last_at_ < every_ * STILL_EVERY) return std::nullopt;
    const bool still = figure == last_;
    last_ = figure;
    last_at_ = now;
    quiet_since_ = now;
    return still ? figure + "（已 " + took(now - at.started) + "）" : figure;
}

Heartbeat::Heartbeat(std::function<std::size_t()> said, say::Log out, double every) {
    thread_ = task::Thread([this, said = std::move(said), out = std::move(out), every] {
        Beat beat(every);
        std::unique_lock lock(mu_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
            const auto line = beat.look(clock_seconds(), said(), now());
            if (!line) continue;
            lock.unlock();
            out(*line);
            beat.heard(said());
            lock.lock();
        }
    });
}

Heartbeat::~Heartbeat() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    // A line the log could not take stopped the beat; the work goes on.
    (void)thread_.wait();
}

}  // namespace plinvar::progress
