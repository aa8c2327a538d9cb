// Findings, the report's views and the platform tables.
#include <gtest/gtest.h>

#include "validation/validate.hpp"

namespace plinvar::validate {
namespace {

// The rule number is padded to two digits and the severity is upper-cased, even one the report has
// no view for. The clip part is left out only when no clip was given; index 0 counts as given.
TEST(Issue, TextForm) {
    struct Case {
        Issue issue;
        std::string want;
    };
    const std::vector<Case> cases{
        {Issue(1, "error", "in=-0.5 < 0", 3), "R01 ERROR [clip #3]: in=-0.5 < 0"},
        {Issue(13, "error", "music 缺 license_id —— 无授权曲子不允许进 EDL"),
         "R13 ERROR: music 缺 license_id —— 无授权曲子不允许进 EDL"},
        {Issue(7, "fixed", "in 吸附到词边界 12.3（移动 0.050s）", 2),
         "R07 FIXED [clip #2]: in 吸附到词边界 12.3（移动 0.050s）"},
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

    // Only errors stop a report from passing or reach the feedback. The severity "other" falls
    // into none of the views.
    Report soft({Issue(6, "warning", "w"), Issue(2, "fixed", "f", 1), Issue(2, "other", "x")});
    EXPECT_TRUE(soft.passed());
    EXPECT_EQ(soft.feedback(), "");
    EXPECT_EQ(soft.warnings().size(), 1u);
    EXPECT_EQ(soft.fixes().size(), 1u);

    Report hard({Issue(14, "error", "a", 1), Issue(6, "warning", "w"), Issue(12, "error", "b")});
    EXPECT_FALSE(hard.passed());
    EXPECT_TRUE(hard.hard_violation());
    // Feedback holds the errors alone, in report order, joined by line breaks with none at the
    // end.
    EXPECT_EQ(hard.feedback(), "R14 ERROR [clip #1]: a\nR12 ERROR: b");

    // An error does not by itself make a hard violation: this report has an R14 error and the
    // verdict stays false.
    Report soft_error({Issue(14, "error", "a", 1), Issue(11, "warning", "w")});
    EXPECT_FALSE(soft_error.hard_violation());

    auto errs = hard.errors();
    errs.clear();
    EXPECT_EQ(hard.errors().size(), 2u);  // a fresh list on every read
}

}  // namespace
}  // namespace plinvar::validate
