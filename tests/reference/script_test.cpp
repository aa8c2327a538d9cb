// Script shape, rewriting and required facts.
#include <gtest/gtest.h>

#include "model/models_variant.hpp"
#include "reference/reference.hpp"
#include "services/ark.hpp"
#include "support/standin_server.hpp"

using namespace plinvar;
using json::Value;
using plinvar::testing::json_reply;
using plinvar::testing::StandinServer;

namespace {

// A null time leaves the key out altogether. That is a different input from a time of 0, and the
// cases below use both.
Value word(const std::string& t, Value start, Value end, const char* type = "word") {
    Value w{{"text", t}, {"type", type}};
    if (!start.is_null()) w["start"] = start;
    if (!end.is_null()) w["end"] = end;
    return w;
}

Value script_completion(const std::string& content) {
    return Value{
        {"choices", Value::array({Value{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})},
        {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}};
}

struct ModelSuite : ::testing::Test {
    StandinServer srv;
    std::unique_ptr<ark::ArkClient> client;
    std::vector<std::string> lines;
    // Captures `this` and appends to `lines`, which every call in a test shares. Tests that loop
    // over cases must clear it first.
    say::Log log = [this](const std::string& l) { lines.push_back(l); };
    void SetUp() override {
        client = std::make_unique<ark::ArkClient>("sk-test", srv.url(), 5, 1);
        client->sleeper = [](std::chrono::milliseconds) {};
        client->model_lite = "lite-x";
        client->model_pro = "pro-x";
    }
    // Each reply answers one request in the order queued, so a rewrite that needs a second round
    // has to have two waiting.
    void reply(const std::string& content) { srv.push(json_reply(script_completion(content))); }
};

// `chars` is given separately and not counted from the text. It sets the length window, so a test
// can choose the window independently of the reference sentence.
Value shape_line(int index, const std::string& text, int chars) {
    return Value{{"index", index}, {"text", text}, {"start", 1.0 * index}, {"end", 1.0 * index + 2}, {"seconds", 2.0},
                 {"chars", chars}, {"cps", 1.0}};
}

}  // namespace

TEST(ScriptShape, EdgeCases) {
    struct Case {
        const char* name;
        Value words;
        std::string want;  // the lines on one line
    };
    // Only letters, characters and digits count: 好物，Hello 7! has 2 + 5 + 1 = 8, over 2.0 s a cps
    // of 4.0. A comma does not end a line. A blank after a stop does not set the next line's
    // start, which is 0.7 and not 0.5. A missing start counts as 0.0. Lines made of bracketed
    // sounds vanish, and the rest are renumbered from 0.
    const std::vector<Case> cases{
        {"empty", Value::array(), "[]"},
        {"8-character line, trailing sentence",
         Value::array({word("好物，", 1.0, 1.5), word("Hello", 1.5, 2.0), word(" ", nullptr, nullptr, "spacing"),
                       word("7!", 2.5, 3.0)}),
         R"([{"index": 0, "text": "好物，Hello 7!", "start": 1.0, "end": 3.0, "seconds": 2.0, "chars": 8, "cps": 4.0}])"},
        {"blank after the stop opens the next sentence; U+3000 stripped",
         Value::array({word("你好。", 0.0, 0.5), word("\u3000", 0.5, 0.6, "spacing"), word("再见！", 0.7, 1.1)}),
         R"([{"index": 0, "text": "你好。", "start": 0.0, "end": 0.5, "seconds": 0.5, "chars": 2, "cps": 4.0}, {"index": 1, "text": "再见！", "start": 0.7, "end": 1.1, "seconds": 0.4, "chars": 2, "cps": 5.0}])"},
        {"full-width parenthesis dropped, ( kept, renumbered",
         Value::array({word("（音乐）", 0.0, 1.0, "audio_event"), word("。", 1.0, 1.0), word("(笑)", 1.0, 1.2),
                       word("好。", 1.2, 1.5), word("[掌声]。", 1.5, 1.8), word("完", 2.0, 2.5)}),
         R"([{"index": 0, "text": "(笑)好。", "start": 1.0, "end": 1.5, "seconds": 0.5, "chars": 2, "cps": 4.0}, {"index": 1, "text": "完", "start": 2.0, "end": 2.5, "seconds": 0.5, "chars": 1, "cps": 2.0}])"},
        {"missing start; blank other kind skipped",
         Value::array({word(" ", 0.1, 0.2, "audio_event"), word("好的", nullptr, 2.0)}),
         R"([{"index": 0, "text": "好的", "start": 0.0, "end": 2.0, "seconds": 2.0, "chars": 2, "cps": 1.0}])"},
        {"no times at all: cps is the integer 0", Value::array({word("好的", nullptr, nullptr)}),
         R"([{"index": 0, "text": "好的", "start": 0.0, "end": 0.0, "seconds": 0.0, "chars": 2, "cps": 0}])"},
        {"end 0 falls back to the start; a stop followed by a blank does not end",
         Value::array({word("一。 ", 3.0, 0), word("二。", 3.2, 0)}),
         R"([{"index": 0, "text": "一。 二。", "start": 3.0, "end": 3.0, "seconds": 0.0, "chars": 2, "cps": 0}])"},
        {"only blanks make no line", Value::array({word(" ", nullptr, nullptr, "spacing")}), "[]"},
    };
    // Comparing serialized text instead of values keeps the difference between the integer 0 and
    // 0.0, which a numeric comparison would hide.
    for (const auto& c : cases) EXPECT_EQ(json::to_line(reference::script_shape(c.words)), c.want) << c.name;
}

TEST(Rewrite, WindowsAndEcho) {
    // Lengths 0 to 5 share the smallest window, 4-6. Longer ones get about 22% either way: 50
    // gives 39-61.
    const std::vector<std::tuple<long long, long long, long long>> windows{
        {0, 4, 6}, {1, 4, 6},   {2, 4, 6},    {3, 4, 6},    {4, 4, 6},    {5, 4, 6},
        {6, 4, 7}, {10, 7, 12}, {20, 15, 24}, {25, 19, 30}, {50, 39, 61}, {75, 58, 92},
    };
    for (auto [c, lo, hi] : windows) EXPECT_EQ(reference::chars_window(c), std::make_pair(lo, hi)) << c;

    // The ratio is the number of shared character pairs over the smaller set of pairs, ignoring
    // case, blanks and punctuation. 今天给大家推荐 has six pairs and shares four with the other text: 4/6
    // = 0.667. "AB ab" holds the pairs ab and ba, and "ab" has one, so the result is 1/1. A single
    // character has no pairs and gives 0.0.
    const std::vector<std::tuple<std::string, std::string, double>> echoes{
        {"今天给大家推荐", "今天给大家介绍", 0.667},
        {"这款地板 真的耐磨！", "耐磨的地板", 0.5},
        {"AB ab", "ab", 1.0},
        {"a", "abc", 0.0},
        {"abcdefghijklmnopq", "abcdefXghijkYlmnopq", 0.875},
        // 5 of 16 shared bigrams: 0.3125 rounds half-even to 0.312.
        {"abcdefghijklmnopq", "abcdef0123456789ABC", 0.312},
    };
    for (const auto& [a, b, want] : echoes) EXPECT_DOUBLE_EQ(reference::echo_ratio(a, b), want) << a;
}

TEST_F(ModelSuite, RewriteRequestsAreExact) {
    Value shape = Value::array({shape_line(0, "今天给大家推荐一款好地板", 12)});
    models::ProductProfile p;
    p.product_name = "岩板";
    p.selling_points = {"耐磨", "防水"};
    // The first answer repeats the reference sentence word for word. Its 12 characters fit the
    // 9-15 window, so the echo is the one problem and forces exactly one second request.
    reply(R"({"lines":[{"index":0,"text":"今天给大家推荐一款好地板","claim":"推荐"}]})");
    reply(R"({"lines":[{"index":0,"text":"这块岩板耐磨又防水很好用","claim":"卖点"}]})");
    Value out = reference::rewrite_script(*client, shape, p, "cn", log);

    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    Value first = reqs[0].json();
    EXPECT_EQ(first["model"], "pro-x");
    EXPECT_EQ(first["max_tokens"], 1600);
    EXPECT_EQ(first["temperature"], 0.7);
    EXPECT_EQ(first["messages"][0], ark::system(reference::REWRITE_SYS));
    const Value& parts = first["messages"][1]["content"];
    EXPECT_EQ(parts[0]["text"], reference::REWRITE_SCHEMA);
    // The product facts are indented here but sent on one line in the second request. Both layouts
    // are part of the exact prompt, so a change of serializer settings shows up in this test.
    EXPECT_EQ(parts[1]["text"],
              "客户的产品信息（**所有数字只能从这里来**）：\n{\n \"产品\": \"岩板\",\n \"品类\": \"\",\n \"卖点\": [\n "
              " \"耐磨\",\n  \"防水\"\n ],\n \"痛点\": [],\n \"品牌\": \"\",\n \"价格带\": \"\"\n}");
    EXPECT_EQ(parts[2]["text"],
              "参考片的稿子形状：\n[\n {\n  \"index\": 0,\n  \"seconds\": 2.0,\n  \"chars\": [\n   9,\n   15\n  ],\n  "
              "\"参考句在讲什么\": \"今天给大家推荐一款好地板\"\n }\n]");

    // The second request carries just the failing sentences with their problems, and uses a
    // smaller token limit and a higher temperature than the first.
    Value redo = reqs[1].json();
    EXPECT_EQ(redo["max_tokens"], 900);
    EXPECT_EQ(redo["temperature"], 0.9);
    const Value& rp = redo["messages"][1]["content"];
    EXPECT_EQ(rp[1]["text"],
              "客户的产品信息：\n{\"产品\": \"岩板\", \"品类\": \"\", \"卖点\": [\"耐磨\", \"防水\"], \"痛点\": [], "
              "\"品牌\": \"\", \"价格带\": \"\"}");
    EXPECT_EQ(rp[2]["text"],
              "下面这几句要重写，问题已列出。**保留原来的主张，换一种说法**，字数落在区间里：\n[\n {\n  \"index\": "
              "0,\n  \"上一版\": \"今天给大家推荐一款好地板\",\n  \"问题\": [\n   \"和参考句重合 100%，说法要换\"\n  "
              "],\n  \"字数区间\": [\n   9,\n   15\n  ],\n  \"参考句在讲什么\": \"今天给大家推荐一款好地板\"\n }\n]");
    EXPECT_EQ(lines, (std::vector<std::string>{"    ⚠ 第 1 句：和参考句重合 100%，说法要换",
                                               "    ↻ 1 句需要重写（字数/重合/合规）"}));
    // Start and seconds come from the reference shape, not from the model. Echo and issues
    // describe the accepted second version, so the earlier problem must be gone.
    EXPECT_EQ(
        json::to_line(out),
        R"([{"index": 0, "text": "这块岩板耐磨又防水很好用", "claim": "卖点", "start": 0.0, "seconds": 2.0, "chars": 12, "chars_target": [9, 15], "echo": 0.0, "issues": []}])");
}

TEST_F(ModelSuite, RedoTable) {
    // Line 0 fails on length, line 1 passes; line 2 is never covered.
    Value shape = Value::array(
        {shape_line(0, "工厂直供价格实惠好品质", 11), shape_line(1, "欢迎下单", 4), shape_line(2, "下单", 2)});
    const std::string first = R"({"lines":[{"index":0,"text":"好","claim":"c0"},{"index":1,"text":"马上来买"}]})";
    struct Case {
        const char* name;
        std::string redo;  // "" = the redo request fails
        std::string text0;
        bool cleared;
        std::string last_line;
    };
    const std::string fail_line = "    ↻ 1 句需要重写（字数/重合/合规）";
    const std::vector<Case> cases{
        {"passes all three", R"({"lines":[{"index":0,"text":"岩板耐磨防水更放心"}]})", "岩板耐磨防水更放心", true,
         fail_line},
        {"fails echo", R"({"lines":[{"index":0,"text":"工厂直供价格实惠好"}]})", "好", false, fail_line},
        {"still matches a pattern", R"({"lines":[{"index":0,"text":"全网第一的岩板防水"}]})", "好", false, fail_line},
        {"index not failing", R"({"lines":[{"index":1,"text":"岩板耐磨防水更放心"}]})", "好", false, fail_line},
        {"malformed entries", R"({"lines":[7,{"index":"x","text":"岩板耐磨防水更放心"},{"index":0,"text":["a"]}]})",
         "好", false, "    ⚠ 模型返回的第 3 条格式不对，跳过"},
        {"failed request", "", "好", false, ""},
    };
    for (const auto& c : cases) {
        lines.clear();
        reply(first);
        if (c.redo.empty())
            srv.push(json_reply(Value{{"error", {{"message", "boom"}}}}, 400));
        else
            reply(c.redo);
        Value out = reference::rewrite_script(*client, shape, models::ProductProfile{}, "cn", log);
        // A rejected, misplaced or failed second answer leaves the first text and its issues in
        // place, so the caller can still see what is wrong with it.
        EXPECT_EQ(out[0]["text"], c.text0) << c.name;
        EXPECT_EQ(out[0]["issues"].empty(), c.cleared) << c.name;
        EXPECT_EQ(out[0]["claim"], "c0") << c.name;  // a redo without claim keeps the old one
        EXPECT_EQ(out[1]["text"], "马上来买") << c.name;
        EXPECT_EQ(out[2]["text"], "") << c.name;  // uncovered: empty, not redone
        EXPECT_TRUE(out[2]["issues"].empty()) << c.name;
        EXPECT_EQ(lines.front(), "    ⚠ 第 1 句：字数 1 不在 8-13") << c.name;
        if (c.last_line.empty())
            EXPECT_EQ(lines.back().rfind("    ⚠ 重写失败，保留上一版：", 0), 0u) << c.name << lines.back();
        else
            EXPECT_EQ(lines.back(), c.last_line) << c.name;
    }
}

TEST_F(ModelSuite, FirstPassNotesAndLenientIndexes) {
    Value shape = Value::array({shape_line(0, "参考句一", 4), shape_line(1, "参考句二", 4),
                                shape_line(2, "参考句三", 4), shape_line(3, "参考句四", 4)});
    reply(
        R"({"lines":[{"text":"位置零句"},{"index":"3","text":"全网第一加微信"},null,{"index":2.9,"text":"先一版"},{"index":2,"text":"后一版本"}]})");
    reply(R"({"lines":[]})");
    Value out = reference::rewrite_script(*client, shape, models::ProductProfile{}, "cn", log);
    EXPECT_EQ(out[0]["text"], "位置零句");
    EXPECT_EQ(out[1]["text"], "");
    EXPECT_EQ(out[2]["text"], "后一版本");
    EXPECT_EQ(out[3]["text"], "全网第一加微信");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "    ⚠ 模型返回的第 3 条格式不对，跳过");
    // Seven characters miss the 4-6 window and the wording rule adds its own note, joined in one
    // line. The prefix test leaves room for further notes after these two.
    EXPECT_EQ(lines[1].rfind("    ⚠ 第 4 句：字数 7 不在 4-6；「第一」类绝对化用语「全网第一」", 0), 0u) << lines[1];

    lines.clear();
    // The text has four characters, which fits the 4-6 window for a target of 2, and shares no
    // pair with the reference. Wording is therefore the one thing that could fail, and a single
    // reply is enough when it does not.
    reply(R"({"lines":[{"index":0,"text":"全网第一"}]})");
    reference::rewrite_script(*client, Value::array({shape_line(0, "好的", 2)}), models::ProductProfile{}, "intl", log);
    EXPECT_TRUE(lines.empty());  // no wording rules outside the domestic market

    reply("[1, 2]");
    // An answer that is not an object is an error here, whereas shot labelling turns the same
    // input into a warning.
    EXPECT_THROW(reference::rewrite_script(*client, shape, models::ProductProfile{}, "cn", log), std::exception);
}

TEST_F(ModelSuite, RequiredFacts) {
    Value shape = Value::array({Value{{"index", 0}, {"text", "一米只要九块九"}, {"start", 0.0}}});
    // An empty script has no facts to look for, so the fixed empty result comes back without a
    // request, as the count below confirms.
    EXPECT_EQ(json::to_line(reference::required_facts(client.get(), Value::array(), log)),
              R"({"slots": [], "must_ask": []})");
    EXPECT_EQ(srv.request_count(), 0u);

    struct Case {
        const char* name;
        std::string reply;
        std::string must_ask;
        std::vector<std::string> lines;
    };
    const std::string bad = " 条格式不对，跳过";
    // Empty values (an empty text, null, 0, false) are dropped without a warning before the list
    // is cut to four, so they use up no place. In the non-text case the warnings number 1, 1, 3:
    // the slots are checked first, then `must_ask`, each counted from one. A slot of kind "odd" is
    // no reason for a warning.
    const std::vector<Case> cases{
        {"six texts: first four",
         R"({"must_ask":["价格","规格","认证","时效","库存","物流"]})",
         R"(["价格", "规格", "认证", "时效"])",
         {"    这条模板需要你提供：价格 · 规格 · 认证 · 时效"}},
        {"empties dropped before the cut",
         R"({"must_ask":["价格","",null,0,false,"规格","认证","时效","库存"]})",
         R"(["价格", "规格", "认证", "时效"])",
         {"    这条模板需要你提供：价格 · 规格 · 认证 · 时效"}},
        {"non-text entries",
         R"({"must_ask":[5,"价格",{"a":1}],"slots":[1,{"index":0,"kind":"odd"}]})",
         R"(["价格"])",
         {"    ⚠ 模型返回的第 1" + bad, "    ⚠ 模型返回的第 1" + bad, "    ⚠ 模型返回的第 3" + bad,
          "    这条模板需要你提供：价格"}},
        {"none", R"({"slots":null})", "[]", {}},
        {"must_ask not a list", R"({"must_ask":"价格"})", "[]", {"    ⚠ 模型返回的第 1" + bad}},
    };
    for (const auto& c : cases) {
        lines.clear();
        reply(c.reply);
        Value r = reference::required_facts(client.get(), shape, log);
        EXPECT_EQ(json::to_line(r["must_ask"]), c.must_ask) << c.name;
        EXPECT_EQ(lines, c.lines) << c.name;
        // Whatever the model put into the slots, those that come back can be read as objects
        // without a further check.
        for (const auto& s : r["slots"]) EXPECT_TRUE(s.is_object()) << c.name;
    }
    Value req = srv.last().json();
    EXPECT_EQ(req["model"], "lite-x");
    EXPECT_EQ(req["max_tokens"], 900);
    EXPECT_EQ(req["temperature"], 0.2);
    EXPECT_EQ(req["messages"][0], ark::system(reference::FACTS_SYS));
    EXPECT_EQ(req["messages"][1]["content"][0]["text"], reference::FACTS_SCHEMA);
    // The start time of the shape is left out: the model receives the index and the text alone.
    EXPECT_EQ(req["messages"][1]["content"][1]["text"],
              "[\n {\n  \"index\": 0,\n  \"text\": \"一米只要九块九\"\n }\n]");

    reply(R"(["not", "an object"])");
    EXPECT_THROW(reference::required_facts(client.get(), shape, log), std::exception);
}
