// The clone EDL builder, its shot choice, trust beats and captions.
#include <gtest/gtest.h>

#include <cmath>

#include "core/num.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "reference/clone.hpp"

using namespace plinvar;
using json::Value;
using models::Shot;

namespace {

// Test rows fill this by position, so the field order is part of every table below: {"S009",
// "证书.jpg", 0, 3, false, true} means no product, but a still. Swapping two bool fields would
// compile and silently change the rows.
struct S {
    std::string id, source;
    double start = 0, end = 10;
    bool product = false, still = false, overlay = false;
    std::vector<std::string> fit{};
    std::string caption{};
};

models::ShotManifest manifest(const std::vector<S>& specs) {
    std::vector<Shot> shots;
    for (const auto& s : specs) {
        Shot sh(s.id, s.source, s.start, s.end);
        // Set only when true, as caption is set only when not empty, so other shots keep the
        // defaults of Shot instead of an explicit false or "".
        if (s.product) sh.has_product = true;
        sh.is_still = s.still;
        sh.overlay_text = s.overlay;
        sh.ad_role_fit = s.fit;
        if (!s.caption.empty()) sh.caption = s.caption;
        shots.push_back(sh);
    }
    return models::ShotManifest("p", shots);
}

// The default id has a suffix after the underscore because build_edl takes the project id from the
// part before it.
models::Variant variant(const std::string& platform = "tiktok", const std::string& id = "V001_9x16") {
    models::Variant v(id, "pain_direct", "ref_x");
    v.platform = platform;
    v.language = "zh";
    return v;
}

Value durations(std::vector<double> d) {
    Value a = Value::array();
    for (double x : d) a.push_back(x);
    return a;
}

std::string clip_text(const models::Clip& c) {
    return c.source_shot + " " + num::repr(c.in_) + "-" + num::repr(c.out) + " @" + num::repr(c.timeline_start) + " x" +
           num::repr(c.speed) + " " + c.transition_in.type + " " + num::repr(c.transition_in.duration);
}

std::vector<std::string> timeline(const models::EDL& e) {
    std::vector<std::string> v;
    for (const auto& c : e.timeline) v.push_back(clip_text(c));
    return v;
}

std::vector<std::string> ids(const std::vector<const Shot*>& picks) {
    std::vector<std::string> v;
    for (const auto* p : picks) v.push_back(p->shot_id);
    return v;
}

}  // namespace

// Each take moves the window 0.6 s further into the shot: take 2 starts at 1.2. Take 12 would
// start at 7.2 and end at 10.2, past the 10 s shot, so it goes back to 0. Reuse within one film
// starts 0.6 s after the previous window's end, 3.0 + 0.6 = 3.6.
TEST(CloneBuild, WindowsOfAShot) {
    const auto one = manifest({{"S001", "a.mp4", 0, 10, true}});
    struct Case {
        const char* name;
        std::vector<double> durs;
        long long take;
        std::vector<std::string> clips;
    };
    const std::vector<Case> cases{
        {"take 0", {3.0}, 0, {"S001 0.0-3.0 @0.0 x1.0 cut 0.0"}},
        {"take 2 starts 1.2 in", {3.0}, 2, {"S001 1.2-4.2 @0.0 x1.0 cut 0.0"}},
        {"take 12 wraps to the start", {3.0}, 12, {"S001 0.0-3.0 @0.0 x1.0 cut 0.0"}},
        {"reuse starts 0.6 after the last window",
         {3.0, 3.0},
         0,
         {"S001 0.0-3.0 @0.0 x1.0 cut 0.0", "S001 3.6-6.6 @3.0 x1.0 cut 0.0"}},
    };
    for (const auto& c : cases) {
        auto edl = clone::build_edl(Value{{"durations", durations(c.durs)}}, one, variant(), true, {}, c.take);
        ASSERT_TRUE(edl) << c.name;
        EXPECT_EQ(timeline(*edl), c.clips) << c.name;
    }
    auto still = clone::build_edl(Value{{"durations", durations({2.5})}},
                                  manifest({{"S009", "证书.jpg", 0, 3, false, true}}), variant(), true, {});
    EXPECT_EQ(timeline(*still), std::vector<std::string>{"S009 0.0-2.5 @0.0 x1.0 cut 0.0"});
    // A still with 证书 in its file name gets the "document" fill, while the plain video clips in
    // OneCloneByteExact get "blur_bg".
    EXPECT_EQ(still->timeline[0].reframe.fill, "document");
}

// Covers shots shorter than their beat. A small gap is closed by slowing the clip, a larger one by
// a further clip. Gaps of 0.3 and 0.45 s are stretched here, 1.8 s is filled, and
// OneCloneByteExact fills one of 0.5 s.
TEST(CloneBuild, BeatsFilledContinuedAndAbsorbed) {
    struct Case {
        const char* name;
        std::vector<S> shots;
        double want;
        std::vector<std::string> clips;
        double target;
    };
    // The speed is shot length over beat length: 1.9 / 2.2 gives 0.864. For 1.5 / 1.95 it would be
    // 0.769, so the floor of 0.8 applies and the clip covers 1.875 s, while the target duration
    // stays at the full 1.95.
    const std::vector<Case> cases{
        {"3.0 over 1.2: a 1.80 continuation",
         {{"A", "a.mp4", 0, 1.2, true}, {"B", "b.mp4", 0, 5}},
         3.0,
         {"A 0.0-1.2 @0.0 x1.0 cut 0.0", "B 0.0-1.8 @1.2 x1.0 cut 0.0"},
         3.0},
        {"2.2 over 1.9: stretched to 0.864",
         {{"A", "a.mp4", 0, 1.9, true}, {"B", "b.mp4", 0, 5}},
         2.2,
         {"A 0.0-1.9 @0.0 x0.864 cut 0.0"},
         2.2},
        {"1.95 over 1.5: speed floor 0.8",
         {{"A", "a.mp4", 0, 1.5, true}, {"B", "b.mp4", 0, 5}},
         1.95,
         {"A 0.0-1.5 @0.0 x0.8 cut 0.0"},
         1.95},
        {"0.2 s first pick held for 0.35",
         {{"A", "a.mp4", 0, 0.2, true}},
         0.35,
         {"A 0.0-0.35 @0.0 x1.0 cut 0.0"},
         0.35},
    };
    for (const auto& c : cases) {
        auto edl = clone::build_edl(Value{{"durations", durations({c.want})}}, manifest(c.shots), variant(), true, {});
        ASSERT_TRUE(edl) << c.name;
        EXPECT_EQ(timeline(*edl), c.clips) << c.name;
        EXPECT_DOUBLE_EQ(edl->output.target_duration, c.target) << c.name;
    }
    auto cont = clone::build_edl(Value{{"durations", durations({3.0})}},
                                 manifest({{"A", "a.mp4", 0, 1.2, true}, {"B", "b.mp4", 0, 5}}), variant(), true, {});
    // The filler clip's reason names the beat it completes, counted from 1, and the seconds it
    // adds.
    EXPECT_EQ(cont->timeline[1].reason, "第 1 格补空 1.80s（素材不够，接着放）");
    // A spec without durations gives no EDL, and neither does a manifest without shots in the next
    // line. Callers get nullopt, not an empty timeline.
    EXPECT_EQ(clone::build_edl(Value::object(), manifest({{"A", "a.mp4"}}), variant()), std::nullopt);
    EXPECT_EQ(clone::build_edl(Value{{"durations", durations({1})}}, manifest({}), variant()), std::nullopt);
}

TEST(CloneBuild, TransitionCap) {
    std::vector<S> shots;
    // One file per beat of the longest case, each 10 s long, so no beat needs a continuation or a
    // reused shot that would add clips or log lines.
    for (int i = 0; i < 8; ++i)
        shots.push_back({"S" + std::to_string(i), "f" + std::to_string(i) + ".mp4", 0, 10, true});
    const auto m = manifest(shots);
    struct Case {
        std::string platform;
        Value transitions;
        std::vector<std::string> kinds;
        std::vector<std::string> lines;
    };
    // The first beat is always cut here and its effect is not counted, so five xiaohongshu effects
    // count as four. Drops are spread out, not just taken from the end: of seven fades with a cap
    // of 5, the fourth and seventh become cuts, which fits keeping positions floor(i × 7 / 5) = 0,
    // 1, 2, 4, 5.
    const std::vector<Case> cases{
        {"xiaohongshu",
         Value::array({"fade", "fade", "dissolve", "fade", "dissolve"}),
         {"cut", "fade", "dissolve", "fade", "cut"},
         {"      参考片 4 处特效转场，超过 xiaohongshu 上限 3 —— 多出的 1 处改硬切"}},
        {"tiktok",
         Value::array({"cut", "fade", "fade", "fade", "fade", "fade", "fade", "fade"}),
         {"cut", "fade", "fade", "fade", "cut", "fade", "fade", "cut"},
         {"      参考片 7 处特效转场，超过 tiktok 上限 5 —— 多出的 2 处改硬切"}},
        {"tiktok", Value::array({"cut", "fade", "cut"}), {"cut", "fade", "cut"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        std::vector<double> d(c.transitions.size(), 1.0);
        auto edl = clone::build_edl(Value{{"durations", durations(d)}, {"transitions", c.transitions}}, m,
                                    variant(c.platform), true, [&](const std::string& l) { lines.push_back(l); });
        std::vector<std::string> kinds;
        for (const auto& clip : edl->timeline) kinds.push_back(clip.transition_in.type);
        EXPECT_EQ(kinds, c.kinds) << c.platform;
        // Removing just the last line works because material is ample here. With too few shots,
        // build_edl logs further notes after the summary, as OneCloneByteExact shows.
        lines.pop_back();  // the summary line
        EXPECT_EQ(lines, c.lines) << c.platform;
    }
}

TEST(CloneBuild, OneCloneByteExact) {
    // One 1.0 s shot has to fill beats of 2.0 and 1.5 s, so each beat needs a continuation. The
    // beats add up to 3.5 against a stated duration of 3.6, so caption times are scaled by 3.5 /
    // 3.6. The 0.2 s line in the middle is too short to become a caption.
    Value spec = Value::parse(R"({"file_id":"0123456789abcdef","duration":3.6,"durations":[2.0,1.5],
        "transitions":["fade","dissolve"],"beats":[{"role":"hook"},{"role":"cta"}],"sfx_marks":[1.0],"pace":"fast",
        "presenter_slots":[1],"script":[{"start":0.0,"end":1.2,"text":"源头工厂直供"},{"start":1.2,"end":1.4,"text":"短"},
        {"start":2.0,"end":3.6,"text":"下单吧","voice_text":"快下单吧"}]})");
    std::vector<std::string> lines;
    clone::BatchUsed batch;
    auto edl = clone::build_edl(
        spec, manifest({{"S001", "a.mp4", 0, 1.0, true}}), variant(), true,
        [&](const std::string& l) { lines.push_back(l); }, 0, &batch);
    ASSERT_TRUE(edl);
    EXPECT_EQ(edl->project_id, "V001");
    // Only the first 12 characters of the file id go into the template id.
    EXPECT_EQ(edl->template_id, "ref_0123456789ab");
    // Continuations are hard cuts, and a beat's own transition sits on its first clip, hence
    // dissolve 0.4 at 2.0. The opening fade becomes a cut. With no other shot to turn to, the same
    // window from 0.0 is played again.
    EXPECT_EQ(timeline(*edl),
              (std::vector<std::string>{"S001 0.0-1.0 @0.0 x1.0 cut 0.0", "S001 0.0-1.0 @1.0 x1.0 cut 0.0",
                                        "S001 0.0-1.0 @2.0 x1.0 dissolve 0.4", "S001 0.0-0.5 @3.0 x1.0 cut 0.0"}));
    std::vector<std::string> reasons, roles;
    for (const auto& c : edl->timeline) {
        reasons.push_back(c.reason.value_or(""));
        roles.push_back(c.role);
        EXPECT_EQ(c.reframe.focus, (std::vector<double>{0.5, 0.45}));
        EXPECT_EQ(c.reframe.fill, "blur_bg");
        EXPECT_FALSE(c.audio.use_source);
    }
    // The reason records the reference's transition, not the one used: beat 1 says fade although
    // its clip is a cut.
    EXPECT_EQ(reasons, (std::vector<std::string>{
                           "1:1 复刻第 1 格（参考片 2.00s · fade）", "第 1 格补空 1.00s（素材不够，接着放）",
                           "1:1 复刻第 2 格（参考片 1.50s · dissolve）", "第 2 格补空 0.50s（素材不够，接着放）"}));
    EXPECT_EQ(roles, (std::vector<std::string>{"hook", "hook", "cta", "cta"}));
    // The sum of the beats, 2.0 + 1.5, not the 3.6 stated in the spec.
    EXPECT_DOUBLE_EQ(edl->output.target_duration, 3.5);
    EXPECT_EQ(edl->output.language, "zh");
    // The end is 1.2 × 3.5 / 3.6 = 1.1667, rounded to 1.17. In the next caption 2.0 becomes 1.94
    // and 3.6 becomes 3.5.
    EXPECT_EQ(
        json::to_line(models::to_dict(edl->captions[0])),
        R"({"text": "源头工厂直供", "start": 0.0, "end": 1.17, "style": "bold_bottom_safe", "align_to_words": true, "lang": "zh", "voice_text": ""})");
    EXPECT_EQ(
        json::to_line(models::to_dict(edl->captions[1])),
        R"({"text": "下单吧", "start": 1.94, "end": 3.5, "style": "bold_bottom_safe", "align_to_words": true, "lang": "zh", "voice_text": "快下单吧"})");
    EXPECT_EQ(
        json::to_line(edl->provenance),
        R"({"clone_of": "0123456789abcdef", "clone_exact": true, "clone_verbatim": true, "clone_take": 0, "clone_sfx_marks": [1.0], "clone_total": 3.6, "hook_angle": "pain_direct", "pace": "fast", "clone_caption_lines": [0, 2]})");
    // The summary comes first and the notes follow in a fixed order. presenter_slots counts from
    // 0, so slot 1 is reported as 第 2 格.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "    ⧉ 1:1 复刻：4 格 · 3.5s · 1 处非硬切 · 口播 2 句（逐字照搬参考片）",
                         "      第 2 格原片是真人出镜 → 换成产品镜头（时长和转场不变）",
                         "      素材比参考片短 —— 把 2 处空缺用已有镜头接上了，总长对齐到 3.5s（参考片 3.6s）",
                         "      素材只有 1 个镜头、要填 2 格 —— 会重复使用，每次取不同的时间段"}));
    // The map counts clips, not beats: two beats used a.mp4 four times, continuations included.
    EXPECT_EQ(batch, (clone::BatchUsed{{"a.mp4", 4}}));

    // Without verbatim, file id or variant prefix.
    lines.clear();
    Value bare{{"durations", durations({1.0})}};
    // Nothing precedes the underscore in "_x", so the project id falls back to "clone". Missing
    // spec keys have fallbacks as well: a null clone_of and the pace "medium".
    auto plain = clone::build_edl(bare, manifest({{"S001", "a.mp4", 0, 5, true}}), variant("tiktok", "_x"), false,
                                  [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(plain->project_id, "clone");
    EXPECT_EQ(plain->template_id, "ref_");
    EXPECT_TRUE(plain->captions.empty());
    EXPECT_EQ(plain->provenance["clone_of"], nullptr);
    EXPECT_EQ(plain->provenance["pace"], "medium");
    EXPECT_EQ(lines, std::vector<std::string>{"    ⧉ 1:1 复刻：1 格 · 1.0s · 0 处非硬切 · 口播 0 句（按形状重写）"});
}

// Of the four trust beats, 1 to 4, just 1 and 3 get a still, so no two stills stand side by side,
// and the hook and cta beats keep video.
TEST(ShotChoice, TrustBeatsTakeStillsWithinLimits) {
    Value beats = Value::array({Value{{"role", "hook"}, {"trust", false}}});
    for (int i = 0; i < 4; ++i) beats.push_back(Value{{"role", "proof"}, {"trust", true}});
    beats.push_back(Value{{"role", "cta"}, {"trust", false}});
    const auto m = manifest({{"V1", "f1.mp4", 0, 5, true},
                             {"V2", "f2.mp4", 0, 5, true},
                             {"V3", "f3.mp4", 0, 5, true},
                             {"D1", "g1.jpg", 0, 3, false, true},
                             {"D2", "g2.jpg", 0, 3, false, true},
                             {"D3", "g3.jpg", 0, 3, false, true}});
    const clone::BatchUsed empty;
    struct Case {
        long long take;
        const clone::BatchUsed* batch;
    };
    // The pattern of stills must hold for every take, with or without a batch map. Which still is
    // chosen is checked for take 0 alone.
    for (const auto& c : std::vector<Case>{{0, nullptr}, {1, &empty}, {2, &empty}}) {
        auto picks = clone::_pick_shots(m, beats, c.take, c.batch);
        std::vector<bool> stills;
        for (const auto* p : picks) stills.push_back(p->is_still);
        EXPECT_EQ(stills, (std::vector<bool>{false, true, false, true, false, false})) << c.take;
        if (c.take == 0) {
            EXPECT_EQ(ids(picks)[1], "D1");
        }
        if (c.take == 0) {
            EXPECT_EQ(ids(picks)[3], "D2");  // the third still is never reached
        }
    }
}

TEST(ShotChoice, TakesBatchTierFilesAndOverlay) {
    Value one = Value::array({Value{{"role", "benefit"}}});
    const auto three = manifest(
        {{"A", "f1.mp4", 0, 5, true}, {"B", "f2.mp4", 0, 5, true}, {"C", "f3.mp4", 0, 5, true}, {"D", "f4.mp4", 0, 5}});
    const clone::BatchUsed empty;
    std::vector<std::string> got;
    // With a batch map, even an empty one, the take cycles through the strongest shots: takes 0 to
    // 3 give A, B, C and A again. D shows no product and is never reached.
    for (long long take = 0; take < 4; ++take) got.push_back(clone::_pick_shots(three, one, take, &empty)[0]->shot_id);
    EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "C", "A"}));

    // Without a map the take walks the whole pool, however weak the shot.
    const auto weak = manifest({{"A", "f1.mp4", 0, 5, true}, {"D", "f4.mp4", 0, 5}});
    EXPECT_EQ(clone::_pick_shots(weak, one, 1, nullptr)[0]->shot_id, "D");
    // An empty map is not the same as a null one: the choice narrows to the product shot A, so
    // take 1 has nothing else to move to.
    EXPECT_EQ(clone::_pick_shots(weak, one, 1, &empty)[0]->shot_id, "A");

    // A second film of the batch takes the file the first one used less.
    const auto two = manifest({{"A", "f1.mp4", 0, 5, true}, {"B", "f2.mp4", 0, 5, true}});
    clone::BatchUsed batch;
    Value spec{{"durations", durations({1.0})}};
    // The order of these calls matters. The first build records f1.mp4 in batch, and the second
    // reads that count before choosing.
    auto first = clone::build_edl(spec, two, variant(), true, {}, 0, &batch);
    auto second = clone::build_edl(spec, two, variant(), true, {}, 1, &batch);
    EXPECT_EQ(first->timeline[0].source_file, "f1.mp4");
    EXPECT_EQ(second->timeline[0].source_file, "f2.mp4");
    EXPECT_EQ(batch, (clone::BatchUsed{{"f1.mp4", 1}, {"f2.mp4", 1}}));

    // Text laid over the picture ranks after clean shots; a used file is not fresh.
    const auto overlay = manifest({{"A1", "f1.mp4", 0, 5, true, false, true}, {"B", "f2.mp4", 0, 5, true}});
    EXPECT_EQ(ids(clone::_pick_shots(overlay, one)), std::vector<std::string>{"B"});
    const auto fresh = manifest(
        {{"A1", "f1.mp4", 0, 5, true}, {"A2", "f1.mp4", 0, 5, true}, {"B", "f2.mp4", 0, 5, true, false, true}});
    Value two_beats = Value::array({Value{{"role", "benefit"}}, Value{{"role", "benefit"}}});
    // A2 is clean, but its file was used by the beat before, so B wins in spite of its overlay: a
    // fresh file outranks a clean picture.
    EXPECT_EQ(ids(clone::_pick_shots(fresh, two_beats)), (std::vector<std::string>{"A1", "B"}));
    // One file only: consecutive beats may share it.
    const auto single = manifest({{"A", "f1.mp4", 0, 5, true}, {"B", "f1.mp4", 0, 5, true}});
    // With no other file to turn to, the second beat still avoids repeating the shot and takes B.
    EXPECT_EQ(ids(clone::_pick_shots(single, two_beats)), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(clone::_pick_shots(manifest({}), two_beats).empty());
}

TEST(TrustBeats, SpokenWordsAtEachBeatStart) {
    const Value durs = durations({2.0, 1.5, 3.0});  // beats start at 0, 2.0 and 3.5
    // Returns one flag per duration, not per entry in beats, so the default empty array still
    // yields three.
    auto trust = [&](Value script, Value beats = Value::array()) {
        std::vector<bool> v;
        for (const auto& b : clone::_trust_beats(Value{{"script", script}}, durs, beats)) v.push_back(b["trust"]);
        return v;
    };
    auto line = [](Value start, std::string text, std::string voice = "") {
        Value l{{"start", start}, {"text", text}};
        if (!voice.empty()) l["voice_text"] = voice;
        return l;
    };
    struct Case {
        const char* name;
        Value script;
        std::vector<bool> want;
    };
    // A beat is judged by the last line begun by its start, with some slack: 2.04 counts for the
    // beat at 2.0, 2.06 does not. That line holds until another begins, so 国标 at 0.03 also marks
    // the beat at 2.0. A beat before the first line is false.
    const std::vector<Case> cases{
        {"2.04 is spoken at 2.0",
         Value::array({line(0.0, "你好"), line(2.04, "工厂直供"), line(3.5, "好")}),
         {false, true, false}},
        {"2.06 is not",
         Value::array({line(0.0, "你好"), line(2.06, "工厂直供"), line(3.5, "好")}),
         {false, false, false}},
        {"0.03 counts for the first beat", Value::array({line(0.03, "国标"), line(3.5, "好")}), {true, true, false}},
        {"first line at 0.4: nothing said yet",
         Value::array({line(0.4, "国标"), line(3.5, "好")}),
         {false, true, false}},
        {"voice text wins", Value::array({line(0.0, "好看", "源头工厂直供"), line(2.0, "好")}), {true, false, false}},
        {"equal starts: the later line decides",
         Value::array({line(0.0, "工厂"), line(0.0, "好看"), line(2.0, "品牌方")}),
         {false, true, true}},
        {"text start converted", Value::array({line("2.0", "国家标准")}), {false, true, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(trust(c.script), c.want) << c.name;

    // No trust word anywhere: the "proof" beats.
    Value beats = Value::array({Value{{"role", "proof"}, {"tags", Value::array({1})}}, "not a map"});
    // Without a script, the role "proof" decides. The result is padded to three entries to match
    // the durations, and an entry that is not a map is replaced by one holding just the flag.
    auto out = clone::_trust_beats(Value::object(), durs, beats);
    EXPECT_EQ(json::to_line(out),
              R"([{"role": "proof", "tags": [1], "trust": true}, {"trust": false}, {"trust": false}])");
    // The flags go on copies, so the caller's beats stay as they were.
    EXPECT_FALSE(beats[0].contains("trust"));
    // A start that cannot be read as a number throws instead of being skipped, while "2.0" above
    // is converted.
    EXPECT_THROW(clone::_trust_beats(Value{{"script", Value::array({line("soon", "x")})}}, durs, Value::array()),
                 std::exception);
}

TEST(TrustBeats, DocumentStills) {
    struct Case {
        S shot;
        bool want;
    };
    // A document must be a still: the second row has the same caption as the first but is video,
    // so it fails. The word may come from the caption or the file name. In the last row 一张证 runs
    // straight into 书.jpg and forms 证书.
    const std::vector<Case> cases{
        {{"A", "a.jpg", 0, 3, false, true, false, {}, "营业执照特写"}, true},
        {{"A", "a.mp4", 0, 3, false, false, false, {}, "营业执照特写"}, false},
        {{"A", "荣誉墙.jpg", 0, 3, false, true}, true},
        {{"A", "IMG_0012.jpg", 0, 3, false, true, false, {}, "产品外观"}, false},
        {{"A", "书.jpg", 0, 3, false, true, false, {}, "一张证"}, true},  // the word spans the join
    };
    // The temporary manifest lives until the full expression ends, so shots[0] stays valid during
    // the call.
    for (const auto& c : cases) EXPECT_EQ(clone::_is_document(manifest({c.shot}).shots[0]), c.want) << c.shot.source;
}

// Times are multiplied by total / duration, the end is cut at the total, and then lines that are
// too short or have no text are dropped.
TEST(CloneCaptions, ScaledAndFiltered) {
    auto caps = [](Value spec, double total, bool verbatim = true) {
        std::vector<std::string> v;
        for (const auto& c : clone::_captions(spec, total, variant(), verbatim))
            v.push_back(c.text + " " + num::repr(c.start) + "-" + num::repr(c.end));
        return v;
    };
    auto script = [](std::vector<std::tuple<double, double, std::string>> lines) {
        Value s = Value::array();
        for (auto& [a, b, t] : lines) s.push_back(Value{{"start", a}, {"end", b}, {"text", t}});
        return s;
    };
    struct Case {
        const char* name;
        Value spec;
        double total;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases{
        {"scale 0.9", Value{{"duration", 20.0}, {"script", script({{2.0, 4.5, "甲"}})}}, 18.0, {"甲 1.8-4.05"}},
        {"scale 1.1",
         Value{{"duration", 20.0}, {"script", script({{18.0, 20.0, "甲"}, {19.9, 20.0, "乙"}})}},
         22.0,
         {"甲 19.8-22.0"}},
        {"no duration: cut at the end",
         Value{{"script", script({{1.0, 9.0, "甲"}, {7.9, 9.0, "乙"}})}},
         8.0,
         {"甲 1.0-8.0"}},
        {"0.29 skipped, 0.31 kept",
         Value{{"script", script({{1.0, 1.29, "甲"}, {2.0, 2.31, "乙"}, {3.0, 3.5, ""}})}},
         8.0,
         {"乙 2.0-2.31"}},
        {"NaN length: scale 1",
         Value{{"duration", std::nan("")}, {"script", script({{1.0, 2.0, "甲"}})}},
         5.0,
         {"甲 1.0-2.0"}},
        {"negative length", Value{{"duration", -1.0}, {"script", script({{1.0, 2.0, "甲"}})}}, 5.0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(caps(c.spec, c.total), c.want) << c.name;
    // The first case's spec again, which gives a caption when verbatim is true, so the empty
    // result comes from the flag alone.
    EXPECT_TRUE(caps(Value{{"duration", 20.0}, {"script", script({{2.0, 4.5, "甲"}})}}, 18.0, false).empty());
    Value text_start{{"script", Value::array({Value{{"start", "1.0"}, {"end", 2.0}, {"text", "甲"}}})}};
    // Unlike _trust_beats, which converts the text "2.0", _captions throws on a start given as
    // text, even one that reads as a number.
    EXPECT_THROW(clone::_captions(text_start, 5.0, variant(), true), std::exception);
}
