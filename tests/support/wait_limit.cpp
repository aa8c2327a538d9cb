#include "support/wait_limit.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace plinvar::testing {

// Instrumented builds run several times slower than plain ones.
double build_slowness() {
#if defined(__SANITIZE_THREAD__)
    return 8.0;
#elif defined(__SANITIZE_ADDRESS__)
    return 3.0;
#else
    return 1.0;
#endif
}

double slowness() {
    double load[1] = {0.0};
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    const double busy = ::getloadavg(load, 1) == 1 ? load[0] / static_cast<double>(cores) : 1.0;
    // Up to one process per core in line is what the base limits already allow for.
    return build_slowness() * std::clamp(busy, 1.0, 40.0);
}

std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(base.count()) * slowness()));
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds base, std::chrono::milliseconds every) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
        if (cond()) return true;
        if (Clock::now() - start > scaled(base)) return cond();
        std::this_thread::sleep_for(every);
    }
}

long long group_cpu_ticks(pid_t pgid) {
    long long total = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // The command name may hold blanks and parentheses: fields start after the last ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long long ppid = 0, group = 0, skip = 0, utime = 0, stime = 0;
        fields >> state >> ppid >> group;
        if (group != pgid) continue;
        for (int i = 0; i < 8; ++i) fields >> skip;  // session .. cmajflt
        fields >> utime >> stime;
        total += utime + stime;
    }
    ::closedir(proc);
    return total;
}

}  // namespace plinvar::testing
