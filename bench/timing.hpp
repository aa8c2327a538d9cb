// Shared timing for the benchmark programs: each comparison runs its two sides
// interleaved, several times, and reports min and median wall and CPU time
// (user + system of this process and its children) with the ratio against a goal.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Timing {
    double wall = 0, cpu = 0;  // seconds; cpu is user + system time of this process and its children
};

// Work done in this process (measures computed on piped pictures) counts as
// much as the tools' own.
inline double children_cpu() {
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    double total = 0;
    for (int who : {RUSAGE_CHILDREN, RUSAGE_SELF}) {
        rusage ru{};
        getrusage(who, &ru);
        total += sec(ru.ru_utime) + sec(ru.ru_stime);
    }
    return total;
}

inline Timing timed(const std::function<void()>& f) {
    const double cpu0 = children_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    Timing t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.cpu = children_cpu() - cpu0;
    return t;
}

// `--repeat N` from the command line (default 3, at least 1).
inline int repeat_count(int argc, char** argv, int fallback = 3) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0) return std::max(1, std::atoi(argv[i + 1]));
    }
    return fallback;
}

inline bool has_flag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], flag) == 0) return true;
    }
    return false;
}

struct Stats {
    double min = 0, median = 0;
};

inline Stats stats_of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2};
}

struct Sides {
    std::vector<Timing> ours, base;
};

// Runs base then ours, `repeat` times, one after the other.
inline Sides interleaved(int repeat, const std::function<void()>& base, const std::function<void()>& ours) {
    Sides s;
    for (int r = 0; r < repeat; ++r) {
        s.base.push_back(timed(base));
        s.ours.push_back(timed(ours));
        std::printf("  run %d: baseline %.2f s wall %.2f s cpu | ours %.2f s wall %.2f s cpu\n", r + 1,
                    s.base.back().wall, s.base.back().cpu, s.ours.back().wall, s.ours.back().cpu);
        std::fflush(stdout);
    }
    return s;
}

// Prints min and median of both sides and the median ratios; true when both
// the wall and the CPU ratio are within `goal`.
inline bool report(const std::string& what, const std::string& base_name, const Sides& s, double goal) {
    auto pick = [](const std::vector<Timing>& v, bool wall) {
        std::vector<double> out;
        for (const auto& t : v) out.push_back(wall ? t.wall : t.cpu);
        return stats_of(out);
    };
    const Stats bw = pick(s.base, true), bc = pick(s.base, false);
    const Stats ow = pick(s.ours, true), oc = pick(s.ours, false);
    std::printf("%-22s wall min %7.2f median %7.2f | cpu min %7.2f median %7.2f\n", base_name.c_str(), bw.min,
                bw.median, bc.min, bc.median);
    std::printf("%-22s wall min %7.2f median %7.2f | cpu min %7.2f median %7.2f\n", what.c_str(), ow.min, ow.median,
                oc.min, oc.median);
    const double rw = bw.median > 0 ? ow.median / bw.median : 0;
    const double rc = bc.median > 0 ? oc.median / bc.median : 0;
    const bool ok = rw <= goal && rc <= goal;
    std::printf("ratio (medians)        wall %.2fx  cpu %.2fx  goal <= %.1fx: %s\n", rw, rc, goal,
                ok ? "PASS" : "FAIL");
    return ok;
}

}  // namespace bench
