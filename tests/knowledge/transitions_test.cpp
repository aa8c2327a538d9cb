/*
 * Checks how a transition is chosen for each beat and how long it lasts. The plan holds one entry
 * per beat, describing the way into that beat from the one before; the first entry is a cut, and
 * an empty list still gives one. Cues in neighbouring beats propose a soft transition, which is
 * then shortened to fit or turned into a cut by short beats, a limit of two soft transitions in a
 * row, or a spent budget. An optional callback receives a one-line summary.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "knowledge/transitions.hpp"

namespace tr = plinvar::transitions;
using plinvar::json::Value;
using Plan = std::vector<tr::Transition>;

namespace {

Value beats_of(const char* text) { return plinvar::json::parse(text); }

// Beats of two seconds with one key set per beat.
Value two_second_beats(const char* key, std::vector<std::string> values) {
    Value out = Value::array();
    // Each inner pair starts with a string, so the braces build an object such as {"dur": 2,
    // "text": "x"} and not an array.
    for (auto& v : values) out.push_back(Value{{"dur", 2}, {key, v}});
    return out;
}

}  // namespace

TEST(Transitions, FitDuration) {
    struct Case {
        double want, prev, next, expect;
    };
    // The limit is 0.33 of the shorter neighbour: 1.2 seconds allow 0.396 and 1.5 allow 0.495.
    // Results that get too short become 0: a beat of 0.9 would allow 0.297 and gives none, while
    // 1.0 allows 0.33 and keeps it.
    const Case cases[] = {
        {0.4, 3.0, 2.0, 0.4},   {0.4, 1.2, 5.0, 0.396},  {0.4, 0.9, 5.0, 0.0}, {0.4, 1.0, 1.0, 0.33},
        {0.55, 2.0, 2.0, 0.55}, {0.55, 1.5, 3.0, 0.495}, {0.4, 0.0, 3.0, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tr::fit_duration(c.want, c.prev, c.next), c.expect) << c.want << " " << c.prev << " " << c.next;
}

TEST(Transitions, PlanRules) {
    struct Case {
        const char* name;
        Value beats;
        Plan expect;
    };
    // Groups are compared as JSON values, so 1, 1.0 and true match, but "0" and 0 do not. In the
    // run limit case two fades are followed by a forced cut, after which a fade is possible again.
    // A missing or null dur leaves no room for a transition, while the text "2.5" counts as a
    // number. In the close-up case the fourth beat would be a reveal, but it comes after two soft
    // transitions and is cut.
    const Case cases[] = {
        {"empty", Value::array(), {{"cut", 0.0}}},
        {"one beat", beats_of(R"([{"dur": 3}])"), {{"cut", 0.0}}},
        {"no cue", beats_of(R"([{"dur": 2}, {"dur": 2}])"), {{"cut", 0.0}, {"cut", 0.0}}},
        {"group of three",
         beats_of(R"([{"dur": 3, "group": "g"}, {"dur": 3, "group": "g"}, {"dur": 3, "group": "g"}])"),
         {{"cut", 0.0}, {"fade", 0.4}, {"fade", 0.4}}},
        {"group run limit",
         beats_of(R"([{"dur": 3, "group": 1}, {"dur": 3, "group": 1.0}, {"dur": 3, "group": true},
                      {"dur": 3, "group": 1}, {"dur": 3, "group": 1}])"),
         {{"cut", 0.0}, {"fade", 0.4}, {"fade", 0.4}, {"cut", 0.0}, {"fade", 0.4}}},
        {"zero and empty are groups",
         beats_of(
             R"([{"dur": 3, "group": 0}, {"dur": 3, "group": 0.0}, {"dur": 3, "group": ""}, {"dur": 3, "group": ""}])"),
         {{"cut", 0.0}, {"fade", 0.4}, {"cut", 0.0}, {"fade", 0.4}}},
        {"text zero is not number zero",
         beats_of(R"([{"dur": 3, "group": "0"}, {"dur": 3, "group": 0}])"),
         {{"cut", 0.0}, {"cut", 0.0}}},
        {"null group is none",
         beats_of(R"([{"dur": 3, "group": null}, {"dur": 3, "group": null}])"),
         {{"cut", 0.0}, {"cut", 0.0}}},
        {"short beat forces cuts on both sides",
         beats_of(R"([{"dur": 3, "group": "g"}, {"dur": 0.9, "group": "g"}, {"dur": 3, "group": "g"}])"),
         {{"cut", 0.0}, {"cut", 0.0}, {"cut", 0.0}}},
        {"missing dur and text dur",
         beats_of(
             R"([{"group": "g"}, {"dur": null, "group": "g"}, {"dur": "2.5", "group": "g"}, {"dur": 2.5, "group": "g"}])"),
         {{"cut", 0.0}, {"cut", 0.0}, {"cut", 0.0}, {"fade", 0.4}}},
        {"section change",
         beats_of(R"([{"dur": 2, "section": "a"}, {"dur": 2, "section": "b"}])"),
         {{"cut", 0.0}, {"fadeblack", 0.55}}},
        {"section change fitted",
         beats_of(R"([{"dur": 1.5, "section": "a"}, {"dur": 3, "section": "b"}])"),
         {{"cut", 0.0}, {"fadeblack", 0.495}}},
        {"section wins over group",
         beats_of(R"([{"dur": 2, "section": "a", "group": 1}, {"dur": 2, "section": "b", "group": 1}])"),
         {{"cut", 0.0}, {"fadeblack", 0.55}}},
        {"false-like sections do not count",
         beats_of(
             R"([{"dur": 2, "section": 0}, {"dur": 2, "section": "b"}, {"dur": 2, "section": ""}, {"dur": 2, "section": "c"}])"),
         {{"cut", 0.0}, {"cut", 0.0}, {"cut", 0.0}, {"cut", 0.0}}},
        {"close-up, wide, run limit",
         two_second_beats("shoot", {"全景", "手部特写", "车间全景", "成品打开"}),
         {{"cut", 0.0}, {"zoomin", 0.4}, {"hblur", 0.4}, {"cut", 0.0}}},
        {"list slides",
         two_second_beats("text", {"A｜B", "C｜D", "E | F", "G / H", "x"}),
         {{"cut", 0.0}, {"smoothleft", 0.4}, {"smoothup", 0.4}, {"cut", 0.0}, {"cut", 0.0}}},
        {"one showy reveal",
         two_second_beats("shoot", {"打开", "翻转", "成品", "变化"}),
         {{"cut", 0.0}, {"circleopen", 0.4}, {"cut", 0.0}, {"cut", 0.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Plan got = tr::plan(c.beats);
        ASSERT_EQ(got.size(), c.expect.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.expect[i].kind) << "at " << i;
            // Compared exactly, not within a tolerance, so the planned seconds must already be
            // rounded to the values written in the cases.
            EXPECT_EQ(got[i].seconds, c.expect[i].seconds) << "at " << i;
        }
    }
}

TEST(Transitions, BudgetsAreSpentEvenWhenTheChoiceBecomesACut) {
    // The reveal at the last boundary ends as a cut (third soft transition in
    // a row) but still spends the budget: a later reveal gets no circle.
    Value beats = two_second_beats("shoot", {"全景", "手部特写", "车间全景", "成品打开", "x", "打开"});
    const Plan p = tr::plan(beats);
    EXPECT_EQ(p[3].kind, "cut");
    // The run limit cannot explain this cut: the cut at 3 ended the run, leaving at most one soft
    // transition before this point. Only the spent budget remains.
    EXPECT_EQ(p[5].kind, "cut");

    // A slide lost to a short beat still moves the cycle on.
    Value slides = beats_of(R"([{"dur": 0.5, "text": "a|b"}, {"dur": 2, "text": "c|d"}, {"dur": 2, "text": "e|f"}])");
    const Plan q = tr::plan(slides);
    EXPECT_EQ(q[1].kind, "cut");
    // The first boundary touches a beat of 0.5 seconds, which allows only 0.165 and so becomes a
    // cut. It still used up smoothleft, so the next slide is smoothup.
    EXPECT_EQ(q[2], (tr::Transition{"smoothup", 0.4}));
}

TEST(Transitions, SummaryLine) {
    struct Case {
        Value beats;
        const char* line;
    };
    // Kinds are listed by falling count, and equal counts by first appearance. Five beats in one
    // group give cut, fade, fade, cut, fade, so 3 fades come before 2 cuts although a cut came
    // first.
    const Case cases[] = {
        {Value::array(), "    转场：硬切×1"},
        {beats_of(R"([{"dur": 3, "group": 1}, {"dur": 3, "group": 1}, {"dur": 3, "group": 1}])"),
         "    转场：叠化×2、硬切×1"},
        {beats_of(R"([{"dur": 3, "group": 1}, {"dur": 3, "group": 1}, {"dur": 3, "group": 1},
                      {"dur": 3, "group": 1}, {"dur": 3, "group": 1}])"),
         "    转场：叠化×3、硬切×2"},
        {two_second_beats("shoot", {"全景", "手部特写", "车间全景"}), "    转场：硬切×1、推近×1、虚化×1"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        tr::plan(c.beats, [&](const std::string& s) { lines.push_back(s); });
        // The callback must be called exactly once per plan, even for an empty list of beats.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
    }
}

TEST(Transitions, BadInputFails) {
    // Text that is not a number, a dur of the wrong type and a beat that is not an object all fail
    // with the same exception, and none is quietly read as a zero duration.
    EXPECT_THROW(tr::plan(beats_of(R"([{"dur": 2}, {"dur": "two"}])")), std::invalid_argument);
    EXPECT_THROW(tr::plan(beats_of(R"([{"dur": 2}, {"dur": [1]}])")), std::invalid_argument);
    EXPECT_THROW(tr::plan(beats_of(R"([{"dur": 2}, 5])")), std::invalid_argument);
    // Only the first beat is never compared, so a lone odd beat is fine.
    EXPECT_EQ(tr::plan(beats_of(R"([{"dur": "x"}])")).size(), 1u);
}
