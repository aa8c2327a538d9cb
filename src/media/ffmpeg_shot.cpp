// Measuring one shot: a single decode of its span feeds ffmpeg's black and
// freeze detectors, the pictures' blur and statistics measured here, and the
// sound's detectors.
#include <algorithm>
#include <cmath>

#include "core/pool.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_measure_along.hpp"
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

    // A picture measured whole on the calling thread, not copied for a
    // helper (a meter takes its pictures one way only): the luma figures in
    // one pass with blackdetect's count of pixels at most `black`, returned.
    std::uint64_t frame_here(const std::uint8_t* y, int w, int h, std::uint8_t black) {
        const std::uint8_t* prev = before(w, h);
        const luma::PlaneFigures f = luma::plane_figures(y, prev, w, h, w, black);
        note(y, w, h, f.sum, f.diff, prev != nullptr);
        blur_.push_back(own_.measure(y, w, h, w));
        return f.at_most;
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

// The pictures' detectors, then the luma plane for this process's meters:
// the same for a file's span and for a video measured as it is made.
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

// ---- measured inside the making run ----

Measurements MeasuredAlong::over(double dur) const {
    // The same reading as measure_segment's: the reports, then the pictures.
    Measurements m = parse_measurements(reports, dur);
    set_picture(m, {blur, yavg, ydif});
    if (m.frames == 0) return Measurements::unmeasured();
    return m;
}

struct AlongMeter::State {
    ShotPictureMeter meter{blur_helpers()};
    Y4mFrames frames{[this](const std::uint8_t* y, int w, int h) { meter.frame(y, w, h); }};
    bool spoilt = false;
    // Pictures handed over: the detectors' figures, as FrameScan holds them.
    int w = 0, h = 0;
    std::vector<std::uint64_t> black;
    std::vector<std::uint32_t> thaw;
    std::size_t ref = 0;                  // the last picture not frozen
    std::vector<std::uint8_t> reference;  // its planes
};

AlongMeter::AlongMeter() : s_(std::make_unique<State>()) {}
AlongMeter::~AlongMeter() = default;

std::string AlongMeter::picture_steps() {
    // The finished file's own layout, then measure_segment's picture chain.
    return text::join({std::string("format=yuv420p"), detector_steps()}, ",");
}

std::vector<std::string> AlongMeter::picture_output(const std::string& pad) {
    return {"-map", pad, "-fps_mode", "passthrough", "-f", "yuv4mpegpipe", "pipe:1"};
}

std::vector<std::string> AlongMeter::log_args() { return {"-hide_banner", "-nostats", "-v", "level+info"}; }

std::string AlongMeter::errors_of(std::string_view err) {
    static constexpr std::string_view kLevels[] = {"quiet", "panic",   "fatal", "error", "warning",
                                                   "info",  "verbose", "debug", "trace"};
    std::string out;
    while (!err.empty()) {
        const size_t nl = err.find('\n');
        std::string line(err.substr(0, nl));
        err = nl == std::string_view::npos ? std::string_view() : err.substr(nl + 1);
        // "[ctx @ 0x..] [level] text": the first known level tag decides.
        std::string_view tag;
        size_t at = std::string::npos;
        for (const auto level : kLevels) {
            const size_t k = line.find("[" + std::string(level) + "] ");
            if (k != std::string::npos && k < at) at = k, tag = level;
        }
        if (at != std::string::npos) {
            if (tag != "panic" && tag != "fatal" && tag != "error") continue;
            line.erase(at, tag.size() + 3);
        }
        out += line;
        if (nl != std::string_view::npos) out += '\n';
    }
    return out;
}

void AlongMeter::feed(std::string_view chunk) {
    if (s_->spoilt) return;
    try {
        s_->frames.feed(chunk);
    } catch (...) {
        s_->spoilt = true;
    }
}

std::optional<MeasuredAlong> AlongMeter::finish(std::string err) {
    PictureValues v;
    try {
        v = s_->meter.finish();
    } catch (...) {
        s_->spoilt = true;
    }
    if (s_->spoilt) return std::nullopt;
    return MeasuredAlong{std::move(v.blur), std::move(v.yavg), std::move(v.ydif), std::move(err)};
}

void AlongMeter::picture(const std::uint8_t* luma, const std::uint8_t* chroma, int w, int h) {
    State& s = *s_;
    if (s.spoilt) return;
    if (s.thaw.empty()) {
        s.w = w;
        s.h = h;
    }
    if (w != s.w || h != s.h || w <= 0 || h <= 0) {
        s.spoilt = true;
        return;
    }
    try {
        // The relay's thread keeps well ahead of the encoder: the blur is
        // taken here rather than on a copy for a helper.
        s.black.push_back(s.meter.frame_here(luma, w, h, static_cast<std::uint8_t>(black_level())));
        const std::size_t lsize = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        const std::size_t csize = 2 * static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch);
        const std::uint64_t samples = lsize + csize;
        // freezedetect: each picture against the last one that was not frozen.
        // Past the largest frozen difference the count stops: not frozen.
        const std::size_t k = s.thaw.size();
        s.thaw.push_back(0);
        bool frozen = false;
        if (k > 0) {
            const std::uint8_t* ref = s.reference.data();
            const std::uint64_t sad = capped_difference(luma, chroma, ref, ref + lsize, w, h, cw, ch, sad_cap(samples));
            frozen = sad != FrameScan::kAbove && frozen_difference(sad, samples);
        }
        if (!frozen) {
            if (k > 0) s.thaw[s.ref] = static_cast<std::uint32_t>(k);
            s.ref = k;
            s.reference.resize(lsize + csize);
            std::copy(luma, luma + lsize, s.reference.begin());
            std::copy(chroma, chroma + csize, s.reference.begin() + static_cast<std::ptrdiff_t>(lsize));
        }
    } catch (...) {
        s.spoilt = true;
    }
}

std::optional<MeasuredAlong> AlongMeter::finish_pictures(int fps) {
    State& s = *s_;
    PictureValues v;
    try {
        v = s.meter.finish();
    } catch (...) {
        s.spoilt = true;
    }
    if (s.spoilt || fps <= 0 || s.thaw.size() >= FrameScan::kUntold) return std::nullopt;
    // The pictures' own clock: one tick a picture, from 0.
    FrameScan scan;
    scan.tb_den = fps;
    scan.luma_pixels = static_cast<std::uint64_t>(s.w) * static_cast<std::uint64_t>(s.h);
    const std::size_t n = s.thaw.size();
    std::vector<size_t> all(n);
    for (std::size_t k = 0; k < n; ++k) {
        all[k] = k;
        scan.pts.push_back(static_cast<long long>(k));
    }
    scan.black = std::move(s.black);
    scan.thaw = std::move(s.thaw);
    if (n > 0) scan.thaw[s.ref] = static_cast<std::uint32_t>(n);  // the last reference never thaws
    std::string reports = black_report(scan, all, 0) + freeze_report(scan, all, 0).value_or("");
    return MeasuredAlong{std::move(v.blur), std::move(v.yavg), std::move(v.ydif), std::move(reports)};
}

std::optional<double> scanned_last_picture(const FrameScan& scan) {
    if (scan.pts.empty() || scan.tb_den <= 0) return std::nullopt;
    const long long us = rescale(scan.pts.back(), 1'000'000 * scan.tb_num, scan.tb_den) - scan.origin_us;
    return static_cast<double>(us) / 1e6;
}

}  // namespace plinvar::ffmpeg
