// Sound mix, overlays and the final composite: graph texts first, then real
// ffmpeg runs on generated inputs.
#include <fstream>

#include <gtest/gtest.h>

#include "core/progress.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_frames.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/models_edl.hpp"
#include "render/grade.hpp"
#include "render/render_composite.hpp"
#include "render/render_segments.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

namespace r = plinvar::render;
namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;
namespace m = plinvar::models;
using plinvar::testing::put_file;
using plinvar::testing::TempDir;

namespace {

// One clip that plays the source from 0.0 to `seconds` and starts at 0.0 on the timeline, so the
// whole video is `seconds` long. The tests that need a plain length and no cuts build on this.
m::EDL edl_of(double seconds) {
    m::EDL e("p", "V001", "t");
    e.timeline.push_back(m::Clip(0, "hook", "S001", "src", 0.0, seconds, 0.0));
    return e;
}

using Steps = std::vector<std::string>;

// The filter of `graph` whose output is `label` (empty when none is).
std::string making(const Steps& graph, const std::string& label) {
    // The label is passed with its brackets, so "[vo0]" matches a whole output name at the end of
    // the text. When a filter has several outputs only its last one can be found: "[sc1]" finds
    // the asplit that ends in "[sc0][sc1]".
    for (const auto& f : graph)
        if (f.size() >= label.size() && f.ends_with(label)) return f;
    // The empty text holds no label or filter name, so the prefix and find checks of the callers
    // fail on it instead of passing by accident.
    return {};
}

// The picture stream's packets of a video as the tool lists them, with their
// checksums: equal lists are the same encoded pictures.
std::vector<std::string> video_packets(const fs::path& v) {
    // "-c copy" hands the encoded packets on without decoding, so framemd5 sums the encoder's
    // output itself. Two videos that merely look alike would still differ here.
    const auto r =
        ff::run({ff::FFMPEG(), "-v", "error", "-i", v.string(), "-map", "0:v", "-c", "copy", "-f", "framemd5", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines;
    // Lines that begin with "#" are framemd5's header; what remains is one line per packet, so the
    // size of the list is also the number of pictures.
    for (auto& line : plinvar::text::splitlines(r.out))
        if (!line.starts_with("#")) lines.push_back(line);
    return lines;
}

}  // namespace

// Runs overlay_step on a list with one unusable item and compares the whole text, since labels,
// input numbers and time windows depend on each other. Output labels count the overlays that are
// kept, while input numbers count only those that bring a file: the logo is the third kept overlay
// (ov3, v3) but reads input 1.
TEST(Overlays, CensorPatchesAndAssets) {
    TempDir dir("render-ov");
    // The upper-case ending must still be taken for a still picture: the expected inputs loop it
    // for a set time, while the gif is opened plainly.
    put_file(dir / "logo.PNG");
    put_file(dir / "clip.gif");
    m::EDL e = edl_of(4.0);
    // This file is never created, so the overlay must drop out without using up a label or an
    // input number: the blur after it is already v1.
    m::Overlay missing("sticker", 0, 1);
    missing.asset.path = (dir / "gone.png").string();
    m::Overlay blur("censor_patch", 0.5, 2);
    m::Overlay block("censor_patch", 1, 3);
    block.style = "brand_color_block";
    // The box is 0.001 of each side, about 1.08 by 1.92 pixels at 1080 x 1920. The expected
    // drawbox shows it grown to 8 x 8 around that spot, from x=107 and y=191.
    block.box = std::vector<double>{0.1, 0.1, 0.101, 0.101};
    m::Overlay logo("badge", 0, 4);
    logo.asset.path = (dir / "logo.PNG").string();
    logo.anchor = "center";
    m::Overlay gif("sticker", 2, 3);
    gif.asset.path = (dir / "clip.gif").string();
    // With its size cleared the gif is expected at the same 324 pixels wide as the logo, whose
    // size was never set; the -1 lets ffmpeg work out the height from the picture's shape.
    gif.size = {};
    e.overlays = {missing, blur, block, logo, gif};

    r::Chain chain;
    // The joined pictures are already input 0, so the first asset file must be numbered 1.
    // overlay_step adds to this chain in place rather than returning a new one.
    chain.inputs = {"-f", "concat", "-safe", "0", "-i", "concat.txt"};
    r::overlay_step(e, 1080, 1920, 30, chain, {dir.path()});
    // Each step reads the label the one before it wrote, [0:v] to v1 and on to v4, so later
    // overlays lie on top of earlier ones. The blurred patch ends at 634+444=1078 and
    // 1380+538=1918, just inside the frame.
    const Steps want{
        "[0:v]split=2[cp1a][cp1b];[cp1b]crop=444:538:634:1380,boxblur=luma_radius=25:luma_power=3:"
        "chroma_radius=25:chroma_power=3[cp1c];[cp1a][cp1c]overlay=634:1380:enable='between(t,0.500,"
        "2.000)'[v1]",
        "[v1]drawbox=x=107:y=191:w=8:h=8:color=black@0.95:t=fill:enable='between(t,1.000,3.000)'[v2]",
        "[1:v]scale=324:-1[ov3]",
        "[v2][ov3]overlay=(W-w)/2:(H-h)/2:enable='between(t,0.000,4.000)'[v3]",
        "[2:v]scale=324:-1[ov4]",
        "[v3][ov4]overlay=W-w-54:96:enable='between(t,2.000,3.000)'[v4]",
    };
    EXPECT_EQ(chain.filters, want);
    // The label moves along with the last overlay, so that a later step can go on from v4.
    EXPECT_EQ(chain.vlabel, "v4");
    // Expected paths are canonical because the resolved path is what reaches the command line; the
    // temporary folder may itself be reached through a link.
    const std::string logo_abs = fs::canonical(dir / "logo.PNG").string();
    const std::string gif_abs = fs::canonical(dir / "clip.gif").string();
    const Steps inputs{"-f",         "concat", "-safe", "0",     "-i", "concat.txt",       "-loop", "1",
                       "-framerate", "30",     "-t",    "4.000", "-i", "file:" + logo_abs, "-i",    "file:" + gif_abs};
    EXPECT_EQ(chain.inputs, inputs);
}

TEST(Overlays, AnchorsAndBlurRadius) {
    struct A {
        const char* anchor;
        const char *x, *y;
    };
    // The margins are a twentieth of each side: 1080/20=54 and 1920/20=96. An unknown anchor, as
    // in the last row, falls back to the top right corner.
    for (auto a : {A{"top_right", "W-w-54", "96"},
                   {"top_left", "54", "96"},
                   {"bottom_left", "54", "H-h-96"},
                   {"bottom_right", "W-w-54", "H-h-96"},
                   {"center", "(W-w)/2", "(H-h)/2"},
                   {"top_center", "(W-w)/2", "96"},
                   {"somewhere", "W-w-54", "96"}})
        EXPECT_EQ(r::anchor_xy(a.anchor, 1080, 1920), std::make_pair(std::string(a.x), std::string(a.y))) << a.anchor;
    struct B {
        int w, h, radius;
    };
    // The rows fit a quarter of the shorter side held between 1 and 25: 444/4=111 is cut to 25,
    // 40/4=10 stays, 8 x 400 gives 2 from the side of 8, and 2/4 is lifted to 1. boxblur refuses a
    // radius too big for the picture's planes, so the shorter side has to decide.
    for (auto b : {B{444, 538, 25}, {40, 40, 10}, {8, 8, 2}, {8, 400, 2}, {2, 2, 1}})
        EXPECT_EQ(r::censor_blur_radius(b.w, b.h), b.radius) << b.w << "x" << b.h;
}

// Sound files for the graph: two voice lines, music and an effect.
struct SoundFiles {
    // Must stay the first member: `concat` is initialised from it, and members are initialised in
    // the order they are declared.
    TempDir dir{"render-ag"};
    std::string root;
    // Only the path is needed, and the list itself is never written: audio_graph puts the name
    // into the inputs and these tests run no ffmpeg on it.
    fs::path concat = dir / "concat.txt";
    SoundFiles() {
        for (auto n : {"vo0.wav", "vo2.wav", "bgm.mp3", "fx.wav"}) put_file(dir / n);
        root = fs::canonical(dir.path()).string();
    }
};

// Goes from the barest graph to the full one. The first three calls show when the final chain
// normalises loudness; the last one mixes usable and unusable voice lines and effects to pin down
// the numbering.
TEST(AudioGraph, LabelsInputsAndSkippedItems) {
    const SoundFiles files;
    const TempDir& dir = files.dir;
    const std::string& root = files.root;
    const fs::path& concat = files.concat;
    m::EDL e = edl_of(3.0);
    // Padding first and trimming after gives exactly 3 s, whether the sound before it is too short
    // or too long. The resample comes last because loudnorm can put out a higher rate than it was
    // given.
    const std::string tail =
        "apad=whole_dur=3.000,atrim=0:3.000,asetpts=PTS-STARTPTS,loudnorm=I=-14.0:TP=-1.5:LRA=11,"
        "aresample=48000[aout]";

    // Nothing to add: the final chain alone on the picture's sound.
    auto g = r::audio_graph(e, concat, {dir.path()});
    EXPECT_EQ(g.filters, Steps{"[0:a]" + tail});
    // Silence with nothing over it is not normalised; with music it is.
    g = r::audio_graph(e, r::silence(3.0), {dir.path()});
    EXPECT_EQ(g.filters, Steps{"[0:a]apad=whole_dur=3.000,atrim=0:3.000,asetpts=PTS-STARTPTS,aresample=48000[aout]"});
    e.music.path = root + "/bgm.mp3";
    g = r::audio_graph(e, r::silence(3.0), {dir.path()});
    EXPECT_EQ(g.filters.back(), "[amix]" + tail);
    e.music.path.reset();

    // A start of 1.2349 s becomes a delay of 1234 ms, cut off and not rounded up, and the start of
    // -0.5 s becomes 0, as adelay takes no negative time.
    m::VoiceOver v0("a", 1.2349, 2), v1("b", 2, 3), v2("c", -0.5, 1);
    v0.path = root + "/vo0.wav";
    // Above the limit: the expected filter has atempo=2.000. The tempo of 1.004 further down is so
    // near to 1 that no atempo is written at all.
    v0.tempo = 3.0;
    // This file does not exist. The line is left out, but the others keep the number of their
    // place in the list, so the labels are vo0 and vo2 while their inputs are 1 and 2 without a
    // gap.
    v1.path = root + "/missing.wav";
    v2.path = root + "/vo2.wav";
    v2.tempo = 1.004;
    e.voiceover = {v0, v1, v2};
    e.music.path = root + "/bgm.mp3";
    // The first effect has no path and is skipped; the second keeps its place number, hence fx1,
    // and reads input 4, after the two voices and the music.
    e.sfx = {m::Sfx("", 1.0), m::Sfx(root + "/fx.wav", 2.0)};
    g = r::audio_graph(e, concat, {dir.path()});
    // The voice mix is padded to the full 3 s before it is split, so both the copy that is heard
    // and the copy that steers the compressor last as long as the video. normalize=0 keeps amix
    // from lowering each sound by the number of inputs. The music fade starts at 3.0-1.5=1.500.
    const Steps want{
        "[1:a]aresample=48000,atempo=2.000,loudnorm=I=-16.0:TP=-2:LRA=11,volume=0.0dB,"
        "adelay=1234|1234[vo0]",
        "[2:a]aresample=48000,loudnorm=I=-16.0:TP=-2:LRA=11,volume=0.0dB,adelay=0|0[vo2]",
        "[vo0][vo2]amix=inputs=2:duration=longest:normalize=0[vomix]",
        "[vomix]apad=whole_dur=3.000,atrim=0:3.000,asetpts=PTS-STARTPTS[vopad]",
        "[3:a]aresample=48000,atrim=0:3.000,asetpts=PTS-STARTPTS,volume=-18.0dB,"
        "afade=t=out:st=1.500:d=1.5[bgm]",
        "[vopad]asplit=2[sc0][sc1]",
        "[bgm][sc1]sidechaincompress=threshold=0.03:ratio=12:attack=20:release=350[bgmd]",
        "[sc0][bgmd][0:a]amix=inputs=3:duration=longest:dropout_transition=0:normalize=0[amix]",
        "[4:a]aresample=48000,volume=-18.0dB,adelay=2000|2000[fx1]",
        "[fx1]anull[fxmix]",
        "[amix][fxmix]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[awfx]",
        "[awfx]" + tail,
    };
    EXPECT_EQ(g.filters, want);
    // ffmpeg applies input options to the next "-i", so "-stream_loop -1" has to stand right
    // before the music; it must not end up looping a voice line or the effect.
    const Steps inputs{"-f",           "concat",
                       "-safe",        "0",
                       "-i",           concat.string(),
                       "-i",           "file:" + root + "/vo0.wav",
                       "-i",           "file:" + root + "/vo2.wav",
                       "-stream_loop", "-1",
                       "-i",           "file:" + root + "/bgm.mp3",
                       "-i",           "file:" + root + "/fx.wav"};
    EXPECT_EQ(g.inputs, inputs);
}

// Music without voice: the picture's sound steers the ducking; without
// ducking the music simply joins the mix; a fade of 0 lasts 0.01 s.
TEST(AudioGraph, MusicWithoutVoiceAndWithoutDucking) {
    const SoundFiles files;
    m::EDL e = edl_of(3.0);
    e.music.path = files.root + "/bgm.mp3";
    e.music.fade_out = 0;
    auto g = r::audio_graph(e, files.concat, {files.dir.path()});
    const std::string bgm = making(g.filters, "[bgm]");
    // rfind with position 0 can only match at the very start, so a result of 0 means "begins
    // with". The music is input 1 here, as there is no voice to take that number.
    EXPECT_EQ(bgm.rfind("[1:a]", 0), 0u) << bgm;
    // The start is taken from the fade as given, 3.0-0=3.000, and only the length is raised to
    // 0.01.
    EXPECT_NE(bgm.find("afade=t=out:st=3.000:d=0.01"), std::string::npos) << bgm;
    EXPECT_EQ(making(g.filters, "[sc1]").rfind("[0:a]asplit=2", 0), 0u) << "the picture's sound steers the ducking";
    EXPECT_NE(making(g.filters, "[bgmd]").find("[sc1]sidechaincompress="), std::string::npos);
    const std::string mixed = making(g.filters, "[amix]");
    // The picture's sound comes in through its copy [sc0], so the mix has two inputs and [0:a] is
    // not named a second time.
    EXPECT_EQ(mixed.rfind("[sc0][bgmd]amix=inputs=2:", 0), 0u) << mixed;
    e.music.ducking = false;
    m::VoiceOver v2("c", -0.5, 1);
    v2.path = files.root + "/vo2.wav";
    v2.tempo = 1.004;
    e.voiceover = {v2};
    g = r::audio_graph(e, files.concat, {files.dir.path()});
    const std::string voice = making(g.filters, "[vo0]");
    EXPECT_EQ(voice.rfind("[1:a]", 0), 0u) << voice;
    EXPECT_NE(voice.find("adelay=0|0"), std::string::npos) << "a line before 0 s starts at 0: " << voice;
    // A single line goes through anull instead of amix, which keeps the label [vomix] for the
    // steps after it whatever the number of lines.
    EXPECT_EQ(making(g.filters, "[vomix]"), "[vo0]anull[vomix]");
    for (const auto& f : g.filters) EXPECT_EQ(f.find("sidechaincompress"), std::string::npos) << f;
    EXPECT_EQ(making(g.filters, "[amix]").rfind("[0:a][bgm][vopad]amix=inputs=3:", 0), 0u)
        << "without ducking the music simply joins the mix";
}

// Three outcomes are told apart: a file under a root gives its canonical path, an absent path or
// file gives nullopt, so the item can be skipped, and an existing file outside the roots throws.
TEST(MediaPaths, OnlyInsideTheWorkspace) {
    TempDir inside("render-in"), outside("render-out");
    put_file(inside / "vo.wav");
    put_file(outside / "secret.wav");
    // The link's own name lies inside the root while its target does not, so the check has to
    // compare the path after links are followed.
    fs::create_symlink(outside / "secret.wav", inside / "link.wav");
    const r::MediaRoots roots{inside.path()};
    EXPECT_EQ(r::resolve_media((inside / "vo.wav").string(), roots), fs::canonical(inside / "vo.wav"));
    EXPECT_EQ(r::resolve_media((inside / "none.wav").string(), roots), std::nullopt);
    EXPECT_EQ(r::resolve_media(std::string(), roots), std::nullopt);
    EXPECT_EQ(r::resolve_media(std::nullopt, roots), std::nullopt);
    EXPECT_THROW(r::resolve_media((outside / "secret.wav").string(), roots), ff::FfmpegError);
    EXPECT_THROW(r::resolve_media((inside / "link.wav").string(), roots), ff::FfmpegError);
    // The text begins with the root's path and leaves it through "..", so a plain comparison of
    // prefixes would let it pass.
    EXPECT_THROW(r::resolve_media((inside / ".." / fs::path(outside.path()).filename() / "secret.wav").string(), roots),
                 ff::FfmpegError);
}

TEST(ConcatList, QuotesPathsAndRefusesLineBreaks) {
    TempDir dir("render-cl");
    // weakly_canonical, because these files are never created and canonical would throw on them.
    const std::string root = fs::weakly_canonical(dir.path()).generic_string();
    // The outpoint of 2.5 adds a line under its file, while 0 means the file plays to its end and
    // adds none. Inside single quotes the concat format has no escape, so the quote is closed,
    // written as \' and opened again.
    EXPECT_EQ(r::concat_list({dir / "a.mp4", dir / "it's.mp4"}, {2.5, 0}),
              "file '" + root + "/a.mp4'\noutpoint 2.500\nfile '" + root + "/it'\\''s.mp4'\n");
    // The list is read line by line, so a line break in a name would start an entry of its own. It
    // is refused rather than escaped.
    EXPECT_THROW(r::concat_list({dir / "a\nfile '/etc/passwd'.mp4"}), ff::FfmpegError);
}

// ---- real runs ----

namespace {

struct Inputs {
    TempDir dir{"render-comp"};
    fs::path work, seg1, seg2;
    Inputs() {
        // The quote, space, comma and brackets all mean something to a filter graph or a concat
        // list, so each run on this folder also tests the quoting of its paths.
        work = dir / "wo'rk, [x]";
        fs::create_directories(work);
        plinvar::testing::VideoOptions opt;
        opt.fps = 25;
        // The segments carry a silent sound track, so what the mix tests measure comes from the
        // voice and the music alone. Two segments of 1.5 s make the 3.0 s used by the timelines.
        opt.audio_source = "anullsrc=r=48000:cl=stereo";
        seg1 = plinvar::testing::make_test_video(work / "s1.mp4", 1.5, "320x180", opt);
        seg2 = plinvar::testing::make_test_video(work / "s2.mp4", 1.5, "320x180", opt);
    }
};

// Mean level (dB) of the 300 Hz band between t0 and t1.
double band_level(const fs::path& wav, double t0, double t1) {
    // volumedetect writes its result to the log at info level, so "-v error" would hide it. The
    // bandpass around 300 Hz lets the music's tone through and holds back the 1000 Hz voice.
    auto res = ff::run({ff::FFMPEG(), "-v", "info", "-ss", r::sec(t0), "-t", r::sec(t1 - t0), "-i", wav.string(), "-af",
                        "bandpass=f=300:width_type=q:w=4,volumedetect", "-f", "null", "-"});
    auto pos = res.err.find("mean_volume: ");
    if (pos == std::string::npos) return -999;
    // 13 is the length of "mean_volume: "; stod then reads the number and stops at the unit behind
    // it.
    return std::stod(res.err.substr(pos + 13));
}

}  // namespace

TEST(FinalMix, LengthLoudnessAndDucking) {
    Inputs in;
    m::EDL e = edl_of(3.0);
    const fs::path concat = in.work / "concat.txt";
    std::ofstream(concat) << r::concat_list({in.seg1, in.seg2});
    const fs::path voice = plinvar::testing::make_sine_audio(in.work / "vo.wav", 1.0, 1000.0);
    // At 1.3 s the music is shorter than the video, so there is sound to measure after 1.8 s only
    // if it is looped.
    const fs::path music = plinvar::testing::make_sine_audio(in.work / "bgm.wav", 1.3, 300.0, 4.0);
    // The line sounds from 0.2 to 1.2 s, so the first window, 0.5 to 1.1 s, lies wholly under the
    // voice. The second starts 0.6 s after it ends, which leaves the compressor's release of 350
    // ms time to pass.
    m::VoiceOver vo("hi", 0.2, 1.2);
    vo.path = voice.string();
    e.voiceover = {vo};
    e.music.path = music.string();
    e.music.gain_db = 0.0;
    // The fade begins at 2.9 s, after the second window has closed at 2.7 s, so it cannot lower
    // that reading.
    e.music.fade_out = 0.1;
    // A leftover from an earlier run must be replaced: this text has no duration, so the checks
    // below would fail on it.
    std::ofstream(in.work / "audio.wav") << "stale";

    const fs::path wav = r::build_audio(e, concat, in.work, {in.work});
    EXPECT_NEAR(ff::audio_duration(wav).value_or(0), 3.0, 0.002);
    EXPECT_NEAR(ff::loudness(wav).value_or(0), -14.0, 1.0);
    // The music sits lower under the voice than after it.
    EXPECT_LT(band_level(wav, 0.5, 1.1), band_level(wav, 1.8, 2.7) - 3.0);
}

TEST(FinalMix, SilenceStaysDigitalSilence) {
    TempDir dir("render-silent");
    const fs::path wav = r::build_audio(edl_of(3.0), r::silence(3.0), dir.path(), {dir.path()});
    EXPECT_NEAR(ff::audio_duration(wav).value_or(0), 3.0, 0.002);
    auto res = ff::run({ff::FFMPEG(), "-v", "info", "-i", wav.string(), "-af", "volumedetect", "-f", "null", "-"});
    // -91 dB is what volumedetect prints for 16-bit samples that are all zero, so any noise louder
    // than the last bit would show.
    EXPECT_NE(res.err.find("max_volume: -91"), std::string::npos) << res.err;
}

namespace {
// Hears the figures of the whole job.
struct MixFigures final : plinvar::progress::Sink {
    // The sink is installed by address, so it has to be taken out again before the object goes;
    // the destructor does that even when a check ends the test early.
    MixFigures() { plinvar::progress::install(this); }
    ~MixFigures() override { plinvar::progress::install(nullptr); }
    void overall(double f) override { figures.push_back(f); }
    std::vector<double> figures;
};
}  // namespace

// The mix ends long before the video's encode: were its figure the video's,
// the video would stand at its end through the whole encode.
TEST(FinalMix, IsNoFigureOfTheVideo) {
    TempDir dir("render-mix-figure");
    MixFigures heard;
    plinvar::progress::Parts whole(1);
    // Runs made while this object lives count towards part 0 of the whole. Without it the list
    // could stay empty for a reason that has nothing to do with the mix.
    const plinvar::progress::InPart in(whole, 0);
    r::build_audio(edl_of(3.0), r::silence(3.0), dir.path(), {dir.path()});
    EXPECT_TRUE(heard.figures.empty()) << ::testing::PrintToString(heard.figures);
    // A run of the video's own does count.
    ff::run({ff::FFMPEG(), "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10", "-t", "3", "-f", "null",
             "-"});
    // Shows that the sink was listening all along, which gives the empty list above its meaning.
    EXPECT_FALSE(heard.figures.empty());
}

TEST(FinalComposite, PatchesAssetSubtitlesGraphicAndTag) {
    Inputs in;
    m::EDL e = edl_of(3.0);
    const fs::path logo = plinvar::testing::make_still_image(in.work / "logo.png", "64x32");
    m::Overlay p40("censor_patch", 0, 3);  // grows to a 40 x 40 patch at 320 x 180
    p40.box = std::vector<double>{0.4, 0.4, 0.466, 0.517};
    m::Overlay p8("censor_patch", 0, 3);  // an 8 x 8 patch
    // The box is less than a pixel each way at 320 x 180 and grows to 8 x 8. With halved colour
    // planes that leaves 4 x 4 for the chroma blur, where boxblur takes a radius of 2 at most;
    // only a real run shows that the graph is accepted.
    p8.box = std::vector<double>{0.1, 0.1, 0.101, 0.101};
    m::Overlay asset("badge", 0.5, 2.5);
    asset.asset.path = logo.string();
    e.overlays = {p40, p8, asset};
    // Braces hold override tags in ASS, so this caption puts markup characters as well as Chinese
    // text through the subtitle file.
    e.captions = {m::Caption("你好 {\\b1}world", 0.2, 2.0)};
    r::Graphics gfx{{"drawbox=x=10:y=10:w=30:h=20:color=red:t=fill:enable='between(t,0,1)'"}, {}};
    const fs::path out = in.dir / "final.mp4";
    std::ofstream(out) << "old video";

    r::compose_final(e, {in.seg1, in.seg2}, in.work, out, 320, 180, 25, gfx, {});
    EXPECT_TRUE(ff::verify_clip(out, 3.0, 0.6).empty());
    auto tag =
        ff::run({ff::FFPROBE(), "-v", "error", "-show_entries", "format_tags=comment", "-of", "csv=p=0", out.string()});
    // csv=p=0 leaves out the section name, and strip removes the line end, so the bare tag is
    // compared.
    EXPECT_EQ(plinvar::text::strip(tag.out), "zorv-generated-ad");
    EXPECT_TRUE(fs::exists(in.work / "captions.ass"));
}

// The sound is rendered from the same segments, so the missing file already fails there and the
// message opens with the sound track's error. The old file at the output path must be gone too, or
// it could be taken for the new video.
TEST(FinalComposite, FailureIsReportedAndLeavesNoVideo) {
    Inputs in;
    m::EDL e = edl_of(3.0);
    const fs::path out = in.dir / "final.mp4";
    std::ofstream(out) << "old video";
    try {
        r::compose_final(e, {in.work / "missing.mp4"}, in.work, out, 320, 180, 25, {}, {});
        FAIL() << "no error";
    } catch (const ff::FfmpegError& err) {
        EXPECT_EQ(std::string(err.what()).rfind("音轨渲染失败：文件没生成\n", 0), 0u) << err.what();
    }
    EXPECT_FALSE(fs::exists(out));
}

TEST(FinalComposite, TailsAreTrimmedWhenSegmentsAreJustConcatenated) {
    TempDir dir("render-trim");
    plinvar::testing::VideoOptions red, blue;
    red.source = "color=c=red";
    blue.source = "color=c=blue";
    red.audio_source = blue.audio_source = "anullsrc=r=48000:cl=stereo";
    // The first segment carries a 0.5 s tail for a blend that did not happen.
    const fs::path a = plinvar::testing::make_test_video(dir / "a.mp4", 1.5, "64x36", red);
    const fs::path b = plinvar::testing::make_test_video(dir / "b.mp4", 1.5, "64x36", blue);
    m::EDL e("p", "V001", "t");
    // The first clip fills 0 to 1.0 s and the second starts at 1.0 s, although the first file runs
    // for 1.5 s.
    e.timeline = {m::Clip(0, "hook", "S1", "a", 0, 1.0, 0.0), m::Clip(1, "hook", "S2", "b", 0, 1.5, 1.0)};
    const fs::path out = dir / "out.mp4";
    // The last argument holds the end point of each segment: the first is cut at 1.0 s, and 0.0
    // leaves the second whole.
    r::compose_final(e, {a, b}, dir.path(), out, 64, 36, 25, {}, {}, {1.0, 0.0});
    const fs::path px = dir / "px.rgb";
    // At 1.2 s the picture is blue when the tail was cut and would still be red, up to 1.5 s, when
    // it was not. Scaling to 1 x 1 turns the frame into a single average colour.
    plinvar::testing::run_ffmpeg({"-ss", "1.2", "-i", out.string(), "-frames:v", "1", "-vf", "scale=1:1", "-pix_fmt",
                                  "rgb24", "-f", "rawvideo", px.string()},
                                 px);
    std::ifstream f(px, std::ios::binary);
    // Starts as zeros, so a failed read leaves blue at 0 and the check below fails.
    unsigned char rgb[3] = {};
    f.read(reinterpret_cast<char*>(rgb), 3);
    EXPECT_GT(rgb[2], 150) << "second clip not at its place";
    EXPECT_LT(rgb[0], 100);
}

// The grade's sharpening done on the joined pictures between two runs gives
// the video the one run gives, packet for packet:
// clips sharpened at different amounts, a tone-mapped source, a still that
// keeps its sharpening in its own chain and a clip with none.
TEST(FinalComposite, SharpeningAfterTheJoinGivesTheSameVideo) {
    TempDir dir("sharpen-join");
    const fs::path numbered = plinvar::testing::make_numbered_clip(dir / "n.mp4", 2.0);
    const fs::path hlg = plinvar::testing::make_hdr_video(dir / "hlg.mov", 1.5, "arib-std-b67");
    const fs::path still = plinvar::testing::make_still_image(dir / "pic.png", "120x160");
    const fs::path mix = plinvar::testing::make_sine_audio(dir / "mix.wav", 2.5);
    using plinvar::grade::Plan;
    const struct {
        fs::path src;
        double in, len;
        Plan grade;
        bool after;  // its sharpening can move after the join
    } clips[] = {
        {numbered, 0.1, 0.8, Plan{1.2, 1.1, 0.02, 0.7, false}, true},
        {hlg, 0.2, 0.7, Plan{1.05, 1.04, 0.0, 0.37, false}, true},
        {still, 0.0, 0.5, Plan{1.1, 1.06, 0.02, 0.5, false}, false},
        {numbered, 1.0, 0.5, Plan{1.1, 1.0, 0.0, 0.0, false}, false},
    };
    m::EDL e("p", "V001", "t");
    e.output.fps = 30;
    double at = 0.0;
    for (const auto& c : clips) {
        e.timeline.push_back(m::Clip(static_cast<int>(e.timeline.size()), "hook", "S001", c.src.filename().string(),
                                     c.in, c.in + c.len, at));
        at += c.len;
    }
    const auto captions = std::vector{m::Caption("你好 world", 0.2, 2.0)};
    const r::Graphics drawn{{"drawbox=x=10:y=10:w=30:h=20:color=red:t=fill:enable='between(t,0,1)'"}, {}};
    // The lambda below captures this and `e` by reference, so each round of the loop changes what
    // compose draws without passing it in.
    r::Graphics gfx;

    auto compose = [&](bool after, const std::string& name) {
        std::vector<r::ClipFeed> feeds;
        for (std::size_t i = 0; i < std::size(clips); ++i) {
            const auto& c = clips[i];
            const double amount = plinvar::grade::sharpening(c.grade);
            // Checks the table against the rule itself. If a clip stopped qualifying for the move,
            // both videos could be made the same way and the comparison would prove nothing.
            EXPECT_EQ(amount > 0 && r::sharpened_after_join(c.src, 180, 320), c.after) << i;
            const bool moved = after && c.after;
            // The sharpening goes either into the clip's own filter chain or into the feed's
            // `sharpen`. Leaving it in both would sharpen twice, in neither not at all.
            feeds.push_back(
                r::clip_feed(e.timeline[i], c.src, 180, 320, 30, 0.0, plinvar::grade::filter_chain(c.grade, !moved)));
            if (moved) feeds.back().sharpen = amount;
        }
        // A folder for each video keeps the working files of one run from being picked up by the
        // next.
        const fs::path work = dir / ("work-" + name);
        fs::create_directories(work);
        return r::compose_fed(e, feeds, work, dir / (name + ".mp4"), 180, 320, 30, gfx, {}, mix);
    };
    // Drawn over and bare: the second run draws on the relayed pictures.
    for (const bool bare : {false, true}) {
        e.captions = bare ? std::vector<m::Caption>{} : captions;
        gfx = bare ? r::Graphics{} : drawn;
        const std::string dress = bare ? "bare" : "drawn";
        const fs::path in_graph = compose(false, "one-" + dress);
        const fs::path relayed = compose(true, "two-" + dress);
        const auto want = video_packets(in_graph), got = video_packets(relayed);
        // 0.8+0.7+0.5+0.5 is 2.5 s, which at 30 pictures a second makes 75. The count also stops
        // two empty lists from passing as equal.
        EXPECT_EQ(want.size(), 75u) << dress;
        EXPECT_EQ(got, want) << dress;
    }
}

// Clips of one source that play in the order they lie in it go on from one
// decoder; the video is the one their own reads give, packet for packet,
// with the join's sharpening in the graph or between two runs, at any speed.
TEST(FinalComposite, ClipsReadByOneDecoderGiveTheSameVideo) {
    TempDir dir("joint-feeds");
    plinvar::testing::NumberedOptions opt;
    opt.size = "320x240";
    // Key frames may lie up to 1000 pictures apart, so a read that starts in the middle has to
    // decode from far back, which makes a wrong first picture more likely to show.
    opt.encode = {"-c:v", "libx264", "-g", "1000", "-c:a", "aac"};
    const fs::path numbered = plinvar::testing::make_numbered_clip(dir / "n.mp4", 4.0, opt);
    const fs::path other = plinvar::testing::make_test_video(dir / "o.mp4", 1.5, "320x240");
    const fs::path mix = plinvar::testing::make_sine_audio(dir / "mix.wav", 2.5);
    const struct {
        fs::path src;
        double in, len, speed;
    } clips[] = {
        {numbered, 0.8, 0.5, 1.0}, {other, 0.2, 0.5, 1.0},    {numbered, 2.0, 0.5, 1.5},
        {numbered, 3.3, 0.4, 1.0}, {numbered, 1.0, 0.4, 1.0},  // starts inside the first one's read: its own
    };
    m::EDL e("p", "V001", "t");
    e.output.fps = 30;
    double at = 0.0;
    for (const auto& c : clips) {
        // A clip's source range is its length on the timeline times its speed: the third takes 2.0
        // to 2.75 s of the source to fill 0.5 s at 1.5.
        m::Clip clip(static_cast<int>(e.timeline.size()), "hook", "S001", c.src.filename().string(), c.in,
                     c.in + c.len * c.speed, at);
        clip.speed = c.speed;
        e.timeline.push_back(clip);
        at += c.len;
    }
    const plinvar::grade::Plan grade{1.2, 1.1, 0.02, 0.7, false};
    auto compose = [&](bool joint, bool after, const std::string& name) -> fs::path {
        std::vector<r::ClipFeed> feeds;
        for (std::size_t i = 0; i < std::size(clips); ++i) {
            feeds.push_back(r::clip_feed(e.timeline[i], clips[i].src, 180, 320, 30, 0.0,
                                         plinvar::grade::filter_chain(grade, !after)));
            if (after) feeds.back().sharpen = plinvar::grade::sharpening(grade);
            // Without a source name a feed cannot be matched with others, so each clip is read on
            // its own; this gives the video the joint one is compared with.
            if (!joint) feeds.back().source.clear();
        }
        if (joint) {
            std::vector<std::pair<double, double>> spans;
            // These are the feeds that read `numbered`; feed 1 reads the other file. The spans in
            // the result count within this list, so 0, 1 and 2 stand for clips 0, 2 and 3.
            for (std::size_t i : {0, 2, 3, 4}) spans.emplace_back(feeds[i].from, feeds[i].length);
            const auto reads = ff::joint_reads(numbered, spans);
            if (reads.size() != 1) {
                ADD_FAILURE() << "clips read by " << reads.size() << " joint reads";
                return {};
            }
            // The fourth span starts at 1.0 s, before the first has ended at about 1.3 s, so it
            // must stay out of the shared read.
            EXPECT_EQ(reads.front().spans, (std::vector<std::size_t>{0, 1, 2}));
        }
        const fs::path work = dir / ("work-" + name);
        fs::create_directories(work);
        return r::compose_fed(e, feeds, work, dir / (name + ".mp4"), 180, 320, 30, r::Graphics{}, {}, mix);
    };
    for (const bool after : {false, true}) {
        const std::string how = after ? "relayed" : "in-graph";
        const auto want = video_packets(compose(false, after, "own-" + how));
        // 0.5+0.5+0.5+0.4+0.4 is 2.3 s, or 69 pictures at 30 a second. The sped-up clip counts
        // with its length on the timeline.
        EXPECT_EQ(want.size(), 69u) << how;
        EXPECT_EQ(video_packets(compose(true, after, "joint-" + how)), want) << how;
    }
}

// Either run failing fails the video with the tool's words and leaves no
// file; neither waits on the other.
TEST(FinalComposite, SharpeningRelayFailsWithEitherRun) {
    TempDir dir("sharpen-fail");
    const fs::path src = plinvar::testing::make_test_video(dir / "a.mp4", 1.5, "320x180");
    const fs::path mix = plinvar::testing::make_sine_audio(dir / "mix.wav", 1.0);
    m::EDL e = edl_of(1.0);
    e.output.fps = 30;
    struct Case {
        const char* what;
        std::vector<std::string> input;  // the feed's input, or its own when empty
        std::vector<std::string> graphics;
        const char* starts;
        const char* names;
    };
    // Each case breaks just one of the two runs. `starts` shows that the message names the right
    // step, and `names` that ffmpeg's own complaint about the file or filter is carried along.
    const std::vector<Case> cases = {
        {"the joining run cannot read its source",
         {"-i", (dir / "gone.mp4").string()},
         {},
         "合成失败：第一步（解码拼接画面）的 ffmpeg 出错退出（退出码 ",
         "gone.mp4"},
        {"the finishing run cannot build its graph",
         {},
         {"nosuchfilter=1"},
         "合成失败：第二步（编码成片）的 ffmpeg 出错退出（退出码 ",
         "nosuchfilter"},
    };
    for (const auto& c : cases) {
        r::ClipFeed feed = r::clip_feed(e.timeline[0], src, 180, 320, 30, 0.0, "");
        if (!c.input.empty()) feed.input = c.input;
        // An amount above 0 is what asks for sharpening after the join, and so for the two runs;
        // the feed's own chain is empty here.
        feed.sharpen = 0.5;
        const fs::path out = dir / "final.mp4";
        // Written anew for each case, so the check at the end shows that this failure removed the
        // file.
        std::ofstream(out) << "old video";
        try {
            r::compose_fed(e, {feed}, dir.path(), out, 180, 320, 30, r::Graphics{c.graphics, {}, "Arial"}, {}, mix);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ff::FfmpegError& err) {
            const std::string text = err.what();
            EXPECT_EQ(text.rfind(c.starts, 0), 0u) << c.what << ": " << text;
            EXPECT_NE(text.find(c.names), std::string::npos) << c.what << ": " << text;
        }
        EXPECT_FALSE(fs::exists(out)) << c.what;
    }
}
