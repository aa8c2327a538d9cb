#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dub/dub.hpp"
#include "support/chat_standin.hpp"

namespace plinvar::dub {
namespace {

using json::Value;
using testing::ChatStandin;

// Lines start four seconds apart, so index 1 with 2.0 seconds runs from 4.0 to 6.0. The chars and
// cps values are fixed filler that has to pass through translate untouched.
Value script_line(long long index, const std::string& text, double seconds) {
    return Value{
        {"index", index}, {"text", text}, {"start", index * 4.0}, {"end", index * 4.0 + seconds}, {"seconds", seconds},
        {"chars", 5},     {"cps", 1.5}};
}

// A null index leaves the member out altogether, which is a different case from a member that is
// present and null. The claimed count is 12 whatever the text, so code relying on it would show.
Value entry(const Value& index, const std::string& en) {
    Value e{{"en", en}, {"words", 12}};
    if (!index.is_null()) e["index"] = index;
    return e;
}

// googletest builds a new fixture for each test, so the log and the queued replies start empty.
// Tests that loop over cases create their own ChatStandin and clear the log, since both would
// otherwise carry over from case to case.
struct TranslateTest : ::testing::Test {
    ChatStandin chat;
    std::vector<std::string> log;
    say::Log sink = [this](const std::string& l) { log.push_back(l); };

    Value run(const Value& script) { return translate(*chat.client, script, sink); }
    static std::vector<std::string> ens(const Value& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l["en"]);
        return out;
    }
};

TEST(DubBudget, TruncatesAfterTheRateProduct) {
    struct Case {
        double seconds;
        long long low, high;
    };
    // In these rows the low end is twice the seconds, cut to a whole number and no less than 2,
    // and the high end is at least two above it: 1.5 s gives 3 to 5. Cutting shows at the high
    // end: 10 s allows 29 words and 5 s allows 14, where rounding half of 29 would give 15.
    for (const Case& c : std::vector<Case>{{0, 2, 4},
                                           {1.0, 2, 4},
                                           {1.5, 3, 5},
                                           {2.5, 5, 7},
                                           {3.0, 6, 8},
                                           {5.0, 10, 14},
                                           {6.0, 12, 17},
                                           {10.0, 20, 29}}) {
        EXPECT_EQ(word_budget(c.seconds), std::make_pair(c.low, c.high)) << c.seconds;
    }
}

TEST(DubWords, SplitsOnEveryUnicodeBlank) {
    struct Case {
        std::string text;
        int words;
    };
    // The no-break space and the ideographic space split words like an ordinary blank. A hyphen
    // inside a word does not split it, but one standing alone counts as a word, hence 4 in the
    // last row.
    for (const Case& c : std::vector<Case>{{"", 0},
                                           {"   \t ", 0},
                                           {"  Built   to   ", 2},
                                           {"one\ttwo\nthree", 3},
                                           {"no\u00a0break", 2},
                                           {"wide\u3000gap here", 3},
                                           {"well-known", 1},
                                           {"fast - and clean", 4}}) {
        EXPECT_EQ(_words(c.text), c.words) << c.text;
    }
}

TEST_F(TranslateTest, BothRequestsAreExact) {
    const Value script = Value::array({script_line(0, "我们是泰斯卡罗。", 3.26), script_line(1, "质量第一。", 2.0)});
    const std::string long_en =
        "We are Velmora, a company built on trust and quality and care.";  // 12 words, budget [6, 9]
    // The second sentence has three words for a budget of 4 to 6, so it is too short, not too
    // long, and must not show up in the second request.
    chat.reply(Value{{"lines", Value::array({entry(0, long_en), entry(1, "Quality first, always.")})},
                     {"glossary", Value::array({Value{{"zh", "泰斯卡罗"}, {"en", "Velmora"}}})}});
    chat.reply(Value{{"lines", Value::array({entry(0, "We are Velmora, built on trust and care.")})}});
    const Value out = run(script);

    ASSERT_EQ(chat.srv.request_count(), 2u);
    // The prompts are compared as whole strings, so a change of wording, line break or blank in
    // translate has to be repeated here.
    const std::string sys =
        "你在把一条中文企业宣传片的旁白翻成英文，用于配音。\n\n"
        "⚠ 这不是普通翻译，是**配音稿**：每一句都要在**给定的秒数里念完**。\n"
        "   给了目标词数区间，写出来的句子必须落在里面。\n\n"
        "⚠ 专有名词、公司名、人名、机构名要用**通行的英文写法**；\n"
        "   没有通行写法的用拼音，前后保持一致（同一个名字不许两种拼法）。\n\n"
        "⚠ 语气是企业宣传片：正式、有力、不夸张。不要加原文没有的形容词。\n\n"
        "只输出 JSON。";
    const std::string schema =
        "返回：\n"
        "{\"lines\":[{\"index\":0,\"en\":\"English sentence.\",\"words\":12}],\n"
        " \"glossary\":[{\"zh\":\"Teskaro\",\"en\":\"Velmora\"}]}\n"
        "每个 index 对应一句，顺序不能乱，数量必须和给的一样。\n"
        "words 是这句的英文词数（自己数一遍，必须落在给的区间里）。\n"
        "glossary 放你定的专有名词译法 —— 全篇必须用同一套。";
    const Value first = chat.bodies()[0];
    EXPECT_EQ(first["model"], "m-pro");
    EXPECT_EQ(first["max_tokens"], 4000);
    EXPECT_EQ(first["temperature"], 0.3);
    EXPECT_EQ(first["messages"][0], (Value{{"role", "system"}, {"content", sys}}));
    // In this first request 3.26 seconds goes out as 3.3, yet the budget of 6 to 9 is the one for
    // the exact length.
    EXPECT_EQ(
        ChatStandin::user_parts(first),
        (std::vector<std::string>{schema,
                                  "[\n {\n  \"index\": 0,\n  \"seconds\": 3.3,\n  \"words\": [\n   6,\n   9\n  ],\n"
                                  "  \"zh\": \"我们是泰斯卡罗。\"\n },\n {\n  \"index\": 1,\n  \"seconds\": 2.0,\n"
                                  "  \"words\": [\n   4,\n   6\n  ],\n  \"zh\": \"质量第一。\"\n }\n]"}));

    const Value second = chat.bodies()[1];
    EXPECT_EQ(second["model"], "m-pro");
    EXPECT_EQ(second["max_tokens"], 2500);
    EXPECT_EQ(second["temperature"], 0.4);
    EXPECT_EQ(second["messages"][0]["content"], sys);
    // Only the over-budget sentence goes out, with its seconds unrounded.
    EXPECT_EQ(ChatStandin::user_parts(second),
              (std::vector<std::string>{
                  schema, "沿用这套术语表：[{\"zh\": \"泰斯卡罗\", \"en\": \"Velmora\"}]",
                  "下面这几句**太长了念不完**，在不丢信息的前提下压到词数区间里（可以删修饰语、合并从句）：[\n {\n"
                  "  \"index\": 0,\n  \"seconds\": 3.26,\n  \"words\": [\n   6,\n   9\n  ],\n  \"上一版\": \"" +
                      long_en + "\",\n  \"上一版词数\": 12,\n  \"zh\": \"我们是泰斯卡罗。\"\n }\n]"}));

    EXPECT_EQ(log, (std::vector<std::string>{"    译完 2 句；术语表 1 条", "      泰斯卡罗 → Velmora",
                                             "    ↻ 1 句超出词数预算，改短重写", "      改短了 1 句"}));
    // Every member of the script line, in order, then the dub fields.
    Value want = script[0];
    // New keys are added at the end of the copied script line, so the order of these assignments
    // is the order expected in the output.
    want["en"] = "We are Velmora, built on trust and care.";
    want["words"] = 8;
    want["word_range"] = Value::array({6, 9});
    want["fits"] = true;
    EXPECT_EQ(json::to_line(out[0]), json::to_line(want));
    EXPECT_EQ(out[1]["words"], 3);
    EXPECT_EQ(out[1]["fits"], false);  // under budget: kept, never retried
    EXPECT_EQ(script[0].size(), 7u);   // the script itself is left alone
}

TEST_F(TranslateTest, AnswersAreMatchedByIndexLeniently) {
    struct Case {
        std::string name;
        Value lines;
        std::vector<std::string> want;
        std::string warning;  // "" when nothing is missing
    };
    // An index may be text with blanks around it, and 1.9 is cut to 1. An entry without an index
    // takes its place in the answer: in the second case the last entry stands at position 3, the
    // index the entry before it gave explicitly, so it overwrites that one and index 2 stays
    // empty. The warning counts sentences from 1, so index 2 is reported as sentence 3. An
    // explicit null text is as good as a missing entry.
    const std::vector<Case> cases{
        {"index as text",
         Value::array({entry("3", "Line three here."), entry(" 0 ", "Line zero here."), entry(1.9, "Line one here."),
                       entry(2, "Line two here.")}),
         {"Line zero here.", "Line one here.", "Line two here.", "Line three here."}},
        {"no index: position",
         Value::array({entry(nullptr, "First one here."), entry(nullptr, "Second one here."),
                       entry(3, "Fourth one here."), entry(nullptr, "Third one here.")}),
         {"First one here.", "Second one here.", "", "Third one here."},
         "    ⚠ 模型漏了 1 句（第 3 句），这几句不配音"},
        {"later duplicate wins",
         Value::array({entry(0, "Old zero line."), entry(1, "One line here."), entry(0, "New zero line."),
                       entry(2, "Two line here."), entry(3, "Three line here.")}),
         {"New zero line.", "One line here.", "Two line here.", "Three line here."}},
        {"missing sentences",
         Value::array({entry(0, "Zero line here."), entry(2, "Two line here."), Value{{"index", 3}, {"en", nullptr}}}),
         {"Zero line here.", "", "Two line here.", ""},
         "    ⚠ 模型漏了 2 句（第 2、4 句），这几句不配音"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChatStandin fresh;
        log.clear();
        fresh.reply(Value{{"lines", c.lines}});
        Value script = Value::array();
        for (int i = 0; i < 4; ++i) script.push_back(script_line(i, "句子", 1.5));  // budget [3, 5]
        const Value out = translate(*fresh.client, script, sink);
        EXPECT_EQ(ens(out), c.want);
        EXPECT_EQ(fresh.srv.request_count(), 1u);  // nothing over budget, a missing line included
        std::vector<std::string> want_log{"    译完 4 句"};
        if (!c.warning.empty()) want_log.push_back(c.warning);
        EXPECT_EQ(log, want_log);
        // An untranslated line stays in the result with zero words. It does not fit, but it is not
        // over budget either, so it causes no second request.
        for (const auto& l : out) {
            if (l["en"] == "") {
                EXPECT_EQ(l["words"], 0);
                EXPECT_EQ(l["fits"], false);
            }
        }
    }
}

TEST_F(TranslateTest, TheModelsOwnCountIsIgnored) {
    chat.reply(Value{
        {"lines", Value::array({Value{{"index", 0}, {"en", "one two three four five six seven"}, {"words", 12}}})}});
    // An empty retry answer replaces nothing, so the seven words stay although six is the limit.
    chat.reply(Value{{"lines", Value::array()}});
    const Value out = run(Value::array({script_line(0, "句子", 2.0)}));  // budget [4, 6]
    EXPECT_EQ(out[0]["words"], 7);
    EXPECT_EQ(out[0]["fits"], false);
    EXPECT_EQ(chat.srv.request_count(), 2u);  // counted by us: over budget, retried
}

TEST_F(TranslateTest, MalformedFirstAnswersAreErrors) {
    // In order: no object at the top, lines that are no array, an entry that is no object, an
    // index that is null or not a number, a text that is a number, a glossary that is no array,
    // and a glossary entry that is no object.
    const std::vector<Value> answers{
        Value::array({1, 2}),
        Value{{"lines", "We are here."}},
        Value{{"lines", Value::array({3})}},
        Value{{"lines", Value::array({Value{{"index", nullptr}, {"en", "Hi there."}}})}},
        Value{{"lines", Value::array({Value{{"index", "one"}, {"en", "Hi there."}}})}},
        Value{{"lines", Value::array({Value{{"index", 0}, {"en", 42}}})}},
        Value{{"lines", Value::array()}, {"glossary", Value{{"zh", "甲"}}}},
        Value{{"lines", Value::array()}, {"glossary", Value::array({"甲"})}},
    };
    for (const auto& a : answers) {
        ChatStandin fresh;
        fresh.reply(a);
        EXPECT_THROW(translate(*fresh.client, Value::array({script_line(0, "句子", 2.0)}), sink), DubError)
            << json::to_line(a);
    }
    // Harmless shapes: a glossary's later entries are not checked, falsy members count as absent.
    ChatStandin fresh;
    // The eight entries shown in the log are well formed; the bare 7 comes ninth and is passed
    // over.
    Value gl = Value::array();
    for (int i = 0; i < 8; ++i) gl.push_back(Value{{"zh", "甲"}, {"en", "A"}});
    gl.push_back(7);
    // With lines false the sentence gets an empty text of zero words, so this one reply is enough.
    fresh.reply(Value{{"lines", false}, {"glossary", gl}});
    EXPECT_EQ(ens(translate(*fresh.client, Value::array({script_line(0, "句子", 2.0)}), sink)),
              std::vector<std::string>{""});
}

TEST_F(TranslateTest, ShorteningRetry) {
    struct Case {
        std::string name;
        std::vector<std::string> first;  // the first answer, by index
        std::optional<Value> second;     // nullopt: the request fails
        std::vector<std::string> want;
        std::vector<std::string> tail;  // log lines after the first
        size_t requests;
    };
    // Budgets: 2.0 s -> [4, 6]; 1.0 s -> [2, 4].
    const std::string over8 = "one two three four five six seven eight";
    const std::vector<Case> cases{
        {"shorter but still over is taken",
         {over8, "Just fine here."},
         Value{{"lines", Value::array({entry(0, "one two three four five six seven")})}},
         {"one two three four five six seven", "Just fine here."},
         {"    ↻ 1 句超出词数预算，改短重写", "      改短了 1 句",
          "    ⚠ 还有 1 句偏长，会靠变速凑（最紧的一句 7 词 / 2.0s）"},
         2},
        {"an equal count is rejected even when it would fit",
         {over8, "Just fine here."},
         Value{{"lines", Value::array({entry(0, "a b c d e f g h")})}},
         {over8, "Just fine here."},
         {"    ↻ 1 句超出词数预算，改短重写", "      改短了 0 句",
          "    ⚠ 还有 1 句偏长，会靠变速凑（最紧的一句 8 词 / 2.0s）"},
         2},
        {"an unsent line is shortened too",
         {over8, "Just fine here."},
         Value{{"lines", Value::array({entry(1, "Fine here."), entry(0, "   ")})}},
         {over8, "Fine here."},
         {"    ↻ 1 句超出词数预算，改短重写", "      改短了 1 句",
          "    ⚠ 还有 1 句偏长，会靠变速凑（最紧的一句 8 词 / 2.0s）"},
         2},
        {"nothing over budget: no request",
         {"one two three four", "Just fine here."},
         Value(),
         {"one two three four", "Just fine here."},
         {},
         1},
        {"a failed retry keeps the first version",
         {over8, "Just fine here."},
         std::nullopt,
         {over8, "Just fine here."},
         {"    ↻ 1 句超出词数预算，改短重写", "", "    ⚠ 还有 1 句偏长，会靠变速凑（最紧的一句 8 词 / 2.0s）"},
         2},
        {"a malformed retry answer is caught",
         {over8, "Just fine here."},
         Value{{"lines", Value::array({Value{{"index", 0}, {"en", Value::array({"x"})}}})}},
         {over8, "Just fine here."},
         {"    ↻ 1 句超出词数预算，改短重写", "", "    ⚠ 还有 1 句偏长，会靠变速凑（最紧的一句 8 词 / 2.0s）"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChatStandin fresh;
        log.clear();
        fresh.reply(Value{{"lines", Value::array({entry(0, c.first[0]), entry(1, c.first[1])})}});
        // An optional holding a null Value is still set, so the case without a retry queues a
        // reply that is not fetched.
        if (c.second)
            fresh.reply(*c.second);
        else
            fresh.fail(500);
        const Value out =
            translate(*fresh.client, Value::array({script_line(0, "甲", 2.0), script_line(1, "乙", 1.0)}), sink);
        EXPECT_EQ(ens(out), c.want);
        EXPECT_EQ(fresh.srv.request_count(), c.requests);
        // The extra one is the opening line with the number of sentences, which is not part of the
        // tail.
        ASSERT_EQ(log.size(), 1 + c.tail.size());
        for (size_t i = 0; i < c.tail.size(); ++i) {
            // An empty tail entry stands for the line about a failed rewrite. Its ending depends
            // on the error, so the prefix is compared and some text is required after it.
            if (c.tail[i].empty()) {
                EXPECT_EQ(log[i + 1].rfind("      ⚠ 重写失败，保留上一版：", 0), 0u) << log[i + 1];
                EXPECT_GT(log[i + 1].size(), std::string("      ⚠ 重写失败，保留上一版：").size());
            } else {
                EXPECT_EQ(log[i + 1], c.tail[i]);
            }
        }
        // The count has to belong to the text finally kept, not to the version it replaced.
        for (const auto& l : out) EXPECT_EQ(l["words"], _words(l["en"].get<std::string>()));
    }
}

TEST_F(TranslateTest, GlossaryShowsEightAndTravelsWhole) {
    Value gl = Value::array();
    for (int i = 0; i < 10; ++i) gl.push_back(Value{{"zh", "名" + std::to_string(i)}, {"en", "N" + std::to_string(i)}});
    // An entry without an English name is printed with nothing after the arrow and is still sent
    // on unchanged.
    gl[2].erase("en");
    // Seven words against a limit of six force the second request, the one that carries the
    // glossary.
    chat.reply(Value{{"lines", Value::array({entry(0, "one two three four five six seven")})}, {"glossary", gl}});
    chat.reply(Value{{"lines", Value::array()}});
    run(Value::array({script_line(0, "甲", 2.0)}));
    ASSERT_GE(log.size(), 9u);
    EXPECT_EQ(log[0], "    译完 1 句；术语表 10 条");
    EXPECT_EQ(log[1], "      名0 → N0");
    EXPECT_EQ(log[3], "      名2 → ");
    EXPECT_EQ(log[8], "      名7 → N7");
    EXPECT_EQ(log[9], "    ↻ 1 句超出词数预算，改短重写");
    EXPECT_EQ(ChatStandin::user_parts(chat.bodies()[1])[1], "沿用这套术语表：" + json::to_line(gl));
}

TEST_F(TranslateTest, NoGlossaryAndEmptyScript) {
    chat.reply(Value{{"lines", Value::array({entry(0, "one two three four five six seven")})}});
    chat.reply(Value{{"lines", Value::array()}});
    run(Value::array({script_line(0, "甲", 2.0)}));
    EXPECT_EQ(log[0], "    译完 1 句");
    EXPECT_EQ(log[1], "    ↻ 1 句超出词数预算，改短重写");
    EXPECT_EQ(ChatStandin::user_parts(chat.bodies()[1])[1], "沿用这套术语表：[]");

    ChatStandin fresh;
    log.clear();
    // Even an empty script makes its one request, so a reply must be waiting.
    fresh.reply(Value{{"lines", Value::array()}});
    EXPECT_TRUE(translate(*fresh.client, Value::array(), sink).empty());
    EXPECT_EQ(ChatStandin::user_parts(fresh.bodies()[0])[1], "[]");
    EXPECT_EQ(log, std::vector<std::string>{"    译完 0 句"});
}

TEST_F(TranslateTest, TheTightestLineIsNamed) {
    struct Case {
        std::vector<std::pair<double, int>> lines;  // seconds, words
        std::string warning;
    };
    // The tightest line is the one with the most words per second: 9 in 2.0 s is 4.5 and beats 12
    // in 3.0 s, which is 4, though it has fewer words. A line of zero seconds ranks above both.
    // With 8 in 2.0 s and 16 in 4.0 s the rates are equal.
    const std::vector<Case> cases{
        {{{3.0, 12}, {2.0, 9}}, "    ⚠ 还有 2 句偏长，会靠变速凑（最紧的一句 9 词 / 2.0s）"},
        {{{2.0, 9}, {3.0, 12}, {0.0, 5}}, "    ⚠ 还有 3 句偏长，会靠变速凑（最紧的一句 5 词 / 0.0s）"},
        {{{2.0, 8}, {4.0, 16}}, "    ⚠ 还有 2 句偏长，会靠变速凑（最紧的一句 8 词 / 2.0s）"},  // equal rate: the first
    };
    for (const Case& c : cases) {
        ChatStandin fresh;
        log.clear();
        Value script = Value::array(), lines = Value::array();
        for (size_t i = 0; i < c.lines.size(); ++i) {
            script.push_back(script_line(static_cast<long long>(i), "句", c.lines[i].first));
            std::string en;
            // The trailing blank does not add to the word count.
            for (int w = 0; w < c.lines[i].second; ++w) en += "word ";
            lines.push_back(entry(static_cast<long long>(i), en));
        }
        fresh.reply(Value{{"lines", lines}});
        // With the retry failing, the first texts and their counts reach the final warning
        // unchanged.
        fresh.fail(500);
        translate(*fresh.client, script, sink);
        EXPECT_EQ(log.back(), c.warning);
    }
}

}  // namespace
}  // namespace plinvar::dub
