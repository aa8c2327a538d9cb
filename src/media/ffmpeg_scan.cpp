// One decode of a whole video: every picture measured as it passes, so the
// scene cuts and each shot's picture measures come without decoding again.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/num.hpp"
#include "core/pool.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_measure_detail.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_rules.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_scan.hpp"
#include "media/ffmpeg_scan_detail.hpp"
#include "media/ffmpeg_scenes.hpp"
#include "media/ffmpeg_span.hpp"
#include "media/ffmpeg_span_detail.hpp"

namespace plinvar::ffmpeg {

using namespace detail;

namespace {

// The time base and origin of the scan's pictures, or nothing when the
// probe's do not read.
std::optional<FrameScan> timed_scan(const Probe& probe) {
    FrameScan scan;
    const auto tb = time_base(probe.time_base);
    if (!tb) return std::nullopt;
    std::tie(scan.tb_num, scan.tb_den) = *tb;
    const auto origin = probe.start_time.empty() ? std::optional<long long>(0) : micros(probe.start_time);
    if (!origin) return std::nullopt;
    scan.origin_us = *origin;
    return scan;
}

}  // namespace

std::string scan_refusal(const fs::path& src, const Probe& probe) {
    if (is_still(src)) return "静图";
    if (!plain_layout(probe.pix_fmt)) return "画面格式 " + probe.pix_fmt + " 要先转换";
    // Full-range pictures: whether the black detector reads them as such is
    // not settled here, so those are measured shot by shot.
    if (probe.color_range == "pc") return "全范围亮度";
    if (!timed_scan(probe)) return "时间基读不懂";
    return "";
}

std::optional<FrameScan> scan_frames(const fs::path& src, const Probe& probe, std::size_t pieces) {
    detail::refuse_special_file(src);
    if (!scan_refusal(src, probe).empty()) return std::nullopt;
    FrameScan scan = *timed_scan(probe);
    scan.source = src;
    scan.sound = probe.has_audio;
    scan.one_sound = probe.audio_streams == 1;
    scan.black_level = black_level();

    const int share = threads_per_run();
    const std::size_t cores = pool::default_workers();
    // A file measured alone is decoded in two stretches at once: one pipe
    // carries pictures only so fast, and more stretches cost more than they save.
    if (pieces == 0) pieces = share == 0 && cores >= 4 && probe.duration >= 20.0 ? 2 : 1;
    if (pieces > 1)
        if (auto whole = scan_in_pieces(src, probe, scan, pieces)) {
            keep_sat_and_luma(*whole);
            return whole;
        }
    const SpanRead whole = read_span(src, 0.0, std::numeric_limits<double>::infinity(), SpanClock::file);
    // A file with one core's share (many scanned side by side) is measured
    // by the thread that reads it: a helper of its own would only add a
    // thread to a full machine and move every picture between cores.
    const std::size_t helpers = share == 1 ? 0 : share > 0 ? static_cast<std::size_t>(share) : cores;
    // Small pictures: a share as if every core ran a scan, one thread (an
    // outer share stands otherwise).
    std::optional<ThreadShare> one_thread;
    if (decodes_alone(probe)) one_thread.emplace(cores);
    if (!scan_run(scan, whole, helpers, opening_pictures(probe), probe.duration)) return std::nullopt;
    keep_sat_and_luma(scan);
    return scan;
}

std::vector<double> scan_scene_cuts(const FrameScan& scan, double threshold, double min_len) {
    // scdet: the mean absolute frame difference (mafd), the luma difference
    // from the picture before as a percentage of full scale, and its change
    // from the last one; the smaller of the two, as a float, is the score.
    const double limit = num::parse_float(num::fixed(threshold * 100, 1)).value_or(threshold * 100);
    std::string report;
    double prev_mafd = 0.0;
    for (size_t k = 1; k < scan.pts.size(); ++k) {
        const double mafd =
            static_cast<double>(scan.luma_sad[k]) * 100.0 / static_cast<double>(scan.luma_pixels) / 256.0;
        const double diff = std::fabs(mafd - prev_mafd);
        prev_mafd = mafd;
        const double score = std::clamp(static_cast<float>(std::min(mafd, diff)), 0.0f, 100.0f);
        if (score >= limit) report += "lavfi.scd.time: " + time_text(scan, scan.pts[k]) + "\n";
    }
    return parse_scene_times(report, min_len);
}

namespace {

// The shot's own run seeks to start: its times are the file's, less the
// seek point rounded into the time base; it keeps [0, dur). The shift from
// file ticks to the run's, and the run's length in ticks.
std::optional<std::pair<long long, long long>> span_ticks(const FrameScan& scan, double start, double end) {
    const double dur = std::max(end - start, 0.05);
    const auto start_us = micros(num::repr(start)), dur_us = micros(num::repr(dur));
    if (!start_us || !dur_us) return std::nullopt;
    return std::pair{us_to_ticks(scan, -(*start_us + scan.origin_us)) - us_to_ticks(scan, -scan.origin_us),
                     us_to_ticks(scan, *dur_us)};
}

}  // namespace

std::optional<std::vector<size_t>> detail::scan_span_pictures(const FrameScan& scan, double start, double end) {
    const auto ticks = span_ticks(scan, start, end);
    if (!ticks) return std::nullopt;
    const auto [shift, span] = *ticks;
    std::vector<size_t> frames;
    for (size_t k = 0; k < scan.pts.size(); ++k) {
        const long long t = scan.pts[k] + shift;
        if (t >= span) break;
        if (t >= 0) frames.push_back(k);
    }
    return frames;
}

// blackdetect: a run of black pictures (by the rules' share of black
// pixels), reported when it lasts long enough; one still running at the
// end closes at the last picture.
std::string detail::black_report(const FrameScan& scan, const std::vector<size_t>& frames, long long shift) {
    auto at = [&](size_t k) { return scan.pts[k] + shift; };
    std::string report;
    const auto shortest = static_cast<long long>(RULES.black_seconds /
                                                 (static_cast<double>(scan.tb_num) / static_cast<double>(scan.tb_den)));
    bool black = false;
    long long from = 0, last = 0;
    auto close = [&](long long to) {
        if (to - from >= shortest)
            report += "black_start:" + time_text(scan, from) + " black_end:" + time_text(scan, to) + "\n";
    };
    for (size_t k : frames) {
        const double ratio = static_cast<double>(scan.black[k]) / static_cast<double>(scan.luma_pixels);
        if (ratio >= RULES.black_share) {
            if (!black) from = at(k);
            black = true;
        } else if (black) {
            black = false;
            close(at(k));
        }
        last = at(k);
    }
    if (black) close(last);
    return report;
}

// freezedetect: each picture against the last one that was not frozen
// (mean difference over all planes within the rules' noise), read from the
// pictures' thaws; a reference whose thaw the scan could not tell before
// the span ends means measuring the span itself.
std::optional<std::string> detail::freeze_report(const FrameScan& scan, const std::vector<size_t>& frames,
                                                 long long shift) {
    if (scan.thaw.size() != scan.pts.size()) return std::nullopt;
    auto at = [&](size_t k) { return scan.pts[k] + shift; };
    std::string report;
    std::optional<size_t> ref;
    bool reported = false;
    for (size_t k : frames) {
        bool still = false;
        if (ref) {
            const std::uint32_t thaw = scan.thaw[*ref];
            const size_t known = thaw & ~FrameScan::kUntold;
            if ((thaw & FrameScan::kUntold) && k >= known) return std::nullopt;
            still = k < known;
            if (ticks_to_us(scan, at(k) - at(*ref)) >= std::llround(RULES.freeze_seconds * 1e6)) {
                if (!reported) report += "lavfi.freezedetect.freeze_start: " + time_text(scan, at(*ref)) + "\n";
                if (!still) {
                    report += "lavfi.freezedetect.freeze_duration: " + time_text(scan, at(k) - at(*ref)) + "\n";
                    report += "lavfi.freezedetect.freeze_end: " + time_text(scan, at(k)) + "\n";
                }
                reported = still;
            }
        }
        if (!still) ref = k;
    }
    return report;
}

std::optional<Measurements> measure_scanned(const FrameScan& scan, double start, double end,
                                            const Measurements* sound) {
    const double dur = std::max(end - start, 0.05);
    const auto ticks = span_ticks(scan, start, end);
    const auto picked = scan_span_pictures(scan, start, end);
    if (!ticks || !picked) return std::nullopt;
    const long long shift = ticks->first;
    const std::vector<size_t>& frames = *picked;
    auto at = [&](size_t k) { return scan.pts[k] + shift; };

    PictureValues values;
    for (size_t i = 0; i < frames.size(); ++i) {
        const size_t k = frames[i];
        values.yavg.push_back(scan.yavg[k]);
        values.ydif.push_back(i == 0 ? 0.0 : scan.ydif[k]);
        if (std::isfinite(scan.blur[k])) values.blur.push_back(as_printed(scan.blur[k], "%f"));
    }

    std::string report = black_report(scan, frames, shift);
    // Where the scan could not tell, the span's freezes come from a decode of
    // the span that runs the freeze detector alone: the rest is the scan's.
    auto freezes = freeze_report(scan, frames, shift);
    if (!freezes) freezes = freeze_run(scan.source, start, end);
    if (!freezes) return std::nullopt;
    report += *freezes;

    Measurements m = parse_measurements(report, dur);
    set_picture(m, values);
    if (m.frames == 0) return Measurements::unmeasured();
    for (size_t k : frames)
        m.damaged += std::binary_search(scan.damaged.begin(), scan.damaged.end(), scan.pts[k]) ? 1 : 0;
    const double tick = static_cast<double>(scan.tb_num) / static_cast<double>(scan.tb_den);
    m.first_picture = static_cast<double>(at(frames.front())) * tick;
    m.last_picture = static_cast<double>(at(frames.back())) * tick;
    if (scan.sound) {
        const Measurements heard = sound ? sound_of(*sound) : measure_sound(scan.source, start, end);
        m.silence_ratio = heard.silence_ratio;
        m.rms_db = heard.rms_db;
        m.peak_db = heard.peak_db;
    }
    return m;
}

}  // namespace plinvar::ffmpeg
