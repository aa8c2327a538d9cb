// Segments rendered by real ffmpeg from tiny generated clips, in a work folder
// whose name holds characters that mean something to a filter graph.
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_frames.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/models_edl.hpp"
#include "render/grade.hpp"
#include "render/render_framing.hpp"
#include "render/render_segments.hpp"
#include "support/media_gen.hpp"
#include "support/scoped_env.hpp"

namespace r = plinvar::render;
namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;
using plinvar::models::Clip;
using plinvar::testing::TempDir;

namespace {

constexpr int OW = 90, OH = 160, FPS = 25;

struct Media {
    TempDir dir{"render-clip"};
    fs::path work, video, mute, still;
    Media() {
        work = dir / "it's, a;[b] c";
        fs::create_directories(work);
        video = plinvar::testing::make_test_video(dir / "src.mp4", 3.0);
        plinvar::testing::VideoOptions quiet;
        quiet.audio = false;
        mute = plinvar::testing::make_test_video(dir / "mute.mp4", 2.0, "160x90", quiet);
        still = plinvar::testing::make_still_image(dir / "pic.PNG", "120x160");
    }
};

Media& media() {
    static Media m;
    return m;
}

Clip make_clip(int index, double in, double out) { return Clip(index, "hook", "S001", "src", in, out, 0.0); }

// The pictures a decode of the first video stream gives and the first sound
// stream's length, from one ffprobe run (each run of the tool costs a
// noticeable start-up).
std::pair<long long, double> frames_and_sound(const fs::path& p) {
    const auto res = ff::run({ff::FFPROBE(), "-v", "error", "-count_frames", "-show_entries",
                              "stream=codec_type,nb_read_frames,duration", "-of", "json", p.string()});
    std::optional<long long> frames;
    std::optional<double> sound;
    const plinvar::json::Value probed = plinvar::json::parse(res.out);
    for (const auto& s : probed["streams"]) {
        const std::string type = s.value("codec_type", "");
        if (type == "video" && !frames) frames = std::stoll(s.value("nb_read_frames", "-1"));
        if (type == "audio" && !sound) sound = std::stod(s.value("duration", "-1"));
    }
    return {frames.value_or(-1), sound.value_or(-1.0)};
}

std::string audio_layout(const fs::path& p) {
    auto res = ff::run({ff::FFPROBE(), "-v", "error", "-select_streams", "a:0", "-show_entries",
                        "stream=channels,sample_rate", "-of", "csv=p=0", p.string()});
    return plinvar::text::strip(res.out);
}

}  // namespace

TEST(Segment, EveryFilterRunsInAnAwkwardFolder) {
    Media& m = media();
    struct Case {
        std::string name, fill, mode;
        bool stab, still;
    };
    const Case cases[] = {
        {"crop", "crop_only", "center", true, false},   {"bars", "color_bar", "center", false, false},
        {"blur", "blur_bg", "center", false, false},    {"cover", "blur_bg", "center", false, true},
        {"contain", "document", "center", false, true},
    };
    const std::string grade = plinvar::grade::filter_chain(plinvar::grade::plan("douyin", 20, 100));
    int index = 0;
    for (const auto& c : cases) {
        Clip clip = make_clip(index++, 0.5, 1.5);
        clip.reframe.fill = c.fill;
        clip.stabilize.on = c.stab;
        const fs::path out = m.work / ("seg_" + c.name + ".mp4");
        r::render_clip(clip, c.still ? m.still : m.video, out, OW, OH, FPS, 0.0, grade);
        auto p = ff::probe(out);
        EXPECT_EQ(p.display_size(), std::make_pair(OW, OH)) << c.name;
        EXPECT_NEAR(p.duration, 1.0, 0.1) << c.name;
    }
    // The analysis landed in the awkward folder and the transform read it.
    Clip stab = make_clip(0, 0.5, 1.5);
    stab.stabilize.on = true;
    EXPECT_TRUE(fs::exists(r::stab_file(stab, m.video, m.work, 0.0)));
    EXPECT_NE(r::stabilize_prefix(stab, m.video, m.work).find("vidstabtransform=input="), std::string::npos);
}

TEST(Segment, LengthFollowsTailSpeedAndStillFloor) {
    Media& m = media();
    struct Case {
        const char* what;
        double in, out, speed, tail;
        bool still;
        double want;
    };
    const Case cases[] = {
        {"plain", 0.0, 1.0, 1.0, 0.0, false, 1.0},
        // 1 s of timeline at speed 2 plus a 0.5 s tail: 3 s of source read.
        // (12.5 frames of tail at 25 fps round up to 13.)
        {"tail at speed 2", 0.0, 2.0, 2.0, 0.5, false, 1.52},
        {"negative tail", 0.0, 1.0, 1.0, -1.0, false, 1.0},
        {"short still", 0.0, 0.2, 1.0, 0.0, true, 0.4},
    };
    int index = 10;
    for (const auto& c : cases) {
        Clip clip = make_clip(index++, c.in, c.out);
        clip.speed = c.speed;
        clip.audio.use_source = true;
        const fs::path out = m.work / ("len_" + std::to_string(index) + ".mp4");
        r::render_clip(clip, c.still ? m.still : m.video, out, OW, OH, FPS, c.tail);
        EXPECT_NEAR(ff::probe(out).duration, c.want, 0.1) << c.what;
        EXPECT_DOUBLE_EQ(r::segment_length(clip, c.still ? m.still : m.video, c.tail, FPS), c.want);
    }
}

namespace {

// The number of every picture of a numbered video's segment.
std::vector<long long> picture_numbers(const fs::path& seg) {
    std::vector<long long> out;
    for (const auto& p : plinvar::testing::numbered_pictures({"-i", seg.string()})) out.push_back(p.number);
    return out;
}

// Camcorder streams: B-frames, AC-3, a key picture every `gop` pictures only.
std::vector<std::string> ts_encode(int gop) {
    return {"-c:v",
            "libx264",
            "-bf",
            "2",
            "-g",
            std::to_string(gop),
            "-keyint_min",
            std::to_string(gop),
            "-sc_threshold",
            "0",
            "-c:a",
            "ac3",
            "-f",
            "mpegts"};
}

// A clip in `dir` whose every picture shows its number.
fs::path numbered_clip(const fs::path& dir, const char* name, double seconds, int fps, std::vector<std::string> encode,
                       double delay = 0.0, bool vfr = false) {
    plinvar::testing::NumberedOptions opt;
    opt.fps = fps;
    opt.encode = std::move(encode);
    opt.picture_delay = delay;
    opt.vfr = vfr;
    return plinvar::testing::make_numbered_clip(dir / name, seconds, opt);
}

// Numbered sources by the name the rows give, one per container the analysis
// takes. The transport streams' sound leads their picture by a few ms, as every
// TS with sound does; the Matroska and WebM pictures start 20 ms late.
std::map<std::string, fs::path> numbered_sources(const fs::path& dir) {
    const std::vector<std::string> h264{"-c:v", "libx264", "-c:a", "aac"};
    return {
        {"mp4", numbered_clip(dir, "tall.mp4", 3.0, 25, h264)},
        {"mp4 30", numbered_clip(dir, "tall30.mp4", 3.0, 30, h264)},
        {"ts 50", numbered_clip(dir, "gop50.mts", 4.0, 25, ts_encode(50))},
        {"ts 250", numbered_clip(dir, "gop250.mts", 4.0, 25, ts_encode(250))},
        {"ts 30", numbered_clip(dir, "gop50_30.mts", 3.3, 30, ts_encode(50))},
        {"m2ts", numbered_clip(dir, "cam.m2ts", 3.3, 30, ts_encode(50))},
        {"mpeg-2",
         numbered_clip(dir, "mpeg2.ts", 4.0, 25, {"-c:v", "mpeg2video", "-q:v", "2", "-c:a", "mp2", "-f", "mpegts"})},
        {"mkv",
         numbered_clip(dir, "late.mkv", 3.3, 30, {"-c:v", "libx264", "-bf", "2", "-g", "30", "-c:a", "aac"}, 0.02)},
        {"webm",
         numbered_clip(dir, "late.webm", 3.3, 30,
                       {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", "30", "-c:a", "libopus"},
                       0.02)},
        {"avi",
         numbered_clip(dir, "cam.avi", 3.3, 30, {"-c:v", "mpeg4", "-q:v", "2", "-g", "30", "-c:a", "libmp3lame"})},
        {"hevc", numbered_clip(dir, "hevc.mp4", 3.3, 30,
                               {"-c:v", "libx265", "-x265-params", "log-level=none", "-g", "30", "-c:a", "aac"})},
        {"vfr", numbered_clip(dir, "vfr.mp4", 2.5, 30, h264, 0.0, true)},
        {"mp4 tb30",
         numbered_clip(dir, "tb30.mp4", 3.3, 30, {"-c:v", "libx264", "-c:a", "aac", "-video_track_timescale", "30"})},
        {"mp4 late",
         numbered_clip(dir, "offset.mp4", 3.3, 30, {"-c:v", "libx264", "-c:a", "aac", "-output_ts_offset", "10"})},
        {"m2v", numbered_clip(dir, "bare.m2v", 3.3, 30,
                              {"-c:v", "mpeg2video", "-q:v", "2", "-g", "15", "-an", "-f", "mpeg2video"})},
        {"still", plinvar::testing::make_still_image(dir / "tall.png", "320x568")},
    };
}

struct FrameCase {
    const char* what;
    std::string src, fill;
    double in, out, speed, tail;
    bool own_sound;
    long long frames;  // at 30 fps
};

Clip frame_clip(const FrameCase& c, int index) {
    Clip clip = make_clip(index, c.in, c.out);
    clip.reframe.fill = c.fill;
    clip.speed = c.speed;
    clip.audio.use_source = c.own_sound;
    return clip;
}

// Frame k shows the last picture that started by in + k * speed / 30
// (times kept to the millisecond: within half of one counts as by).
std::vector<long long> pictures_shown(const FrameCase& c, const std::vector<double>& t) {
    std::vector<long long> want;
    for (long long k = 0; k < c.frames; ++k) {
        const double at = c.in + static_cast<double>(k) * c.speed / 30.0 + 0.0005;
        want.push_back(std::max<long long>(0, std::upper_bound(t.begin(), t.end(), at) - t.begin() - 1));
    }
    return want;
}

// Renders the row at 30 fps and checks its frame count, its sound's length
// and, for a video, the picture each frame shows. `times` keeps each source's
// picture times, read once.
void check_frames(const FrameCase& c, const Clip& clip, const fs::path& src, const fs::path& out,
                  std::map<std::string, std::vector<double>>& times) {
    EXPECT_EQ(r::segment_frames(clip, src, c.tail, 30), c.frames);
    r::render_clip(clip, src, out, 180, 320, 30, c.tail);
    const auto [frames, sound] = frames_and_sound(out);
    EXPECT_EQ(frames, c.frames);
    EXPECT_NEAR(sound, c.frames / 30.0, 0.025);
    if (c.src == "still") return;
    if (!times.count(c.src)) times[c.src] = plinvar::testing::picture_times(src);
    EXPECT_EQ(picture_numbers(out), pictures_shown(c, times[c.src]));
}

}  // namespace

// Every segment holds exactly the frames its stretch of timeline covers, and
// sound just as long, whatever fills the frame and wherever the clip starts;
// each frame shows the source picture on screen at that moment of the clip
// (the first one the picture whose time span holds the in-point), in every
// container the analysis takes.
TEST(Segment, FrameCountIsExact) {
    TempDir dir("render-frames");
    const std::map<std::string, fs::path> sources = numbered_sources(dir.path());
    const FrameCase cases[] = {
        {"blur, whole file", "mp4", "blur_bg", 0.0, 3.0, 1.0, 0.0, true, 90},
        {"blur, mid-GOP in-point", "mp4", "blur_bg", 0.53, 2.33, 1.0, 0.0, false, 54},
        {"crop, not whole frames", "mp4", "crop_only", 0.37, 1.6, 1.0, 0.0, true, 37},
        {"colour bar", "mp4", "color_bar", 1.0, 2.0, 1.0, 0.0, false, 30},
        {"faster", "mp4", "blur_bg", 0.2, 2.0, 1.5, 0.0, true, 36},
        {"slower", "mp4", "blur_bg", 0.3, 1.0, 0.5, 0.0, true, 42},
        {"tail inside the file", "mp4", "blur_bg", 0.5, 1.5, 1.0, 0.4, true, 42},
        {"tail past the file's end", "mp4", "blur_bg", 2.0, 3.0, 1.0, 0.4, true, 42},
        // 1.37 s lies in picture 41's span [1.367, 1.400).
        {"in-point between two pictures", "mp4 30", "crop_only", 1.37, 2.0, 1.0, 0.0, true, 19},
        {"H.264 in TS, GOP 50, mid-GOP in-point", "ts 50", "blur_bg", 1.33, 3.5, 1.0, 0.0, true, 65},
        {"H.264 in TS, GOP 50, across a key picture", "ts 50", "crop_only", 0.77, 2.61, 1.0, 0.0, false, 55},
        {"H.264 in TS, GOP 250, mid-GOP in-point", "ts 250", "blur_bg", 2.37, 3.9, 1.0, 0.3, true, 55},
        {"MPEG-2 in TS", "mpeg-2", "blur_bg", 1.515, 3.0, 1.0, 0.0, true, 45},
        // 30 fps sources: the in-point 1.37 shows picture 41, 0.5 picture 15.
        {"H.264 in TS at 30, in-point between two pictures", "ts 30", "crop_only", 1.37, 2.5, 1.0, 0.0, true, 34},
        {"H.264 in TS at 30, from the start", "ts 30", "crop_only", 0.0, 0.8, 1.0, 0.0, true, 24},
        {"H.264 in TS at 30, across a key picture", "ts 30", "blur_bg", 0.5, 2.2, 1.0, 0.0, true, 51},
        {"M2TS", "m2ts", "crop_only", 1.37, 3.2, 1.0, 0.0, true, 55},
        {"Matroska", "mkv", "crop_only", 0.5, 1.87, 1.0, 0.0, true, 41},
        {"WebM", "webm", "crop_only", 1.37, 2.9, 1.0, 0.0, true, 46},
        {"AVI", "avi", "crop_only", 1.37, 2.8, 1.0, 0.0, true, 43},
        // A time base one picture long: 3.03 lies in picture 90's span, and
        // the read starting 0.5 s earlier (2.53) is seeked to a whole tick.
        {"AVI, in-point past the middle of a picture", "avi", "crop_only", 3.03, 3.3, 1.0, 0.0, true, 8},
        {"MP4 timed in whole pictures", "mp4 tb30", "blur_bg", 2.03, 3.0, 1.0, 0.0, true, 29},
        {"HEVC in MP4", "hevc", "crop_only", 1.37, 2.6, 1.0, 0.0, true, 37},
        {"VFR MP4", "vfr", "crop_only", 0.45, 1.95, 1.0, 0.0, true, 45},
        // Times from 10 s on, behind an empty edit.
        {"MP4 starting late", "mp4 late", "crop_only", 1.37, 3.2, 1.0, 0.0, true, 55},
        // A bare stream states no start and no length: its first picture
        // decodes one picture in, and it runs past the 3 s a still stands for.
        {"bare MPEG-2, from the start", "m2v", "blur_bg", 0.0, 1.0, 1.0, 0.0, false, 30},
        {"bare MPEG-2, past 3 s", "m2v", "crop_only", 2.03, 3.2, 1.0, 0.0, false, 35},
        {"still, Ken Burns", "still", "blur_bg", 0.0, 1.0, 1.0, 0.0, false, 30},
        {"still, not whole frames", "still", "crop_only", 0.0, 0.71, 1.0, 0.3, false, 30},
        {"still under the floor", "still", "color_bar", 0.0, 0.2, 1.0, 0.0, false, 12},
    };
    std::map<std::string, std::vector<double>> times;
    int index = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Clip clip = frame_clip(c, index++);
        check_frames(c, clip, sources.at(c.src), dir / ("f" + std::to_string(index) + ".mp4"), times);
    }
}

TEST(Segment, SoundIsOwnOrSilentStereo) {
    Media& m = media();
    Clip clip = make_clip(20, 0.0, 1.0);
    clip.audio.use_source = true;
    const fs::path own = m.work / "own.mp4", mute = m.work / "mute_seg.mp4";
    r::render_clip(clip, m.video, own, OW, OH, FPS);
    r::render_clip(clip, m.mute, mute, OW, OH, FPS);
    EXPECT_EQ(audio_layout(own), "48000,2");
    EXPECT_EQ(audio_layout(mute), "48000,2");
    EXPECT_GT(ff::loudness(own).value_or(-99), -40.0);
    auto silent = ff::loudness(mute);
    EXPECT_TRUE(!silent || *silent < -60.0);
}

TEST(Segment, StabilisationAnalysisIsCachedAndDroppedOnFailure) {
    Media& m = media();
    TempDir work("render-stab");
    Clip clip = make_clip(3, 0.0, 1.0);
    clip.stabilize.on = true;
    const std::string first = r::stabilize_prefix(clip, m.video, work.path());
    ASSERT_FALSE(first.empty());
    const fs::path trf = r::stab_file(clip, m.video, work.path(), 0.0);
    const auto stamp = fs::last_write_time(trf);
    EXPECT_EQ(r::stabilize_prefix(clip, m.video, work.path()), first);
    EXPECT_EQ(fs::last_write_time(trf), stamp);  // no second analysis

    // The name changes with the in-point and the span.
    Clip later = clip;
    later.in_ = 0.5;
    later.out = 1.5;
    EXPECT_NE(r::stab_file(later, m.video, work.path(), 0.0), trf);
    EXPECT_NE(r::stab_file(clip, m.video, work.path(), 0.5), trf);

    // A broken analysis file breaks the stabilised render: the clip is
    // rendered again without it and the clip's analysis files are gone.
    std::ofstream(trf, std::ios::binary | std::ios::trunc) << std::string(200, 'x');
    const fs::path out = work / "seg.mp4";
    r::render_clip(clip, m.video, out, OW, OH, FPS);
    EXPECT_TRUE(ff::verify_clip(out, 1.0).empty());
    for (const auto& e : fs::directory_iterator(work.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("stab_003_")) << e.path();

    // Under 64 bytes: not used, deleted.
    std::ofstream(trf, std::ios::binary) << std::string(63, 'x');
    EXPECT_EQ(r::stabilize_prefix(clip, m.video, work.path()), "");
    EXPECT_FALSE(fs::exists(trf));
}

TEST(Segment, StabilisedClipIsTheSameWhateverTheAnalysisThreads) {
    // A shaky picture: the test pattern moved by an uneven offset per picture.
    TempDir dir("render-stab-twice");
    plinvar::testing::VideoOptions shaky;
    shaky.audio = false;
    shaky.vfilter = "crop=400:220:x='40+30*sin(n*1.7)+10*random(1)':y='25+20*cos(n*2.3)'";
    const fs::path src = plinvar::testing::make_test_video(dir / "shaky.mp4", 6.0, "480x270", shaky);
    Clip clip = make_clip(2, 0.5, 5.5);
    clip.stabilize.on = true;
    // The analysis measures on as many threads as the library is allowed;
    // one run on one thread, one on four, each in a fresh work folder.
    auto render = [&](const std::string& threads) {
        plinvar::testing::ScopedEnv env;
        env.set("OMP_NUM_THREADS", threads);
        const fs::path work = dir / ("work" + threads);
        const fs::path out = r::render_clip(clip, src, work / "seg.mp4", 400, 224, FPS);
        const auto pictures =
            ff::run({ff::FFMPEG(), "-v", "error", "-i", out.string(), "-map", "0:v", "-f", "framemd5", "-"});
        return std::make_pair(plinvar::files::read_bytes(r::stab_file(clip, src, work, 0.0)), pictures.out);
    };
    const auto [one_trf, one_pictures] = render("1");
    const auto [four_trf, four_pictures] = render("4");
    EXPECT_EQ(one_trf, four_trf);
    EXPECT_EQ(one_pictures, four_pictures);
    EXPECT_GT(std::count(one_pictures.begin(), one_pictures.end(), '\n'), 120);
}

TEST(Segment, FailedRenderSaysWhyAndLeavesNoFile) {
    Media& m = media();
    Clip clip = make_clip(4, 10.0, 11.0);  // past the end of a 3 s source
    const fs::path out = m.work / "broken.mp4";
    std::ofstream(out) << "stale";
    try {
        r::render_clip(clip, m.video, out, OW, OH, FPS);
        FAIL() << "no error";
    } catch (const ff::FfmpegError& e) {
        EXPECT_EQ(std::string(e.what()), "片段 #4（src，10.00–11.00s）渲染失败：出点 11.000s 超出源文件时长 3.000s");
    }
    EXPECT_FALSE(fs::exists(out));
}

TEST(Segment, NameCoversWhatMakesTheSegment) {
    Media& m = media();
    Clip base = make_clip(7, 0.0, 1.0);
    const std::string name = r::segment_name(base, m.video, OW, OH, FPS, 0.0, "");
    EXPECT_EQ(name.rfind("seg_007_", 0), 0u);
    EXPECT_EQ(r::segment_name(base, m.video, OW, OH, FPS, 0.0, ""), name);
    auto changed = [&](auto edit, double tail = 0.0, std::string grade = "", int ow = OW) {
        Clip c = base;
        edit(c);
        return r::segment_name(c, m.video, ow, OH, FPS, tail, grade);
    };
    auto same = [](Clip&) {};
    EXPECT_NE(changed([](Clip& c) { c.in_ = 0.5; }), name);
    EXPECT_NE(changed([](Clip& c) { c.speed = 1.5; }), name);
    EXPECT_NE(changed([](Clip& c) { c.reframe.zoom = 1.2; }), name);
    EXPECT_NE(changed([](Clip& c) { c.stabilize.on = true; }), name);
    EXPECT_NE(changed([](Clip& c) { c.audio.use_source = true; }), name);
    EXPECT_NE(changed(same, 0.5), name);
    EXPECT_NE(changed(same, 0.0, "eq=saturation=1.2"), name);
    EXPECT_NE(changed(same, 0.0, "", 180), name);
    EXPECT_NE(r::segment_name(base, m.mute, OW, OH, FPS, 0.0, ""), name);
}
