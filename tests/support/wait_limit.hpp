#pragma once
// How long a test waits for work on another thread or in another process:
// what an idle machine needs, stretched by how busy this one is (load per
// core, read at each look) and by a sanitizer build's slowness. A busy or
// small machine makes a test slower, never red.
#include <sys/types.h>

#include <chrono>
#include <functional>

namespace plinvar::testing {

// How many times slower this build runs than a plain one: the stretch for
// CPU time, which the machine's load does not change.
double build_slowness();
// The stretch at this moment: at least 1.
double slowness();
// `base` stretched by slowness().
std::chrono::milliseconds scaled(std::chrono::milliseconds base);
// Polls `cond` every `every` until it holds (true) or a quiet scaled(base)
// has passed (false); the limit follows the machine's load while it waits.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds base = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(10));
// CPU time (clock ticks) the processes of group `pgid` have used so far: a
// child that is working moves it, a hung one does not.
long long group_cpu_ticks(pid_t pgid);

}  // namespace plinvar::testing
