/*
 * Checks the ffmpeg filter text that turns a source video or still into an output frame, along
 * with the small rules behind it: fit or crop, slow moves, speed, source length, path escaping and
 * the order of motion listings. Tests mostly build a clip through one helper, pass it to a render
 * function and compare the returned text with a table of worked cases. Where the builder takes a
 * shortcut, text is not enough, so ffmpeg runs both the short graph and the full one and their
 * output digests must agree. Those tests need a working ffmpeg and write their stills to temporary
 * directories.
 */
#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/models_edl.hpp"
#include "render/render_detail.hpp"
#include "render/render_framing.hpp"
#include "render/render_segments.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace r = plinvar::render;
using plinvar::models::Clip;

namespace {

// Only the framing fields and the index vary between tests. The index matters for stills because
// it selects the slow move, while the default focus is the centre of the picture.
Clip clip_with(const std::string& fill, const std::string& mode, double zoom, std::vector<double> focus = {0.5, 0.5},
               int index = 0) {
    // The source range is 0.0 to 2.0 seconds. The source span test relies on that length, so
    // changing it here changes the sums expected there.
    Clip c(index, "hook", "S001", "a.mp4", 0.0, 2.0, 0.0);
    c.reframe.fill = fill;
    c.reframe.mode = mode;
    c.reframe.zoom = zoom;
    c.reframe.focus = std::move(focus);
    return c;
}

}  // namespace

// The focus is the centre of the window, not a share of the free space. For 1920x1080 into
// 1080x1920 the window is 1080*1080/1920 = 607.5 wide; focus 0.3 gives 0.3*1920 - 303.75 = 272.25,
// written as 272. Focus 1.0 gives 1616.25, which is held at the right edge, 1920 - 607.5 = 1312.5,
// written as 1312. Fractions are cut only at the end: cutting the width to 607 first would give
// 1313.
TEST(Reframe, FocusCropWindows) {
    struct Case {
        int sw, sh, ow, oh;
        double zoom;
        std::vector<double> focus;
        std::string want;
    };
    // Zoom divides both sides of the window: at 2.0 it is 303.75 by 540, and its left edge is 960
    // - 151.875 = 808.125, hence 303:540:808:270.
    const Case cases[] = {
        {1920, 1080, 1080, 1920, 1.0, {0.5, 0.5}, "crop=607:1080:656:0,scale=1080:1920:flags=lanczos"},
        {1920, 1080, 1080, 1920, 2.0, {0.5, 0.5}, "crop=303:540:808:270,scale=1080:1920:flags=lanczos"},
        {1920, 1080, 1080, 1920, 1.0, {1.0, 0.5}, "crop=607:1080:1312:0,scale=1080:1920:flags=lanczos"},
        {1920, 1080, 1080, 1920, 1.0, {0.0, 0.5}, "crop=607:1080:0:0,scale=1080:1920:flags=lanczos"},
        {1080, 1920, 1080, 1920, 1.0, {0.5, 0.5}, "crop=1080:1920:0:0,scale=1080:1920:flags=lanczos"},
        {1080, 1920, 1920, 1080, 1.0, {0.5, 0.0}, "crop=1080:607:0:0,scale=1920:1080:flags=lanczos"},
        // Missing entries count as the centre; out-of-range values are clamped.
        {1920, 1080, 1080, 1920, 1.0, {0.3}, "crop=607:1080:272:0,scale=1080:1920:flags=lanczos"},
        {1920, 1080, 1080, 1920, 1.0, {-1, 2}, "crop=607:1080:0:0,scale=1080:1920:flags=lanczos"},
        {1920, 1080, 1080, 1920, 1.0, {}, "crop=607:1080:656:0,scale=1080:1920:flags=lanczos"},
        // A zoom below 1 (or 0) means no zoom.
        {1920, 1080, 1080, 1920, 0.5, {0.5, 0.5}, "crop=607:1080:656:0,scale=1080:1920:flags=lanczos"},
        {1920, 1080, 1080, 1920, 0.0, {0.5, 0.5}, "crop=607:1080:656:0,scale=1080:1920:flags=lanczos"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r::build_reframe_filter(clip_with("crop_only", "center", c.zoom, c.focus), c.sw, c.sh, c.ow, c.oh),
                  c.want);
    }
}

// The mode is decisive for color_bar: track_subject and fixed crop, while center fits the whole
// picture between black bars and ignores the zoom of 1.7. The document fill takes the same blurred
// background as blur_bg.
TEST(Reframe, BranchChoice) {
    // This text has no zoom in it, so it also serves the case that asks for 1.7.
    const std::string bars =
        "scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/2:(oh-ih)/2:black";
    // Only the foreground width depends on the zoom: 1080*1.3 = 1404 and 1080*1.1 = 1188. The -2
    // lets ffmpeg derive an even height from the source's shape, and the last crop cuts off
    // whatever a zoomed foreground pushes past the frame.
    auto blur = [](int fg) {
        // The background blurred a quarter size and scaled back.
        return "split=2[__bg][__fg];[__bg]scale=270:480:force_original_aspect_ratio=increase,"
               "crop=270:480,boxblur=luma_radius=10:luma_power=2,scale=1080:1920[__bgb];[__fg]scale=" +
               std::to_string(fg) + ":-2:flags=lanczos[__fgs];[__bgb][__fgs]overlay=(W-w)/2:(H-h)/2,crop=1080:1920";
    };
    struct Case {
        std::string fill, mode;
        double zoom;
        std::string want;
    };
    const Case cases[] = {
        {"color_bar", "track_subject", 1.0, "crop=607:1080:656:0,scale=1080:1920:flags=lanczos"},
        {"color_bar", "fixed", 1.0, "crop=607:1080:656:0,scale=1080:1920:flags=lanczos"},
        {"color_bar", "center", 1.7, bars},
        {"document", "center", 1.0, blur(1080)},
        {"blur_bg", "center", 1.3, blur(1404)},
        {"blur_bg", "center", 1.25, blur(1350)},
        {"blur_bg", "center", 1.1, blur(1188)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(r::build_reframe_filter(clip_with(c.fill, c.mode, c.zoom), 1920, 1080, 1080, 1920), c.want)
            << c.fill << "/" << c.mode;
}

// The foreground is 1080*zoom wide. 720x1280 at 1.3 becomes 1404x2496 and overhangs by 162 and 288
// on each side, so the blur is left out. 1200x1920 at 1.2 covers the frame too, but its height is
// 2073.6, not a whole number. 1080x1920 at 1.05 is 1134 wide and overhangs by 27, an odd offset
// that splits a chroma sample in 4:2:0 video.
TEST(Reframe, BackgroundOnlyWhereItShows) {
    // A foreground that fills the frame needs no background; a band of one
    // row left uncovered keeps it, and so does a foreground whose height is
    // not exact or that sits off whole chroma samples.
    struct Case {
        int sw, sh;
        double zoom;
        bool background;
    };
    for (auto c : {Case{1080, 1920, 1.0, false},
                   {540, 960, 1.0, false},
                   {720, 1280, 1.3, false},
                   {1080, 1918, 1.0, true},
                   {1200, 1920, 1.0, true},
                   {1200, 1920, 1.2, true},
                   {1080, 1920, 1.05, true},
                   {1080, 1920, 1.5, false},
                   {1920, 1080, 1.0, true}}) {
        // Searching for boxblur is enough to tell the two graphs apart, since the blur filter
        // appears only when a background is made.
        const std::string f = r::build_reframe_filter(clip_with("blur_bg", "center", c.zoom), c.sw, c.sh, 1080, 1920);
        EXPECT_EQ(f.find("boxblur") != std::string::npos, c.background) << c.sw << "x" << c.sh << " " << c.zoom << f;
    }
}

// Leaving out the background must be a pure saving. The short graph and the full blurred one run
// on the same generated source, and their per-frame checksums have to match.
TEST(Reframe, CoveredBackgroundGivesTheSamePictures) {
    namespace ff = plinvar::ffmpeg;
    plinvar::testing::TempDir dir("reframe-cover");
    struct Case {
        const char* size;
        double zoom;
    };
    for (auto c : {Case{"90x160", 1.0}, {"54x96", 1.0}, {"90x160", 1.41}}) {
        const std::string src = "testsrc2=size=" + std::string(c.size) + ":rate=10:duration=1";
        int sw = 0, sh = 0;
        // The size given to the generator is parsed again for the filter builder, so the two
        // cannot disagree about the source's shape.
        std::sscanf(c.size, "%dx%d", &sw, &sh);
        const std::string fast = r::build_reframe_filter(clip_with("blur_bg", "center", c.zoom), sw, sh, 90, 160);
        // Without this check the test could pass for nothing: if the builder still made a blur,
        // both digests would come from equivalent graphs.
        ASSERT_EQ(fast.find("boxblur"), std::string::npos) << fast;
        auto digest = [&](const std::string& graph) {
            // The fixed pixel format at both ends keeps a format chosen by negotiation between
            // filters from changing the checksums of otherwise equal pictures.
            auto res = ff::run({ff::FFMPEG(), "-v", "error", "-f", "lavfi", "-i", src, "-vf",
                                "format=yuv420p," + graph + ",format=yuv420p", "-f", "framemd5", "-"});
            EXPECT_EQ(res.code, 0) << res.err;
            return plinvar::hash::sha256_hex(res.out);
        };
        // The reference graph needs the foreground width as an even whole number: 90*1.41 = 126.9
        // is cut to 126, which halving and doubling leaves as it is.
        const long long fg_w = static_cast<long long>(90 * c.zoom) / 2 * 2;
        EXPECT_EQ(digest(fast), digest(r::detail::blur_background(90, 160, r::BLUR_RADIUS, fg_w))) << c.size;
    }
}

// The name is that of a near shape, not an exact ratio: 1200x1000 still counts as 1:1 and
// 2000x1000 as 16:9. A height of zero has no ratio and gives 1:1.
TEST(Reframe, AspectName) {
    struct Case {
        int w, h;
        const char* name;
    };
    for (auto c : {Case{1080, 1920, "9:16"},
                   {720, 1280, "9:16"},
                   {1000, 1000, "1:1"},
                   {1200, 1000, "1:1"},
                   {2000, 1000, "16:9"},
                   {1080, 0, "1:1"}})
        EXPECT_EQ(r::aspect_name(c.w, c.h), c.name) << c.w << "x" << c.h;
}

TEST(Still, ContainOrCover) {
    struct Case {
        int sw, sh, ow, oh;
        bool whole;
    };
    const Case cases[] = {
        {4000, 3000, 1080, 1920, true},   // opposite orientation
        {1000, 1000, 1080, 1920, false},  // loss 0.4375
        {1060, 1000, 1080, 1920, true},   // landscape by more than 5%
        {1040, 1000, 1080, 1920, false},  // near square, loss ~0.459
        {4000, 1000, 1920, 1080, true},   // loss ~0.556
        {3000, 1000, 1920, 1080, false},  // loss ~0.407
        {1000, 2500, 1080, 1080, true},   // loss 0.6
        {0, 1000, 1080, 1920, false},
    };
    for (const auto& c : cases) EXPECT_EQ(r::wants_whole(c.sw, c.sh, c.ow, c.oh), c.whole) << c.sw << "x" << c.sh;
}

TEST(Still, FilterTexts) {
    Clip c = clip_with("blur_bg", "center", 1.0);
    // Work is done at twice the output size, 2160x3840, and halved at the end. The picture is
    // fitted into the top 3072 rows, 0.8 of 3840, and centred there, so the lower 768 rows stay
    // black.
    EXPECT_EQ(r::build_still_filter(c, 1080, 1920, 30, std::make_pair(4000, 3000)),
              "scale=2160:3072:force_original_aspect_ratio=decrease:flags=lanczos,pad=2160:3840:"
              "(ow-iw)/2:(3072-ih)/2:black,scale=1080:1920,setsar=1");
    Clip doc = clip_with("document", "center", 1.0);
    // A document is shown whole even when no picture size is given. The fitting height is again
    // 0.8 of the doubled frame: 2160*0.8 = 1728 here and 2700*0.8 = 2160 for the next shape.
    EXPECT_NE(r::build_still_filter(doc, 1920, 1080, 30).find("scale=3840:1728:"), std::string::npos);
    EXPECT_NE(r::build_still_filter(doc, 1080, 1350, 30).find("scale=2160:2160:"), std::string::npos);

    // Cover: blurred background at twice the size, radius doubled, blurred
    // on a reduced copy, then the move.
    std::string cover = r::build_still_filter(c, 1080, 1920, 30, std::make_pair(1000, 1000));
    // A match at position 0 means the text starts with the split, so nothing runs before the
    // background and foreground part. 540x960 is a quarter of the doubled frame.
    EXPECT_EQ(cover.rfind("split=2[__bg][__fg];[__bg]scale=540:960:", 0), 0u);
    EXPECT_NE(cover.find("boxblur=luma_radius=20:luma_power=2,scale=2160:3840[__bgb]"), std::string::npos);
    EXPECT_NE(cover.find("[__fg]scale=2160:-2:"), std::string::npos);
    // Clip index 0 gives the zoom-in. At 0.0009 a picture it reaches its limit of 1.12 after about
    // 134 pictures, roughly 4.5 seconds at 30 a second.
    EXPECT_NE(cover.find(",zoompan=z='min(1.0+0.0009*on,1.12)'"), std::string::npos);
    // Focus and zoom never change a picture's text.
    EXPECT_EQ(r::build_still_filter(clip_with("blur_bg", "center", 1.8, {0.1, 0.9}), 1080, 1920, 30),
              r::build_still_filter(c, 1080, 1920, 30));
    // A crop needs no background, so the doubled frame is filled and cut directly before the same
    // move is applied.
    EXPECT_EQ(r::build_still_filter(clip_with("crop_only", "center", 1.0), 1080, 1920, 30),
              "scale=2160:3840:force_original_aspect_ratio=increase,crop=2160:3840," + r::ken_burns(c, 1080, 1920, 30));
}

TEST(Still, CoveredBackgroundGivesTheSamePictures) {
    // A still of the frame's shape covers its background: no blur is made,
    // and the pictures are those the blurred background gave, whatever the
    // still's pixel format.
    namespace ff = plinvar::ffmpeg;
    plinvar::testing::TempDir dir("still-cover");
    struct Case {
        const char* name;
        int sw, sh;
    };
    // The JPEG brings a different pixel format from the PNGs, and 36x64 has to be enlarged five
    // times to reach the doubled frame of 180x320.
    for (auto c : {Case{"a.png", 90, 160}, {"b.jpg", 90, 160}, {"c.png", 36, 64}}) {
        const auto still = dir / c.name;
        auto made = ff::run({ff::FFMPEG(), "-v", "error", "-f", "lavfi", "-i",
                             "testsrc2=size=" + std::to_string(c.sw) + "x" + std::to_string(c.sh), "-frames:v", "1",
                             still.string()});
        ASSERT_EQ(made.code, 0) << made.err;
        const Clip clip = clip_with("blur_bg", "center", 1.0, {0.5, 0.5}, 3);
        const std::string fast = r::build_still_filter(clip, 90, 160, 10, std::make_pair(c.sw, c.sh));
        ASSERT_EQ(fast.find("boxblur"), std::string::npos) << fast;
        auto digest = [&](const std::string& graph) {
            auto res = ff::run({ff::FFMPEG(), "-v", "error", "-loop", "1", "-framerate", "10", "-t", "1", "-i",
                                still.string(), "-vf", graph + ",format=yuv420p", "-f", "framemd5", "-"});
            EXPECT_EQ(res.code, 0) << res.err;
            return plinvar::hash::sha256_hex(res.out);
        };
        // The reference repeats by hand what the builder skips: the background at 180x320 with the
        // radius doubled to match, a foreground 180 wide, then the identical move. Both sides use
        // the same clip, because its index decides that move.
        EXPECT_EQ(digest(fast), digest(r::detail::blur_background(180, 320, r::BLUR_RADIUS * 2, 180) + "," +
                                       r::ken_burns(clip, 90, 160, 10)))
            << c.name;
    }
}

// A still's framing and grade are worked out once and the result repeated:
// the pictures are those of a looped read framed and graded picture by
// picture, shown whole, with the slow move over a blurred background and
// with the slow move over a crop.
TEST(Still, FramedOnceGivesThePicturesOfEachPictureFramed) {
    namespace ff = plinvar::ffmpeg;
    plinvar::testing::TempDir dir("still-once");
    const std::string grade = "eq=saturation=1.1:contrast=1.06:brightness=0.02,unsharp=5:5:0.5:5:5:0.0";
    struct Case {
        const char* what;
        const char* size;
        const char* fill;
    };
    const Case cases[] = {
        {"shown whole", "400x100", "blur_bg"},
        {"slow move over a blurred background", "100x100", "blur_bg"},
        {"slow move over a crop", "90x120", "crop_only"},
    };
    for (const auto& c : cases) {
        const fs::path still = plinvar::testing::make_still_image(dir / (std::string(c.size) + ".png"), c.size);
        Clip clip = clip_with(c.fill, "center", 1.0, {0.5, 0.5}, 1);
        // The feed holds the input arguments, the filter chain and the number of pictures, which
        // belong together: the chain repeats a picture that the input supplies.
        const r::ClipFeed feed = r::clip_feed(clip, still, 90, 160, 10, 0.0, grade);
        // Raw video into the md5 muxer gives one checksum over all pictures, so a missing, extra
        // or altered picture changes the result.
        auto digest = [&](std::vector<std::string> input, const std::string& chain) {
            std::vector<std::string> cmd{ff::FFMPEG(), "-v", "error"};
            cmd.insert(cmd.end(), input.begin(), input.end());
            cmd.insert(cmd.end(), {"-filter_complex", "[0:v]" + chain + "[v]", "-map", "[v]", "-c:v", "rawvideo",
                                   "-pix_fmt", "yuv420p", "-f", "md5", "-"});
            const auto res = ff::run(cmd);
            EXPECT_EQ(res.code, 0) << c.what << ": " << res.err;
            return res.out;
        };
        const auto probed = ff::probe(still);
        const std::string frames = std::to_string(feed.frames);
        // The reference frames and grades each looped picture separately, then cuts the run to the
        // feed's own count so both sides have equal length.
        const std::string each = r::build_still_filter(clip, 90, 160, 10, probed.display_size()) + "," + grade +
                                 ",setsar=1,format=yuv420p,trim=end_frame=" + frames;
        // At 10 pictures a second each lasts 100 ms, so adding 00ms to a count turns it into a
        // duration: 20 pictures give 2100ms. The one spare picture makes sure the trim, not the
        // end of input, sets the length.
        const std::string looped = digest(
            {"-loop", "1", "-framerate", "10", "-t", std::to_string(feed.frames + 1) + "00ms", "-i", still.string()},
            each);
        // Only the part before the time base change is compared, because the reference chain has
        // no counterpart to the timing filters after it.
        const auto framed = feed.chain.find(",settb=");  // the feed's own clock follows
        ASSERT_NE(framed, std::string::npos) << feed.chain;
        EXPECT_EQ(digest(feed.input, feed.chain.substr(0, framed)), looped) << c.what;
        // The case's label also decides the expectation here: the move must be missing for the
        // whole picture and present for the other two. Rewording that label would break the check.
        EXPECT_EQ(feed.chain.find("zoompan") == std::string::npos, std::string(c.what) == "shown whole") << feed.chain;
    }
}

// Stills the image reader does not read (GIF, AVIF) are framed as the rest:
// one picture in, the clip's pictures out.
TEST(Still, EveryStillFormatGivesItsPictures) {
    namespace ff = plinvar::ffmpeg;
    plinvar::testing::TempDir dir("still-formats");
    for (const char* name : {"a.gif", "b.avif", "c.webp", "d.jpg"}) {
        const fs::path still = plinvar::testing::make_still_image(dir / name, "64x48");
        for (const char* fill : {"blur_bg", "document"}) {
            const r::ClipFeed feed = r::clip_feed(clip_with(fill, "center", 1.0), still, 90, 160, 10, 0.0, "");
            std::vector<std::string> cmd{ff::FFMPEG(), "-v", "error"};
            cmd.insert(cmd.end(), feed.input.begin(), feed.input.end());
            // Passthrough keeps ffmpeg from repeating or dropping pictures to hold a steady rate,
            // so the count below is what the chain itself produced.
            cmd.insert(cmd.end(), {"-filter_complex", "[0:v]" + feed.chain + "[v]", "-map", "[v]", "-fps_mode",
                                   "passthrough", "-f", "framemd5", "-"});
            const auto res = ff::run(cmd);
            ASSERT_EQ(res.code, 0) << name << " " << fill << ": " << res.err;
            long long pictures = 0;
            // Header lines of framemd5 begin with a hash sign and the remaining lines stand for
            // one picture each, so adding up the others counts the pictures.
            for (const auto& line : plinvar::text::splitlines(res.out)) pictures += !line.starts_with("#");
            EXPECT_EQ(pictures, feed.frames) << name << " " << fill;
        }
    }
}

// Six moves repeat by index: 7 acts like 1 and 11 like 5. A plain C++ remainder would leave -1
// negative, but it has to wrap to 5. Only move 1 zooms out; the others zoom in, held at the centre
// or at 0.15 or 0.85 of the free space along one axis.
TEST(Still, KenBurnsMoves) {
    struct Case {
        int index;
        std::string z, x, y;
    };
    const std::string in = "min(1.0+0.0009*on,1.12)", out = "max(1.12-0.0009*on,1.0)";
    const std::string cx = "iw/2-(iw/zoom/2)", cy = "ih/2-(ih/zoom/2)";
    const Case cases[] = {
        {0, in, cx, cy},
        {1, out, cx, cy},
        {7, out, cx, cy},
        {2, in, "(iw-iw/zoom)*0.15", cy},
        {3, in, "(iw-iw/zoom)*0.85", cy},
        {4, in, cx, "(ih-ih/zoom)*0.15"},
        {11, in, cx, "(ih-ih/zoom)*0.85"},
        {-1, in, cx, "(ih-ih/zoom)*0.85"},  // floor modulo
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r::ken_burns(clip_with("blur_bg", "center", 1.0, {}, c.index), 1080, 1920, 30),
                  "zoompan=z='" + c.z + "':d=1:x='" + c.x + "':y='" + c.y + "':s=1080x1920:fps=30")
            << c.index;
    }
}

// The factors multiply to the wanted speed, with each link kept within 0.5 to 2.0. 5.0 is halved
// twice to leave 1.25, and 0.001 is doubled nine times to leave 0.512. Exactly 2.0 or 0.5 stays a
// single link, and only the last link is written with four decimals.
TEST(Speed, AtempoChain) {
    using L = std::vector<std::string>;
    struct Case {
        double speed;
        L want;
    };
    const Case cases[] = {
        {1.0, {"atempo=1.0000"}},
        {1.5, {"atempo=1.5000"}},
        {2.0, {"atempo=2.0000"}},
        {2.5, {"atempo=2.0", "atempo=1.2500"}},
        {4.0, {"atempo=2.0", "atempo=2.0000"}},
        {5.0, {"atempo=2.0", "atempo=2.0", "atempo=1.2500"}},
        {0.5, {"atempo=0.5000"}},
        {0.3, {"atempo=0.5", "atempo=0.6000"}},
        {0.25, {"atempo=0.5", "atempo=0.5000"}},
        {0.1, {"atempo=0.5", "atempo=0.5", "atempo=0.5", "atempo=0.8000"}},
        {0.001,
         {"atempo=0.5", "atempo=0.5", "atempo=0.5", "atempo=0.5", "atempo=0.5", "atempo=0.5", "atempo=0.5",
          "atempo=0.5", "atempo=0.5", "atempo=0.5120"}},
    };
    for (const auto& c : cases) EXPECT_EQ(r::atempo_chain(c.speed), c.want) << c.speed;
}

// The extra time is counted in output seconds, so it uses up source at the clip's speed: 2 + 0.5*2
// = 3. Negative extra time adds nothing, and a speed of 0 counts as 1, giving 2.5.
TEST(Speed, SourceSpan) {
    Clip c = clip_with("blur_bg", "center", 1.0);  // 2 s of source
    c.speed = 2.0;
    EXPECT_DOUBLE_EQ(r::source_span(c, 0.5), 3.0);
    EXPECT_DOUBLE_EQ(r::source_span(c, -1.0), 2.0);
    c.speed = 0.0;
    EXPECT_DOUBLE_EQ(r::source_span(c, 0.5), 2.5);
}

// ffmpeg unescapes a path twice, for the graph and then for the filter's options. The path is
// first put in quotes for the options, which protects the colon of a drive letter; then those
// quotes, backslashes, spaces, commas, semicolons and brackets are escaped for the graph. An
// apostrophe has to close the quotes, stand escaped and reopen them, which is why it grows so
// long.
TEST(FilterPath, EscapesBothLevels) {
    struct Case {
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"/w/a.trf", R"(\'/w/a.trf\')"},
        {"C:/Users/x/a.ass", R"(\'C:/Users/x/a.ass\')"},
        {"/w/it's/a.ass", R"(\'/w/it\'\\\'\'s/a.ass\')"},
        {"/w/a b,c;[d]/x", R"(\'/w/a\ b\,c\;\[d\]/x\')"},
    };
    for (const auto& c : cases) EXPECT_EQ(r::filter_path(c.path), c.want) << c.path;
}

// Threads may list a frame's motions in any sequence, so the text is put into one order to make
// equal results compare equal. Unknown forms give no value instead of a partly sorted text.
TEST(Stabilise, MotionListingsComeInOneOrder) {
    const std::string head = "VID.STAB 1\n#      accuracy = 15\n";
    const std::string a = "(LM 24 19 341 110 32 0.282912 28.764648)", b = "(LM -3 21 53 167 32 0.283061 15.100586)",
                      c = "(LM 30 18 197 53 32 0.509114 1.985352)";
    // Frame 1 has an empty list, so each case also checks that a frame without motions passes
    // through unchanged.
    const auto listing = [&](const std::string& items) {
        return head + "Frame 1 (List 0 [])\nFrame 2 (List 3 [" + items + "])\n";
    };
    // The threads' finishing orders give one text.
    const auto sorted = r::detail::motions_in_order(listing(b + "," + a + "," + c));
    // The value is read on the next line, so the test must stop here if the listing was not
    // recognised. The expected order has first fields of -3, 24 and 30.
    ASSERT_TRUE(sorted);
    EXPECT_EQ(*sorted, listing(b + "," + a + "," + c));
    EXPECT_EQ(r::detail::motions_in_order(listing(c + "," + a + "," + b)), sorted);
    EXPECT_EQ(r::detail::motions_in_order(listing(a + "," + c + "," + b)), sorted);
    // Another form is not touched.
    for (const std::string& other : {std::string("TRF1\x01\x02"), head + "Frame 2 (List 1 [(XY 1 2)])\n",
                                     head + "Frame 2 (List 1 (LM 1 2)\n", std::string("")})
        EXPECT_FALSE(r::detail::motions_in_order(other)) << other;
}
