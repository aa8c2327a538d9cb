// The blur meter against ffmpeg's blurdetect on pictures that take the
// meter's separate paths: row widths around its 64-pixel scan blocks, wide
// edges past its short search, and a busy picture whose edge list is cut
// while it runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/ffmpeg_run.hpp"
#include "media/luma.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

namespace ff = plinvar::ffmpeg;
namespace gen = plinvar::testing;
namespace luma = plinvar::luma;

namespace {

// The filter's figure for a raw gray picture, as it prints it (six decimals).
double filter_blur(const std::string& raw, int w, int h) {
    const auto out = ff::run({ff::FFMPEG(), "-v", "info", "-f", "rawvideo", "-pix_fmt", "gray", "-s",
                              std::to_string(w) + "x" + std::to_string(h), "-i", raw, "-vf",
                              "blurdetect,metadata=print", "-f", "null", "-"})
                         .err;
    const auto at = out.find("lavfi.blur=");
    return at == std::string::npos ? NAN : std::stod(out.substr(at + 11));
}

}  // namespace

TEST(BlurMeter, EqualsTheFilterOnEveryPath) {
    struct Case {
        int w, h;
        const char* chain;
        const char* what;
    };
    const std::vector<Case> cases{
        {40, 30, "", "narrower than a scan block"},
        {65, 40, "", "the widest row scanned pixel by pixel"},
        {66, 40, "", "one scan block exactly"},
        {131, 40, "", "a last block moved back over scanned pixels"},
        {320, 180, ",gblur=sigma=4", "edges wider than the short search"},
        {640, 360, ",noise=alls=30:allf=t", "tens of thousands of edges"},
    };
    gen::TempDir dir("luma-blur");
    luma::BlurMeter meter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        const auto raw = dir / (size + ".gray");
        gen::run_ffmpeg(
            {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":d=0.04" + std::string(c.chain) + ",format=gray",
             "-frames:v", "1", "-f", "rawvideo", raw.string()},
            raw);
        std::ifstream in(raw, std::ios::binary);
        const std::vector<std::uint8_t> pic((std::istreambuf_iterator<char>(in)), {});
        ASSERT_EQ(pic.size(), static_cast<std::size_t>(c.w * c.h));
        const float got = meter.measure(pic.data(), c.w, c.h, c.w);
        const double want = filter_blur(raw.string(), c.w, c.h);
        ASSERT_FALSE(std::isnan(want));
        EXPECT_NEAR(got, want, 5.1e-7);
        // The same picture in rows with room after them: the room is never read.
        const int stride = c.w + 13;
        std::vector<std::uint8_t> padded(static_cast<std::size_t>(stride * c.h), 255);
        for (int j = 0; j < c.h; ++j) std::memcpy(&padded[j * stride], &pic[j * c.w], c.w);
        const float again = meter.measure(padded.data(), c.w, c.h, stride);
        EXPECT_EQ(std::memcmp(&again, &got, sizeof got), 0);
    }
}
