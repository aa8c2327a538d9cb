#include <gtest/gtest.h>

#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "planning/plan.hpp"
#include "services/ark.hpp"
#include "support/standin_server.hpp"

using namespace plinvar;
using plinvar::testing::json_reply;
using plinvar::testing::StandinServer;

namespace {

// Puts ready-made text into the envelope of a chat completion. The text is passed on as it is, so
// the caller decides whether it is valid JSON.
json::Value profile_completion(const std::string& content) {
    return json::Value{
        {"choices", json::Value::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})},
        {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}};
}

// Holds the server, the client and the captured log. Members are destroyed in reverse order of
// declaration, so the client goes before the server it talks to, and the callback before the lines
// it writes to. Keep that order when adding members.
struct PlanModelTest : ::testing::Test {
    StandinServer srv;
    std::unique_ptr<ark::ArkClient> client;
    std::vector<std::string> lines;
    say::Log log = [this](const std::string& l) { lines.push_back(l); };

    void SetUp() override {
        // Built here because it needs the address of the running server. The two model names
        // differ so that a test can tell which one a request used.
        client = std::make_unique<ark::ArkClient>("sk-test", srv.url(), 5, 3);
        client->model_pro = "m-pro";
        client->model_lite = "m-lite";
        client->sleeper = [](std::chrono::milliseconds) {};
    }
    // Queues one successful answer holding `data` as JSON text. It must be called before the code
    // under test sends its request.
    void reply(const json::Value& data) { srv.push(json_reply(profile_completion(json::to_line(data)))); }
};

// Holds three shots, of which two are usable: one with every label the request carries, one with
// none, and one with a defect.
models::ShotManifest two_shots() {
    models::Shot a("S001", "a.mp4", 0.0, 2.0);
    a.caption = "手拿杯子";
    a.subject = {"杯子", "手"};
    a.shot_size = "close_up";
    a.transcript = "保温一整天";
    models::Shot b("S002", "a.mp4", 2.0, 4.0);  // no labels at all
    models::Shot bad("S003", "b.mp4", 0.0, 1.0);
    // The defect takes this shot out of the usable ones, so S003 must not show up in the request.
    bad.defects = {"blur"};
    return models::ShotManifest("p", {a, b, bad});
}

}  // namespace

// Fixes the whole profile request: model, temperature, token limit, both prompts and the payload.
// Any change to the wording has to be made here as well.
TEST_F(PlanModelTest, ProfileRequestIsExact) {
    reply({{"category", "杯具"}, {"product_name", "保温杯"}, {"selling_points", {"保温"}}});
    auto p = plan::build_profile(client.get(), two_shots(), std::string("官方说明"), log);
    const json::Value body = srv.last().json();
    EXPECT_EQ(body["model"], "m-pro");
    EXPECT_EQ(body["temperature"], 0.3);
    EXPECT_EQ(body["max_tokens"], 1500);
    const json::Value& msgs = body["messages"];
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0]["role"], "system");
    EXPECT_EQ(msgs[0]["content"],
              "你是电商运营。根据一批广告素材的镜头描述和口播文本，\n反推这是什么产品、卖点是什么、给谁用。\n\n要求：\n"
              "1. 每条结论都要在 evidence 里注明来自哪个 shot_id 或哪段口播 —— 用户要能核对。\n"
              "2. 拿不准就填 null，**不要编造卖点**。编错的卖点会让整批广告全废。\n3. 只输出 JSON。");
    EXPECT_EQ(msgs[1]["role"], "user");
    ASSERT_EQ(msgs[1]["content"].size(), 2u);
    EXPECT_EQ(msgs[1]["content"][0],
              (json::Value{{"type", "text"},
                           {"text",
                            "返回：\n{\"category\":\"品类\",\"product_name\":\"品名\",\"brand_name\":null,\n"
                            " \"selling_points\":[\"卖点1\",\"卖点2\"],\"pain_points\":[\"痛点1\"],\n"
                            " \"target_audience\":\"目标人群\",\"use_scenarios\":[\"场景1\"],\n"
                            " \"price_band\":\"low|mid|premium|null\",\n"
                            " \"evidence\":[{\"claim\":\"卖点1\",\"from\":\"S007 的产品特写 / 口播「…」\"}]}"}}));
    // The payload is indented by one space per level and keeps Chinese unescaped, with keys in the
    // order they were added. A shot without labels still sends every key, null for text and an
    // empty list for the subject, so all entries have the same shape.
    EXPECT_EQ(msgs[1]["content"][1]["text"],
              "{\n"
              " \"镜头描述\": [\n"
              "  {\n"
              "   \"shot_id\": \"S001\",\n"
              "   \"caption\": \"手拿杯子\",\n"
              "   \"subject\": [\n"
              "    \"杯子\",\n"
              "    \"手\"\n"
              "   ],\n"
              "   \"size\": \"close_up\",\n"
              "   \"transcript\": \"保温一整天\"\n"
              "  },\n"
              "  {\n"
              "   \"shot_id\": \"S002\",\n"
              "   \"caption\": null,\n"
              "   \"subject\": [],\n"
              "   \"size\": null,\n"
              "   \"transcript\": null\n"
              "  }\n"
              " ],\n"
              " \"用户说明（权威，优先于画面推断）\": \"官方说明\"\n"
              "}");
    EXPECT_EQ(lines, std::vector<std::string>{"  ⇒ 杯具 / 保温杯 / 1 个卖点（待用户确认一次）"});
    // An answer from the model must not count as confirmed; the log line likewise says that the
    // user still has to confirm it.
    EXPECT_FALSE(p.confirmed_by_user);

    // The user's text is cut at 4000 code points; an empty text adds no key.
    reply(json::Value::object());
    std::string long_text;
    // Each of these characters takes 3 bytes in UTF-8, so the limit of 4000 falls at byte 12000 of
    // 15000. A cut at 4000 bytes would keep only 1333 characters and split the next one.
    for (int i = 0; i < 5000; ++i) long_text += "字";
    plan::build_profile(client.get(), models::ShotManifest("p"), long_text, log);
    json::Value payload = json::parse(srv.last().json()["messages"][1]["content"][1]["text"].get<std::string>());
    // With no shots the key is still sent, holding an empty list.
    EXPECT_EQ(payload["镜头描述"], json::Value::array());
    EXPECT_EQ(payload["用户说明（权威，优先于画面推断）"].get<std::string>(), long_text.substr(0, 4000 * 3));
    reply(json::Value::object());
    plan::build_profile(client.get(), two_shots(), std::string(), log);
    payload = json::parse(srv.last().json()["messages"][1]["content"][1]["text"].get<std::string>());
    // The one key left is the shot list, so an empty text is treated like no text at all.
    EXPECT_EQ(payload.size(), 1u);
}

// Checks that a loosely shaped answer is turned into a usable profile instead of being refused.
// Values of the wrong type are converted where possible, and missing ones stay empty.
TEST_F(PlanModelTest, ProfileReplies) {
    // The warning after the first line is for an answer that names no product at all. A category
    // or a product name alone is enough to leave it out, as two of the cases show.
    const std::vector<std::string> empty_lines = {
        "  ⇒ ? / ? / 0 个卖点（待用户确认一次）", "  ⚠ 没能从素材里认出任何在卖的商品。",
        "    这批素材看起来是空镜/场景素材，不是商品素材。", "    做广告至少要有：产品本身的镜头 + 至少一个细节特写。"};
    struct Case {
        const char* what;
        json::Value reply;
        std::vector<std::string> lines;
        std::function<void(const models::ProductProfile&)> check;
    };
    const std::vector<Case> cases = {
        {"empty object", json::Value::object(), empty_lines,
         [](const models::ProductProfile& p) { EXPECT_EQ(p, models::ProductProfile{}); }},
        {"category only",
         {{"category", "家居"}},
         {"  ⇒ 家居 / ? / 0 个卖点（待用户确认一次）"},
         [](const models::ProductProfile& p) { EXPECT_EQ(p.category, "家居"); }},
        {"null lists",
         {{"selling_points", nullptr}, {"pain_points", false}, {"use_scenarios", 0}, {"evidence", nullptr}},
         empty_lines,
         [](const models::ProductProfile& p) {
             // Null, false and 0 in place of a list all mean an empty list.
             EXPECT_TRUE(p.selling_points.empty() && p.pain_points.empty() && p.use_scenarios.empty());
             EXPECT_TRUE(p.evidence.empty());
         }},
        {"null as text",
         {{"price_band", "null"}, {"brand_name", nullptr}, {"product_name", "杯"}},
         {"  ⇒ ? / 杯 / 0 个卖点（待用户确认一次）"},
         [](const models::ProductProfile& p) {
             // The word "null" sent as a string is kept as text; only a real JSON null leaves the
             // field unset.
             EXPECT_EQ(p.price_band, "null");
             EXPECT_EQ(p.brand_name, std::nullopt);
         }},
        {"wrong types",
         {{"category", 5},
          {"selling_points", "保温、轻"},
          {"pain_points", {"漏水", nullptr, 3}},
          {"evidence", {{"claim", "保温"}, {"from", "S001"}}},
          {"target_audience", {"上班族"}}},
         {"  ⇒ 5 / ? / 1 个卖点（待用户确认一次）"},
         [](const models::ProductProfile& p) {
             // Shows the conversions: the number 5 becomes the text "5", a single string becomes a
             // list of one, and in a list the null is left out while 3 becomes "3". A lone
             // evidence object is wrapped in a list, and a list given for a text field is kept as
             // its JSON text.
             EXPECT_EQ(p.category, "5");
             EXPECT_EQ(p.selling_points, std::vector<std::string>{"保温、轻"});
             EXPECT_EQ(p.pain_points, (std::vector<std::string>{"漏水", "3"}));
             ASSERT_EQ(p.evidence.size(), 1u);
             EXPECT_EQ(p.evidence[0]["from"], "S001");
             EXPECT_EQ(p.target_audience, "[\"上班族\"]");
         }},
    };
    for (const auto& c : cases) {
        lines.clear();
        reply(c.reply);
        auto p = plan::build_profile(client.get(), two_shots(), std::nullopt, log);
        EXPECT_EQ(lines, c.lines) << c.what;
        c.check(p);
    }
}

// Separates working without a model from a model that fails. With a null client the caller gets a
// placeholder profile whose evidence says so, and nothing is sent. With a client, errors reach the
// caller, so a failure cannot be mistaken for a real but empty profile.
TEST_F(PlanModelTest, ProfileWithoutModelAndFailures) {
    auto p = plan::build_profile(nullptr, two_shots(), std::nullopt, log);
    EXPECT_EQ(p.category, "unknown");
    EXPECT_TRUE(p.selling_points.empty());
    EXPECT_EQ(p.evidence, (std::vector<json::Value>{{{"claim", "占位"}, {"from", "--no-model"}}}));
    EXPECT_EQ(lines, std::vector<std::string>{"  跳过模型，用占位画像"});
    EXPECT_EQ(srv.request_count(), 0u);

    // A request refused for its size, and a reply that is no object: the client's error, no line.
    lines.clear();
    srv.push(plinvar::testing::text_reply("too large", 413));
    EXPECT_THROW(plan::build_profile(client.get(), two_shots(), std::nullopt, log), ark::ArkError);
    // This is valid JSON but a list, not an object. It raises the same error type as a refused
    // request, so callers need only one handler.
    reply(json::Value::array({1, 2}));
    EXPECT_THROW(plan::build_profile(client.get(), two_shots(), std::nullopt, log), ark::ArkError);
    EXPECT_TRUE(lines.empty());
}

// Fixes the scoring request, which uses the lighter model, a lower temperature and a smaller token
// limit than the profile request. Only four profile fields are sent, with unset ones as null or an
// empty list. Names and descriptions of the templates come from the template knowledge, so editing
// those texts breaks this test too.
TEST_F(PlanModelTest, RankingRequestIsExact) {
    models::ProductProfile prof;
    prof.category = "家居";
    prof.selling_points = {"保温"};
    // An empty ranking is enough here, since only the request is examined.
    reply({{"ranking", json::Value::array()}});
    plan::rank_templates(client.get(), prof, {"detail_stack_v1", "unboxing_v1"}, log);
    const json::Value body = srv.last().json();
    EXPECT_EQ(body["model"], "m-lite");
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_tokens"], 900);
    EXPECT_EQ(body["messages"][0]["content"],
              "你在帮一个跨境广告剪辑工具挑模板。给定商品画像和一组候选模板，\n"
              "判断每套模板**配不配这个商品**。只看「这种商品适不适合用这种广告结构」，\n"
              "不要考虑素材够不够（那是另一层在管）。严格一点：配不上的直接给 0 分，\n"
              "让它别被选中，好过剪出一条驴唇不对马嘴的广告。只输出 JSON。");
    EXPECT_EQ(body["messages"][1]["content"][0]["text"],
              "返回：\n{\"ranking\":[{\"template_id\":\"…\",\"fit\":0-10,\"why\":\"一句话中文理由\"}]}\n"
              "fit=0 表示完全不配（例如给烤箱用「穿搭展示式」）；\nfit>=6 表示可以用；10 表示这个品类的首选结构。");
    EXPECT_EQ(body["messages"][1]["content"][1]["text"],
              "{\n"
              " \"商品画像\": {\n"
              "  \"category\": \"家居\",\n"
              "  \"product_name\": null,\n"
              "  \"selling_points\": [\n"
              "   \"保温\"\n"
              "  ],\n"
              "  \"use_scenarios\": []\n"
              " },\n"
              " \"候选模板\": [\n"
              "  {\n"
              "   \"template_id\": \"detail_stack_v1\",\n"
              "   \"name\": \"卖点罗列式\",\n"
              "   \"适合\": "
              "\"做工、材质、参数本身就是卖点的：家电、五金工具、家居用品、数码配件。最通用的一套，缺点是要够多的细节特"
              "写。\"\n"
              "  },\n"
              "  {\n"
              "   \"template_id\": \"unboxing_v1\",\n"
              "   \"name\": \"开箱式\",\n"
              "   \"适合\": \"有包装、有配件、开箱有惊喜感的：数码、礼盒、套装、订阅盒。没有包装镜头就别选。\"\n"
              "  }\n"
              " ]\n"
              "}");
}

// Checks that scoring can only rule out a template on a readable score. Whatever is missing or
// unreadable counts as 10, so a poor answer does not cost the user a template. The reason text
// tells the cases apart: not mentioned, scoring failed, or not evaluated.
TEST_F(PlanModelTest, RankingReplies) {
    const std::vector<std::string> cands = {"lookbook_v1", "detail_stack_v1", "unboxing_v1", "scene_switch_v1",
                                            "comparison_v1"};
    using Fits = std::map<std::string, plan::Fit>;
    // Builds the expected result when all candidates pass with the same reason.
    auto all = [&](const std::string& why) {
        Fits f;
        for (const auto& c : cands) f[c] = {10, why};
        return f;
    };
    const plan::Fit unmentioned{10, "模型未提及，放行"};
    struct Case {
        const char* what;
        json::Value reply;
        Fits want;
        bool failed;
    };
    // A missing ranking key is accepted, but a null or a number under that key fails the whole
    // answer. In readable rows "7" counts as 7, a null or absent fit as 0, and 12 is not limited
    // to 10. For a repeated template the last row wins, so 3 then 8 gives 8, and rows for
    // templates that were not asked about are ignored. An unreadable row affects only its own
    // template.
    const std::vector<Case> cases = {
        {"no ranking", json::Value::object(), all("模型未提及，放行"), false},
        {"empty ranking", {{"ranking", json::Value::array()}}, all("模型未提及，放行"), false},
        {"rows",
         {{"ranking",
           {{{"template_id", "lookbook_v1"}, {"fit", "7"}, {"why", "还行"}},
            {{"template_id", "detail_stack_v1"}, {"fit", nullptr}, {"why", "不配"}},
            {{"template_id", "unboxing_v1"}},
            {{"template_id", "scene_switch_v1"}, {"fit", 12}},
            {{"template_id", "comparison_v1"}, {"fit", 3}, {"why", "先"}},
            {{"template_id", "comparison_v1"}, {"fit", 8}, {"why", "后"}},
            {{"template_id", "quicklook_v1"}, {"fit", 0}}}}},
         {{"lookbook_v1", {7.0, "还行"}},
          {"detail_stack_v1", {0.0, "不配"}},
          {"unboxing_v1", {0.0, ""}},
          {"scene_switch_v1", {12.0, ""}},
          {"comparison_v1", {8.0, "后"}}},
         false},
        {"unreadable rows",
         {{"ranking",
           {{{"template_id", "lookbook_v1"}, {"fit", "高"}},
            "detail_stack_v1",
            {{"template_id", 5}, {"fit", 1}},
            {{"template_id", "unboxing_v1"}, {"fit", {1}}},
            {{"template_id", "scene_switch_v1"}, {"fit", 9}, {"why", 3}}}}},
         {{"lookbook_v1", unmentioned},
          {"detail_stack_v1", unmentioned},
          {"unboxing_v1", unmentioned},
          {"scene_switch_v1", {9.0, "3"}},
          {"comparison_v1", unmentioned}},
         false},
        {"not an object", json::Value::array({1}), all("打分失败，放行"), true},
        {"ranking null", {{"ranking", nullptr}}, all("打分失败，放行"), true},
        {"ranking a number", {{"ranking", 3}}, all("打分失败，放行"), true},
    };
    for (const auto& c : cases) {
        lines.clear();
        reply(c.reply);
        EXPECT_EQ(plan::rank_templates(client.get(), models::ProductProfile{}, cands, log), c.want) << c.what;
        EXPECT_EQ(lines.size(), c.failed ? 1u : 0u) << c.what;
        // The size check before this does not stop the test, so the first line is read only if
        // there is one.
        if (c.failed && !lines.empty()) {
            EXPECT_EQ(lines[0].rfind("  ⚠ 模板适配打分失败，全部放行：", 0), 0u);
        }
    }

    // The request fails: one line with the client's message.
    lines.clear();
    srv.push(plinvar::testing::text_reply("bad", 400));
    EXPECT_EQ(plan::rank_templates(client.get(), models::ProductProfile{}, cands, log), all("打分失败，放行"));
    ASSERT_EQ(lines.size(), 1u);
    // A line longer than its fixed start proves that the client's message was added, without tying
    // the test to its wording.
    EXPECT_GT(lines[0].size(), std::string("  ⚠ 模板适配打分失败，全部放行：").size());

    // No client, or no candidates: no request, no line.
    lines.clear();
    // The count is taken first because earlier cases have already sent requests; only a rise from
    // here on would be wrong.
    const size_t before = srv.request_count();
    EXPECT_EQ(plan::rank_templates(nullptr, models::ProductProfile{}, {"lookbook_v1", "unboxing_v1"}, log),
              (Fits{{"lookbook_v1", {10, "未评估"}}, {"unboxing_v1", {10, "未评估"}}}));
    EXPECT_TRUE(plan::rank_templates(client.get(), models::ProductProfile{}, {}, log).empty());
    EXPECT_EQ(srv.request_count(), before);
    EXPECT_TRUE(lines.empty());
}
