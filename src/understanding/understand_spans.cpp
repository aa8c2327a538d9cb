// Shot spans of a file: its label among the batch's files, the scene cuts
// (in pieces side by side for a long file) and the cutting of long takes.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/files.hpp"
#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_rules.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_scan.hpp"
#include "media/ffmpeg_scenes.hpp"
#include "media/ffmpeg_span.hpp"
#include "understanding/understand.hpp"

namespace plinvar::understand {

namespace {

bool taken_label(const SourceMap& taken, const std::string& label) { return source_path(taken, label).has_value(); }

}  // namespace

std::string _label_for(const std::string& p, const SourceMap& taken) {
    const fs::path path(p);
    const std::string name = path.filename().string();
    if (!taken_label(taken, name)) return name;

    std::vector<std::string> parts;
    for (const auto& c : fs::path(files::real_absolute(path))) {
        if (!c.empty()) parts.push_back(c.string());
    }
    const std::size_t n = parts.size();
    // Starts at two components because the bare name has already been tried. The cap at n keeps
    // parts.end() - k inside the vector, and a path of fewer than two components skips the loop.
    for (std::size_t k = 2; k <= std::min<std::size_t>(5, n); ++k) {
        std::vector<std::string> tail(parts.end() - static_cast<std::ptrdiff_t>(k), parts.end());
        std::string cand = text::join(tail, "/");
        if (!taken_label(taken, cand)) return cand;
    }
    const std::string stem = fs::path(name).stem().string();
    const std::string ext = fs::path(name).extension().string();
    // Numbering starts at 2, so clip.mp4 turns into clip~2.mp4, then clip~3.mp4, until one is
    // free.
    for (int i = 2;; ++i) {
        std::string cand = stem + "~" + std::to_string(i) + ext;
        if (!taken_label(taken, cand)) return cand;
    }
}

// Takes no longer than LONG_TAKE_SECONDS pass through unrounded; a longer one becomes equal pieces
// in its place, so the order holds. Neighbouring pieces compute their shared edge with the same
// expression, which leaves no gap between them.
std::vector<Segment> split_long_takes(const std::vector<Segment>& segs) {
    std::vector<Segment> out;
    for (const auto& [a, b] : segs) {
        const double span = b - a;
        if (span <= LONG_TAKE_SECONDS) {
            out.emplace_back(a, b);
            continue;
        }
        // Rounds to the nearest count: a span of 2.6 times SUB_SHOT_SECONDS gives 3 pieces. The
        // minimum of 2 means a long take is cut at least once.
        long long n = std::max<long long>(num::round_int(span / SUB_SHOT_SECONDS), 2);
        double step = span / static_cast<double>(n);
        if (step < MIN_SUB_SHOT) {
            // Truncating picks the largest count whose step is not under MIN_SUB_SHOT. The minimum
            // of 2 still wins, even if the halves are then shorter than that.
            n = std::max<long long>(static_cast<long long>(span / MIN_SUB_SHOT), 2);
            step = span / static_cast<double>(n);
        }
        for (long long i = 0; i < n; ++i) {
            double s = a + static_cast<double>(i) * step;
            // The last piece ends at b itself, so floating-point error in the steps cannot move
            // the end of the take.
            double e = i == n - 1 ? b : a + static_cast<double>(i + 1) * step;
            out.emplace_back(num::round_to(s, 3), num::round_to(e, 3));
        }
    }
    return out;
}

namespace {
// The scene detector's settings: score threshold, shortest shot, longest span.
constexpr double kSceneThreshold = ffmpeg::RULES.scene_threshold, kMinShot = ffmpeg::RULES.min_shot,
                 kMaxSpan = ffmpeg::RULES.max_shot;
}  // namespace

std::vector<Segment> scene_spans(const ffmpeg::FrameScan& scan, double duration) {
    return ffmpeg::spans_from_cuts(ffmpeg::scan_scene_cuts(scan, kSceneThreshold, kMinShot), duration, kMaxSpan);
}

std::vector<Segment> split_scenes(const fs::path& src, double duration, std::size_t workers, double stretch_seconds) {
    constexpr double threshold = kSceneThreshold, min_len = kMinShot, max_len = kMaxSpan, lead = 1.0;
    ffmpeg::detail::refuse_special_file(src);
    // One piece per full stretch, capped by the workers: 100 s with 30 s stretches gives 3 pieces,
    // or 2 with two workers. Raising workers to 1 keeps the clamp's upper limit from dropping
    // below its lower one.
    const auto count = static_cast<std::size_t>(std::clamp(std::floor(duration / std::max(stretch_seconds, 1.0)), 1.0,
                                                           static_cast<double>(std::max<std::size_t>(workers, 1))));
    if (count <= 1) return ffmpeg::split_into_shots(src, duration, threshold, min_len, max_len);

    auto bound = [&](std::size_t k) {
        return num::round_to(duration * static_cast<double>(k) / static_cast<double>(count), 3);
    };
    auto parts = pool::map_ordered<std::vector<double>>(
        count,
        [&](std::size_t k, const say::Log&) {
            const double own_from = bound(k), own_to = bound(k + 1);
            // Scene detection compares a frame with the one before it, so reading starts a second
            // early to give a cut right at the boundary its preceding frame.
            const double from = std::max(0.0, own_from - lead);
            // The other files' pieces run beside these too.
            const ffmpeg::ThreadShare share(
                count * std::max<std::size_t>(1, pool::default_workers() / std::max<std::size_t>(workers, 1)));
            // Keep the whole-file time line: no shift at the seek point or the file's start.
            const ffmpeg::SpanRead read = ffmpeg::picture_read(
                src, from, k + 1 < count ? own_to + lead - from : std::numeric_limits<double>::infinity(),
                ffmpeg::SpanClock::file);
            std::vector<double> mine;
            // Overlapping reads can report one cut twice, so each piece keeps only times in its
            // own half-open stretch. With 100 s in 3 pieces, a cut at 33.5 is read by the first
            // two and kept by the second, which owns 33.333 up to 66.667. The last piece has no
            // upper limit.
            for (double t : ffmpeg::parse_scene_times(ffmpeg::run(ffmpeg::scene_command(read, threshold)).err, 0.0))
                if (t >= own_from && (k + 1 == count || t < own_to)) mine.push_back(t);
            return mine;
        },
        {}, count);

    // Read as the whole file's one run would be.
    std::vector<double> times;
    for (const auto& p : parts) times.insert(times.end(), p.begin(), p.end());
    // The shortest shot length is applied only after joining, because two cuts on either side of a
    // boundary may be too close together and neither piece could see that.
    return ffmpeg::spans_from_cuts(ffmpeg::merge_cuts(std::move(times), min_len), duration, max_len);
}

}  // namespace plinvar::understand
