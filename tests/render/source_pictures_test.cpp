// Footage whose pictures need bringing to the delivery's before framing:
// interlaced camcorder clips and phone HDR beside SDR clips.
#include <gtest/gtest.h>

#include <map>

#include "core/files.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/models_edl.hpp"
#include "render/render_composite.hpp"
#include "render/render_segments.hpp"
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

// The round marker in one picture of a video: its extent across and down
// through its centre, looked for in rows [top, bottom) (a framing's
// foreground band; all rows when bottom is 0).
std::pair<int, int> marker_size(const fs::path& video, const fs::path& dir, int top = 0, int bottom = 0) {
    const auto [w, h] = ff::probe(video).display_size();
    const fs::path raw = dir / (video.stem().string() + ".gray");
    gen::run_ffmpeg({"-i", video.string(), "-vf", "select=eq(n\\,3)", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                     "gray", raw.string()},
                    raw);
    const std::string px = plinvar::files::read_bytes(raw);
    if (bottom == 0) bottom = h;
    EXPECT_EQ(px.size(), static_cast<size_t>(w) * h);
    auto bright = [&](int x, int y) { return static_cast<unsigned char>(px[static_cast<size_t>(y) * w + x]) > 141; };
    long long sx = 0, sy = 0, n = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < w; ++x)
            if (bright(x, y)) sx += x, sy += y, ++n;
    if (n == 0) return {0, 0};
    const int cx = static_cast<int>(sx / n), cy = static_cast<int>(sy / n);
    int x0 = cx, x1 = cx, y0 = cy, y1 = cy;
    while (x0 > 0 && bright(x0 - 1, cy)) --x0;
    while (x1 + 1 < w && bright(x1 + 1, cy)) ++x1;
    while (y0 > top && bright(cx, y0 - 1)) --y0;
    while (y1 + 1 < bottom && bright(cx, y1 + 1)) ++y1;
    return {x1 - x0 + 1, y1 - y0 + 1};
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

// A round marker is delivered round whatever shape the source stores its
// pixels in (square; HDV's 4:3 pixels, 1440x1080 for 16:9; DV 16:9's 64:45)
// and whole: in 16:9, and in 9:16 on a blurred background or cropped.
TEST(SourcePictures, RoundMarkerStaysRoundInEveryDelivery) {
    TempDir dir("render-marker");
    gen::VideoOptions h264;
    h264.audio = false;
    gen::VideoOptions dv = h264;
    dv.vcodec = "dvvideo";
    dv.encoder_args = {"-aspect", "16:9"};
    const std::map<std::string, fs::path> sources{
        {"square", gen::make_marker_video(dir / "square.mp4", 1.0, "256x144", "256x144", "1", h264)},
        {"HDV", gen::make_marker_video(dir / "hdv.mts", 1.0, "256x144", "192x144", "4/3", h264)},
        {"DV 16:9", gen::make_marker_video(dir / "tape.avi", 1.0, "1024x576", "720x576", "64/45", dv)},
    };
    struct Row {
        const char* fill;
        int ow, oh;
        int diameter;     // the marker's, half the height of the picture it is shown in
        int top, bottom;  // the foreground's rows
    };
    // 9:16 on a blurred background shows the 16:9 picture 360 wide, 202 high.
    const Row rows[] = {
        {"blur_bg", 640, 360, 180, 0, 0}, {"blur_bg", 360, 640, 101, 219, 421}, {"crop_only", 360, 640, 320, 0, 0}};
    int index = 0;
    for (const auto& [name, src] : sources) {
        for (const Row& row : rows) {
            SCOPED_TRACE(name + " in " + std::to_string(row.ow) + "x" + std::to_string(row.oh) + " " + row.fill);
            m::Clip clip = framed_clip(index, 0.2, 0.44);
            clip.reframe.fill = row.fill;
            const fs::path out = dir / ("seg" + std::to_string(index++) + ".mp4");
            r::render_clip(clip, src, out, row.ow, row.oh, 25, 0.0);
            const auto [w, h] = marker_size(out, dir.path(), row.top, row.bottom);
            EXPECT_NEAR(w, h, 0.02 * h);
            EXPECT_NEAR(h, row.diameter, 0.03 * row.diameter);
        }
    }
}
