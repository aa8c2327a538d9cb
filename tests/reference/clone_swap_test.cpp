// Swapping the other company's facts out of a clone's copied lines.
#include <gtest/gtest.h>

#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "reference/clone.hpp"
#include "services/ark.hpp"
#include "support/standin_server.hpp"

using namespace plinvar;
using json::Value;
using plinvar::testing::json_reply;
using plinvar::testing::StandinServer;

namespace {

// The content stays a string inside the reply, so JSON passed here still has to be parsed by the
// code under test, which is how the non-JSON and non-object cases reach it.
Value completion(const std::string& content) {
    return Value{
        {"choices", Value::array({Value{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})},
        {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}};
}

// Captions as (shown, voiced); "" voiced means none.
models::EDL edl_with(const std::vector<std::pair<std::string, std::string>>& caps) {
    models::EDL e("p", "V001", "ref_x");
    double t = 0;
    for (const auto& [text, voice] : caps) {
        models::Caption c(text, t, t + 1);
        c.voice_text = voice;
        e.captions.push_back(c);
        t += 1;
    }
    return e;
}

// Flattens each caption so a whole EDL compares in one expectation: text alone, or text and voice
// joined by a bar, as in "工厂直供|源头工厂直供".
std::vector<std::string> shown(const models::EDL& e) {
    std::vector<std::string> v;
    for (const auto& c : e.captions) v.push_back(c.voice_text.empty() ? c.text : c.text + "|" + c.voice_text);
    return v;
}

Value slot(Value index, const std::string& kind, const std::string& ask = "") {
    Value s{{"kind", kind}, {"ask", ask}};
    // A null index leaves the key out instead of storing null, which gives ExactRequest its slot
    // without a position.
    if (!index.is_null()) s["index"] = index;
    return s;
}

// gtest builds a new fixture for each test, so queued replies, the request count and the log start
// empty per test, but they carry over between the cases of a table.
struct SwapSuite : ::testing::Test {
    StandinServer srv;
    std::unique_ptr<ark::ArkClient> client;
    std::vector<std::string> lines;
    say::Log log = [this](const std::string& l) { lines.push_back(l); };
    void SetUp() override {
        client = std::make_unique<ark::ArkClient>("sk-test", srv.url(), 5, 1);
        // Replaces waiting with a no-op, so a pause requested through the sleeper costs the test
        // no time.
        client->sleeper = [](std::chrono::milliseconds) {};
        client->model_pro = "pro-x";
    }
};

}  // namespace

// The result counts rewritten captions, so 0 does not mean the captions are unchanged: the
// leaked-item case drops two of them and still returns 0.
TEST_F(SwapSuite, ReplyTable) {
    const Value spec{{"fact_slots", Value::array({slot(0, "logistics", "仓库"), slot(1, "filler")})}};
    // The four lines differ on purpose: unvoiced, voice equal to text, voice longer than text, and
    // a neutral line. In the good rewrite the third keeps its shown text, because 工厂直供 names no
    // removed item, and only its voice changes.
    const std::vector<std::pair<std::string, std::string>> copied{
        {"东莞仓库十年老店", ""}, {"十年品质", "十年品质"}, {"工厂直供", "源头工厂直供"}, {"欢迎下单", ""}};
    struct Case {
        const char* name;
        std::vector<std::string> replies;  // "!" = a service error
        int result;
        std::vector<std::string> captions;
        std::string line;  // the last log line (prefix for failures)
        Value swapped;     // provenance entity_swapped, null when unset
    };
    // A reply is taken whole or not at all. Three lines for four captions, or one blank or null
    // line, leaves the draft as it was, and so does a removed entry starting with 产品不符. In the
    // good rewrite the blank removed item " " reaches neither the log nor the provenance. In the
    // leaked case caption 0 goes for 东莞 and caption 1 for 十年.
    const std::vector<Case> cases{
        {"good rewrite",
         {R"({"lines":["现货常备随时发货","品质可靠","源头直供","欢迎下单"],"removed":["东莞","十年"," "]})"},
         4,
         {"现货常备随时发货", "品质可靠|品质可靠", "工厂直供|源头直供", "欢迎下单"},
         "    ⇄ 照它的打法、换成我们的内容：4 句（拿掉对方的：东莞、十年）",
         Value::array({"东莞", "十年"})},
        {"product mismatch",
         {R"({"lines":["a","b","c","d"],"removed":["东莞","产品不符：讲的是电缆"]})"},
         0,
         {"东莞仓库十年老店", "十年品质|十年品质", "工厂直供|源头工厂直供", "欢迎下单"},
         "    ⚠ 这条模板讲的产品和你的对不上 —— 稿子原样保留，建议换一条同品类的模板",
         nullptr},
        {"wrong count",
         {R"({"lines":["a","b","c"],"removed":[]})"},
         0,
         {"东莞仓库十年老店", "十年品质|十年品质", "工厂直供|源头工厂直供", "欢迎下单"},
         "    ⚠ 换内容返回 3 句、要 4 句 —— 放弃改写",
         nullptr},
        {"a blank and a null line",
         {R"({"lines":["a","  ",null,"d"]})"},
         0,
         {"东莞仓库十年老店", "十年品质|十年品质", "工厂直供|源头工厂直供", "欢迎下单"},
         "    ⚠ 换内容返回 4 句、要 4 句 —— 放弃改写",
         nullptr},
        // 东莞 leaks: every copied line naming any removed item goes, and the marked fact line.
        {"leaked item",
         {R"({"lines":["东莞现货","品质可靠","源头直供","欢迎下单"],"removed":["东莞","十年"]})"},
         0,
         {"工厂直供|源头工厂直供", "欢迎下单"},
         "    ⚠ 改完仍留着对方的「东莞」—— 放弃改写，改成去掉这几句",
         nullptr},
        {"non-JSON repaired",
         {"不是 JSON", R"({"lines":["甲","乙","丙","丁"],"removed":[]})"},
         4,
         {"甲", "乙|乙", "工厂直供|丙", "丁"},
         "    ⇄ 照它的打法、换成我们的内容：4 句",
         Value::array()},
        {"service error",
         {"!"},
         0,
         {"东莞仓库十年老店", "十年品质|十年品质", "工厂直供|源头工厂直供", "欢迎下单"},
         "    ⚠ 换内容失败：",
         nullptr},
        {"non-object reply",
         {"[1, 2]"},
         0,
         {"东莞仓库十年老店", "十年品质|十年品质", "工厂直供|源头工厂直供", "欢迎下单"},
         "    ⚠ 换内容失败：模型返回的不是 JSON 对象",
         nullptr},
    };
    for (const auto& c : cases) {
        // Without this, lines.back() could be a leftover from the previous case.
        lines.clear();
        for (const auto& r : c.replies) {
            if (r == "!")
                srv.push(json_reply(Value{{"error", {{"message", "boom"}}}}, 400));
            else
                srv.push(json_reply(completion(r)));
        }
        models::EDL e = edl_with(copied);
        EXPECT_EQ(clone::swap_entities(e, spec, nullptr, "", client.get(), log), c.result) << c.name;
        EXPECT_EQ(shown(e), c.captions) << c.name;
        // Stops here if nothing was logged, since back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty()) << c.name;
        // Searching from position 0 makes this a prefix test, so the service error case leaves the
        // wording after the colon free.
        EXPECT_EQ(lines.back().rfind(c.line, 0), 0u) << c.name << ": " << lines.back();
        // A missing key reads as null and stays distinct from an empty array, which means a swap
        // took place with nothing reported as removed.
        EXPECT_EQ(e.provenance.contains("entity_swapped") ? e.provenance["entity_swapped"] : Value(nullptr), c.swapped)
            << c.name;
    }
}

// The shown text names 东莞, which the reply lists as removed, so text and voice both take the new
// line. Compare the third caption of ReplyTable, where only the voice changes.
TEST_F(SwapSuite, ShownTextHoldingARemovedItemIsRewrittenToo) {
    srv.push(json_reply(completion(R"({"lines":["源头直供"],"removed":["东莞"]})")));
    models::EDL e = edl_with({{"东莞工厂", "东莞源头工厂"}});
    EXPECT_EQ(clone::swap_entities(e, Value{{"fact_slots", Value::array({slot(0, "brand")})}}, nullptr, "",
                                   client.get(), log),
              1);
    EXPECT_EQ(shown(e), std::vector<std::string>{"源头直供|源头直供"});
}

TEST_F(SwapSuite, ExactRequest) {
    models::ProductProfile p;
    p.product_name = "岩板";
    p.selling_points = {"", "耐磨", "防水"};
    // Slots are listed in the order given, with index 2 printed as 第3句. An empty ask falls back to
    // the kind, here "brand", while the slot without an index and the filler slot are left out.
    const Value spec{{"fact_slots", Value::array({slot(2, "price", "价格"), slot(0, "brand", ""),
                                                  slot(nullptr, "stock", "库存"), slot(1, "filler")})}};
    srv.push(json_reply(completion(R"({"lines":["a","b","c"],"removed":[]})")));
    models::EDL e = edl_with({{"一", ""}, {"  ", ""}, {"二", "二二"}, {"三", ""}});
    // Four captions but a result of 3: the blank one is not sent, so the model owes only three
    // lines.
    EXPECT_EQ(clone::swap_entities(e, spec, &p, "我们在佛山", client.get(), log), 3);
    Value body = srv.last().json();
    EXPECT_EQ(body["model"], "pro-x");
    EXPECT_EQ(body["max_tokens"], 1200);
    EXPECT_EQ(body["temperature"], 0.3);
    EXPECT_EQ(body["messages"][0], ark::system(clone::SWAP_SYS));
    const Value& parts = body["messages"][1]["content"];
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0]["text"], clone::SWAP_SCHEMA);
    // Where a caption has a voice text, that is what gets sent: 二二, not 二.
    EXPECT_EQ(parts[1]["text"], "原稿（别人家的）：[\"一\", \"二二\", \"三\"]");
    EXPECT_EQ(parts[2]["text"], "模板标出来的要素位置：第3句是「价格」\n第1句是「brand」");
    // The empty selling point is skipped, so no stray separator stands before 耐磨.
    EXPECT_EQ(parts[3]["text"], "我们自己的信息：\n产品：岩板\n卖点：耐磨、防水\n用户自己说的：我们在佛山");
    EXPECT_EQ(clone::_own_facts(nullptr, ""), "（用户没有提供具体信息）");
    // The prompt keeps its indents and blank lines.
    EXPECT_NE(clone::SWAP_SYS.find("。\n\n⚠ **产品是什么不许变。**"), std::string::npos);
    EXPECT_NE(clone::SWAP_SYS.find("\n   你只换**是谁在讲**"), std::string::npos);
    EXPECT_NE(clone::SWAP_SYS.find("\n    公司名、品牌名"), std::string::npos);
    EXPECT_NE(clone::SWAP_SYS.find("\n\n怎么改：\n· "), std::string::npos);
    EXPECT_TRUE(clone::SWAP_SYS.ends_with("\n\n只输出 JSON。"));
}

// With a null client nothing can be rewritten, so marked fact lines are dropped and the result
// counts drops. With a client it counts rewritten lines.
TEST_F(SwapSuite, ModelFreeAndNoSlots) {
    const std::vector<std::pair<std::string, std::string>> copied{{"东莞仓库", ""}, {"欢迎下单", ""}};
    struct Case {
        const char* name;
        Value spec;
        int result;
        std::vector<std::string> captions;
        std::vector<std::string> lines;
    };
    const std::string removed0 = "    ⚠ 没有模型可用 —— 去掉 0 句带对方身份/事实的话（宁可少说，不能说成别人家）";
    // Filler and empty kinds mark nothing and log nothing, while a fact slot past the last caption
    // still logs a count of 0. The text index "0" converts, but "two" and a bare string are
    // skipped with a warning numbered from 1, and the valid slot after them still applies.
    const std::vector<Case> cases{
        {"filler only",
         Value{{"fact_slots", Value::array({slot(0, "filler"), slot(1, "")})}},
         0,
         {"东莞仓库", "欢迎下单"},
         {}},
        {"a fact line goes",
         Value{{"fact_slots", Value::array({slot("0", "logistics")})}},
         1,
         {"欢迎下单"},
         {"    ⚠ 没有模型可用 —— 去掉 1 句带对方身份/事实的话（宁可少说，不能说成别人家）"}},
        {"slots beyond the captions",
         Value{{"fact_slots", Value::array({slot(5, "price")})}},
         0,
         {"东莞仓库", "欢迎下单"},
         {removed0}},
        {"bad slots skipped",
         Value{{"fact_slots", Value::array({"x", slot("two", "price"), slot(1, "cta")})}},
         1,
         {"东莞仓库"},
         {"    ⚠ 第 1 个要素标注格式不对，跳过", "    ⚠ 第 2 个要素标注格式不对，跳过",
          "    ⚠ 没有模型可用 —— 去掉 1 句带对方身份/事实的话（宁可少说，不能说成别人家）"}},
        {"no slots",
         Value::object(),
         0,
         {"东莞仓库", "欢迎下单"},
         {"    ⚠ 这条参考片没有要素标注 —— 口播照搬原稿，出片前先核对有没有别人家的名字和数字"}},
    };
    for (const auto& c : cases) {
        lines.clear();
        models::EDL e = edl_with(copied);
        EXPECT_EQ(clone::swap_entities(e, c.spec, nullptr, "", nullptr, log), c.result) << c.name;
        EXPECT_EQ(shown(e), c.captions) << c.name;
        // Compares the whole log, so the skip warnings must come before the summary.
        EXPECT_EQ(lines, c.lines) << c.name;
    }
    // No slots but a client: the rules alone are enough to swap.
    srv.push(json_reply(completion(R"({"lines":["现货常备","欢迎下单"],"removed":["东莞"]})")));
    models::EDL e = edl_with(copied);
    // The result is 2 although 欢迎下单 came back unchanged: it counts lines written, not lines that
    // differ.
    EXPECT_EQ(clone::swap_entities(e, Value::object(), nullptr, "", client.get(), log), 2);
    EXPECT_EQ(srv.last().json()["messages"][1]["content"][2]["text"], "模板标出来的要素位置：（无）");
    models::EDL none = edl_with({{" ", ""}});
    EXPECT_EQ(clone::swap_entities(none, Value::object(), nullptr, "", client.get(), log), 0);
    // Still one request from the call before, so an EDL with only blank captions returns 0 without
    // asking the model.
    EXPECT_EQ(srv.request_count(), 1u);
}

TEST_F(SwapSuite, DroppedShortLineDoesNotShiftTheSlots) {
    Value spec = Value::parse(R"({"durations":[6.0],"duration":6.0,"script":[
        {"index":0,"start":0.0,"end":2.0,"text":"开场好"},{"index":1,"start":2.0,"end":2.2,"text":"嗯"},
        {"index":2,"start":2.5,"end":5.0,"text":"东莞仓库直发"},{"index":3,"start":5.0,"end":6.0,"text":"下单"}],
        "fact_slots":[{"index":2,"kind":"logistics","ask":"发货地"}]})");
    models::Shot s("S001", "a.mp4", 0, 10);
    s.has_product = true;
    models::Variant v("V001", "pain_direct", "ref_x");
    auto edl = clone::build_edl(spec, models::ShotManifest("p", {s}), v, true, {});
    ASSERT_TRUE(edl);
    ASSERT_EQ(shown(*edl), (std::vector<std::string>{"开场好", "东莞仓库直发", "下单"}));
    EXPECT_EQ(clone::swap_entities(*edl, spec, nullptr, "", nullptr, log), 1);
    EXPECT_EQ(shown(*edl), (std::vector<std::string>{"开场好", "下单"}));
    // The dropped caption's entry leaves the list too, so the list stays in step with the captions
    // and still holds script indexes.
    EXPECT_EQ(edl->provenance["clone_caption_lines"], Value::array({0, 3}));
}
