/*
 * Turns a platform name and two optional measurements of a source into the text of an eq and
 * unsharp filter chain. plan adjusts the platform's row by the measured saturation and luma, and
 * filter_chain writes the resulting Plan out, skipping changes too small to matter. measure_cached
 * supplies the measurements from a map shared under one mutex; when ffmpeg fails it hands back
 * absent values, for which plan has fallbacks.
 */
#include "render/grade.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "core/num.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_scan.hpp"

namespace plinvar::grade {

namespace fs = std::filesystem;

namespace {

// targets_for returns index 3 for an unlisted platform, so "_default" must stay the fourth row.
const std::pair<std::string_view, Targets> kTargets[] = {
    {"douyin", {26.0, 1.1, 0.015, 0.7}},
    {"kuaishou", {26.0, 1.1, 0.015, 0.7}},
    {"xiaohongshu", {21.0, 1.04, 0.03, 0.4}},
    {"_default", {23.0, 1.06, 0.02, 0.5}},
};

// Shortest round-trip form; whole values keep ".0" ("1.0", "0.07").
std::string num_text(double x) { return num::repr(x); }

}  // namespace

const Targets& targets_for(std::string_view platform) {
    for (const auto& [name, t] : kTargets)
        if (name == platform) return t;
    return kTargets[3].second;
}

Plan plan(std::string_view platform, std::optional<double> measured_sat, std::optional<double> measured_yavg) {
    const Targets& row = targets_for(platform);
    // Without a measurement above 0.5 the factor is a fixed 1.15. For douyin (26), a measured 20
    // gives 1.3, 10 gives 2.6 and is clamped to 1.45, and 40 gives 0.65 and is clamped to 1.0.
    double mult = (measured_sat && *measured_sat != 0 && *measured_sat > 0.5) ? row.sat / *measured_sat : 1.15;
    mult = std::max(SAT_MIN, std::min(SAT_MAX, mult));
    double brightness = row.bright;
    bool too_dark = false;
    if (measured_yavg && *measured_yavg != 0 && *measured_yavg > 1.0) {
        double lift = (TARGET_YAVG - *measured_yavg) / 255.0;
        too_dark = *measured_yavg < TOO_DARK_YAVG;
        if (too_dark) lift = std::min(lift, MAX_BRIGHT_LIFT * 0.5);
        // A mean luma of 100 lifts by 18/255, rounded to 0.0706; 40 is too dark, so its 0.3059 is
        // cut to 0.07. Footage brighter than the target gets a negative lift, which the row's own
        // offset replaces.
        brightness = num::round_to(std::max(row.bright, std::min(lift, MAX_BRIGHT_LIFT)), 4);
    }
    return Plan{num::round_to(mult, 3), row.contrast, brightness, row.sharp, too_dark};
}

double sharpening(const Plan& g) { return g.sharpen > 0.05 ? g.sharpen : 0.0; }

std::string filter_chain(const Plan& g, bool sharpen) {
    std::vector<std::string> parts;
    // One setting over its threshold is enough to write all three.
    if (std::fabs(g.saturation - 1.0) > 0.01 || std::fabs(g.contrast - 1.0) > 0.01 || std::fabs(g.brightness) > 0.005) {
        parts.push_back("eq=saturation=" + num_text(g.saturation) + ":contrast=" + num_text(g.contrast) +
                        ":brightness=" + num_text(g.brightness));
    }
    if (sharpen && sharpening(g) > 0) parts.push_back("unsharp=5:5:" + num_text(g.sharpen) + ":5:5:0.0");
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
}

namespace {
using Key = std::tuple<std::string, std::uintmax_t, long long>;
std::mutex g_mu;
std::map<Key, Measured> g_cache;
}  // namespace

Measured measure_cached(const fs::path& src) {
    std::error_code ec;
    fs::path abs = fs::absolute(src, ec);
    if (ec) abs = src;
    std::uintmax_t size = fs::file_size(abs, ec);
    if (ec) size = 0;
    auto mtime = fs::last_write_time(abs, ec);
    long long stamp = ec ? 0 : static_cast<long long>(mtime.time_since_epoch().count());
    // A file rewritten with another size or time gets a new key, so its old values are not
    // returned.
    Key key{abs.string(), size, stamp};
    {
        // Released before measuring, so a slow scan of one source does not hold up lookups of
        // others.
        std::lock_guard lock(g_mu);
        auto it = g_cache.find(key);
        if (it != g_cache.end()) return it->second;
    }
    Measured m;
    try {
        // The analysis scan has usually read these pictures already.
        if (const auto kept = ffmpeg::kept_sat_and_luma(abs))
            m = *kept;
        else
            m = ffmpeg::sat_and_luma(abs);
    } catch (const ffmpeg::FfmpegError&) {
        m = {};  // graded without measurements
    } catch (const ffmpeg::NumberFormatError&) {
        m = {};
    }
    std::lock_guard lock(g_mu);
    g_cache[key] = m;
    return m;
}

void clear_measure_cache() {
    std::lock_guard lock(g_mu);
    g_cache.clear();
}

}  // namespace plinvar::grade
