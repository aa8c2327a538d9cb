// The Ctrl-C flag and its signal handler.
#include "core/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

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

void request() { presses.store(1); }

void clear() { presses.store(0); }

}  // namespace plinvar::interrupt
