// Measuring one shot: a single decode of its span feeds ffmpeg's black and
// freeze detectors, the pictures' blur and statistics measured here, and the
// sound's detectors.
#include <algorithm>
#include <cmath>

#include "core/pool.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_measure_detail.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_scan.hpp"
#include "media/ffmpeg_span.hpp"
#include "media/ffmpeg_span_detail.hpp"

namespace plinvar::ffmpeg {

using namespace detail;

namespace {

// Blur, mean luma and luma change of each picture, as blurdetect and
// signalstats report them; the first picture of a run has no change. The
// blur, the costly part, runs on `helpers` threads of its own when given,
// so one long run keeps pace with its decoder; values stay in frame order.
class ShotPictureMeter {
public:
    explicit ShotPictureMeter(std::size_t helpers)
        : helpers_(
              helpers,
              [](Job& job, luma::BlurMeter& meter) {
                  job.blur = meter.measure(job.pixels.data(), job.w, job.h, job.w);
              },
              [this](Job& job) {
                  blur_[job.index] = job.blur;
                  spare_.push_back(std::move(job.pixels));
              }) {}

    void frame(const std::uint8_t* y, int w, int h) {
        const std::uint8_t* prev = before(w, h);
        note(y, w, h, luma::plane_sum(y, w, h, w), prev ? luma::plane_diff(y, prev, w, h, w) : 0, prev != nullptr);
        if (helpers_.size() == 0) {
            blur_.push_back(own_.measure(y, w, h, w));
            return;
        }
        helpers_.push([&] {
            Job job{blur_.size(), w, h, {}, NAN};
            if (!spare_.empty()) {
                job.pixels = std::move(spare_.back());
                spare_.pop_back();
            }
            job.pixels.assign(y, y + static_cast<size_t>(w) * static_cast<size_t>(h));
            blur_.push_back(NAN);
            return job;
        });
    }

    // The values of every picture so far, once the helpers are done.
    PictureValues finish() {
        helpers_.finish();
        PictureValues v = std::move(values_);
        for (float b : blur_)
            if (std::isfinite(b)) v.blur.push_back(as_printed(b, "%f"));
        return v;
    }

private:
    // The picture before, where this one follows it (same size).
    const std::uint8_t* before(int w, int h) const {
        return prev_w_ == w && prev_.size() == static_cast<size_t>(w) * static_cast<size_t>(h) ? prev_.data() : nullptr;
    }

    // A picture's mean luma and change, as printed; it becomes the one before.
    void note(const std::uint8_t* y, int w, int h, std::uint64_t sum, std::uint64_t diff, bool follows) {
        const double n = static_cast<double>(w) * static_cast<double>(h);
        values_.yavg.push_back(as_printed(static_cast<double>(sum) / n, "%g"));
        values_.ydif.push_back(follows ? as_printed(static_cast<double>(diff) / n, "%g") : 0.0);
        prev_.assign(y, y + static_cast<size_t>(w) * static_cast<size_t>(h));
        prev_w_ = w;
    }

    struct Job {
        size_t index;
        int w, h;
        std::vector<std::uint8_t> pixels;
        float blur;
    };

    PictureValues values_;
    std::vector<float> blur_;  // per picture; NaN where the filter reports none
    luma::BlurMeter own_;
    std::vector<std::uint8_t> prev_;
    int prev_w_ = 0;
    std::vector<std::vector<std::uint8_t>> spare_;  // taken and given back under the helpers' lock
    HelperPool<Job> helpers_;                       // last: its threads stop before the rest goes
};

}  // namespace

Measurements measure_still(const fs::path& src) {
    detail::refuse_special_file(src);
    auto cmd = input_then(src, {FFMPEG(), "-v", "info"},
                          {"-vf", "blurdetect=block_pct=80,signalstats,metadata=print", "-f", "null", "-"});
    Measurements m = parse_measurements(run(cmd, 120).err, 1.0);
    if (m.frames == 0) return Measurements::unmeasured();
    m.shake.reset();
    m.black_ratio = 0.0;
    m.freeze_ratio = 0.0;
    m.silence_ratio = 1.0;  // a still has no sound
    return m;
}

namespace {

// The pictures' detectors, then the luma plane for this process's meters.
std::string detector_steps() {
    return text::join({black_filter(), freeze_filter(), std::string("extractplanes=y")}, ",");
}

// Helper threads for the blur when a run has the cores to itself.
std::size_t blur_helpers() { return std::clamp<std::size_t>(pool::default_workers() / 2, 1, 4); }

}  // namespace

Measurements measure_segment(const fs::path& src, double start, double end) {
    detail::refuse_special_file(src);
    if (is_still(src)) return measure_still(src);
    const double dur = std::max(end - start, 0.05);
    const auto probed = probe_if_readable(src);
    const bool sound = !probed || probed->has_audio;
    // One decode feeds everything: black and frozen stretches by ffmpeg's
    // detectors, the luma planes to this process for blur and statistics, and
    // the sound to its own detectors.
    const SpanRead read = picture_read(src, start, dur);
    const std::string pictures =
        text::join({std::string(kPictureTimes), "format=" + std::string(kMeasureFormats), detector_steps()}, ",");
    auto cmd = picture_pipe(read, chain({read.video, pictures}));
    if (sound) cmd.insert(cmd.end(), {"-vn", "-af", chain({read.audio, sound_chain()}), "-f", "null", "-"});
    // A run alone has the cores to itself: the blur gets some of them.
    const int share = threads_per_run();
    ShotPictureMeter meter(share > 0 ? 0 : blur_helpers());
    Y4mFrames frames([&](const std::uint8_t* y, int w, int h) { meter.frame(y, w, h); });
    const RunResult r = frames.run(cmd, 300);
    Measurements m = parse_measurements(r.err, dur);
    set_picture(m, meter.finish());
    // No decoded frame (a span past the end of the data): no verdict at all,
    // rather than all-zero ratios that read as a clean shot.
    if (m.frames == 0) return Measurements::unmeasured();
    if (const auto heard = detail::damaged_pictures(r.err).size(); heard > 0) {
        // Which pictures, asked of one decoder thread: the same ones every run.
        const auto flagged = detail::damaged_alone(read_span(src, start, dur), 300);
        m.damaged = std::min(flagged ? flagged->size() : heard, m.frames);
    }
    if (const auto times = detail::report_values(r.err, " pts_time:", true, true); !times.empty()) {
        m.first_picture = times.front();
        m.last_picture = times.back();
    }
    return m;
}

std::optional<std::string> detail::freeze_run(const fs::path& src, double start, double end) {
    const double dur = std::max(end - start, 0.05);
    // measure_segment's pictures through its freeze detector, nothing else:
    // no pipe, no blur, no sound.
    const SpanRead read = picture_read(src, start, dur);
    std::vector<std::string> cmd{FFMPEG(), "-nostats", "-v", "info"};
    for (auto& a : thread_args()) cmd.push_back(std::move(a));
    cmd.insert(cmd.end(), read.input.begin(), read.input.end());
    cmd.insert(cmd.end(),
               {"-map", "0:v:0", "-an", "-vf",
                chain({read.video, "format=" + std::string(kMeasureFormats), freeze_filter()}), "-f", "null", "-"});
    const RunResult r = run(cmd, 300);
    if (r.code != 0) return std::nullopt;
    std::string report;
    for (const auto& line : text::splitlines(r.err))
        if (line.find("lavfi.freezedetect.") != std::string::npos) report += line + "\n";
    return report;
}

std::optional<double> scanned_last_picture(const FrameScan& scan) {
    if (scan.pts.empty() || scan.tb_den <= 0) return std::nullopt;
    const long long us = rescale(scan.pts.back(), 1'000'000 * scan.tb_num, scan.tb_den) - scan.origin_us;
    return static_cast<double>(us) / 1e6;
}

}  // namespace plinvar::ffmpeg
