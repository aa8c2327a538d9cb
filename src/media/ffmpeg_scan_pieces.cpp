// The whole-file scan decoded in stretches side by side, joined into one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/pool.hpp"
#include "media/ffmpeg_measure_detail.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_scan.hpp"
#include "media/ffmpeg_scan_detail.hpp"
#include "media/ffmpeg_span.hpp"
#include "media/ffmpeg_span_detail.hpp"

namespace plinvar::ffmpeg {

using namespace detail;

namespace {

// Where the stretches split: key[k] is the key picture stretch k reads
// from, bound[k] where its own pictures start (microseconds of file time),
// `lead` the pictures between (a few after each split key: enough to compare
// the first own picture with the ones before it, little decoded twice).
struct Splits {
    std::vector<long long> key{0}, bound{std::numeric_limits<long long>::min()};
    long long lead = 0;
    std::size_t count() const { return key.size(); }
};

// The key pictures nearest to even shares of the file, each far enough from
// the one before and from the end; nothing when the keys are not listed.
std::optional<Splits> split_at_keys(const fs::path& src, const Probe& probe, std::size_t pieces) {
    Splits s;
    s.lead = std::llround(std::max(0.2, probe.fps > 0 ? 5.0 / probe.fps : 0.5) * 1e6);
    const auto keys = key_picture_times(src, probe);
    if (!keys) return std::nullopt;
    const long long length = std::llround(probe.duration * 1e6);
    for (size_t k = 1; k < pieces; ++k) {
        const long long aim = length * static_cast<long long>(k) / static_cast<long long>(pieces);
        std::optional<long long> best;
        for (long long t : *keys)
            if (t > s.key.back() + 2 * s.lead && t + 2 * s.lead < length &&
                (!best || std::llabs(t - aim) < std::llabs(*best - aim)))
                best = t;
        if (!best) continue;
        s.key.push_back(*best);
        s.bound.push_back(*best + s.lead);
    }
    return s;
}

// Each stretch decoded and measured on a thread of its own.
std::vector<std::optional<FrameScan>> decode_stretches(const fs::path& src, const Probe& probe, const FrameScan& base,
                                                       const Splits& s) {
    const std::size_t pieces = s.count();
    return pool::map_ordered<std::optional<FrameScan>>(
        pieces,
        [&](std::size_t k, const say::Log&) -> std::optional<FrameScan> {
            // A share as if every core ran a stretch: one thread each.
            const ThreadShare share(decodes_alone(probe) ? pool::default_workers() : pieces);
            FrameScan part = base;
            const double from = static_cast<double>(s.key[k]) / 1e6;
            const double length_s = k + 1 < pieces ? static_cast<double>(s.bound[k + 1] + s.lead - s.key[k]) / 1e6
                                                   : std::numeric_limits<double>::infinity();
            const SpanRead read = read_span(src, from, length_s, SpanClock::file);
            const double to = k + 1 < pieces ? static_cast<double>(s.bound[k + 1]) / 1e6 : probe.duration;
            if (!scan_run(part, read, std::max<std::size_t>(1, pool::default_workers() / pieces),
                          opening_pictures(probe), to - from))
                return std::nullopt;
            return part;
        },
        {}, pieces);
}

// The lead pictures before a stretch's first own one (`first`) are the ones
// already taken, picture for picture.
bool leads_match(const FrameScan& whole, const FrameScan& part, size_t first) {
    const size_t need = static_cast<size_t>(FrameScan::kBack);
    if (first < need || whole.pts.size() < need) return false;
    for (size_t j = 1; j <= need; ++j) {
        const size_t a = whole.pts.size() - j, b = first - j;
        if (whole.pts[a] != part.pts[b] || whole.yavg[a] != part.yavg[b] || whole.black[a] != part.black[b] ||
            !(whole.blur[a] == part.blur[b] || (std::isnan(whole.blur[a]) && std::isnan(part.blur[b]))))
            return false;
    }
    return true;
}

// Appends stretch k's own pictures to the whole, noting where each came
// from; false when the stretch does not join the pictures before.
bool take_stretch(FrameScan& whole, const FrameScan& part, const Splits& s, size_t k,
                  std::vector<std::pair<size_t, size_t>>& from_part) {
    const long long own_from = k == 0 ? std::numeric_limits<long long>::min() : us_to_ticks(whole, s.bound[k]);
    const long long own_to =
        k + 1 == s.count() ? std::numeric_limits<long long>::max() : us_to_ticks(whole, s.bound[k + 1]);
    size_t first = 0;
    while (first < part.pts.size() && part.pts[first] < own_from) ++first;
    if (k > 0 && first < part.pts.size() && !leads_match(whole, part, first)) return false;
    for (size_t i = first; i < part.pts.size() && part.pts[i] < own_to; ++i) {
        whole.pts.push_back(part.pts[i]);
        whole.blur.push_back(part.blur[i]);
        whole.yavg.push_back(part.yavg[i]);
        whole.ydif.push_back(part.ydif[i]);
        whole.sat.push_back(part.sat[i]);
        whole.luma_sad.push_back(part.luma_sad[i]);
        whole.sad.push_back(part.sad[i]);
        whole.black.push_back(part.black[i]);
        from_part.emplace_back(k, i);
    }
    for (const long long t : part.damaged)
        if (t >= own_from && t < own_to) whole.damaged.push_back(t);
    whole.luma_pixels = std::max(whole.luma_pixels, part.luma_pixels);
    whole.all_pixels = std::max(whole.all_pixels, part.all_pixels);
    whole.sad_cap = std::max(whole.sad_cap, part.sad_cap);
    return part.luma_pixels == whole.luma_pixels && part.all_pixels == whole.all_pixels;
}

// A stretch's thaws name its own pictures, some past its end: the same
// pictures in the whole (same times) or nothing is told. A stretch other
// than the last tells nothing after the last picture it decoded.
void join_thaws(FrameScan& whole, const std::vector<std::optional<FrameScan>>& parts,
                const std::vector<std::pair<size_t, size_t>>& from_part) {
    whole.thaw.resize(whole.pts.size());
    for (size_t w = 0; w < whole.pts.size(); ++w) {
        const auto [k, i] = from_part[w];
        const FrameScan& part = *parts[k];
        auto in_whole = [&](size_t q) -> std::optional<size_t> {
            const long long m = static_cast<long long>(w) - static_cast<long long>(i) + static_cast<long long>(q);
            if (m < 0 || m >= static_cast<long long>(whole.pts.size()) ||
                whole.pts[static_cast<size_t>(m)] != part.pts[q])
                return std::nullopt;
            return static_cast<size_t>(m);
        };
        const std::uint32_t thaw = part.thaw[i];
        const size_t q = thaw & ~FrameScan::kUntold;
        std::uint32_t told = static_cast<std::uint32_t>(w + 1) | FrameScan::kUntold;
        if (q < part.pts.size()) {
            if (const auto m = in_whole(q)) told = static_cast<std::uint32_t>(*m) | (thaw & FrameScan::kUntold);
        } else if (const auto m = in_whole(part.pts.size() - 1)) {
            told = static_cast<std::uint32_t>(*m + 1);
            if (k + 1 < parts.size() || (thaw & FrameScan::kUntold)) told |= FrameScan::kUntold;
        }
        whole.thaw[w] = told;
    }
}

}  // namespace

std::optional<FrameScan> detail::scan_in_pieces(const fs::path& src, const Probe& probe, const FrameScan& base,
                                                std::size_t pieces) {
    const auto splits = split_at_keys(src, probe, pieces);
    if (!splits || splits->count() < 2) return std::nullopt;
    const auto parts = decode_stretches(src, probe, base, *splits);
    FrameScan whole = base;
    // Each taken picture's place in its stretch, to read its thaw once all are in.
    std::vector<std::pair<size_t, size_t>> from_part;
    for (size_t k = 0; k < parts.size(); ++k)
        if (!parts[k] || !take_stretch(whole, *parts[k], *splits, k, from_part)) return std::nullopt;
    if (whole.pts.empty()) return std::nullopt;
    join_thaws(whole, parts, from_part);
    return whole;
}

}  // namespace plinvar::ffmpeg
