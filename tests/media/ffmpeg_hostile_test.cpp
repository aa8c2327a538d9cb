// The media layer on damaged footage, hostile files and misbehaving tools.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_frames.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_scenes.hpp"
#include "support/media_gen.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_limit.hpp"

namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;
namespace gen = plinvar::testing;
using plinvar::testing::put_file;
using plinvar::testing::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a test cannot shorten or
// stretch a wait.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Returns the path, so a caller can write the tool and use it in one expression. The owner's
// execute bit is needed because the tools are started as programs, not handed to a shell.
fs::path script(const fs::path& p, const std::string& body) {
    put_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// Polls /proc until the process has no entry there or is a zombie. A zombie counts as gone: a
// killed process keeps its entry until its parent collects it, and that parent need not be this
// test. The limit is multiplied by slowness(), so slow runs get more time.
bool gone_within(pid_t pid, double seconds) {
    const auto t0 = Clock::now();
    while (seconds_since(t0) < seconds * plinvar::testing::slowness()) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return true;
        std::string all((std::istreambuf_iterator<char>(stat)), {});
        // The command name stands in parentheses and may itself hold spaces or a ')', so the last
        // ')' is the one to look for. The state letter comes two characters on: in "42 (sleep) Z
        // 1" the ')' is at 9 and the 'Z' at 11.
        auto close = all.rfind(')');
        if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Waits for a pid that another process writes. The shell creates the file before it writes to it,
// so an empty file just means another try. Returns 0 when the time runs out; callers must test for
// that before kill(), where 0 would mean the test's own process group.
pid_t read_pid(const fs::path& p, double wait = 5.0) {
    const auto t0 = Clock::now();
    while (seconds_since(t0) < wait * plinvar::testing::slowness()) {
        std::ifstream in(p);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Overwrites the 32-bit duration of the first `box` ("mvhd", "mdhd"), version 0.
void set_box_duration(const fs::path& p, const std::string& box, uint32_t value) {
    std::string data = plinvar::files::read_bytes(p);
    size_t at = data.find(box);
    // A failed ASSERT leaves only this helper, with the file unchanged; the calling test goes on.
    ASSERT_NE(at, std::string::npos) << box;
    // Version 1 boxes hold 64-bit times, which would put the duration at another offset and make
    // it eight bytes wide.
    ASSERT_EQ(data[at + 4], 0) << "version 1 box";
    size_t field = at + 4 + 4 + 4 + 4 + 4;  // version/flags, created, modified, time scale
    // MP4 numbers are big-endian, so the highest byte goes first: 0xFFFFFFF0 is written as FF FF
    // FF F0. The time scale before it stays as it was, so the value counts in the file's own
    // ticks.
    for (int k = 0; k < 4; ++k) data[field + k] = static_cast<char>((value >> (24 - 8 * k)) & 0xFF);
    put_file(p, data);
}

// Overwrites the Matroska segment's Duration (an 8-byte float in timestamp ticks).
void set_segment_duration(const fs::path& p, double ticks) {
    std::string data = plinvar::files::read_bytes(p);
    // The element's two-byte ID 44 89, then its size byte: 88 is a one-byte size of 8. Matching
    // the size as well makes sure that there are eight bytes to overwrite; a 4-byte float would
    // not be found.
    size_t at = data.find(std::string("\x44\x89\x88", 3));
    ASSERT_NE(at, std::string::npos) << "no Duration element";
    uint64_t bits;
    // memcpy takes over the double's bit pattern unchanged, which the loop then writes highest
    // byte first, as Matroska stores it.
    std::memcpy(&bits, &ticks, sizeof bits);
    for (int k = 0; k < 8; ++k) data[at + 3 + k] = static_cast<char>((bits >> (56 - 8 * k)) & 0xFF);
    put_file(p, data);
}

// Returns the message of the FfmpegError, or "" when the probe succeeds, so a file that is
// unexpectedly readable fails the caller's check of the message's opening. Exceptions of other
// types pass through.
std::string probe_error(const fs::path& p) {
    try {
        ff::probe(p);
    } catch (const ff::FfmpegError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// ---- probe ----

class DamagedFiles : public ::testing::Test {
protected:
    // The clip is made once and shared, so tests damage copies and leave clip_ as it is. They also
    // share the folder, so each test needs file names of its own.
    static void SetUpTestSuite() {
        dir_ = new TempDir("plinvar-damaged");
        gen::VideoOptions opt;
        opt.audio = false;
        clip_ = gen::make_test_video(*dir_ / "clip.mp4", 1.0, "160x90", opt);
    }
    static void TearDownTestSuite() { delete dir_; }
    static TempDir* dir_;
    static fs::path clip_;
    fs::path at(const std::string& name) const { return *dir_ / name; }
};
TempDir* DamagedFiles::dir_ = nullptr;
fs::path DamagedFiles::clip_;

TEST_F(DamagedFiles, ProbeTellsUnreadableFromPictureless) {
    const std::string whole = plinvar::files::read_bytes(clip_);
    put_file(at("empty.mp4"), "");
    put_file(at("text.mp4"), "this is not a video\n");
    put_file(at("half.mp4"), whole.substr(0, whole.size() / 2));  // index at the end: lost
    fs::create_directories(at("folder.mp4"));
    // Opening a pipe to read blocks until somebody opens it to write, and here nobody does. A
    // reader that did not look at the file type first would hang.
    ASSERT_EQ(::mkfifo(at("pipe.mp4").c_str(), 0600), 0);

    struct Case {
        const char* name;
        const char* reason;  // what follows "ffprobe 读不出 <path>: " ("" = ffprobe's own words)
    };
    const Case cases[] = {
        {"missing.mp4", "文件不存在"},
        {"folder.mp4", "不是普通文件"},
        {"pipe.mp4", "不是普通文件"},
        {"empty.mp4", ""},
        {"text.mp4", ""},
        {"half.mp4", ""},
    };
    for (const auto& c : cases) {
        const auto t0 = Clock::now();
        const std::string msg = probe_error(at(c.name));
        const std::string head = "ffprobe 读不出 " + at(c.name).string() + ": ";
        // An ASSERT, because substr() below throws if the message is shorter than the expected
        // opening.
        ASSERT_EQ(msg.rfind(head, 0), 0u) << c.name << ": " << msg;
        const std::string reason = msg.substr(head.size());
        if (*c.reason) {
            EXPECT_EQ(reason, c.reason) << c.name;
        } else
            EXPECT_GT(reason.size(), 10u) << c.name;  // ffprobe's reason, not a blank
        // "No video track" is the verdict on a file that was read and holds no picture; an
        // unreadable file must not be reported that way.
        EXPECT_EQ(msg.find("没有视频轨"), std::string::npos) << c.name;
        // What the user reads: one line naming the file and the tool that failed.
        const std::string line = ff::user_message(msg, at(c.name));
        EXPECT_EQ(line.rfind(std::string("ffprobe 读不出 ") + c.name + ": ", 0), 0u) << line;
        for (const std::string& bad :
             {std::string("\n"), std::string("@ 0x"), std::string("ffmpeg 退出码"), dir_->path().string()})
            EXPECT_EQ(line.find(bad), std::string::npos) << bad << " in " << line;
        EXPECT_LT(seconds_since(t0), 10.0) << c.name;  // the pipe is never opened
        // The two duration helpers answer an unreadable file with an empty result, where probe()
        // throws.
        EXPECT_FALSE(ff::video_duration(at(c.name))) << c.name;
        EXPECT_FALSE(ff::audio_duration(at(c.name))) << c.name;
    }
    EXPECT_NE(probe_error(at("half.mp4")).find("moov"), std::string::npos);
}

TEST(UserMessage, OneLineWithTheFilesOwnName) {
    const fs::path file = "/w/_src/片 1.mp4";
    struct Case {
        std::string message;
        std::string line;
    };
    // The first case shows the path cut to the file name, the "[... @ 0x...]" prefix dropped and
    // line breaks turned into "；". In the second, blank lines and outer spaces go, and the two
    // h264 lines, equal once their prefixes are gone, are given once: "bad；x".
    const Case cases[] = {
        {"ffprobe 读不出 /w/_src/片 1.mp4: [mov,mp4,m4a,3gp,3g2,mj2 @ 0x558022dab180] moov atom not found\n"
         "/w/_src/片 1.mp4: Invalid data found when processing input\nffprobe 退出码 1",
         "ffprobe 读不出 片 1.mp4: moov atom not found；片 1.mp4: Invalid data found when processing input；"
         "ffprobe 退出码 1"},
        {"  bad\n\n[h264 @ 0xabc] x\n[h264 @ 0xdef] x\n", "bad；x"},
        {"ffmpeg 运行超时（超过 300 秒），已终止", "ffmpeg 运行超时（超过 300 秒），已终止"},
    };
    for (const auto& c : cases) EXPECT_EQ(ff::user_message(c.message, file), c.line) << c.message;
}

TEST_F(DamagedFiles, AbsurdHeaderLengthsAreNotTrusted) {
    // Four changed bytes in the container header: weeks claimed for one second.
    fs::copy_file(clip_, at("container.mp4"));
    // At 1000 ticks a second this claims 4,294,967 s, nearly 50 days. Only the movie header is
    // changed; the track keeps its true length, which the probe can set against the claim.
    set_box_duration(at("container.mp4"), "mvhd", 0xFFFFFFF0u);
    EXPECT_NEAR(ff::probe(at("container.mp4")).duration, 1.0, 0.05);  // the picture's own length

    // The stream's own length is read from its sample tables, so it stays
    // sound; a file whose every length is absurd is refused by the split
    // (see ShotCaps).
}

TEST_F(DamagedFiles, HeaderLengthsAreCheckedAgainstThePackets) {
    // Matroska states no stream length, so its segment header speaks alone;
    // the clip carries sound, whose first packet comes before the picture's.
    gen::VideoOptions opt;
    const fs::path mkv = gen::make_test_video(at("clip.mkv"), 1.0, "160x90", opt);
    // The true length is taken before any header is changed; the altered Matroska copies below
    // must come back to this value.
    const double mkv_length = ff::probe(mkv).duration;
    EXPECT_NEAR(mkv_length, 1.0, 0.05);

    struct Case {
        const char* name;
        const fs::path* source;
        double claimed;  // seconds
    };
    const Case cases[] = {
        {"mkv-600.mkv", &mkv, 600},   {"mkv-9000.mkv", &mkv, 9000},   {"mkv-5h.mkv", &mkv, 5 * 3600},
        {"mp4-600.mp4", &clip_, 600}, {"mp4-9000.mp4", &clip_, 9000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::copy_file(*c.source, at(c.name));
        // The source pointer tells the container: copies of clip_ are MP4 and have their movie
        // header patched, the others are Matroska and get a new Duration.
        if (c.source == &clip_) {
            set_box_duration(at(c.name), "mvhd", static_cast<uint32_t>(c.claimed * 1000));  // 1 ms ticks
        } else {
            set_segment_duration(at(c.name), c.claimed * 1000);  // 1 ms ticks
        }
        // What ffprobe alone reports: the forged length.
        auto claimed = ff::run(
            {ff::FFPROBE(), "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", at(c.name).string()});
        // Proves that the patch took effect. Without this check a patch that changed nothing would
        // let the test pass.
        EXPECT_NEAR(std::stod(claimed.out), c.claimed, 1.0);

        // Makes the probe below read the file anew instead of giving a remembered answer.
        ff::clear_probe_cache();
        const double length = ff::probe(at(c.name)).duration;
        EXPECT_NEAR(length, c.source == &mkv ? mkv_length : 1.0, 0.05);
        EXPECT_EQ(ff::split_into_shots(at(c.name), length).size(), 1u);
    }
}

TEST_F(DamagedFiles, EveryReaderRefusesAPipeAtOnce) {
    ASSERT_EQ(::mkfifo(at("fifo.mp4").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(at("fifo.png").c_str(), 0600), 0);
    // The lambdas below capture these paths by reference, so they must outlive the list. Both
    // pipes lie in one folder, which lets a single check of the parent path serve the video and
    // the still cases.
    const fs::path pipe = at("fifo.mp4"), still = at("fifo.png"), out = at("fifo-out");
    struct Case {
        const char* call;
        std::function<void()> run;
    };
    const std::vector<Case> cases{
        {"detect_scenes", [&] { ff::detect_scenes(pipe); }},
        {"detect_scenes_checked", [&] { ff::detect_scenes_checked(pipe); }},
        {"split_into_shots", [&] { ff::split_into_shots(pipe, 10.0); }},
        {"measure_segment", [&] { ff::measure_segment(pipe, 0.0, 1.0); }},
        {"measure_segment of a still", [&] { ff::measure_segment(still, 0.0, 1.0); }},
        {"measure_still", [&] { ff::measure_still(still); }},
        {"sharpest_region_sharpness", [&] { ff::sharpest_region_sharpness(pipe, 0.0, 1.0); }},
        {"sat_and_luma", [&] { ff::sat_and_luma(pipe); }},
        {"saturation", [&] { ff::saturation(pipe); }},
        {"frame_profile", [&] { ff::frame_profile(pipe, 0.0, 1.0); }},
        {"loudness", [&] { ff::loudness(pipe); }},
        {"extract_frames", [&] { ff::extract_frames(pipe, {0.5}, out, "f"); }},
        {"extract_frames of a still", [&] { ff::extract_frames(still, {}, out, "s"); }},
        {"make_proxy", [&] { ff::make_proxy(pipe, out / "proxy.mp4"); }},
        {"probe", [&] { ff::probe(pipe); }},
    };
    for (const auto& c : cases) {
        const auto t0 = Clock::now();
        try {
            c.run();
            ADD_FAILURE() << c.call << ": no error";
        } catch (const ff::FfmpegError& e) {
            EXPECT_NE(std::string(e.what()).find(pipe.parent_path().string()), std::string::npos) << c.call;
            EXPECT_NE(std::string(e.what()).find("不是普通文件"), std::string::npos) << c.call << ": " << e.what();
        }
        // With no writer on the pipe, a call that opened it would wait without end, so a quick
        // return shows that the file type was checked first.
        EXPECT_LT(seconds_since(t0), 5.0) << c.call;
    }
    EXPECT_FALSE(fs::exists(out / "proxy.mp4"));
}

TEST(ProbeNumbers, OutOfRangeValuesAreErrorsAndDurationsMustAgree) {
    // Builds the smallest ffprobe answer with one video stream. Both arguments are pasted in as
    // raw JSON members, so they need their own quotes and no trailing comma; an empty format gives
    // "format": {}.
    auto read = [](const std::string& video, const std::string& format) {
        return ff::read_probe(
            "a.mp4", {R"({"streams": [{"codec_type": "video", )" + video + R"(}], "format": {)" + format + "}}", ""});
    };
    struct Bad {
        const char* video;
        const char* format;
    };
    // Numbers come both as JSON numbers and as strings, and both forms are range-checked. "1e999"
    // is past the largest double, and the bit rate, about 1e20, does not fit in 64 bits. The codec
    // name in the last two rows only fills the stream's place.
    const Bad bad[] = {
        {R"("width": "99999999999")", ""},
        {R"("width": 1e30)", ""},
        {R"("height": -5)", ""},
        {R"("width": 70000)", ""},
        {R"("codec_name": "h264")", R"("duration": "1e999")"},
        {R"("codec_name": "h264")", R"("bit_rate": "99999999999999999999")"},
    };
    for (const auto& c : bad) {
        EXPECT_THROW(read(c.video, c.format), ff::NumberFormatError) << c.video << c.format;
    }
    struct Length {
        const char* stream;
        const char* container;
        double duration;
    };
    // While the two lengths are near each other the longer one counts: 10 and 12 give 12, 60 and
    // 100 give 100. Once they are far apart the shorter one does: 30 and 100 give 30, whichever
    // side makes the large claim.
    const Length lengths[] = {
        {"1.0", "4294967280.0", 1.0},  // damaged container
        {"4294967280.0", "1.0", 1.0},  // damaged stream
        {"10.0", "12.0", 12.0},        // sound running on past the picture
        {"30.0", "100.0", 30.0},      {"60.0", "100.0", 100.0},
    };
    for (const auto& c : lengths) {
        auto p = read(std::string(R"("duration": ")") + c.stream + "\"",
                      std::string(R"("duration": ")") + c.container + "\"");
        EXPECT_DOUBLE_EQ(p.duration, c.duration) << c.stream << " / " << c.container;
    }
    // A run that failed prints an empty document: unreadable, with the tool's reason.
    try {
        // The document parses but is empty, so the error has to come from the tool's own words.
        // They are kept with their line break; user_message() is what folds them into one line.
        ff::read_probe("a.mp4", {"{\n}\n", "a.mp4: Invalid data found when processing input\nffmpeg 退出码 1", 1});
        FAIL();
    } catch (const ff::FfmpegError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ffprobe 读不出 a.mp4: a.mp4: Invalid data found when processing input\nffmpeg 退出码 1");
    }
}

// ---- splitting caps ----

TEST(ShotCaps, LengthCountAndMaxLenAreBounded) {
    struct Case {
        std::vector<double> cuts;
        double duration;
        double max_len;
        bool refused;
    };
    // Cuts at 1, 2, ... 2500 s alone make more than 2,500 spans of a 2,600 s file. The count is
    // thus exceeded although the duration and the maximum length are both acceptable.
    const std::vector<double> many_cuts = [] {
        std::vector<double> v;
        for (int i = 1; i <= 2500; ++i) v.push_back(i * 1.0);
        return v;
    }();
    // NaN needs rows of its own because each ordered comparison with it is false: neither "too
    // long" nor "not above zero" would catch it. The accepted rows stand close to the limits: the
    // longest allowed footage exactly, and 1,999 pieces of one second.
    const Case cases[] = {
        {{}, 4294967280.0, 12.0, true},
        {{}, ff::MAX_FOOTAGE_SECONDS + 1, 12.0, true},
        {{}, NAN, 12.0, true},
        {{}, INFINITY, 12.0, true},
        {{}, ff::MAX_FOOTAGE_SECONDS, 12.0, false},  // 1,200 pieces
        {{}, 10.0, 0.0, true},
        {{}, 10.0, -1.0, true},
        {{}, 10.0, NAN, true},
        {{}, 10.0, 1e-300, true},  // would never advance
        {{}, 3600.0, 1.0, true},   // 3,600 pieces
        {many_cuts, 2600.0, 12.0, true},
        {{}, 1999.0, 1.0, false},
    };
    for (const auto& c : cases) {
        if (c.refused) {
            EXPECT_THROW(ff::spans_from_cuts(c.cuts, c.duration, c.max_len), ff::FfmpegError)
                << c.duration << " " << c.max_len;
        } else {
            EXPECT_LE(ff::spans_from_cuts(c.cuts, c.duration, c.max_len).size(), ff::MAX_SHOTS_PER_FILE);
        }
    }
    // Refused before any tool runs, with the file's name.
    try {
        ff::split_into_shots("/nowhere/huge.mp4", 4294967280.0);
        FAIL();
    } catch (const ff::FfmpegError& e) {
        EXPECT_NE(std::string(e.what()).find("/nowhere/huge.mp4"), std::string::npos);
    }
}

// ---- measuring windows, open freezes, spans without frames ----

class MeasureWindows : public ::testing::Test {
protected:
    // Both lengths are whole numbers of 0.04 s frames: 1.24 s is 31 red frames and 2.0 s is 50
    // blue ones. The first blue frame therefore stands at exactly 1.24 s, which the frame counts
    // below rely on.
    static void SetUpTestSuite() {
        dir_ = new TempDir("plinvar-windows");
        gen::VideoOptions opt;
        opt.audio = false;
        // Red until 1.24 s, blue to 3.24 s, 25 frames a second.
        joined_ =
            gen::make_joined_video(*dir_ / "cuts.mp4", {{"color=c=red", 1.24}, {"color=c=blue", 2.0}}, "160x90", opt);
    }
    static void TearDownTestSuite() { delete dir_; }
    static TempDir* dir_;
    static fs::path joined_;
};
TempDir* MeasureWindows::dir_ = nullptr;
fs::path MeasureWindows::joined_;

TEST_F(MeasureWindows, ExactlyTheFramesOfTheSpan) {
    struct Case {
        double start, end;
        size_t frames;
    };
    // A frame belongs to a span when start <= time < end, with frames at multiples of 0.04 s. So
    // 1.2 to 1.28 holds 1.20 and 1.24 but not 1.28, and 2.999 to 3.24 holds the six from 3.00 to
    // 3.20. The empty span at 1.3 reaches to 1.35 and finds only 1.32.
    const Case cases[] = {
        {1.234, 2.0, 19},                     // starts between two frames: 1.24 .. 1.96
        {1.25, 2.0, 18},                      // 1.28 .. 1.96
        {0.0, 1.24, 31},                      // the red shot, not the first blue frame
        {1.2, 1.28, 2},   {1.239, 1.281, 2},  // 1.24 and 1.28
        {1.3, 1.3, 1},                        // an empty span is read as 0.05 s
        {2.999, 3.24, 6},
    };
    for (const auto& c : cases) {
        auto m = ff::measure_segment(joined_, c.start, c.end);
        EXPECT_EQ(m.frames, c.frames) << c.start << ".." << c.end;
    }
    // Pieces of a long take: 25 frames each, none shared.
    for (const auto& [a, b] : ff::spans_from_cuts({}, 3.24, 1.0)) {
        // The count must hold for each span returned, so the 0.24 s left after three whole
        // seconds, only six frames, can neither be a span of its own nor lengthen the last one.
        EXPECT_EQ(ff::measure_segment(joined_, a, b).frames, 25u) << a;
    }
    // The red shot reads as red only: no blue frame lifts its brightness.
    auto red = ff::sat_and_luma(joined_, 0.0, 1.24);
    auto red_short = ff::sat_and_luma(joined_, 0.0, 1.0);
    // The second value is the mean luma. A single blue frame in the longer window would shift it,
    // so the two must be exactly equal, not merely near.
    EXPECT_EQ(red.second, red_short.second);
    // The third argument is a length, not an end: 0.75 s from 1.25 reaches 2.0 and gives the same
    // 18 frames as that span above.
    EXPECT_EQ(ff::frame_profile(joined_, 1.25, 0.75).size(), 18u);
}

TEST_F(MeasureWindows, StaticShotIsFrozenToTheEnd) {
    // One colour for the whole span: the freeze never ends inside it.
    auto m = ff::measure_segment(joined_, 1.24, 3.24);
    // A freeze reported without an end has to be counted up to the end of the span; if only closed
    // freezes were added up, this still shot would score near 0.
    EXPECT_GE(m.freeze_ratio, 0.95);
    // Text with a freeze left open after a closed one.
    auto parsed =
        ff::parse_measurements("freeze_start: 0.5\nfreeze_duration: 1.0\nfreeze_end: 1.5\nfreeze_start: 3\n", 4.0);
    // The closed freeze gives 1.0 s and the open one runs from 3 to the span's end at 4, another
    // 1.0 s: 2.0 of 4.0 s is 0.5.
    EXPECT_DOUBLE_EQ(parsed.freeze_ratio, 0.5);
}

TEST_F(MeasureWindows, SpansPastTheDataAreUnmeasured) {
    // Index at the front, then half the data cut off: the probe still reports
    // the full length, but the later spans decode nothing.
    gen::VideoOptions opt;
    auto whole = gen::make_test_video(*dir_ / "whole.mp4", 4.0, "160x90", opt);
    // The streams are copied and only the index is moved ahead of them. Cut in half with its index
    // at the end, the file could not be read at all, as half.mp4 shows.
    gen::run_ffmpeg({"-i", whole.string(), "-c", "copy", "-movflags", "+faststart", (*dir_ / "front.mp4").string()},
                    *dir_ / "front.mp4");
    const std::string data = plinvar::files::read_bytes(*dir_ / "front.mp4");
    put_file(*dir_ / "cut.mp4", data.substr(0, data.size() / 2));
    const fs::path cut = *dir_ / "cut.mp4";
    EXPECT_NEAR(ff::probe(cut).duration, 4.0, 0.1);

    // A span that decodes no frames is a result, not an error: measured is false, the picture
    // values stay empty and to_dict() gives nothing, so missing values cannot pass for real zeros.
    auto late = ff::measure_segment(cut, 3.2, 4.0);
    EXPECT_FALSE(late.measured);
    EXPECT_EQ(late.frames, 0u);
    EXPECT_FALSE(late.sharpness);
    EXPECT_FALSE(late.exposure);
    EXPECT_EQ(late.silence_ratio, 1.0);  // no usable sound either
    EXPECT_TRUE(late.to_dict().empty());

    // The counterpart: the first second lies in the half that was kept, so the same damaged file
    // still gives values there.
    auto early = ff::measure_segment(cut, 0.0, 1.0);
    EXPECT_TRUE(early.measured);
    EXPECT_TRUE(early.sharpness);
}

// ---- the runner ----

TEST(HostileRunner, LeftoverChildrenNeitherSurviveNorHoldTheRun) {
    TempDir dir;
    const auto bg = dir / "bg", away = dir / "away";
    // A grandchild in the tool's group keeps both pipes open: the run ends
    // with the tool and the grandchild is killed.
    auto t0 = Clock::now();
    // The background sleep inherits the shell's output pipes, so reading to their end would take
    // 30 s. `$!` is the sleep's pid, written down so that the test can watch it.
    auto r = ff::run({"/bin/sh", "-c", "sleep 30 & echo $! > '" + bg.string() + "'; echo done"}, 60);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_LT(seconds_since(t0), 5.0);
    pid_t pid = read_pid(bg);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone_within(pid, 3.0));

    // One that left the group: reading stops after a short grace, still a success.
    t0 = Clock::now();
    // setsid gives the sleep a session and process group of its own, out of reach of a signal to
    // the tool's group, while it still holds the pipes.
    r = ff::run({"/bin/sh", "-c", "setsid sleep 30 & echo $! > '" + away.string() + "'; echo done"}, 60);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_LT(seconds_since(t0), 5.0);
    // This process outlives the run, so the test ends it itself. The check for a pid above 0 keeps
    // a failed read from signalling the test's own group.
    if (pid_t p = read_pid(away); p > 0) ::kill(p, SIGKILL);
}

TEST(HostileRunner, ToolDiesWithItsCaller) {
    TempDir dir;
    const auto pidfile = dir / "tool";
    // The child plays the calling program. It leaves through _exit(), so it neither carries on
    // with the test run nor destroys its copy of dir, which would delete the folder the parent is
    // still reading.
    pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        try {
            // The shell writes its own pid and then becomes the sleep through exec, so the file
            // names the very process that run() started.
            ff::run({"/bin/sh", "-c", "echo $$ > '" + pidfile.string() + "'; exec sleep 30"}, 60);
        } catch (...) {
        }
        ::_exit(0);
    }
    // Waiting for the pid first makes sure that the tool is running when the caller dies. SIGKILL
    // cannot be caught, so no cleanup in the caller can be what ends the tool.
    pid_t tool = read_pid(pidfile);
    ::kill(caller, SIGKILL);
    ::waitpid(caller, nullptr, 0);
    // Checked only after the caller has been killed and collected, so a failure here leaves no
    // child behind.
    ASSERT_GT(tool, 0);
    EXPECT_TRUE(gone_within(tool, 3.0));
}

TEST(HostileRunner, ExitStatusSurvivesAnIgnoredSigchld) {
    struct sigaction ignore {
    }, saved{};
    // While SIGCHLD is ignored, the kernel collects ended children by itself and a plain waitpid()
    // finds no status. A program that embeds the runner may have set this, and the exit code 3
    // must still come through.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &saved);
    auto r = ff::run({"/bin/sh", "-c", "exit 3"}, 30);
    ::sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "ffmpeg 退出码 3");
}

TEST(HostileRunner, TimeOutsNeverWrapAndToolsComeFromAbsoluteFolders) {
    // Each of these overflows or has no value when turned into clock ticks: 1e19 is already past
    // the largest signed 64-bit number, about 9.2e18. They must act as a very long limit, not as
    // one that has already passed.
    for (double t : {1e300, 1e19, std::nan(""), HUGE_VAL}) {
        EXPECT_EQ(ff::run({"/bin/sh", "-c", "printf ok"}, t).out, "ok") << t;
    }
    TempDir dir;
    script(dir / "plinvar-fake-tool", "printf ran");
    // Restores the working directory on each way out of the test. It is declared after dir and so
    // destroyed before it: the process has left the folder by the time that is removed.
    struct Cwd {
        fs::path old = fs::current_path();
        ~Cwd() { fs::current_path(old); }
    } restore;
    fs::current_path(dir.path());
    // An empty entry in PATH traditionally means the current directory, which here holds the fake
    // tool. Each of these values would find it if relative entries were searched.
    for (const char* path : {":", ".", "", "./", "relative:."}) {
        gen::ScopedEnv env;
        env.set("PATH", path);
        EXPECT_THROW(ff::run({"plinvar-fake-tool"}), ff::ToolStartError) << '"' << path << '"';
    }
    gen::ScopedEnv env;
    // The same tool is found once its folder is given as an absolute path, and a missing folder
    // earlier in the list is passed over.
    env.set("PATH", "/nonexistent:" + dir.path().string());
    EXPECT_EQ(ff::run({"plinvar-fake-tool"}).out, "ran");
}

TEST(HostileRunner, OutputsAreKeptOnlyAfterACleanExit) {
    TempDir dir;
    // The fake tool writes its last argument, then ends as the case says.
    auto tool = [](const std::string& end) {
        // The loop leaves the last argument in `out`, the place write_through() wants the output.
        // The closing "sh" fills $0, so it is not taken for an argument. The data is written
        // before the tool ends, so a file being there does not prove success.
        return std::vector<std::string>{"/bin/sh", "-c", "for a; do out=$a; done; printf data > \"$out\"; " + end,
                                        "sh"};
    };
    struct Case {
        const char* end;
        bool kept;
    };
    const Case cases[] = {
        {"exit 0", true},
        {"exit 1", false},
        {"kill -SEGV $$", false},
        {"kill -9 $$", false},
    };
    // Gives a pid that belongs to no running process. The child must be collected as well, since a
    // zombie still holds its pid.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // The name carries the pid of the process that wrote it, which is how a leftover of a dead run
    // can be told from a file still being written.
    const auto stale = dir / (".plinvar-" + std::to_string(gone) + "-7.part");
    put_file(stale, "left by a killed run");
    int k = 0;
    for (const auto& c : cases) {
        const auto target = dir / ("out" + std::to_string(k++) + ".jpg");
        EXPECT_EQ(ff::detail::write_through(tool(c.end), target, "mjpeg", 30), c.kept) << c.end;
        EXPECT_EQ(fs::exists(target), c.kept) << c.end;
    }
    EXPECT_FALSE(fs::exists(stale));
    // Failed runs have to remove their temporary files too, not just withhold the target.
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
}

TEST(HostileRunner, FeatureCheckNamesWhatIsMissing) {
    // The first text is the filter listing, the second the encoder listing. They hold three
    // required names, scdet, xfade and libx264, so all but three are missing.
    EXPECT_EQ(ff::missing_features(" T.. scdet V->V x\n T.. xfade VV->V x\n", " V....D libx264 H.264\n").size(),
              ff::REQUIRED_FEATURES.size() - 3);
    // An ffmpeg without asegment (older than 4.4) is named at the start,
    // not found out shot by shot.
    std::string all_but_asegment;
    for (const auto& f : ff::REQUIRED_FEATURES)
        if (f != "asegment") all_but_asegment += " T.. " + f + " A->N x\n";
    EXPECT_EQ(ff::missing_features(all_but_asegment, all_but_asegment), std::vector<std::string>{"asegment"});
    TempDir dir;
    std::string listing;
    for (const auto& f : ff::REQUIRED_FEATURES) {
        // The doubled backslash leaves a literal \n in the script, which the fake tool's own
        // printf turns into a line break.
        if (f != "xfade" && f != "libx264") listing += " T.. " + f + " V->V x\\n";
    }
    // The fake answers by its second argument, so the check has to pass -filters or -encoders in
    // that place. It offers libx265, which must not be taken for libx264.
    auto fake = script(dir / "ffmpeg", "case \"$2\" in -filters) printf '" + listing +
                                           "';; -encoders) printf ' V....D libx265 x\\n';; esac");
    try {
        ff::check_tool_features(fake.string());
        FAIL();
    } catch (const ff::FfmpegError& e) {
        EXPECT_EQ(std::string(e.what()), "ffmpeg 缺少这些滤镜或编码器: xfade, libx264，请安装完整版 ffmpeg");
    }
    // The installed ffmpeg has to pass the same check, so this fails on a machine whose build
    // lacks a required filter or encoder.
    EXPECT_NO_THROW(ff::check_tool_features(ff::FFMPEG()));
}
