// Measured shots: probe, the measures of each shot (from one decode of the
// whole file where it can be had, else a run per shot) with the shallow
// depth-of-field rescue, rule defects.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <tuple>

#include "core/console.hpp"
#include "core/env.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/progress.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_frames.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_rules.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_scan.hpp"
#include "media/ffmpeg_scenes.hpp"
#include "media/ffmpeg_sounds.hpp"
#include "media/ffmpeg_span.hpp"
#include "media/probe_comment.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "understanding/understand.hpp"
#include "understanding/understand_kept.hpp"

namespace plinvar::understand {

const Tools& real_tools() {
    static const Tools tools = [] {
        Tools t;
        t.probe = [](const fs::path& p) { return ffmpeg::probe(p); };
        t.split_scenes = [](const fs::path& p, double d, std::size_t w) { return split_scenes(p, d, w); };
        t.measure_segment = [](const fs::path& p, double a, double b) { return ffmpeg::measure_segment(p, a, b); };
        t.sharpest_region = [](const fs::path& p, double a, double b) {
            return ffmpeg::sharpest_region_sharpness(p, a, b);
        };
        t.extract_frames = [](const fs::path& src, const std::vector<double>& times, const fs::path& out,
                              const std::string& prefix,
                              int width) { return ffmpeg::extract_frames(src, times, out, prefix, width); };
        t.comment = probe_comment;
        t.scan_frames = [](const fs::path& p, const ffmpeg::Probe& probe) { return ffmpeg::scan_frames(p, probe); };
        return t;
    }();
    return tools;
}

std::size_t workers(const Tools& tools) {
    std::size_t n = tools.workers ? tools.workers : pool::default_workers();
    if (auto cap = num::parse_int(env::trimmed("ZORV_ANALYSIS_WORKERS")); cap && *cap > 0)
        n = std::min(n, static_cast<std::size_t>(*cap));
    return std::max<std::size_t>(n, 1);
}

std::string frame_prefix(const Shot& s, const std::string& source_path, std::string_view tag) {
    std::string key = source_path;
    struct stat st {};
    if (::stat(source_path.c_str(), &st) == 0) {
        key += "|" + std::to_string(static_cast<long long>(st.st_size)) + "|" +
               std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." +
               std::to_string(static_cast<long long>(st.st_mtim.tv_nsec)) + "|" +
               std::to_string(static_cast<unsigned long long>(st.st_ino));
    }
    key += "|" + num::repr(s.start) + "|" + num::repr(s.end);
    return s.shot_id + "_" + std::string(tag) + "_" + hash::sha256_hex(key).substr(0, 10);
}

std::optional<std::string> source_path(const SourceMap& map, const std::string& label) {
    for (const auto& [k, v] : map)
        if (k == label) return v;
    return std::nullopt;
}

// ---- measured shots ----

namespace {

std::string shot_id(std::size_t number) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "S%03zu", number);
    return buf;
}

// Failures that belong to one file: it is skipped with a warning. A tool that
// cannot be started at all is not the file's fault and ends the call.
template <class F>
std::string file_failure(F&& f) {
    return error::input_fault_of(std::forward<F>(f));
}

// The whole-file decode; a file whose pictures no tool run reads is unreadable.
std::optional<ffmpeg::FrameScan> whole_file_scan(const Tools& tools, const std::string& file,
                                                 const ffmpeg::Probe& probe, bool& unreadable) {
    try {
        return tools.scan_frames(file, probe);
    } catch (const ffmpeg::UnreadableError&) {
        unreadable = true;
        throw;
    }
}

using detail::Measured;
using detail::Prior;

// What the first, per-file pass learns: the probe and the segments, or why not.
struct FileScan {
    std::optional<ffmpeg::Probe> probe;
    std::string error;
    bool still = false;
    std::vector<Segment> segments;
    std::size_t added = 0;
    std::optional<ffmpeg::FrameScan> frames;  // the whole-file decode, when there is one
    std::string path;                         // how its shots are measured, and why, for the log
    bool unreadable = false;                  // the prober or the tool's filters could not read it at all
    // The version analysed, when its analysis is kept.
    std::optional<ffmpeg::detail::FileStamp> stamp;
    // Every segment's measures once they are all taken (here or by an
    // earlier run); such a file is no more work.
    std::optional<std::vector<Measured>> kept;
    bool cut_reused = false;  // only the cuts came from an earlier run
};

struct SegmentJob {
    std::size_t file = 0;
    Segment seg;
    std::size_t index = 0;  // among the file's segments
};

// A stream end short of the pictures the whole-file decode saw (a screen
// recorder's stated length) is no end: the pictures reach as far as they are.
std::optional<double> pictures_end(const FileScan& scan) {
    const ffmpeg::Probe& probe = *scan.probe;
    const auto last = scan.frames ? ffmpeg::scanned_last_picture(*scan.frames) : std::nullopt;
    if (!probe.picture_end || !last) return probe.picture_end;
    return std::max(*probe.picture_end, *last + 1.0 / (probe.fps > 0 ? probe.fps : 25.0));
}

// Shorter than any span the scene cuts make.
constexpr double kSliver = 0.35;

// A stretch lost inside a recording is a shot of its own, never measured:
// the spans are cut at its edges. An edge within a sliver of a span's own
// goes onto it, the sliver lost with the stretch.

bool in_gap(const Segment& seg, const std::vector<std::pair<double, double>>& gaps) {
    const double mid = (seg.first + seg.second) / 2;
    return std::any_of(gaps.begin(), gaps.end(), [&](const auto& g) { return mid > g.first && mid < g.second; });
}

void cut_at_gaps(std::vector<Segment>& spans, const std::vector<std::pair<double, double>>& gaps) {
    if (gaps.empty()) return;
    std::vector<Segment> out;
    for (const auto& [a, b] : spans) {
        std::vector<double> points{a, b};
        for (const auto& g : gaps)
            for (const double e : {g.first, g.second})
                if (e - a >= kSliver && b - e >= kSliver) points.push_back(num::round_to(e, 3));
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        for (std::size_t k = 0; k + 1 < points.size(); ++k) out.emplace_back(points[k], points[k + 1]);
    }
    spans = std::move(out);
}

// The span the pictures really fill when they stop short of [a, b) at
// either end by more than two pictures (a file cut off while copying, a gap
// in a recording); nothing when they fill it.
std::optional<Segment> pictures_span(const ffmpeg::Measurements& m, double a, double b, double fps) {
    if (!m.measured || !m.first_picture || !m.last_picture) return std::nullopt;
    const double frame = 1.0 / (fps > 0 ? fps : 25.0);
    const double slack = 2 * frame + 0.001;
    Segment real{a, b};
    // Down to the millisecond at the start, so the first picture stays in.
    if (*m.first_picture > slack)
        real.first = num::round_to(std::floor((a + *m.first_picture) * 1000 + 1e-6) / 1000, 3);
    if (*m.last_picture + frame < b - a - slack) real.second = num::round_to(a + *m.last_picture + frame, 3);
    if (real == Segment{a, b}) return std::nullopt;
    return real;
}

Shot judged(double a, double b, const ffmpeg::Measurements& m, const std::string& path, const FileScan& scan,
            std::optional<double>& rescued, const Tools& tools);

void measure_one(const SegmentJob& job, const std::string& path, const FileScan& scan,
                 const ffmpeg::Measurements* sound, Measured& out, const Tools& tools) {
    auto [a, b] = job.seg;
    if (in_gap(job.seg, scan.probe->gaps)) {
        std::optional<double> none;
        out.shots.push_back(judged(a, b, ffmpeg::Measurements::unmeasured(), path, scan, none, tools));
        return;
    }
    auto measure = [&](const ffmpeg::Measurements* heard) {
        try {
            if (scan.frames)
                if (auto scanned = ffmpeg::measure_scanned(*scan.frames, a, b, heard)) return *scanned;
            return tools.measure_segment(path, a, b);
        } catch (const ffmpeg::ToolTimeout&) {
            // A busy machine, not a bad file: the file is given one more try.
            return tools.measure_segment(path, a, b);
        }
    };
    ffmpeg::Measurements m = measure(sound);
    // A shot is what its pictures fill: measured again over that, sound
    // included. Where the picture stream itself says it has pictures, the
    // stretch without them is a loss: half a second or more of it stays in
    // the manifest as a shot of its own, unmeasured, so the loss is on
    // record. Past the stream's end there is only sound (sound that runs
    // on): nothing is lost.
    const auto [from, to] = job.seg;
    const ffmpeg::Probe& probe = *scan.probe;
    const double frame = 1.0 / (probe.fps > 0 ? probe.fps : 25.0);
    const std::optional<double> reach = pictures_end(scan);
    auto real = pictures_span(m, a, b, probe.fps);
    // Pictures that come at their own pace are held until the next one: a
    // stretch after the file's first picture and before its last is shown.
    if (real && probe.variable_rate) {
        if (from > 0) real->first = from;
        if (reach && to <= *reach + 2 * frame) real->second = to;
        if (*real == job.seg) real.reset();
    }
    if (!real) {
        out.shots.push_back(judged(a, b, m, path, scan, out.rescued, tools));
        return;
    }
    std::tie(a, b) = *real;
    // The file's time line starts at its first picture: a late start is a loss.
    const bool lost_before = a > from;
    const bool lost_after = b < to && !(reach && b >= *reach - 2 * frame);
    out.cut = lost_before || lost_after;
    std::optional<double> none;
    if (lost_after && b - a < kSliver) {
        // A sliver of pictures before the pictures stop is no shot: it goes
        // with the stretch lost after it.
        out.cut = false;
        out.main = std::numeric_limits<std::size_t>::max();
        if (to - from >= MIN_DURATION)
            out.shots.push_back(judged(from, to, ffmpeg::Measurements::unmeasured(), path, scan, none, tools));
        return;
    }
    m = measure(nullptr);
    if (lost_before && a - from >= MIN_DURATION)
        out.shots.push_back(judged(from, a, ffmpeg::Measurements::unmeasured(), path, scan, none, tools));
    out.main = out.shots.size();
    out.shots.push_back(judged(a, b, m, path, scan, out.rescued, tools));
    if (lost_after && to - b >= MIN_DURATION)
        out.shots.push_back(judged(b, to, ffmpeg::Measurements::unmeasured(), path, scan, none, tools));
}

// The shot of [a, b) with its measures: quality, rule defects, sound verdict.
Shot judged(double a, double b, const ffmpeg::Measurements& m, const std::string& path, const FileScan& scan,
            std::optional<double>& rescued, const Tools& tools) {
    models::Quality q;
    q.sharpness = m.sharpness;
    q.exposure = m.exposure;
    q.shake = m.shake;
    q.black_ratio = m.black_ratio;
    q.freeze_ratio = m.freeze_ratio;

    std::vector<std::string> defects;
    if (b - a < MIN_DURATION) defects.push_back("too_short");
    // No frame decoded (a truncated file, a span past the real end): there is
    // no picture to judge, so the span gets no verdict and is never usable.
    if (!m.measured) defects.emplace_back(UNMEASURED);
    // Patched-over pictures smear; their measures vouch for nothing.
    if (m.damaged > 0) defects.emplace_back(DAMAGED);
    if (m.measured && q.sharpness && *q.sharpness < MIN_SHARPNESS) {
        std::optional<double> region = tools.sharpest_region(path, a, b);
        if (region && *region >= MIN_SHARPNESS) {
            q.sharpness = region;
            q.shallow_dof = true;
            rescued = region;
        } else {
            defects.push_back("blur");
        }
    }
    if (q.exposure == "over")
        defects.push_back("overexposed");
    else if (q.exposure == "under")
        defects.push_back("underexposed");
    if (q.black_ratio > MAX_BLACK_RATIO) defects.push_back("black");
    if (q.freeze_ratio > MAX_FREEZE_RATIO) defects.push_back("freeze");
    if (q.shake && *q.shake > SHAKE_LIMIT) defects.push_back("shake");

    Shot s("", "", a, b);
    s.quality = q;
    s.defects = std::move(defects);
    s.usable = s.defects.empty();
    s.audio_usable = m.measured && !scan.still && scan.probe->has_audio && m.silence_ratio < SILENCE_LIMIT;
    s.pass_level = 0;
    s.is_still = scan.still;
    return s;
}

// One finished item of a step, counted into the analysis' share done: a
// third for the cuts, the rest for measuring.
struct Done {
    std::atomic<std::size_t>& n;
    std::size_t of;
    double from, share;
    ~Done() { progress::fraction(from + share * static_cast<double>(++n) / static_cast<double>(of)); }
};

// The spans cut to where the picture stream says it ends: sound after the
// last picture is no shot and no loss. (The file's time line starts at the
// first picture, so sound before it lies before every span.)
void only_pictures(std::vector<Segment>& spans, const ffmpeg::Probe& probe, std::optional<double> picture_end) {
    const double frame = 1.0 / (probe.fps > 0 ? probe.fps : 25.0);
    if (!picture_end || *picture_end >= probe.duration - 2 * frame) return;
    std::vector<Segment> kept;
    for (auto [a, b] : spans) {
        b = std::min(b, num::round_to(*picture_end, 3));
        if (b - a > 1e-6) kept.emplace_back(a, b);
    }
    if (!kept.empty()) spans = std::move(kept);  // none: the stream's own times are off
}

// A container that states more than its packets hold (a file cut off while
// copying): the missing stretch stays on record as one span that no picture
// fills, so the file is named incomplete like one whose index promises more.
void lost_tail(std::vector<Segment>& spans, const ffmpeg::Probe& probe) {
    if (!probe.stated_duration || spans.empty()) return;
    const double from = spans.back().second;
    const double to = num::round_to(std::min(*probe.stated_duration, ffmpeg::MAX_FOOTAGE_SECONDS), 3);
    if (to - from >= MIN_DURATION) spans.emplace_back(from, to);
}

// What an earlier run kept of the file: its cuts, and its measures when it
// finished the file.
void reuse(FileScan& scan, detail::KeptAnalysis kept) {
    scan.still = kept.still;
    scan.segments = std::move(kept.segments);
    scan.added = kept.added;
    scan.path = std::move(kept.path);
    scan.cut_reused = true;
    if (!kept.measured) return;
    scan.path = "沿用上次的分析（" + scan.path + "）";
    scan.kept = std::move(kept.measured);
}

void finish_file(const std::string& file, FileScan& scan, std::size_t workers, const Tools& tools,
                 const detail::Keeper& keeper);

// Pass 1, one item per file: probe and scene cuts, from one decode of the
// whole file where that can be had.
std::vector<FileScan> probe_and_cut(const std::vector<std::string>& files, std::size_t pool_size, const Tools& tools,
                                    const detail::Keeper& keeper, std::vector<Prior>& priors) {
    // Files share the workers: a lone long file gets them all for its scene cuts.
    const std::size_t scene_workers =
        std::max<std::size_t>(1, pool_size / std::max<std::size_t>(1, std::min(pool_size, files.size())));
    std::atomic<std::size_t> scanned{0};
    return pool::map_ordered<FileScan>(
        files.size(),
        [&](std::size_t i, const say::Log&) {
            const ffmpeg::ThreadShare share(std::min(pool_size, files.size()));
            Done done{scanned, files.size(), 0.0, 0.3};
            FileScan scan;
            scan.stamp = priors[i].stamp;
            scan.error = file_failure([&] {
                try {
                    scan.probe = tools.probe(files[i]);
                } catch (const ffmpeg::UnreadableError&) {
                    scan.unreadable = true;
                    throw;
                }
                if (priors[i].kept) return reuse(scan, std::move(*priors[i].kept));
                scan.still = ffmpeg::is_still(files[i]);
                if (scan.still) {
                    scan.segments = {{0.0, ffmpeg::STILL_DURATION}};
                    scan.path = "静图，测一张";
                } else {
                    // One decode gives the cuts and every shot's pictures; a file
                    // of absurd length is refused by the detector before that.
                    std::string why;
                    if (!tools.scan_frames)
                        why = "不做整段解码";
                    else if (!std::isfinite(scan.probe->duration) || scan.probe->duration > ffmpeg::MAX_FOOTAGE_SECONDS)
                        why = "时长超出上限";
                    else if (!(scan.frames = whole_file_scan(tools, files[i], *scan.probe, scan.unreadable))) {
                        why = ffmpeg::scan_refusal(files[i], *scan.probe);
                        if (why.empty()) why = "整段解码没成功";
                    }
                    scan.path = scan.frames ? "一次解码测完全部镜头" : "逐个镜头测量（" + why + "）";
                    auto cuts = scan.frames ? scene_spans(*scan.frames, scan.probe->duration)
                                            : tools.split_scenes(files[i], scan.probe->duration, scene_workers);
                    only_pictures(cuts, *scan.probe, pictures_end(scan));
                    cut_at_gaps(cuts, scan.probe->gaps);
                    scan.segments = split_long_takes(cuts);
                    lost_tail(scan.segments, *scan.probe);
                    // The cap holds for the shots this stage really makes.
                    ffmpeg::check_shot_count(files[i], scan.segments.size());
                    scan.added = scan.segments.size() - cuts.size();
                }
            });
            if (scan.error.empty() && !scan.kept) finish_file(files[i], scan, scene_workers, tools, keeper);
            return scan;
        },
        {}, pool_size);
}

// Per file, per segment: the sound heard for it, where a batch run has it.
using SoundOfShots = std::vector<std::vector<std::optional<ffmpeg::Measurements>>>;

// The sound of every shot of the scanned files, a few runs in all rather
// than one per shot; where that fails, each shot's own run measures it.
SoundOfShots measure_sound_batches(const std::vector<std::string>& files, const std::vector<FileScan>& scans,
                                   std::size_t pool_size) {
    // Each run's spans as (file, segment), in the run's order.
    using Slots = std::vector<std::pair<std::size_t, std::size_t>>;
    std::vector<Slots> batches;
    Slots pooled;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& frames = scans[i].frames;
        if (!scans[i].error.empty() || scans[i].kept || !frames || !frames->sound || !frames->one_sound) continue;
        const std::size_t n = scans[i].segments.size();
        if (scans[i].probe && !ffmpeg::seek_is_exact(*scans[i].probe)) {
            // Spans read from key pictures share one input in a run, and each
            // run costs a decode from its first span's key picture, so those
            // go in as few runs as a run takes.
            constexpr std::size_t per_run = 256;  // as many as measure_sounds puts in one run
            for (std::size_t first = 0; first < n; first += per_run) {
                Slots b;
                for (std::size_t j = first; j < std::min(n, first + per_run); ++j) b.emplace_back(i, j);
                batches.push_back(std::move(b));
            }
        } else {
            for (std::size_t j = 0; j < n; ++j) pooled.emplace_back(i, j);
        }
    }
    // Exact seeks give every span its own input: spans of several files share
    // a run (a tool start costs more than a short file's sound), as many as
    // one run opens, a few runs side by side.
    constexpr std::size_t kPerRun = 16;
    for (std::size_t first = 0; first < pooled.size(); first += kPerRun)
        batches.emplace_back(pooled.begin() + static_cast<std::ptrdiff_t>(first),
                             pooled.begin() + static_cast<std::ptrdiff_t>(std::min(pooled.size(), first + kPerRun)));
    const auto heard = pool::map_ordered<std::vector<ffmpeg::Measurements>>(
        batches.size(),
        [&](std::size_t k, const say::Log&) {
            std::vector<ffmpeg::SoundSpan> spans;
            for (const auto& [i, j] : batches[k]) spans.push_back({files[i], scans[i].segments[j]});
            std::vector<ffmpeg::Measurements> out;
            file_failure([&] { out = ffmpeg::measure_sounds(spans); });
            return out;
        },
        {}, pool_size);
    SoundOfShots sound(files.size());
    for (std::size_t k = 0; k < batches.size(); ++k) {
        if (heard[k].size() != batches[k].size()) continue;
        for (std::size_t s = 0; s < batches[k].size(); ++s) {
            const auto [i, j] = batches[k][s];
            auto& slots = sound[i];
            slots.resize(scans[i].segments.size());
            slots[j] = heard[k][s];
        }
    }
    return sound;
}

// Pass 2, one item per segment of every file not reused: the measures and,
// for a soft picture, the rescue. Flat, so one long file still fills the pool.
std::vector<Measured> measure_segments(const std::vector<std::string>& files, const std::vector<FileScan>& scans,
                                       const SoundOfShots& sound, std::size_t pool_size, const Tools& tools,
                                       const detail::Keeper& keeper, bool counted = true) {
    std::vector<SegmentJob> jobs;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (scans[i].error.empty() && !scans[i].kept)
            for (std::size_t k = 0; k < scans[i].segments.size(); ++k) jobs.push_back({i, scans[i].segments[k], k});
    std::vector<std::optional<ffmpeg::detail::FileStamp>> stamps;
    for (const FileScan& scan : scans) stamps.push_back(scan.stamp);
    std::vector<std::size_t> job_file;
    for (const SegmentJob& job : jobs) job_file.push_back(job.file);
    detail::FileEnds ends(keeper, files, std::move(stamps), job_file);
    // Longest spans first, so no long one is left running alone at the end;
    // the results go back to shot order.
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return jobs[x].seg.second - jobs[x].seg.first > jobs[y].seg.second - jobs[y].seg.first;
    });
    std::atomic<std::size_t> measured_n{0};
    std::vector<Measured> by_length = pool::map_ordered<Measured>(
        jobs.size(),
        [&](std::size_t k, const say::Log&) {
            const ffmpeg::ThreadShare share(std::min(pool_size, jobs.size()));
            std::optional<Done> done;
            if (counted) done.emplace(measured_n, jobs.size(), 0.3, 0.7);
            Measured m;
            const SegmentJob& job = jobs[order[k]];
            const auto& slots = sound[job.file];
            const ffmpeg::Measurements* heard =
                job.index < slots.size() && slots[job.index] ? &*slots[job.index] : nullptr;
            m.error = file_failure([&] { measure_one(job, files[job.file], scans[job.file], heard, m, tools); });
            ends.done(order[k], m, [&scan = scans[job.file]] {
                return detail::KeptAnalysis{scan.still, scan.segments, scan.added, scan.path, {}};
            });
            return m;
        },
        {}, pool_size);
    std::vector<Measured> measured(jobs.size());
    for (std::size_t k = 0; k < order.size(); ++k) measured[order[k]] = std::move(by_length[k]);
    return measured;
}

// A file decoded whole is measured from that decode at once, while other
// files are still decoded, and kept as it ends: a stop loses only the files
// not finished, and the decode's memory goes as soon as it has served. A
// file measured shot by shot keeps its cuts (a decode of its own) for now:
// its shots are measured with all the others'.
void finish_file(const std::string& file, FileScan& scan, std::size_t workers, const Tools& tools,
                 const detail::Keeper& keeper) {
    if (!scan.frames) {
        if (keeper.on() && scan.stamp && !scan.cut_reused && !scan.still)
            keeper.save(file, *scan.stamp, {scan.still, scan.segments, scan.added, scan.path, std::nullopt});
        return;
    }
    const std::vector<std::string> one{file};
    std::vector<FileScan> scans(1);
    scans[0] = std::move(scan);
    const SoundOfShots sound = measure_sound_batches(one, scans, workers);
    std::vector<Measured> measured = measure_segments(one, scans, sound, workers, tools, keeper, false);
    scan = std::move(scans[0]);
    scan.frames.reset();
    scan.kept = std::move(measured);
}

// Whether a stretch lost from `from` to `to` lies inside one file's
// segments [first, next): not at its start, and some shot measured after it.
std::function<bool(double, double)> lost_inside(const std::vector<Measured>& measured, std::size_t first,
                                                std::size_t next) {
    double seen = -1.0;  // the start of the last shot with pictures
    for (std::size_t k = first; k < next; ++k)
        for (const Shot& s : measured[k].shots)
            if (std::find(s.defects.begin(), s.defects.end(), UNMEASURED) == s.defects.end())
                seen = std::max(seen, s.start);
    return [seen](double from, double to) { return from > 0.01 && seen >= to - 1e-6; };
}

// In file order: labels (they depend on the files before), ids without
// gaps, and every line as a one-at-a-time run would say it.
RawShots collect_shots(const std::vector<std::string>& files, const std::vector<FileScan>& scans,
                       std::vector<Measured>& measured, const say::Log& log) {
    RawShots out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileScan& scan = scans[i];
        const std::string name = fs::path(files[i]).filename().string();
        std::string error = scan.error;
        const std::size_t first = next;
        bool no_shot = false;
        if (error.empty()) {
            next += scan.segments.size();
            for (std::size_t k = first; k < next && error.empty(); ++k) error = measured[k].error;
            // Pictures squeezed into a sliver of the file's time (a broken
            // timing table) leave no shot at all: such a file gave no picture.
            no_shot = std::all_of(measured.begin() + static_cast<std::ptrdiff_t>(first),
                                  measured.begin() + static_cast<std::ptrdiff_t>(next),
                                  [](const Measured& m) { return m.shots.empty(); });
        }
        if (error.empty() && no_shot) {
            say::emit(log, "  ⚠ 跳过 " + name + "：读不出画面（" + std::string(UNREADABLE_HINT) + "）");
            console::print_file_only("    · " + name + "：" + std::to_string(scan.segments.size()) +
                                     " 段里一个镜头都没留下");
            continue;
        }
        if (!error.empty()) {
            if (scan.unreadable) {
                // The tool's own words help nobody but a developer: the log file keeps them.
                say::emit(log, "  ⚠ 跳过 " + name + "：读不出画面（" + std::string(UNREADABLE_HINT) + "）");
                console::print_file_only("    · " + name + "：" + ffmpeg::user_message(error, files[i]));
            } else {
                say::emit(log, "  ⚠ 跳过 " + name + "：" + ffmpeg::user_message(error, files[i]));
            }
            continue;
        }
        const std::string label = _label_for(files[i], out.source_map);
        if (label != name) say::emit(log, "  · " + name + " 重名 → 记作 " + label);
        out.source_map.emplace_back(label, source_path_of(files[i]));

        auto [w, h] = scan.probe->display_size();
        std::string line = "  " + label + "  " +
                           (scan.still ? std::string("静图") : num::fixed(scan.probe->duration, 1) + "s") + "  " +
                           std::to_string(w) + "x" + std::to_string(h) + "  → " + std::to_string(scan.segments.size()) +
                           " 个镜头";
        if (scan.added != 0) line += "（长镜头再切出 " + std::to_string(scan.added) + " 段）";
        say::emit(log, line);
        console::print_file_only("    · " + label + "：" + scan.path);
        if (const std::string note = ffmpeg::joined_note(label, *scan.probe); !note.empty())
            say::emit(log, "    ⚠ " + note);
        if (const std::string note = ffmpeg::gap_note(label, *scan.probe); !note.empty())
            say::emit(log, "    ⚠ " + note);

        // Losses with pictures after them lie inside the file: bad data, not a cut-off end.
        const auto inside = lost_inside(measured, first, next);
        std::vector<std::string> unmeasured, cut, damaged, bad_unmeasured, bad_cut;
        for (std::size_t k = first; k < next; ++k) {
            for (std::size_t j = 0; j < measured[k].shots.size(); ++j) {
                Shot s = std::move(measured[k].shots[j]);
                s.shot_id = shot_id(out.shots.size() + 1);
                if (std::find(s.defects.begin(), s.defects.end(), UNMEASURED) != s.defects.end() &&
                    !in_gap({s.start, s.end}, scan.probe->gaps))
                    (inside(s.start, s.end) ? bad_unmeasured : unmeasured).push_back(s.shot_id);
                if (std::find(s.defects.begin(), s.defects.end(), DAMAGED) != s.defects.end())
                    damaged.push_back(s.shot_id);
                s.source = label;
                if (j == measured[k].main) {
                    // The stretch lost lies after the pictures kept, else before them.
                    const double to = measured[k].shots.back().end;
                    const bool after = j + 1 < measured[k].shots.size() || to > s.end + 1e-6;
                    const bool bad = after ? inside(s.end, to) : inside(measured[k].shots.front().start, s.start);
                    if (measured[k].cut)
                        (bad ? bad_cut : cut)
                            .push_back(s.shot_id + "（" + num::fixed(s.start, 2) + "–" + num::fixed(s.end, 2) + "s）");
                    if (measured[k].rescued)
                        say::emit(log, "    · " + s.shot_id + " 整帧偏糊但有实焦区域（" +
                                           num::repr(*measured[k].rescued) + "）→ 判为浅景深，保留");
                }
                out.shots.push_back(std::move(s));
            }
        }
        auto listed = [](std::vector<std::string> ids) {
            const std::size_t n = ids.size();
            if (n > 6) ids.resize(6);
            return text::join(ids, ", ") + (n > 6 ? " 等 " + std::to_string(n) + " 个镜头" : "");
        };
        if (!cut.empty()) say::emit(log, "    ✂ " + listed(cut) + " 缺了一截画面（文件可能不完整）→ 按实有画面截短");
        if (!bad_cut.empty())
            say::emit(log, "    ✂ " + listed(bad_cut) + " 缺了一截画面（文件里有坏数据）→ 按实有画面截短");
        if (!unmeasured.empty()) say::emit(log, "    ⚠ " + listed(unmeasured) + " 没测到画面（文件可能不完整）→ 判废");
        if (!bad_unmeasured.empty())
            say::emit(log, "    ⚠ " + listed(bad_unmeasured) + " 没测到画面（文件里有坏数据）→ 判废");
        if (!damaged.empty())
            say::emit(log, "    ⚠ " + label + " 里有坏数据：" + listed(damaged) + " 画面损坏（解码出错）→ 判废");
    }
    return out;
}

}  // namespace

RawShots build_raw_shots(const std::vector<std::string>& files, const fs::path& work_dir, const say::Log& log,
                         const Tools& tools, bool resume) {
    const std::size_t pool_size = workers(tools);
    const detail::Keeper keeper = resume ? detail::keeper_in(work_dir, tools) : detail::Keeper{};
    std::vector<Prior> priors = detail::priors_of(files, keeper);
    detail::say_reused(files, priors, log);
    std::vector<FileScan> scans = probe_and_cut(files, pool_size, tools, keeper, priors);
    const SoundOfShots sound = measure_sound_batches(files, scans, pool_size);
    std::vector<Measured> fresh = measure_segments(files, scans, sound, pool_size, tools, keeper);
    // Every file's measures in file order, the reused ones where they belong.
    std::vector<Measured> measured;
    auto next = fresh.begin();
    for (FileScan& scan : scans) {
        if (!scan.error.empty()) continue;
        if (scan.kept) {
            std::move(scan.kept->begin(), scan.kept->end(), std::back_inserter(measured));
            continue;
        }
        const auto n = static_cast<std::ptrdiff_t>(scan.segments.size());
        std::move(next, next + n, std::back_inserter(measured));
        next += n;
    }
    return collect_shots(files, scans, measured, log);
}

}  // namespace plinvar::understand
