// The render's own sharpening against ffmpeg's unsharp, pixel for pixel.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/files.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/luma.hpp"
#include "support/temp_dir.hpp"

namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;
using plinvar::luma::Sharpener;
using plinvar::testing::TempDir;

namespace {

// Noise over a ramp: every rounding of the filter shows, and values near 0
// and 255 test the clipping.
std::string picture(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    const std::size_t luma = static_cast<std::size_t>(w) * h;
    const std::size_t chroma = static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2);
    std::string yuv(luma + 2 * chroma, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int ramp = (x * 255) / std::max(1, w - 1);
            const int v = (rng() % 4 == 0) ? static_cast<int>(rng() % 256) : ramp + static_cast<int>(rng() % 41) - 20;
            yuv[static_cast<std::size_t>(y) * w + x] = static_cast<char>(std::clamp(v, 0, 255));
        }
    for (std::size_t i = luma; i < yuv.size(); ++i) yuv[i] = static_cast<char>(rng() % 256);
    return yuv;
}

std::string ffmpeg_unsharp(const fs::path& dir, const std::string& yuv, int w, int h, const std::string& amount) {
    const fs::path in = dir / "in.yuv", out = dir / "out.yuv";
    plinvar::files::write_atomic(in, yuv);
    const auto r = ff::run({ff::FFMPEG(), "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                            std::to_string(w) + "x" + std::to_string(h), "-i", in.string(), "-vf",
                            "unsharp=5:5:" + amount + ":5:5:0.0", "-f", "rawvideo", out.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    std::ifstream f(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace

TEST(Sharpener, EqualsTheFilterPixelForPixel) {
    TempDir dir{"sharpen"};
    const struct {
        int w, h;
        const char* amount;
    } rows[] = {
        {1080, 1920, "0.7"},  // the output size, the strongest platform amount
        {101, 57, "0.37"},    // odd sizes, an amount whose float differs from its double
        {64, 36, "1.5"},      // more than the picture's difference: clipping both ways
        {17, 9, "0.4"},       // little more than the matrix: most pixels near an edge
        {33, 17, "-0.8"},     // a negative amount blurs
    };
    Sharpener sharpen;
    unsigned seed = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h) + " " + row.amount);
        const std::string src = picture(row.w, row.h, seed++);
        const std::string want = ffmpeg_unsharp(dir.path(), src, row.w, row.h, row.amount);
        ASSERT_EQ(want.size(), src.size());
        std::string got(static_cast<std::size_t>(row.w) * row.h, '\0');
        sharpen.apply(reinterpret_cast<const std::uint8_t*>(src.data()), row.w,
                      reinterpret_cast<std::uint8_t*>(got.data()), row.w, row.w, row.h,
                      Sharpener::fixed_amount(std::stod(row.amount)));
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < got.size(); ++i) wrong += got[i] != want[i];
        EXPECT_EQ(wrong, 0u);
        // The filter leaves chroma alone at amount 0.
        EXPECT_EQ(want.substr(got.size()), src.substr(got.size()));
    }
}
