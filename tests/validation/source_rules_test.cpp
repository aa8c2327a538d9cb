// Footage provenance, fill modes, music licence and clip bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "fixture.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::validate {
namespace {

using testing::clip;
using testing::of_rules;
using V = std::vector<std::string>;

// Table-driven check of rules 11, 12, 13 and 1. Each row bends a fresh fixture, and the texts must
// match in content and order, so a row with two findings also fixes which one the report lists
// first.
TEST(SourceRules, Findings) {
    // NaN compares false with every number, so a test such as in < 0 can't catch it. One row uses
    // it to check that such values are reported by name.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A row without opt runs under default Options, where licensed_music is unset and any licence
    // passes. An empty set is a different state: it rejects every licence, so the two must not be
    // merged.
    struct Case {
        const char* name;
        std::function<void(models::EDL&, models::ShotManifest&)> bend;
        V want;
        Options opt = {};
    };
    const std::vector<Case> cases{
        {"clean", [](auto&, auto&) {}, {}},
        {"empty timeline", [](auto& e, auto&) { e.timeline.clear(); }, {"R11 ERROR: timeline 为空，没有任何画面"}},
        {"blank shot id",
         [](auto& e, auto&) { e.timeline[0].source_shot = " \t"; },
         {"R11 ERROR [clip #0]: source_shot 为空 —— 画面必须来自用户素材，禁止生成"}},
        {"padded shot id is looked up as it stands",
         [](auto& e, auto&) { e.timeline[1].source_shot = " S002 "; },
         {"R11 ERROR [clip #1]: source_shot ' S002 ' 不在 Shot Manifest 中"}},
        {"generated fill",
         [](auto& e, auto&) { e.timeline[2].reframe.fill = "ai_outpaint"; },
         {"R12 ERROR [clip #2]: reframe.fill='ai_outpaint' 非法（只允许 "
          "blur_bg/crop_only/color_bar/document，禁止任何生成式填充）"}},
        {"music without licence",
         [](auto& e, auto&) { e.music.path = "m.mp3"; },
         {"R13 ERROR: music 缺 license_id —— 无授权曲子不允许进 EDL"}},
        {"music licence outside the set",
         [](auto& e, auto&) { e.music.path = "m.mp3", e.music.license_id = "L1"; },
         {"R13 ERROR: license_id 'L1' 不在授权曲库内"},
         {.licensed_music = std::set<std::string>{"L2"}}},
        {"an empty licensed set rejects every licence",
         [](auto& e, auto&) { e.music.path = "m.mp3", e.music.license_id = "L1"; },
         {"R13 ERROR: license_id 'L1' 不在授权曲库内"},
         {.licensed_music = std::set<std::string>{}}},
        {"any licence passes without a set",
         [](auto& e, auto&) { e.music.path = "m.mp3", e.music.license_id = "L1"; },
         {}},
        {"no music file is not tested", [](auto& e, auto&) { e.music.path = ""; }, {}},
        {"negative and reversed points",
         [](auto& e, auto&) { e.timeline[0].in_ = -1.0, e.timeline[0].out = -2.0; },
         {"R01 ERROR [clip #0]: in=-1.0 < 0", "R01 ERROR [clip #0]: out(-2.0) <= in(-1.0)",
          "R01 ERROR [clip #0]: [-1.0, -2.0] 超出 shot S001 的范围 [0.0, 5.0]"}},
        {"inside the shot tolerance", [](auto& e, auto&) { e.timeline[0].out = 5.015, e.timeline[0].in_ = 2.015; }, {}},
        {"past the shot end",
         [](auto& e, auto&) { e.timeline[0].out = 5.03; },
         {"R01 ERROR [clip #0]: [0.5, 5.03] 超出 shot S001 的范围 [0.0, 5.0]"}},
        {"still shots are not bounded",
         [](auto& e, auto& m) {
             // 40.0 is past the 30.0 s file length reported in the next row too, so a still is
             // exempt from the file bound as well as from its shot's range.
             m.shots[5].is_still = true, e.timeline[3].source_shot = "S006", e.timeline[3].in_ = 2.0,
             e.timeline[3].out = 40.0;
         },
         {}},
        {"a missing shot is still held to its file length",
         [](auto& e, auto&) { e.timeline[3].source_shot = "S404", e.timeline[3].out = 31.0; },
         {"R11 ERROR [clip #3]: source_shot 'S404' 不在 Shot Manifest 中",
          "R01 ERROR [clip #3]: out=31.0 超出源文件时长 30.0"}},
        {"a file the manifest does not know is not length-tested",
         [](auto& e, auto&) {
             // The file must change along with the shot id. With the old file the 30.0 s bound
             // would still apply and 99.0 would add an R01 finding.
             e.timeline[3].source_shot = "S404", e.timeline[3].source_file = "b.mp4", e.timeline[3].out = 99.0;
         },
         {"R11 ERROR [clip #3]: source_shot 'S404' 不在 Shot Manifest 中"}},
        {"file length is the longest shot end",
         [](auto& e, auto& m) {
             // The file length comes from the shots listed for it. Dropping the last shot lowers
             // it from 30.0 to 25.0, which makes out=25.5 too long.
             m.shots.pop_back();
             e.timeline[3].source_shot = "S404", e.timeline[3].out = 25.5;
         },
         {"R11 ERROR [clip #3]: source_shot 'S404' 不在 Shot Manifest 中",
          "R01 ERROR [clip #3]: out=25.5 超出源文件时长 25.0"}},
        {"zero and negative speed",
         [](auto& e, auto&) { e.timeline[1].speed = 0.0, e.timeline[2].speed = -1.0; },
         {"R01 ERROR [clip #1]: speed=0.0 非法", "R01 ERROR [clip #2]: speed=-1.0 非法"}},
        {"numbers that are not numbers are named",
         [nan](auto& e, auto&) {
             // Three fields, two wordings: in_ and timeline_start are called not a valid number,
             // while a NaN speed shares the text used for zero and negative speeds.
             e.timeline[1].in_ = nan, e.timeline[2].timeline_start = INFINITY, e.timeline[3].speed = nan;
         },
         {"R01 ERROR [clip #1]: in=nan 不是有效数字", "R01 ERROR [clip #2]: timeline_start=inf 不是有效数字",
          "R01 ERROR [clip #3]: speed=nan 非法"}},
        {"findings carry the clip's own number",
         [](auto& e, auto&) { e.timeline[0].index = 7, e.timeline[0].speed = 0.0; },
         {"R01 ERROR [clip #7]: speed=0.0 非法"}},
    };
    // The fixture is rebuilt for each row because both bend and validate may change the edit.
    for (const auto& c : cases) {
        auto e = testing::edl();
        auto m = testing::manifest();
        c.bend(e, m);
        auto rep = validate(e, m, c.opt);
        // Other rules are filtered out since some rows upset them as well: out=5.03 makes clip 0
        // run 4.53 s, into clip 1 at 3.0.
        EXPECT_EQ(of_rules(rep, {11, 12, 13, 1}), c.want) << c.name;
    }
}

// Unlike the table, this looks at the findings of all rules, so the fixture itself must stay
// clean. Otherwise rows elsewhere would report more than their own change.
TEST(SourceRules, CleanEditHasNoFindingsAndHardRulesStopRetries) {
    auto e = testing::edl();
    auto m = testing::manifest();
    auto rep = validate(e, m);
    EXPECT_EQ(testing::texts(rep), V{});
    EXPECT_TRUE(rep.passed());

    // A fill outside the four allowed values is an R12 error, and that alone must raise
    // hard_violation.
    e.timeline[0].reframe.fill = "generated";
    EXPECT_TRUE(validate(e, m).hard_violation());
}

}  // namespace
}  // namespace plinvar::validate
