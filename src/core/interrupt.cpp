// The Ctrl-C flag and its signal handler.
#include "core/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace plinvar::interrupt {

namespace {

std::atomic<int> presses{0};

extern "C" void on_sigint(int) {
    // Only async-signal-safe work here.
    if (presses.fetch_add(1) >= 1) ::_exit(130);
}

}  // namespace

void install() {
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking wait returns and sees the flag
    ::sigaction(SIGINT, &sa, nullptr);
}

bool requested() { return presses.load() > 0; }

void check() {
    if (requested()) throw Interrupted{};
}

void sleep_for(std::chrono::milliseconds d) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + d;
    for (;;) {
        check();
        const auto now = clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<clock::duration>(end - now, std::chrono::milliseconds(20)));
    }
}

void request() { presses.store(1); }

void clear() { presses.store(0); }

}  // namespace plinvar::interrupt
