#include <chrono>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "measure_fixture.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_scan.hpp"
#include "media/ffmpeg_scenes.hpp"
#include "media/ffmpeg_span.hpp"
#include "support/filter_reference.hpp"
#include "support/media_gen.hpp"
#include "support/source_paths.hpp"

namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;
namespace gen = plinvar::testing;
using plinvar::testing::TempDir;

namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(::testing::test_data_dir() / "media" / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

using Spans = std::vector<ff::Span>;
using V = std::vector<double>;

}  // namespace

// ---- grade figures ----

// Saturation and luma means are worked out from the decoded pictures by the
// statistics filter's own rules: they equal its SATAVG and YAVG to the
// hundredth they are kept at.
TEST(GradeFigures, EqualTheStatisticsFilter) {
    TempDir dir("sat-luma");
    struct Case {
        const char* source;
        const char* pix_fmt;
        const char* codec;
        const char* file;
    };
    const Case cases[] = {
        {"testsrc2=size=160x90:rate=25", "yuv420p", "libx264", "a.mp4"},
        {"smptehdbars=size=160x90:rate=25,hue=H=t*3", "yuv444p", "libx264", "b.mp4"},
        {"rgbtestsrc=size=162x90:rate=25", "yuv422p", "libx264", "c.mkv"},
        {"mandelbrot=size=160x90:rate=25", "yuvj420p", "mjpeg", "d.avi"},
        {"color=c=0x305080:size=160x90:rate=25", "yuv420p", "libx264", "e.mp4"},
    };
    for (const auto& c : cases) {
        const fs::path f = dir / c.file;
        ff::run({ff::FFMPEG(), "-v", "error", "-y", "-f", "lavfi", "-i", c.source, "-t", "1.2", "-pix_fmt", c.pix_fmt,
                 "-c:v", c.codec, f.string()});
        ASSERT_TRUE(fs::exists(f)) << c.file;
        const auto err = ff::run({ff::FFMPEG(), "-v", "info", "-i", f.string(), "-vf", "signalstats,metadata=print",
                                  "-f", "null", "-"})
                             .err;
        auto mean_of = [&](const std::string& key) {
            double sum = 0;
            int n = 0;
            for (std::size_t p = err.find(key); p != std::string::npos; p = err.find(key, p + 1), ++n)
                sum += std::atof(err.c_str() + p + key.size());
            return n ? sum / n : -1.0;
        };
        const auto [sat, luma] = ff::sat_and_luma(f, 0.0, 5.0);
        ASSERT_TRUE(sat && luma) << c.file;
        EXPECT_NEAR(*sat, mean_of("lavfi.signalstats.SATAVG="), 0.01) << c.file;
        EXPECT_NEAR(*luma, mean_of("lavfi.signalstats.YAVG="), 0.01) << c.file;
    }
}

// ---- scenes and shots ----

TEST(Scenes, DetectorTimesToCuts) {
    struct Case {
        const char* err;
        double min_len;
        V cuts;
    };
    const Case cases[] = {
        // Duplicates dropped; 1.3 too close to 1.0; 2.0 is far enough from 1.0.
        {"lavfi.scd.time: 2\nlavfi.scd.time: 1.3\nlavfi.scd.time: 1.0\nlavfi.scd.time: 1", 0.6, {1.0, 2.0}},
        {"lavfi.scd.time: 1.0 x lavfi.scd.time:1.6", 0.6, {1.0, 1.6}},
        // A skipped time is not the reference: 1.5 is measured from 1.0.
        {"lavfi.scd.time: 1.0 lavfi.scd.time: 1.4 lavfi.scd.time: 1.5", 0.5, {1.0, 1.5}},
        {"[scdet @ 0x1] lavfi.scd.score: 26.186, lavfi.scd.time: 1.23456", 0.6, {1.235}},
        {"lavfi.scd.time: 0.1", 0.6, {0.1}},  // the first is taken whatever its distance from 0
        {"lavfi.scd.time: . lavfi.scd.time: 1..2 lavfi.scd.time: 3", 0.6, {3.0}},  // unreadable skipped
        {"ffmpeg 退出码 1", 0.6, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ff::parse_scene_times(c.err, c.min_len), c.cuts) << c.err;

    EXPECT_EQ(ff::detail::scene_filter(0.12), "scdet=threshold=12.0");
    EXPECT_EQ(ff::detail::scene_filter(0.3), "scdet=threshold=30.0");
    EXPECT_EQ(ff::detail::scene_filter(0.085), "scdet=threshold=8.5");
}

TEST(Scenes, SpansFromCuts) {
    struct Case {
        V cuts;
        double duration;
        double max_len;
        Spans spans;
    };
    const Case cases[] = {
        {{}, 30.0, 12.0, {{0.0, 12.0}, {12.0, 24.0}, {24.0, 30.0}}},
        {{}, 24.0, 12.0, {{0.0, 12.0}, {12.0, 24.0}}},        // a rest of exactly max_len stays whole
        {{}, 24.2, 12.0, {{0.0, 12.0}, {12.0, 24.0}}},        // the last 0.2 s lies in no span
        {{0.2, 5.0}, 10.0, 12.0, {{0.2, 5.0}, {5.0, 10.0}}},  // leading sliver dropped
        {{}, 0.3, 12.0, {{0.0, 0.3}}},                        // the fallback span
        {{10.5}, 10.4, 12.0, {{0.0, 10.5}}},                  // negative last pair skipped
        {{2.0, 2.3, 6.0}, 7.0, 12.0, {{0.0, 2.0}, {2.3, 6.0}, {6.0, 7.0}}},
        {{3.0}, 4.0, 1.0, {{0.0, 1.0}, {1.0, 2.0}, {2.0, 3.0}, {3.0, 4.0}}},
        {{}, 10.123456, 12.0, {{0.0, 10.123}}},
        {{}, 2.7, 1.0, {{0.0, 1.0}, {1.0, 2.0}, {2.0, 2.7}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ff::spans_from_cuts(c.cuts, c.duration, c.max_len), c.spans) << c.duration;
    }
}

TEST(Scenes, CutBetweenTwoSourcesOnARealFile) {
    TempDir dir;
    gen::VideoOptions opt;
    opt.audio = false;
    auto clip = gen::make_joined_video(dir / "two.mp4", {{"testsrc2", 2.0}, {"smptebars", 2.0}}, "160x90", opt);
    auto cuts = ff::detect_scenes(clip);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_NEAR(cuts[0], 2.0, 0.05);
    auto spans = ff::split_into_shots(clip, 4.0, 0.12, 0.6, 12.0);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].first, 0.0);
    EXPECT_EQ(spans[0].second, cuts[0]);
    EXPECT_EQ(spans[1], ff::Span(cuts[0], 4.0));

    // A file the detector cannot read gives no cuts, so the duration alone decides.
    std::ofstream(dir / "junk.mp4") << "junk";
    EXPECT_EQ(ff::split_into_shots(dir / "junk.mp4", 30.0), (Spans{{0.0, 12.0}, {12.0, 24.0}, {24.0, 30.0}}));
}

// ---- measurement reports ----

TEST(MeasurementReports, PictureValues) {
    struct Case {
        std::string err;
        std::optional<double> blur_raw, sharpness, y_avg;
        std::optional<std::string> exposure;
        std::optional<double> shake;
    };
    const Case cases[] = {
        {"lavfi.blur=3.0\nlavfi.blur=4.0", 3.5, 1.0, {}, {}, {}},
        {"lavfi.blur=11.0", 11.0, 0.0, {}, {}, {}},
        {"lavfi.blur=12.5", 12.5, 0.0, {}, {}, {}},
        {"lavfi.blur=7.5", 7.5, 0.5, {}, {}, {}},
        {"lavfi.blur=5.12345", 5.123, 0.84, {}, {}, {}},
        // The unrounded mean decides: 200.04 is over although it shows 200.0.
        {"lavfi.signalstats.YAVG=200.0 lavfi.signalstats.YAVG=200.08", {}, {}, 200.0, "over", {}},
        {"lavfi.signalstats.YAVG=200", {}, {}, 200.0, "good", {}},
        {"lavfi.signalstats.YAVG=45", {}, {}, 45.0, "good", {}},
        {"lavfi.signalstats.YAVG=44.96", {}, {}, 45.0, "under", {}},
        {"lavfi.signalstats.YDIF=10 lavfi.signalstats.YDIF=15", {}, {}, {}, {}, 0.5},
        {"lavfi.signalstats.YDIF=40", {}, {}, {}, {}, 1.0},
        // Tiny changes print in exponent form: a still shot does not shake.
        {"lavfi.signalstats.YDIF=0 lavfi.signalstats.YDIF=7.71605e-06 lavfi.signalstats.YDIF=6.2E-05",
         {},
         {},
         {},
         {},
         0.0},
    };
    for (const auto& c : cases) {
        auto m = ff::parse_measurements(c.err, 4.0);
        EXPECT_EQ(m.blur_raw, c.blur_raw) << c.err;
        EXPECT_EQ(m.sharpness, c.sharpness) << c.err;
        EXPECT_EQ(m.y_avg, c.y_avg) << c.err;
        EXPECT_EQ(m.exposure, c.exposure) << c.err;
        EXPECT_EQ(m.shake, c.shake) << c.err;
    }
}

TEST(MeasurementReports, DecodeErrorsCountAgainstTheNextPicture) {
    const std::string frame = "[Parsed_metadata_0 @ 0x5] frame:";
    struct Case {
        std::string err;
        std::vector<std::size_t> damaged;
    };
    const Case cases[] = {
        {frame + "0    pts:0  pts_time:0\n" + frame + "1    pts:1  pts_time:0.04\n", {}},
        // Several lines about one picture count once; the picture is the next one printed.
        {frame +
             "0    pts:0  pts_time:0\n[h264 @ 0x1] error while decoding MB 28 14, bytestream 596\n"
             "[h264 @ 0x1] concealing 381 DC, 381 AC, 381 MV errors in B frame\n" +
             frame + "1    pts:1  pts_time:0.04\n",
         {1}},
        {"[h264 @ 0x1] concealing 2 DC, 2 AC, 2 MV errors in P frame\n" + frame + "0    pts:0  pts_time:0\n" + frame +
             "1    pts:1  pts_time:0.04\nclip.ts: corrupt decoded frame in stream 0\n",
         {0, 2}},
        // Sound and demuxer complaints are not pictures' damage.
        {"Error while decoding stream #0:1: Invalid data found\n" + frame + "0    pts:0  pts_time:0\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ff::detail::damaged_pictures(c.err), c.damaged) << c.err;
}

TEST(MeasurementReports, PicturesTheToolCallsCorruptByTheirTimes) {
    const std::string frame = "[Parsed_metadata_1 @ 0x5] frame:";
    const std::string corrupt = "clip.mp4: corrupt decoded frame in stream 0\n";
    struct Case {
        std::string err;
        std::vector<long long> damaged;
    };
    const Case cases[] = {
        {frame + "0    pts:0  pts_time:0\n" + frame + "1    pts:512  pts_time:0.04\n", {}},
        // The tool's line comes just before its picture; the decoder's own
        // complaints, logged ahead of their pictures, name none.
        {"[h264 @ 0x1] concealing 381 DC, 381 AC, 381 MV errors in B frame\n" + frame + "0    pts:0  pts_time:0\n" +
             corrupt + "    Last message repeated 1 times\n" + frame + "1    pts:512  pts_time:0.04\n" + frame +
             "2    pts:1024 pts_time:0.08\n" + corrupt + frame + "3    pts:1536 pts_time:0.12\n",
         {512, 1536}},
        // A line after the last picture names none.
        {frame + "0    pts:-1024  pts_time:-0.04\n" + corrupt, {}},
        {corrupt + frame + "0    pts:-1024  pts_time:-0.04\n", {-1024}},
    };
    for (const auto& c : cases) EXPECT_EQ(ff::detail::flagged_pictures(c.err), c.damaged) << c.err;
}

TEST(MeasurementReports, RatiosAndLevels) {
    auto m = ff::parse_measurements(
        "[blackdetect @ 0x1] black_start:0 black_end:0.5 black_duration:0.5\n"
        "black_start:2.0\nnoise\nblack_end:2.6 black_duration:0.6\n"
        "[freezedetect @ 0x2] lavfi.freezedetect.freeze_duration: 1\n"
        "[silencedetect @ 0x3] silence_end: 3 | silence_duration: 1.0\n"
        "lavfi.astats.Overall.RMS_level=-20.5\nlavfi.astats.Overall.Peak_level=-3\n"
        "lavfi.astats.Overall.RMS_level=-18.25\n",
        4.0);
    EXPECT_EQ(m.black_ratio, 0.275);
    EXPECT_EQ(m.freeze_ratio, 0.25);
    EXPECT_EQ(m.silence_ratio, 0.25);
    EXPECT_EQ(m.rms_db, -18.25);
    EXPECT_EQ(m.peak_db, -3.0);

    // Reported time beyond the stretch is capped at 1.
    EXPECT_EQ(ff::parse_measurements("freeze_duration: 3\nfreeze_duration:2.5", 4.0).freeze_ratio, 1.0);
    // A run that reported nothing: only the three ratios, all 0.
    auto none = ff::parse_measurements("ffmpeg 退出码 1", 0.05);
    EXPECT_EQ(none.to_dict(),
              plinvar::json::parse(R"({"black_ratio": 0.0, "freeze_ratio": 0.0, "silence_ratio": 0.0})"));
    EXPECT_THROW(ff::parse_measurements("lavfi.blur=.", 1.0), ff::NumberFormatError);
    EXPECT_THROW(ff::parse_measurements("silence_duration: 1.2.3", 1.0), ff::NumberFormatError);
}

TEST(MeasurementReports, AstatsTotalsFromRecordedRuns) {
    // Stereo: a clipped tone left, a quiet one right. The totals are the
    // "Overall" block, not the channel blocks before it.
    auto loud = ff::parse_measurements(fixture("astats_stereo.txt"), 0.5);
    EXPECT_EQ(loud.peak_db, 0.0);
    EXPECT_EQ(loud.rms_db, -5.0);
    EXPECT_EQ(loud.silence_ratio, 0.0);
    // Digital silence: levels of -inf are no value, and it is all silence.
    auto silent = ff::parse_measurements(fixture("astats_silent.txt"), 0.5);
    EXPECT_FALSE(silent.peak_db);
    EXPECT_FALSE(silent.rms_db);
    EXPECT_EQ(silent.silence_ratio, 1.0);
}

TEST(MeasurementReports, DictKeepsKeyOrder) {
    auto m = ff::parse_measurements(
        "lavfi.blur=5 lavfi.signalstats.YAVG=100 lavfi.signalstats.YDIF=5 "
        "lavfi.astats.Overall.RMS_level=-20 lavfi.astats.Overall.Peak_level=-1",
        2.0);
    std::vector<std::string> keys;
    const auto dict = m.to_dict();
    for (auto it = dict.begin(); it != dict.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"blur_raw", "sharpness", "y_avg", "exposure", "shake", "black_ratio",
                                              "freeze_ratio", "silence_ratio", "rms_db", "peak_db"}));
}

TEST(MeasurementReports, Loudness) {
    EXPECT_EQ(ff::parse_loudness("t: 0.1 I: -23.0 LUFS LRA: 0.0 LU\n  Integrated loudness:\n"
                                 "    I:         -16.4 LUFS\n    Threshold: -26.4 LUFS"),
              -16.4);
    EXPECT_EQ(ff::parse_loudness("I: -70.0 LUFS"), -70.0);
    EXPECT_FALSE(ff::parse_loudness("I: -16.4 dB"));
    EXPECT_FALSE(ff::parse_loudness("ffmpeg 退出码 1"));
}

// ---- measurements on generated media ----

TEST_F(MeasureFiles, BlackFrozenAndSilentStretches) {
    gen::VideoOptions opt;
    opt.audio_source = "anullsrc=r=48000:cl=mono";
    // Black 0-1 s, moving test picture 1-3 s, a still grey card 3-4 s.
    auto clip = gen::make_joined_video(
        dir / "bf.mp4", {{"color=c=black", 1.0}, {"testsrc2", 2.0}, {"color=c=gray", 1.0}}, "160x90", opt);
    auto m = ff::measure_segment(clip, 0.0, 4.0);
    EXPECT_NEAR(m.black_ratio, 0.25, 0.03);
    // The black second and the grey card running into the end both count.
    EXPECT_NEAR(m.freeze_ratio, 0.5, 0.03);
    EXPECT_NEAR(m.silence_ratio, 1.0, 0.03);
    EXPECT_TRUE(m.sharpness);
    EXPECT_TRUE(m.y_avg);
    EXPECT_TRUE(m.shake);
    EXPECT_FALSE(m.peak_db);  // silence has no level

    // Only the stretch is read: the moving part has no black and no freeze.
    auto mid = ff::measure_segment(clip, 1.2, 2.8);
    EXPECT_EQ(mid.black_ratio, 0.0);
    EXPECT_EQ(mid.freeze_ratio, 0.0);
    EXPECT_EQ(mid.exposure, "good");
}

TEST_F(MeasureFiles, ClippedAndQuietTones) {
    gen::VideoOptions loud;
    loud.audio_source = "sine=frequency=1000:sample_rate=48000,volume=10";
    auto a = gen::make_test_video(dir / "loud.mp4", 1.0, "160x90", loud);
    gen::VideoOptions quiet;
    quiet.audio_source = "sine=frequency=1000:sample_rate=48000,volume=0.05";
    auto b = gen::make_test_video(dir / "quiet.mp4", 1.0, "160x90", quiet);

    auto ml = ff::measure_segment(a, 0.0, 1.0);
    ASSERT_TRUE(ml.peak_db);
    ASSERT_TRUE(ml.rms_db);
    EXPECT_GT(*ml.peak_db, -1.0);  // clipped: at full scale
    auto mq = ff::measure_segment(b, 0.0, 1.0);
    ASSERT_TRUE(mq.peak_db);
    EXPECT_NEAR(*mq.peak_db, -44.0, 1.5);  // 1/8 amplitude x 0.05
    EXPECT_LT(*mq.rms_db, *ml.rms_db - 30);
    EXPECT_EQ(mq.silence_ratio, 0.0);

    auto la = ff::loudness(a);
    auto lq = ff::loudness(b);
    ASSERT_TRUE(la);
    ASSERT_TRUE(lq);
    EXPECT_GT(*la, *lq + 30);
}

TEST_F(MeasureFiles, StillAndShortStretch) {
    auto png = gen::make_still_image(dir / "card.png", "160x90");
    auto m = ff::measure_segment(png, 5.0, 9.0);  // times of a still are ignored
    EXPECT_TRUE(m.sharpness);
    EXPECT_TRUE(m.y_avg);
    EXPECT_FALSE(m.shake);
    EXPECT_EQ(m.black_ratio, 0.0);
    EXPECT_EQ(m.freeze_ratio, 0.0);
    EXPECT_EQ(m.silence_ratio, 1.0);
    EXPECT_FALSE(m.rms_db);

    gen::VideoOptions opt;
    auto clip = gen::make_test_video(dir / "c.mp4", 1.0, "160x90", opt);
    // End before start: a 0.05 s stretch, still measured.
    auto tiny = ff::measure_segment(clip, 0.5, 0.2);
    EXPECT_TRUE(tiny.y_avg);
}

TEST_F(MeasureFiles, RegionalSharpnessSaturationAndProfile) {
    gen::VideoOptions opt;
    opt.audio = false;
    // Left half sharp, right half heavily blurred.
    opt.vfilter =
        "split[a][b];[b]boxblur=8:4[bb];[a]crop=iw/2:ih:0:0[l];"
        "[bb]crop=iw/2:ih:iw/2:0[r];[l][r]hstack";
    auto half = gen::make_test_video(dir / "half.mp4", 0.4, "320x180", opt);
    auto whole = ff::measure_segment(half, 0.0, 0.4).sharpness;
    auto region = ff::sharpest_region_sharpness(half, 0.0, 0.4, 2);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(region);
    EXPECT_GT(*region, *whole);

    opt.vfilter.clear();
    opt.source = "color=c=red";
    auto red = gen::make_test_video(dir / "red.mp4", 0.5, "160x90", opt);
    auto [sat_r, luma_r] = ff::sat_and_luma(red);
    ASSERT_TRUE(sat_r && luma_r);
    EXPECT_GT(*sat_r, 50.0);
    EXPECT_NEAR(*luma_r, 81.0, 3.0);  // pure red in limited-range luma

    // Black, then white: no colour, and the hard cut shows as one frame of
    // large luma difference.
    auto cut = gen::make_joined_video(dir / "cut.mp4", {{"color=c=black", 1.0}, {"color=c=white", 1.0}}, "160x90", opt);
    auto [sat_c, luma_c] = ff::sat_and_luma(cut, 0.0, 2.0);
    ASSERT_TRUE(sat_c && luma_c);
    EXPECT_LT(*sat_c, 2.0);
    EXPECT_NEAR(*luma_c, (16.0 + 235.0) / 2, 5.0);
    auto none = ff::sat_and_luma(dir / "missing.mp4");
    EXPECT_FALSE(none.first);
    EXPECT_FALSE(none.second);

    auto profile = ff::frame_profile(cut, 0.6, 0.8);
    ASSERT_GE(profile.size(), 15u);
    int jumps = 0;
    for (auto [motion, luma] : profile) jumps += motion > 50.0;
    EXPECT_EQ(jumps, 1);
    EXPECT_LT(profile.front().second, 30.0);
    EXPECT_GT(profile.back().second, 200.0);
    // A negative start reads from 0.
    EXPECT_FALSE(ff::frame_profile(cut, -5.0, 0.4).empty());
}

TEST_F(MeasureFiles, RegionalSharpnessEqualsTheFilterReports) {
    gen::VideoOptions half;
    half.fps = 25;
    // Soft all over but for one sharper corner, at sizes the grid does not divide.
    half.vfilter = "split[a][b];[a]gblur=sigma=8[s];[b]gblur=sigma=1.5[m];[s][m]overlay=x=W*2/3:y=H*2/3:shortest=1";
    auto wide = gen::make_test_video(dir / "wide.mp4", 0.6, "1280x720", half);
    auto small = gen::make_test_video(dir / "small.mp4", 0.6, "322x182", half);
    gen::VideoOptions turned = half;
    turned.rotation = 90;
    auto rotated = gen::make_test_video(dir / "rot.mp4", 0.6, "320x180", turned);
    const fs::path odd = dir / "odd.mkv";
    gen::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=161x91:rate=25", "-t", "0.6", "-vf", half.vfilter, "-pix_fmt",
                     "yuv444p", "-c:v", "ffv1", odd.string()},
                    odd);
    struct Case {
        fs::path clip;
        int grid;
    };
    const Case cases[] = {{wide, 3}, {wide, 2}, {small, 3}, {rotated, 3}, {odd, 3}, {odd, 4}};
    for (const auto& c : cases) {
        const auto ours = ff::sharpest_region_sharpness(c.clip, 0.0, 0.6, c.grid);
        const auto theirs = gen::filter_region_report(c.clip, 0.0, 0.6, c.grid);
        ASSERT_TRUE(theirs) << c.clip.filename();
        EXPECT_EQ(ours, theirs) << c.clip.filename() << " grid " << c.grid;
    }
}

TEST_F(MeasureFiles, MeasuresEqualTheFilterReports) {
    gen::VideoOptions opt;
    opt.fps = 25;
    auto events = events_clip();
    auto moving = gen::make_test_video(dir / "mv.mp4", 2.0, "320x180", opt);
    gen::VideoOptions soft = opt;
    soft.vfilter = "gblur=sigma=6";
    auto blurred = gen::make_test_video(dir / "soft.mp4", 1.0, "320x180", soft);
    gen::VideoOptions turned = opt;
    turned.rotation = 90;
    auto rotated = gen::make_test_video(dir / "rot.mp4", 1.0, "320x180", turned);
    auto tiny = gen::make_test_video(dir / "tiny.mp4", 0.2, "160x90", opt);  // 5 frames
    // A still card: the encoder's tiny frame changes print in exponent form.
    gen::VideoOptions card = opt;
    card.source = "smptehdbars";
    auto still = gen::make_test_video(dir / "card.mp4", 1.0, "640x360", card);
    // Picture formats the filters would have converted first, odd sizes, no sound.
    auto coded = [&](const std::string& name, const std::string& size, const std::string& pix,
                     std::vector<std::string> codec) {
        std::vector<std::string> args{"-f", "lavfi", "-i",       "mandelbrot=size=" + size + ":rate=25",
                                      "-t", "1",     "-pix_fmt", pix};
        args.insert(args.end(), codec.begin(), codec.end());
        args.push_back((dir / name).string());
        gen::run_ffmpeg(args, dir / name);
        return dir / name;
    };
    const fs::path formats[] = {
        coded("full.mp4", "320x180", "yuvj420p", {"-c:v", "libx264"}),
        coded("deep.mkv", "320x180", "yuv420p10le", {"-c:v", "ffv1"}),
        coded("odd.mkv", "161x91", "yuv444p", {"-c:v", "ffv1"}),
        coded("rgb.mkv", "160x90", "bgr0", {"-c:v", "ffv1"}),
        coded("grey.mkv", "160x90", "gray", {"-c:v", "ffv1"}),
    };
    const fs::path junk = dir / "junk.mp4";  // no picture at all: nothing measured either way
    std::ofstream(junk) << "not a video";
    struct Case {
        fs::path clip;
        double start, end;
    };
    std::vector<Case> cases{{events, 0.0, 5.8},   {events, 0.7, 4.3},  {moving, 0.0, 2.0},
                            {moving, 0.52, 1.37}, {blurred, 0.0, 1.0}, {rotated, 0.0, 1.0},
                            {tiny, 0.0, 0.2},     {still, 0.0, 1.0},   {junk, 0.0, 1.0}};
    for (const auto& f : formats) cases.push_back({f, 0.0, 1.0});
    for (const auto& c : cases) {
        const auto ours = ff::measure_segment(c.clip, c.start, c.end);
        const auto theirs = gen::filter_reports(c.clip, c.start, c.end);
        const std::string label = c.clip.filename().string() + " " + std::to_string(c.start);
        EXPECT_EQ(ours.to_dict(), theirs.to_dict()) << label;
        EXPECT_EQ(ours.frames, theirs.frames) << label;
        EXPECT_EQ(ours.measured, theirs.measured) << label;
    }
    // The fixture shows what it is meant to: black, freezes and a soft picture.
    const auto m = ff::measure_segment(events, 0.0, 5.8);
    EXPECT_GT(m.black_ratio, 0.1);
    EXPECT_GT(m.freeze_ratio, 0.3);
    EXPECT_LT(ff::measure_segment(blurred, 0.0, 1.0).sharpness.value_or(1.0), 0.5);
}
