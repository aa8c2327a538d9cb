// The scan decoded in this process against the scan through the tool: the
// same pictures, times, figures and damage, or the file left to the tool.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "measure_fixture.hpp"
#include "media/ffmpeg_decode.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_scan.hpp"
#include "support/media_gen.hpp"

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

ff::detail::DecodeRun decode(const fs::path& clip) {
    return ff::detail::decode_in_process(
        clip, 0, [](ff::detail::DecodedPicture) {}, 60);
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

    struct Case {
        fs::path clip;
        ff::detail::Decoded here;  // what the in-process decode makes of it
        bool damaged;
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
        ff::detail::allow_in_process_decode(false);
        const auto tool = ff::scan_frames(c.clip, ff::probe(c.clip));
        ff::detail::allow_in_process_decode(true);
        const auto here = ff::scan_frames(c.clip, ff::probe(c.clip));
        ASSERT_EQ(here.has_value(), tool.has_value());
        if (!tool) continue;
        EXPECT_EQ(!here->damaged.empty(), c.damaged);
        expect_same_scan(*tool, *here);
    }

    // Ctrl-C stops the decode at once and reaches the caller.
    plinvar::interrupt::request();
    EXPECT_THROW(decode(clean), plinvar::interrupt::Interrupted);
    plinvar::interrupt::clear();
}
