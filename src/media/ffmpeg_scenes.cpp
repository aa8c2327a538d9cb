// Scene cuts from ffmpeg's detector and the shot spans between them.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_measure_detail.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_scenes.hpp"
#include "media/ffmpeg_span.hpp"

namespace plinvar::ffmpeg {

namespace detail {

// One decimal is kept, so a fraction finer than 0.001 is rounded: 0.1234 becomes 12.3.
std::string scene_filter(double threshold) { return "scdet=threshold=" + num::fixed(threshold * 100, 1); }

}  // namespace detail

// ---- scenes and shots ----

std::vector<double> merge_cuts(std::vector<double> times, double min_len) {
    // Sorting comes first because unique only removes neighbours that are equal, and the distance
    // test below needs ascending times.
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    std::vector<double> cuts;
    for (double t : times) {
        // The distance is taken from the last cut kept, not the last time seen: with min_len 1.0,
        // the times 1.0, 1.6, 2.1 give 1.0 and 2.1. The first time is kept however close to zero
        // it lies.
        if (cuts.empty() || t - cuts.back() >= min_len) cuts.push_back(t);
    }
    return cuts;
}

std::vector<double> parse_scene_times(const std::string& err, double min_len) {
    std::vector<double> times;
    for (auto c : detail::captures(err, "lavfi.scd.time:", true, false)) {
        // A detector time that does not read is skipped, not fatal.
        if (auto v = num::parse_float(c)) times.push_back(num::round_to(*v, 3));
    }
    return merge_cuts(std::move(times), min_len);
}

std::vector<std::string> scene_command(const SpanRead& read, double threshold, bool share) {
    // The info level is needed: scdet logs its times there, and parse_scene_times reads them from
    // the error text.
    std::vector<std::string> cmd{FFMPEG(), "-v", "info"};
    if (share)
        for (auto& a : thread_args()) cmd.push_back(std::move(a));
    // ffmpeg applies options to the file that follows them, so the thread options go in ahead of
    // the input.
    cmd.insert(cmd.end(), read.input.begin(), read.input.end());
    // The read's own filters run before the detector, which therefore sees only the pictures they
    // let through. The null output throws the pictures away.
    cmd.insert(cmd.end(), {"-map", "0:v:0", "-vf", chain({read.video, detail::scene_filter(threshold)}), "-an", "-f",
                           "null", "-"});
    return cmd;
}

namespace {

// The detector over the whole file, its times the file's: a transport
// stream's own run would move them to the picture's start when the sound
// starts earlier.
std::vector<std::string> whole_file_scenes(const fs::path& src, double threshold, bool share) {
    return scene_command(picture_read(src, 0.0, std::numeric_limits<double>::infinity(), SpanClock::file), threshold,
                         share);
}

}  // namespace

std::vector<double> detect_scenes(const fs::path& src, double threshold, double min_len) {
    detail::refuse_special_file(src);
    // The exit code is not looked at, so a run that stops part way yields the cuts it reported
    // until then.
    return parse_scene_times(run(whole_file_scenes(src, threshold, true)).err, min_len);
}

std::vector<double> detect_scenes_checked(const fs::path& src, double threshold, double min_len) {
    detail::refuse_special_file(src);
    RunResult r = run(whole_file_scenes(src, threshold, false));
    if (r.code != 0) {
        throw FfmpegError("场景检测失败：" + text::right(r.err, 200));
    }
    return parse_scene_times(r.err, min_len);
}

namespace {

void check_split(const std::string& name, double duration, double max_len) {
    // Written as a negated comparison so that NaN is refused too. The chopping loop in spans_of
    // advances by max_len and would stand still at zero.
    if (!(max_len > 0) || !std::isfinite(max_len)) {
        throw FfmpegError("镜头最长时长必须大于 0（收到 " + num::repr(max_len) + "）");
    }
    if (!std::isfinite(duration) || duration > MAX_FOOTAGE_SECONDS) {
        throw FfmpegError(name + " 的时长 " + num::repr(duration) +
                          " 秒超过单个文件的上限 4 小时，已拒绝（文件可能已损坏）");
    }
}

[[noreturn]] void too_many_shots(const std::string& name) {
    throw FfmpegError(name + " 会切出超过 " + std::to_string(MAX_SHOTS_PER_FILE) +
                      " 个镜头，超过单个文件的上限，已拒绝");
}

std::vector<Span> spans_of(const std::string& name, const std::vector<double>& cuts, double duration, double max_len) {
    check_split(name, duration, max_len);
    // n cuts make n + 1 stretches, counted here before slivers are dropped or long ones chopped.
    if (cuts.size() + 1 > MAX_SHOTS_PER_FILE) too_many_shots(name);
    // Cuts 5 and 12 in a 20 s file give the bounds 0, 5, 12, 20. The cuts must already be
    // ascending and lie within the duration.
    std::vector<double> bounds{0.0};
    bounds.insert(bounds.end(), cuts.begin(), cuts.end());
    bounds.push_back(num::round_to(duration, 3));

    std::vector<Span> spans;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        double a = bounds[k], b = bounds[k + 1];
        // A sliver is left out, not joined to its neighbour, so the spans can have gaps.
        if (b - a < 0.35) continue;
        // With max_len 8, a stretch 0..20 gives 0..8, 8..16 and, after the loop, 16..20. A stretch
        // 0..16.2 loses its last 0.2 s.
        while (b - a > max_len) {
            if (spans.size() >= MAX_SHOTS_PER_FILE) too_many_shots(name);
            spans.emplace_back(num::round_to(a, 3), num::round_to(a + max_len, 3));
            // The running start stays unrounded, so rounding errors do not add up over a long
            // take.
            a += max_len;
        }
        if (b - a >= 0.35) {
            if (spans.size() >= MAX_SHOTS_PER_FILE) too_many_shots(name);
            spans.emplace_back(num::round_to(a, 3), num::round_to(b, 3));
        }
    }
    // Reached when each stretch was a sliver, as in a 0.2 s file: the whole duration becomes one
    // span.
    if (spans.empty()) spans.emplace_back(0.0, num::round_to(duration, 3));
    return spans;
}

}  // namespace

void check_shot_count(const std::string& name, std::size_t shots) {
    if (shots > MAX_SHOTS_PER_FILE) too_many_shots(name);
}

std::vector<Span> spans_from_cuts(const std::vector<double>& cuts, double duration, double max_len) {
    return spans_of("素材文件", cuts, duration, max_len);
}

std::vector<Span> split_into_shots(const fs::path& src, double duration, double threshold, double min_len,
                                   double max_len) {
    // Refused before the detector decodes a file of absurd length.
    check_split(src.string(), duration, max_len);
    // spans_of repeats the check because spans_from_cuts enters there directly. Detection is the
    // unchecked kind: with no cuts reported, the file is still chopped at max_len.
    return spans_of(src.string(), detect_scenes(src, threshold, min_len), duration, max_len);
}
}  // namespace plinvar::ffmpeg
