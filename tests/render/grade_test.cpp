/*
 * Checks how measured colour and light become a grade and then ffmpeg filter text. A platform name
 * and two optional measurements go into a plan, and the plan into a filter chain that may be
 * empty. The last test measures real generated videos to show that cached results follow a file's
 * content; it clears the shared cache first.
 */
#include <gtest/gtest.h>

#include "render/grade.hpp"
#include "support/media_gen.hpp"

namespace g = plinvar::grade;

TEST(Grade, PlanAndFilter) {
    struct Case {
        const char* platform;
        std::optional<double> sat, yavg;
        double saturation, brightness;
        bool too_dark;
        const char* filter;
    };
    // For douyin the results fit targets of 26 and 118: 26/20 = 1.3 and (118 - 100)/255 = 0.0706.
    // Missing or near-zero measurements give the platform's defaults. The lift stops at 0.14, and
    // a shot marked too dark gets only 0.07.
    const Case cases[] = {
        {"douyin", 20, 100, 1.3, 0.0706, false,
         "eq=saturation=1.3:contrast=1.1:brightness=0.0706,unsharp=5:5:0.7:5:5:0.0"},
        {"douyin",
         {},
         {},
         1.15,
         0.015,
         false,
         "eq=saturation=1.15:contrast=1.1:brightness=0.015,unsharp=5:5:0.7:5:5:0.0"},
        {"xiaohongshu", 30, 30, 1.0, 0.07, true,
         "eq=saturation=1.0:contrast=1.04:brightness=0.07,unsharp=5:5:0.4:5:5:0.0"},
        {"xiaohongshu", 15.0, 60.0, 1.4, 0.14, false,
         "eq=saturation=1.4:contrast=1.04:brightness=0.14,unsharp=5:5:0.4:5:5:0.0"},
        {"tiktok", 10, 140, 1.45, 0.02, false,
         "eq=saturation=1.45:contrast=1.06:brightness=0.02,unsharp=5:5:0.5:5:5:0.0"},
        {"kuaishou", 0.4, 1.0, 1.15, 0.015, false,
         "eq=saturation=1.15:contrast=1.1:brightness=0.015,unsharp=5:5:0.7:5:5:0.0"},
        {"douyin", 26, 118, 1.0, 0.015, false,
         "eq=saturation=1.0:contrast=1.1:brightness=0.015,unsharp=5:5:0.7:5:5:0.0"},
        // Boundaries: 0.5 saturation unused, 45.0 luma not too dark, brighter than target.
        {"douyin", 0.5, 45.0, 1.15, 0.14, false,
         "eq=saturation=1.15:contrast=1.1:brightness=0.14,unsharp=5:5:0.7:5:5:0.0"},
        {"douyin", 26, 160, 1.0, 0.015, false,
         "eq=saturation=1.0:contrast=1.1:brightness=0.015,unsharp=5:5:0.7:5:5:0.0"},
    };
    for (const auto& c : cases) {
        auto p = g::plan(c.platform, c.sat, c.yavg);
        EXPECT_DOUBLE_EQ(p.saturation, c.saturation) << c.platform;
        EXPECT_DOUBLE_EQ(p.brightness, c.brightness) << c.platform;
        EXPECT_EQ(p.too_dark, c.too_dark) << c.platform;
        EXPECT_EQ(g::filter_chain(p), c.filter);
    }
}

// Changes too small to see are dropped, so an almost neutral plan costs no filter pass. Colour and
// sharpening are judged separately: the last plan keeps unsharp without eq.
TEST(Grade, NeutralMapsGiveNoFilter) {
    EXPECT_EQ(g::filter_chain({1.0, 1.0, 0.0, 0.0, false}), "");
    EXPECT_EQ(g::filter_chain({1.005, 1.0, 0.004, 0.05, false}), "");
    EXPECT_EQ(g::filter_chain({1.0, 1.0, 0.0, 0.3, false}), "unsharp=5:5:0.3:5:5:0.0");
}

TEST(Grade, MeasurementsFollowTheFileNotTheName) {
    plinvar::testing::TempDir dir("grade-cache");
    const auto path = dir / "shot.mp4";
    plinvar::testing::VideoOptions dark;
    dark.audio = false;
    dark.source = "color=c=0x202020";
    plinvar::testing::make_test_video(path, 1.0, "64x36", dark);
    // The cache outlives a single test, so it is emptied before the first measurement.
    g::clear_measure_cache();
    auto first = g::measure_cached(path);
    ASSERT_TRUE(first.second.has_value());
    // Grey 0x20 is 32, which in limited-range luma is about 16 + 32*219/255 = 43, just under the
    // bound.
    EXPECT_LT(*first.second, 45.0);
    EXPECT_EQ(g::measure_cached(path), first);

    // The same name with new content is measured afresh.
    plinvar::testing::VideoOptions bright = dark;
    bright.source = "color=c=0xD0D0D0";
    plinvar::testing::make_test_video(path, 1.5, "64x36", bright);
    // The path is unchanged and the cache is not cleared, so a cache keyed by name alone would
    // return the dark value here.
    auto second = g::measure_cached(path);
    ASSERT_TRUE(second.second.has_value());
    EXPECT_GT(*second.second, 150.0);
}
