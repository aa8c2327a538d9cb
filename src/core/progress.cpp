#include "core/progress.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace plinvar::progress {

namespace {
std::atomic<Sink*> g_sink{nullptr};
std::mutex g_mu;
double g_from = 0.0, g_to = 1.0, g_fraction = 0.0;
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
    return {g_label, g_fraction};
}

}  // namespace plinvar::progress
