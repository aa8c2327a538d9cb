// Technical score of a rendered video: measurement, loudness, stream lengths,
// repeated shots and the caption and pace audits.
#include <algorithm>
#include <cmath>
#include <set>

#include "core/dates.hpp"
#include "core/error.hpp"
#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/progress.hpp"
#include "core/regex.hpp"
#include "delivery/deliver.hpp"
#include "delivery/deliver_detail.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_frames.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/models_edl.hpp"
#include "render/render_base.hpp"

namespace plinvar::deliver {

// Scores a rendered video on technical grounds, starting from 10 and deducting for each fault
// found. tech_score takes a probe result, runs the measuring, loudness and stream-length passes
// side by side into one Passes, and then hands that to the deduct functions, which share a Tally
// of score and flags. The audits of captions and pace work from the EDL, not from the video.
// Everything outside is reached through a Tools table, and real_tools supplies the one that calls
// ffmpeg, the compose audits and the local clock.
const Tools& real_tools() {
    // Built once on first use, which C++ makes thread-safe for a local static, and alive until the
    // program ends, so callers may keep the reference.
    static const Tools tools = [] {
        Tools t;
        t.probe = [](const fs::path& p) { return ffmpeg::probe(p); };
        t.measure_segment = [](const fs::path& p, double a, double b) { return ffmpeg::measure_segment(p, a, b); };
        t.loudness = [](const fs::path& p) { return ffmpeg::loudness(p); };
        t.video_duration = [](const fs::path& p) { return ffmpeg::video_duration(p); };
        t.extract_frames = [](const fs::path& src, const std::vector<double>& times, const fs::path& dir,
                              const std::string& prefix,
                              int width) { return ffmpeg::extract_frames(src, times, dir, prefix, width); };
        t.audit_captions = [](const models::EDL& e) { return compose::audit_captions(e); };
        t.audit_pace = [](const models::EDL& e) { return compose::audit_pace(e); };
        t.today = [] { return dates::local_today(); };
        return t;
    }();
    return tools;
}

bool is_file_id(std::string_view id) {
    // all_of is true for an empty range, so the empty id needs its own test.
    if (id.empty()) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        // Explicit ASCII ranges keep the answer independent of the locale. Dots, slashes, spaces
        // and the bytes of non-ASCII letters fail: v1_a-2 passes, a.b and ../a do not.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

namespace {

// The score's thresholds: a lower sharpness, and higher shares and peak, deduct.
constexpr double kSharpnessMin = 0.6;
// The comparisons are strict: a share of exactly 0.02 costs nothing.
constexpr double kBlackMax = 0.02;
constexpr double kFreezeMax = 0.02;
constexpr double kPeakMax = -0.5;

}  // namespace

namespace detail {

void run_all(const std::vector<std::function<void()>>& jobs, std::size_t workers) {
    // Zero means one worker for each job, so no job waits for another.
    if (workers == 0) workers = jobs.size();
    pool::map_ordered<int>(
        jobs.size(),
        [&](std::size_t i, const say::Log&) {
            jobs[i]();
            // The value is a filler: the pool collects one int per job, while the jobs deliver
            // their results through what they capture.
            return 0;
        },
        {}, workers);
}

}  // namespace detail

Probed probe_video(const std::string& video_path, const Tools& tools) {
    Probed out;
    try {
        // An FfmpegError is kept as text for the caller to report; other exceptions pass through.
        out.probe = tools.probe(video_path);
    } catch (const ffmpeg::FfmpegError& e) {
        out.error = e.what();
    }
    return out;
}

TechScore tech_score(const std::string& video_path, const models::EDL& edl, const Tools& tools) {
    return tech_score(probe_video(video_path, tools), video_path, edl, tools);
}

namespace {

// What the three passes after the probe found.
struct Passes {
    // Starts as unmeasured, so a pass that fails leaves a value that flag_unmeasured recognises.
    ffmpeg::Measurements m = ffmpeg::Measurements::unmeasured();
    std::string measure_error;
    bool measure_timed_out = false;
    std::optional<double> lufs;
    std::optional<double> video_len;
};

void measure_picture(Passes& out, const fs::path& path, double duration, const Tools& tools) {
    // A time-out tells of a busy machine, not of a broken video: one more try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            out.m = tools.measure_segment(path, 0.0, duration);
            // Clears the mark of a first attempt that timed out. Its error text may remain, but it
            // is read only when nothing was measured.
            out.measure_timed_out = false;
            break;
        } catch (const ffmpeg::ToolTimeout& e) {
            out.measure_timed_out = true;
            out.measure_error = e.what();
        } catch (const ffmpeg::ToolRunError& e) {
            // A pass that could not start measured nothing.
            out.measure_error = e.what();
            break;
        }
    }
}

std::optional<double> picture_length(const ffmpeg::Probe& pr, const fs::path& path, const Tools& tools) {
    // The probe read the picture stream's length already: a tool
    // run only when it did not say.
    if (pr.picture_start && pr.picture_end) return num::round_to(*pr.picture_end - *pr.picture_start, 3);
    return tools.video_duration(path);
}

// The measuring and loudness passes each decode the whole file: run them
// (and the stream-length probe) side by side.
Passes run_passes(const ffmpeg::Probe& pr, const fs::path& path, const Tools& tools) {
    Passes out;
    // The check's share done: three passes after the probe, each a part that
    // its tool's own reports move (they run on threads of their own).
    progress::Parts passes(3, 0.1, 0.9);
    auto passed = [&](std::size_t k) { passes.set(k, 1.0); };
    // The three jobs write to the same Passes without a lock. That holds because each touches
    // different members: the measurement group, lufs and video_len. A new job must keep to members
    // of its own.
    detail::run_all({[&] {
                         const progress::InPart in(passes, 0);
                         measure_picture(out, path, pr.duration, tools);
                         // Marks the part complete even if the tool reported no progress itself.
                         passed(0);
                     },
                     [&] {
                         const progress::InPart in(passes, 1);
                         out.lufs = tools.loudness(path);
                         passed(1);
                     },
                     [&] {
                         const progress::InPart in(passes, 2);
                         out.video_len = picture_length(pr, path, tools);
                         passed(2);
                     }},
                    tools.workers);
    return out;
}

// The score so far and the flags that explain it.
struct Tally {
    double score = 10.0;
    std::vector<std::string> flags;
    void deduct(double amount, std::string flag) {
        score -= amount;
        flags.push_back(std::move(flag));
    }
};

void flag_unmeasured(const Passes& p, Tally& t) {
    // A time-out adds a flag but takes no points, since it says nothing about the video. Any other
    // missing measurement also costs UNMEASURED_DEDUCTION.
    if (!p.m.measured && p.measure_timed_out) {
        std::string flag(NOT_MEASURED_FLAG);
        flag.append("（").append(p.measure_error).append("）");
        t.flags.push_back(std::move(flag));
    } else if (!p.m.measured) {
        t.deduct(UNMEASURED_DEDUCTION,
                 std::string(UNMEASURED_FLAG) + (p.measure_error.empty() ? "" : "（" + p.measure_error + "）"));
    }
}

void deduct_picture_and_sound(const Passes& p, Tally& t) {
    using num::repr;
    const auto& m = p.m;
    // A missing sharpness or loudness is skipped, not treated as a bad value.
    if (m.sharpness && *m.sharpness < kSharpnessMin)
        t.deduct(2.5, "平均清晰度 " + repr(*m.sharpness) + " < " + repr(kSharpnessMin));
    if (m.black_ratio > kBlackMax) t.deduct(2.0, "黑帧占比 " + repr(m.black_ratio));
    if (m.freeze_ratio > kFreezeMax) t.deduct(1.5, "冻帧占比 " + repr(m.freeze_ratio));
    // Too loud and too quiet count alike; a difference of exactly 2 is still accepted.
    if (p.lufs && std::abs(*p.lufs - render::TARGET_LUFS) > 2.0)
        t.deduct(1.0, "响度 " + repr(*p.lufs) + " LUFS 偏离目标 " + repr(render::TARGET_LUFS));
    // A missing peak reads as -99 dB, far below the limit, and so deducts nothing. A peak of -0.3
    // deducts and one of -0.5 does not.
    if (m.peak_db.value_or(-99.0) > kPeakMax) t.deduct(1.0, "音频接近削波");
}

void deduct_lengths(const std::optional<double>& video_len, double duration, const models::EDL& edl, Tally& t) {
    using num::repr;
    // If the file lasts 30 s, a picture shorter than 27 s triggers this. The margin leaves room
    // for small differences between stream lengths.
    if (video_len && *video_len < 0.9 * duration)
        t.deduct(5.0, "画面只有 " + repr(*video_len) + "s，音轨却有 " + repr(duration) + "s —— 成片是坏的");
    const double target = edl.output.target_duration;
    // For a target of 20 s, lengths from about 18 to 22 s pass.
    if (duration < 0.9 * target || duration > 1.1 * target)
        t.deduct(1.0, "成片 " + repr(duration) + "s 偏离目标 " + repr(target) + "s");
}

void deduct_repeated_shots(const models::EDL& edl, Tally& t) {
    std::set<std::string> seen;
    for (const auto& clip : edl.timeline) {
        // insert reports false for a shot already seen. The loop stops there, so the deduction is
        // 2.0 however many shots repeat.
        if (!seen.insert(clip.source_shot).second) {
            t.deduct(2.0, "成片里有重复镜头");
            break;
        }
    }
}

void deduct_caption_and_pace_audits(const models::EDL& edl, const Tools& tools, Tally& t) {
    // Each problem costs its own weight. If an audit throws, deductions already made stay, the
    // rest of the audits is skipped, and the failure itself adds only a flag.
    try {
        for (const auto& p : tools.audit_captions(edl)) t.deduct(p.weight, "字幕：" + p.detail);
        for (const auto& p : tools.audit_pace(edl)) t.deduct(p.weight, "语速：" + p.detail);
    } catch (...) {
        t.flags.push_back("字幕体检没跑成（不影响交付）：" + error::message_of(std::current_exception()));
    }
}

}  // namespace

TechScore tech_score(const Probed& probed, const std::string& video_path, const models::EDL& edl, const Tools& tools) {
    // Without a probe there is no duration to measure against, so the score is 0 and no pass runs.
    if (!probed.probe) return {0.0, {"探针失败: " + probed.error}};
    const Passes passes = run_passes(*probed.probe, video_path, tools);
    Tally tally;
    // The order of these calls sets the order of the flags; the total does not depend on it.
    flag_unmeasured(passes, tally);
    deduct_picture_and_sound(passes, tally);
    deduct_lengths(passes.video_len, probed.probe->duration, edl, tally);
    deduct_repeated_shots(edl, tally);
    deduct_caption_and_pace_audits(edl, tools, tally);
    // Deductions can exceed 10, so the score stops at 0 while the flags still list everything:
    // 5.0, 2.5, 2.0 and 1.5 add up to 11 and give 0.
    return {std::max(0.0, num::round_to(tally.score, 2)), tally.flags};
}

}  // namespace plinvar::deliver
