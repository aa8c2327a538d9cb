// One decode of a whole file against each shot's own run.
#include <chrono>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "core/num.hpp"
#include "core/pool.hpp"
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

namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;
namespace gen = plinvar::testing;

namespace {

// The whole clip, fixed spans at its ends and three drawn at random (the same every run).
std::vector<std::pair<double, double>> spans_to_check(double length) {
    std::vector<std::pair<double, double>> cases{{0.0, length}, {0.52, 1.37}, {0.0, 0.3}, {length - 0.5, length + 1}};
    unsigned seed = 7;
    for (int k = 0; k < 3; ++k) {
        seed = seed * 1103515245u + 12345u;
        const double a = plinvar::num::round_to((seed % 1000) / 1000.0 * length, 3);
        seed = seed * 1103515245u + 12345u;
        cases.emplace_back(a, plinvar::num::round_to(a + 0.2 + (seed % 1000) / 1000.0 * 1.8, 3));
    }
    return cases;
}

// One span from the scan against the span's own runs; `decided` counts the
// spans the scan could tell.
void check_span(const fs::path& clip, const ff::FrameScan& scan, double a, double b, std::size_t& decided) {
    const std::string label = clip.filename().string() + " " + std::to_string(a) + "-" + std::to_string(b);
    // The grade's figures: the same pictures, the same values.
    const auto figures = ff::scanned_sat_and_luma(scan, a, b - a);
    ASSERT_TRUE(figures) << label;
    EXPECT_EQ(*figures, ff::sat_and_luma(clip, a, b - a)) << label;
    const auto ours = ff::measure_scanned(scan, a, b);
    if (!ours) return;
    ++decided;
    const auto theirs = ff::measure_segment(clip, a, b);
    EXPECT_EQ(ours->to_dict(), theirs.to_dict()) << label;
    EXPECT_EQ(ours->frames, theirs.frames) << label;
}

}  // namespace

TEST_F(MeasureFiles, OneDecodeGivesEachShotWhatItsOwnRunGives) {
    gen::VideoOptions opt;
    opt.fps = 25;
    auto events = events_clip();
    // 30 fps with reordered frames, a still card between moving parts, and a
    // quiet stretch in the sound.
    gen::VideoOptions loud = opt;
    loud.fps = 30;
    loud.audio_source = "sine=frequency=440:sample_rate=48000,volume='if(between(t,1,2.2),0,1)':eval=frame";
    auto sound = gen::make_joined_video(dir / "snd.mp4", {{"testsrc2", 2.0}, {"smptebars", 1.0}, {"testsrc2", 1.0}},
                                        "320x180", loud);
    gen::VideoOptions turned = opt;
    turned.rotation = 90;
    auto rotated = gen::make_test_video(dir / "rot.mp4", 1.5, "320x180", turned);
    // Only the colour changes at 1.5 s: a freeze must end there.
    auto chroma = coded("chroma.mp4",
                        "color=c=gray:size=160x90:rate=25:d=3,format=yuv420p,"
                        "geq=lum=128:cb='if(gt(T,1.5),40,128)':cr=128",
                        {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    auto film =
        coded("film.mp4", "testsrc2=size=160x90:rate=24000/1001:d=3", {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    auto cut_at_1 = [](const std::string& size, const std::string& pix) {
        return "mandelbrot=size=" + size + ":rate=25,trim=duration=1[a];testsrc2=size=" + size +
               ":rate=25:d=1.2[b];[a][b]concat,format=" + pix;
    };
    auto wide = coded("c422.mkv", cut_at_1("160x90", "yuv422p"), {"-c:v", "ffv1"});
    auto full = coded("c444.mkv", cut_at_1("161x91", "yuv444p"), {"-c:v", "ffv1"});

    std::size_t decided = 0, spans = 0;
    for (const fs::path& clip : {events, sound, rotated, chroma, film, wide, full}) {
        const auto scan = ff::scan_frames(clip, ff::probe(clip));
        ASSERT_TRUE(scan) << clip.filename();
        EXPECT_EQ(ff::scan_scene_cuts(*scan, 0.12, 0.6), ff::detect_scenes(clip, 0.12, 0.6)) << clip.filename();
        for (const auto& [a, b] : spans_to_check(ff::probe(clip).duration)) {
            ++spans;
            check_span(clip, *scan, a, b, decided);
        }
    }
    // Synthetic stills do not change at all: every span is told from the scan.
    EXPECT_EQ(decided, spans);

    // The scan keeps the opening's figures for the grade, for as long as the
    // file stays as it was; past the opening it has no saturation to give.
    auto slow = coded("slow.mp4", "testsrc2=size=160x90:rate=5:d=12", {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    const auto slow_scan = ff::scan_frames(slow, ff::probe(slow));
    ASSERT_TRUE(slow_scan);
    const auto kept = ff::kept_sat_and_luma(slow);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, ff::sat_and_luma(slow));
    EXPECT_FALSE(ff::scanned_sat_and_luma(*slow_scan, 10.0, 1.0));
    fs::last_write_time(slow, fs::last_write_time(slow) + std::chrono::seconds(5));
    EXPECT_FALSE(ff::kept_sat_and_luma(slow));

    // Pictures the filters would convert first, stills, and a camcorder
    // stream whose picture size changes (the tool would scale every later
    // picture to the first size for the pipe) are measured shot by shot.
    auto still = gen::make_still_image(dir / "card.png", "160x90");
    auto rgb = coded("rgb.mkv", "testsrc2=size=160x90:rate=25:d=1,format=bgr0", {"-c:v", "ffv1"});
    auto deep = coded("deep.mkv", "testsrc2=size=160x90:rate=25:d=1,format=yuv420p10le", {"-c:v", "ffv1"});
    const fs::path resized = dir / "resized.mts";
    {
        gen::CamcorderOptions small;
        small.size = "160x90";
        gen::CamcorderOptions larger;
        larger.size = "240x136";
        const auto first = gen::make_camcorder_clip(dir / "part1.ts", 2.0, small);
        const auto second = gen::make_camcorder_clip(dir / "part2.ts", 2.0, larger);
        // The second recording's times follow the first's, with a gap.
        gen::run_ffmpeg({"-i", second.string(), "-c", "copy", "-output_ts_offset", "2.2", "-f", "mpegts",
                         (dir / "part2b.ts").string()},
                        dir / "part2b.ts");
        std::ofstream out(resized, std::ios::binary);
        for (const fs::path& part : {first, dir / "part2b.ts"}) out << std::ifstream(part, std::ios::binary).rdbuf();
    }
    for (const fs::path& clip : {still, rgb, deep, resized})
        EXPECT_FALSE(ff::scan_frames(clip, ff::probe(clip))) << clip.filename();
}

TEST_F(MeasureFiles, OneDecodeInStretchesWithSoundAndRoughSeeks) {
    gen::VideoOptions loud;
    loud.fps = 30;
    loud.audio_source = "sine=frequency=440:sample_rate=48000,volume='if(between(t,1,2.2),0,1)':eval=frame";
    auto sound = gen::make_joined_video(dir / "snd.mp4", {{"testsrc2", 2.0}, {"smptebars", 1.0}, {"testsrc2", 1.0}},
                                        "320x180", loud);

    // Every figure a picture gets, picture for picture (thaws apart).
    auto same_pictures = [](const ff::FrameScan& got, const ff::FrameScan& want, const char* what) {
        EXPECT_EQ(got.pts, want.pts) << what;
        EXPECT_EQ(got.yavg, want.yavg) << what;
        EXPECT_EQ(got.ydif, want.ydif) << what;
        EXPECT_EQ(got.luma_sad, want.luma_sad) << what;
        EXPECT_EQ(got.sad, want.sad) << what;
        EXPECT_EQ(got.black, want.black) << what;
        EXPECT_EQ(ff::scanned_sat_and_luma(got), ff::scanned_sat_and_luma(want)) << what;
        ASSERT_EQ(got.blur.size(), want.blur.size()) << what;
        for (size_t k = 0; k < want.blur.size(); ++k)
            EXPECT_TRUE(got.blur[k] == want.blur[k] || (std::isnan(got.blur[k]) && std::isnan(want.blur[k])))
                << what << " " << k;
    };

    // Stretches decoded side by side join into the one decode, picture for picture.
    const auto one = ff::scan_frames(sound, ff::probe(sound), 1), three = ff::scan_frames(sound, ff::probe(sound), 3);
    ASSERT_TRUE(one && three);
    same_pictures(*three, *one, "three stretches");
    // A stretch tells the freeze check's thaws up to where it decoded.
    ASSERT_EQ(three->thaw.size(), one->thaw.size());
    std::size_t told = 0;
    for (size_t k = 0; k < one->thaw.size(); ++k) {
        EXPECT_EQ(one->thaw[k] & ff::FrameScan::kUntold, 0u) << k;
        if (three->thaw[k] & ff::FrameScan::kUntold) continue;
        ++told;
        EXPECT_EQ(three->thaw[k], one->thaw[k]) << k;
    }
    EXPECT_GT(told, one->thaw.size() * 9 / 10);

    // Scanned beside many others (one thread's share), the reading thread
    // measures its pictures itself: the same figures.
    std::optional<ff::FrameScan> own;
    {
        const ff::ThreadShare share(std::max<std::size_t>(2, plinvar::pool::default_workers()));
        own = ff::scan_frames(sound, ff::probe(sound), 1);
    }
    ASSERT_TRUE(own);
    same_pictures(*own, *one, "measured by the reader");
    EXPECT_EQ(own->thaw, one->thaw);

    // Many spans' sound in one run is what each shot's own run hears: silence
    // at the start, in the middle, running into the end, and none; also in
    // Matroska whose picture starts half a second after its sound, where a
    // plain seek from the start loses the sound before the first key picture.
    gen::CamcorderOptions late;
    late.acodec = "pcm_s16le";
    late.picture_delay = 0.5;
    const auto late_mkv = gen::make_camcorder_clip(dir / "late.mkv", 3.0, late);
    // A camcorder stream with a key picture every 2 s: spans that start
    // from the same key picture share one decode.
    const auto cam = gen::make_camcorder_clip(dir / "cam.mts", 4.0);
    auto heard_of = [](const ff::Measurements& m) {
        return plinvar::json::Value{
            {"silence", m.silence_ratio}, {"rms", m.rms_db.value_or(0)}, {"peak", m.peak_db.value_or(0)}};
    };
    struct Heard {
        fs::path clip;
        std::vector<ff::Span> spans;
    };
    // A span longer than a thousand seconds keeps its own silence, whatever
    // span follows it in the run.
    gen::VideoOptions tone;
    tone.fps = 1;
    tone.source = "color=c=gray";
    tone.audio_source = "sine=frequency=440:sample_rate=8000,volume='if(gte(t,1002),0,1)':eval=frame";
    const auto long_take = gen::make_test_video(dir / "long.mp4", 1007.0, "16x16", tone);
    // Shots back to back over several key pictures, the silence crossing
    // a cut: each shot's sound is cut from one decode of the whole stretch.
    const fs::path shots_ts = dir / "shots.ts";
    gen::run_ffmpeg(
        {"-i", sound.string(), "-c:v", "libx264", "-g", "15", "-c:a", "ac3", "-f", "mpegts", shots_ts.string()},
        shots_ts);
    const Heard heard[] = {{sound, {{0.0, 4.0}, {1.234, 3.734}, {0.5, 1.1}, {2.0, 2.6}, {3.9, 4.0}}},
                           {shots_ts, {{0.0, 0.7}, {0.7, 1.5}, {1.5, 2.4}, {2.4, 3.1}, {3.1, 4.0}}},
                           {shots_ts, {{3.1, 4.0}, {0.0, 0.7}, {0.7, 1.5}, {1.5, 1.6}, {1.6, 2.4}, {2.4, 3.1}}},
                           {late_mkv, {{0.0, 1.0}, {0.2, 2.2}, {1.5, 3.0}}},
                           {cam, {{0.0, 1.0}, {0.3, 1.9}, {2.2, 3.1}, {2.5, 4.0}}},
                           {long_take, {{0.0, 1007.0}, {0.0, 1.0}}}};
    for (const auto& h : heard) {
        const auto together = ff::measure_sounds(h.clip, h.spans);
        ASSERT_EQ(together.size(), h.spans.size());
        for (size_t k = 0; k < h.spans.size(); ++k) {
            const auto [a, b] = h.spans[k];
            const std::string label = h.clip.filename().string() + " " + std::to_string(a);
            const auto own = ff::measure_segment(h.clip, a, b);
            if (h.clip == shots_ts) {
                // Decoded from an earlier key picture than the shot's own run:
                // the same silence, levels within 0.01 dB, and within 1 dB in
                // the decoder's noise far below the silence threshold.
                EXPECT_EQ(together[k].silence_ratio, own.silence_ratio) << label;
                for (const auto& [x, y] :
                     {std::pair{together[k].rms_db, own.rms_db}, std::pair{together[k].peak_db, own.peak_db}}) {
                    ASSERT_TRUE(x && y) << label;
                    EXPECT_NEAR(*x, *y, *y < -90.0 ? 1.0 : 0.01) << label;
                }
                continue;
            }
            EXPECT_EQ(heard_of(together[k]), heard_of(own)) << label;
            // Compressed sound decodes a little differently from another
            // starting point; the plain samples are those of the whole file.
            if (h.clip == late_mkv) {
                EXPECT_EQ(heard_of(together[k]), heard_of(gen::exact_filter_reports(h.clip, a, b))) << label;
            }
        }
    }

    // A transport stream seeks only roughly: a shot's own run started inside a
    // group of pictures loses the pictures up to the next key one. The scan
    // has them all: 1.2 s at 30 fps is 36 pictures.
    const fs::path ts = dir / "snd.ts";
    gen::run_ffmpeg({"-i", sound.string(), "-c", "copy", "-f", "mpegts", ts.string()}, ts);
    const auto ts_scan = ff::scan_frames(ts, ff::probe(ts));
    ASSERT_TRUE(ts_scan);
    const auto mid = ff::measure_scanned(*ts_scan, 0.5, 1.7);
    ASSERT_TRUE(mid);
    EXPECT_EQ(mid->frames, 36u);
    EXPECT_EQ(ff::scan_scene_cuts(*ts_scan, 0.12, 0.6), ff::detect_scenes(ts, 0.12, 0.6));
    // Its stretches' rough seeks never change the pictures either.
    const auto ts_three = ff::scan_frames(ts, ff::probe(ts), 3);
    ASSERT_TRUE(ts_three);
    EXPECT_EQ(ts_three->pts, ts_scan->pts);
    EXPECT_EQ(ts_three->yavg, ts_scan->yavg);
    EXPECT_EQ(ts_three->sad, ts_scan->sad);
}

// Camcorder footage and full-range pictures, every span checked against the
// filters on its exact pictures: a transport stream whose sound starts before
// its picture (the scan's times must be the file's, not the picture's), an
// AAC transport stream with a slow pan (a picture is frozen against the few
// before it but not against an older reference: the scan must tell every
// span all the same), and
// full-range MJPEG whose brightness steps a little every 0.4 s (freezes
// that only a conversion to 4:4:0 would find).
TEST_F(MeasureFiles, OneDecodeOnCamcorderFootageReadsExactPictures) {
    const auto cam = gen::make_camcorder_clip(dir / "cam.mts", 4.0);
    const fs::path zoom = dir / "pan.ts";
    gen::run_ffmpeg({"-f",
                     "lavfi",
                     "-i",
                     "sine=frequency=440:sample_rate=48000",
                     "-f",
                     "lavfi",
                     "-i",
                     "color=c=gray:size=160x90:rate=25:d=4,format=yuv420p,"
                     "geq=lum='60+floor(X*0.5+N*0.07)':cb=128:cr=128",
                     "-map",
                     "1:v",
                     "-map",
                     "0:a",
                     "-c:v",
                     "libx264",
                     "-bf",
                     "2",
                     "-g",
                     "50",
                     "-c:a",
                     "aac",
                     "-t",
                     "4",
                     zoom.string()},
                    zoom);
    const fs::path steps = dir / "steps.avi";
    gen::run_ffmpeg({"-f", "lavfi", "-i",
                     "color=c=gray:size=160x90:rate=25:d=4,format=yuvj420p,"
                     "geq=lum='90+floor(T/0.4)*(1+lt(X,W/2))':cb=128:cr=128",
                     "-c:v", "mjpeg", "-q:v", "2", steps.string()},
                    steps);
    // The sound is compared with the shot's own run: compressed sound decodes
    // a little differently from another starting point.
    auto picture_of = [](const ff::Measurements& m) {
        auto d = m.to_dict();
        for (const char* k : {"silence_ratio", "rms_db", "peak_db"}) d.erase(k);
        return d;
    };
    auto heard_of = [](const ff::Measurements& m) {
        return plinvar::json::Value{
            {"silence", m.silence_ratio}, {"rms", m.rms_db.value_or(0)}, {"peak", m.peak_db.value_or(0)}};
    };
    std::size_t undecided = 0, pan_freezes = 0;
    for (const fs::path& clip : {cam, zoom, steps}) {
        const auto probed = ff::probe(clip);
        const auto scan = ff::scan_frames(clip, probed);
        EXPECT_EQ(scan.has_value(), clip != steps) << clip.filename();
        const double length = probed.duration;
        const std::vector<std::pair<double, double>> spans{
            {0.0, length}, {0.52, 1.37}, {1.37, 2.9}, {2.5, 3.3}, {length - 0.5, length + 1}};
        for (const auto& [a, b] : spans) {
            const std::string label = clip.filename().string() + " " + std::to_string(a) + "-" + std::to_string(b);
            // As the shot stage takes it: from the scan, else the shot's own run.
            std::optional<ff::Measurements> ours = scan ? ff::measure_scanned(*scan, a, b) : std::nullopt;
            if (scan && !ours) ++undecided;
            const auto own = ff::measure_segment(clip, a, b);
            if (!ours) ours = own;
            const auto exact = gen::exact_filter_reports(clip, a, b);
            EXPECT_EQ(picture_of(*ours), picture_of(exact)) << label;
            EXPECT_EQ(ours->frames, exact.frames) << label;
            EXPECT_EQ(heard_of(*ours), heard_of(own)) << label;
            if (clip == zoom && ours->freeze_ratio > 0) ++pan_freezes;
        }
    }
    EXPECT_EQ(undecided, 0u);
    EXPECT_GT(pan_freezes, 0u);  // the pan does freeze now and then
}

// Where the scan could not tell a span's freezes (its references no longer
// held), the span still comes from the scan, its freezes from a run of the
// freeze detector alone: the same record as the span's own run.
TEST_F(MeasureFiles, UntoldFreezesComeFromTheDetectorAlone) {
    const auto events = events_clip();
    auto scan = ff::scan_frames(events, ff::probe(events));
    ASSERT_TRUE(scan);
    for (std::size_t p = 0; p < scan->thaw.size(); ++p)
        scan->thaw[p] = static_cast<std::uint32_t>(p + 1) | ff::FrameScan::kUntold;
    const std::vector<std::pair<double, double>> spans{{0.0, 5.8}, {2.6, 4.0}, {2.9, 3.3}, {4.9, 5.8}};
    for (const auto& [a, b] : spans) {
        const auto ours = ff::measure_scanned(*scan, a, b);
        ASSERT_TRUE(ours) << a;
        const auto theirs = ff::measure_segment(events, a, b);
        EXPECT_EQ(ours->to_dict(), theirs.to_dict()) << a;
        EXPECT_EQ(ours->frames, theirs.frames) << a;
    }
    // The gray card and the white end freeze: the detector's report is read.
    EXPECT_GT(ff::measure_scanned(*scan, 0.0, 5.8)->freeze_ratio, 0.0);
}
