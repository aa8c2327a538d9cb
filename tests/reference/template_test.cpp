// Reference spec -> clone template, and the match report.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "model/models_shots.hpp"
#include "reference/reference.hpp"

using namespace plinvar;
using json::Value;

namespace {

// Every beat is alike, since only their number matters here; n = 0 gives an empty array, not null.
Value beats_of(int n) {
    Value b = Value::array();
    for (int i = 0; i < n; ++i) b.push_back(Value{{"role", "benefit"}, {"seconds", 1.5}});
    return b;
}

}  // namespace

TEST(ToTemplate, DurationRangeAndTotal) {
    struct Case {
        Value spec;
        Value range;
        Value total;
    };
    // The range is the length ±12 % to one decimal: 45.5 s gives 40.04 and 50.96, so 40.0 and
    // 51.0. Without a duration it is taken around 20 s and total stays null. The 2 s reference
    // gets the range of 3 s (2.64 to 3.36), yet total keeps 2.0.
    const std::vector<Case> cases{
        {Value{{"duration", 30.0}}, Value::array({26.4, 33.6}), 30.0},
        {Value{{"duration", 45.5}}, Value::array({40.0, 51.0}), 45.5},
        {Value::object(), Value::array({17.6, 22.4}), nullptr},
        {Value{{"duration", 2.0}}, Value::array({2.6, 3.4}), 2.0},
    };
    for (const auto& c : cases) {
        Value t = reference::to_template(c.spec);
        EXPECT_EQ(t["duration_range"], c.range) << c.spec;
        EXPECT_EQ(t["clone"]["total"], c.total) << c.spec;
    }
}

TEST(ToTemplate, BeatsNeedsAndMinimumShots) {
    // One shot fewer than the beats, with a floor of 3: 5 beats need 4 and 12 need 11, while 0 and
    // 3 both stay at the floor.
    for (auto [n, want] : std::vector<std::pair<int, int>>{{0, 3}, {3, 3}, {5, 4}, {12, 11}}) {
        Value spec{{"beats", beats_of(n)}};
        EXPECT_EQ(reference::to_template(spec)["requires"]["min_usable_shots"], want) << n;
    }
    // Without beats in the spec the template still gets one, an opening hook that needs one shot.
    Value none = reference::to_template(Value::object());
    EXPECT_EQ(none["beats"],
              Value::parse(R"([{"role":"hook","sec":[0,0],"min_shots":1,"need":"开场","copy_style":""}])"));

    // Two transitions for five beats, and fields that are blank, missing or null, to reach the
    // fallbacks.
    Value spec{{"transitions", Value::array({"cut", "fade"})},
               {"beats", Value::array({
                             Value{{"role", "proof"}, {"why", ""}, {"seconds", 2.5}},
                             Value::object(),
                             Value{{"role", "hook"}, {"seconds", 2.0}, {"presenter", true}},
                             Value{{"why", "手举产品"}, {"presenter", true}, {"seconds", nullptr}},
                             Value{{"role", nullptr}, {"seconds", 1.8}},
                         })}};
    Value t = reference::to_template(spec);
    std::vector<std::string> needs, trans;
    for (const auto& b : t["beats"]) {
        needs.push_back(b["need"]);
        trans.push_back(b["transition_in"]);
        EXPECT_EQ(b["sec"], Value::array({0, 0}));
        EXPECT_EQ(b["copy_style"], "跟着参考片的节奏走，文案自己写");
    }
    // A filled-in why is used as it stands; otherwise the text is built from role and seconds,
    // with benefit and 2 as defaults. The default prints as 2, a given 2.0 keeps its decimal. The
    // presenter note follows either form.
    EXPECT_EQ(needs, (std::vector<std::string>{"proof 位，约 2.5 秒", "benefit 位，约 2 秒",
                                               "hook 位，约 2.0 秒（原片是真人出镜，这里换产品镜头）",
                                               "手举产品（原片是真人出镜，这里换产品镜头）", "benefit 位，约 1.8 秒"}));
    // Transitions pair with beats by position; beats past the end of the list get a cut.
    EXPECT_EQ(trans, (std::vector<std::string>{"cut", "fade", "cut", "cut", "cut"}));
    // A null length is the default length, never "None".
    EXPECT_EQ(t["beats"][3]["seconds"], 2);
    EXPECT_EQ(t["beats"][2]["was_presenter"], true);
    // A presenter in the reference is only recorded on its beat; the clone does not ask for one.
    EXPECT_EQ(t["needs_presenter"], false);
}

TEST(ToTemplate, TemplateIds) {
    // A file_id wins over template_id and gives ref_ plus its first 12 characters. The blank
    // template_id and the null file_id count as absent.
    const std::vector<std::pair<Value, std::string>> cases{
        {Value{{"template_id", "ref_ad_01"}}, "ref_ad_01"},
        {Value{{"file_id", "abc"}}, "ref_abc"},
        {Value::object(), "ref_unknown"},
        {Value{{"template_id", ""}, {"file_id", nullptr}}, "ref_unknown"},
        // Library videos: the content id decides, so two "1.mp4" never collide.
        {Value{{"template_id", "ref_1"}, {"file_id", "0123456789abcdef"}}, "ref_0123456789ab"},
        {Value{{"template_id", "ref_1"}, {"file_id", "fedcba9876543210"}}, "ref_fedcba987654"},
    };
    for (const auto& [spec, want] : cases) EXPECT_EQ(reference::to_template(spec)["template_id"], want) << spec;
}

TEST(ToTemplate, KeyOrderAndCloneSection) {
    Value spec = Value::parse(R"({"template_id":"ref_x","name":"参考：x","duration":15.24,"aspect":"9:16",
        "fits_platforms":["douyin"],"durations":[7.62,7.62],"transitions":["cut","dissolve"],
        "beats":[{"index":0,"seconds":7.62,"role":"hook"},{"index":1,"seconds":7.62,"role":"cta"}],
        "hook_type":"sensory","pace":"slow","source_file":"x.mp4","script":[{"index":0,"text":"好"}],
        "presenter_slots":[1]})");
    Value t = reference::to_template(spec);
    std::vector<std::string> keys;
    for (auto& [k, v] : t.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"template_id", "name", "needs_presenter", "platforms", "duration_range",
                                              "requires", "pace_curve", "beats", "from_reference", "clone"}));
    // Compared as text, so the key order inside clone is checked too. The spec has no sfx_marks,
    // which comes out as an empty list.
    EXPECT_EQ(
        json::to_line(t["clone"]),
        R"({"durations": [7.62, 7.62], "transitions": ["cut", "dissolve"], "script": [{"index": 0, "text": "好"}], "sfx_marks": [], "presenter_slots": [1], "total": 15.24, "hook_type": "sensory"})");
    EXPECT_EQ(t["pace_curve"], "slow");
}

TEST(MatchReport, GapsInOrder) {
    auto shot = [](std::string id, std::vector<std::string> fit, bool usable = true,
                   std::vector<std::string> defects = {}) {
        models::Shot s(id, "a.mp4", 0, 2);
        s.ad_role_fit = std::move(fit);
        s.usable = usable;
        s.defects = std::move(defects);
        return s;
    };
    Value spec = Value::parse(R"({"template_id":"ref_a","shot_count":7,"beats":[
        {"role":"hook"},{"role":"benefit"},{"role":"benefit"},{"role":"benefit"},{"role":"hook"},{"role":"cta"},{"role":""}]})");
    models::ShotManifest m(
        "p", {shot("S001", {"hook", "benefit"}), shot("S002", {"benefit"}), shot("S003", {"benefit"}),
              shot("S004", {"benefit"}), shot("S005", {"hook"}, false), shot("S006", {"hook"}, true, {"blur"})});
    Value r = reference::match_report(spec, m);
    // S005 is unusable and S006 has a defect, so 4 shots count. S001 counts for both its roles:
    // benefit has 4 for 3 and no gap, hook has 1 for 2. The blank role makes no gap, and gaps
    // follow the order in which roles first appear in the beats.
    EXPECT_EQ(
        json::to_line(r),
        R"({"template_id": "ref_a", "shots_needed": 7, "shots_have": 4, "gaps": [{"role": "hook", "have": 1, "need": 2}, {"role": "cta", "have": 0, "need": 1}], "ok": false})");

    struct Case {
        int usable;
        Value spec;
        bool ok;
    };
    // These shots fit no role, so a spec that named one would fail on a gap before the count
    // mattered.
    auto plain = [&](int n) {
        std::vector<models::Shot> v;
        for (int i = 0; i < n; ++i) v.push_back(shot("S" + std::to_string(i), {}));
        return models::ShotManifest("p", v);
    };
    // Fewer shots than shot_count can do: 6 of 10 and 5 of 7 pass, 5 of 10 and 4 of 7 fail, so the
    // cutoff lies above 4/7 and no higher than 0.6.
    const std::vector<Case> cases{
        {6, Value{{"shot_count", 10}, {"beats", Value::array({Value{{"role", ""}}})}}, true},
        {5, Value{{"shot_count", 10}}, false},
        {5, Value{{"shot_count", 7}}, true},
        {4, Value{{"shot_count", 7}}, false},
        {0, Value::object(), true},
    };
    for (const auto& c : cases) EXPECT_EQ(reference::match_report(c.spec, plain(c.usable))["ok"], c.ok) << c.spec;
    Value empty = reference::match_report(Value::object(), plain(0));
    // Unlike to_template, the report makes up no id.
    EXPECT_EQ(empty["template_id"], nullptr);
    EXPECT_EQ(empty["shots_needed"], 0);
}
