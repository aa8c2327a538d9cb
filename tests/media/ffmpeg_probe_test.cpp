/*
 * Checks how ffprobe's answer for a file turns into an ff::Probe, at two levels. The ProbeReading
 * tests hand JSON text straight to read_probe, mostly through the read helper, so the files they
 * name need not exist. The ProbeFiles tests generate real clips in a temporary directory and probe
 * those. The last of them reads the same clips both in this process and with the tool and expects
 * equal results. Some of these tests change state the whole process shares (the working directory,
 * the in-process switch, the interrupt request) and must put it back for whatever runs next.
 */
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/json.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_span.hpp"
#include "support/media_gen.hpp"

namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;
using plinvar::testing::TempDir;

namespace {

// An ffprobe document with one video stream built from `video` (a JSON object
// text's members) and a format object from `format`.
ff::Probe read(const std::string& video, const std::string& format = R"("duration": "2.0")",
               const std::string& path = "clip.mp4") {
    // The comma goes in only when there are members to follow it, as JSON allows none before a
    // closing brace. With both texts empty the document is {"streams": [{"codec_type": "video"}],
    // "format": {}}.
    std::string doc = R"({"streams": [{"codec_type": "video")" + (video.empty() ? "" : ", " + video) +
                      R"(}], "format": {)" + format + "}}";
    return ff::read_probe(path, {doc, ""});
}

}  // namespace

// The rate is rounded: 30000/1001 is 29.97003, yet exactly 29.97 is expected. Text that gives no
// usable fraction (zero over zero, no slash, letters, empty, or the field left out) reads as 0 and
// does not throw.
TEST(ProbeReading, FrameRates) {
    struct Case {
        const char* video;
        double fps;
    };
    const Case cases[] = {
        {R"("avg_frame_rate": "30000/1001")", 29.97},
        {R"("avg_frame_rate": "25/1")", 25.0},
        {R"("avg_frame_rate": "0/0")", 0.0},
        {R"("avg_frame_rate": "25")", 0.0},
        {R"("avg_frame_rate": "x/2")", 0.0},
        {R"("avg_frame_rate": "")", 0.0},
        {"", 0.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(read(c.video).fps, c.fps) << c.video;
}

// The shape of a stored pixel, and whether pictures come at their own pace
// (a mean rate well below the rate every time fits, a field rate aside).
TEST(ProbeReading, SampleAspectAndPace) {
    struct Case {
        const char* video;
        int sar_num, sar_den;
        bool variable;
    };
    // Aspects come out in lowest terms, so 128:90 is halved to 64:45, and unusable ones fall back
    // to 1:1. For the pace, 1620/107 is about 15.14 against 30, close to half but not half, and
    // counts as variable. A mean of exactly half, as 30000/1001 is of 60000/1001, does not. A mean
    // of 0/0 gives nothing to compare and stays false.
    const Case cases[] = {
        {R"("sample_aspect_ratio": "4:3")", 4, 3, false},
        {R"("sample_aspect_ratio": "128:90")", 64, 45, false},
        {R"("sample_aspect_ratio": "0:1")", 1, 1, false},
        {R"("sample_aspect_ratio": "N/A")", 1, 1, false},
        {R"("sample_aspect_ratio": "1:100")", 1, 1, false},  // no camera stores that
        {R"("sample_aspect_ratio": "-4:3")", 1, 1, false},
        {R"("avg_frame_rate": "1620/107", "r_frame_rate": "30/1")", 1, 1, true},
        {R"("avg_frame_rate": "30000/1001", "r_frame_rate": "30000/1001")", 1, 1, false},
        {R"("avg_frame_rate": "30000/1001", "r_frame_rate": "60000/1001")", 1, 1, false},  // 1080i
        {R"("avg_frame_rate": "0/0", "r_frame_rate": "25/1")", 1, 1, false},
    };
    for (const auto& c : cases) {
        const ff::Probe p = read(c.video);
        EXPECT_EQ(std::make_pair(p.sar_num, p.sar_den), std::make_pair(c.sar_num, c.sar_den)) << c.video;
        EXPECT_EQ(p.variable_rate, c.variable) << c.video;
    }
}

TEST(ProbeReading, RotationFromSideDataThenTag) {
    struct Case {
        const char* video;
        int rotation;
    };
    // The sign is dropped, not turned into the opposite direction: -90 gives 90, not 270. Whole
    // turns are taken off (450 gives 90) and fractions cut (89.9 gives 89). Among several side
    // data entries the last one with a rotation wins, and entries without one are passed over. A
    // side data rotation of 0 still lets the tag decide.
    const Case cases[] = {
        {R"("side_data_list": [{"rotation": -90}])", 90},
        {R"("side_data_list": [{"rotation": -270}])", 270},
        {R"("side_data_list": [{"rotation": 450}])", 90},
        {R"("side_data_list": [{"rotation": 89.9}])", 89},
        {R"("side_data_list": [{"rotation": 90}, {"other": 1}, {"rotation": 180}])", 180},
        {R"("side_data_list": [{"rotation": 0}], "tags": {"rotate": "270"})", 270},
        {R"("side_data_list": null, "tags": {"rotate": "-90"})", 90},
        {R"("tags": {"rotate": ""})", 0},
        {R"("tags": {})", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.video).rotation, c.rotation) << c.video;
}

TEST(ProbeReading, DurationSizeCodecBitrate) {
    auto p = read(R"("width": 1920, "height": 1080, "codec_name": "h264", "duration": "9.0")",
                  R"("duration": "12.34567", "bit_rate": "800000")");
    EXPECT_EQ(p.path, "clip.mp4");
    // Rounded to three decimals: 12.34567 becomes 12.346. The stream's 9.0 is ignored.
    EXPECT_DOUBLE_EQ(p.duration, 12.346);  // container first
    EXPECT_EQ(p.width, 1920);
    EXPECT_EQ(p.height, 1080);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.bitrate, 800000);
    EXPECT_FALSE(p.has_audio);

    struct Case {
        const char* video;
        const char* format;
        const char* path;
        double duration;
    };
    // The container's length is tried first, then the stream's, then STILL_DURATION. An empty text
    // counts as absent, and zero or a negative number does not count as a length. For Photo.PNG
    // the name decides, whatever the case of its letters, so even a stated 0.04 gives way.
    const Case cases[] = {
        {R"("duration": "4.5")", "", "clip.mp4", 4.5},  // stream when the container has none
        {R"("duration": "4.5")", R"("duration": "")", "clip.mp4", 4.5},
        {"", "", "clip.mp4", ff::STILL_DURATION},  // nothing known
        {"", R"("duration": "0.000000")", "clip.mp4", ff::STILL_DURATION},
        {"", R"("duration": "-1")", "clip.mp4", ff::STILL_DURATION},
        {"", R"("duration": "0.04")", "Photo.PNG", ff::STILL_DURATION},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(read(c.video, c.format, c.path).duration, c.duration) << c.video << c.format;
    }
    // Fields that are left out read as 0 or empty. That differs from a field that is there but
    // holds no number, which throws in the Errors test.
    auto bare = read("", "");
    EXPECT_EQ(bare.bitrate, 0);
    EXPECT_EQ(bare.codec, "");
    EXPECT_EQ(bare.width, 0);
}

// The file's time line starts at its first picture: sound muxed ahead of
// it lies before 0, and the container's length counts from the picture
// too. Where the picture stream ends is told from a file cut short.
TEST(ProbeReading, PictureStreamExtentInFileTime) {
    struct Case {
        const char* video;
        const char* format;
        std::optional<double> start, end;
        const char* origin;
        double duration;
    };
    // When the picture starts later than the container, the origin moves to the picture and the
    // length shrinks by the difference: with 1.9 against 1.4, 0.5 comes off 6.0 and leaves 5.5.
    // When it starts earlier, origin and length stay, and the picture begins below 0: 0.1 - 0.2 is
    // -0.1, and its 6.0 seconds end at 5.9. The end needs both a start and a length from the
    // stream itself, so a stream without a start time has neither, although its length is known.
    const Case cases[] = {
        {R"("start_time": "1.400000", "duration": "6.0")", R"("start_time": "1.400000")", 0.0, 6.0, "1.400000", 6.0},
        // A transport stream whose sound starts before its picture.
        {R"("start_time": "1.900000", "duration": "5.5")", R"("start_time": "1.400000")", 0.0, 5.5, "1.900000", 5.5},
        {R"("start_time": "0.500000")", R"("start_time": "0.000000")", 0.0, std::nullopt, "0.500000", 5.5},  // Matroska
        {R"("start_time": "0.200000", "duration": "3.0")", "", 0.0, 3.0, "", 6.0},  // no origin: the stream's own
        // A picture before the container's origin keeps the container's.
        {R"("start_time": "0.100000", "duration": "6.0")", R"("start_time": "0.200000")", -0.1, 5.9, "0.200000", 6.0},
        {R"("duration": "3.0")", R"("start_time": "0.0")", std::nullopt, std::nullopt, "0.0", 6.0},
        // An MP4 whose pictures start late, behind an empty edit: its
        // container counts the length from 0, not from its first time.
        {R"("start_time": "2.000000", "duration": "4.0")", R"("start_time": "2.000000")", 0.0, 4.0, "2.000000", 4.0},
        {R"("start_time": "N/A", "duration": "3.0")", R"("start_time": "0.0")", std::nullopt, std::nullopt, "0.0", 6.0},
    };
    for (const auto& c : cases) {
        // The container states 6.0 in every case, so any other expected duration comes from moving
        // the origin.
        const auto p = read(c.video, std::string(R"("duration": "6.0")") + (*c.format ? ", " : "") + c.format);
        // Fatal checks, because the dereferences below rely on both sides agreeing about which
        // values are present.
        ASSERT_EQ(p.picture_start.has_value(), c.start.has_value()) << c.video;
        ASSERT_EQ(p.picture_end.has_value(), c.end.has_value()) << c.video;
        if (c.start) {
            EXPECT_NEAR(*p.picture_start, *c.start, 1e-9) << c.video;
        }
        if (c.end) {
            EXPECT_NEAR(*p.picture_end, *c.end, 1e-9) << c.video;
        }
        // The origin is compared as text: it keeps the digits as the document wrote them, and is
        // empty when the container gives none.
        EXPECT_EQ(p.start_time, c.origin) << c.video;
        EXPECT_DOUBLE_EQ(p.duration, c.duration) << c.video;
    }
}

TEST(ProbeReading, AudioStreamsAndCoverPictures) {
    // This document has no format object at all, and reading it must still succeed.
    auto p = ff::read_probe(
        "song.m4a", {R"({"streams": [{"codec_type": "audio"}, {"codec_type": "video", "codec_name": "mjpeg"}]})", ""});
    EXPECT_TRUE(p.has_audio);
    EXPECT_EQ(p.codec, "mjpeg");  // a cover picture counts as the video stream
}

TEST(ProbeReading, Errors) {
    struct Case {
        const char* out;
        const char* err;
        const char* message;  // FfmpegError text, or "" for other kinds
    };
    const std::string long_err(300, 'e');
    // Output that is empty or only white space is reported with the error text, trimmed at both
    // ends, and never reaches the JSON parser. Output that parses but lists no video stream gets
    // the other message, whether streams holds only sound or is missing altogether.
    const Case cases[] = {
        {"", "  bad input\n", "ffprobe 读不出 a.mp4: bad input"},
        {" \n\t", "x", "ffprobe 读不出 a.mp4: x"},
        {R"({"streams": [{"codec_type": "audio"}]})", "", "a.mp4 没有视频轨"},
        {R"({"format": {}})", "", "a.mp4 没有视频轨"},
        {"{\n\n}\n", "", "a.mp4 没有视频轨"},
    };
    for (const auto& c : cases) {
        try {
            ff::read_probe("a.mp4", {c.out, c.err});
            // Reached only when nothing was thrown. It ends the whole test, so the cases after it
            // do not run. An exception of another kind is not caught here and fails the test
            // through googletest.
            FAIL() << c.out;
        } catch (const ff::FfmpegError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Only the first 200 characters of the error text, so a trailing status line is cut.
    try {
        ff::read_probe("a.mp4", {"", long_err + "\nffmpeg 退出码 1"});
        FAIL();
    } catch (const ff::FfmpegError& e) {
        EXPECT_EQ(std::string(e.what()), "ffprobe 读不出 a.mp4: " + std::string(200, 'e'));
    }
    // A document that does not parse, and a field that is not a number, are other kinds.
    EXPECT_THROW(ff::read_probe("a.mp4", {"{not json", ""}), plinvar::json::ParseError);
    EXPECT_THROW(read(R"("width": "wide")"), ff::NumberFormatError);
    // N/A is an error for the length, while the extent test above reads the same text in
    // start_time as no value.
    EXPECT_THROW(read("", R"("duration": "N/A")"), ff::NumberFormatError);
    EXPECT_THROW(read(R"("side_data_list": [{"rotation": "up"}])"), ff::NumberFormatError);
}

TEST(ProbeReading, DisplaySizeAndPortrait) {
    struct Case {
        int w, h, rotation;
        int dw, dh;
        bool portrait;
        int sar_num = 1, sar_den = 1;
    };
    // The steps run in order: widen by the pixel shape, swap the sides for a quarter turn, then
    // compare them. So 1440x1080 at 4:3 is 1920x1080, and turned by 90 it is 1080x1920. A width
    // that does not come out whole is brought to an even number: 720 * 40 / 33 is 872.7 and gives
    // 872. Equal sides count as portrait, judged on the shown size, so 1080x1080 at 4:3 becomes
    // 1440 wide and does not.
    const Case cases[] = {
        {1920, 1080, 90, 1080, 1920, true},
        {1920, 1080, 270, 1080, 1920, true},
        {1920, 1080, 180, 1920, 1080, false},
        {1920, 1080, 0, 1920, 1080, false},
        {1080, 1080, 0, 1080, 1080, true},
        {1080, 1920, 0, 1080, 1920, true},
        // Stored pixels that are not square: the width as shown.
        {1440, 1080, 0, 1920, 1080, false, 4, 3},  // HDV
        {720, 576, 0, 1024, 576, false, 64, 45},   // DV and DVD 16:9
        {720, 576, 0, 768, 576, false, 16, 15},    // PAL 4:3
        {720, 480, 0, 640, 480, false, 8, 9},      // NTSC 4:3
        {720, 480, 0, 872, 480, false, 40, 33},    // NTSC 16:9, to an even width
        {1440, 1080, 90, 1080, 1920, true, 4, 3},  // stretched, then turned
        {1080, 1080, 0, 1440, 1080, false, 4, 3},  // square as stored, wide as shown
    };
    for (const auto& c : cases) {
        // Filled by position: path, duration, width, height, fps, rotation, has_audio, codec,
        // bitrate. Moving one of these fields in Probe would shift the values here.
        ff::Probe p{"x", 1.0, c.w, c.h, 25.0, c.rotation, false, "h264", 0};
        p.sar_num = c.sar_num;
        p.sar_den = c.sar_den;
        EXPECT_EQ(p.display_size(), std::make_pair(c.dw, c.dh));
        EXPECT_EQ(p.is_portrait(), c.portrait);
    }
}

class ProbeFiles : public ::testing::Test {
protected:
    TempDir dir{"plinvar-probe"};
};

TEST_F(ProbeFiles, RotatedPortraitVideo) {
    plinvar::testing::VideoOptions opt;
    opt.rotation = 90;
    auto path = plinvar::testing::make_test_video(dir / "phone.mp4", 2.0, "160x90", opt);
    auto p = ff::probe(path);
    EXPECT_EQ(p.path, path.string());
    // Width and height stay as stored; the turn is kept apart in rotation and applied only by
    // display_size and is_portrait.
    EXPECT_EQ(p.width, 160);
    EXPECT_EQ(p.height, 90);
    EXPECT_EQ(p.rotation, 90);
    EXPECT_EQ(p.display_size(), std::make_pair(90, 160));
    EXPECT_TRUE(p.is_portrait());
    EXPECT_TRUE(p.has_audio);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_DOUBLE_EQ(p.fps, 25.0);
    // The container's length also covers the sound, which need not stop exactly with the last
    // picture, hence the tolerance. The stream's own length below is compared exactly.
    EXPECT_NEAR(p.duration, 2.0, 0.1);
    EXPECT_GT(p.bitrate, 0);
    // ffprobe prints the rotated stream's duration followed by an empty field.
    EXPECT_EQ(ff::video_duration(path), 2.0);
}

TEST_F(ProbeFiles, AudioOnlyStillAndNonMedia) {
    auto tone = plinvar::testing::make_sine_audio(dir / "tone.m4a", 1.5);
    try {
        ff::probe(tone);
        FAIL();
    } catch (const ff::FfmpegError& e) {
        EXPECT_EQ(std::string(e.what()), tone.string() + " 没有视频轨");
    }
    auto d = ff::audio_duration(tone);
    ASSERT_TRUE(d);
    EXPECT_NEAR(*d, 1.5, 0.1);
    // A missing video stream makes probe throw, but video_duration only returns no value. The same
    // split holds for the text file below, and audio_duration returns no value even for a path
    // that does not exist.
    EXPECT_FALSE(ff::video_duration(tone));

    auto still = plinvar::testing::make_still_image(dir / "pack.png", "120x80");
    auto p = ff::probe(still);
    EXPECT_EQ(p.width, 120);
    EXPECT_EQ(p.height, 80);
    EXPECT_DOUBLE_EQ(p.duration, ff::STILL_DURATION);
    EXPECT_FALSE(p.has_audio);

    auto text = dir / "notes.mp4";
    std::ofstream(text) << "this is not a video\n";
    EXPECT_THROW(ff::probe(text), ff::FfmpegError);
    EXPECT_FALSE(ff::video_duration(text));
    EXPECT_FALSE(ff::audio_duration(text));
    EXPECT_FALSE(ff::audio_duration(dir / "missing.mp4"));
}

TEST_F(ProbeFiles, VideoDurationReadsOnlyTheStream) {
    plinvar::testing::VideoOptions opt;
    opt.audio = false;
    auto mp4 = plinvar::testing::make_test_video(dir / "a.mp4", 2.0, "160x90", opt);
    EXPECT_EQ(ff::video_duration(mp4), 2.0);
    // Matroska keeps no per-stream duration: ffprobe prints N/A, so no value,
    // although the container knows its length.
    auto mkv = plinvar::testing::make_test_video(dir / "a.mkv", 2.0, "160x90", opt);
    EXPECT_FALSE(ff::video_duration(mkv));
    // The clip was made without sound, so this 2.0 is the container's length and not that of an
    // audio stream.
    EXPECT_EQ(ff::audio_duration(mkv), 2.0);
}

TEST_F(ProbeFiles, OddNamesAreReadAsPlainFiles) {
    plinvar::testing::VideoOptions opt;
    opt.audio = false;
    auto src = plinvar::testing::make_test_video(dir / "src.mp4", 1.0, "160x90", opt);
    // Passed bare, the first name looks like a command line option and the second like ffmpeg's
    // concat protocol. Only relative names show this, since an absolute path starts with a slash.
    fs::copy_file(src, dir / "-v.mp4");
    fs::copy_file(src, dir / "concat:src.mp4");
    auto still = plinvar::testing::make_still_image(dir / "shot%d.png", "64x48");

    // Relative names, as a caller may hold them.
    struct Cwd {
        // Taken when restore is built, so that must happen before the directory changes below. The
        // destructor then goes back however the test ends, and does so before the fixture's dir is
        // destroyed.
        fs::path old = fs::current_path();
        ~Cwd() { fs::current_path(old); }
    } restore;
    fs::current_path(dir.path());
    EXPECT_EQ(ff::probe("-v.mp4").width, 160);
    EXPECT_EQ(ff::probe("concat:src.mp4").duration, 1.0);
    EXPECT_EQ(ff::video_duration("-v.mp4"), 1.0);
    // A %d name would otherwise be read as a numbered sequence (shot0.png ...).
    EXPECT_EQ(ff::probe("shot%d.png").width, 64);
}

namespace {

// Every field of a probe, for comparing two whole.
std::string fields(const ff::Probe& p) {
    std::ostringstream o;
    // With 17 significant digits two different doubles never print alike, so equal texts mean
    // equal numbers.
    o.precision(17);
    // Optional values that are absent print as -1, and gaps goes in by its count. A field added to
    // Probe is compared only once it is added here as well.
    o << p.duration << '|' << p.width << 'x' << p.height << '|' << p.fps << '|' << p.rotation << '|' << p.has_audio
      << '|' << p.codec << '|' << p.bitrate << '|' << p.pix_fmt << '|' << p.time_base << '|' << p.start_time << '|'
      << p.container_start << '|' << p.format_name << '|' << p.color_range << '|' << p.field_order << '|'
      << p.color_transfer << '|' << p.color_primaries << '|' << p.color_space << '|' << p.video_streams << '|'
      << p.audio_streams << '|' << p.picture_start.value_or(-1) << '|' << p.picture_end.value_or(-1) << '|'
      << p.stated_duration.value_or(-1) << '|' << p.sar_num << ':' << p.sar_den << '|' << p.variable_rate << '|'
      << p.gaps.size() << '|' << p.joined_bytes.value_or(-1);
    return o.str();
}

}  // namespace

TEST_F(ProbeFiles, ReadHereAsTheToolReadsIt) {
    namespace gen = plinvar::testing;
    // Makes a one-second clip from the default options after set has changed them, so a clip
    // differs from plain only in what its own lambda names.
    auto video = [&](const std::string& name, auto&& set) {
        gen::VideoOptions opt;
        set(opt);
        return gen::make_test_video(dir / name, 1.0, "160x90", opt);
    };
    const auto plain = video("plain.mp4", [](auto&) {});
    const auto turned = video("turned.mp4", [](auto& o) { o.rotation = 270; });
    const auto stretched = video("stretched.mp4", [](auto& o) { o.vfilter = "setsar=4/3"; });
    const auto silent = video("silent.mov", [](auto& o) { o.audio = false; });
    const auto full = video("full.mp4", [](auto& o) { o.pix_fmt = "yuvj420p"; });
    const auto tagged = video("tagged.mp4", [](auto& o) {
        // The colour tags and the comment must survive both ways of reading. The offset moves the
        // time stamps away from 0, and -g 6 asks for a key picture at least every 6 pictures, so
        // the key lists compared below hold more than one entry.
        o.encoder_args = {"-colorspace",
                          "bt709",
                          "-color_primaries",
                          "bt709",
                          "-color_trc",
                          "bt709",
                          "-metadata",
                          "COMMENT=made here",
                          "-output_ts_offset",
                          "1.5",
                          "-g",
                          "6"};
    });
    const auto part2 = video("part2.mp4", [](auto& o) { o.vcodec = "mpeg4"; });
    const auto hdr = gen::make_hdr_video(dir / "hlg.mov", 1.0, "arib-std-b67", "160x90");
    const auto woven = gen::make_interlaced_video(dir / "woven.mp4", 1.0, true, "160x96");
    // The index up front, the pictures cut off: the container states more than it holds.
    const auto whole = video("whole.mp4", [](auto& o) { o.encoder_args = {"-movflags", "+faststart"}; });
    std::string bytes = plinvar::files::read_bytes(whole);
    // Keeps the first three fifths, which works because the index sits at the front; at its usual
    // place at the end it would be cut away. The multiplication comes first, as 3 / 5 alone is 0
    // in integers.
    bytes.resize(bytes.size() * 3 / 5);
    plinvar::files::write_atomic(dir / "cut.mp4", bytes);
    const auto mkv = video("other.mkv", [](auto&) {});
    const auto still = gen::make_still_image(dir / "still.png", "64x48");

    struct Case {
        fs::path file;
        bool here;  // read in this process
    };
    // The MP4 and MOV files are expected to be read in this process. For the Matroska clip and the
    // PNG there is no document from here, and probe_uncached must still give the tool's answer
    // with the switch on.
    const std::vector<Case> cases{{plain, true}, {turned, true},          {stretched, true}, {silent, true},
                                  {full, true},  {tagged, true},          {part2, true},     {hdr, true},
                                  {woven, true}, {dir / "cut.mp4", true}, {mkv, false},      {still, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        EXPECT_EQ(ff::detail::probe_document_here(c.file).has_value(), c.here);
        // Off while the reference values are taken, or the in-process reading would be compared
        // with itself. Both sides use probe_uncached, since a cached answer could make them agree
        // without a second reading.
        ff::detail::allow_in_process_probe(false);
        const ff::Probe tool = ff::probe_uncached(c.file);
        const auto tool_packets = ff::video_frames(c.file);
        ff::detail::allow_in_process_probe(true);
        EXPECT_EQ(fields(ff::probe_uncached(c.file)), fields(tool));
        EXPECT_EQ(ff::video_frames(c.file), tool_packets);
        // The key pictures reads start from, as the tool's packet listing names them.
        const auto listing = ff::run({ff::FFPROBE(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      ff::detail::kPacketEntries, "-of", "csv=p=0", c.file.string()});
        const auto keys = ff::detail::key_packets_here(c.file);
        // Key pictures may be missing only for files not read here and for the cut one. Whenever a
        // list does come back, it has to match the tool's, the cut file included.
        EXPECT_TRUE(keys || !c.here || c.file.filename() == "cut.mp4");
        if (keys) {
            EXPECT_EQ(*keys, ff::detail::key_packets_of(ff::detail::parse_packets(listing.out), std::nullopt));
        }
    }

    // Ctrl-C stops the read and reaches the caller.
    plinvar::interrupt::request();
    // One request serves all three calls, so throwing must not use it up. These are non-fatal
    // checks, which lets a failure here still reach the clear below.
    EXPECT_THROW(ff::detail::probe_document_here(plain), plinvar::interrupt::Interrupted);
    EXPECT_THROW(ff::detail::packets_here(plain), plinvar::interrupt::Interrupted);
    EXPECT_THROW(ff::detail::key_packets_here(plain), plinvar::interrupt::Interrupted);
    // Without this the request would stay set and interrupt later tests that read files in the
    // same process.
    plinvar::interrupt::clear();
}
