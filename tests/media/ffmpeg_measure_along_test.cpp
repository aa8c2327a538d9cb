#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "media/ffmpeg_measure_along.hpp"
#include "media/ffmpeg_run.hpp"
#include "support/temp_dir.hpp"

namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;

namespace {

// One detector's report lines in a text, in order, without the tool's
// "[filter @ 0x..] [info] " tags and blackdetect's duration (the reading
// leaves it aside).
std::vector<std::string> detector_lines(const std::string& text, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& line : plinvar::text::splitlines(text)) {
        const auto at = line.find(key);
        if (at == std::string::npos) continue;
        std::string kept = line.substr(at);
        if (const auto d = kept.find(" black_duration:"); d != std::string::npos) kept.erase(d);
        out.push_back(kept);
    }
    return out;
}

// The sources `parts` (lavfi, at 25 pictures a second) joined into one raw
// 4:2:0 file of `size` pictures; false on failure, with the tool's words in `why`.
bool make_pictures(const fs::path& raw, const std::vector<std::string>& parts, const std::string& size,
                   std::string& why) {
    std::string graph, joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        const auto colon = p.find('=');
        graph += p.substr(0, colon + 1) + "s=" + size + ":r=25:" + p.substr(colon + 1) + ",format=yuv420p[p" +
                 std::to_string(i) + "];";
        joined += "[p" + std::to_string(i) + "]";
    }
    graph += joined + "concat=n=" + std::to_string(parts.size()) + ":v=1:a=0[v]";
    const auto made = ff::run({ff::FFMPEG(), "-y", "-v", "error", "-filter_complex", graph, "-map", "[v]", "-f",
                               "rawvideo", "-pix_fmt", "yuv420p", raw.string()});
    why = made.err;
    return made.code == 0;
}

// The figures the encoder's tap gives of the raw pictures, as the composite
// runs it over its picture.
std::optional<ff::MeasuredAlong> tapped(const fs::path& raw, const std::string& size) {
    ff::AlongMeter tap;
    const auto run = ff::run_streaming(
        {ff::FFMPEG(),
         "-hide_banner",
         "-nostats",
         "-v",
         "level+info",
         "-f",
         "rawvideo",
         "-pix_fmt",
         "yuv420p",
         "-s",
         size,
         "-framerate",
         "25",
         "-i",
         raw.string(),
         "-filter_complex",
         "[0:v]settb=1/25,setpts=N,setsar=1,setparams=range=tv," + ff::AlongMeter::picture_steps() + "[m]",
         "-map",
         "[m]",
         "-fps_mode",
         "passthrough",
         "-f",
         "yuv4mpegpipe",
         "pipe:1"},
        [&tap](std::string_view chunk) { tap.feed(chunk); });
    EXPECT_EQ(run.code, 0) << run.err;
    return tap.finish(run.err);
}

// The figures of the raw pictures handed to the meter one by one; the
// pictures' count in `pictures`.
std::optional<ff::MeasuredAlong> handed_over(const fs::path& raw, int w, int h, std::size_t& pictures) {
    ff::AlongMeter here;
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t luma = static_cast<std::size_t>(w) * h;
    const std::size_t frame = luma + 2 * static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2);
    EXPECT_EQ(bytes.size() % frame, 0u);
    pictures = 0;
    for (std::size_t at = 0; at + frame <= bytes.size(); at += frame, ++pictures) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        here.picture(p, p + luma, w, h);
    }
    return here.finish_pictures(25);
}

}  // namespace

// Pictures a process hands the encoder itself, measured there, give the
// figures and detector reports the encoder's own tap gives of them: black
// and frozen stretches at the start, inside and at the end, and a grey field
// whose changes lie about the freeze noise.
TEST(AlongMeter, PicturesHandedOverMeasureAsTheTapDoes) {
    plinvar::testing::TempDir dir("along-direct");
    struct Case {
        const char* what;
        int w, h;
        std::vector<std::string> parts;  // lavfi sources, joined
    };
    const Case cases[] = {
        {"black and frozen stretches",
         160,
         90,
         {"testsrc2=d=0.6", "color=c=black:d=0.4", "testsrc2=d=0.04,loop=loop=19:size=1", "testsrc2=d=0.4",
          "color=c=black:d=0.4"}},
        {"frozen to the end", 160, 90, {"testsrc2=d=0.4", "testsrc2=d=0.04,loop=loop=29:size=1"}},
        {"changes about the noise", 160, 90, {"color=c=gray:d=1.6,noise=alls=1:allf=t"}},
        {"changes in the colour only", 160, 90, {"color=c=gray:d=1.6,noise=c1s=12:c1f=t:c2s=12:c2f=t"}},
        {"black from the start", 96, 54, {"color=c=black:d=0.6", "testsrc2=d=0.5"}},
    };
    for (const auto& c : cases) {
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        const auto raw = dir / "pictures.yuv";
        std::string why;
        ASSERT_TRUE(make_pictures(raw, c.parts, size, why)) << c.what << ": " << why;
        const auto want = tapped(raw, size);
        std::size_t pictures = 0;
        const auto got = handed_over(raw, c.w, c.h, pictures);

        ASSERT_TRUE(want) << c.what;
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->pictures(), pictures) << c.what;
        EXPECT_EQ(got->blur, want->blur) << c.what;
        EXPECT_EQ(got->yavg, want->yavg) << c.what;
        EXPECT_EQ(got->ydif, want->ydif) << c.what;
        for (const char* key : {"black_start:", "lavfi.freezedetect."})
            EXPECT_EQ(detector_lines(got->reports, key), detector_lines(want->reports, key)) << c.what;
        const double dur = static_cast<double>(pictures) / 25.0;
        EXPECT_EQ(got->over(dur).to_dict(), want->over(dur).to_dict()) << c.what;
    }
}

// A picture of another size spoils the figures rather than mixing two videos.
TEST(AlongMeter, PicturesOfTwoSizesGiveNoFigures) {
    ff::AlongMeter m;
    const std::vector<std::uint8_t> a(16 * 16 * 3 / 2, 100), b(32 * 16 * 3 / 2, 100);
    m.picture(a.data(), a.data() + 256, 16, 16);
    m.picture(b.data(), b.data() + 512, 32, 16);
    EXPECT_FALSE(m.finish_pictures(25));
}
