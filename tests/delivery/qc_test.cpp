// Technical score and compliance flags of a rendered video.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/text.hpp"
#include "delivery/deliver.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "render/render_composite.hpp"
#include "support/media_gen.hpp"

namespace plinvar::deliver {
namespace {

using Flags = std::vector<std::string>;
using Problems = std::vector<compose::AuditProblem>;

// What the fake media layer reports for every file.
struct FakeReport {
    // The container length. It has to be changed together with `video_len` when a row means a
    // longer or shorter video, because a gap between the two is read as a picture that ends early.
    double duration = 30.0;
    bool unreadable = false;
    // The defaults describe a good file: sharpness above 0.6 and a peak below -0.5 dB. A row then
    // changes one figure and sees the deduction for that figure alone.
    ffmpeg::Measurements m = [] {
        ffmpeg::Measurements x;
        x.sharpness = 0.8;
        x.peak_db = -3.0;
        return x;
    }();
    std::optional<double> lufs = -14.0;
    std::optional<double> video_len = 30.0;
    Problems captions, pace;
    bool pace_throws = false;
};

// The report is captured by value, so later changes to it do not reach tools already made; a test
// builds new tools after changing it. `calls` is kept as a pointer and has to outlive them.
Tools fake_tools(const FakeReport& r, std::vector<std::string>* calls = nullptr) {
    Tools t;
    auto note = [calls](const std::string& c) {
        if (calls) calls->push_back(c);
    };
    t.workers = 1;
    t.probe = [r, note](const fs::path& p) {
        note("probe");
        if (r.unreadable) throw ffmpeg::FfmpegError("ffprobe 读不出 " + p.string() + ": 坏");
        ffmpeg::Probe pr;
        pr.duration = r.duration;
        return pr;
    };
    t.measure_segment = [r, note](const fs::path&, double a, double b) {
        // The bounds are part of the log entry, so a test can tell which stretch was measured and
        // not just that measuring took place.
        note("measure " + num::repr(a) + " " + num::repr(b));
        return r.m;
    };
    t.loudness = [r](const fs::path&) { return r.lufs; };
    t.video_duration = [r](const fs::path&) { return r.video_len; };
    t.audit_captions = [r](const models::EDL&) { return r.captions; };
    t.audit_pace = [r](const models::EDL&) -> Problems {
        // Stands for an audit that breaks down in an unexpected way. The score must survive it
        // with a flag and no deduction.
        if (r.pace_throws) throw std::runtime_error("boom");
        return r.pace;
    };
    return t;
}

// The clips are 2 seconds long and laid end to end. Their sum need not match the target: the
// length deduction compares the probed file with the target, so two clips with a 30-second target
// still score 10.0.
models::EDL edl_with_shots(const std::vector<std::string>& shots, double target = 30.0) {
    models::EDL e("p", "V001", "T1");
    e.output.target_duration = target;
    double t = 0.0;
    int i = 0;
    for (const auto& s : shots) {
        e.timeline.emplace_back(i++, "hook", s, "a.mp4", 0.0, 2.0, t);
        t += 2.0;
    }
    return e;
}

// One row of the score table: what the fake media layer reports, and the verdict.
struct ScoreCase {
    std::string name;
    std::function<void(FakeReport&)> set;
    double score;
    Flags flags;
};

// Rows on the picture and the sound: sharpness, black and frozen frames, loudness, peak.
std::vector<ScoreCase> picture_and_sound_cases() {
    // Turns a change to the measurements into a change to the whole report, so that rows on the
    // picture need not name `r.m`.
    auto m = [](auto f) { return [f](FakeReport& r) { f(r.m); }; };
    // The limits themselves are still fine: 0.6 sharpness, 0.02 black or frozen, 2.0 LU of
    // loudness either way and a peak of -0.5 dB. Beyond them the deductions are 2.5, 2.0, 1.5, 1.0
    // and 1.0. A figure that could not be measured costs nothing.
    return {
        {"clean", [](FakeReport&) {}, 10.0, {}},
        {"sharpness 0.6 is enough", m([](auto& x) { x.sharpness = 0.6; }), 10.0, {}},
        {"soft picture", m([](auto& x) { x.sharpness = 0.512; }), 7.5, {"平均清晰度 0.512 < 0.6"}},
        {"no blur statistic", m([](auto& x) { x.sharpness.reset(); }), 10.0, {}},
        {"black 0.02", m([](auto& x) { x.black_ratio = 0.02; }), 10.0, {}},
        {"black 0.043", m([](auto& x) { x.black_ratio = 0.043; }), 8.0, {"黑帧占比 0.043"}},
        {"frozen 0.02", m([](auto& x) { x.freeze_ratio = 0.02; }), 10.0, {}},
        {"frozen 0.25", m([](auto& x) { x.freeze_ratio = 0.25; }), 8.5, {"冻帧占比 0.25"}},
        {"loudness -16.0 is 2.0 LU off", [](FakeReport& r) { r.lufs = -16.0; }, 10.0, {}},
        {"loudness -12.0", [](FakeReport& r) { r.lufs = -12.0; }, 10.0, {}},
        {"loudness -17.3", [](FakeReport& r) { r.lufs = -17.3; }, 9.0, {"响度 -17.3 LUFS 偏离目标 -14.0"}},
        {"no loudness", [](FakeReport& r) { r.lufs.reset(); }, 10.0, {}},
        {"peak -0.5", m([](auto& x) { x.peak_db = -0.5; }), 10.0, {}},
        {"peak -0.3", m([](auto& x) { x.peak_db = -0.3; }), 9.0, {"音频接近削波"}},
        {"peak 0.0", m([](auto& x) { x.peak_db = 0.0; }), 9.0, {"音频接近削波"}},
        {"no peak", m([](auto& x) { x.peak_db.reset(); }), 10.0, {}},
    };
}

// Rows on the length, a file that decodes nothing, the audits, and all of it at once.
std::vector<ScoreCase> length_and_audit_cases() {
    // `emplace` returns a reference to the new value, so one statement sets both lengths. The
    // length may be off by a tenth of the target, so 27.0 and 33.0 pass for 30 and 36.2 costs a
    // point. A picture of 0.9 times the sound also passes.
    return {
        {"short picture",
         [](FakeReport& r) {
             // The value 30.04 is close enough to the target to raise no length flag, so the 5
             // points come from the short picture alone.
             r.duration = 30.04;
             r.video_len = 12.5;
         },
         5.0,
         {"画面只有 12.5s，音轨却有 30.04s —— 成片是坏的"}},
        {"picture at 0.9x", [](FakeReport& r) { r.video_len = 27.0; }, 10.0, {}},
        {"no picture length", [](FakeReport& r) { r.video_len.reset(); }, 10.0, {}},
        {"27.0 s of 30", [](FakeReport& r) { r.duration = r.video_len.emplace(27.0); }, 10.0, {}},
        {"33.0 s of 30", [](FakeReport& r) { r.duration = r.video_len.emplace(33.0); }, 10.0, {}},
        {"36.2 s of 30",
         [](FakeReport& r) { r.duration = r.video_len.emplace(36.2); },
         9.0,
         {"成片 36.2s 偏离目标 30.0s"}},
        {"nothing decoded",
         [](FakeReport& r) { r.m = ffmpeg::Measurements::unmeasured(); },
         5.0,
         {std::string(UNMEASURED_FLAG)}},
        {"caption problem, then a failing pace audit",
         [](FakeReport& r) {
             // The failing pace audit comes second, and the caption problem found before it must
             // be kept. Its 1.5 is the whole deduction: 10 - 1.5 = 8.5.
             r.captions = {{"caption_drift", "D", 1.5}};
             r.pace_throws = true;
         },
         8.5,
         {"字幕：D", "字幕体检没跑成（不影响交付）：boom"}},
        {"pace problems in order",
         [](FakeReport& r) {
             // Weights of several problems add up, here 1.5 + 1.0, and the flags keep the order in
             // which the audit reported them.
             r.pace = {{"pace_too_fast", "快", 1.5}, {"pace_no_breath", "喘", 1.0}};
         },
         7.5,
         {"语速：快", "语速：喘"}},
        {"everything wrong floors at 0",
         [](FakeReport& r) {
             // The deductions would be 2.5 + 2 + 1.5 + 1 + 1 + 5 + 1 + 2 = 16, more than the 10
             // points there are. The score stops at 0.0, yet the flags are still listed in full,
             // which also fixes their order.
             r.m.sharpness = 0.1;
             r.m.black_ratio = 0.5;
             r.m.freeze_ratio = 0.5;
             r.m.peak_db = 0.0;
             r.lufs = -30.0;
             r.duration = 60.0;
             r.video_len = 5.0;
             r.captions = {{"caption_coverage", "C", 2.0}};
         },
         0.0,
         {"平均清晰度 0.1 < 0.6", "黑帧占比 0.5", "冻帧占比 0.5", "响度 -30.0 LUFS 偏离目标 -14.0", "音频接近削波",
          "画面只有 5.0s，音轨却有 60.0s —— 成片是坏的", "成片 60.0s 偏离目标 30.0s", "字幕：C"}},
    };
}

// The score of a two-shot edit when the media layer reports as the row sets.
TechScore score_row(const ScoreCase& c, const models::EDL& edl) {
    FakeReport r;
    c.set(r);
    return tech_score("/x/out.mp4", edl, fake_tools(r));
}

TEST(TechScore, MeasurementTable) {
    // Two different shots, so that the deduction for a repeated shot does not enter any row.
    const auto edl = edl_with_shots({"S001", "S002"});
    for (const auto& cases : {picture_and_sound_cases(), length_and_audit_cases()}) {
        for (const auto& c : cases) {
            const auto [score, flags] = score_row(c, edl);
            EXPECT_EQ(score, c.score) << c.name;
            EXPECT_EQ(flags, c.flags) << c.name;
        }
    }
}

TEST(TechScore, RepeatedShotDeductsOnceAndUnprobeableFileStopsAtTheProbe) {
    FakeReport r;
    // S001 appears three times, yet the deduction is a single 2.0 and there is one flag.
    auto [score, flags] = tech_score("/x/out.mp4", edl_with_shots({"S001", "S002", "S001", "S001"}), fake_tools(r));
    EXPECT_EQ(score, 8.0);
    EXPECT_EQ(flags, Flags{"成片里有重复镜头"});

    r.unreadable = true;
    std::vector<std::string> calls;
    std::tie(score, flags) = tech_score("/x/out.mp4", edl_with_shots({"S001"}), fake_tools(r, &calls));
    EXPECT_EQ(score, 0.0);
    EXPECT_EQ(flags, Flags{"探针失败: ffprobe 读不出 /x/out.mp4: 坏"});
    // The log shows that nothing was measured after the failed probe. The score is 0.0, and the
    // probe's own message is carried into the flag.
    EXPECT_EQ(calls, Flags{"probe"});
}

TEST(TechScore, MeasuresTheWholeProbedLengthAndRetriesATimedOutPass) {
    FakeReport r;
    // A length other than the 30-second target shows that the measured stretch comes from the
    // probe. It is within a tenth of the target, so no length flag interferes in the rows below.
    r.duration = r.video_len.emplace(31.5);
    std::vector<std::string> calls;
    Tools t = fake_tools(r, &calls);
    t.workers = 0;  // passes side by side
    tech_score("/x/out.mp4", edl_with_shots({"S001"}), t);
    // The file is measured in one pass from start to end and not clip by clip along the timeline.
    EXPECT_EQ(calls, (Flags{"probe", "measure 0.0 31.5"}));

    // A time-out is a busy machine: retried once, and never a broken video.
    struct Case {
        int timeouts;  // failing passes before one succeeds
        bool cannot_start;
        int passes;
        double score;
        Flags flags;
    };
    // One time-out is made good by the second pass. Two leave the picture unmeasured, which adds a
    // flag but keeps the 10.0. A tool that cannot be started is not tried again and costs 5
    // points, like a file that decodes nothing.
    const Case cases[] = {
        {1, false, 2, 10.0, {}},
        {2, false, 2, 10.0, {std::string(NOT_MEASURED_FLAG) + "（ffmpeg 超时）"}},
        {0, true, 1, 5.0, {std::string(UNMEASURED_FLAG) + "（找不到 ffmpeg）"}},
    };
    for (const auto& c : cases) {
        int passes = 0;
        // Replaces the measuring step of the shared tools for this row. `passes` and `c` are
        // captured by reference, so the lambda is valid only within this turn of the loop, and the
        // next turn puts in its own.
        t.measure_segment = [&](const fs::path&, double, double) -> ffmpeg::Measurements {
            ++passes;
            if (c.cannot_start) throw ffmpeg::ToolStartError("找不到 ffmpeg", 2);
            // The counter is raised first, so with `timeouts` at 1 the first pass throws and the
            // second returns the report.
            if (passes <= c.timeouts) throw ffmpeg::ToolTimeout("ffmpeg 超时");
            return r.m;
        };
        const auto [score, flags] = tech_score("/x/out.mp4", edl_with_shots({"S001"}), t);
        EXPECT_EQ(passes, c.passes) << c.timeouts;
        EXPECT_EQ(score, c.score) << c.timeouts;
        EXPECT_EQ(flags, c.flags) << c.timeouts;
    }
}

// Real files: a picture much shorter than its sound, and a file cut off
// after its header (it probes, but not one frame decodes).
TEST(TechScore, RealFiles) {
    testing::TempDir dir("qc");
    const fs::path broken = dir / "short picture.mp4";
    // The file has one second of picture under three seconds of tone. The space in its name also
    // takes the path through the real command line.
    testing::run_ffmpeg(
        {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=1", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264", "-c:a", "aac", broken.string()},
        broken);
    // The target is 3.0 to match the sound, so the length itself is not at fault.
    auto [score, flags] = tech_score(broken.string(), edl_with_shots({"S001"}, 3.0));
    ASSERT_FALSE(flags.empty());
    bool short_picture = false;
    for (const auto& f : flags) {
        // The comparison stops after "1.0" because the real length of the encoded picture may
        // carry more digits.
        short_picture = short_picture || f.rfind("画面只有 1.0", 0) == 0;
        EXPECT_EQ(f.find(UNMEASURED_FLAG), std::string::npos) << f;
    }
    EXPECT_TRUE(short_picture) << flags.front();
    // The short picture alone costs 5 points. An upper bound is used because the real tone may
    // bring further deductions, for instance for its loudness.
    EXPECT_LE(score, 5.0);

    const fs::path whole = dir / "whole.mp4";
    // `+faststart` moves the index to the front of the file. Without it the index would sit at the
    // end and be lost in the cut, and the file would fail at the probe instead.
    testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=2", "-c:v", "libx264", "-movflags",
                         "+faststart", whole.string()},
                        whole);
    const fs::path cut = dir / "cut.mp4";
    {
        // The inner block closes the input before the cut file is probed, and the temporary output
        // stream is flushed and closed at the end of its statement.
        std::ifstream in(whole, std::ios::binary);
        std::string head(3000, '\0');
        in.read(head.data(), head.size());
        // `gcount` is the number of bytes really read, so a source shorter than 3000 bytes would
        // not be padded with zeros.
        std::ofstream(cut, std::ios::binary).write(head.data(), in.gcount());
    }
    std::tie(score, flags) = tech_score(cut.string(), edl_with_shots({"S001"}, 2.0));
    // This is the one flag expected: a cut file must not also be reported as black, frozen or soft
    // on the strength of figures nobody measured.
    EXPECT_EQ(flags, Flags{std::string(UNMEASURED_FLAG)});
    EXPECT_EQ(score, 5.0);
}

// ---- figures measured inside the composite ----

// The check describes the file the composite wrote, not the pictures it was
// fed: a grainy still whose lossless segment holds no frozen picture comes
// out of the encoder frozen (its grain smoothed away), and that is what the
// user receives. The loud tone peaks under -0.5 dB in the mix and above it
// once encoded.
TEST(TechScore, DescribesTheEncodedFile) {
    struct Part {
        std::string source, filter;
    };
    struct Case {
        const char* what;
        std::vector<Part> parts;         // 1.5 s each, hard cuts
        double volume;                   // of the mixed tone (1.0: peak -18 dB)
        std::vector<std::string> flags;  // the flags' words before their figures
    };
    const Part moving{"testsrc2", ""};
    // One frame is repeated endlessly and noise that changes over time is laid on top, so no two
    // frames are identical although the scene stands still.
    const Part grainy{"testsrc2", "loop=loop=-1:size=1,noise=alls=3:allf=t"};
    // Black frames do not change either, so a black stretch is also reported as frozen. At volume
    // 7.4 the tone gains about 17.4 dB on its -18 dB, which puts the mix just under the -0.5 dB
    // limit before encoding.
    const Case cases[] = {
        {"sharp", {moving, {"testsrc2", "hflip"}}, 1.0, {}},
        {"black stretch", {moving, {"color=c=black", ""}}, 1.0, {"黑帧占比 ", "冻帧占比 "}},
        {"frozen stretch", {moving, {"testsrc2", "loop=loop=-1:size=1"}}, 1.0, {"冻帧占比 "}},
        {"grainy still", {moving, grainy}, 1.0, {"冻帧占比 "}},
        {"soft", {{"testsrc2", "boxblur=2"}, {"testsrc2", "boxblur=2,hflip"}}, 1.0, {"平均清晰度 "}},
        {"loud", {moving, moving}, 7.4, {"音频接近削波"}},
    };
    for (const auto& c : cases) {
        testing::TempDir dir("qc-encoded");
        std::vector<fs::path> segments;
        models::EDL e("p", "V001", "T1");
        // The target follows the number of parts, two of 1.5 seconds making 3.0, so the length
        // raises no flag.
        e.output.target_duration = 1.5 * static_cast<double>(c.parts.size());
        for (const auto& part : c.parts) {
            testing::VideoOptions opt;
            opt.source = part.source;
            opt.vfilter = part.filter;
            opt.audio_source = "anullsrc=r=48000:cl=stereo";
            // A quantiser of 0 makes the segment lossless, so whatever smoothing is found later
            // comes from the composite's own encoding.
            opt.encoder_args = {"-qp", "0"};  // the grain as it was shot
            // The index is taken before the segment is added. It gives a distinct file name and
            // shot id, so no repeated shot is flagged, and places the clip at 1.5 × n.
            const int n = static_cast<int>(segments.size());
            segments.push_back(testing::make_test_video(dir / ("s" + std::to_string(n) + ".mp4"), 1.5, "320x180", opt));
            e.timeline.emplace_back(n, "hook", "S00" + std::to_string(n), "a.mp4", 0.0, 1.5, 1.5 * n);
        }
        // Confirms the starting point of the grainy row: its segment holds no frozen picture
        // before the composite. Without this the frozen flag could come from the input.
        if (c.parts.back().filter == grainy.filter) {
            EXPECT_EQ(ffmpeg::measure_segment(segments.back(), 0.0, 1.5).freeze_ratio, 0.0) << c.what;
        }
        const fs::path mix = testing::make_sine_audio(dir / "mix.wav", e.duration(), 440.0, c.volume);
        const fs::path out = dir / "out.mp4";
        render::compose_final(e, segments, dir.path(), out, 320, 180, 25, {}, {}, {}, {}, mix);

        // The tone's loudness is off target in every case: not what is looked at here.
        Flags flags;
        // Binding the loop to `.second` keeps the returned pair alive until the loop ends, so its
        // strings may be moved out.
        for (auto& f : tech_score(out.string(), e).second)
            if (!f.starts_with("响度 ")) flags.push_back(std::move(f));
        // Stops the row on a different count, since the loop below uses one index for both lists.
        ASSERT_EQ(flags.size(), c.flags.size()) << c.what << ": " << text::join(flags, " | ");
        for (std::size_t k = 0; k < flags.size(); ++k) EXPECT_TRUE(flags[k].starts_with(c.flags[k])) << flags[k];
    }
}

// ---- compliance ----

struct Cap {
    // An empty voice means that nothing was set for the caption beyond its shown text.
    std::string text, voice;
};

// Builds an edit with captions alone, without clips or music, so the flags it raises can come only
// from the copy.
models::EDL copy_edl(const std::string& mode, const std::vector<Cap>& caps) {
    models::EDL e("p", "V001", "T1");
    e.output.market_mode = mode;
    double t = 0.0;
    for (const auto& c : caps) {
        e.captions.emplace_back(c.text, t, t + 2.0);
        e.captions.back().voice_text = c.voice;
        t += 2.0;
    }
    return e;
}

// Builds the exact object `compliance_check` returns for a problem. Whole objects are compared, so
// an extra or missing key also fails a row.
json::Value flag(const std::string& level, const std::string& rule, const std::string& detail, const std::string& fix) {
    return json::Value{{"level", level}, {"rule", rule}, {"detail", detail}, {"fix", fix}};
}

const std::string kRewrite = "改写为可验证的具体表述";
const std::string kCnFix = "换成可验证的具体表述（写参数、写场景，别写「最」）";
const std::string kEvidenceFix = "确认手上有检测报告/证书再投，否则删掉这句";

TEST(Compliance, CopyTable) {
    struct Case {
        std::string name;
        std::string mode;
        std::vector<Cap> caps;
        std::vector<json::Value> want;
    };
    // The mode has to be exactly "cn" for the Chinese tables; "CN", "tiktok" and the empty mode
    // get the English ones. A rule reports its first match and no more, so "guarantees more" adds
    // nothing after "guaranteed". English matches are quoted in lower case with their spacing
    // kept, as in "cures   acne". The flags follow the order of the rules and not that of the
    // captions.
    const std::vector<Case> cases = {
        {"intl superlative, lower-cased",
         "intl",
         {{"The BEST choice", ""}},
         {flag("block", "absolute_claim", "最高级断言：「the best」", kRewrite)}},
        {"voice text screened after the shown text, rows in table order",
         "intl",
         {{"The BEST choice", "100% safe"}},
         {flag("block", "absolute_claim", "最高级断言：「the best」", kRewrite),
          flag("block", "absolute_claim", "绝对化效果：「100% safe」", kRewrite)}},
        {"same voice text screened once, first match quoted",
         "tiktok",
         {{"Guaranteed fit", "Guaranteed fit"}, {"guarantees more", ""}},
         {flag("block", "absolute_claim", "保证性承诺：「guaranteed」", kRewrite)}},
        {"health rows after absolute rows",
         "",
         {{"It cures   acne", "clinically proven. Best in class"}},
         {flag("block", "absolute_claim", "最高级断言：「best in」", kRewrite),
          flag("block", "health_claim", "宣称治愈：「cures   acne」", "删除，或提供第三方证明后由人工放行"),
          flag("block", "health_claim", "未证实的权威背书：「clinically proven」",
               "删除，或提供第三方证明后由人工放行")}},
        {"intl: Chinese rules do not apply", "intl", {{"加微信领样品", ""}}, {}},
        {"cn lead generation",
         "cn",
         {{"加微信领样品", ""}},
         {flag("block", "cn_ad_law", "引导加微信（站外引流）：「加微信」", kCnFix)}},
        {"cn evidence only",
         "cn",
         {{"通过 CE 认证", ""}},
         {flag("warn", "cn_needs_evidence", "认证宣称要能出示证书：「通过 CE」", kEvidenceFix)}},
        {"cn is case-sensitive", "cn", {{"通过 ce 认证", ""}}, {}},
        {"cn: English tables do not apply", "cn", {{"the best", ""}}, {}},
        {"cn blocking before evidence",
         "cn",
         {{"通过 SGS", "最好的地板"}},
         {flag("block", "cn_ad_law", "「最」字类绝对化用语：「最好」", kCnFix),
          flag("warn", "cn_needs_evidence", "认证宣称要能出示证书：「通过 SGS」", kEvidenceFix)}},
        {"an upper-case mode is not cn",
         "CN",
         {{"the best", ""}},
         {flag("block", "absolute_claim", "最高级断言：「the best」", kRewrite)}},
        {"no captions", "cn", {}, {}},
    };
    // The manifest is empty, so no shot can add a flag about what it shows.
    const models::ShotManifest manifest("p");
    for (const auto& c : cases) EXPECT_EQ(compliance_check(copy_edl(c.mode, c.caps), manifest), c.want) << c.name;
}

TEST(Compliance, ScreenedTextKeepsEmptyCaptions) {
    const auto e = copy_edl("intl", {{"a", ""}, {"", "b"}, {"c", "c"}});
    // The empty shown text of the second caption still takes its place between two separators,
    // which gives the double space. The empty voice of the first is left out, and the third
    // caption's voice equals its text and appears once.
    EXPECT_EQ(_all_text(e), "a  b c");
}

// The marks are what the tests care about; the source range of 0 to 5 seconds is long enough for
// the 3.5 seconds a clip takes from it.
models::Shot shot(const std::string& id, const std::vector<std::string>& elements) {
    models::Shot s(id, "a.mp4", 0.0, 5.0);
    s.cn_elements = elements;
    return s;
}

// The fixes a flag on a marked shot asks for.
const std::string kCover = "遮挡、重构图避开，或换镜头";
const std::string kDemote = "海外投放会降权，建议换镜头";

// Shots with must-cover, soft and no marks.
models::ShotManifest marked_shots() {
    // S002 mixes a must-cover mark with a soft one, and S003 has soft marks alone. S009, used in
    // one row, is left out on purpose so that a clip can refer to an unknown shot.
    return models::ShotManifest(
        "p", {shot("S001", {"douyin_watermark", "qr_code"}), shot("S002", {"wechat_id", "rmb_price"}),
              shot("S003", {"rmb_price", "cn_text_on_pack"}), shot("S004", {})});
}

// One row of the shots-and-music table: the edit, and the flags it must raise.
struct ShotCase {
    std::string name;
    std::string mode, platform;
    std::vector<std::string> shots;  // one 2.0..5.5 clip each, back to back from 2.0
    // The patch's start and end are on the timeline, like the clip it has to cover, and not in the
    // source file.
    std::optional<std::pair<double, double>> patch;
    std::string patch_type = "censor_patch";
    // Unset and empty are kept apart in the rows: an empty licence counts as no licence, and an
    // empty path counts as no music.
    std::optional<std::string> music, license;
    std::vector<json::Value> want;
};

// Rows on another platform's watermark and on the patches that cover a shot.
std::vector<ShotCase> watermark_and_patch_cases() {
    // The clip runs from 2.0 to 5.5. A patch from 2.03 to 5.47 leaves 0.03 uncovered at either end
    // and is accepted, turning the block into a warning; a start at 2.06 is too late. The badge
    // spans the whole clip but is the wrong type. The price on S002 goes unnamed, since a
    // must-cover mark takes precedence over soft ones.
    return {
        {"cn: own platform's watermark and a QR code are fine", "cn", "douyin", {"S001"}, {}, {}, {}, {}, {}},
        {"cn: another platform's watermark",
         "cn",
         "kuaishou",
         {"S001"},
         {},
         {},
         {},
         {},
         {flag("block", "cn_element", "S001 含 ['douyin_watermark']", kCover)}},
        {"intl: patched with slack",
         "intl",
         "tiktok",
         {"S002"},
         std::pair{2.03, 5.47},
         "censor_patch",
         {},
         {},
         {flag("warn", "cn_element", "S002 含 ['wechat_id']（已遮挡）", kCover)}},
        {"intl: patch starts too late",
         "intl",
         "tiktok",
         {"S002"},
         std::pair{2.06, 5.5},
         "censor_patch",
         {},
         {},
         {flag("block", "cn_element", "S002 含 ['wechat_id']", kCover)}},
        {"intl: a patch of another type",
         "intl",
         "tiktok",
         {"S002"},
         std::pair{0.0, 9.0},
         "badge",
         {},
         {},
         {flag("block", "cn_element", "S002 含 ['wechat_id']", kCover)}},
    };
}

// Rows on unpatched elements, one flag per clip, and the music's licence.
std::vector<ShotCase> clip_and_music_cases() {
    // Soft marks keep the order stored on the shot, with the price before the pack text although
    // sorting would swap them. They give a warning, while must-cover marks block. A shot used in
    // two clips is reported twice, since each clip needs its own repair.
    return {
        {"intl: only soft elements, stored order",
         "",
         "reels",
         {"S003"},
         {},
         {},
         {},
         {},
         {flag("warn", "cn_element", "S003 含 ['rmb_price', 'cn_text_on_pack']", kDemote)}},
        {"intl: must-cover list sorted",
         "intl",
         "tiktok",
         {"S001"},
         {},
         {},
         {},
         {},
         {flag("block", "cn_element", "S001 含 ['douyin_watermark', 'qr_code']", kCover)}},
        {"one flag per clip; unknown and clean shots none; music last",
         "intl",
         "tiktok",
         {"S003", "S009", "S004", "S003"},
         {},
         {},
         std::string("bgm.mp3"),
         std::string(""),
         {flag("warn", "cn_element", "S003 含 ['rmb_price', 'cn_text_on_pack']", kDemote),
          flag("warn", "cn_element", "S003 含 ['rmb_price', 'cn_text_on_pack']", kDemote),
          flag("block", "music_license", "BGM 无授权 ID", "换用授权曲库内的曲子")}},
        {"licensed music", "cn", "douyin", {}, {}, {}, std::string("bgm.mp3"), std::string("LIC-1"), {}},
        {"music without a file", "cn", "douyin", {}, {}, {}, std::string(""), {}, {}},
    };
}

// The edit a row describes: its market, platform, clips, patch and music.
models::EDL shots_edl(const ShotCase& c) {
    models::EDL e("p", "V001", "T1");
    e.output.market_mode = c.mode;
    e.output.platform = c.platform;
    // The first clip starts at 2.0 and not at 0, so a patch compared with source times instead of
    // timeline times would give a different result.
    double t = 2.0;
    for (const auto& s : c.shots) {
        e.timeline.emplace_back(0, "hook", s, "a.mp4", 0.0, 3.5, t);
        t += 3.5;
    }
    // Without a patch there is no overlay at all, which is the plain uncovered case.
    if (c.patch) e.overlays.emplace_back(c.patch_type, c.patch->first, c.patch->second);
    e.music.path = c.music;
    e.music.license_id = c.license;
    return e;
}

TEST(Compliance, ShotsAndMusicTable) {
    // Both groups of rows read the same manifest, so a row changes just the edit: which shots it
    // uses, for which market and platform, and with what patch and music.
    const models::ShotManifest manifest = marked_shots();
    for (const auto& cases : {watermark_and_patch_cases(), clip_and_music_cases()}) {
        for (const auto& c : cases) EXPECT_EQ(compliance_check(shots_edl(c), manifest), c.want) << c.name;
    }
}

}  // namespace
}  // namespace plinvar::deliver
