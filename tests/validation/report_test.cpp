// Findings, the report's views and the platform tables.
#include <gtest/gtest.h>

#include "validation/validate.hpp"

namespace plinvar::validate {
namespace {

TEST(Issue, TextForm) {
    struct Case {
        Issue issue;
        std::string want;
    };
    const std::vector<Case> cases{
        {Issue(1, "error", "in=-0.5 < 0", 3), "R01 ERROR [clip #3]: in=-0.5 < 0"},
        {Issue(13, "error", "music 缺 license_id —— 无授权曲子不允许进 EDL"),
         "R13 ERROR: music 缺 license_id —— 无授权曲子不允许进 EDL"},
        {Issue(7, "fixed", "in 吸附到词边界 12.3（移动 0.050s）", 2), "R07 FIXED [clip #2]: in 吸附到词边界 12.3（移动 0.050s）"},
        {Issue(16, "warning", "m", 0), "R16 WARNING [clip #0]: m"},  // clip 0 is shown
        {Issue(9, "odd", "m"), "R09 ODD: m"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.issue.text(), c.want);
}

TEST(Report, ViewsAndFeedback) {
    Report empty({});
    EXPECT_TRUE(empty.passed());
    EXPECT_FALSE(empty.hard_violation());
    EXPECT_TRUE(empty.errors().empty() && empty.warnings().empty() && empty.fixes().empty());
    EXPECT_EQ(empty.feedback(), "");

    Report soft({Issue(6, "warning", "w"), Issue(2, "fixed", "f", 1), Issue(2, "other", "x")});
    EXPECT_TRUE(soft.passed());
    EXPECT_EQ(soft.feedback(), "");
    EXPECT_EQ(soft.warnings().size(), 1u);
    EXPECT_EQ(soft.fixes().size(), 1u);

    Report hard({Issue(14, "error", "a", 1), Issue(6, "warning", "w"), Issue(12, "error", "b")});
    EXPECT_FALSE(hard.passed());
    EXPECT_TRUE(hard.hard_violation());
    EXPECT_EQ(hard.feedback(), "R14 ERROR [clip #1]: a\nR12 ERROR: b");

    Report soft_error({Issue(14, "error", "a", 1), Issue(11, "warning", "w")});
    EXPECT_FALSE(soft_error.hard_violation());

    auto errs = hard.errors();
    errs.clear();
    EXPECT_EQ(hard.errors().size(), 2u);  // a fresh list on every read
}

TEST(Platform, SafeAreaForEveryPlatformAndAspect) {
    struct Case {
        const char* platform;
        const char* aspect;
        double top, bottom;
    };
    const std::vector<Case> cases{
        {"tiktok", "9:16", 0.1, 0.22},       {"tiktok", "3:4", 0.08, 0.176},
        {"tiktok", "4:5", 0.065, 0.143},     {"tiktok", "1:1", 0.05, 0.11},
        {"tiktok", "16:9", 0.035, 0.077},    {"reels", "9:16", 0.12, 0.2},
        {"reels", "16:9", 0.042, 0.07},      {"reels", "1:1", 0.06, 0.1},
        {"shorts", "9:16", 0.08, 0.18},      {"shorts", "4:5", 0.052, 0.117},
        {"shorts", "3:4", 0.064, 0.144},     {"douyin", "9:16", 0.1, 0.24},
        {"douyin", "1:1", 0.05, 0.12},       {"douyin", "16:9", 0.035, 0.084},
        {"kuaishou", "9:16", 0.1, 0.22},     {"kuaishou", "3:4", 0.08, 0.176},
        {"xiaohongshu", "9:16", 0.08, 0.18}, {"xiaohongshu", "4:5", 0.052, 0.117},
        {"generic", "9:16", 0.1, 0.2},       {"generic", "1:1", 0.05, 0.1},
        {"TikTok", "9:16", 0.1, 0.2},  // keys are case-sensitive: generic row
        {"", "16:9", 0.035, 0.07},           {"tiktok", "2:3", 0.1, 0.22},  // unknown aspect: 1.0
    };
    for (const auto& c : cases) {
        auto [top, bottom] = safe_area(c.platform, c.aspect);
        EXPECT_NEAR(top, c.top, 1e-12) << c.platform << " " << c.aspect;
        EXPECT_NEAR(bottom, c.bottom, 1e-12) << c.platform << " " << c.aspect;
    }
}

TEST(Platform, LimitsAndSingleShotCaps) {
    struct Case {
        const char* platform;
        double min, max, cap;
    };
    const std::vector<Case> cases{
        {"tiktok", 5.0, 180.0, 5.5},     {"reels", 3.0, 90.0, 5.5},       {"shorts", 3.0, 60.0, 5.5},
        {"douyin", 3.0, 300.0, 5.0},     {"kuaishou", 3.0, 300.0, 5.5},   {"xiaohongshu", 3.0, 300.0, 6.5},
        {"generic", 3.0, 180.0, 6.0},    {"Douyin", 3.0, 180.0, 6.0},     {"_default", 3.0, 180.0, 6.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform_spec(c.platform).min, c.min) << c.platform;
        EXPECT_EQ(platform_spec(c.platform).max, c.max) << c.platform;
        EXPECT_EQ(max_clip_seconds(c.platform), c.cap) << c.platform;
    }
}

}  // namespace
}  // namespace plinvar::validate
