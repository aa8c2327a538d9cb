// Call-to-action clean-up with the closing line, and the advertising-law
// wording repair (model rewrite through a stand-in chat server, then removal).
#include <gtest/gtest.h>

#include "chat_reply.hpp"
#include "compose/compose_text.hpp"
#include "model/models_edl.hpp"
#include "services/ark.hpp"
#include "support/standin_server.hpp"

namespace plinvar::compose {
namespace {

using json::Value;
using plinvar::testing::json_reply;
using plinvar::testing::StandinServer;
using testing::completion;
using V = std::vector<std::string>;

// Each row checks two entry points: strip_cta_clauses for the cleaned text and _strip_cta for
// whether a clause was taken out. Text is judged clause by clause, so "品质好，备受关注" loses its second
// half and the comma left at the end becomes a full stop. The English rows pin that ASCII commas,
// doubled marks and dots stay as written when nothing is removed.
TEST(StripCta, Lines) {
    struct Case {
        // std::nullopt stands for a missing text and must give the same empty result as blanks.
        std::optional<std::string> in;
        std::string want;
        // Stays false when just punctuation was repaired, as in "买它，" to "买它。", because
        // finalize_cta's count depends on telling the two kinds of change apart.
        bool removed;
    };
    const std::vector<Case> cases{
        {"欢迎来厂参观，私信我", "", true},
        {"品质好，备受关注", "品质好。", true},
        {"价格3.5元欢迎咨询", "", true},  // the price is not cut at its decimal point
        {"价格3.5元，欢迎咨询", "价格3.5元。", true},
        {"买它，", "买它。", false},
        {"！好的", "好的", false},
        {"好！！", "好！", false},
        {"关注我，持续分享行业干货。", "持续分享行业干货。", true},
        {"  ", "", false},
        {std::nullopt, "", false},
        {"Wow!! It really works...", "Wow!! It really works...", false},
        {"Soft, light,", "Soft, light,", false},
        {"v2.5 is here. Really.", "v2.5 is here. Really.", false},
        {"Great grip. 关注我们", "Great grip.", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_cta_clauses(c.in), c.want) << c.in.value_or("(none)");
        EXPECT_EQ(_strip_cta(c.in.value_or("")).second, c.removed) << c.in.value_or("(none)");
    }
}

// A numbered variant picks ending (number - 1) mod 4: V004 gives 3 and V005 wraps to 0. V000 must
// give 3, so the remainder of -1 has to be brought up into range, which C++ % alone does not do.
// The long row of nines exceeds 64 bits, yet still needs the right remainder: 98 mod 4 is 2.
// Without a number, clone_take is used directly as a zero-based index, given as a number or as
// digits, with 0 when it is empty or absent.
TEST(PickEnding, ByVariantNumberOrCloneTake) {
    struct Case {
        std::string variant;
        Value take;
        size_t want;
    };
    const std::vector<Case> cases{
        {"V001", nullptr, 0}, {"V004", nullptr, 3},
        {"V005", nullptr, 0}, {"V012", nullptr, 3},
        {"V000", nullptr, 3}, {"Vx", 2, 2},
        {"Vx", nullptr, 0},   {"Vx", "3", 3},
        {"Vx", "", 0},        {"V99999999999999999999999", nullptr, 2},
    };
    for (const auto& c : cases) {
        models::EDL e("p", c.variant, "t");
        if (!c.take.is_null()) e.provenance["clone_take"] = c.take;
        EXPECT_EQ(pick_ending(e), CTA_ENDINGS[c.want]) << c.variant << " " << c.take;
    }
    // A clone_take that is text but not a number is an error rather than a silent fall back to the
    // first ending.
    models::EDL e("p", "Vx", "t");
    e.provenance["clone_take"] = "abc";
    EXPECT_THROW(pick_ending(e), std::invalid_argument);
}

// A Chinese ad whose picture runs `picture` seconds.
models::EDL zh_edl(double picture, std::vector<models::Caption> caps) {
    // Variant V002 makes pick_ending choose index 1, which is why the tests below expect
    // CTA_ENDINGS[1].
    models::EDL e("p", "V002", "t");
    e.output.language = "zh";
    e.timeline = {models::Clip(0, "hook", "S001", "a.mp4", 0.0, picture, 0.0)};
    e.captions = std::move(caps);
    return e;
}

// An empty voice means the caption has no separate spoken line, so the clean-up has just the shown
// text to work from.
models::Caption cap(std::string text, double start, double end, std::string voice = "",
                    std::string style = "bold_bottom_safe") {
    models::Caption c(std::move(text), start, end);
    c.voice_text = std::move(voice);
    c.style = std::move(style);
    return c;
}

// The captions are deliberately out of time order. The closing line must start after the latest
// end, 27.35, which belongs to the third caption, while its style comes from the fourth, the last
// in the list.
TEST(FinalizeCta, CleansAndAppendsTheClosingLine) {
    auto e = zh_edl(40.0,
                    {cap("关注我", 0.0, 3.0, "关注我，地板耐磨"), cap("纹理清晰", 3.0, 6.0, "纹理很清晰，欢迎来厂参观"),
                     cap("买它，", 20.0, 27.35, "", "big"), cap("三层实木", 6.0, 9.0, "", "last_style")});
    V log;
    int n = finalize_cta(e, [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(n, 2);  // "买它，" only changed its punctuation
    ASSERT_EQ(e.captions.size(), 5u);
    EXPECT_EQ(e.captions[0].text, "地板耐磨");  // shown text held a listed word
    EXPECT_EQ(e.captions[0].voice_text, "地板耐磨");
    EXPECT_EQ(e.captions[1].text, "纹理清晰");  // shown text differs and is clean: kept
    // Removing the invitation leaves a trailing comma, which is turned into a full stop; the first
    // caption's remainder had no trailing mark and gains none.
    EXPECT_EQ(e.captions[1].voice_text, "纹理很清晰。");
    EXPECT_EQ(e.captions[2].text, "买它。");
    const auto& closing = e.captions[4];
    EXPECT_EQ(closing.text, CTA_ENDINGS[1]);
    EXPECT_EQ(closing.voice_text, CTA_ENDINGS[1]);
    // The closing line starts 0.2 s after the latest caption end (27.35 + 0.2) and lasts 2.8 s
    // when there is room, giving 30.35.
    EXPECT_EQ(closing.start, 27.55);
    EXPECT_EQ(closing.end, 30.35);
    EXPECT_EQ(closing.style, "last_style");  // from the caption last in the list
    EXPECT_EQ(closing.lang, "zh");
    EXPECT_EQ(e.provenance["cta"], CTA_ENDINGS[1]);
    EXPECT_EQ(log, V{"    ✂ 删掉号召 / 邀请小句 2 处（结尾统一处理，正文一个不留）"});
}

// With a 28 s picture and speech ending at 26.0, the closing line runs 26.2 to 28.0 and is simply
// shorter. Ending at 27.35 would leave it 0.45 s, so it takes the last 2.8 s instead, from 25.2,
// and the earlier caption is cut there. If that caption began at 25.0, just 0.2 s of it would
// remain, so it is removed.
TEST(FinalizeCta, ClosingLineStaysInsideThePicture) {
    struct Case {
        double picture;
        double last_start, last_end;
        double want_start, want_end, want_last_end;
        // Counts the closing line too, so 1 means the original caption was dropped and
        // want_last_end is not checked.
        size_t want_count;
    };
    const std::vector<Case> cases{
        {40.0, 20.0, 27.35, 27.55, 30.35, 27.35, 2},  // room enough
        {28.0, 20.0, 26.0, 26.2, 28.0, 26.0, 2},      // shorter closing line, nothing moves
        {28.0, 20.0, 27.35, 25.2, 28.0, 25.2, 2},     // the caption before it gives way
        {28.0, 25.0, 27.35, 25.2, 28.0, 0.0, 1},      // too little of it would be left: dropped
    };
    for (const auto& c : cases) {
        auto e = zh_edl(c.picture, {cap("地板很耐磨", c.last_start, c.last_end)});
        finalize_cta(e);
        ASSERT_EQ(e.captions.size(), c.want_count) << c.picture << " " << c.last_end;
        const auto& closing = e.captions.back();
        EXPECT_EQ(closing.start, c.want_start);
        EXPECT_EQ(closing.end, c.want_end);
        if (c.want_count == 2) {
            EXPECT_EQ(e.captions[0].end, c.want_last_end);
        }
        EXPECT_LE(closing.end, e.duration());
    }
}

// Two ways to end up without a closing line: the ad is not Chinese, so its captions are left
// untouched, or the clean-up removes the last remaining caption. Both record "none" in provenance.
TEST(FinalizeCta, NonChineseAdsAndEmptyResults) {
    models::EDL en("p", "V001", "t");
    en.output.language = "en";
    en.timeline = {models::Clip(0, "hook", "S001", "a.mp4", 0.0, 10.0, 0.0)};
    en.captions = {cap("Wow!! It works...", 0.0, 3.0), cap("Light, strong,", 3.0, 6.0)};
    V log;
    EXPECT_EQ(finalize_cta(en, [&](const std::string& l) { log.push_back(l); }), 0);
    ASSERT_EQ(en.captions.size(), 2u);
    EXPECT_EQ(en.captions[0].text, "Wow!! It works...");
    EXPECT_EQ(en.captions[1].text, "Light, strong,");
    EXPECT_EQ(en.provenance["cta"], "none");
    EXPECT_EQ(log, V{"    · 非中文广告（en），不加中文结尾句"});

    // Both clauses are calls to action, so the caption vanishes. It still counts as one change,
    // but no closing line is added to an ad with no captions left.
    auto all_gone = zh_edl(10.0, {cap("欢迎来厂参观，私信我", 0.0, 3.0)});
    EXPECT_EQ(finalize_cta(all_gone), 1);
    EXPECT_TRUE(all_gone.captions.empty());
    EXPECT_EQ(all_gone.provenance["cta"], "none");
}

// ---- advertising-law wording ----

struct ComplianceTest : ::testing::Test {
    // Declared before client so that it is destroyed after it; the client points at this server's
    // URL.
    StandinServer srv;
    std::unique_ptr<ark::ArkClient> client;
    V log;
    // Captures this, so the messages of one test gather in log in the order they were sent.
    say::Log sink = [this](const std::string& l) { log.push_back(l); };
    void SetUp() override {
        client = std::make_unique<ark::ArkClient>("k", srv.url(), 5, 1);
        client->model_pro = "pro-model";
        client->model_lite = "lite-model";
    }
    // Wording is enforced for market mode "cn", so tests start from that and change the mode to
    // show the exemption. No timeline is set, as these checks concern captions alone.
    static models::EDL cn(std::vector<models::Caption> caps) {
        models::EDL e("p", "V001", "t");
        e.output.market_mode = "cn";
        e.output.language = "zh";
        e.captions = std::move(caps);
        return e;
    }
    // Queues one chat reply whose content is itself JSON text, {"lines": [...]}. Call it once per
    // expected request, in the order the attempts will be made.
    void reply_lines(const Value& lines) { srv.push(json_reply(completion(json::to_line(Value{{"lines", lines}})))); }
};

// A client is passed in both cases, so a request count of zero proves that the market check and
// the word check come before any model call.
TEST_F(ComplianceTest, NothingToDo) {
    auto intl = cn({cap("全网第一的地板", 0, 2)});
    intl.output.market_mode = "intl";
    EXPECT_EQ(enforce_compliance(intl, client.get(), sink), 0);
    auto clean = cn({cap("最近很多人在问", 0, 2)});  // 最近 is allowed
    EXPECT_EQ(enforce_compliance(clean, client.get(), sink), 0);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(srv.request_count(), 0u);
    EXPECT_EQ(intl.captions[0].text, "全网第一的地板");
}

// The line sent for a caption is its spoken text if it has one, otherwise its shown text. The
// fourth caption shows this: the ban is in the shown "唯一的选择", but "真正耐用" is what goes to the
// model. The clean third caption is not sent, so the replies must be matched back to captions 0, 1
// and 3.
TEST_F(ComplianceTest, ModelRewriteRequestAndWriteBack) {
    auto e = cn({cap("这款地板最好用", 0, 2), cap("三层实木", 2, 4, "三层实木，全网第一"), cap("纹理清晰", 4, 6),
                 cap("唯一的选择", 6, 8, "真正耐用")});
    reply_lines(Value::array({"这款地板很好用", "三层实木，人气爆款", "这是热门的选择"}));
    EXPECT_EQ(enforce_compliance(e, client.get(), sink), 3);

    const Value body = srv.last().json();
    EXPECT_EQ(body["model"], "lite-model");
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_tokens"], 900);
    // The banned words are listed in sorted order, not in the order met: 最好 occurs in the first
    // caption yet comes last. The lines travel as a JSON array with the Chinese characters
    // unescaped.
    const Value want_msgs = Value::array(
        {Value{{"role", "system"}, {"content", COMPLY_SYS}},
         Value{{"role", "user"},
               {"content",
                Value::array({Value{{"type", "text"}, {"text", COMPLY_SCHEMA}},
                              Value{{"type", "text"}, {"text", "踩线的词：全网第一、唯一、最好"}},
                              Value{{"type", "text"},
                                    {"text", "[\"这款地板最好用\", \"三层实木，全网第一\", \"真正耐用\"]"}}})}}});
    EXPECT_EQ(body["messages"], want_msgs);

    EXPECT_EQ(e.captions[0].text, "这款地板很好用");
    EXPECT_EQ(e.captions[1].text, "三层实木");  // the ban was only in the spoken line
    EXPECT_EQ(e.captions[1].voice_text, "三层实木，人气爆款");
    EXPECT_EQ(e.captions[3].text, "这是热门的选择");  // the ban was in the shown text
    EXPECT_EQ(e.captions[3].voice_text, "这是热门的选择");
    EXPECT_EQ(log, (V{"    ⚠ 3 句踩了《广告法》禁用词：全网第一、唯一、最好 —— 渲染前先改掉，不等质检",
                      "    ✓ 3 句已改写，不再踩线"}));
}

// The first reply has one line for three captions, so it is rejected without being applied. The
// second has the right count but still contains banned words, and after two attempts the words are
// cut out: "这款地板最好也最大气" loses 最好 and 最大. The return value of 3 includes the two captions that were
// dropped.
TEST_F(ComplianceTest, FailedRewritesFallBackToRemoval) {
    // wrong count, then lines still banned (three, two shown)
    auto e = cn({cap("这款地板最好也最大气", 0, 2), cap("全网第一！", 2, 4), cap("唯一好选择的品质", 4, 6)});
    reply_lines(Value::array({"x"}));
    reply_lines(Value::array({"最好的地板就是这一款没错了吧", "全网第一", "唯一"}));
    EXPECT_EQ(enforce_compliance(e, client.get(), sink), 3);
    EXPECT_EQ(srv.request_count(), 2u);
    ASSERT_EQ(e.captions.size(), 1u);
    EXPECT_EQ(e.captions[0].text, "这款地板也气");  // every match removed, not only the first
    EXPECT_EQ(
        log,
        (V{"    ⚠ 3 句踩了《广告法》禁用词：全网第一、唯一、最大、最好 —— 渲染前先改掉，不等质检",
           "    · 改写返回 1 句、要 3 句，对不上（第 1 次）",
           "    · 改完还踩线（第 2 次）：「最好的地板就是这一款没错了吧」仍含「最好」；「全网第一」仍含「全网第一」",
           "    · 改写没成，删掉踩线的词（3 句），其中 2 句删完不成句、整句去掉 —— 宁可少说一句，不能违法"}));
}

// A refused request ends the rewriting after one attempt, unlike an unusable answer, which gets a
// second try.
TEST_F(ComplianceTest, RequestErrorStopsAtOnceAndNoClientGoesStraightToRemoval) {
    srv.push(plinvar::testing::text_reply("oops", 400));
    auto e = cn({cap("包治百病的好地板呀", 0, 2, ""), cap("永久", 2, 4, "这块板子终身质保，放心用")});
    EXPECT_EQ(enforce_compliance(e, client.get(), sink), 2);
    EXPECT_EQ(srv.request_count(), 1u);
    ASSERT_GE(log.size(), 3u);
    // Compares the start of the message alone, since the rest carries the error's own text.
    EXPECT_EQ(log[1].rfind("    ⚠ 改写失败（第 1 次）：", 0), 0u) << log[1];
    // the first keeps its stripped text; the second's shown text was only a banned word
    ASSERT_EQ(e.captions.size(), 1u);
    EXPECT_EQ(e.captions[0].text, "百病的好地板呀");
    EXPECT_EQ(e.captions[0].voice_text, "");

    log.clear();
    // With a null client the log holds just the warning and the removal summary, with no line
    // about an attempt.
    auto f = cn({cap("，这款板材绝对防水！", 0, 2), cap("是的品质", 2, 4, "好地板是的，最佳")});
    EXPECT_EQ(enforce_compliance(f, nullptr, sink), 2);
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "    · 改写没成，删掉踩线的词（2 句），其中 1 句删完不成句、整句去掉 —— 宁可少说一句，不能违法");
    ASSERT_EQ(f.captions.size(), 1u);
    EXPECT_EQ(f.captions[0].text, "这款板材");  // trim-set punctuation gone at both ends
}

}  // namespace
}  // namespace plinvar::compose
