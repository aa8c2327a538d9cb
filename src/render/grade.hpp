#pragma once
// The platform colour grade of one source: saturation towards the platform's
// target (never lowered), its contrast and sharpening, and a capped lift of
// dim footage. Pure functions, plus a process-wide cache of the measurements
// they start from so each source file is measured once per batch.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace plinvar::grade {

struct Targets {
    double sat;       // target mean saturation (signalstats SATAVG scale)
    double contrast;  // eq contrast factor
    double bright;    // smallest eq brightness offset
    double sharp;     // unsharp luma amount
};

// Per platform; every other platform uses the "_default" row.
const Targets& targets_for(std::string_view platform);

// The saturation factor stays within these: a grade never washes colour out.
inline constexpr double SAT_MIN = 1.0;
inline constexpr double SAT_MAX = 1.45;
inline constexpr double TARGET_YAVG = 118.0;     // mean luma (0-255) the brightness lift aims for
inline constexpr double MAX_BRIGHT_LIFT = 0.14;  // largest lift; half of it for a too dark source
inline constexpr double TOO_DARK_YAVG = 45.0;    // a darker mean luma cannot be lifted to look right

struct Plan {
    double saturation = 1.0;
    double contrast = 1.0;
    double brightness = 0.0;
    double sharpen = 0.0;
    bool too_dark = false;
};

Plan plan(std::string_view platform, std::optional<double> measured_sat,
          std::optional<double> measured_yavg = std::nullopt);
// "eq=...,unsharp=..." or a part of it; "" when the grade changes nothing.
// Without `sharpen` the chain leaves the sharpening out (it is done elsewhere).
std::string filter_chain(const Plan& g, bool sharpen = true);
// The luma amount of the chain's "unsharp=5:5:A:5:5:0.0", 0 when it has none.
double sharpening(const Plan& g);

// (mean saturation, mean luma) of the first seconds of a source, measured once
// per (absolute path, size, modification time) for the life of the process;
// a failed measurement gives two absent values and is cached too.
using Measured = std::pair<std::optional<double>, std::optional<double>>;
Measured measure_cached(const std::filesystem::path& src);
// Forgets every cached measurement (tests).
void clear_measure_cache();

}  // namespace plinvar::grade
