// Sources whose pictures need bringing to the delivery's: interlaced
// camcorder footage and phone HDR, measured as whole SDR pictures.
#include <gtest/gtest.h>

#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_scan.hpp"
#include "media/ffmpeg_span.hpp"
#include "support/media_gen.hpp"

namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;
namespace gen = plinvar::testing;
using plinvar::testing::TempDir;

namespace {

struct Footage {
    TempDir dir{"front"};
    fs::path interlaced = gen::make_interlaced_video(dir / "cam.mts", 4.0, true);
    fs::path progressive = gen::make_interlaced_video(dir / "twin.mts", 4.0, false);
    fs::path hlg = gen::make_hdr_video(dir / "phone hlg.mov", 2.0, "arib-std-b67");
    fs::path pq = gen::make_hdr_video(dir / "phone pq.mov", 2.0, "smpte2084");
    fs::path sdr = gen::make_test_video(dir / "sdr.mp4", 2.0, "320x180");
    // DV 16:9 in AVI: every picture flagged interlaced, bottom field first,
    // the stream saying nothing; HDV-style 4:3 pixels.
    fs::path dv = gen::make_marker_video(dir / "tape.avi", 0.4, "1024x576", "720x576", "64/45", dv_options());
    fs::path hdv = gen::make_marker_video(dir / "hdv.mts", 0.4, "256x144", "192x144", "4/3");

    static gen::VideoOptions dv_options() {
        gen::VideoOptions o;
        o.audio = false;
        o.vcodec = "dvvideo";
        o.encoder_args = {"-aspect", "16:9"};
        return o;
    }
};

Footage& footage() {
    static Footage f;
    return f;
}

// Mean luma and saturation (8-bit scale) of the first `dur` seconds of src
// through `vf`.
std::pair<double, double> luma_and_saturation(const fs::path& src, const std::string& vf, double dur) {
    const auto r = ff::run({ff::FFMPEG(), "-v", "info", "-t", std::to_string(dur), "-i", src.string(), "-vf",
                            vf + ",format=yuv420p,signalstats,metadata=print", "-f", "null", "-"});
    double y = 0, s = 0;
    int ny = 0, ns = 0;
    for (const auto& [key, sum, n] :
         {std::tuple{"lavfi.signalstats.YAVG=", &y, &ny}, std::tuple{"lavfi.signalstats.SATAVG=", &s, &ns}})
        for (size_t p = r.err.find(key); p != std::string::npos; p = r.err.find(key, p + 1)) {
            *sum += std::stod(r.err.substr(p + std::string(key).size()));
            ++*n;
        }
    EXPECT_GT(ny, 0);
    return {y / std::max(ny, 1), s / std::max(ns, 1)};
}

}  // namespace

TEST(PictureFront, ProbeSaysFieldOrderAndColours) {
    struct Case {
        fs::path file;
        const char *field_order, *transfer, *primaries, *matrix;
        bool front;
        std::vector<std::string> steps;  // what the front must hold, in this order
    };
    const Case cases[] = {
        {footage().interlaced, "tt", "", "", "", true, {"parity=tff"}},
        {footage().progressive, "progressive", "", "", "", false},
        {footage().hlg, "progressive", "arib-std-b67", "bt2020", "bt2020nc", true},
        {footage().pq, "progressive", "smpte2084", "bt2020", "bt2020nc", true},
        {footage().sdr, "progressive", "", "", "", false},
        // Deinterlaced by the pictures' own flags, then stretched to 16:9.
        {footage().dv, "bb", "", "", "", true, {"bwdif=mode=send_frame:parity=bff", "scale=1024:576,setsar=1"}},
        {footage().hdv, "progressive", "", "", "", true, {"scale=256:144,setsar=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const ff::Probe p = ff::probe(c.file);
        EXPECT_EQ(p.field_order, c.field_order);
        EXPECT_EQ(p.color_transfer, c.transfer);
        EXPECT_EQ(p.color_primaries, c.primaries);
        EXPECT_EQ(p.color_space, c.matrix);
        const std::string front = ff::picture_front(p);
        EXPECT_EQ(!front.empty(), c.front) << front;
        std::size_t at = 0;
        for (const auto& step : c.steps) {
            at = front.find(step, at);
            EXPECT_NE(at, std::string::npos) << step << " in " << front;
        }
    }
    // Bottom field first, and wide colours that need no tone mapping.
    ff::Probe bff;
    bff.field_order = "bb";
    EXPECT_NE(ff::picture_front(bff).find("parity=bff"), std::string::npos);
    ff::Probe wide;
    wide.color_primaries = "bt2020";
    wide.color_transfer = "bt2020-10";
    EXPECT_NE(ff::picture_front(wide).find("p=bt709"), std::string::npos);
    EXPECT_EQ(ff::picture_front(wide).find("tonemap"), std::string::npos);
}

// Interlaced shots are measured on whole pictures: like the progressive
// twin they were made from, shot by shot and from the whole-file scan.
TEST(PictureFront, InterlacedShotsMeasureLikeTheirProgressiveTwin) {
    const fs::path cam = footage().interlaced, twin = footage().progressive;
    ASSERT_TRUE(ff::scan_frames(cam, ff::probe(cam)));
    const auto cam_scan = ff::scan_frames(cam, ff::probe(cam));
    const auto twin_scan = ff::scan_frames(twin, ff::probe(twin));
    ASSERT_TRUE(twin_scan);
    for (const auto& [a, b] : std::vector<ff::Span>{{0.0, 1.5}, {1.5, 3.9}}) {
        SCOPED_TRACE(std::to_string(a));
        const ff::Measurements want = ff::measure_segment(twin, a, b);
        for (const auto& got : {ff::measure_segment(cam, a, b), *ff::measure_scanned(*cam_scan, a, b)}) {
            EXPECT_EQ(got.frames, want.frames);
            ASSERT_TRUE(got.sharpness && want.sharpness && got.shake && want.shake && got.y_avg && want.y_avg);
            EXPECT_NEAR(*got.sharpness, *want.sharpness, 0.08);
            EXPECT_NEAR(*got.shake, *want.shake, 0.05);
            EXPECT_NEAR(*got.y_avg, *want.y_avg, 1.5);
        }
    }
}

// HDR shots are measured as the delivery will show them: within 8 (of 255)
// in mean luma and saturation of ffmpeg's own conversion to bt709.
TEST(PictureFront, HdrShotsMeasureInSdr) {
    for (const fs::path& src : {footage().hlg, footage().pq}) {
        SCOPED_TRACE(src.filename().string());
        const auto [ref_y, ref_s] = luma_and_saturation(src, "zscale=t=bt709:m=bt709:p=bt709:r=tv:npl=203", 2.0);
        const auto [sat, luma] = ff::sat_and_luma(src, 0.0, 2.0);
        ASSERT_TRUE(sat && luma);
        EXPECT_NEAR(*luma, ref_y, 8.0);
        EXPECT_NEAR(*sat, ref_s, 8.0);
        const ff::Measurements m = ff::measure_segment(src, 0.0, 2.0);
        ASSERT_TRUE(m.y_avg);
        EXPECT_NEAR(*m.y_avg, ref_y, 8.0);
    }
}
