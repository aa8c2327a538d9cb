// A reference ad's script cloned onto the cut's timing, the text captions
// show on screen and the choice of key clauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compose/compose_screen.hpp"
#include "knowledge/templates.hpp"
#include "model/models_edl.hpp"
#include "model/models_variant.hpp"
#include "reference/reference.hpp"
#include "services/ark.hpp"
#include "support/chat_standin.hpp"

namespace plinvar::compose {
namespace {

using json::Value;
using Lines = std::vector<std::string>;

// A cut of `seconds` in one clip, on template `tid`.
models::EDL cut(const std::string& tid, double seconds, const std::string& lang = "zh") {
    // Passing 0 seconds leaves the timeline empty, which is how a test asks for a cut without
    // clips. The one old caption shows afterwards whether the captions were replaced or kept.
    models::EDL e("p", "V001", tid);
    if (seconds > 0) e.timeline.emplace_back(0, "hook", "S1", "a.mp4", 0.0, seconds, 0.0);
    e.captions.emplace_back("旧字幕", 0.5, 2.0);
    e.output.language = lang;
    return e;
}

// One line of the reference script, with its start and length in the reference ad's own seconds,
// before any scaling to the cut.
Value shape_line(int index, const std::string& text, double start, double seconds) {
    return Value{{"index", index}, {"text", text}, {"start", start}, {"seconds", seconds}};
}

std::string clone_template(const std::string& id, const Value& script, const Value& total) {
    Value clone{{"script", script}};
    // A null total leaves the key out altogether, which is the case of a reference whose length is
    // not known.
    if (!total.is_null()) clone["total"] = total;
    return templates::register_template(
        Value{{"template_id", id}, {"name", id}, {"beats", Value::array()}, {"clone", clone}});
}

// Builds the model's answer with each index equal to the position in the list, so the texts match
// reference lines numbered from 0 in the same order.
Value rewrite_reply(const std::vector<std::string>& texts) {
    Value lines = Value::array();
    for (size_t i = 0; i < texts.size(); ++i)
        lines.push_back(Value{{"index", static_cast<int>(i)}, {"text", texts[i]}, {"claim", "卖点"}});
    return Value{{"lines", lines}};
}

struct CloneScript : ::testing::Test {
    plinvar::testing::ChatStandin chat;
    models::ProductProfile profile;
    Lines log;
    // Captures the fixture by pointer and appends to its log, so a test that makes several calls
    // has to clear the log between them.
    say::Log sink = [this](const std::string& l) { log.push_back(l); };
    CloneScript() { chat.set_fallback_empty(); }
    bool logged(const std::string& prefix) const {
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
};

TEST_F(CloneScript, LinesOnScaledReferenceTiming) {
    const Value script =
        Value::array({shape_line(0, "这个地板防水又耐磨", 4.0, 2.5), shape_line(1, "工厂直发价格实在", 18.0, 4.0),
                      shape_line(2, "现在下单马上发货", 21.0, 2.0), shape_line(3, "欢迎来厂里看看", 1.0, 1.0)});
    const std::string tid = clone_template("clone_scaled", script, 20.0);
    // Renderer-special characters stay as they are: escaping is the renderers' job.
    const std::string odd = "{价格}\\打'9折%:源头";
    chat.reply(rewrite_reply({"地板泡水也不怕变形", odd, "今天下单明天就发", "  "}));
    models::EDL e = cut(tid, 30.0);
    // Assert and not expect: after a refusal the old caption would still be in place and the
    // checks below would read the wrong texts.
    ASSERT_TRUE(apply_clone_script(e, &profile, chat.client.get(), sink));
    ASSERT_EQ(e.captions.size(), 2u);  // line 3 starts after the end, line 4 is blank
    EXPECT_EQ(e.captions[0].text, "地板泡水也不怕变形");
    EXPECT_EQ(e.captions[0].start, 6.0);
    EXPECT_EQ(e.captions[0].end, 9.75);
    EXPECT_EQ(e.captions[1].text, odd);
    EXPECT_EQ(e.captions[1].start, 27.0);
    EXPECT_EQ(e.captions[1].end, 30.0);  // cut at the cut's end
    for (const auto& c : e.captions) {
        // The spoken text is left empty here; condense_captions at the end of this test fills it
        // from the screen text. Run the other way round, the new lines would have no voice.
        EXPECT_EQ(c.voice_text, "");
        EXPECT_EQ(c.lang, "zh");
        EXPECT_EQ(c.style, "bold_bottom_safe");
    }
    EXPECT_EQ(e.provenance["cloned_script"], true);
    // The reported overlap is the highest over the three replies with text, including the one
    // dropped for starting too late, while the sentence count in the same line covers just the two
    // placed. The blank reply counts for neither.
    double worst = 0;
    const std::vector<std::pair<std::string, std::string>> pairs{{"地板泡水也不怕变形", "这个地板防水又耐磨"},
                                                                 {odd, "工厂直发价格实在"},
                                                                 {"今天下单明天就发", "现在下单马上发货"}};
    for (const auto& [n, r] : pairs) worst = std::max(worst, reference::echo_ratio(n, r));
    EXPECT_EQ(log.back(),
              "    ✍ 照参考片重写文案 2 句（和原片最高重合 " + std::to_string(static_cast<int>(worst * 100)) + "%）");

    // The screen text rule then voices the same texts unchanged.
    condense_captions(e);
    EXPECT_EQ(e.captions[1].text, odd);
    EXPECT_EQ(e.captions[1].voice_text, odd);
}

TEST_F(CloneScript, WithoutReferenceLengthTimesStayUnscaled) {
    const Value script = Value::array({shape_line(0, "地板防水", 4.0, 2.5), shape_line(1, "工厂直发", 9.5, 3.0)});
    const std::string tid = clone_template("clone_unscaled", script, Value());
    chat.reply(rewrite_reply({"泡水不怕", "源头直供"}));
    // The length is chosen so that the second line, from 9.5 to 12.5, keeps 0.3 s after being cut
    // at the end. The first keeps its reference times of 4.0 to 6.5 unscaled.
    models::EDL e = cut(tid, 9.8);
    ASSERT_TRUE(apply_clone_script(e, &profile, chat.client.get(), sink));
    ASSERT_EQ(e.captions.size(), 1u);  // the second is cut to 0.3 s and skipped
    EXPECT_EQ(e.captions[0].start, 4.0);
    EXPECT_EQ(e.captions[0].end, 6.5);
}

TEST_F(CloneScript, CasesThatKeepTheCaptions) {
    const Value script = Value::array({shape_line(0, "地板防水", 1.0, 2.0)});
    const std::string with_clone = clone_template("clone_keep", script, 10.0);
    // Built by hand because shape_line always writes an index, and this case needs a line without
    // one.
    const std::string no_index = clone_template(
        "clone_no_index", Value::array({Value{{"text", "地板防水"}, {"start", 1.0}, {"seconds", 2.0}}}), 10.0);
    const std::string empty_script = clone_template("clone_empty", Value::array(), 10.0);
    // A row switches off one thing at a time. A null script queues no answer, and a null warning
    // means that neither a success line nor a failure line may appear.
    struct Row {
        const char* name;
        std::string tid;
        bool client, profile;
        double seconds;
        std::function<void()> script;
        const char* warning;  // prefix of the only line logged, or null
    };
    // Has to outlive the rows, which keep a pointer into its characters.
    const std::string warn = "    ⚠ 照参考片重写文案失败（保留原文案）：";
    // Cases with nothing to clone or nothing to ask are passed over without a word, an unknown
    // template among them. A failing request and a script line without an index are reported as a
    // warning. No case lets an exception out.
    const std::vector<Row> rows{
        {"built-in template", templates::ids().front(), true, true, 10, nullptr, nullptr},
        {"unknown template", "no_such_tmpl", true, true, 10, nullptr, nullptr},
        {"empty script", empty_script, true, true, 10, nullptr, nullptr},
        {"no client", with_clone, false, true, 10, nullptr, nullptr},
        {"no profile", with_clone, true, false, 10, nullptr, nullptr},
        {"model fails", with_clone, true, true, 10, [this] { chat.fail(500); }, warn.c_str()},
        {"line without index", no_index, true, true, 10, nullptr, warn.c_str()},
        {"no clips", with_clone, true, true, 0, [this] { chat.reply(rewrite_reply({"泡水不怕"})); }, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share the fixture's log, and the warning rows count its lines.
        log.clear();
        if (r.script) r.script();
        models::EDL e = cut(r.tid, r.seconds);
        const models::EDL before = e;
        EXPECT_FALSE(
            apply_clone_script(e, r.profile ? &profile : nullptr, r.client ? chat.client.get() : nullptr, sink));
        // Compares the whole cut with the copy taken before the call, so a half-done change, such
        // as a provenance flag without new captions, would show up too.
        EXPECT_EQ(e, before);
        if (r.warning) {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].rfind(r.warning, 0), 0u) << log[0];
        } else {
            // Looks just for the two lines this feature writes and allows other lines, unlike the
            // warning rows, where the warning must be the sole line.
            EXPECT_FALSE(logged("    ✍") || logged("    ⚠ 照参考片"));
        }
    }
}

// ---- on-screen text ----

TEST(ScreenText, FollowMode) {
    struct Row {
        const char* voice;
        const char* text;
        const char* want_voice;
        const char* want_text;
        int counted;
    };
    // The spoken text wins over the screen text. An empty voice takes the trimmed screen text,
    // while a voice made of blanks is left as it is, and so is the text beside it. The count
    // covers changed screen text only: "X" with no voice gains one but counts 0, whereas " X "
    // loses its blanks and counts 1.
    const std::vector<Row> rows{
        {"A", "B", "A", "A", 1},
        {"", " X ", "X", "X", 1},
        {"", "X", "X", "X", 0},
        {"", "  ", "", "  ", 0},
        {" \u3000", "X", " \u3000", "X", 0},
        {"", "{a}\\b'c%d:e", "{a}\\b'c%d:e", "{a}\\b'c%d:e", 0},
    };
    for (const Row& r : rows) {
        models::EDL e("p", "V", "T");
        e.captions.emplace_back(r.text, 0.0, 1.0);
        e.captions.back().voice_text = r.voice;
        Lines log;
        // No client is passed and none is needed: in this mode no clause has to be chosen.
        EXPECT_EQ(condense_captions(e, nullptr, [&](const std::string& l) { log.push_back(l); }), r.counted) << r.text;
        EXPECT_EQ(e.captions[0].voice_text, r.want_voice) << r.text;
        EXPECT_EQ(e.captions[0].text, r.want_text) << r.text;
        // Only a rewrite is news: nothing changed says nothing.
        const Lines said = r.counted ? Lines{"    屏幕字跟着口播走（" + std::to_string(r.counted) +
                                             " 条）—— 渲染时按字号拆成几屏短句依次出现"}
                                     : Lines{};
        EXPECT_EQ(log, said) << r.text;
    }
    models::EDL none("p", "V", "T");
    Lines log;
    EXPECT_EQ(condense_captions(none, nullptr, [&](const std::string& l) { log.push_back(l); }), 0);
    EXPECT_EQ(log, Lines{}) << "no captions, nothing to split";
    // The calls above leave out the mode and so depend on this default.
    EXPECT_EQ(SCREEN_TEXT_MODE, "follow");
}

// 12 and 13 characters, and two more long lines.
const std::string TWELVE = "一二三四五六七八九十一二";
const std::string THIRTEEN = "源头工厂直发，价格实在，质量很好";  // 16 chars, 3 clauses
// 17 characters in two clauses of 9 and 7. With the 16 of the line before, this makes the 33 that
// the summary lines report.
const std::string LONG2 = "我们是做工程配电的，纯铜足米国标线";

models::EDL key_edl() {
    models::EDL e("p", "V", "T");
    // One caption that fits as it is and two that are too long, in this order, so that a test can
    // tell a caption's position from its position in the request.
    for (const auto& t : {TWELVE, THIRTEEN, LONG2}) e.captions.emplace_back(t, 0.0, 1.0);
    return e;
}

TEST(ScreenText, KeyModeThroughTheChatService) {
    plinvar::testing::ChatStandin chat;
    // One entry for each long line, not for each caption: the first belongs to the second caption.
    // Clause numbers start at 1, and the 3 points past the two clauses of the last line to show
    // that it is ignored.
    chat.reply(Value{{"picks", Value::array({Value::array({2}), Value::array({2, 3})})}});
    models::EDL e = key_edl();
    Lines log;
    const int changed = condense_captions(
        e, chat.client.get(), [&](const std::string& l) { log.push_back(l); }, "key");
    const auto bodies = chat.bodies();
    // Both long lines travel in a single request.
    ASSERT_EQ(bodies.size(), 1u);
    const Value& body = bodies[0];
    EXPECT_EQ(body["model"], "m-lite");
    EXPECT_EQ(body["max_tokens"], 400);
    EXPECT_EQ(body["temperature"], 0.1);
    EXPECT_EQ(body["messages"][0]["content"], KEY_SYS);
    // The lines are sent already split into clauses, so the model answers with numbers and cannot
    // bring in wording of its own. The 12-character caption is absent.
    EXPECT_EQ(
        plinvar::testing::ChatStandin::user_parts(body),
        (Lines{KEY_SCHEMA,
               "[[\"源头工厂直发\", \"价格实在\", \"质量很好\"], [\"我们是做工程配电的\", \"纯铜足米国标线\"]]"}));
    EXPECT_EQ(e.captions[0].text, TWELVE);  // 12 characters are shown whole
    EXPECT_EQ(e.captions[1].text, "价格实在");
    // Shortening touches the screen only; the full sentence stays as the spoken text.
    EXPECT_EQ(e.captions[1].voice_text, THIRTEEN);
    EXPECT_EQ(e.captions[2].text, "纯铜足米国标线");  // clause 3 does not exist
    EXPECT_EQ(changed, 2);
    // The picked clauses have 4 and 7 characters, hence 11. The caption shown whole is in neither
    // sum.
    EXPECT_EQ(log, (Lines{"    ✂ 屏幕字精简：2 条长字幕 33 字 → 11 字（只打口播里的核心词，和念的一致）"}));
}

TEST(ScreenText, KeyModeFallbacks) {
    struct Row {
        const char* name;
        std::function<void(plinvar::testing::ChatStandin&)> script;
        bool client;
        Lines log;
    };
    // Without the model the second caption falls back to its first clause of 6 characters, and the
    // third to one of 7, which makes 13.
    const std::string summary_all =
        "    ✂ 屏幕字精简：2 条长字幕 33 字 → 13 字（只打口播里的核心词，和念的一致），其中 2 条是从口播里直接切的";
    // A failed request or a reply of the wrong shape is logged and then replaced by clauses cut
    // from the voice. An empty list is a valid answer and brings no warning. With one entry for
    // two lines, the pick serves the first (4 characters) and the fallback the second (7), so 11
    // remain and one is reported as cut directly.
    const std::vector<Row> rows{
        {"no client", nullptr, false, {summary_all}},
        {"failed request", [](auto& c) { c.fail(500); }, true, {"    ⚠ 挑屏幕字失败，改用从口播里切：", summary_all}},
        {"picks true",
         [](auto& c) {
             c.reply(Value{{"picks", true}});
         },
         true,
         {"    ⚠ 挑屏幕字失败，改用从口播里切：", summary_all}},
        {"reply not an object",
         [](auto& c) { c.reply(Value::array({1})); },
         true,
         {"    ⚠ 挑屏幕字失败，改用从口播里切：", summary_all}},
        {"empty picks",
         [](auto& c) {
             c.reply(Value{{"picks", Value::array()}});
         },
         true,
         {summary_all}},
        {"one entry for two lines",
         [](auto& c) {
             c.reply(Value{{"picks", Value::array({Value::array({2})})}});
         },
         true,
         {"    ✂ 屏幕字精简：2 条长字幕 33 字 → 11 字（只打口播里的核心词，和念的一致），其中 1 条是从口播里直接切的"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        plinvar::testing::ChatStandin chat;
        if (r.script) r.script(chat);
        models::EDL e = key_edl();
        Lines log;
        condense_captions(
            e, r.client ? chat.client.get() : nullptr, [&](const std::string& l) { log.push_back(l); }, "key");
        ASSERT_EQ(log.size(), r.log.size());
        // The rows hold prefixes, because a warning goes on with the text of the error.
        for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].rfind(r.log[i], 0), 0u) << log[i];
        // Fallback keys: the clause with a selling-point word.
        EXPECT_EQ(e.captions[2].text, "纯铜足米国标线");
        EXPECT_EQ(e.captions[1].voice_text, THIRTEEN);
    }
    // Only lines of at most 12 characters: no request and no line in key mode.
    plinvar::testing::ChatStandin chat;
    models::EDL e("p", "V", "T");
    e.captions.emplace_back("短句", 0, 1);
    // Different from the screen text on purpose: the call still reports one change, though it
    // sends no request and writes no line.
    e.captions.back().voice_text = "换了";
    Lines log;
    EXPECT_EQ(condense_captions(
                  e, chat.client.get(), [&](const std::string& l) { log.push_back(l); }, "key"),
              1);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(chat.bodies().empty());
}

// ---- key clauses ----

TEST(KeyClauses, Clauses) {
    struct Row {
        std::string line;
        Lines want;
    };
    // Runs of separators give no empty clauses, and a line of nothing else gives an empty list.
    // Blanks, the wide one included, are trimmed at the ends but kept inside a clause. The ASCII
    // full stop splits even within a number, so "1.5" falls into two, while the wide colon does
    // not split.
    const std::vector<Row> rows{
        {"源头工厂，现货！", {"源头工厂", "现货"}},
        {"", {}},
        {"，。 ；\u3000", {}},
        {"1.5", {"1", "5"}},
        {"\u3000纯铜 足米\u3000、国标：好", {"纯铜 足米", "国标：好"}},
        {"a,,b", {"a", "b"}},
    };
    for (const Row& r : rows) EXPECT_EQ(_clauses(r.line), r.want) << r.line;
}

TEST(KeyClauses, KeyOk) {
    const std::string line = "一二三四五六七八九十，甲乙丙丁戊";
    struct Row {
        std::string key;
        bool ok;
    };
    // A key needs some text besides separators, at most 14 characters with the joining dot counted
    // (10 + 1 + 3 passes, 10 + 1 + 4 does not), and nothing that the line lacks. Pieces from both
    // sides of the comma may be joined by a dot or a blank.
    const std::vector<Row> rows{
        {"", false},
        {"·｜| ", false},
        {"一二三四五六七八九十·甲乙丙", true},     // 14 characters
        {"一二三四五六七八九十·甲乙丙丁", false},  // 15 characters
        {"一二三 甲乙", true},
        {"一二三·庚", false},
    };
    for (const Row& r : rows) EXPECT_EQ(_key_ok(r.key, line), r.ok) << r.key;
}

TEST(KeyClauses, KeyFromPicks) {
    // Three short clauses, so a joined pair stays well under the length limit and the rows test
    // nothing but how picks are read.
    const std::string line = "AAA，BBB，CCC";
    struct Row {
        Value picks;
        std::string want;
    };
    // At most two picks are kept, and they are joined in the order of the line, not of the model:
    // 3, 1, 2 keeps 3 and 1 and gives "AAA·CCC". Numbers outside 1 to 3 and repeats drop out.
    // Numeric strings, fractions (2.7 counts as 2), true (as 1) and a bare number are accepted;
    // null, other text and nested lists are ignored, and an empty result means no usable pick.
    const std::vector<Row> rows{
        {Value::array({3, 1}), "AAA·CCC"},
        {Value::array({3, 1, 2}), "AAA·CCC"},
        {Value::array({0, 4, 2}), "BBB"},
        {Value::array({2, 2}), "BBB"},
        {Value::array({"2"}), "BBB"},
        {Value::array({" +2 "}), "BBB"},
        {Value::array({2.7}), "BBB"},
        {Value(2), "BBB"},
        {Value::array({true}), "AAA"},
        {Value::array(), ""},
        {Value::array({nullptr}), ""},
        {Value::array({"x"}), ""},
        {Value::array({Value::array({1})}), ""},
    };
    for (const Row& r : rows) EXPECT_EQ(_key_from_picks(line, r.picks), r.want) << json::to_line(r.picks);
    // Joined too long: the model's first pick alone.
    EXPECT_EQ(_key_from_picks("一二三四五六七八，甲乙丙丁戊己庚辛壬", Value::array({2, 1})), "甲乙丙丁戊己庚辛壬");
    // One clause of 15 characters does not pass.
    EXPECT_EQ(_key_from_picks("一二三四五六七八九十甲乙丙丁戊，好", Value::array({1})), "");
}

TEST(KeyClauses, Fallback) {
    struct Row {
        std::string line;
        std::string want;
    };
    // After a core word, length decides, so 5 characters beat 3 and 4. Length does not win without
    // limit, though: the fourth line has clauses of 13 and 14 characters, and the shorter first
    // one is expected. A line without any clause comes back as it is, so a caption never loses its
    // text here.
    const std::vector<Row> rows{
        {"我们做了二十年的好地板，工厂直发", "工厂直发"},  // a core word beats a longer clause
        {"很好看，特别好看啊，真好看", "特别好看啊"},
        {"甲乙丙，丁戊己", "甲乙丙"},  // equally long: the earliest
        {"一二三四五六七八九十甲乙丙，一二三四五六七八九十甲乙丙丁", "一二三四五六七八九十甲乙丙"},
        {"，。", "，。"},
    };
    for (const Row& r : rows) EXPECT_EQ(_key_fallback(r.line), r.want) << r.line;
}

}  // namespace
}  // namespace plinvar::compose
