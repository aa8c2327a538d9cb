/*
 * Checks how templates judge a set of shots: whether the set is eligible, how well it matches, and
 * what a shopping list asks for. Small helpers build shots by role, flatten them into a manifest
 * and register extra templates from JSON; the tests then compare results with exact texts, key
 * orders and scores. Registered templates stay in a table shared by the whole process, so a test
 * that reads the entire table also sees records left by others. Each test therefore uses its own
 * template ids, and a record without beats is replaced before its test ends.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "knowledge/template_fits.hpp"
#include "knowledge/templates.hpp"
#include "model/models_shots.hpp"

namespace tpl = plinvar::templates;
namespace models = plinvar::models;
using plinvar::json::Value;

namespace {

using Tweak = std::function<void(models::Shot&)>;

// n usable shots fit for `roles`, each adjusted by `tweak`.
std::vector<models::Shot> shots(int n, std::vector<std::string> roles = {}, const Tweak& tweak = {}) {
    std::vector<models::Shot> out;
    for (int i = 0; i < n; ++i) {
        // Ids start again at S100 on every call, so a manifest built from several groups holds
        // repeated ids. The expected counts rely on shots being counted one by one: groups of 1, 4
        // and 1 make 6 usable shots although S100 occurs three times.
        models::Shot s("S" + std::to_string(100 + i), "a.mp4", 0.0, 2.0);
        s.ad_role_fit = roles;
        // Runs after the roles are set, so a tweak may override them. An empty std::function tests
        // false and is skipped; calling it would throw.
        if (tweak) tweak(s);
        out.push_back(std::move(s));
    }
    return out;
}

// Joins the groups in the order given. The groups are taken by value, so moving the shots out of
// them leaves nothing of the caller's half-emptied.
models::ShotManifest manifest(std::vector<std::vector<models::Shot>> groups) {
    std::vector<models::Shot> all;
    for (auto& g : groups)
        for (auto& s : g) all.push_back(std::move(s));
    return models::ShotManifest("p", std::move(all));
}

const Tweak face = [](models::Shot& s) { s.has_face = true; };
const Tweak closeup = [](models::Shot& s) { s.shot_size = "close_up"; };

// Returns the keys in iteration order, so comparing the result with a list pins the order of the
// fields as well as their presence.
std::vector<std::string> checks_keys(const Value& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
}

// Stores the record for the rest of the process, replacing an earlier one with the same id, and
// returns the id it was stored under.
std::string reg(const char* json) { return tpl::register_template(plinvar::json::parse(json)); }

}  // namespace

// The cases follow the order in which requirements are tried: A shot count, B face, C speech with
// usable audio, D close-ups, E contrast roles, F candidates per beat. Each failing case meets the
// tests before its own, so a change of order shows up as a different reason. In "A wins over B", 3
// shots fail the count of 7 before the missing face is reported.
TEST(TemplateEligibility, FirstFailingTestGivesTheReason) {
    struct Case {
        const char* name;
        const char* id;
        models::ShotManifest m;
        // The text "ok" also stands for a pass: the loop derives the expected flag from it, so a
        // case cannot state a reason and a flag that disagree.
        const char* reason;
    };
    // Counts are chosen to stop at one exact test. For the still labelled wide, 1 close-up and 1
    // still make the 2 close-ups lookbook_v1 needs, and 1 + 1 + 5 shots meet its minimum of 7, so
    // the first complaint left is the benefit beat with 0 of 2. For the shot with both contrast
    // roles, the contrast test passes and the pain beat then fails with 1 of 2.
    const Case cases[] = {
        {"exactly the minimum passes", "detail_stack_v1",
         manifest({shots(1, {"hook"}), shots(4, {"proof"}, closeup), shots(1, {"cta"})}), "ok"},
        {"A: one short", "detail_stack_v1", manifest({shots(1, {"hook"}), shots(4, {"proof"}, closeup)}),
         "可用镜头只有 5 个，卖点罗列式 需要 6 个"},
        {"A: defects and unusable shots never count", "quicklook_v1",
         manifest({shots(5, {"hook"}, [](models::Shot& s) { s.defects = {"blur"}; }),
                   shots(1, {"hook"}, [](models::Shot& s) { s.usable = false; })}),
         "可用镜头只有 0 个，快速试剪 需要 3 个"},
        {"A wins over B", "ugc_problem_solution_v1", manifest({shots(3)}),
         "可用镜头只有 3 个，UGC 问题-解决式 需要 7 个"},
        {"B: no face", "ugc_problem_solution_v1",
         manifest({shots(7, {"hook", "pain", "benefit", "proof", "cta"}, [](models::Shot& s) { s.has_face = false; })}),
         "没有任何带人脸的可用镜头，UGC 问题-解决式 的 hook 无解"},
        {"C: speech without usable audio", "founder_story_v1",
         manifest({shots(6, {"hook", "pain", "benefit", "proof", "cta"},
                         [](models::Shot& s) {
                             s.has_face = true;
                             // audio_usable is not set, so these shots pass the face test but do
                             // not count as speech material; the next case differs only in setting
                             // both flags.
                             s.has_speech = true;
                         })}),
         "没有可用的口播素材，创始人自述式 无法成立"},
        {"C passes with speech and audio", "founder_story_v1",
         manifest({shots(6, {"hook", "pain", "benefit", "proof", "cta"},
                         [](models::Shot& s) {
                             s.has_face = true;
                             s.has_speech = s.audio_usable = true;
                         })}),
         "ok"},
        {"D: one close-up", "lookbook_v1", manifest({shots(1, {"proof"}, closeup), shots(6, {"hook"})}),
         "细节特写只有 1 个，穿搭展示式 的证据段撑不起来（无口播广告全靠特写讲卖点）"},
        {"D: a still labelled wide counts", "lookbook_v1",
         manifest({shots(1, {"hook"}, closeup),
                   shots(1, {"proof"}, [](models::Shot& s) { s.shot_size = "wide", s.is_still = true; }),
                   shots(5, {})}),
         "beat「benefit」只有 0 个候选镜头，需要 2 个"},
        {"E: no pain", "comparison_v1", manifest({shots(7, {"hook", "benefit", "proof", "cta"})}),
         "缺少「问题场景」或「证据」镜头，对比式 无法构成对比"},
        {"E: one shot with both roles is enough", "comparison_v1",
         manifest({shots(1, {"pain", "proof"}), shots(6, {"hook"})}), "beat「pain」只有 1 个候选镜头，需要 2 个"},
        {"F: first short beat", "unboxing_v1",
         manifest({shots(1, {"hook", "proof"}), shots(2, {"benefit"}), shots(4, {"proof", "cta"})}),
         "beat「benefit」只有 2 个候选镜头，需要 3 个"},
        {"freeform skips the beats", "quicklook_v1", manifest({shots(3, {"broll"})}), "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = tpl::eligible(c.m, c.id);
        EXPECT_EQ(e.reason, c.reason);
        EXPECT_EQ(e.ok, std::string(c.reason) == "ok");
    }
    // An unknown id is an error of its own, not an "ineligible" result, even when there are no
    // shots to judge.
    EXPECT_THROW(tpl::eligible(manifest({}), "nope_v1"), tpl::LookupError);
}

TEST(TemplateEligibility, RecordsWithoutBuiltInKeys) {
    // A cloned template is held to its requirements only.
    reg(R"({"template_id": "elig_clone", "name": "克隆", "needs_presenter": false,
            "requires": {"min_usable_shots": 2}, "clone": {"total": 12},
            "beats": [{"role": "hook", "sec": [0, 0], "min_shots": 1}, {"role": "cta", "sec": [0, 0], "min_shots": 1}]})");
    // The two shots carry no roles, so neither the hook nor the cta beat has a candidate; the pass
    // shows that the per-beat test is skipped for a record with "clone".
    EXPECT_TRUE(tpl::eligible(manifest({shots(2)}), "elig_clone").ok);
    EXPECT_EQ(tpl::eligible(manifest({shots(1)}), "elig_clone").reason, "可用镜头只有 1 个，克隆 需要 2 个");

    // Without beats or a declared minimum one usable shot is enough; the
    // per-beat test then has no beats to read.
    reg(R"({"template_id": "elig_bare", "name": "空"})");
    EXPECT_EQ(tpl::min_shots_for("elig_bare"), 1);
    EXPECT_EQ(tpl::eligible(manifest({}), "elig_bare").reason, "可用镜头只有 0 个，空 需要 1 个");
    // One shot satisfies the count, so the check gets as far as the beats and throws. The empty
    // manifest above stops at the count and still gets a normal reason from the same record.
    EXPECT_THROW(tpl::eligible(manifest({shots(1)}), "elig_bare"), tpl::LookupError);
    reg(R"({"template_id": "elig_bare", "name": "空", "beats": []})");  // other tests walk the whole table
}

TEST(TemplateMatch, ScoreHaveAndMissing) {
    reg(R"({"template_id": "match_demand", "name": "需求", "beats": [
            {"role": "hook", "min_shots": 1, "need": "甲"}, {"role": "benefit", "min_shots": 2},
            {"role": "proof", "min_shots": 3, "need": "丙"}, {"role": "broll", "min_shots": 1, "need": "丁"}]})");
    // Each beat adds at most its own minimum to the score. Hook gives 0 of 1, benefit 2 of 2 from
    // 5 shots, proof 1 of 3 and broll 1 of 1: 4 of 7, or 0.57. Without the cap the 5 benefit shots
    // would bring it to 7 of 7. The 7 shots also meet the beat sum of 7, so the reason is about
    // the hook beat and not about the count.
    const Value r =
        tpl::match(manifest({shots(5, {"benefit"}), shots(1, {"proof"}), shots(1, {"broll"})}), "match_demand");
    EXPECT_EQ(checks_keys(r),
              (std::vector<std::string>{"template_id", "name", "ok", "reason", "score", "have", "missing", "unmet"}));
    EXPECT_EQ(r["score"].get<double>(), 0.57) << "surplus benefit shots do not lift the score";
    EXPECT_EQ(plinvar::json::to_line(r["have"]), R"({"hook": 0, "benefit": 5, "proof": 1, "broll": 1})");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["reason"], "beat「hook」只有 0 个候选镜头，需要 1 个");
    EXPECT_EQ(
        plinvar::json::to_line(r["missing"]),
        R"([{"role": "hook", "label": "开头钩子", "have": 0, "need": 1, "how_to_shoot": "4 秒。产品入画或有明显动作，光线亮，一眼能看出是什么", "why": "甲"}, )"
        R"({"role": "proof", "label": "细节证据（特写）", "have": 1, "need": 3, "how_to_shoot": "5 秒。凑近拍做工、材质、logo、接缝，每个卖点单独一段", "why": "丙"}])");

    // A role outside the label tables shows itself with no advice; a beat without `need` has no why.
    reg(R"({"template_id": "match_broll", "name": "空镜", "beats": [{"role": "broll", "min_shots": 2}, {"role": "broll"}]})");
    // Two beats share one role, so "have" holds a single key. The one shot counts towards both: 1
    // of 2 and 1 of the default 1 give 2 of 3, or 0.67, and only the first beat is reported
    // missing.
    const Value b = tpl::match(manifest({shots(1, {"broll"})}), "match_broll");
    EXPECT_EQ(b["have"].size(), 1u);
    ASSERT_EQ(b["missing"].size(), 1u);
    EXPECT_EQ(b["missing"][0]["label"], "broll");
    EXPECT_EQ(b["missing"][0]["how_to_shoot"], "");
    EXPECT_EQ(b["missing"][0]["why"], "");
    EXPECT_EQ(b["score"].get<double>(), 0.67);

    // With nothing asked for, the quotient would be 0/0; the score is defined as 0.0 instead.
    reg(R"({"template_id": "match_zero", "name": "零", "beats": [{"role": "hook", "min_shots": 0}]})");
    EXPECT_EQ(tpl::match(manifest({}), "match_zero")["score"].get<double>(), 0.0);

    // The score rounds the exact quotient, ties to the even hundredth: 1/40 is
    // a tie (0.02) although its double lies above 0.025, 3/40 one (0.08)
    // although its double lies below 0.075.
    struct Rounding {
        int asked, fitting;
        double score;
    };
    // 1/8 and 5/40 are both 0.125 and go down to the even 0.12, while 3/8 is 0.375 and goes up to
    // 0.38. 4/7 is no tie and rounds as usual.
    const Rounding rounding[] = {{8, 1, 0.12}, {8, 3, 0.38}, {7, 4, 0.57}, {40, 1, 0.02}, {40, 3, 0.08}, {40, 5, 0.12}};
    for (const auto& c : rounding) {
        // Reusing one id replaces the record on each pass, so the shared table grows by one entry,
        // not six. The temporary string lives until the call returns, which is long enough for reg
        // to parse it.
        reg(("{\"template_id\": \"match_round\", \"name\": \"舍入\", \"beats\": [{\"role\": \"proof\", "
             "\"min_shots\": " +
             std::to_string(c.asked) + "}]}")
                .c_str());
        EXPECT_EQ(tpl::match(manifest({shots(c.fitting, {"proof"})}), "match_round")["score"].get<double>(), c.score)
            << c.fitting << "/" << c.asked;
    }

    // Every shot fits all four roles and is counted for each of them, so 7 shots fill the whole
    // beat sum of 7 and also meet the count and the close-up requirement.
    const Value full = tpl::match(manifest({shots(7, {"hook", "benefit", "proof", "cta"}, closeup)}), "lookbook_v1");
    EXPECT_EQ(full["score"].get<double>(), 1.0);
    // Reading the score as a double would also accept a stored integer 1, so the type is checked
    // separately.
    EXPECT_TRUE(full["score"].is_number_float());
    EXPECT_TRUE(full["missing"].empty());
    EXPECT_EQ(full["ok"], true);
    EXPECT_EQ(full["reason"], "ok");

    EXPECT_TRUE(full["unmet"].empty());

    // Not eligible with every beat filled: what fails is named under "unmet".
    const Value no_face =
        tpl::match(manifest({shots(7, {"hook", "pain", "benefit", "proof", "cta"})}), "ugc_problem_solution_v1");
    EXPECT_EQ(no_face["ok"], false);
    EXPECT_TRUE(no_face["missing"].empty());
    EXPECT_EQ(
        plinvar::json::to_line(no_face["unmet"]),
        R"([{"requirement": "has_face_shot", "label": "带人脸的镜头", "have": 0, "need": 1, "how_to_shoot": ""}])");
    EXPECT_THROW(tpl::match(manifest({}), "nope_v1"), tpl::LookupError);

    // Every failed requirement at once, the shot count first; contrast roles a beat already names are not repeated.
    reg(R"({"template_id": "match_unmet", "name": "全缺", "requires": {"min_usable_shots": 8, "has_face_shot": true,
            "has_speech": true, "needs_closeup": true, "needs_contrast": true},
            "beats": [{"role": "hook", "min_shots": 1}, {"role": "proof", "min_shots": 1}]})");
    // The 3 hook shots fail every requirement. Contrast needs pain and proof, but proof has a beat
    // of its own and is reported under "missing", which leaves pain as the only contrast entry in
    // "unmet".
    const Value unmet = tpl::match(manifest({shots(3, {"hook"})}), "match_unmet");
    std::vector<std::string> named;
    for (const auto& u : unmet["unmet"])
        named.push_back(u["label"].get<std::string>() + " " + plinvar::json::to_line(u["have"]) + "/" +
                        plinvar::json::to_line(u["need"]));
    EXPECT_EQ(named, (std::vector<std::string>{"可用镜头 3/8", "带人脸的镜头 0/1", "真人口播素材 0/1", "细节特写 0/2",
                                               tpl::role_cn("pain") + " 0/1"}));
    EXPECT_EQ(unmet["missing"].size(), 1u);  // the proof beat
}

TEST(TemplateMatch, MatchAllOrdersByScoreThenName) {
    reg(R"({"template_id": "order_cn", "name": "乙模板", "beats": [{"role": "hook"}, {"role": "pain"}]})");
    reg(R"({"template_id": "order_latin", "name": "Beta", "beats": [{"role": "hook"}, {"role": "pain"}]})");
    reg(R"({"template_id": "order_best", "name": "丙", "beats": [{"role": "hook"}]})");
    reg(R"({"template_id": "order_dup", "name": "Beta", "beats": [{"role": "cta"}, {"role": "pain"}]})");
    const auto m = manifest({shots(1, {"hook", "cta"})});

    // The single shot fits hook and cta, so order_best scores 1 of 1 and the other three 1 of 2.
    // The unknown id is left out of the result without an error, unlike in match.
    const Value all = tpl::match_all(m, {"order_cn", "order_dup", "missing_v9", "order_latin", "order_best"});
    std::vector<std::string> got;
    for (const auto& r : all) got.push_back(r["template_id"]);
    // 1.0 first; then 0.5 each: Latin names before Chinese, equal names in the order asked.
    EXPECT_EQ(got, (std::vector<std::string>{"order_best", "order_dup", "order_latin", "order_cn"}));
    EXPECT_EQ(all[0]["score"].get<double>(), 1.0);

    EXPECT_TRUE(tpl::match_all(m, {"missing_v9"}).empty());
    // An empty id list means the whole table, whereas a list of unknown ids gives an empty result.
    // The size is compared with ids() because other tests may have added templates.
    EXPECT_EQ(tpl::match_all(m, {}), tpl::match_all(m));
    EXPECT_EQ(tpl::match_all(m).size(), tpl::ids().size());
}

TEST(ShoppingList, RecordsAndOrder) {
    const Value look = tpl::shopping_list("lookbook_v1");
    EXPECT_EQ(checks_keys(look),
              (std::vector<std::string>{"template_id", "name", "fits", "duration_range", "min_usable_shots",
                                        "needs_presenter", "freeform", "items", "extra"}));
    // The list shows the declared minimum of 6, while min_shots_for takes the larger of that and
    // the beat sum, here 7.
    EXPECT_EQ(look["min_usable_shots"], 6);
    EXPECT_EQ(tpl::min_shots_for("lookbook_v1"), 7);
    EXPECT_EQ(look["fits"], std::string(plinvar::template_fits::TEMPLATE_FITS[0].second));
    EXPECT_EQ(plinvar::json::to_line(look["duration_range"]), "[22, 32]");
    EXPECT_EQ(look["extra"], plinvar::json::parse(R"(["至少 2 个细节特写 —— 无口播广告全靠特写讲卖点"])"));
    EXPECT_EQ(
        plinvar::json::to_line(look["items"][3]),
        R"({"role": "cta", "label": "收尾 / 行动号召", "min_shots": 1, "need": "整体全貌 + 品牌板", "how_to_shoot": "4 秒。产品全貌，干净背景，留出放文字的空间"})");

    const Value quick = tpl::shopping_list("quicklook_v1");
    EXPECT_EQ(quick["freeform"], true);
    EXPECT_EQ(quick["needs_presenter"], false);
    EXPECT_TRUE(quick["extra"].empty());

    // Each requirement that is switched on adds its own line to "extra", in a fixed order;
    // quicklook_v1 has none and gets an empty array.
    EXPECT_EQ(tpl::shopping_list("founder_story_v1")["extra"],
              plinvar::json::parse(R"(["需要带人脸的镜头", "需要真人说话的素材（本工具不合成口播）"])"));
    EXPECT_EQ(tpl::shopping_list("ugc_problem_solution_v1")["fits"],
              "任何品类，但**必须有真人出镜说话的素材**（本工具不合成口播）。");
    EXPECT_EQ(tpl::shopping_list("comparison_v1")["extra"][0], "必须同时有「问题场景」和「细节证据」，否则构不成对比");

    reg(R"({"template_id": "shop_bare", "name": "无", "beats": []})");
    // A record with only a name and empty beats still yields a full list: null for the duration
    // range, empty text for "fits" and a minimum of 1.
    const Value bare = tpl::shopping_list("shop_bare");
    EXPECT_TRUE(bare["duration_range"].is_null());
    EXPECT_EQ(bare["fits"], "");
    EXPECT_EQ(bare["min_usable_shots"], 1);
    EXPECT_THROW(tpl::shopping_list("nope_v1"), tpl::LookupError);

    // Templates registered by other tests are filtered out, leaving the relative order of the
    // built-in ones. That order puts templates without a presenter first, by declared minimum (3,
    // 5, 5, 6, 6, 8), then those with one (5, 6); equal minimums keep their table order.
    std::vector<std::string> builtin_order;
    for (const auto& r : tpl::all_shopping_lists())
        if (tpl::builtin_templates().contains(r["template_id"].get<std::string>()))
            builtin_order.push_back(r["template_id"]);
    EXPECT_EQ(builtin_order, (std::vector<std::string>{"quicklook_v1", "detail_stack_v1", "unboxing_v1", "lookbook_v1",
                                                       "comparison_v1", "scene_switch_v1", "founder_story_v1",
                                                       "ugc_problem_solution_v1"}));
}

TEST(TemplateFits, LookupByTemplateId) {
    EXPECT_EQ(plinvar::template_fits::fits_for("quicklook_v1"),
              "任何品类。这是试剪用的，不保证结构完整，只用来看剪辑效果。");
    // An unknown id gives empty text and no error, which is what lets a registered template have a
    // shopping list without a "fits" entry.
    EXPECT_EQ(plinvar::template_fits::fits_for("nope_v1"), "");
}
