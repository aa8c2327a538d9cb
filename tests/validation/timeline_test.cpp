// Continuity and length (rules 2, 3), shot use and word boundaries (4 to 7),
// captions (8) and the single-shot cap (16).
#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::validate {
namespace {

using testing::of_rules;
using V = std::vector<std::string>;
using Bend = std::function<void(models::EDL&, models::ShotManifest&)>;

// One row of a rule table: bend alters the fixture, want holds the expected texts in report order.
// autofix defaults to true, so rows that expect ERROR in place of FIXED usually pass false as the
// last member.
struct TimelineCase {
    const char* name;
    Bend bend;
    V want;
    bool autofix = true;
};

// Runs each row on its own edit and manifest, since validate writes repairs into the edit.
// Findings outside the given rules are dropped, so a row may upset other rules without listing
// them.
void check_timeline(const std::vector<TimelineCase>& cases, const std::set<int>& rules) {
    for (const auto& c : cases) {
        auto e = testing::edl();
        auto m = testing::manifest();
        c.bend(e, m);
        auto rep = validate(e, m, {.autofix = c.autofix});
        EXPECT_EQ(of_rules(rep, rules), c.want) << c.name;
    }
}

// One clip on a 60 s shot L01 of b.mp4, against a 30 s target. The shot is a
// still so that the single-shot cap leaves the clip alone.
void one_long_clip(models::EDL& e, models::ShotManifest& m, double in, double out, double speed) {
    // Appended at the end so that the fixture's shots keep their indexes. Its 60 s leave spare
    // material on both sides of most cuts used below.
    m.shots.emplace_back("L01", "b.mp4", 0.0, 60.0);
    m.shots.back().is_still = true;
    // The generic row allows 3.0 to 180.0 s, so around a 30 s target only the ±10% window of 27.0
    // to 33.0 matters.
    e.output.platform = "generic";
    e.output.target_duration = 30.0;
    // The clip replaces the whole timeline and starts at 0, so it is first and last at once and
    // the total equals (out - in) / speed: 0 to 50 at speed 2 gives 25 s.
    e.timeline = {models::Clip(0, "hook", "L01", "b.mp4", in, out, 0.0)};
    e.timeline[0].speed = speed;
}

// Each start is compared with the end of the clip before it, or with 0 for the first. A gap is
// closed by moving the clip; an overlap is only reported. With clip 0 at 0.5 and no repairs, it
// ends at 3.5 and clip 1 at 3.0 overlaps; with repairs clip 0 returns to 0 and clip 1 fits again.
TEST(Continuity, GapsAndOverlaps) {
    check_timeline(
        {
            {"first clip late",
             [](auto& e, auto&) { e.timeline[0].timeline_start = 0.5; },
             {"R02 FIXED [clip #0]: 补上 0.5s 空洞"}},
            {"first clip late, no repairs",
             [](auto& e, auto&) { e.timeline[0].timeline_start = 0.5; },
             {"R02 ERROR [clip #0]: 时间轴有 0.5s 空洞", "R02 ERROR [clip #1]: 与前一段重叠：start=3.0 < 3.5"},
             false},
            {"first clip early",
             [](auto& e, auto&) { e.timeline[0].timeline_start = -0.3; },
             {"R02 ERROR [clip #0]: 与前一段重叠：start=-0.3 < 0.0", "R02 FIXED [clip #1]: 补上 0.3s 空洞",
              "R02 FIXED [clip #2]: 补上 0.3s 空洞", "R02 FIXED [clip #3]: 补上 0.3s 空洞"}},
            {"within tolerance",
             [](auto& e, auto&) { e.timeline[1].timeline_start = 3.01, e.timeline[2].timeline_start = 5.99; },
             {}},
            {"one gap moves every clip behind it",
             [](auto& e, auto&) {
                 // There is one real gap but three findings: once clip 1 is back at 3.0 it ends at
                 // 6.0, which leaves clip 2 at 7.0 with a gap of its own, and so on down the list.
                 for (int i = 1; i < 4; ++i) e.timeline[i].timeline_start += 1.0;
             },
             {"R02 FIXED [clip #1]: 补上 1.0s 空洞", "R02 FIXED [clip #2]: 补上 1.0s 空洞",
              "R02 FIXED [clip #3]: 补上 1.0s 空洞"}},
            {"equal starts: the later in the list overlaps",
             [](auto& e, auto&) { e.timeline[3].timeline_start = 6.0, e.output.target_duration = 9.0; },
             {"R02 ERROR [clip #3]: 与前一段重叠：start=6.0 < 9.0"}},
        },
        {2, 3});
}

// The report alone doesn't prove a repair, so this reads the edit afterwards. Starts of 4, 7 and
// 10 must be back at 3, 6 and 9, with a total of 12.
TEST(Continuity, RepairedStartsAreRealStarts) {
    auto e = testing::edl();
    auto m = testing::manifest();
    for (int i = 1; i < 4; ++i) e.timeline[i].timeline_start += 1.0;
    validate(e, m);
    EXPECT_EQ(e.timeline[3].timeline_start, 9.0);
    EXPECT_EQ(e.duration(), 12.0);
}

TEST(LengthFit, RepairsAndReports) {
    check_timeline(
        {
            {"stretch from material after the out point",
             [](auto& e, auto& m) { one_long_clip(e, m, 0.0, 25.0, 1.0); },
             {"R03 FIXED [clip #0]: 末段延长 2.02s，总时长 25.0s → 27.0s"}},
            {"cut",
             [](auto& e, auto& m) { one_long_clip(e, m, 0.0, 36.0, 1.0); },
             {"R03 FIXED [clip #0]: 末段缩短 3.02s，总时长 36.0s → 33.0s"}},
            {"no repairs",
             [](auto& e, auto& m) { one_long_clip(e, m, 0.0, 25.0, 1.0); },
             {"R03 ERROR: 总时长 25.0s 不在目标 30.0s ±10% 区间 [27.0, 33.0]"},
             false},
            {"cut would leave too little",
             [](auto& e, auto& m) { one_long_clip(e, m, 0.0, 0.9, 1.0), e.output.target_duration = 0.5; },
             {"R03 ERROR: 总时长 0.9s 不在目标 0.5s ±10% 区间 [0.5, 0.6]",
              "R03 ERROR: 总时长 0.9s 超出 generic 的 [3.0, 180.0] 限制"}},
            {"last clip's shot not in the manifest",
             [](auto& e, auto& m) { one_long_clip(e, m, 0.0, 25.0, 1.0), e.timeline[0].source_shot = "S404"; },
             {"R03 ERROR: 总时长 25.0s 不在目标 30.0s ±10% 区间 [27.0, 33.0]"}},
            {"empty timeline on tiktok",
             [](auto& e, auto&) { e.timeline.clear(), e.output.target_duration = 30.0; },
             {"R03 ERROR: 总时长 0.0s 不在目标 30.0s ±10% 区间 [27.0, 33.0]",
              "R03 ERROR: 总时长 0.0s 超出 tiktok 的 [5.0, 180.0] 限制"}},
            {"unknown platform judged by the generic row, named as stored",
             [](auto& e, auto&) {
                 // One clip of 2.0 s is left. Reaching the 180.0 s edge would take far more than
                 // its 5 s shot holds, so no stretch happens and both errors remain. The limits
                 // shown are the generic ones, beside the stored name.
                 e.output.platform = "vimeo", e.output.target_duration = 200.0,
                 e.timeline.erase(e.timeline.begin() + 1, e.timeline.end()), e.timeline[0].out = 3.0,
                 e.timeline[0].in_ = 1.0;
             },
             {"R03 ERROR: 总时长 2.0s 不在目标 200.0s ±10% 区间 [180.0, 220.0]",
              "R03 ERROR: 总时长 2.0s 超出 vimeo 的 [3.0, 180.0] 限制"}},
        },
        {2, 3});
}

// Checks the cut points behind the text. A change in playing time must be multiplied by speed to
// get source seconds: 2.02 s more at speed 2 moves out by 4.04, from 50.0 to 54.04, and at speed
// 0.5 by 1.01, from 12.5 to 13.51.
TEST(LengthFit, TheRepairReachesTheTotalItClaimsAtAnySpeed) {
    struct Row {
        double in, out, speed;
        std::string want;
        double in_after, out_after;
    };
    // For 34.0 to 59.0 the shot has 1.0 s left after out, so out goes to 60.0 and the other 1.02 s
    // comes from in, at 32.98. Cuts move only out: 20.0 to 45.0 at half speed must play 32.98 s,
    // or 16.49 s of source, giving 36.49.
    const std::vector<Row> rows{
        {0.0, 25.0, 1.0, "R03 FIXED [clip #0]: 末段延长 2.02s，总时长 25.0s → 27.0s", 0.0, 27.02},
        {0.0, 50.0, 2.0, "R03 FIXED [clip #0]: 末段延长 2.02s，总时长 25.0s → 27.0s", 0.0, 54.04},
        {0.0, 12.5, 0.5, "R03 FIXED [clip #0]: 末段延长 2.02s，总时长 25.0s → 27.0s", 0.0, 13.51},
        {0.0, 72.0, 2.0, "R03 FIXED [clip #0]: 末段缩短 3.02s，总时长 36.0s → 33.0s", 0.0, 65.96},
        {0.0, 18.0, 0.5, "R03 FIXED [clip #0]: 末段缩短 3.02s，总时长 36.0s → 33.0s", 0.0, 16.49},
        // material after the out point runs short: the in point moves for the rest
        {34.0, 59.0, 1.0, "R03 FIXED [clip #0]: 末段延长 2.02s，总时长 25.0s → 27.0s", 32.98, 60.0},
        {20.0, 45.0, 0.5, "R03 FIXED [clip #0]: 末段缩短 17.02s，总时长 50.0s → 33.0s", 20.0, 36.49},
        // out beyond the shot's end: pulled back to it, the in point moves by the rest
        {40.0, 62.0, 1.0, "R03 FIXED [clip #0]: 末段延长 5.02s，总时长 22.0s → 27.0s", 32.98, 60.0},
    };
    for (const auto& row : rows) {
        auto e = testing::edl();
        auto m = testing::manifest();
        one_long_clip(e, m, row.in, row.out, row.speed);
        auto rep = validate(e, m);
        auto got = of_rules(rep, {3});
        EXPECT_EQ(got, V{row.want}) << row.in << "-" << row.out << " x" << row.speed;
        EXPECT_NEAR(e.timeline[0].in_, row.in_after, 1e-9);
        EXPECT_NEAR(e.timeline[0].out, row.out_after, 1e-9);
        // The verb in the expected text picks the target: a stretch ends 0.02 s above the lower
        // edge of 27.0, a cut 0.02 s below the upper edge of 33.0.
        const double want = row.want.find("延长") != std::string::npos ? 27.02 : 32.98;
        EXPECT_NEAR(e.duration(), want, 1e-9) << row.in << "-" << row.out << " x" << row.speed;
    }
}

// 47.3 s is far outside the window around 30 s, yet nothing is reported or cut, because the flag
// makes validate overwrite target_duration with the timeline's length. This happens with repairs
// off too, so autofix=false does not mean the edit stays untouched.
TEST(LengthFit, ExactCloneTakesItsOwnLengthAsTarget) {
    for (bool autofix : {true, false}) {
        auto e = testing::edl();
        auto m = testing::manifest();
        one_long_clip(e, m, 0.0, 47.3, 1.0);
        e.provenance["clone_exact"] = true;
        auto rep = validate(e, m, {.autofix = autofix});
        EXPECT_EQ(of_rules(rep, {3}), V{});
        EXPECT_EQ(e.output.target_duration, 47.3);
    }
}

// Reuse is counted by shot id, once per shot with all its clips listed, and an id absent from the
// manifest counts as well. The clone_exact flag lifts the reuse rule.
TEST(ShotUse, Findings) {
    check_timeline(
        {
            {"unusable and defective",
             [](auto&, auto& m) {
                 // The usable flag and the defect list are tested separately, so one shot can give
                 // two findings for the same clip.
                 m.shots[0].usable = false, m.shots[0].defects = {"blooper", "bystander"};
             },
             {"R04 ERROR [clip #0]: shot S001 标记为 usable=false",
              "R04 ERROR [clip #0]: shot S001 有缺陷 ['blooper', 'bystander']"}},
            {"a shot used twice",
             [](auto& e, auto&) { e.timeline[3].source_shot = "S001"; },
             {"R05 ERROR: shot S001 被重复使用 2 次（clip [0, 3]）"}},
            {"a shot used three times",
             [](auto& e, auto&) { e.timeline[2].source_shot = e.timeline[3].source_shot = "S001"; },
             {"R05 ERROR: shot S001 被重复使用 3 次（clip [0, 2, 3]）"}},
            {"exact clones may repeat shots",
             [](auto& e, auto&) { e.timeline[3].source_shot = "S001", e.provenance["clone_exact"] = true; },
             {}},
            {"a missing shot used twice",
             [](auto& e, auto&) { e.timeline[2].source_shot = e.timeline[3].source_shot = "S404"; },
             {"R05 ERROR: shot S404 被重复使用 2 次（clip [2, 3]）"}},
            {"near duplicates both used",
             [](auto&, auto& m) {
                 // Each used shot is judged by its own similar_to list, hence one warning in each
                 // direction. S005 is on S002's list but in no clip, so it is left out of the
                 // text.
                 m.shots[0].similar_to = {"S002"}, m.shots[1].similar_to = {"S001", "S005"};
             },
             {"R06 WARNING: shot S001 与已用的 ['S002'] 高度相似，成片会显得重复",
              "R06 WARNING: shot S002 与已用的 ['S001'] 高度相似，成片会显得重复"}},
            {"an unused near duplicate", [](auto&, auto& m) { m.shots[2].similar_to = {"S006"}; }, {}},
        },
        {4, 5, 6, 7});
}

// S004 (the last clip: in 15.5, out 18.5) and S002 (clip 1: in 5.5, out 8.5) speak.
void speak(models::Shot& s, std::vector<models::Word> words) {
    // The flag is needed along with the words: rule 7 skips a shot whose has_speech is false even
    // if it has words.
    s.has_speech = true;
    s.words = std::move(words);
}

// Word starts and ends both count as boundaries, and each cut point is compared with the nearest.
// Up to 0.02 s off is accepted; 0.050 and 0.070 are close enough to snap; 0.250 only warns. A snap
// that would break the timeline is refused and warned about instead.
TEST(WordBoundaries, Snapping) {
    using W = models::Word;
    check_timeline(
        {
            {"close in point snaps, far out point warns",
             [](auto&, auto& m) {
                 // in 15.5 is 0.050 from the start of "a" and snaps to 15.45. out 18.5 is 0.256
                 // from the end of "b", too far to move, so it stays and is warned about.
                 speak(m.shots[3], {W("a", 15.45, 16.0), W("b", 16.1, 18.244)});
             },
             {"R07 FIXED [clip #3]: in 吸附到词边界 15.45（移动 0.050s）",
              "R07 WARNING [clip #3]: out=18.5 落在词中间，最近词边界 18.244（差 0.256s）"}},
            {"no repairs: the close point is left alone silently",
             [](auto&, auto& m) {
                 speak(m.shots[3], {W("a", 15.45, 16.0), W("b", 16.1, 18.244)});
             },
             {"R07 WARNING [clip #3]: out=18.5 落在词中间，最近词边界 18.244（差 0.256s）"},
             false},
            {"halfway: the earlier boundary",
             [](auto&, auto& m) {
                 // Boundaries at 15.25 and 15.75 are both exactly 0.25 from in 15.5, which tests
                 // the tie. "b" ends right on out 18.5, so that point stays silent.
                 speak(m.shots[3], {W("a", 15.25, 15.25), W("b", 15.75, 18.5)});
             },
             {"R07 WARNING [clip #3]: in=15.5 落在词中间，最近词边界 15.25（差 0.250s）"}},
            {"within 0.02 s", [](auto&, auto& m) { speak(m.shots[3], {W("a", 15.49, 18.51)}); }, {}},
            {"no speech flag",
             [](auto&, auto& m) { speak(m.shots[3], {W("a", 15.45, 18.244)}), m.shots[3].has_speech = false; },
             {}},
            {"a snap that would open a gap is refused",
             [](auto&, auto& m) { speak(m.shots[1], {W("a", 5.5, 8.45)}); },
             {"R07 WARNING [clip #1]: out=8.5 落在词中间，最近词边界 8.45（差 "
              "0.050s），吸附会破坏时间轴连续，保留原切点"}},
            {"a snap that would overlap the next clip is refused",
             [](auto&, auto& m) { speak(m.shots[1], {W("a", 5.5, 8.55)}); },
             {"R07 WARNING [clip #1]: out=8.5 落在词中间，最近词边界 8.55（差 "
              "0.050s），吸附会破坏时间轴连续，保留原切点"}},
            {"both points of a tiny clip onto one boundary: the second is refused",
             [](auto& e, auto& m) {
                 // in moves first, from 15.5 to 15.57. out at 15.64 is also 0.070 from 15.57, and
                 // moving it there would leave a clip of zero length.
                 speak(m.shots[3], {W("a", 15.0, 15.57)});
                 // Clip 3 starts at 9.0 and now plays 0.14 s, so a target of 9.14 matches the
                 // total and gives the length rule no reason to stretch this clip first.
                 e.timeline[3].out = 15.64, e.output.target_duration = 9.14;
             },
             {"R07 FIXED [clip #3]: in 吸附到词边界 15.57（移动 0.070s）",
              "R07 WARNING [clip #3]: out=15.64 落在词中间，最近词边界 15.57（差 "
              "0.070s），吸附会破坏时间轴连续，保留原切点"}},
        },
        {7});
}

// Each point is judged alone. Moving in to 5.45 would lengthen clip 1 into clip 2, and moving out
// to 8.45 would open a gap, so both are refused, although the two moves together would keep the
// 3.0 s length.
TEST(WordBoundaries, RefusedSnapKeepsThePoint) {
    auto e = testing::edl();
    auto m = testing::manifest();
    speak(m.shots[1], {models::Word("a", 5.45, 8.45)});
    validate(e, m);
    EXPECT_EQ(e.timeline[1].in_, 5.5);
    EXPECT_EQ(e.timeline[1].out, 8.5);
    EXPECT_EQ(e.timeline[2].timeline_start, 6.0);
}

TEST(Captions, Findings) {
    // 90 CJK characters and a line break: 91 characters but 271 bytes in UTF-8. The limit must
    // therefore count characters, and dropping the last byte removes just the line break, leaving
    // 90.
    const std::string long91 = [] {
        std::string s;
        for (int i = 0; i < 90; ++i) s += "字";
        return s + "\n";
    }();
    // The captions are captured by value because the returned function runs later, inside
    // check_timeline, when the argument no longer exists.
    auto with = [](std::vector<models::Caption> caps) {
        return [caps](models::EDL& e, models::ShotManifest&) { e.captions = caps; };
    };
    using C = models::Caption;
    check_timeline(
        {
            {"inside the tolerance", with({C("a", 0.0, 12.01)}), {}},
            {"past the end", with({C("a", 0.0, 12.03)}), {"R08 FIXED: 字幕超出片尾，已截断"}},
            {"past the end, no repairs", with({C("a", 0.0, 12.03)}), {"R08 ERROR: 字幕超出片尾"}, false},
            {"end equals start", with({C("a", 2.0, 2.0)}), {"R08 ERROR: 字幕时间非法：2.0->2.0"}},
            {"starts after the end", with({C("a", 13.0, 14.0)}), {"R08 FIXED: 字幕超出片尾，已截断"}},
            {"three lines",
             with({C("a\nb\nc", 0.0, 2.0), C("a\nb", 2.0, 4.0)}),
             {"R08 WARNING: 字幕 3 行，超过 2 行会挡画面"}},
            {"90 characters pass, 91 do not (line breaks count)",
             with({C(long91.substr(0, long91.size() - 1), 0.0, 2.0), C(long91, 2.0, 4.0)}),
             {"R08 WARNING: 字幕 91 字符，静音观看下读不完"}},
        },
        {8});
    // The repair changes only the end. A caption from 13.0 to 14.0 on a 12.0 s timeline becomes
    // 13.0 to 12.0, so a second validate call on the same edit reports its times as invalid.
    auto e = testing::edl();
    auto m = testing::manifest();
    e.captions = {C("a", 13.0, 14.0)};
    validate(e, m);
    EXPECT_EQ(e.captions[0].end, 12.0);
    EXPECT_EQ(e.captions[0].start, 13.0);
    EXPECT_EQ(of_rules(validate(e, m), {8}), V{"R08 ERROR: 字幕时间非法：13.0->12.0"});
}

// The cap applies to playing time, not source time: 12.0 s at speed 2 counts as 6.0. A speed of 0
// is treated as 1 here, and a negative speed is skipped. Reaching the cap exactly is allowed.
TEST(LengthCap, CutsAndReports) {
    auto clip0 = [](std::string platform, double in, double out, double speed) {
        // Captures by value, since clip0's parameters are gone when the returned function runs.
        // Only clip 0 changes, so it may overlap clip 1; that is a rule 2 finding and is filtered
        // out.
        return [=](models::EDL& e, models::ShotManifest&) {
            e.output.platform = platform;
            e.timeline[0].in_ = in, e.timeline[0].out = out, e.timeline[0].speed = speed;
        };
    };
    check_timeline(
        {
            {"douyin cap",
             clip0("douyin", 0.5, 6.5, 1.0),
             {"R16 FIXED [clip #0]: 单镜头 6.0s 超过 douyin 的上限 5.0s，已截到 5.0s"}},
            {"douyin cap, no repairs",
             clip0("douyin", 0.5, 6.5, 1.0),
             {"R16 ERROR [clip #0]: 单镜头 6.0s 太长（douyin 上限 5.0s）—— 一个镜头占掉大半条片，观众会划走"},
             false},
            {"double speed",
             clip0("tiktok", 0.0, 12.0, 2.0),
             {"R16 FIXED [clip #0]: 单镜头 6.0s 超过 tiktok 的上限 5.5s，已截到 5.5s"}},
            {"exactly the cap", clip0("tiktok", 0.5, 6.0, 1.0), {}},
            {"speed zero counts as one",
             clip0("douyin", 0.5, 6.5, 0.0),
             {"R16 FIXED [clip #0]: 单镜头 6.0s 超过 douyin 的上限 5.0s，已截到 5.0s"}},
            {"negative speed is left to the bounds rule", clip0("douyin", 0.5, 6.5, -1.0), {}},
            {"unknown platform",
             clip0("generic", 0.5, 6.6, 1.0),
             {"R16 FIXED [clip #0]: 单镜头 6.1s 超过 generic 的上限 6.0s，已截到 6.0s"}},
            {"stills are exempt",
             [](auto& e, auto& m) {
                 // From 0.5 to 7.5 is 7.0 s, well over the 5.0 s douyin cap, so only the still
                 // flag can explain the empty result.
                 e.output.platform = "douyin", m.shots[0].is_still = true, e.timeline[0].out = 7.5;
             },
             {}},
        },
        {16});
}

TEST(LengthCap, CutPointsAndRepack) {
    auto e = testing::edl();
    auto m = testing::manifest();
    e.output.platform = "douyin";
    // Equals the total before the cut, 7.0 + 4.0, so the length rule has nothing to repair
    // beforehand. After the cut the total of 9.0 is below the 9.9 lower edge and stays there: the
    // length is not fitted again.
    e.output.target_duration = 11.0;
    m.shots[1].is_still = true;
    e.timeline = {models::Clip(0, "hook", "S001", "a.mp4", 0.0, 7.0, 0.0),
                  models::Clip(1, "cta", "S002", "a.mp4", 5.0, 9.0, 7.0)};
    // Ends exactly at the old total of 11.0. It keeps that end even though the cut timeline stops
    // at 9.0.
    e.captions = {models::Caption("a", 9.0, 11.0)};
    validate(e, m);
    EXPECT_EQ(e.timeline[0].out, 5.0);
    EXPECT_EQ(e.timeline[1].timeline_start, 5.0);  // the still moves too
    EXPECT_EQ(e.duration(), 9.0);
    EXPECT_EQ(e.captions[0].end, 11.0);  // captions keep their times

    // The cap has to be turned back into source time: 5.5 s at speed 2 is 11.0 s of source, so out
    // becomes 5.0 + 11.0 = 16.0. Leaving out the speed would give 10.5.
    auto e2 = testing::edl();
    e2.output.platform = "tiktok";
    e2.timeline[1].in_ = 5.0, e2.timeline[1].out = 17.0, e2.timeline[1].speed = 2.0;
    validate(e2, testing::manifest());
    EXPECT_EQ(e2.timeline[1].out, 16.0);
}

}  // namespace
}  // namespace plinvar::validate
