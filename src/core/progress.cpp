#include "core/progress.hpp"

#include <atomic>

namespace plinvar::progress {

namespace {
std::atomic<Sink*> g_sink{nullptr};
}

void install(Sink* sink) { g_sink.store(sink); }
Sink* installed() { return g_sink.load(); }

void steps(long done, long total) {
    if (Sink* s = g_sink.load()) s->steps(done, total);
}

void fraction(double f) {
    if (Sink* s = g_sink.load()) s->fraction(f);
}

}  // namespace plinvar::progress
