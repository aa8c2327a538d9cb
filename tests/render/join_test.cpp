// Crossfade join graphs and the render entry end to end.
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_frames.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "render/grade.hpp"
#include "render/render.hpp"
#include "render/render_composite.hpp"
#include "render/render_segments.hpp"
#include "support/media_gen.hpp"
#include "validation/validate.hpp"

namespace r = plinvar::render;
namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;
namespace m = plinvar::models;
using plinvar::testing::decoded_frames;
using plinvar::testing::TempDir;
using Steps = std::vector<std::string>;

namespace {

m::Clip clip(int index, const std::string& src, double in, double len, double start, const std::string& tr = "cut",
             double tr_dur = 0.0) {
    m::Clip c(index, "hook", "S001", src, in, in + len, start);
    c.transition_in = {tr, tr_dur};
    return c;
}

}  // namespace

// Run on real segments of the measured lengths, the graph gives exactly the
// pictures it promises, the sound lasts as long as the picture, and the sound
// joined alone (for a composite that blends the picture itself) as long again.
TEST(JoinGraph, JoinedSegmentsHaveThePromisedLength) {
    struct Case {
        const char* what;
        std::vector<m::Clip> timeline;
        std::vector<double> lens;  // the segments, each with the tail its next clip's blend needs
        long long frames;          // pictures the graph promises
    };
    const std::vector<Case> cases = {
        // Cuts and one dissolve: exactly the EDL's 7.5 s.
        {"a dissolve between cuts",
         {clip(0, "a", 0, 2.0, 0), clip(1, "a", 0, 3.0, 2.0, "dissolve", 0.5), clip(2, "a", 0, 2.5, 5.0)},
         {2.5, 3.0, 2.5},
         225},
        // Too short a blend lengthened to two frames, a blend longer than
        // its clip, and a kind without a blend cut with its tail trimmed.
        {"short, long and unblended transitions",
         {clip(0, "a", 0, 1.0, 0), clip(1, "a", 0, 1.0, 1.0, "whip", 0.03), clip(2, "a", 0, 1.0, 2.0, "fadeblack", 3.0),
          clip(3, "a", 0, 1.0, 3.0), clip(4, "a", 0, 1.0, 4.0, "spin", 0.5)},
         {1.03, 4.0, 1.0, 1.5, 1.0},
         149},
    };
    TempDir dir("join");
    // Plain samples: a compressed track would run past its picture by its
    // encoder's padding, which no join adds.
    plinvar::testing::CamcorderOptions seg;
    seg.size = "32x32";
    seg.fps = 30;
    seg.acodec = "pcm_s16le";
    for (const auto& c : cases) {
        m::EDL e("p", "V001", "t");
        e.timeline = c.timeline;
        std::vector<std::string> inputs;
        for (std::size_t k = 0; k < c.lens.size(); ++k) {
            const fs::path f =
                plinvar::testing::make_camcorder_clip(dir / ("s" + std::to_string(k) + ".mov"), c.lens[k], seg);
            inputs.insert(inputs.end(), {"-i", f.string()});
        }
        const auto g = r::join_graph(e, c.lens, 30, true);
        const auto sound = r::join_graph(e, c.lens, 30, true, false);
        ASSERT_FALSE(g.video.empty()) << c.what;
        ASSERT_FALSE(g.audio.empty()) << c.what;
        EXPECT_TRUE(sound.video.empty()) << c.what;
        EXPECT_EQ(g.frames, c.frames) << c.what;

        const fs::path picture = dir / "joined.mp4", track = dir / "joined.wav", alone = dir / "alone.wav";
        std::vector<std::string> args = inputs;
        args.insert(args.end(),
                    {"-filter_complex", plinvar::text::join(g.filters, ";"), "-map", "[" + g.video + "]", "-c:v",
                     "libx264", "-an", picture.string(), "-map", "[" + g.audio + "]", track.string()});
        plinvar::testing::run_ffmpeg(args, track);
        args = inputs;
        args.insert(args.end(), {"-filter_complex", plinvar::text::join(sound.filters, ";"), "-map",
                                 "[" + sound.audio + "]", alone.string()});
        plinvar::testing::run_ffmpeg(args, alone);

        EXPECT_EQ(ff::video_frames(picture), g.frames) << c.what;
        const double seconds = static_cast<double>(g.frames) / 30.0;
        EXPECT_NEAR(ff::audio_duration(track).value_or(-1), seconds, 1.0 / 30) << c.what;
        EXPECT_NEAR(ff::audio_duration(alone).value_or(-1), seconds, 1.0 / 30) << c.what;
    }
    EXPECT_DOUBLE_EQ(r::min_xfade_seconds(0), 2.0);
}

TEST(JoinGraph, WhatCountsAsABlend) {
    struct Case {
        const char* what;
        std::vector<m::Clip> timeline;
        bool blend;
    };
    const Case cases[] = {
        {"no clips", {}, false},
        {"a transition on the first clip only",
         {clip(0, "a", 0, 1.0, 0, "dissolve", 0.5), clip(1, "a", 0, 1.0, 1.0)},
         false},
        {"a transition of no length", {clip(0, "a", 0, 1.0, 0), clip(1, "a", 0, 1.0, 1.0, "fade", 0.0)}, false},
        {"a dissolve", {clip(0, "a", 0, 1.0, 0), clip(1, "a", 0, 1.0, 1.0, "dissolve", 0.5)}, true},
        {"a kind without a blend still has a tail",
         {clip(0, "a", 0, 1.0, 0), clip(1, "a", 0, 1.0, 1.0, "spin", 0.5)},
         true},
    };
    for (const auto& c : cases) {
        m::EDL e("p", "V001", "t");
        e.timeline = c.timeline;
        EXPECT_EQ(r::has_blend(e), c.blend) << c.what;
    }
}

// ---- the render entry on real media ----

namespace {

constexpr int JOIN_W = 90, JOIN_H = 160;

struct Sources {
    TempDir dir{"render-e2e"};
    fs::path video, talk, still, dark;
    Sources() {
        plinvar::testing::VideoOptions quiet;
        quiet.audio = false;
        video = plinvar::testing::make_test_video(dir / "v.mp4", 3.0, "160x90", quiet);
        plinvar::testing::VideoOptions loud;
        loud.audio_source = "sine=frequency=440:sample_rate=48000,volume=4";
        talk = plinvar::testing::make_test_video(dir / "talk.mp4", 3.0, "160x90", loud);
        still = plinvar::testing::make_still_image(dir / "pic.jpg", "120x160");
        plinvar::testing::VideoOptions dim = quiet;
        dim.source = "color=c=0x141414";
        dark = plinvar::testing::make_test_video(dir / "dark.mp4", 2.0, "160x90", dim);
    }
    std::map<std::string, std::string> map() const {
        return {{"v", video.string()}, {"talk", talk.string()}, {"pic", still.string()}, {"dark", dark.string()}};
    }
};

Sources& sources() {
    static Sources s;
    return s;
}

double mean_volume(const fs::path& p, double t0, double t1) {
    auto res = ff::run({ff::FFMPEG(), "-v", "info", "-ss", r::sec(t0), "-t", r::sec(t1 - t0), "-i", p.string(), "-vn",
                        "-af", "volumedetect", "-f", "null", "-"});
    auto pos = res.err.find("mean_volume: ");
    return pos == std::string::npos ? -999 : std::stod(res.err.substr(pos + 13));
}

std::string frame_digest(const fs::path& p) {
    auto res = ff::run({ff::FFMPEG(), "-v", "error", "-i", p.string(), "-map", "0:v", "-f", "framemd5", "-"});
    return plinvar::hash::sha256_hex(res.out);
}

std::vector<std::string> segment_files(const fs::path& work, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(work))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename());
    return out;
}

}  // namespace

TEST(Render, StillDissolveAndOwnSoundEndToEnd) {
    Sources& s = sources();
    TempDir out("render-out");
    m::EDL e("p", "V001", "t");
    e.output.fps = 25;
    m::Clip talk = clip(2, "talk", 0.5, 1.0, 2.0);
    talk.audio.use_source = true;
    // Stored out of order: rendered by timeline start.
    e.timeline = {talk, clip(0, "pic", 0, 1.0, 0), clip(1, "v", 0.2, 1.0, 1.0, "dissolve", 0.4)};
    r::RenderOptions opt;
    opt.size = std::make_pair(JOIN_W, JOIN_H);
    const fs::path work = out / "work";
    const fs::path video = r::render(e, s.map(), work, out / "ad.mp4", {}, opt);

    EXPECT_TRUE(ff::verify_clip(video, 3.0, 0.1).empty()) << ff::verify_clip(video, 3.0, 0.1);
    EXPECT_FALSE(fs::exists(work / "joined.mp4"));   // blended inside the composite
    EXPECT_GT(mean_volume(video, 2.2, 2.8), -40.0);  // the clip's own sound came through
    EXPECT_LT(mean_volume(video, 0.1, 0.8), -60.0);
    ASSERT_EQ(segment_files(work, "seg_002_").size(), 1u);

    // Changing one clip renders a new segment for it and reuses the others.
    const auto first_stamp = fs::last_write_time(work / segment_files(work, "seg_000_")[0]);
    for (auto& c : e.timeline)
        if (c.index == 2) c.in_ = 1.0, c.out = 2.0;
    r::render(e, s.map(), work, out / "ad.mp4", {}, opt);
    EXPECT_EQ(segment_files(work, "seg_002_").size(), 2u);
    EXPECT_EQ(fs::last_write_time(work / segment_files(work, "seg_000_")[0]), first_stamp);
}

TEST(Render, ParallelEqualsSerialAndDarkSourceWarnsOnce) {
    Sources& s = sources();
    TempDir out("render-par");
    m::EDL e("p", "V001", "t");
    e.output.fps = 0;  // 30
    e.timeline = {clip(0, "dark", 0, 0.6, 0), clip(1, "dark", 0.6, 0.6, 0.6), clip(2, "dark", 1.2, 0.6, 1.2),
                  clip(3, "v", 0, 0.6, 1.8)};
    std::vector<std::string> serial_log, parallel_log;
    r::RenderOptions opt;
    opt.size = std::make_pair(JOIN_W, JOIN_H);
    opt.workers = 1;
    const fs::path a = r::render(
        e, s.map(), out / "serial", out / "a.mp4", [&](const std::string& l) { serial_log.push_back(l); }, opt);
    opt.workers = 4;
    const fs::path b = r::render(
        e, s.map(), out / "parallel", out / "b.mp4", [&](const std::string& l) { parallel_log.push_back(l); }, opt);
    EXPECT_EQ(frame_digest(a), frame_digest(b));
    EXPECT_EQ(ff::probe(a).fps, 30.0);
    ASSERT_EQ(serial_log.size(), 1u);
    EXPECT_EQ(serial_log, parallel_log);
    EXPECT_EQ(serial_log[0].rfind("    ⚠ dark 暗到 YAVG=", 0), 0u) << serial_log[0];
}

namespace {

// Likeness (SSIM, 1 = the same) of picture `i` of `a` and picture `j` of `b`.
double likeness(const fs::path& a, long long i, const fs::path& b, long long j) {
    auto pick = [](int in, long long k, const char* out) {
        return "[" + std::to_string(in) + ":v]trim=start_frame=" + std::to_string(k) +
               ":end_frame=" + std::to_string(k + 1) + ",setpts=PTS-STARTPTS,format=yuv420p[" + out + "]";
    };
    auto res = ff::run({ff::FFMPEG(), "-v", "info", "-i", a.string(), "-i", b.string(), "-filter_complex",
                        pick(0, i, "x") + ";" + pick(1, j, "y") + ";[x][y]ssim", "-f", "null", "-"});
    auto pos = res.err.find("All:");
    return pos == std::string::npos ? -1 : std::stod(res.err.substr(pos + 4));
}

}  // namespace

// Four blends of different lengths: every blend starts on the frame its clip
// starts on, the picture has exactly the cut's frames, and the finished video
// starts and ends on the clips' own first and last pictures.
TEST(Render, PictureLandsOnTheTimeline) {
    TempDir dir("render-timeline");
    const fs::path src = plinvar::testing::make_test_video(dir / "tall.mp4", 3.0, "320x568");
    m::EDL e("p", "V001", "t");
    e.output.fps = 30;
    e.timeline = {clip(0, "v", 0.0, 0.8, 0.0), clip(1, "v", 0.9, 0.8, 0.8, "dissolve", 0.2),
                  clip(2, "v", 1.8, 0.8, 1.6, "fade", 0.3), clip(3, "v", 0.4, 0.8, 2.4, "slideleft", 0.2),
                  clip(4, "v", 2.2, 0.8, 3.2, "dissolve", 0.4)};
    r::RenderOptions opt;
    opt.size = std::make_pair(180, 320);
    const fs::path work = dir / "work";
    const fs::path video = r::render(e, {{"v", src.string()}}, work, dir / "ad.mp4", {}, opt);

    EXPECT_EQ(decoded_frames(video), 120);
    std::vector<fs::path> segs;
    for (int i = 0; i < 5; ++i) segs.push_back(work / segment_files(work, "seg_00" + std::to_string(i))[0]);
    std::vector<double> lens;
    for (const auto& s : segs) lens.push_back(static_cast<double>(*ff::video_frames(s)) / 30);
    std::vector<double> offsets;
    for (const auto& f : r::join_graph(e, lens, 30, false).filters)
        if (auto at = f.find(":offset="); at != std::string::npos) offsets.push_back(std::stod(f.substr(at + 8)));
    ASSERT_EQ(offsets.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(offsets[k], e.timeline[k + 1].timeline_start, 0.5 / 30) << k;

    // The first two pictures (a repeated first frame would put the video a
    // frame behind its sound) and the last one.
    EXPECT_GT(likeness(video, 0, segs[0], 0), 0.97);
    EXPECT_GT(likeness(video, 1, segs[0], 1), 0.97);
    const long long last = decoded_frames(segs[4]) - 1;
    EXPECT_GT(likeness(video, 119, segs[4], last), 0.97);
    EXPECT_GT(likeness(video, 118, segs[4], last - 1), 0.97);
}

// Hard cuts without the clips' own sound: the composite reads the sources
// directly and makes no segment, and its pictures are the segments' road's,
// frame for frame (a speed change and a still among them). Blends still go
// through the segments.
TEST(Render, SourcesFeedTheCompositeAsTheSegmentsDo) {
    struct Case {
        const char* what;
        std::vector<m::Clip> timeline;
        long long frames;
        bool fed;  // no segment made
    };
    m::Clip fast = clip(1, "n", 0.5, 1.0, 0.8);
    fast.speed = 2.0;
    fast.out = 2.5;
    const std::vector<Case> cases = {
        {"cuts, a speed change and a still",
         {clip(0, "n", 0.1, 0.8, 0.0), fast, clip(2, "pic", 0.0, 0.6, 1.8), clip(3, "n", 2.0, 0.7, 2.4)},
         93,
         true},
        {"blends with tails",
         {clip(0, "n", 0.0, 1.0, 0.0), clip(1, "n", 1.2, 1.0, 1.0, "dissolve", 0.3),
          clip(2, "n", 0.4, 0.8, 2.0, "fade", 0.2), clip(3, "pic", 0.0, 0.5, 2.8, "dissolve", 0.2)},
         99,
         false},
        // Sources read from a key picture before their clip share the run
        // with mp4 clips read by the plain seek: each keeps its own clock.
        {"transport streams and Matroska among mp4 clips cut past their start",
         {clip(0, "mkv", 0.5, 0.6, 0.0), clip(1, "n", 1.0, 0.6, 0.6), clip(2, "mts", 0.9, 0.5, 1.2),
          clip(3, "n", 0.4, 0.5, 1.7), clip(4, "m2ts", 1.3, 0.6, 2.2), clip(5, "n", 2.0, 0.5, 2.8)},
         99,
         true},
    };
    TempDir dir("render-fed");
    const fs::path numbered = plinvar::testing::make_numbered_clip(dir / "n.mp4", 3.0);
    const fs::path still = plinvar::testing::make_still_image(dir / "pic.png", "120x160", "color=c=0x808080");
    std::map<std::string, std::string> map{{"n", numbered.string()}, {"pic", still.string()}};
    // Key pictures every 12, the sound of the transport stream ahead of its
    // picture: the reads start before their clips, from a container origin
    // that is not the first picture's.
    for (const char* kind : {"mts", "m2ts", "mkv"}) {
        plinvar::testing::NumberedOptions o;
        o.encode = {"-c:v", "libx264", "-g", "12", "-c:a", "aac"};
        if (std::string(kind) == "mts") o.picture_delay = 0.2;
        map[kind] = plinvar::testing::make_numbered_clip(dir / ("n." + std::string(kind)), 3.0, o).string();
    }
    auto numbers = [](const fs::path& v) {
        std::vector<long long> out;
        for (const auto& p : plinvar::testing::numbered_pictures({"-i", v.string()})) out.push_back(p.number);
        return out;
    };
    r::RenderOptions opt;
    opt.size = std::make_pair(180, 320);
    int run = 0;
    for (const auto& c : cases) {
        m::EDL e("p", "V001", "t");
        e.output.fps = 30;
        e.timeline = c.timeline;
        const fs::path fed_work = dir / ("fed" + std::to_string(run));
        const fs::path fed = r::render(e, map, fed_work, dir / ("fed" + std::to_string(run) + ".mp4"), {}, opt);
        EXPECT_EQ(segment_files(fed_work, "seg_").size(), c.fed ? 0u : c.timeline.size()) << c.what;
        m::EDL own = e;
        own.timeline[0].audio.use_source = true;
        const fs::path seg_work = dir / ("seg" + std::to_string(run));
        const fs::path cut = r::render(own, map, seg_work, dir / ("seg" + std::to_string(run++) + ".mp4"), {}, opt);
        EXPECT_EQ(segment_files(seg_work, "seg_").size(), c.timeline.size()) << c.what;

        const auto a = numbers(fed), b = numbers(cut);
        ASSERT_EQ(static_cast<long long>(a.size()), c.frames) << c.what;
        ASSERT_EQ(a.size(), b.size()) << c.what;
        for (std::size_t k = 0; k < a.size(); ++k) {
            // A still is not one flat number: the segments' extra encode
            // may move its reading by one.
            bool on_still = false;
            for (const auto& cl : c.timeline) {
                const double from = cl.timeline_start * 30, to = (cl.timeline_start + cl.timeline_duration()) * 30;
                const double x = static_cast<double>(k);
                if (cl.source_file == "pic" && x >= from - 1 && x <= to + 1) on_still = true;
            }
            EXPECT_LE(std::llabs(a[k] - b[k]), on_still ? 1 : 0) << c.what << ", picture " << k;
        }
    }
}

// A source whose pictures stop early fails the run that reads them all, even
// where the shortfall would fit in the held end; the segments then make the
// video and the failure names the clip, as before.
TEST(Render, FailedFeedFallsBackToTheSegments) {
    TempDir dir("render-fed-fail");
    const fs::path half = plinvar::testing::make_half_video(dir / "half.mp4", true);
    // Sound to 3 s, pictures to 2.6 s: the file claims 3 s.
    const fs::path early = dir / "early.mp4";
    plinvar::testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x568:rate=30:duration=2.6", "-f", "lavfi",
                                  "-i", "sine=duration=3", "-c:v", "libx264", "-c:a", "aac", early.string()},
                                 early);
    const fs::path whole = plinvar::testing::make_test_video(dir / "whole.mp4", 2.0, "320x568");
    const std::map<std::string, std::string> map{{"w", whole.string()}, {"h", half.string()}, {"e", early.string()}};
    struct Case {
        const char* what;
        std::vector<m::Clip> timeline;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"pictures end long before the clip",
         {clip(0, "w", 0.0, 1.0, 0.0), clip(1, "h", 2.8, 1.0, 1.0)},
         "片段 #1（h，2.80–3.80s）渲染失败："},
        {"pictures end 0.4 s before the first clip does",
         {clip(0, "e", 2.0, 1.0, 0.0), clip(1, "w", 0.0, 1.0, 1.0)},
         "片段 #0（e，2.00–3.00s）渲染失败："},
    };
    int run = 0;
    for (const auto& c : cases) {
        m::EDL e("p", "V001", "t");
        e.output.fps = 30;
        e.timeline = c.timeline;
        r::RenderOptions opt;
        opt.size = std::make_pair(180, 320);
        const fs::path work = dir / ("work" + std::to_string(run));
        const fs::path out = dir / ("ad" + std::to_string(run++) + ".mp4");
        try {
            r::render(e, map, work, out, {}, opt);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ff::FfmpegError& err) {
            EXPECT_EQ(std::string(err.what()).rfind(c.error, 0), 0u) << c.what << ": " << err.what();
        }
        EXPECT_FALSE(fs::exists(out)) << c.what;
    }
}

namespace {
// Hears the whole job's figure, with the segments made when each came.
struct SegmentFigures final : plinvar::progress::Sink {
    explicit SegmentFigures(fs::path dir) : work(std::move(dir)) {
        plinvar::progress::reset();  // a job of its own: nothing of an earlier one counts
        plinvar::progress::install(this);
    }
    ~SegmentFigures() override { plinvar::progress::install(nullptr); }
    void overall(double f) override {
        std::lock_guard lock(mu);
        heard.emplace_back(f, segment_files(work, "seg_").size());
    }
    std::vector<std::pair<double, std::size_t>> taken() {
        std::lock_guard lock(mu);
        return heard;
    }
    fs::path work;
    std::mutex mu;
    std::vector<std::pair<double, std::size_t>> heard;
};
}  // namespace

// The direct composite fails at its end (its source's pictures stop long
// before the clip; a segment left by an earlier run stands for that clip):
// the figure stands short of the top, and the segments move it on from there.
TEST(Render, FallbackMovesTheFigureOnWithoutReachingTheTopEarly) {
    TempDir dir("render-fallback-figure");
    const fs::path early = dir / "early.mp4";
    plinvar::testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x568:rate=30:duration=1.2", "-f", "lavfi",
                                  "-i", "sine=duration=3", "-c:v", "libx264", "-c:a", "aac", early.string()},
                                 early);
    const fs::path whole = plinvar::testing::make_test_video(dir / "whole.mp4", 2.0, "320x568");
    m::EDL e("p", "V001", "t");
    e.output.fps = 30;
    e.timeline = {clip(0, "e", 1.0, 1.0, 0.0), clip(1, "w", 0.0, 1.0, 1.0)};
    const fs::path work = dir / "work";
    fs::create_directories(work);
    auto [sat, yavg] = plinvar::grade::measure_cached(early);
    const std::string chain = plinvar::grade::filter_chain(plinvar::grade::plan(e.output.platform, sat, yavg));
    plinvar::testing::VideoOptions at30;
    at30.fps = 30;
    plinvar::testing::make_test_video(
        work / r::segment_name(e.timeline[0], fs::absolute(early), 180, 320, 30, 0.0, chain), 1.0, "180x320", at30);
    r::RenderOptions opt;
    opt.size = std::make_pair(180, 320);
    opt.workers = 1;
    SegmentFigures figures(work);
    std::size_t at_fallback = 0;
    const fs::path video = r::render(
        e, {{"e", early.string()}, {"w", whole.string()}}, work, dir / "ad.mp4",
        [&](const std::string& l) {
            if (l.rfind("    ⚠ 直接合成没成：", 0) == 0) at_fallback = figures.taken().size();
        },
        opt);
    EXPECT_EQ(decoded_frames(video), 60);
    const auto heard = figures.taken();
    ASSERT_GT(at_fallback, 0u) << "the direct composite did not fall back";
    double held = 0.0;
    for (std::size_t k = 0; k < at_fallback; ++k) held = std::max(held, heard[k].first);
    EXPECT_LT(held, 1.0);
    // The top only once both segments are there, and the segment rendered
    // moves the figure on from where the failed run left it.
    std::size_t moved = 0;
    for (std::size_t k = at_fallback; k < heard.size(); ++k) {
        if (heard[k].first >= 1.0) {
            EXPECT_EQ(heard[k].second, 2u) << "figure " << k;
        }
        if (heard[k].first > held && heard[k].first < 1.0 && heard[k].second < 2) ++moved;
    }
    EXPECT_GT(moved, 0u) << ::testing::PrintToString(heard);
}

// A blend the composite cannot make (here a segment left behind at another
// frame rate) falls back to hard cuts: the video still has the cut's frames,
// one warning says so and the EDL is marked.
TEST(Render, BlendThatCannotBeMadeFallsBackToCuts) {
    TempDir dir("render-fallback");
    const fs::path src = plinvar::testing::make_test_video(dir / "tall.mp4", 3.0, "320x568");
    m::EDL e("p", "V001", "t");
    e.output.fps = 30;
    e.timeline = {clip(0, "v", 0.0, 1.0, 0.0), clip(1, "v", 1.0, 1.0, 1.0, "dissolve", 0.4)};
    const fs::path work = dir / "work";
    fs::create_directories(work);
    auto [sat, yavg] = plinvar::grade::measure_cached(src);
    const std::string chain = plinvar::grade::filter_chain(plinvar::grade::plan(e.output.platform, sat, yavg));
    plinvar::testing::VideoOptions slow;
    slow.fps = 15;
    ASSERT_EQ(r::segment_frames(e.timeline[1], src, 0.0, 30), 30);
    plinvar::testing::make_test_video(
        work / r::segment_name(e.timeline[1], fs::absolute(src), 180, 320, 30, 0.0, chain), 2.0, "180x320", slow);
    r::RenderOptions opt;
    opt.size = std::make_pair(180, 320);
    std::vector<std::string> lines;
    const fs::path video = r::render(
        e, {{"v", src.string()}}, work, dir / "ad.mp4", [&](const std::string& l) { lines.push_back(l); }, opt);
    EXPECT_EQ(decoded_frames(video), 60);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("    ⚠ 转场串联失败，退回硬切：", 0), 0u) << lines[0];
    EXPECT_EQ(e.provenance.value("transitions_downgraded", false), true);
}

// A timeline that ends a hair past a frame, as the batch's edits do, gives
// exactly its frames, not one more; so does a picture overlay shown to the end.
TEST(Render, EndBetweenFramesKeepsTheFrameCount) {
    TempDir dir("render-hair");
    const fs::path src = plinvar::testing::make_test_video(dir / "tall.mp4", 3.0, "320x568");
    m::EDL e("p", "V001", "t");
    e.output.fps = 30;
    e.timeline = {clip(0, "v", 0.0, 1.003, 0.0), clip(1, "v", 1.2, 0.998, 1.003)};
    m::Overlay badge("badge", 0.5, 2.001);
    badge.asset.path = plinvar::testing::make_still_image(dir / "badge.png", "60x24").string();
    e.overlays.push_back(badge);
    r::RenderOptions opt;
    opt.media_roots = {dir.path()};
    opt.size = std::make_pair(180, 320);
    const fs::path video = r::render(e, {{"v", src.string()}}, dir / "work", dir / "ad.mp4", {}, opt);
    EXPECT_EQ(decoded_frames(video), 60);
}

// The validator passes exactly the cuts the renderer can render: a blend
// needs picture past its outgoing clip's end, which the renderer holds from
// the last frame when the file ends there.
TEST(Render, ValidatorAgreesWithTheRenderer) {
    TempDir dir("render-agree");
    const fs::path src = plinvar::testing::make_test_video(dir / "v.mp4", 3.0, "320x568");
    const fs::path pic = plinvar::testing::make_still_image(dir / "pic.png", "320x568");
    // The file's length as the analysis gives it to the validator.
    m::Shot whole("S001", "v", 0.0, ff::probe(src).duration);
    m::Shot still("P001", "pic", 0.0, 0.0);
    still.is_still = true;
    const m::ShotManifest manifest("p", {whole, still});
    auto on = [](m::Clip c, const std::string& shot) {
        c.source_shot = shot;
        return c;
    };
    struct Case {
        const char* what;
        std::vector<m::Clip> timeline;
        bool ok;
    };
    m::Clip faster = on(clip(0, "v", 1.0, 2.0, 0.0), "S001");
    faster.speed = 2.0;  // 1 s on the timeline, to the file's end
    const Case cases[] = {
        {"clip to the file's end, then a dissolve",
         {on(clip(0, "v", 0.0, 3.0, 0.0), "S001"), on(clip(1, "v", 0.5, 1.0, 3.0, "dissolve", 0.4), "S001")},
         true},
        {"clip with handles, then a dissolve",
         {on(clip(0, "v", 0.5, 1.5, 0.0), "S001"), on(clip(1, "v", 0.5, 1.0, 1.5, "dissolve", 0.4), "S001")},
         true},
        {"still, then a dissolve",
         {on(clip(0, "pic", 0.0, 1.0, 0.0), "P001"), on(clip(1, "v", 0.5, 1.0, 1.0, "dissolve", 0.4), "S001")},
         true},
        {"blends around the first and into the last clip",
         {on(clip(0, "v", 2.0, 1.0, 0.0), "S001"), on(clip(1, "v", 2.0, 1.0, 1.0, "fade", 0.5), "S001"),
          on(clip(2, "v", 2.2, 0.8, 2.0, "slideleft", 0.3), "S001")},
         true},
        {"faster clip to the file's end, then a dissolve",
         {faster, on(clip(1, "v", 0.5, 1.0, 1.0, "dissolve", 0.4), "S001")},
         true},
        {"clip past the file's end",
         {on(clip(0, "v", 1.0, 2.6, 0.0), "S001"), on(clip(1, "v", 0.5, 1.0, 2.6, "dissolve", 0.4), "S001")},
         false},
        {"out-point 0.2 s past the file's end, then a dissolve",
         {on(clip(0, "v", 1.0, whole.end - 0.8, 0.0), "S001"),
          on(clip(1, "v", 0.5, 1.0, whole.end - 0.8, "dissolve", 0.4), "S001")},
         false},
        {"out-point within a hundredth of a second past the file's end",
         {on(clip(0, "v", 1.0, whole.end - 0.99, 0.0), "S001"), on(clip(1, "v", 0.5, 1.0, whole.end - 0.99), "S001")},
         true},
        // Nothing to blend from: the picture starts with a cut.
        {"fade on the first clip",
         {on(clip(0, "v", 0.0, 1.5, 0.0, "fade", 0.5), "S001"), on(clip(1, "v", 1.5, 1.0, 1.5), "S001")},
         true},
        {"negative in-point",
         {on(clip(0, "v", -0.3, 1.3, 0.0), "S001"), on(clip(1, "v", 1.5, 1.0, 1.3), "S001")},
         false},
    };
    r::RenderOptions opt;
    opt.size = std::make_pair(JOIN_W, JOIN_H);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m::EDL e("p", "V001", "t");
        e.output.fps = 30;
        e.timeline = c.timeline;
        // Only the findings about what can be rendered: clip points and transitions.
        bool valid = true;
        plinvar::validate::Options as_is;
        as_is.autofix = false;
        for (const auto& i : plinvar::validate::validate(e, manifest, as_is).errors())
            if (i.rule == 1 || i.rule == 2) valid = false;
        bool rendered = true;
        std::vector<std::string> lines;
        try {
            r::render(
                e, {{"v", src.string()}, {"pic", pic.string()}}, dir / ("w" + std::to_string(n)),
                dir / ("o" + std::to_string(n) + ".mp4"), [&](const std::string& l) { lines.push_back(l); }, opt);
        } catch (const ff::FfmpegError&) {
            rendered = false;
        }
        ++n;
        EXPECT_EQ(valid, c.ok);
        EXPECT_EQ(rendered, c.ok);
        EXPECT_FALSE(e.provenance.contains("transitions_downgraded"));
        EXPECT_TRUE(lines.empty()) << lines.front();
    }
}

TEST(Render, MissingSourceNamesLabelAndClip) {
    m::EDL e("p", "V001", "t");
    e.timeline = {clip(0, "v", 0, 1.0, 0), clip(5, "nowhere", 0, 1.0, 1.0)};
    TempDir out("render-miss");
    try {
        r::render(e, sources().map(), out / "w", out / "x.mp4");
        FAIL() << "no error";
    } catch (const ff::FfmpegError& err) {
        EXPECT_STREQ(err.what(), "找不到源文件 nowhere（clip #5）");
    }
}
