// The scan decoded in this process against the scan through the tool: the
// same pictures, times, figures and damage, or the file left to the tool.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "measure_fixture.hpp"
#include "media/ffmpeg_decode.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_libav.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_scan.hpp"
#include "support/media_gen.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;
namespace gen = plinvar::testing;

namespace {

// Floats compared bit for bit: NaN (no figure) equals NaN.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

void expect_same_scan(const ff::FrameScan& tool, const ff::FrameScan& here) {
    EXPECT_EQ(here.pts, tool.pts);
    EXPECT_EQ(here.damaged.empty(), tool.damaged.empty());
    EXPECT_TRUE(same_bits(here.blur, tool.blur));
    EXPECT_TRUE(same_bits(here.yavg, tool.yavg));
    EXPECT_TRUE(same_bits(here.ydif, tool.ydif));
    EXPECT_TRUE(same_bits(here.sat, tool.sat));
    EXPECT_EQ(here.luma_sad, tool.luma_sad);
    EXPECT_EQ(here.sad, tool.sad);
    EXPECT_EQ(here.thaw, tool.thaw);
    EXPECT_EQ(here.black, tool.black);
    EXPECT_EQ(here.all_pixels, tool.all_pixels);
}

ff::detail::DecodeRun decode(const fs::path& clip, int threads = 0) {
    return ff::detail::decode_in_process(
        clip, threads, [](ff::detail::DecodedPicture) {}, 60);
}

// `clean` with garbage through the middle of each picture packet shown from
// `from` to `to` seconds (the index left whole): the decoder patches over them.
fs::path garbled(const fs::path& clean, const fs::path& out, double from, double to) {
    const auto r = ff::run({ff::FFPROBE(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "packet=pts_time,size,pos", "-of", "csv=p=0", clean.string()});
    std::string bytes = plinvar::files::read_bytes(clean);
    for (const auto& line : plinvar::text::splitlines(r.out)) {
        const auto f = plinvar::text::split(line, ",");
        if (f.size() < 3) continue;
        const double t = std::stod(f[0]);
        const std::size_t size = std::stoul(f[1]), pos = std::stoul(f[2]);
        if (t < from || t > to) continue;
        for (std::size_t i = pos + size / 4; i < pos + size / 4 + std::min<std::size_t>(400, size / 2); ++i)
            bytes[i] = static_cast<char>((i * 37) % 256);
    }
    plinvar::files::write_atomic(out, bytes);
    return out;
}

// A file whose pixel-aspect box holds garbage: a negative aspect, which the
// tool's filters refuse.
fs::path garbage_aspect(const fs::path& clean, const fs::path& out) {
    const fs::path wide = out.parent_path() / ("wide-" + out.filename().string());
    gen::run_ffmpeg({"-i", clean.string(), "-c", "copy", "-aspect", "32:9", wide.string()}, wide);
    std::string bytes = plinvar::files::read_bytes(wide);
    const std::size_t at = bytes.find("pasp");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) bytes.replace(at + 4, 8, "\xd1\x00\x6e\xa1\x00\x93\x66\x88", 8);
    plinvar::files::write_atomic(out, bytes);
    return out;
}

}  // namespace

TEST_F(MeasureFiles, InProcessDecodeScansAsTheToolDoes) {
    // One encoding thread: the same bytes on any machine, so the garbage below hits the same pictures.
    const std::vector<std::string> x264{"-c:v", "libx264", "-threads", "1", "-bf", "3", "-g", "12"};
    // The sound starts 0.4 s before the picture: the tool's times count from the file's start.
    gen::NumberedOptions late;
    late.picture_delay = 0.4;
    late.size = "160x90";
    const auto delayed = gen::make_numbered_clip(dir / "late.mp4", 1.5, late);
    // A file whose times start at 1.5 s: the tool starts them at 0.
    auto later = x264;
    later.insert(later.end(), {"-output_ts_offset", "1.5"});
    const auto shifted = coded("shifted.mp4", "testsrc2=size=160x90:rate=25:d=1", later);
    auto odd = x264;
    odd.insert(odd.end(), {"-pix_fmt", "yuv444p"});
    const auto full = coded("odd444.mp4", "testsrc2=size=161x91:rate=25:d=1.2", odd);
    auto wide = x264;
    wide.insert(wide.end(), {"-pix_fmt", "yuv422p"});
    const auto c422 = coded("c422.mov", "testsrc2=size=160x90:rate=30:d=1.2", wide);
    const auto grey = coded("grey.mp4", "testsrc2=size=160x90:rate=25:d=1,format=gray", {"-c:v", "libx264"});
    // Runs of garbage through the pictures' data (the index, at the end, left
    // whole): the decoder patches over them.
    const auto clean = coded("clean.mp4", "testsrc2=size=320x180:rate=25:d=3", x264);
    std::string bytes = plinvar::files::read_bytes(clean);
    for (std::size_t at = bytes.size() / 5; at < bytes.size() * 3 / 4; at += 20000)
        for (std::size_t i = 0; i < 400; ++i) bytes[at + i] = static_cast<char>((i * 37 + at) % 256);
    plinvar::files::write_atomic(dir / "garbled.mp4", bytes);
    gen::VideoOptions turned;
    turned.rotation = 90;
    const auto rotated = gen::make_test_video(dir / "rot.mp4", 1.0, "160x90", turned);
    const auto ffv1 = coded("ffv1.mkv", "testsrc2=size=160x90:rate=25:d=1", {"-c:v", "ffv1"});
    // Two recordings of different sizes joined without re-encoding: the
    // pictures change size half way, where the tool would start its times over.
    coded("small.mp4", "testsrc2=size=160x90:rate=25:d=1", x264);
    coded("large.mp4", "testsrc2=size=240x136:rate=25:d=1", x264);
    plinvar::files::write_atomic(dir / "parts.txt", "file 'small.mp4'\nfile 'large.mp4'\n");
    gen::run_ffmpeg({"-f", "concat", "-safe", "0", "-i", (dir / "parts.txt").string(), "-c", "copy",
                     (dir / "resized.mp4").string()},
                    dir / "resized.mp4");

    // Two picture streams, both marked default, the second larger (the
    // tool's own pick): every road takes the first.
    gen::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:d=1", "-f", "lavfi", "-i",
                     "smptebars=size=320x180:rate=25:d=1", "-map", "0:v", "-map", "1:v", "-c:v", "libx264",
                     "-disposition:v:0", "default", "-disposition:v:1", "default", (dir / "two.mp4").string()},
                    dir / "two.mp4");
    const auto aspect = garbage_aspect(clean, dir / "aspect.mp4");

    struct Case {
        fs::path clip;
        ff::detail::Decoded here;  // what the in-process decode makes of it
        bool damaged;
        std::uint64_t pixels = 0;  // the scanned pictures' size, where a scan must be made
        bool unreadable = false;   // the tool's filters take none of its pictures
    };
    const std::vector<Case> cases{
        {delayed, ff::detail::Decoded::done, false},
        {shifted, ff::detail::Decoded::done, false},
        {full, ff::detail::Decoded::done, false},
        {c422, ff::detail::Decoded::done, false},
        {grey, ff::detail::Decoded::done, false},
        {clean, ff::detail::Decoded::done, false},
        {dir / "garbled.mp4", ff::detail::Decoded::done, true},
        {dir / "resized.mp4", ff::detail::Decoded::failed, false},
        {dir / "two.mp4", ff::detail::Decoded::done, false, 160 * 90},
        // The tool's filters refuse its pictures, as the render's would: unreadable on both roads.
        {aspect, ff::detail::Decoded::refused, false, 0, true},
        {rotated, ff::detail::Decoded::refused, false},
        {ffv1, ff::detail::Decoded::refused, false},
        {dir / "missing.mp4", ff::detail::Decoded::refused, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip.filename().string());
        const auto run = decode(c.clip);
        EXPECT_EQ(run.outcome, c.here);
        if (!fs::exists(c.clip)) continue;
        EXPECT_EQ(!run.damaged.empty(), c.damaged);
        if (c.unreadable) {
            for (const bool in_process : {false, true}) {
                ff::detail::allow_in_process_decode(in_process);
                EXPECT_THROW(ff::scan_frames(c.clip, ff::probe(c.clip)), ff::UnreadableError);
            }
            continue;
        }
        ff::detail::allow_in_process_decode(false);
        const auto tool = ff::scan_frames(c.clip, ff::probe(c.clip));
        ff::detail::allow_in_process_decode(true);
        const auto here = ff::scan_frames(c.clip, ff::probe(c.clip));
        ASSERT_EQ(here.has_value(), tool.has_value());
        ASSERT_TRUE(tool || c.pixels == 0);
        if (!tool) continue;
        EXPECT_EQ(!here->damaged.empty(), c.damaged);
        expect_same_scan(*tool, *here);
        if (c.pixels > 0) {
            EXPECT_EQ(here->luma_pixels, c.pixels);
        }
    }

    // Ctrl-C stops the decode at once and reaches the caller.
    plinvar::interrupt::request();
    EXPECT_THROW(decode(clean), plinvar::interrupt::Interrupted);
    plinvar::interrupt::clear();
}

namespace {

// A library's line of "ffmpeg -version": the build it was made against, then the one it runs on.
std::string version_line(const char* lib, unsigned built, unsigned runs) {
    char line[96];
    std::snprintf(line, sizeof line, "%-14s%2u.%3u.%3u / %2u.%3u.%3u\n", lib, built >> 16, (built >> 8) & 0xff,
                  built & 0xff, runs >> 16, (runs >> 8) & 0xff, runs & 0xff);
    return line;
}

}  // namespace

// The libraries decode in this process only when they are the builds the
// tool first on the search path runs on; any other tool keeps every file on
// the tools.
TEST(InProcessDecode, OnlyOnTheToolsOwnLibraries) {
    const auto* av = ff::detail::libav_for(ff::FFMPEG());
    if (!av) GTEST_SKIP() << "no libav libraries of the installed ffmpeg's build";
    const unsigned util = av->avutil_version(), codec = av->avcodec_version(), format = av->avformat_version();
    const auto listing = [&](unsigned codec_runs) {
        return "ffmpeg version 0\n" + version_line("libavutil", util, util) +
               version_line("libavcodec", codec, codec_runs) + version_line("libavformat", format, format);
    };
    struct Case {
        const char* name;
        std::string script;  // the fake ffmpeg's body
        bool in_process;
    };
    const std::vector<Case> cases{
        {"the installed tool", "exec '" + ff::FFMPEG() + "' \"$@\"", true},
        {"the same builds", "cat <<'EOF'\n" + listing(codec) + "EOF", true},
        {"another libavcodec build", "cat <<'EOF'\n" + listing(codec + 1) + "EOF", false},
        {"no library lines (a static build)", "echo 'ffmpeg version 0'", false},
        {"a tool that fails", "echo broken >&2; exit 1", false},
    };
    plinvar::testing::TempDir dir("libav");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / std::to_string(i);
        plinvar::testing::put_file(folder / "ffmpeg", "#!/bin/sh\n" + c.script + "\n", true);
        plinvar::testing::ScopedEnv env;
        env.set("PATH", folder.string() + ":" + std::getenv("PATH"));
        const std::string tool = plinvar::proc::tool("ffmpeg", dir / "no-bundle");
        ASSERT_EQ(tool, (folder / "ffmpeg").string());
        EXPECT_EQ(ff::detail::libav_for(tool) != nullptr, c.in_process);
    }
}

TEST_F(MeasureFiles, DamageStaysOnThePicturesThatCarryIt) {
    // Two shots of 2 s, large enough to be decoded on several threads; the
    // second one's first pictures garbled.
    const auto clean = coded("cut.mp4",
                             "testsrc2=size=960x540:rate=25:d=2[a];smptebars=size=960x540:rate=25:d=2[b];"
                             "[a][b]concat[out0]",
                             {"-c:v", "libx264", "-threads", "1", "-bf", "3", "-g", "50"});
    const auto clip = garbled(clean, dir / "cut-garbled.mp4", 2.0, 2.16);

    const auto alone = decode(clip, 1);
    ASSERT_EQ(alone.outcome, ff::detail::Decoded::done);
    ASSERT_FALSE(alone.damaged.empty());
    // Frame threads hand pictures out before their decode has finished:
    // the same pictures are damaged every time all the same.
    for (int run = 0; run < 4; ++run) EXPECT_EQ(decode(clip, 4).damaged, alone.damaged) << "run " << run;
    std::vector<long long> times;
    for (const std::size_t k : alone.damaged) times.push_back(alone.pts[k]);

    const auto probe = ff::probe(clip);
    for (const bool in_process : {true, false}) {
        SCOPED_TRACE(in_process ? "in process" : "tool");
        ff::detail::allow_in_process_decode(in_process);
        const auto scan = ff::scan_frames(clip, probe, 1);
        ff::detail::allow_in_process_decode(true);
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->damaged, times);
        // The shot before the damage is whole; the damaged one is not.
        EXPECT_EQ(ff::measure_scanned(*scan, 0.0, 2.0)->damaged, 0u);
        EXPECT_EQ(ff::measure_scanned(*scan, 2.0, 4.0)->damaged, alone.damaged.size());
    }
}
