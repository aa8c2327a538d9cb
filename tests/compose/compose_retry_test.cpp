// Composition with validation retries and the deterministic fallback cut.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "compose/compose.hpp"
#include "compose/compose_text.hpp"
#include "core/text.hpp"
#include "knowledge/templates.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "services/ark.hpp"
#include "support/chat_standin.hpp"

namespace plinvar::compose {
namespace {

using json::Value;

// Registers a throwaway template built from role and {start, end} second pairs and hands back the
// id for use in a variant. The tests below pass a different id each, so one test's beats do not
// replace another's in the shared registry.
std::string tmpl(const std::string& id, const std::vector<std::pair<std::string, std::pair<double, double>>>& beats) {
    Value t{{"template_id", id}, {"name", id}, {"beats", Value::array()}};
    for (const auto& [role, sec] : beats)
        t["beats"].push_back(Value{{"role", role},
                                   {"sec", Value::array({sec.first, sec.second})},
                                   {"min_shots", 1},
                                   {"need", ""},
                                   {"copy_style", ""}});
    return templates::register_template(t);
}

// The default roles cover the three beats used in these tests, so a plain shot can fill any of
// them. A test about role pools must pass a narrower list, or its shots would compete for each
// beat.
models::Shot shot(const std::string& id, double start, double end,
                  std::vector<std::string> roles = {"hook", "proof", "cta"}) {
    models::Shot s(id, "a.mp4", start, end);
    s.ad_role_fit = std::move(roles);
    return s;
}

// The default id and angle together give a fallback offset of 6, which rotates the ranked shots.
// Passing "V002" with the same angle gives 0, so a test that wants the plain ranking uses that id.
models::Variant variant(const std::string& template_id, double total, const std::string& id = "V001",
                        const std::string& angle = "pain_direct") {
    models::Variant v(id, angle, template_id);
    v.target_duration = total;
    v.market_mode = "intl";
    return v;
}

// Source shots in timeline order, so a comparison checks both which shots were taken and how they
// were ordered.
std::vector<std::string> shot_ids(const models::EDL& e) {
    std::vector<std::string> out;
    for (const auto& c : e.timeline) out.push_back(c.source_shot);
    return out;
}

// ---- the fallback cut ----

TEST(Fallback, Offset) {
    struct Row {
        const char* id;
        const char* angle;
        int offset;
    };
    // The second row changes just the id and the third just the angle, and each drops the offset
    // from 6 to 0. Both fields therefore feed the value.
    for (const Row& r : {Row{"V001", "pain_direct", 6}, Row{"V002", "pain_direct", 0}, Row{"V001", "", 0}}) {
        models::Variant v(r.id, r.angle, "x");
        EXPECT_EQ(_fallback_offset(v), r.offset) << r.id << r.angle;
    }
}

TEST(Fallback, RotationTakesFromTheOffset) {
    // One beat of 4 s, which equals the variant's total, so no scaling blurs the picture: the beat
    // takes two of the four shots.
    const std::string id = tmpl("fb_rot", {{"hook", {0, 4}}});
    std::vector<models::Shot> shots;
    const char* names[] = {"A", "B", "C", "D"};
    for (int i = 0; i < 4; ++i) {
        shots.push_back(shot(names[i], i * 10.0, i * 10.0 + 5));
        shots.back().hook_score = 0.9 - 0.1 * i;  // ranked A, B, C, D
        shots.back().has_product = true;
    }
    const models::ShotManifest m("p", shots);
    // offset 6 at beat 0 over four shots: k = 2, [C, D, A, B], two wanted.
    EXPECT_EQ(shot_ids(conservative_edl(m, variant(id, 4))), (std::vector<std::string>{"C", "D"}));
    // offset 0 keeps the ranking.
    EXPECT_EQ(shot_ids(conservative_edl(m, variant(id, 4, "V002"))), (std::vector<std::string>{"A", "B"}));
    // A hook pool without anything on topic is ranked whole.
    models::ShotManifest off = m;
    // The scores stay at 0.9, 0.8, 0.7 and 0.6, so with offset 0 the order is still A, B, C, D.
    // Only the topic test has changed, and the beat must not end up empty for it.
    for (auto& s : off.shots) s.has_product = false;
    EXPECT_EQ(shot_ids(conservative_edl(off, variant(id, 4, "V002"))), (std::vector<std::string>{"A", "B"}));
    // Only on-topic shots open when there are some.
    off.shots[3].ad_role_fit.push_back("benefit");
    // D has the lowest score and still no product, but the added role puts it on topic. It then
    // stands alone: the beat takes one shot where it took two before, instead of filling up with
    // off-topic ones.
    EXPECT_EQ(shot_ids(conservative_edl(off, variant(id, 4, "V002"))), (std::vector<std::string>{"D"}));
}

TEST(Fallback, CountsPerBeatAndPlannedLengths) {
    // The template runs 22 s and the variant asks for 30, so each beat is stretched by 30/22. The
    // hook becomes 3 * 30/22 = 4.09 s over two shots, the proof 15 * 30/22 = 20.45 s over ten, and
    // the cta 4 * 30/22 = 5.45 s over two.
    const std::string id = tmpl("fb_counts", {{"hook", {0, 3}}, {"proof", {3, 18}}, {"cta", {18, 22}}});
    std::vector<models::Shot> shots;
    // Twenty shots of 8 s for fourteen clips of under 3 s: neither the number of shots nor their
    // length limits the plan, so the counts come from the beats alone.
    for (int i = 0; i < 20; ++i) shots.push_back(shot("S" + std::to_string(100 + i), i * 10.0, i * 10.0 + 8));
    const models::EDL e = conservative_edl(models::ShotManifest("p", shots), variant(id, 30));
    // Planned at 2.045, 2.045 and 2.727 s per shot; clip points are rounded
    // each on its own, so a length may differ by 1 ms.
    std::vector<std::pair<std::string, double>> want;
    for (int i = 0; i < 2; ++i) want.emplace_back("hook", 2.045);
    for (int i = 0; i < 10; ++i) want.emplace_back("proof", 2.045);
    for (int i = 0; i < 2; ++i) want.emplace_back("cta", 2.727);
    // Must stop the test on a mismatch, because the loop below indexes the timeline by the
    // expected size.
    ASSERT_EQ(e.timeline.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(e.timeline[i].role, want[i].first);
        EXPECT_NEAR(e.timeline[i].timeline_duration(), want[i].second, 0.0015) << i;
    }
    // The mark says that this is the fallback cut. It is set even here, where shots are plentiful
    // and the full length is reached.
    EXPECT_TRUE(e.validation.degraded);
    // Clips abut from 0, indexed in plan order, each reason the same.
    double pos = 0;
    for (size_t i = 0; i < e.timeline.size(); ++i) {
        EXPECT_EQ(e.timeline[i].index, static_cast<int>(i));
        EXPECT_NEAR(e.timeline[i].timeline_start, pos, 0.0015);
        EXPECT_EQ(e.timeline[i].reason, FALLBACK_REASON);
        // Taken from the clip itself and not from a running sum of planned lengths, so the
        // rounding of earlier clips does not add up and the tolerance covers a single joint.
        pos = e.timeline[i].timeline_end();
    }
    // The same inputs always give the same cut.
    EXPECT_EQ(conservative_edl(models::ShotManifest("p", shots), variant(id, 30)), e);
}

TEST(Fallback, ScarceShotsSimilarityAndGrowth) {
    // The beats add up to 10 s, the same as the variant's total, so the planned lengths are 4, 4
    // and 2 s before any growth.
    const std::string id = tmpl("fb_scarce", {{"hook", {0, 4}}, {"proof", {4, 8}}, {"cta", {8, 10}}});
    // Two shots for three beats: one each for the first two, none for the third;
    // planned 4 s each against 10 s, they grow to 5 s centred in their shots.
    const models::ShotManifest m("p", {shot("S1", 100, 110), shot("S2", 0, 10)});
    const models::EDL e = conservative_edl(m, variant(id, 10));
    ASSERT_EQ(e.timeline.size(), 2u);
    // Shot S1 runs from 100 to 110 with its middle at 105, and a 5 s clip centred there spans
    // 102.5 to 107.5. For S2 the middle is 5, which gives 2.5 as the in point.
    EXPECT_EQ(e.timeline[0].in_, 102.5);
    EXPECT_EQ(e.timeline[0].out, 107.5);
    EXPECT_EQ(e.timeline[1].in_, 2.5);
    // The second clip starts where the grown first one ends, not at its planned 4 s. Timeline
    // positions have to be laid out after the lengths are fitted.
    EXPECT_EQ(e.timeline[1].timeline_start, 5.0);
    EXPECT_EQ(e.duration(), 10.0);

    // A shot similar to one placed for an earlier beat leaves the role pool
    // but comes back through the role-free pool.
    models::ShotManifest sim("p", {shot("S1", 0, 10, {"hook"}), shot("S2", 10, 20, {"proof"}),
                                   shot("S3", 20, 30, {"proof"}), shot("S4", 30, 40, {"hook"})});
    sim.shots[1].similar_to = {"S1"};
    // Makes S2 the better proof shot by quality, so that only its similarity to S1 can explain why
    // S3 is taken instead.
    sim.shots[1].quality.sharpness = 0.9;
    const std::string id2 = tmpl("fb_sim", {{"hook", {0, 2}}, {"proof", {2, 4}}, {"cta", {4, 6}}});
    // This id gives offset 0, so rotation does not disturb the ranking the checks below rely on.
    models::Variant v = variant(id2, 6, "V002");
    const models::EDL s = conservative_edl(sim, v);
    ASSERT_EQ(s.timeline.size(), 3u);
    EXPECT_EQ(s.timeline[1].source_shot, "S3");  // S2 is sharper but similar to S1
    EXPECT_EQ(s.timeline[2].role, "cta");
    // No shot carries the cta role, so this beat can be filled only from the role-free pool. The
    // check rules out the shot already used for the proof and leaves open which of the others
    // comes.
    EXPECT_NE(s.timeline[2].source_shot, "S3");
}

// Fits the planned clip lengths to a total. Growth is bounded by each shot's duration and
// shrinking by a floor, so the result may miss the total on either side.
TEST(Fallback, FitTakes) {
    struct Row {
        std::vector<double> takes, durations;
        double total;
        std::vector<double> want;
    };
    // First row: 8 s planned against 10, with equal room, so each clip gains 1 s. Second row: 6.5
    // s must shrink to 5, a factor of 0.769; 3 becomes 2.308 while 0.5 would become 0.385 and is
    // held at 0.4, so the sum ends slightly above 5. Last row: the floor does not stretch a 0.3 s
    // shot beyond its own footage.
    const std::vector<Row> rows{
        {{4, 4}, {10, 10}, 10, {5, 5}},                       // grow by the room left
        {{3, 3, 0.5}, {10, 10, 10}, 5, {2.308, 2.308, 0.4}},  // shrink with the 0.4 s floor
        {{2, 2}, {2, 2}, 10, {2, 2}},                         // no room: the cut stays short
        {{0.3}, {0.3}, 5, {0.3}},
    };
    for (const Row& r : rows) {
        auto got = _fit_takes(r.takes, r.durations, r.total);
        // The lengths come back one per take in the same order; the loop below pairs them by
        // index.
        ASSERT_EQ(got.size(), r.want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], r.want[i], 0.0005) << r.total << " #" << i;
    }
}

TEST(Fallback, CaptionsSpreadOverTheCut) {
    // Reduces captions to their start and end so that whole lists can be compared at once. The
    // comparison has no tolerance, so a time with a floating-point remainder would fail.
    auto spans = [](const std::vector<models::Caption>& caps) {
        std::vector<std::pair<double, double>> out;
        for (const auto& c : caps) out.emplace_back(c.start, c.end);
        return out;
    };
    const std::vector<std::string> four{"a", "b", "c", "d"};
    // Each caption gets an equal slot, here 10 / 4 = 2.5 s, and keeps 0.2 s clear at both ends.
    // The second slot runs from 2.5 to 5.0 and so shows from 2.7 to 4.8. For "zh" below, 7 s are
    // shared out: slots of 1.75 s, the first shown from 0.2 to 1.55.
    EXPECT_EQ(spans(_spread_captions(four, 10, "en")),
              (std::vector<std::pair<double, double>>{{0.2, 2.3}, {2.7, 4.8}, {5.2, 7.3}, {7.7, 9.8}}));
    // Twelve captions in 9 s leave slots of 0.75 s, or 0.35 s of display after the margins. That
    // is too short to read, and the whole set is dropped instead of a part of it.
    EXPECT_EQ(spans(_spread_captions(std::vector<std::string>(12, "x"), 9, "en")).size(), 0u);
    // Slots of 0.15 s are smaller than the two margins together, so a caption would end before it
    // starts.
    EXPECT_TRUE(_spread_captions(four, 0.6, "en").empty());
    // A Chinese ad keeps the last 3 s free for its closing line.
    EXPECT_EQ(spans(_spread_captions(four, 10, "zh")),
              (std::vector<std::pair<double, double>>{{0.2, 1.55}, {1.95, 3.3}, {3.7, 5.05}, {5.45, 6.8}}));
    EXPECT_EQ(_spread_captions(four, 10, "zh")[0].lang, "zh");
}

TEST(Fallback, ChineseClosingLineFitsAfterTheBody) {
    const std::string id = tmpl("fb_zh", {{"hook", {0, 4}}, {"proof", {4, 8}}, {"cta", {8, 10}}});
    models::Variant v = variant(id, 10);
    // The language has to be set before the cut is made, because it decides whether room is kept
    // at the end for the closing line.
    v.language = "zh";
    // Four beats but two captions: an empty caption and a beat without the key are both skipped
    // and take up no slot on the timeline.
    const Value brief{{"beats", Value::array({Value{{"caption", "第一句"}}, Value{{"caption", ""}},
                                              Value{{"role", "x"}}, Value{{"caption", "第二句"}}})}};
    models::EDL e = conservative_edl(models::ShotManifest("p", {shot("S1", 0, 10), shot("S2", 10, 20)}), v, brief);
    ASSERT_EQ(e.captions.size(), 2u);
    // Adds the closing line to the finished cut. It relies on the time the spread kept free; the
    // checks below want it to last at least 2.7 s without running past the end.
    finalize_cta(e);
    ASSERT_EQ(e.captions.size(), 3u);
    EXPECT_EQ(e.captions[0].text, "第一句");
    EXPECT_EQ(e.captions[1].text, "第二句");
    EXPECT_LE(e.captions[2].end, e.duration());
    EXPECT_GE(e.captions[2].end - e.captions[2].start, 2.7);
}

TEST(Fallback, NoUsableShotGivesAnEmptyCut) {
    const std::string id = tmpl("fb_empty", {{"hook", {0, 4}}});
    models::ShotManifest m("p", {shot("S1", 0, 5)});
    // The single shot is ruled out, which leaves nothing to place although the manifest is not
    // empty.
    m.shots[0].usable = false;
    models::Variant v = variant(id, 10);
    v.aspect = "4:5";
    // The brief does bring a caption. With no clips there is no time to show it in, so the caption
    // list must stay empty too.
    const models::EDL e = conservative_edl(m, v, Value{{"beats", Value::array({Value{{"caption", "x"}}})}});
    EXPECT_TRUE(e.timeline.empty());
    EXPECT_TRUE(e.captions.empty());
    EXPECT_EQ(e.duration(), 0.0);
    // Output size and provenance are filled in even when there are no clips, so a caller can read
    // them without checking the timeline first.
    EXPECT_EQ(e.output.resolution, (std::vector<int>{1080, 1350}));
    EXPECT_EQ(e.provenance, (Value{{"hook_angle", "pain_direct"}, {"pace", "medium"}}));
    // The manifest still has no usable shot, yet the unknown template is reported as an error and
    // not hidden behind an empty cut.
    EXPECT_THROW(conservative_edl(m, variant("no_such_template_x", 10)), templates::LookupError);
}

// ---- the retry road ----

// A small batch whose fallback cut passes validation; two shots carry
// Chinese elements for the validator to patch.
struct RetryFixture : ::testing::Test {
    // Members are initialised in the order they are declared: the variant below needs this id, so
    // the two must not be swapped. The same id is registered again for each test using the
    // fixture, with the same beats.
    std::string id = tmpl("retry_v1", {{"hook", {0, 3}}, {"proof", {3, 9}}, {"cta", {9, 12}}});
    // Starts without shots; the constructor body fills it after the other members exist.
    models::ShotManifest m{"p", {}};
    models::Variant v = variant(id, 12);
    Value brief{{"beats", Value::array({Value{{"caption", "Tired of dust?"}}, Value{{"caption", "It just works."}}})}};
    plinvar::testing::ChatStandin chat;

    RetryFixture() {
        // Six shots of 4 s give 24 s of footage for a 12 s cut, and each shows the product, so the
        // hook pool is not narrowed.
        for (int i = 0; i < 6; ++i) {
            m.shots.push_back(shot("S" + std::to_string(i + 1), i * 10.0, i * 10.0 + 4));
            m.shots.back().has_product = true;
        }
        for (int i : {0, 2}) {
            m.shots[i].cn_elements = {"cn_text"};
            m.shots[i].cn_element_boxes = {{0.1, 0.1, 0.3, 0.2}};
        }
    }
    // A proposal that passes: the fallback cut itself, as a model would send it.
    models::EDL good() const {
        // Built from the same manifest, variant and brief that the tests pass to the retry loop,
        // so any rejection comes from a change made on purpose in the two functions below.
        models::EDL e = conservative_edl(m, v, brief, "model");
        // Clears the degraded mark that the fallback sets. Left in, it would travel with the
        // proposal and blur the check that an accepted model cut is not degraded.
        e.validation = {};
        return e;
    }
    // Two errors of ordinary rules.
    models::EDL bad() const {
        models::EDL e = good();
        // A zoom below 1.0 would leave black edges and gives one error; the caption of zero length
        // on the next line gives the other. The log texts expect exactly these two.
        e.timeline[1].reframe.zoom = 0.5;
        e.captions[0].end = e.captions[0].start;
        return e;
    }
    // A shot the manifest does not hold (hard rule) besides an ordinary error.
    models::EDL hard() const {
        models::EDL e = good();
        // The ordinary error is there to show that the hard rule decides: without it, this
        // proposal would be sent back for another try.
        e.timeline[1].reframe.zoom = 0.5;
        e.timeline[0].source_shot = "S999";
        return e;
    }
};

TEST_F(RetryFixture, FallbackOverShotsWithBoxesPasses) {
    std::vector<std::string> log;
    // Without a client no attempt is made and no failure is logged; the call goes straight to the
    // fallback, which is then validated and patched like a model's cut.
    auto [e, report] =
        compose_with_retry(nullptr, brief, m, v, std::nullopt, [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(log, (std::vector<std::string>{"    → 降级保守剪法"}));
    EXPECT_TRUE(report.passed()) << report.feedback();
    EXPECT_FALSE(report.fixes().empty());  // the Chinese elements got patches
    // A fallback reports three attempts however many calls were made, here none. The number alone
    // does not say that a model was asked.
    EXPECT_EQ(e.validation.attempts, 3);
    EXPECT_TRUE(e.validation.degraded);
    EXPECT_TRUE(e.validation.passed);
    // The patches for the marked boxes arrive as overlays, added by validation to the cut that is
    // returned.
    EXPECT_FALSE(e.overlays.empty());
    for (const auto& c : e.timeline) EXPECT_EQ(c.reason, "保守剪法：没有接模型，按模板均分可用镜头");
    // The cut itself leaves the boxes to the validator's patches.
    for (const auto& c : conservative_edl(m, v, brief).timeline) EXPECT_TRUE(c.reframe.avoid_boxes.empty());
}

TEST_F(RetryFixture, Roads) {
    // What the scripted composer does on one call. The last two both end in an exception, but of
    // different types, and the loop treats them differently: a conversion error is fed back to the
    // model, a failed request is not.
    enum Step { Good, Bad, Hard, Throw, Convert };
    // The 0.2 is the start the spread gives the first caption; bad() sets its end to the same
    // value.
    const std::string bad1 = "R08 ERROR: 字幕时间非法：0.2->0.2";
    const std::string hard1 = "R11 ERROR [clip #0]: source_shot 'S999' 不在 Shot Manifest 中";
    // One road through the loop: what each call does, and what must be visible afterwards in the
    // log, the feedback, the returned cut and its validation record.
    struct Row {
        const char* name;
        std::vector<Step> script;
        std::vector<std::string> log;  // "{fix}" / "{warn}" filled from the report
        std::vector<bool> fed_back;    // per call: whether feedback was given
        int attempts;
        bool degraded;
        const char* reason;  // fallback rows only
        size_t rejected;     // "模型版被拒：" warnings
    };
    // Quotes the first error of the last rejected version only, although bad() has two. Later rows
    // reuse it, since a failed call in between does not change that version.
    const std::string fail_first = "    → 降级保守剪法（模型最后一次失败：" + bad1 + "）";
    // Rejection warnings come from the last rejected version, one for each of its errors: three
    // rejections of two errors leave 2 warnings, not 6. A hard stop makes a single call yet still
    // reports 3 attempts. The reason on the clips tells apart rejections, failed calls, a mix of
    // both and a hard stop.
    const std::vector<Row> rows{
        {"pass first",
         {Good},
         {"    ✓ 第 1 次通过校验（自动修正 {fix} 处，警告 {warn} 条）"},
         {false},
         1,
         false,
         "",
         0},
        {"fix on second",
         {Bad, Good},
         {"    ✗ 第 1 次未通过（2 个错误），回灌重试", "    ✓ 第 2 次通过校验（自动修正 {fix} 处，警告 {warn} 条）"},
         {false, true},
         2,
         false,
         "",
         0},
        {"three failures",
         {Bad, Bad, Bad},
         {"    ✗ 第 1 次未通过（2 个错误），回灌重试", "    ✗ 第 2 次未通过（2 个错误），回灌重试",
          "    ✗ 第 3 次未通过（2 个错误），回灌重试", fail_first},
         {false, true, true},
         3,
         true,
         "保守剪法：模型三次未通过校验，按模板均分可用镜头",
         2},
        {"hard stop",
         {Hard},
         {"    ✗ 踩到硬红线，不重试：[\"" + hard1 + "\"]", "    → 降级保守剪法（模型最后一次失败：" + hard1 + "）"},
         {false},
         3,
         true,
         "保守剪法：模型版踩到硬红线，按模板均分可用镜头",
         2},
        {"exception on each attempt",
         {Throw, Throw, Throw},
         {"    尝试 1/3 调用失败：boom", "    尝试 2/3 调用失败：boom", "    尝试 3/3 调用失败：boom",
          "    → 降级保守剪法"},
         {false, false, false},
         3,
         true,
         "保守剪法：模型三次调用失败，按模板均分可用镜头",
         0},
        {"failure between two rejections",
         {Bad, Throw, Bad},
         {"    ✗ 第 1 次未通过（2 个错误），回灌重试", "    尝试 2/3 调用失败：boom",
          "    ✗ 第 3 次未通过（2 个错误），回灌重试", fail_first},
         {false, true, true},
         3,
         true,
         "保守剪法：模型三次都没给出合格版本，按模板均分可用镜头",
         2},
        {"unusable reply, then a pass",
         {Convert, Good},
         {"    尝试 1/3 调用失败：reply is a list", "    ✓ 第 2 次通过校验（自动修正 {fix} 处，警告 {warn} 条）"},
         {false, true},
         2,
         false,
         "",
         0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        size_t call = 0;
        std::vector<std::optional<std::string>> fed;
        // Takes the place of the model call. It records the feedback it receives and then plays
        // the next step, so the loop runs for real with the answers fixed.
        Composer scripted = [&](ark::ArkClient&, const Value& b, const models::ShotManifest&, const models::Variant&,
                                const std::optional<std::string>& feedback, const say::Log&) -> models::EDL {
            EXPECT_EQ(b, brief);
            fed.push_back(feedback);
            // Throws on a call beyond the script instead of reading past its end.
            switch (r.script.at(call++)) {
                case Good:
                    return good();
                case Bad:
                    return bad();
                case Hard:
                    return hard();
                case Throw:
                    throw ark::ArkError("boom");
                case Convert:
                    throw ConversionError("reply is a list");
            }
            // The cases above each return or throw; this gives the function a value on the path
            // after the switch.
            return good();
        };
        std::vector<std::string> log;
        // The composer takes a client by reference, so a real one is passed, though the script
        // never uses it.
        auto [e, report] = compose_with_retry(
            chat.client.get(), brief, m, v, std::nullopt, [&](const std::string& l) { log.push_back(l); }, scripted);
        // Shows that the loop stopped where it should: no call after a pass or a hard stop, and no
        // early end while attempts remain.
        EXPECT_EQ(call, r.script.size());
        std::vector<std::string> want = r.log;
        for (auto& l : want) {
            // The counts are read from the returned report, so the row checks that the log agrees
            // with the report without fixing how many patches the validator makes.
            l = text::replace_all(l, "{fix}", std::to_string(report.fixes().size()));
            l = text::replace_all(l, "{warn}", std::to_string(report.warnings().size()));
        }
        EXPECT_EQ(log, want);
        ASSERT_EQ(fed.size(), r.fed_back.size());
        for (size_t i = 0; i < fed.size(); ++i) EXPECT_EQ(fed[i].has_value(), r.fed_back[i]) << "call " << i;
        EXPECT_EQ(e.validation.attempts, r.attempts);
        EXPECT_EQ(e.validation.degraded, r.degraded);
        EXPECT_EQ(e.validation.passed, report.passed());
        size_t rejected = 0;
        // rfind with position 0 tests for a prefix, and the bool it is compared to adds 0 or 1 to
        // the count.
        for (const auto& w : e.validation.warnings) rejected += w.rfind("模型版被拒：", 0) == 0;
        EXPECT_EQ(rejected, r.rejected);
        if (r.degraded) {
            // The fallback must pass validation itself; a cut that is merely marked as degraded is
            // not enough.
            EXPECT_TRUE(report.passed()) << report.feedback();
            EXPECT_EQ(e.timeline.at(0).reason, r.reason);
        }
    }
}

TEST_F(RetryFixture, FeedbackCarriesTheErrorTexts) {
    std::vector<std::optional<std::string>> fed;
    size_t call = 0;
    // Three calls with three different endings. The last is a conversion error on the final
    // attempt, where no further call can receive its text.
    Composer scripted = [&](ark::ArkClient&, const Value&, const models::ShotManifest&, const models::Variant&,
                            const std::optional<std::string>& feedback, const say::Log&) -> models::EDL {
        fed.push_back(feedback);
        ++call;
        if (call == 1) return bad();
        if (call == 2) throw ark::ArkError("timeout");
        if (call == 3) throw ConversionError("timeline[0] 应为对象");
        return good();
    };
    // An empty log function is passed here, so the loop has to run without anywhere to write its
    // lines.
    auto [e, report] = compose_with_retry(chat.client.get(), brief, m, v, std::nullopt, {}, scripted);
    ASSERT_EQ(fed.size(), 3u);
    EXPECT_FALSE(fed[0]);
    // The error lines are joined by a newline and carry the rule and, where there is one, the
    // clip. An unset optional would not compare equal, so this also proves that feedback was
    // given.
    EXPECT_EQ(fed[1], "R08 ERROR: 字幕时间非法：0.2->0.2\nR09 ERROR [clip #1]: zoom=0.5 < 1.0 会产生黑边");
    EXPECT_EQ(fed[2], fed[1]);  // a failed request has nothing new to tell the model
    EXPECT_TRUE(e.validation.degraded);
}

TEST_F(RetryFixture, ModelRepliesThroughTheChatService) {
    // A reply that is not an object, then a failing request, then an empty
    // edit: each costs one attempt and the batch goes on with the fallback.
    chat.reply(Value::array({1, 2}));
    // Answers are used in the order they are queued, so this failure meets the second attempt and
    // the empty object the third.
    chat.fail(500);
    chat.reply(Value::object());
    std::vector<std::string> log;
    auto [e, report] = compose_with_retry(chat.client.get(), brief, m, v, std::nullopt,
                                          [&](const std::string& l) { log.push_back(l); });
    // A lower bound, since the third attempt may log in more than one way; the checks below name
    // the first two lines and the last one.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].rfind("    尝试 1/3 调用失败：", 0), 0u) << log[0];
    EXPECT_EQ(log[1].rfind("    尝试 2/3 调用失败：", 0), 0u) << log[1];
    EXPECT_EQ(log.back().rfind("    → 降级保守剪法", 0), 0u);
    EXPECT_TRUE(e.validation.degraded);
    EXPECT_TRUE(report.passed());
    const auto bodies = chat.bodies();
    ASSERT_GE(bodies.size(), 3u);
    // The second request, sent after the list reply. Its message count shows that the error text
    // was added to what is sent.
    const Value& msgs = bodies[1]["messages"];
    EXPECT_EQ(msgs.size(), 3u);  // the conversion error went back as feedback
}

TEST_F(RetryFixture, UnknownTemplateFailsBeforeAnything) {
    std::vector<std::string> log;
    models::Variant bad_v = variant("no_such_template_y", 12);
    // The error leaves the function even though a fallback exists, because the fallback needs the
    // template as well. The empty log shows that the lookup comes before the first line is
    // written.
    EXPECT_THROW(
        compose_with_retry(nullptr, brief, m, bad_v, std::nullopt, [&](const std::string& l) { log.push_back(l); }),
        templates::LookupError);
    EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace plinvar::compose
