#pragma once
// A bounded pool for independent work items (one ffmpeg run per shot, segment
// or file). Results come back in the items' order and each item's log lines are
// passed on in that order too, so a parallel run prints and returns exactly what
// a one-at-a-time run would.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "core/interrupt.hpp"
#include "core/say.hpp"
#include "core/task.hpp"

namespace plinvar::pool {

// The cores the calling thread may run on, at least 1. A process held to a few
// cores (taskset, a CI container's cpuset) must not size its pools by the
// machine's count: 8 workers on 2 cores only thrash.
inline std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

// The default worker count: one per usable core.
inline std::size_t default_workers() { return usable_cores(); }

// Runs fn(i, item_log) for i in [0, n) on at most `workers` threads (0: the
// default). Lines an item sends to item_log reach `log` in item order, as soon
// as every earlier item has finished. When items throw, the remaining items
// still run and the exception of the lowest index is rethrown at the end (the
// lines of items before it have been passed on, as in a serial run). The
// workers work under the caller's context. A worker that cannot be started
// stops the items (those under way end) and its task::StartError is thrown.
template <class R>
std::vector<R> map_ordered(std::size_t n, const std::function<R(std::size_t, const say::Log&)>& fn,
                           const say::Log& log = {}, std::size_t workers = 0) {
    if (workers == 0) workers = default_workers();
    workers = std::min(workers, n);
    std::vector<std::optional<R>> results(n);
    std::vector<std::vector<std::string>> lines(n);
    std::vector<std::exception_ptr> errors(n);
    std::vector<char> finished(n, 0);
    std::mutex mu;
    std::size_t next_flush = 0;
    bool stopped = false;  // an earlier item failed: later lines are not passed on

    auto flush_locked = [&] {
        while (next_flush < n && finished[next_flush] && !stopped) {
            for (const auto& l : lines[next_flush])
                if (log) log(l);
            lines[next_flush].clear();
            if (errors[next_flush]) stopped = true;
            ++next_flush;
        }
    };
    auto run_one = [&](std::size_t i) {
        std::vector<std::string> mine;
        say::Log item_log = [&mine](const std::string& l) { mine.push_back(l); };
        std::optional<R> r;
        std::exception_ptr err;
        try {
            interrupt::check();  // after Ctrl-C no new item starts
            r.emplace(fn(i, item_log));
        } catch (...) {
            err = std::current_exception();
        }
        std::lock_guard lock(mu);
        lines[i] = std::move(mine);
        results[i] = std::move(r);
        errors[i] = err;
        finished[i] = 1;
        flush_locked();
    };

    if (workers <= 1) {
        for (std::size_t i = 0; i < n; ++i) run_one(i);
    } else {
        std::atomic<std::size_t> next{0};
        auto threads = task::start_all(
            workers,
            [&](std::size_t) {
                for (std::size_t i; (i = next.fetch_add(1)) < n;) run_one(i);
            },
            [&] { next = n; });
        // run_one keeps every item's failure; what else a worker throws
        // (no memory for its lines) comes out here.
        for (auto& t : threads) t.join();
    }
    for (std::size_t i = 0; i < n; ++i)
        if (errors[i]) std::rethrow_exception(errors[i]);
    std::vector<R> out;
    out.reserve(n);
    for (auto& r : results) {
        assert(r);  // an item without a result has thrown, and was rethrown above
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace plinvar::pool
