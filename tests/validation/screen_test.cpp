// Hook and Chinese elements (rules 15, 14), framing (9), beats and roles (10),
// overlays (12), transitions and still blends (2, 16) and the aspect (3).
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
using Box = models::Box;

// One row of a findings table. bend damages a fresh edit and manifest, and want lists the exact
// texts expected, in report order, for the rules under test.
struct Case {
    const char* name;
    Bend bend;
    V want;
    bool autofix = true;
    std::optional<json::Value> beats = std::nullopt;
};

// Every case starts from a newly built edit and manifest, so repairs made in one row can't reach
// the next. Findings of rules outside the set are ignored, which lets a bend upset other rules
// without listing their messages.
void check(const std::vector<Case>& cases, const std::set<int>& rules) {
    for (const auto& c : cases) {
        auto e = testing::edl();
        auto m = testing::manifest();
        c.bend(e, m);
        auto rep = validate(e, m, {.autofix = c.autofix, .template_beats = c.beats});
        EXPECT_EQ(of_rules(rep, rules), c.want) << c.name;
    }
}

TEST(Hook, ShowsTheProductOrAUseScene) {
    // Makes a shot fail both ways of opening well: it shows no product and fits only the proof
    // role.
    auto off_topic = [](models::Shot& s) { s.has_product = false, s.ad_role_fit = {"proof"}; };
    const std::string tail = "）—— 画面里既没有产品也不是使用场景。前 3 秒不点题，后面都白搭：换一个带产品的镜头开场";
    // A finding needs a clip whose role is exactly "hook" on a shot with neither the product nor a
    // fitting use scene. The first row turns clip 1 into a second hook and gets two findings; the
    // last writes "Hook" and gets none.
    check(
        {
            {"every hook clip is checked",
             [&](auto& e, auto& m) { off_topic(m.shots[0]), off_topic(m.shots[1]), e.timeline[1].role = "hook"; },
             {"R15 ERROR [clip #0]: 开场用了 S001（shot 1" + tail,
              "R15 ERROR [clip #1]: 开场用了 S002（shot 2" + tail}},
            {"no product anywhere: nothing to demand",
             [&](auto&, auto& m) {
                 // With the product missing from all six shots there is no better opening to ask
                 // for, so the rule stays silent.
                 for (auto& s : m.shots) off_topic(s);
             },
             {}},
            {"a benefit scene passes",
             [&](auto&, auto& m) { off_topic(m.shots[0]), m.shots[0].ad_role_fit = {"benefit"}; },
             {}},
            {"no caption",
             [&](auto&, auto& m) { off_topic(m.shots[0]), m.shots[0].caption = ""; },
             {"R15 ERROR [clip #0]: 开场用了 S001（无描述" + tail}},
            {"role compared exactly",
             [&](auto& e, auto& m) { off_topic(m.shots[0]), e.timeline[0].role = "Hook"; },
             {}},
        },
        {15});
}

// The two boxes do not touch, so a patch laid over one covers nothing of the other.
const Box QR{0.1, 0.1, 0.3, 0.3};
const Box PACK{0.5, 0.5, 0.9, 0.9};

TEST(ChineseElements, CoverWarnOrFail) {
    // Builds the bend for one shot. The shot number counts from 1 like the ids, hence the -1 on
    // the index; since clip n plays shot n + 1, shot 2 shows up as clip 1 in the messages.
    auto has = [](int shot, std::vector<std::string> els, std::vector<Box> boxes, std::string mode,
                  std::string platform) {
        // Captures by value, because the bend runs inside check() long after the arguments of
        // has() are gone.
        return [=](models::EDL& e, models::ShotManifest& m) {
            m.shots[shot - 1].cn_elements = els;
            m.shots[shot - 1].cn_element_boxes = boxes;
            e.output.market_mode = mode;
            e.output.platform = platform;
        };
    };
    // In the domestic mode a QR code is tolerated and only another platform's watermark is an
    // error. Abroad, qr_code and wechat_id must be covered or avoided, and are an error when no
    // box is known, while rmb_price without a box only warns. Elements are named in sorted order:
    // the row given wechat_id before qr_code reports qr_code first.
    check(
        {
            {"domestic: own platform's watermark may stay",
             has(1, {"douyin_watermark", "qr_code"}, {}, "cn", "douyin"),
             {}},
            {"domestic: another platform's watermark must go",
             has(1, {"douyin_watermark", "qr_code"}, {}, "cn", "xiaohongshu"),
             {"R14 ERROR [clip #0]: shot S001 含 ['douyin_watermark']，投海外必须遮挡或回避"}},
            {"abroad: QR code patched, pack text only avoided",
             has(2, {"qr_code", "cn_text_on_pack"}, {QR, PACK}, "intl", "tiktok"),
             {"R14 FIXED [clip #1]: 自动为 S002 的 ['qr_code'] 加遮挡贴"}},
            {"abroad: every other element covered when boxes exist",
             has(2, {"cn_text_on_pack"}, {PACK}, "intl", "tiktok"),
             {"R14 FIXED [clip #1]: 自动为 S002 的 ['cn_text_on_pack'] 加遮挡贴"}},
            {"abroad: other elements without boxes only warn",
             has(3, {"rmb_price"}, {}, "intl", "tiktok"),
             {"R14 WARNING [clip #2]: shot S003 含中国元素 ['rmb_price']，海外投放会降权"}},
            {"abroad: nothing to patch with",
             has(3, {"wechat_id", "qr_code"}, {}, "intl", "tiktok"),
             {"R14 ERROR [clip #2]: shot S003 含 ['qr_code', 'wechat_id']，投海外必须遮挡或回避"}},
            {"no repairs",
             has(2, {"qr_code", "cn_text_on_pack"}, {QR, PACK}, "intl", "tiktok"),
             {"R14 ERROR [clip #1]: shot S002 含 ['qr_code']，投海外必须遮挡或回避"},
             false},
            {"already avoiding",
             [&](auto& e, auto& m) {
                 // The bend from has() is applied on the spot and the extra change follows. A box
                 // already listed in avoid_boxes settles rule 14 without a patch.
                 has(2, {"qr_code"}, {QR}, "intl", "tiktok")(e, m), e.timeline[1].reframe.avoid_boxes = {QR};
             },
             {}},
            {"already under a patch (0.02 s slack)",
             [&](auto& e, auto& m) {
                 // Clip 1 plays from 3.0 to 6.0, so this patch misses 0.01 s at each end, within
                 // the slack. It carries no box, which is enough for rule 14 but not for rule 9,
                 // as the Framing cases show.
                 has(2, {"qr_code"}, {QR}, "intl", "tiktok")(e, m), e.overlays.emplace_back("censor_patch", 3.01, 5.99);
             },
             {}},
            {"an element without its box is still reported",
             has(2, {"qr_code", "wechat_id"}, {QR}, "intl", "tiktok"),
             {"R14 FIXED [clip #1]: 自动为 S002 的 ['qr_code'] 加遮挡贴",
              "R14 ERROR [clip #1]: shot S002 含 ['wechat_id']，投海外必须遮挡或回避"}},
            {"a second clip on the same span is covered by the first one's patch",
             [&](auto& e, auto& m) {
                 // Clip 2 gets the same shot, start and source range as clip 1. The patch added
                 // for clip 1 spans 3.0 to 6.0 and so serves both, which is why a single finding
                 // is expected.
                 has(2, {"qr_code"}, {QR}, "intl", "tiktok")(e, m),
                     e.timeline[2].source_shot = "S002", e.timeline[2].timeline_start = 3.0, e.timeline[2].in_ = 5.5,
                     e.timeline[2].out = 8.5;
             },
             {"R14 FIXED [clip #1]: 自动为 S002 的 ['qr_code'] 加遮挡贴"}},
        },
        {14});
}

// Guards the pairing of elements and boxes by position. Counting only the elements that must be
// covered would shift the boxes by one and put the QR patch on the pack text.
TEST(ChineseElements, EachElementIsPatchedWithItsOwnBox) {
    auto e = testing::edl();
    auto m = testing::manifest();
    e.output.market_mode = "intl";
    // The pack text comes first, the QR code second: the QR code's box is the second.
    m.shots[1].cn_elements = {"cn_text_on_pack", "qr_code", "wechat_id"};
    const Box WX{0.6, 0.1, 0.8, 0.2};
    m.shots[1].cn_element_boxes = {PACK, QR, WX};
    // Uses the default options, which repair, so the overlays and avoid boxes checked below were
    // written into e by this call.
    auto rep = validate(e, m);
    EXPECT_EQ(of_rules(rep, {14}), V{"R14 FIXED [clip #1]: 自动为 S002 的 ['qr_code', 'wechat_id'] 加遮挡贴"});
    // Three elements but two patches: the pack text gets none and is only added to the boxes to
    // avoid.
    ASSERT_EQ(e.overlays.size(), 2u);
    EXPECT_EQ(e.overlays[0].box, QR);
    EXPECT_EQ(e.overlays[1].box, WX);
    for (const auto& o : e.overlays) {
        EXPECT_EQ(o.type, "censor_patch");
        EXPECT_EQ(o.style, "blur");
        // Each patch lasts exactly as long as clip 1 is on screen, from 3.0 to 6.0 on the
        // timeline, not in source time.
        EXPECT_EQ(o.start, 3.0);
        EXPECT_EQ(o.end, 6.0);
        EXPECT_EQ(o.asset.origin, "vector_template");
    }
    EXPECT_EQ(e.overlays[0].reason, "S002 含 ['qr_code']");
    // All three boxes are recorded in the shot's own order, including the one without a patch.
    EXPECT_EQ(e.timeline[1].reframe.avoid_boxes, (std::vector<Box>{PACK, QR, WX}));
    // The framing rule now sees the pack text uncovered (whole frame in view),
    // and the patched boxes covered.
    EXPECT_EQ(of_rules(rep, {9}),
              V{"R09 ERROR [clip #1]: 取景框覆盖到需回避区域 [0.5, 0.5, 0.9, 0.9]（中国元素），且无遮挡贴"});
    // The repaired edit is validated again: its patches now satisfy rule 14 and pass the overlay
    // rule, so just the earlier framing error remains.
    EXPECT_EQ(of_rules(validate(e, m), {9, 12, 14}), of_rules(rep, {9}));  // nothing added a second time
}

// The result is the shared area divided by the area of the second box, so the order of the
// arguments matters. The unit square against a 0.5 by 0.5 box inside it gives 1.0, and the other
// way round 0.25. A box with fewer than four numbers gives 0, and a fifth number is ignored.
TEST(Framing, Overlap) {
    struct Row {
        Box a, b;
        double want;
    };
    const std::vector<Row> rows{
        {{0, 0, 1, 1}, {0.5, 0.5, 1.5, 1.5}, 0.25},
        {{0.5, 0.5, 1.5, 1.5}, {0, 0, 1, 1}, 0.25},
        {{0, 0, 1, 1}, {0.25, 0.25, 0.75, 0.75}, 1.0},
        {{0.25, 0.25, 0.75, 0.75}, {0, 0, 1, 1}, 0.25},
        {{0, 0, 1, 1}, {0, 0, 1}, 0.0},
        {{0, 0, 0.5, 0.5}, {0.5, 0, 1, 0.5}, 0.0},  // touching edges
        {{0, 0, 1, 1, 9}, {0, 0, 1, 1}, 1.0},
        {{}, {0, 0, 1, 1}, 0.0},
    };
    for (const auto& r : rows) EXPECT_DOUBLE_EQ(_overlap(r.a, r.b), r.want);
}

TEST(Framing, Findings) {
    const Box small{0.1, 0.1, 0.3, 0.2};
    // Gives clip 1 the boxes to avoid and replaces all overlays, so the patches listed in a row
    // are the only ones present.
    auto avoid = [&](std::vector<Box> boxes, std::vector<models::Overlay> patches) {
        return [=](models::EDL& e, models::ShotManifest&) {
            e.timeline[1].reframe.avoid_boxes = boxes;  // clip 1 spans 3.0-6.0
            e.overlays = patches;
        };
    };
    // The box is optional so that a patch without one can be built, and the type can be changed to
    // show that only censor_patch covers.
    auto patch = [](std::optional<Box> box, double start, double end, std::string type = "censor_patch") {
        models::Overlay o(type, start, end);
        o.box = box;
        return o;
    };
    const std::string uncovered =
        "R09 ERROR [clip #1]: 取景框覆盖到需回避区域 [0.1, 0.1, 0.3, 0.2]（中国元素），且无遮挡贴";
    // A patch covers when both its box and its span fit. Starting at 3.03 or ending at 5.97 is
    // 0.03 s short and fails. The whole-frame patch contains the small box entirely, yet only 0.02
    // of its area (0.2 by 0.1) lies on it, and the finding stays.
    check(
        {
            {"focus outside",
             [](auto& e, auto&) {
                 // Focus values are fractions of the frame, so 1.2 lies beyond its right edge.
                 e.timeline[0].reframe.focus = {1.2, 0.5};
             },
             {"R09 ERROR [clip #0]: reframe.focus=[1.2, 0.5] 越界"}},
            {"short focus lists are padded",
             [](auto& e, auto&) { e.timeline[0].reframe.focus = {}, e.timeline[1].reframe.focus = {0.3}; },
             {}},
            {"zoom limits",
             [](auto& e, auto&) {
                 // Both limits are inclusive: 1.0 and 2.5 pass. Below the range is an error
                 // because black borders would show, above it only a warning about softness.
                 e.timeline[0].reframe.zoom = 0.9, e.timeline[1].reframe.zoom = 2.6, e.timeline[2].reframe.zoom = 1.0,
                 e.timeline[3].reframe.zoom = 2.5;
             },
             {"R09 ERROR [clip #0]: zoom=0.9 < 1.0 会产生黑边", "R09 WARNING [clip #1]: zoom=2.6 过大，画质会糊"}},
            {"boxes outside or touching the window",
             [](auto& e, auto&) {
                 // Zoom 2.0 shows half the frame in each direction, and focus 0.75 places that
                 // window from 0.5 to 1.0. The first box lies outside it and the second ends at
                 // 0.5, so it touches the window without any area in common.
                 e.timeline[1].reframe.zoom = 2.0, e.timeline[1].reframe.focus = {0.75, 0.75},
                 e.timeline[1].reframe.avoid_boxes = {{0, 0, 0.2, 0.2}, {0.3, 0.3, 0.5, 0.5}};
             },
             {}},
            {"covered by a patch of the same box and span", avoid({small}, {patch(small, 3.0, 6.0)}), {}},
            {"patch starts late", avoid({small}, {patch(small, 3.03, 6.0)}), {uncovered}},
            {"patch ends early", avoid({small}, {patch(small, 3.0, 5.97)}), {uncovered}},
            {"a whole-frame patch is mostly elsewhere",
             avoid({small}, {patch(Box{0, 0, 1, 1}, 3.0, 6.0)}),
             {uncovered}},
            {"another overlay type never covers", avoid({small}, {patch(small, 3.0, 6.0, "sticker")}), {uncovered}},
            {"a patch without a box never covers", avoid({small}, {patch(std::nullopt, 3.0, 6.0)}), {uncovered}},
            {"two uncovered boxes",
             avoid({small, {0.6, 0.6, 0.7, 0.7}}, {}),
             {uncovered, "R09 ERROR [clip #1]: 取景框覆盖到需回避区域 [0.6, 0.6, 0.7, 0.7]（中国元素），且无遮挡贴"}},
        },
        {9});
}

TEST(BeatsAndRoles, Findings) {
    // Makes a beat list from bare roles, each with the same sec range, as these cases differ only
    // in roles.
    auto beats = [](std::vector<std::string> roles) {
        json::Value b = json::Value::array();
        for (auto& r : roles) b.push_back({{"role", r}, {"sec", {0, 3}}});
        return b;
    };
    // Beats are matched by role alone. In the first row the template asks for benefit twice, the
    // edit has it three times, and just proof and cta are missing. In the second row both proof
    // beats are listed, because repeats are not merged. An empty template asks for nothing, but a
    // role outside the fixed set is still an error.
    check(
        {
            {"missing roles in beat order",
             [](auto& e, auto&) { e.timeline[2].role = e.timeline[3].role = "benefit"; },
             {"R10 ERROR: 结构模板缺少 beat: ['proof', 'cta']"},
             true,
             beats({"hook", "benefit", "benefit", "proof", "cta"})},
            {"repeats kept",
             [](auto& e, auto&) { e.timeline[2].role = "broll"; },
             {"R10 ERROR: 结构模板缺少 beat: ['proof', 'proof']"},
             true,
             beats({"proof", "hook", "proof"})},
            {"no beats, roles still checked",
             [](auto& e, auto&) { e.timeline[1].role = "demo"; },
             {"R10 ERROR [clip #1]: role='demo' 不在 ('hook', 'pain', 'benefit', 'proof', 'cta', 'broll')"},
             true,
             json::Value::array()},
        },
        {10});
}

TEST(Overlays, Findings) {
    auto with = [](models::Overlay o) { return [o](models::EDL& e, models::ShotManifest&) { e.overlays = {o}; }; };
    // Wrong in three ways at once: the type, the asset origin and an end before its start.
    models::Overlay bad("sparkle", 3.0, 2.5);
    bad.asset.origin = "diffusion";
    // The checks do not stop at the first error, so the bad overlay yields three findings. The end
    // must be later than the start, which makes a span of zero length (2.0 to 2.0) an error too.
    // Overlay findings name no clip.
    check(
        {
            {"three independent errors",
             with(bad),
             {"R12 ERROR: overlay.type='sparkle' 非法", "R12 ERROR: overlay.asset.origin='diffusion' 非法",
              "R12 ERROR: overlay 时间非法：3.0->2.5"}},
            {"empty span", with(models::Overlay("badge", 2.0, 2.0)), {"R12 ERROR: overlay 时间非法：2.0->2.0"}},
            {"a good overlay", with(models::Overlay("price_tag", 1.0, 2.0)), {}},
        },
        {12});
}

TEST(Transitions, Findings) {
    auto tr = [](std::vector<std::pair<int, models::Transition>> ts) {
        // Takes its own copy of the list, since the bend is called after tr() has returned.
        return [ts](models::EDL& e, models::ShotManifest&) {
            for (auto& [i, t] : ts) e.timeline[i].transition_in = t;
        };
    };
    // The message lists the kinds in this fixed order, so adding or moving one in the validator
    // means changing this text too.
    const std::string all =
        "cut/fade/dissolve/fadeblack/fadewhite/whip/zoomin/smoothup/smoothleft/slideup/slideleft/circleopen/wipeleft/"
        "hblur";
    const std::string budget = " —— 转场是调味不是主菜，堆多了显廉价";
    // S002 and S003 are played by clips 1 and 2, which makes two stills meet at 6.0.
    auto stills = [](auto& m) { m.shots[1].is_still = m.shots[2].is_still = true; };
    // Durations from 0.15 to 1.2 s pass, both ends included. A repair does not clamp to the
    // nearest limit: too short, negative included, becomes 0.25 and too long becomes 0.8. A cut is
    // exempt whatever its length, and an unknown kind gets only the error about its kind, even
    // with a length of 9.0.
    check(
        {
            {"too short", tr({{1, {"fade", 0.1}}}), {"R02 FIXED [clip #1]: 转场时长 0.1s 不合理，调到 0.25s"}},
            {"too short, no repairs",
             tr({{1, {"fade", 0.1}}}),
             {"R02 ERROR [clip #1]: 转场时长 0.1s 超出 0.15~1.2s"},
             false},
            {"edges pass", tr({{1, {"fade", 0.15}}, {2, {"fade", 1.2}}}), {}},
            {"too long and negative",
             tr({{1, {"fade", 2.0}}, {2, {"whip", -1.0}}}),
             {"R02 FIXED [clip #1]: 转场时长 2.0s 不合理，调到 0.8s",
              "R02 FIXED [clip #2]: 转场时长 -1.0s 不合理，调到 0.25s"}},
            {"a cut of any length", tr({{1, {"cut", 5.0}}}), {}},
            // The renderer starts the picture with a cut whatever the first clip asks for.
            {"into the first clip",
             tr({{0, {"dissolve", 0.5}}}),
             {"R02 FIXED [clip #0]: 第一段不能有转场 —— 没有前一段可以化过去，改成硬切"}},
            {"into the first clip, no repairs",
             tr({{0, {"dissolve", 0.5}}}),
             {"R02 WARNING [clip #0]: 第一段不能有转场 —— 没有前一段可以化过去，渲染按硬切出"},
             false},
            {"the first clip is the one that starts first",
             [](auto& e, auto&) {
                 // After the swap clip 1 starts at 0.0 and clip 0 at 3.0. The finding therefore
                 // goes to clip 1, and the dissolve on clip 0 is an ordinary transition.
                 std::swap(e.timeline[0].timeline_start, e.timeline[1].timeline_start);
                 e.timeline[0].transition_in = {"dissolve", 0.5};
                 e.timeline[1].transition_in = {"fade", 0.5};
             },
             {"R02 FIXED [clip #1]: 第一段不能有转场 —— 没有前一段可以化过去，改成硬切"}},
            {"unknown kind",
             tr({{0, {"spin", 9.0}}}),
             {"R02 ERROR [clip #0]: transition 'spin' 非法（只允许 " + all + "）"}},
            {"blend between stills",
             [&](auto& e, auto& m) {
                 // The transition sits on the incoming clip, so it is the one on clip 2 that
                 // blends the two stills.
                 stills(m), e.timeline[2].transition_in = {"whip", 0.4};
             },
             {"R16 FIXED [clip #2]: 两张静图之间的叠化改成硬切 —— 静图之间没有运动掩盖混合，文字会重影"}},
            {"blend between stills, no repairs",
             [&](auto& e, auto& m) {
                 stills(m), e.timeline[2].transition_in = {"whip", 0.4};
             },
             {"R16 WARNING [clip #2]: 两张静图之间用了叠化，文字会重影"},
             false},
            {"neighbours by start, not by list order",
             [&](auto& e, auto& m) {
                 // After the swap the last list entry is the clip on S002, starting at 3.0. By
                 // start time it follows the moving hook, so its fade is fine; by list order it
                 // would follow the still S003 and be reported.
                 stills(m), std::swap(e.timeline[1], e.timeline[3]), e.timeline[3].transition_in = {"fade", 0.4};
             },
             {}},
            {"within the budget",
             [](auto& e, auto&) {
                 e.output.platform = "xiaohongshu";
                 // Three transitions are still accepted on this platform.
                 for (int i = 1; i < 4; ++i) e.timeline[i].transition_in = {"fade", 0.5};
             },
             {}},
            {"over the budget (unknown and unrepaired first-clip transitions count)",
             [](auto& e, auto&) {
                 // Repairs are off, so the fade into the first clip stays and counts. With the
                 // unknown "spin" on clip 1 and the two remaining fades that makes four, one above
                 // the limit of three.
                 e.output.platform = "vimeo";
                 for (int i = 0; i < 4; ++i) e.timeline[i].transition_in = {"fade", 0.5};
                 e.timeline[1].transition_in.type = "spin";
             },
             {"R02 WARNING [clip #0]: 第一段不能有转场 —— 没有前一段可以化过去，渲染按硬切出",
              "R02 ERROR [clip #1]: transition 'spin' 非法（只允许 " + all + "）",
              "R02 ERROR: 非硬切转场 4 次，超过 vimeo 的上限 3" + budget},
             false},
            {"aspect", [](auto& e, auto&) { e.output.aspect = "2:3"; }, {"R03 ERROR: aspect '2:3' 非法"}},
        },
        {2, 3, 16});
}

// Depends on the order of the rules: the blend between stills has to be repaired before the
// transitions are counted. Four fades go in, the one into clip 2 becomes a cut, and the three left
// are as many as the table above accepts on this platform.
TEST(Transitions, RepairedStillBlendNoLongerCountsTowardTheBudget) {
    auto e = testing::edl();
    auto m = testing::manifest();
    e.output.platform = "xiaohongshu";
    m.shots[1].is_still = m.shots[2].is_still = true;
    for (int i = 1; i < 4; ++i) e.timeline[i].transition_in = {"fade", 0.5};
    e.timeline.push_back(testing::clip(4, "broll", 5, 12.0));
    e.timeline.back().transition_in = {"fade", 0.5};
    // The fifth clip runs from 12.0 to 15.0, so the target grows with it and the length still
    // matches.
    e.output.target_duration = 15.0;
    EXPECT_EQ(of_rules(validate(e, m), {2}), V{});
    // The repair resets the duration together with the kind, so no 0.5 s is left behind on a cut.
    EXPECT_EQ(e.timeline[2].transition_in, (models::Transition{"cut", 0.0}));
}

}  // namespace
}  // namespace plinvar::validate
