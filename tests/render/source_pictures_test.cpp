// Footage whose pictures need bringing to the delivery's before framing:
// interlaced camcorder clips and phone HDR beside SDR clips.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/models_edl.hpp"
#include "render/render.hpp"
#include "support/media_gen.hpp"

namespace r = plinvar::render;
namespace ff = plinvar::ffmpeg;
namespace m = plinvar::models;
namespace fs = std::filesystem;
namespace gen = plinvar::testing;
using plinvar::testing::decoded_frames;
using plinvar::testing::TempDir;

namespace {

// Pictures idet's single-picture verdict calls interlaced (either field first).
long long interlaced_pictures(const fs::path& video) {
    const auto res = ff::run({ff::FFMPEG(), "-v", "info", "-i", video.string(), "-vf", "idet", "-f", "null", "-"});
    const size_t at = res.err.find("Single frame detection:");
    EXPECT_NE(at, std::string::npos) << res.err;
    long long n = 0;
    for (const char* key : {"TFF:", "BFF:"}) {
        const size_t p = res.err.find(key, at);
        if (p != std::string::npos) n += std::stoll(res.err.substr(p + 4));
    }
    return n;
}

// Mean luma and saturation of [from, from + dur) of src through vf.
std::pair<double, double> luma_and_saturation(const fs::path& src, double from, double dur, const std::string& vf) {
    const auto res =
        ff::run({ff::FFMPEG(), "-v", "info", "-ss", std::to_string(from), "-t", std::to_string(dur), "-i", src.string(),
                 "-vf", vf + ",format=yuv420p,signalstats,metadata=print", "-f", "null", "-"});
    double sum[2] = {0, 0};
    int n[2] = {0, 0};
    const char* keys[2] = {"lavfi.signalstats.YAVG=", "lavfi.signalstats.SATAVG="};
    for (int k = 0; k < 2; ++k)
        for (size_t p = res.err.find(keys[k]); p != std::string::npos; p = res.err.find(keys[k], p + 1)) {
            sum[k] += std::stod(res.err.substr(p + std::string(keys[k]).size()));
            ++n[k];
        }
    EXPECT_GT(n[0], 0);
    return {sum[0] / std::max(n[0], 1), sum[1] / std::max(n[1], 1)};
}

m::Clip framed_clip(int index, double in, double out) {
    m::Clip clip(index, "hook", "S001", "src", in, out, 0.0);
    clip.reframe.fill = "crop_only";  // same aspect: the picture as it is, scaled
    return clip;
}

}  // namespace

// A camcorder's interlaced clip comes out in whole pictures, one per frame,
// like its progressive twin (whose sharp test pattern idet may still misread).
TEST(SourcePictures, InterlacedClipIsDeliveredDeinterlaced) {
    TempDir dir("render-interlaced");
    const fs::path cam = gen::make_interlaced_video(dir / "cam.mts", 3.0, true);
    const fs::path twin = gen::make_interlaced_video(dir / "twin.mts", 3.0, false);
    ASSERT_GT(interlaced_pictures(cam), 60);  // 75 frames, woven from two moments each
    const m::Clip clip = framed_clip(1, 0.37, 2.61);
    const fs::path out = r::render_clip(clip, cam, dir / "seg.mp4", 320, 180, 25, 0.0);
    const fs::path twin_out = r::render_clip(clip, twin, dir / "twin_seg.mp4", 320, 180, 25, 0.0);
    EXPECT_EQ(decoded_frames(out), 56);
    EXPECT_EQ(interlaced_pictures(out), 0);
    // The same pictures as the twin's.
    const auto [y, s] = luma_and_saturation(out, 0, 3, "null");
    const auto [ty, ts] = luma_and_saturation(twin_out, 0, 3, "null");
    EXPECT_NEAR(y, ty, 1.5);
    EXPECT_NEAR(s, ts, 1.5);
}

// HLG and PQ clips between SDR ones: every clip converted to bt709 and the
// video tagged so; each HDR stretch within 8 (of 255) in mean luma and
// saturation of ffmpeg's own conversion to bt709 of the same source.
TEST(SourcePictures, HdrClipsBesideSdrAreDeliveredInBt709) {
    TempDir dir("render-hdr");
    const fs::path sdr = gen::make_test_video(dir / "sdr.mp4", 2.0, "320x180");
    const fs::path hlg = gen::make_hdr_video(dir / "hlg.mov", 2.0, "arib-std-b67");
    const fs::path pq = gen::make_hdr_video(dir / "pq.mov", 2.0, "smpte2084");
    const std::vector<fs::path> sources{sdr, hlg, pq, sdr};
    m::EDL edl("p", "V001", "t");
    std::vector<fs::path> segments;
    for (size_t k = 0; k < sources.size(); ++k) {
        m::Clip clip = framed_clip(static_cast<int>(k), 0.5, 1.5);
        clip.timeline_start = static_cast<double>(k);
        edl.timeline.push_back(clip);
        segments.push_back(
            r::render_clip(clip, sources[k], dir / ("seg" + std::to_string(k) + ".mp4"), 320, 180, 25, 0.0));
    }
    const fs::path out = dir / "final.mp4";
    r::compose_final(edl, segments, dir.path(), out, 320, 180, 25, {}, {});

    const auto tags = ff::run({ff::FFPROBE(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=color_primaries,color_transfer,color_space,color_range,pix_fmt", "-of",
                               "compact=p=0", out.string()});
    EXPECT_EQ(plinvar::text::strip(tags.out),
              "pix_fmt=yuv420p|color_range=tv|color_space=bt709|color_transfer=bt709|color_primaries=bt709");
    for (size_t k = 0; k < sources.size(); ++k) {
        SCOPED_TRACE(sources[k].filename().string() + " at " + std::to_string(k));
        const bool hdr = sources[k] != sdr;
        const auto [ref_y, ref_s] =
            luma_and_saturation(sources[k], 0.6, 0.8, hdr ? "zscale=t=bt709:m=bt709:p=bt709:r=tv:npl=203" : "null");
        const auto [y, s] = luma_and_saturation(out, static_cast<double>(k) + 0.1, 0.8, "null");
        EXPECT_NEAR(y, ref_y, 8.0);
        EXPECT_NEAR(s, ref_s, 8.0);
    }
}
