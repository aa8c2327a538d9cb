// The brief and edit requests (exact bodies through a stand-in chat server)
// and the conversion of the model's edit into an EDL.
#include <gtest/gtest.h>

#include <set>

#include "chat_reply.hpp"
#include "compose/compose.hpp"
#include "core/regex.hpp"
#include "knowledge/categories.hpp"
#include "knowledge/templates.hpp"
#include "model/market.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "model/models_vocab.hpp"
#include "services/ark.hpp"
#include "support/standin_server.hpp"

namespace plinvar::compose {
namespace {

using json::Value;
using plinvar::testing::json_reply;
using plinvar::testing::StandinServer;

using testing::completion;

// Three shots with different fates. Only S001 reaches the digest sent to the model: S002 has a
// defect and S003 is marked unusable. Both stay in the manifest, so the conversion can still look
// up their files and their shake when a reply names them.
models::ShotManifest manifest() {
    models::Shot s("S001", "a.mp4", 12.3456, 15.0);
    s.shot_size = "close_up";
    s.camera_move = "static";
    s.subject = {"地板"};
    s.has_face = false;
    s.has_product = true;
    s.ad_role_fit = {"hook"};
    s.hook_score = 0.8;
    s.caption = "橡木纹理特写";
    models::Shot bad("S002", "b.mp4", 0.0, 4.0);
    bad.defects = {"blur"};
    bad.quality.shake = 0.5;
    models::Shot shaky("S003", "c.mp4", 0.0, 6.0);
    shaky.usable = false;
    shaky.quality.shake = 0.5;
    return models::ShotManifest("p1", {s, bad, shaky});
}

// Also registers the template under its id, because the brief request looks it up by that id.
// Tests call this repeatedly in one process, so registering the same template again has to keep
// working. The platform is left at its default, which the expected requests show as tiktok.
models::Variant variant() {
    templates::register_template(json::parse(
        R"({"template_id":"tiny_v1","name":"小样","beats":[{"role":"hook","sec":[0,3],"min_shots":1,"need":"产品特写","copy_style":"抛出结论"}]})"));
    models::Variant v("V001", "sensory", "tiny_v1");
    v.market_mode = "intl";
    v.category = "flooring";
    return v;
}

// The clip list as it appears inside both prompts, indented for one level of nesting and starting
// with the space that follows the key's colon. The duration is rounded to three decimals (15.0 -
// 12.3456 = 2.654) while the start keeps its full value. Any change in key order or number format
// breaks both exact-body tests.
const std::string DIGEST =
    " [\n"
    "  {\n"
    "   \"shot_id\": \"S001\",\n"
    "   \"source\": \"a.mp4\",\n"
    "   \"start\": 12.3456,\n"
    "   \"end\": 15.0,\n"
    "   \"duration\": 2.654,\n"
    "   \"size\": \"close_up\",\n"
    "   \"move\": \"static\",\n"
    "   \"subject\": [\n"
    "    \"地板\"\n"
    "   ],\n"
    "   \"face\": false,\n"
    "   \"product\": true,\n"
    "   \"roles\": [\n"
    "    \"hook\"\n"
    "   ],\n"
    "   \"hook\": 0.8,\n"
    "   \"caption\": \"橡木纹理特写\",\n"
    "   \"cn\": [],\n"
    "   \"speech\": false,\n"
    "   \"similar_to\": []\n"
    "  }\n"
    " ]";

struct ComposeTest : ::testing::Test {
    StandinServer srv;
    std::unique_ptr<ark::ArkClient> client;
    void SetUp() override {
        client = std::make_unique<ark::ArkClient>("k", srv.url(), 5, 1);
        // Two different names, so the model field of a captured request shows which of them the
        // code picked.
        client->model_pro = "pro-model";
        client->model_lite = "lite-model";
    }
    Value sent() const { return srv.last().json(); }
};

// Pins the whole brief request: model, sampling settings, message order and the prompt text to the
// character.
TEST_F(ComposeTest, BriefRequestIsExact) {
    srv.push(json_reply(completion(R"({"beats": []})")));
    models::ProductProfile profile;
    profile.category = "flooring";
    profile.product_name = "橡木地板";
    auto v = variant();
    Value brief = build_brief(*client, profile, manifest(), v);
    EXPECT_EQ(brief, json::parse(R"({"beats": []})"));

    const Value body = sent();
    EXPECT_EQ(body["model"], "pro-model");
    EXPECT_EQ(body["temperature"], 0.7);
    EXPECT_EQ(body["max_tokens"], 2000);
    EXPECT_EQ(body["response_format"], (Value{{"type", "json_object"}}));
    const Value& msgs = body["messages"];
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], (Value{{"role", "system"}, {"content", BRIEF_SYS}}));
    EXPECT_EQ(msgs[1]["content"][0]["text"], BRIEF_SCHEMA);
    // Guidance and hint are read from the same tables the code uses, so this test fixes where they
    // go and how they are escaped, while their wording can change freely.
    const std::string guidance = json::to_line(Value(market::brief_guidance("intl", "tiktok")));
    const std::string hint = json::to_line(Value(categories::brief_hint("flooring")));
    // Compared as text rather than as parsed JSON, so key order, the one-space indent, 30.0
    // against 30 and the explicit nulls of unset profile fields all count. The template's integer
    // seconds must stay integers.
    const std::string want =
        "{\n"
        " \"目标\": {\n"
        "  \"平台\": \"TikTok\",\n"
        "  \"市场\": \"US\",\n"
        "  \"语种\": \"en\",\n"
        "  \"时长\": 30.0\n"
        " },\n"
        " \"本市场的打法\": " +
        guidance +
        ",\n"
        " \"Hook角度\": \"感官冲击：质感、光泽、动态的极致特写，靠视觉本身留人\",\n"
        " \"结构模板\": {\n"
        "  \"name\": \"小样\",\n"
        "  \"beats\": [\n"
        "   {\n"
        "    \"role\": \"hook\",\n"
        "    \"sec\": [\n"
        "     0,\n"
        "     3\n"
        "    ],\n"
        "    \"min_shots\": 1,\n"
        "    \"need\": \"产品特写\",\n"
        "    \"copy_style\": \"抛出结论\"\n"
        "   }\n"
        "  ]\n"
        " },\n"
        " \"产品画像\": {\n"
        "  \"category\": \"flooring\",\n"
        "  \"product_name\": \"橡木地板\",\n"
        "  \"selling_points\": [],\n"
        "  \"pain_points\": [],\n"
        "  \"target_audience\": null,\n"
        "  \"use_scenarios\": [],\n"
        "  \"price_band\": null,\n"
        "  \"brand_name\": null,\n"
        "  \"evidence\": [],\n"
        "  \"confirmed_by_user\": false\n"
        " },\n"
        " \"可用素材摘要\":" +
        DIGEST +
        ",\n"
        " \"品类要点\": " +
        hint +
        "\n"
        "}";
    EXPECT_EQ(msgs[1]["content"][1]["text"].get<std::string>(), want);
    // Makes sure the category really has a hint; otherwise the expected text above would be
    // checking an empty entry.
    EXPECT_NE(hint, "\"\"");
}

// Shows the fallbacks of the prompt: a platform or hook angle without a known description is
// passed through as written, an empty category leaves the hint key out, and an empty manifest
// still gives an empty list.
TEST_F(ComposeTest, BriefGoalAndHintVariants) {
    auto v = variant();
    v.market_mode = "cn";
    v.platform = "weibo";
    v.hook_angle = "mystery";
    v.category = "";
    Value p = _brief_prompt({}, models::ShotManifest("p"), v);
    EXPECT_EQ(p["目标"]["市场"], "国内");
    EXPECT_EQ(p["目标"]["平台"], "weibo");
    EXPECT_EQ(p["Hook角度"], "mystery");
    EXPECT_FALSE(p.contains("品类要点"));
    EXPECT_EQ(p["可用素材摘要"], Value::array());

    v.template_id = "no_such_template";
    // A reply is queued although none should be used: if the template lookup came after the
    // request, the call would succeed in reaching the server and the count below would be 1.
    srv.push(json_reply(completion("{}")));
    EXPECT_THROW(build_brief(*client, {}, manifest(), v), templates::LookupError);
    EXPECT_EQ(srv.request_count(), 0u);
}

// Makes two calls with the same inputs, one with empty feedback and one with validation errors, so
// that the difference between the requests is the feedback alone.
TEST_F(ComposeTest, EditRequestIsExactAndCarriesFeedback) {
    const Value brief =
        json::parse(R"({"beats":[{"role":"hook","caption":"Feel the grain","want":"纹理特写","seconds":3.0}]})");
    auto v = variant();
    // The pace word reaches the model as a number, with brisk becoming an average shot length of
    // 2.0 seconds, and the 4:5 aspect becomes a 1080 by 1350 output.
    v.pace = "brisk";
    v.aspect = "4:5";
    srv.push(json_reply(completion(R"({"timeline": [], "captions": []})")));
    // The second reply has neither timeline nor captions; the call must still return an EDL, whose
    // output settings come from the variant and not from the model.
    srv.push(json_reply(completion(R"({})")));
    compose_edl(*client, brief, manifest(), v, std::string());
    models::EDL e = compose_edl(*client, brief, manifest(), v, std::string("R01 ERROR [clip #0]: x\nR03 ERROR: y"));
    EXPECT_EQ(e.output.resolution, (std::vector<int>{1080, 1350}));

    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const Value first = reqs[0].json(), second = reqs[1].json();
    EXPECT_EQ(first["temperature"], 0.3);
    EXPECT_EQ(first["max_tokens"], 4000);
    EXPECT_EQ(first["model"], "pro-model");
    // Two messages here prove that an empty feedback string adds no third one.
    ASSERT_EQ(first["messages"].size(), 2u);
    EXPECT_EQ(first["messages"][0]["content"], EDL_SYS);
    EXPECT_EQ(first["messages"][1]["content"][0]["text"], EDL_SCHEMA);
    const std::string want =
        "{\n"
        " \"脚本\": {\n"
        "  \"beats\": [\n"
        "   {\n"
        "    \"role\": \"hook\",\n"
        "    \"caption\": \"Feel the grain\",\n"
        "    \"want\": \"纹理特写\",\n"
        "    \"seconds\": 3.0\n"
        "   }\n"
        "  ]\n"
        " },\n"
        " \"素材清单\":" +
        DIGEST +
        ",\n"
        " \"输出\": {\n"
        "  \"aspect\": \"4:5\",\n"
        "  \"target_duration\": 30.0,\n"
        "  \"platform\": \"tiktok\",\n"
        "  \"language\": \"en\",\n"
        "  \"pace_avg_shot_seconds\": 2.0\n"
        " }\n"
        "}";
    EXPECT_EQ(first["messages"][1]["content"][1]["text"].get<std::string>(), want);
    ASSERT_EQ(second["messages"].size(), 3u);
    // Feedback goes in as a separate user message after the unchanged prompt, with its line breaks
    // kept, behind a sentence asking for the complete JSON again.
    EXPECT_EQ(second["messages"][2],
              (Value{{"role", "user"},
                     {"content",
                      "上一版 EDL 没通过校验，逐条修复后重新输出完整 JSON：\nR01 ERROR [clip #0]: x\nR03 ERROR: y"}}));
}

// Keeps the prompt and the validator's list together. Sets are compared in both directions, so a
// transition added to only one side fails, while order and repetition do not matter.
TEST(EditSchema, OffersExactlyTheLegalTransitions) {
    const auto start = EDL_SCHEMA.find("转场可选");
    const auto stop = EDL_SCHEMA.find("默认全用 cut");
    ASSERT_NE(start, std::string::npos);
    const std::string block = EDL_SCHEMA.substr(start, stop - start);
    std::set<std::string> offered;
    // Matches a lowercase word directly before a full-width bracket, the form in which the schema
    // describes each option. An option written with an ASCII bracket would not be found.
    const regex::Regex re("([a-z]+)（");
    for (const auto& m : re.find_all(block)) offered.insert(m.str(1));
    const std::set<std::string> legal(models::TRANSITIONS.begin(), models::TRANSITIONS.end());
    EXPECT_EQ(offered, legal);
}

// ---- conversion ----

models::EDL convert(const std::string& reply, std::vector<std::string>* log = nullptr) {
    // Without a log vector the sink stays empty, so the conversion also has to work when nobody
    // listens.
    say::Log sink;
    if (log) sink = [log](const std::string& l) { log->push_back(l); };
    return _edl_from_model(json::parse(reply), manifest(), variant(), sink);
}

// One reply with many tolerated oddities. Clip values may be numeric text, even padded as in " 4
// ", a true counts as 1, and a zero or null speed falls back to 1.0. Unknown keys at the top level
// and on a clip are ignored. The manifest decides the source file, and the variant decides the
// caption language, whatever the model says.
TEST(Conversion, GoodReplyWithDefaultsAndLooseValues) {
    std::vector<std::string> log;
    auto e = convert(R"({
      "timeline": [
        {"index": 0, "role": "hook", "source_shot": "S001", "in": 12.4, "out": 15.0, "timeline_start": 0.0,
         "speed": 1.0, "reframe": {"mode": "track_subject", "focus": [0.5, 0.4], "zoom": 1.1, "fill": "crop_only",
         "avoid_boxes": [[0.1, 0.1, 0.2, 0.2]]}, "audio": {"use_source": true},
         "transition_in": {"type": "cut", "duration": 0}, "reason": "产品特写开场", "mood": "ignored"},
        {"index": 3.7, "source_shot": "S003", "source_file": "elsewhere.mp4", "in": "1.5", "out": " 4 ",
         "speed": 0, "reframe": null, "audio": {}, "transition_in": {"type": "fade", "duration": 0.5}},
        {"index": "2", "source_shot": "S404", "speed": "1.5", "reframe": {"focus": [], "zoom": 0}},
        {"source_shot": "S002", "speed": null, "in": true}
      ],
      "captions": [{"text": "Feel the grain", "start": 0.2, "end": "2.9", "lang": "fr"}, {"text": "x"}],
      "notes": "top-level extra keys are ignored"
    })",
                     &log);
    ASSERT_EQ(e.timeline.size(), 4u);
    const auto& a = e.timeline[0];
    EXPECT_EQ(a.source_file, "a.mp4");
    EXPECT_EQ(a.reframe.mode, "track_subject");
    EXPECT_EQ(a.reframe.focus, (std::vector<double>{0.5, 0.4}));
    EXPECT_EQ(a.reframe.avoid_boxes, (std::vector<models::Box>{{0.1, 0.1, 0.2, 0.2}}));
    EXPECT_EQ(a.reframe.fill, "crop_only");
    EXPECT_TRUE(a.audio.use_source);
    EXPECT_EQ(a.audio.gain_db, 0.0);
    EXPECT_EQ(a.reason, "产品特写开场");
    const auto& b = e.timeline[1];
    // The fraction is cut off, not rounded: 3.7 becomes 3. The fourth clip has no index and takes
    // its position, also 3, so the conversion leaves duplicate indexes as they are.
    EXPECT_EQ(b.index, 3);
    EXPECT_EQ(b.role, "broll");
    EXPECT_EQ(b.source_file, "c.mp4");  // the manifest's file for S003, not the model's
    EXPECT_EQ(b.in_, 1.5);
    EXPECT_EQ(b.out, 4.0);
    EXPECT_EQ(b.speed, 1.0);
    EXPECT_EQ(b.reframe, models::Reframe{});
    EXPECT_EQ(b.transition_in, (models::Transition{"fade", 0.5}));
    EXPECT_TRUE(b.stabilize.on);  // S003 shakes (usable or not, it is the clip's picture)
    const auto& c = e.timeline[2];
    EXPECT_EQ(c.index, 2);
    // S404 is not in the manifest, so the clip is kept with an empty file instead of failing the
    // conversion.
    EXPECT_EQ(c.source_file, "");
    EXPECT_EQ(c.speed, 1.5);
    // An empty focus list and a zero zoom both mean the default, a centred frame at 1.0.
    EXPECT_EQ(c.reframe.focus, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(c.reframe.zoom, 1.0);
    EXPECT_EQ(e.timeline[3].index, 3);  // position when absent
    EXPECT_EQ(e.timeline[3].in_, 1.0);
    EXPECT_EQ(e.timeline[3].speed, 1.0);
    EXPECT_EQ(e.timeline[3].source_file, "b.mp4");

    ASSERT_EQ(e.captions.size(), 2u);
    EXPECT_EQ(e.captions[0].end, 2.9);
    EXPECT_EQ(e.captions[0].lang, "en");
    EXPECT_EQ(e.captions[1].start, 0.0);
    EXPECT_EQ(e.captions[1].style, "bold_bottom_safe");

    EXPECT_EQ(e.project_id, "p1");
    EXPECT_EQ(e.provenance, (Value{{"hook_angle", "sensory"}, {"pace", "medium"}}));
    EXPECT_EQ(e.output.market_mode, "intl");
    EXPECT_EQ(e.output.category, "flooring");
    // Exactly one line: a file that contradicts the manifest is reported, while a missing
    // source_file is filled in silently.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "    · 模型给的 source_file 'elsewhere.mp4' 与 S003 的素材 'c.mp4' 不符，按素材清单"}));
}

// Clips find their shots by id: all three share one file, yet each gets its own result. A shake of
// 0.37 is too little to act on, 0.5 gets the mild setting, and the still shot is left alone even
// at 0.9.
TEST(Conversion, Stabilisation) {
    models::ShotManifest m("p", {models::Shot("S001", "a.mp4", 0, 5), models::Shot("S002", "a.mp4", 5, 9),
                                 models::Shot("S003", "a.mp4", 9, 12)});
    m.shots[0].quality.shake = 0.5;
    m.shots[1].quality.shake = 0.37;
    m.shots[2].quality.shake = 0.9;
    m.shots[2].is_still = true;
    std::vector<models::Clip> clips{models::Clip(0, "hook", "S001", "a.mp4", 0, 1, 0),
                                    models::Clip(1, "hook", "S002", "a.mp4", 5, 6, 1),
                                    models::Clip(2, "hook", "S003", "a.mp4", 9, 10, 2)};
    apply_stabilization(clips, m);
    EXPECT_EQ(clips[0].stabilize, (models::Stabilize{.on = true, .smoothing = 20, .crop_ratio = 0.08}));
    EXPECT_FALSE(clips[1].stabilize.on);
    EXPECT_FALSE(clips[2].stabilize.on);
    // A stronger shake selects more smoothing and a larger crop. Running again on the same clips
    // shows that a second pass replaces the earlier setting.
    m.shots[0].quality.shake = 1.2;
    apply_stabilization(clips, m);
    EXPECT_EQ(clips[0].stabilize, (models::Stabilize{.on = true, .smoothing = 30, .crop_ratio = 0.12}));
}

TEST(Conversion, EmptyAndCappedLists) {
    // A missing key, empty text, an empty object and an empty list all count as no entries. Text
    // or objects with content are rejected instead, as the table of wrong shapes shows.
    for (const char* reply : {"{}", R"({"timeline": "", "captions": {}})", R"({"timeline": [], "captions": []})"}) {
        auto e = convert(reply);
        EXPECT_TRUE(e.timeline.empty() && e.captions.empty()) << reply;
    }
    Value many = Value::object();
    many["timeline"] = Value::array();
    many["captions"] = Value::array();
    // 250 has to stay above both limits, or nothing would be cut off. The clips name no source
    // file, so no mismatch lines mix with the log.
    for (int i = 0; i < 250; ++i) {
        many["timeline"].push_back({{"source_shot", "S001"}, {"in", 12.4}, {"out", 13.0}});
        many["captions"].push_back({{"text", "x"}});
    }
    std::vector<std::string> log;
    auto e = _edl_from_model(many, manifest(), variant(), [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(e.timeline.size(), MAX_REPLY_CLIPS);
    EXPECT_EQ(e.captions.size(), MAX_REPLY_CAPTIONS);
    // One line per shortened list, not one per dropped entry.
    EXPECT_EQ(log.size(), 2u);
}

// Each bad reply must raise ConversionError with the path of the offending value, such as
// timeline[0].reframe.focus[1], so the message tells where to look.
TEST(Conversion, WrongShapesAndTypesFail) {
    struct Case {
        const char* reply;
        const char* want;  // a piece of the error text
    };
    // Shows where tolerance ends. A missing timeline is fine but a null one is not. Numeric text
    // is accepted for a clip's in or speed, but not inside reframe lists, audio or transition_in;
    // index takes "2" but not "1.5", and 1e12 does not fit an integer. Unknown keys, ignored on
    // the clip itself, are errors in audio and transition_in.
    const std::vector<Case> cases{
        {R"([])", "回复 应为对象，实际是列表"},
        {R"({"timeline": null})", "timeline 应为列表，实际是null"},
        {R"({"timeline": "S001"})", "timeline 应为列表，实际是文本"},
        {R"({"captions": 3})", "captions 应为列表，实际是数字"},
        {R"({"captions": {"text": "x"}})", "captions 应为列表，实际是对象"},
        {R"({"timeline": ["S001"]})", "timeline[0] 应为对象，实际是文本"},
        {R"({"timeline": [{"in": null}]})", "timeline[0].in 应为数字，实际是null"},
        {R"({"timeline": [{"out": "soon"}]})", "timeline[0].out 应为数字，实际是文本"},
        {R"({"timeline": [{"timeline_start": [1]}]})", "timeline[0].timeline_start 应为数字，实际是列表"},
        {R"({"timeline": [{"index": "1.5"}]})", "timeline[0].index 应为整数，实际是文本"},
        {R"({"timeline": [{"index": 1e12}]})", "timeline[0].index 超出整数范围"},
        {R"({"timeline": [{"source_shot": 7}]})", "timeline[0].source_shot 应为文本，实际是数字"},
        {R"({"timeline": [{"source_shot": ["S001"]}]})", "timeline[0].source_shot 应为文本，实际是列表"},
        {R"({"timeline": [{"role": ["hook"]}]})", "timeline[0].role 应为文本，实际是列表"},
        {R"({"timeline": [{"role": null}]})", "timeline[0].role 应为文本，实际是null"},
        {R"({"timeline": [{"reason": 5}]})", "timeline[0].reason 应为文本，实际是数字"},
        {R"({"timeline": [{"speed": "fast"}]})", "timeline[0].speed 应为数字，实际是文本"},
        {R"({"timeline": [{"speed": "nan"}]})", "timeline[0].speed 不是有限的数字"},
        {R"({"timeline": [{"reframe": "center"}]})", "timeline[0].reframe 应为对象，实际是文本"},
        {R"({"timeline": [{"reframe": {"focus": "middle"}}]})", "timeline[0].reframe.focus 应为数字列表，实际是文本"},
        {R"({"timeline": [{"reframe": {"focus": [0.5, "0.4"]}}]})",
         "timeline[0].reframe.focus[1] 应为数字，实际是文本"},
        {R"({"timeline": [{"reframe": {"avoid_boxes": [[0, 0, 1, null]]}}]})",
         "timeline[0].reframe.avoid_boxes[0][3] 应为数字，实际是null"},
        {R"({"timeline": [{"reframe": {"avoid_boxes": {"a": 1}}}]})",
         "timeline[0].reframe.avoid_boxes 应为列表，实际是对象"},
        {R"({"timeline": [{"reframe": {"fill": 1}}]})", "timeline[0].reframe.fill 应为文本，实际是数字"},
        {R"({"timeline": [{"reframe": {"zoom": "big"}}]})", "timeline[0].reframe.zoom 应为数字，实际是文本"},
        {R"({"timeline": [{"audio": [true]}]})", "timeline[0].audio 应为对象，实际是列表"},
        {R"({"timeline": [{"audio": {"volume": 1}}]})", "timeline[0].audio 有无法识别的字段 \"volume\""},
        {R"({"timeline": [{"audio": {"use_source": "yes"}}]})", "timeline[0].audio.use_source 应为布尔值，实际是文本"},
        {R"({"timeline": [{"audio": {"gain_db": "-3"}}]})", "timeline[0].audio.gain_db 应为数字，实际是文本"},
        {R"({"timeline": [{"transition_in": "fade"}]})", "timeline[0].transition_in 应为对象，实际是文本"},
        {R"({"timeline": [{"transition_in": {"type": "fade", "duration": "0.5"}}]})",
         "timeline[0].transition_in.duration 应为数字，实际是文本"},
        {R"({"timeline": [{"transition_in": {"kind": "fade"}}]})",
         "timeline[0].transition_in 有无法识别的字段 \"kind\""},
        {R"({"timeline": [{"transition_in": {"type": null}}]})", "timeline[0].transition_in.type 应为文本，实际是null"},
        {R"({"captions": [{"text": null}]})", "captions[0].text 应为文本，实际是null"},
        {R"({"captions": [{"text": "a", "start": null}]})", "captions[0].start 应为数字，实际是null"},
        {R"({"captions": [{"text": "a", "style": ["x"]}]})", "captions[0].style 应为文本，实际是列表"},
    };
    for (const auto& c : cases) {
        try {
            convert(c.reply);
            // Reached only when nothing was thrown. It records the failure without stopping, so
            // the remaining cases still run.
            ADD_FAILURE() << "no error for " << c.reply;
        } catch (const ConversionError& e) {
            // Two checks: the specific part may sit anywhere in the message, while the general
            // lead-in must be at its very start.
            EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << c.reply << " -> " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("模型给的 EDL 无法转换：", 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace plinvar::compose
