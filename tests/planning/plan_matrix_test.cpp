#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "knowledge/templates.hpp"
#include "model/models_aspects.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "planning/plan.hpp"
#include "services/ark.hpp"
#include "support/standin_server.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
using plinvar::testing::json_reply;
using plinvar::testing::StandinServer;
using Strings = std::vector<std::string>;

namespace {

const Strings ALL_ROLES = {"hook", "pain", "benefit", "proof", "cta"};

// n usable close-up shots of `secs` seconds (stills when secs is 0), fit for `roles`.
std::vector<models::Shot> shots(int n, double secs, const Strings& roles = ALL_ROLES, int from = 0) {
    // Each shot starts at 0.0 and ends at `secs`, so `secs` is also its length. A zero-length shot
    // has to be flagged as a still, because the duration tests count stills at a fixed 2 seconds
    // rather than at their own length.
    std::vector<models::Shot> out;
    for (int i = 0; i < n; ++i) {
        models::Shot s("S" + std::to_string(100 + from + i), "a.mp4", 0.0, secs);
        s.shot_size = "close_up";
        s.ad_role_fit = roles;
        s.is_still = secs == 0.0;
        out.push_back(std::move(s));
    }
    return out;
}

// Joins the groups into one manifest and renumbers every shot from S100. Separate shots() calls
// all start at the same id by default, so without the renumbering a manifest built from several
// groups would hold duplicate ids. The order of groups, and of shots within them, is kept.
models::ShotManifest manifest(std::vector<std::vector<models::Shot>> groups) {
    std::vector<models::Shot> all;
    int k = 0;
    for (auto& g : groups)
        for (auto& s : g) {
            s.shot_id = "S" + std::to_string(100 + k++);
            all.push_back(std::move(s));
        }
    return models::ShotManifest("p", std::move(all));
}

// Ten 3-second shots fit for every role: every presenter-free template is eligible.
models::ShotManifest rich() { return manifest({shots(10, 3.0)}); }

// Collects what the planner logs. The callback captures the fixture itself, so options from opts()
// must not be used after the test object is gone. opts() returns fresh defaults on each call,
// which is how a test drops settings made by an earlier block.
struct MatrixTest : ::testing::Test {
    Strings lines;
    plan::MatrixOptions opts() {
        plan::MatrixOptions o;
        o.log = [this](const std::string& l) { lines.push_back(l); };
        return o;
    }
    // Matches a whole line, leading spaces included. A change of indentation or punctuation in the
    // planner's output therefore fails the test just as a missing line would.
    bool logged(const std::string& l) const { return std::find(lines.begin(), lines.end(), l) != lines.end(); }
};

// Picks one text field from each variant through a member pointer, keeping order and repeats, so a
// whole plan can be compared with a plain list.
Strings ids(const std::vector<models::Variant>& vs, std::string models::Variant::*field) {
    Strings out;
    for (const auto& v : vs) out.push_back(v.*field);
    return out;
}

// Portrait sizes come first, then the square ones. Only the mix matters to the cases: sizes(4, 8)
// makes squares the majority, 8 of 12, which is why 1080x1080 is named as the main material there.
std::vector<models::SourceSize> sizes(int portrait, int square = 0) {
    std::vector<models::SourceSize> out(portrait, {1080, 1920});
    out.insert(out.end(), square, {1080, 1080});
    return out;
}

}  // namespace

// Checks which requested aspects survive, given the sizes of the source material. With no sizes
// known nothing is cut, not even 2:1; once sizes are given, 2:1 goes with a shorter line that has
// no figures. If every requested aspect fails, the planner switches to one the material already
// has, so the list does not end up empty.
TEST_F(MatrixTest, AspectDecisions) {
    // The 68% is the share of the picture lost. A 16:9 frame across 1080 pixels of width is 607.5
    // high, and 607.5 of 1920 keeps about 32%. For the square material below, 607.5 of 1080 keeps
    // about 56%, hence the 44% there.
    const std::string cut169 =
        "  ✂ 不出 16:9：只有 0 个素材撑得起这个画幅（主力素材 1080x1920 要裁掉 68%）—— 构图会被切坏，裁完再放大会更糊";
    struct Case {
        const char* what;
        Strings wanted;
        std::vector<models::SourceSize> sizes;
        Strings aspects;
        Strings lines;
    };
    const std::vector<Case> cases = {
        {"no sizes", {"2:1", "9:16"}, {}, {"2:1", "9:16"}, {}},
        {"all supported", {"9:16", "1:1", "9:16"}, sizes(8, 8), {"9:16", "1:1", "9:16"}, {}},
        {"one cut", {"9:16", "16:9"}, sizes(8), {"9:16"}, {cut169}},
        {"substitute",
         {"16:9"},
         sizes(4, 8),
         {"1:1"},
         {"  ✂ 不出 16:9：只有 0 个素材撑得起这个画幅（主力素材 1080x1080 要裁掉 44%）—— "
          "构图会被切坏，裁完再放大会更糊",
          "  ⇒ 勾的画幅这批素材都撑不起 —— 改出 1:1（素材本身就是这个画幅，不裁不缩最清楚）"}},
        {"unknown name", {"9:16", "2:1"}, sizes(8), {"9:16"}, {"  ✂ 不出 2:1：素材撑不起这个画幅"}},
    };
    for (const auto& c : cases) {
        lines.clear();
        auto o = opts();
        o.aspects = c.wanted;
        o.source_sizes = c.sizes;
        // With a single template and a cap far above what the aspects need, the first variants are
        // one hook and pace repeated over the aspects. That makes the front of the list show the
        // aspect decision directly.
        o.template_ids = {"detail_stack_v1"};
        o.max_variants = 100;
        auto m = plan::plan_matrix(rich(), o);
        // The first combination's variants: its aspects in order, repeats kept.
        const Strings got = ids(m.variants, &models::Variant::aspect);
        // The length is limited to what was planned, so a plan that is too short fails the
        // comparison instead of reading past the end.
        Strings first(got.begin(), got.begin() + std::min(got.size(), c.aspects.size()));
        EXPECT_EQ(first, c.aspects) << c.what;
        // Keeps only the two kinds of line about aspects. The template comparison and the summary
        // go into the same log and would otherwise break the exact match.
        Strings aspect_lines;
        for (const auto& l : lines)
            if (l.rfind("  ✂ 不出", 0) == 0 || l.rfind("  ⇒ 勾的画幅", 0) == 0) aspect_lines.push_back(l);
        EXPECT_EQ(aspect_lines, c.lines) << c.what;
    }
}

TEST_F(MatrixTest, ComparisonRowsAndEligibility) {
    // Five shots fit for hook and benefit: unboxing scores 4/7 = 0.57, shown as 56;
    // the rows name the usable-shot count before the short beats.
    auto o = opts();
    // The unknown id stands last and makes the call throw, yet the rows for the two known
    // templates must already be in the log by then. The shots fit only hook and benefit, so the
    // detail and closing beats both count zero.
    o.template_ids = {"unboxing_v1", "detail_stack_v1", "no_such_v1"};
    EXPECT_THROW(plan::plan_matrix(manifest({shots(5, 3.0, {"hook", "benefit"})}), o), templates::LookupError);
    Strings rows(lines.begin(), lines.begin() + 3);
    EXPECT_EQ(rows, (Strings{"  模板对照（缺什么）：",
                             "    · 开箱式          缺：可用镜头 5/7、细节证据（特写） 0/2、收尾 / 行动号召 0/1",
                             "    · 卖点罗列式        缺：可用镜头 5/6、细节证据（特写） 0/4、收尾 / 行动号召 0/1"}));

    lines.clear();
    o.template_ids = {"detail_stack_v1"};
    plan::plan_matrix(rich(), o);
    // Index 0 is the table's heading, so the row of the only candidate is at index 1.
    EXPECT_EQ(lines[1], "    ✓ 卖点罗列式        齐了");

    // Nothing eligible but the trial cut: every candidate dropped, the trial cut planned.
    lines.clear();
    // Fresh options clear the explicit candidates, so the default ones are used, and five of them
    // are dropped here. The profile is set without a client, which shows that the fallback to the
    // trial cut also works when ranking is switched on.
    o = opts();
    o.profile = models::ProductProfile{};
    auto thin = plan::plan_matrix(manifest({shots(3, 3.0)}), o);
    ASSERT_EQ(thin.dropped.size(), 5u);
    EXPECT_EQ(thin.dropped[0], (plan::Dropped{"lookbook_v1", "穿搭展示式", "可用镜头只有 3 个，穿搭展示式 需要 7 个"}));
    EXPECT_TRUE(logged("  ✂ 砍掉「穿搭展示式」：可用镜头只有 3 个，穿搭展示式 需要 7 个"));
    EXPECT_TRUE(logged("  ⚠ 没有一套完整结构撑得起来 —— 退到「快速试剪」，片子照出，但别指望能直接投"));
    // The expected list takes its length from the result, so it would also match an empty plan.
    // The check that variants exist is what gives this one meaning.
    EXPECT_EQ(ids(thin.variants, &models::Variant::template_id), Strings(thin.variants.size(), "quicklook_v1"));
    EXPECT_FALSE(thin.variants.empty());

    // Not even the trial cut: the shortage line and no variants.
    lines.clear();
    // Two shots are one below the trial cut's minimum of three. The five dropped templates are
    // still reported, so the caller can see what was missing.
    auto none = plan::plan_matrix(manifest({shots(2, 3.0)}), opts());
    EXPECT_TRUE(none.variants.empty());
    EXPECT_EQ(none.dropped.size(), 5u);
    EXPECT_EQ(lines.back(), "  ⚠ 可用镜头不足 3 个 —— 连试剪都排不出，进补拍清单");

    // Quick mode with explicit candidates uses them.
    lines.clear();
    o = opts();
    o.quick = true;
    o.template_ids = {"detail_stack_v1"};
    EXPECT_EQ(plan::plan_matrix(rich(), o).variants.at(0).template_id, "detail_stack_v1");
}

namespace {

// Wraps `data` in the shape of a chat completion. The answer sits inside `content` as JSON text,
// not as a nested object, so it has to be parsed a second time after the envelope.
json::Value completion(const json::Value& data) {
    return json::Value{
        {"choices",
         json::Value::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", json::to_line(data)}}}}})},
        {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}};
}

// Builds the scoring answer in the given row order. Each reason contains its template id, so a
// reason attached to the wrong template shows up in the comparison.
json::Value ranking(std::vector<std::pair<std::string, double>> fits) {
    json::Value rows = json::Value::array();
    for (const auto& [t, f] : fits) rows.push_back({{"template_id", t}, {"fit", f}, {"why", "理由" + t}});
    return {{"ranking", rows}};
}

}  // namespace

// Follows templates through eligibility, pinning and scoring. Eligibility comes first and can
// remove a pinned template; pinned ones that remain go to the front unscored; the others are
// sorted by falling fit, ties keeping the order of the candidates. The options are reused from
// block to block, so client and profile stay set until opts() is called again.
TEST_F(MatrixTest, PinnedAndJudgedOrder) {
    StandinServer srv;
    ark::ArkClient client("sk", srv.url(), 5, 1);
    // Replaces the client's waiting with nothing, so a pause between attempts would not slow the
    // test.
    client.sleeper = [](std::chrono::milliseconds) {};
    // Lists each template once, in order of first appearance. Since the planner takes the
    // templates in turn, this is the order it settled on.
    auto used = [](const plan::Matrix& m) {
        Strings out;
        for (const auto& v : m.variants)
            if (std::find(out.begin(), out.end(), v.template_id) == out.end()) out.push_back(v.template_id);
        return out;
    };

    // Fits 9, 7, 9: stable order A, C, B; 5.5 dropped and shown as 6.
    srv.push(json_reply(
        completion(ranking({{"detail_stack_v1", 9}, {"unboxing_v1", 7}, {"lookbook_v1", 9}, {"comparison_v1", 5.5}}))));
    auto o = opts();
    o.client = &client;
    o.profile = models::ProductProfile{};
    o.template_ids = {"detail_stack_v1", "unboxing_v1", "lookbook_v1", "comparison_v1"};
    o.max_variants = 100;
    auto m = plan::plan_matrix(rich(), o);
    EXPECT_EQ(used(m), (Strings{"detail_stack_v1", "lookbook_v1", "unboxing_v1"}));
    ASSERT_EQ(m.dropped.size(), 1u);
    // The cut is made on the exact score and only the text is rounded: 5.5 is dropped although the
    // reason reads 6/10. The matching log line carries the model's reason without the score.
    EXPECT_EQ(m.dropped[0], (plan::Dropped{"comparison_v1", "对比式", "不适合这个品类（6/10）：理由comparison_v1"}));
    EXPECT_TRUE(logged("  ✂ 砍掉「对比式」：理由comparison_v1"));
    EXPECT_TRUE(logged("  ⇒ 模板适配排序：卖点罗列式(9)、穿搭展示式(9)、开箱式(7)"));

    // Every judged template below the threshold: dropped, yet planned in their order.
    lines.clear();
    // The second score lies a hair under 6, so rounding it before the comparison would let the
    // template pass.
    srv.push(json_reply(completion(ranking({{"detail_stack_v1", 2}, {"unboxing_v1", 6 - 1e-9}}))));
    o.template_ids = {"detail_stack_v1", "unboxing_v1"};
    m = plan::plan_matrix(rich(), o);
    EXPECT_EQ(used(m), (Strings{"detail_stack_v1", "unboxing_v1"}));
    // Both templates are listed as dropped and are planned all the same, so a template's presence
    // in `dropped` does not prove that no variant uses it.
    EXPECT_EQ(m.dropped.size(), 2u);
    EXPECT_TRUE(logged("  ⚠ 没有一套模板适合这个品类 —— 保留原顺序，照样出片"));

    // Pinned templates come first, unranked; a pinned template that failed eligibility is not pinned.
    lines.clear();
    srv.push(json_reply(completion(ranking({{"detail_stack_v1", 7}, {"lookbook_v1", 8}}))));
    o.template_ids = {"detail_stack_v1", "unboxing_v1", "lookbook_v1"};
    o.pinned = {"unboxing_v1", "not_a_candidate"};
    m = plan::plan_matrix(rich(), o);
    EXPECT_EQ(used(m), (Strings{"unboxing_v1", "lookbook_v1", "detail_stack_v1"}));
    // Reads back the last request: the second text part of the user message is itself JSON. Three
    // templates were candidates and one is pinned, so only two may be sent for scoring. The
    // unknown pinned id is ignored and is not counted in the log line either.
    json::Value sent = json::parse(srv.last().json()["messages"][1]["content"][1]["text"].get<std::string>());
    EXPECT_EQ(sent["候选模板"].size(), 2u);
    EXPECT_TRUE(logged("  ⇒ 勾选的 1 套模板锁定在前（不参加品类适配淘汰）"));

    lines.clear();
    // No reply is queued for this block. Six shots rule out the pinned template but just meet the
    // six that detail_stack_v1 needs, so one template is left and there is nothing to rank.
    const size_t before = srv.request_count();
    o.pinned = {"scene_switch_v1"};
    o.template_ids = {"scene_switch_v1", "detail_stack_v1"};
    m = plan::plan_matrix(manifest({shots(6, 3.0)}), o);  // scene_switch needs 8 shots
    EXPECT_EQ(used(m), Strings{"detail_stack_v1"});
    EXPECT_EQ(srv.request_count(), before);  // one judged template: no ranking
    for (const auto& l : lines) EXPECT_EQ(l.find("锁定在前"), std::string::npos);

    // A profile without a client still ranks: every template passes with 10.
    lines.clear();
    o = opts();
    o.profile = models::ProductProfile{};
    o.template_ids = {"unboxing_v1", "detail_stack_v1"};
    plan::plan_matrix(rich(), o);
    EXPECT_TRUE(logged("  ⇒ 模板适配排序：开箱式(10)、卖点罗列式(10)"));
}

// Pins down the order of variants. Ten hook and pace pairs, five hooks at medium and then the same
// five at slow, times three templates give 30 variants. Each round takes every template once, and
// each next template starts one pair further on, so neighbours in a round differ in hook.
TEST_F(MatrixTest, RotationThroughTheHookPool) {
    auto o = opts();
    o.template_ids = {"detail_stack_v1", "unboxing_v1", "lookbook_v1"};
    o.max_variants = 1000;
    auto m = plan::plan_matrix(rich(), o);
    ASSERT_EQ(m.variants.size(), 30u);
    const Strings hooks = {"pain_direct", "counterintuit", "number_shock", "curiosity_gap", "sensory"};
    for (size_t k = 0; k < 10; ++k)
        for (size_t j = 0; j < 3; ++j) {
            const auto& v = m.variants[k * 3 + j];
            // For example, round k = 4 and template j = 1 give pair 5, which is the first hook
            // again but at slow pace. That variant is at index 13 and has the id V014.
            const size_t hp = (k + j) % 10;
            EXPECT_EQ(v.template_id, o.template_ids[j]);
            EXPECT_EQ(v.hook_angle, hooks[hp % 5]) << k << j;
            EXPECT_EQ(v.pace, hp < 5 ? "medium" : "slow") << k << j;
            char id[8];
            std::snprintf(id, sizeof id, "V%03zu", k * 3 + j + 1);
            EXPECT_EQ(v.variant_id, id);
            // The base id leaves out aspect and language, so variants that differ only in those
            // share it.
            EXPECT_EQ(v.base_id, "tiktok|" + v.template_id + "|" + v.hook_angle + "|" + v.pace);
        }
    // Re-roll rotates the hooks left by one.
    o.reroll = true;
    o.max_variants = 1;
    EXPECT_EQ(plan::plan_matrix(rich(), o).variants[0].hook_angle, "counterintuit");
    // A pool of one hook rotates onto itself, so a re-roll must still give that hook and not run
    // out of the list.
    o.hook_angles = {"sensory"};
    EXPECT_EQ(plan::plan_matrix(rich(), o).variants[0].hook_angle, "sensory");
}

// Covers the limits on how many variants are made: the overall cap, quotas per platform, templates
// used once, and quick mode. A quota larger than the cap wins, as with a cap of 1 and a quota of
// 2. A null quota gives none, and number text such as "3" is accepted. A quota of 1 with two
// languages still yields two, so it is not a total for the platform.
TEST_F(MatrixTest, QuotasOnceAndQuick) {
    struct Case {
        const char* what;
        std::function<void(plan::MatrixOptions&)> set;
        Strings platforms;  // of the variants, in order
    };
    const std::vector<Case> cases = {
        {"no platforms", [](auto&) {}, Strings(2, "tiktok")},
        {"cap fills the first platform",
         [](auto& o) {
             o.platforms = {"douyin", "kuaishou"};
         },
         Strings(2, "douyin")},
        {"zero cap", [](auto& o) { o.max_variants = 0; }, {}},
        {"quota raises the cap",
         [](auto& o) {
             o.platforms = {"douyin", "kuaishou"};
             o.max_variants = 1;
             o.quota = {{"douyin", 2}};
         },
         Strings(2, "douyin")},
        {"text and null quotas",
         [](auto& o) {
             o.platforms = {"douyin", "kuaishou"};
             o.quota = {{"douyin", nullptr}, {"kuaishou", "3"}};
         },
         Strings(3, "kuaishou")},
        {"quota per combination",
         [](auto& o) {
             o.languages = {"en", "zh"};
             o.quota = {{"tiktok", 1}};
         },
         Strings(2, "tiktok")},
        {"quick: one per platform",
         [](auto& o) {
             o.quick = true;
             o.platforms = {"douyin", "kuaishou"};
             o.max_variants = 24;
         },
         {"douyin", "kuaishou"}},
    };
    for (const auto& c : cases) {
        auto o = opts();
        o.template_ids = {"detail_stack_v1"};
        o.max_variants = 2;
        // The case runs after the shared defaults, so it can override them, as the zero cap does.
        c.set(o);
        auto m = plan::plan_matrix(rich(), o);
        EXPECT_EQ(ids(m.variants, &models::Variant::platform), c.platforms) << c.what;
    }

    auto o = opts();
    // Text that is not a number is an error for the caller, not a quota of zero.
    o.quota = {{"tiktok", "x"}};
    EXPECT_THROW(plan::plan_matrix(rich(), o), std::invalid_argument);

    // Once: one detail-stack variant per platform, aspect and language.
    o = opts();
    o.template_ids = {"detail_stack_v1", "unboxing_v1"};
    o.once = {"detail_stack_v1"};
    o.aspects = {"9:16", "1:1"};
    // The fixed aspect replaces the requested list for this template. It therefore gets ten
    // variants, one for each hook and pace pair, where two aspects would have given twenty.
    o.template_aspect = {{"unboxing_v1", "4:5"}};
    o.max_variants = 100;
    auto m = plan::plan_matrix(rich(), o);
    Strings detail, unboxing;
    for (const auto& v : m.variants) (v.template_id == "detail_stack_v1" ? detail : unboxing).push_back(v.aspect);
    EXPECT_EQ(detail, (Strings{"9:16", "1:1"}));
    EXPECT_EQ(unboxing, Strings(10, "4:5"));
    EXPECT_EQ(m.variants[0].hook_angle, "pain_direct");

    // Once and quick together: a quick skip still counts as made.
    o = opts();
    o.quick = true;
    o.template_ids = {"unboxing_v1", "detail_stack_v1"};
    o.once = {"detail_stack_v1"};
    EXPECT_EQ(ids(plan::plan_matrix(rich(), o).variants, &models::Variant::template_id), Strings{"unboxing_v1"});
}

// Checks how the length of the usable material sets the target duration. Each case has at least
// the six shots the template needs, so a missing variant is due to length, not to the number of
// shots. Five shots of 4 s and a still make 22, used as it is; eight of 5 s make 40 and are held
// at 26; six of 1 s make 6, under the template's 10, so nothing is planned.
TEST_F(MatrixTest, TargetDurations) {
    struct Case {
        const char* what;
        models::ShotManifest m;
        std::optional<double> target;  // nothing: no variant
        bool floor_line;
    };
    const std::vector<Case> cases = {
        // 2 + 5 + 5 (capped at douyin's 5 s) + three stills at 2 s: 18, below douyin's 21.
        {"floor", manifest({shots(1, 2.0), shots(1, 8.0), shots(1, 12.0), shots(3, 0.0)}), 18.0, true},
        {"capped at the top", manifest({shots(8, 5.0)}), 26.0, false},
        {"capacity", manifest({shots(5, 4.0), shots(1, 0.0)}), 22.0, false},
        {"below the template's own floor", manifest({shots(6, 1.0)}), std::nullopt, false},
    };
    for (const auto& c : cases) {
        lines.clear();
        auto o = opts();
        o.platform = "douyin";
        o.template_ids = {"detail_stack_v1"};
        o.paces = {"medium"};
        auto m = plan::plan_matrix(c.m, o);
        if (c.target) {
            // Without this stop an empty plan would pass, because the loop over its variants would
            // check nothing. Exact comparison of the doubles is fine here, as the sums are whole
            // seconds.
            ASSERT_FALSE(m.variants.empty()) << c.what;
            for (const auto& v : m.variants) EXPECT_EQ(v.target_duration, *c.target) << c.what;
        } else {
            EXPECT_TRUE(m.variants.empty()) << c.what;
        }
        const std::string floor = "    · 素材只撑得住 18s，低于抖音偏好的 21s —— 按模板下限 10s 出，短一点也比不出强";
        // The warning has to appear exactly once in the first case and not at all in the others.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), floor), c.floor_line ? 1 : 0) << c.what;
    }
    // No usable shots: nothing planned, the summary still written.
    lines.clear();
    auto o = opts();
    o.template_ids = {"quicklook_v1"};
    EXPECT_TRUE(plan::plan_matrix(models::ShotManifest("p"), o).variants.empty());
}

// Compares the written file as text, so key order, indentation, unescaped Chinese, the explicit
// null and the missing final newline all count. The quotas add up to 3 and override the cap of 1.
// Seven shots of 3 s give the 21 s target and fall one short of what scene_switch_v1 needs, which
// fills the dropped list.
TEST_F(MatrixTest, GoldenMatrixFile) {
    auto o = opts();
    o.platforms = {"douyin", "xiaohongshu"};
    o.market = "CN";
    o.languages = {"zh"};
    o.aspects = {"9:16", "1:1"};
    o.template_ids = {"detail_stack_v1", "scene_switch_v1", "unboxing_v1"};
    o.quota = {{"douyin", 2}, {"xiaohongshu", 1}};
    o.max_variants = 1;
    o.category = "家居";
    auto m = plan::plan_matrix(manifest({shots(7, 3.0)}), o);
    plinvar::testing::TempDir dir{"matrix"};
    plan::write_matrix(dir / "matrix.json", m);
    // The three planned variants differ only in id, aspect and platform.
    const std::string planned = R"(    {
      "variant_id": "ID",
      "hook_angle": "pain_direct",
      "template_id": "detail_stack_v1",
      "aspect": "ASPECT",
      "language": "zh",
      "pace": "medium",
      "platform": "PLATFORM",
      "market": "CN",
      "target_duration": 21.0,
      "status": "planned",
      "drop_reason": null,
      "base_id": "PLATFORM|detail_stack_v1|pain_direct|medium",
      "market_mode": "cn",
      "category": "家居"
    })";
    const auto variant = [&](const std::string& id, const std::string& aspect, const std::string& platform) {
        // The platform placeholder occurs twice, in its own field and at the start of the base id,
        // so every occurrence has to be replaced.
        std::string v = text::replace_all(planned, "\"ID\"", "\"" + id + "\"");
        v = text::replace_all(v, "ASPECT", aspect);
        return text::replace_all(v, "PLATFORM", platform);
    };
    EXPECT_EQ(files::read_text(dir / "matrix.json"), "{\n  \"variants\": [\n" + variant("V001", "9:16", "douyin") +
                                                         ",\n" + variant("V002", "1:1", "douyin") + ",\n" +
                                                         variant("V003", "9:16", "xiaohongshu") + R"(
  ],
  "dropped": [
    {
      "template_id": "scene_switch_v1",
      "name": "多场景式",
      "reason": "可用镜头只有 7 个，多场景式 需要 8 个"
    }
  ]
})");
    EXPECT_EQ(lines.back(), "  ⇒ 规划 3 条变体 · 用到 1 套模板：卖点罗列式×3");
}
