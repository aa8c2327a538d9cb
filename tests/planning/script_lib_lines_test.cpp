/*
 * Checks how plain lines of text turn into a script, one function at a time and without touching
 * the disk. Headings cut the lines into blocks, the lines of a block are tagged by kind, and the
 * tagged lines are grouped into beats in one of three shapes. Beats then take a role from their
 * position, and the script takes a hook angle from its section and title. The tables list
 * neighbouring inputs whose results differ, so they also record where the boundaries lie.
 */
#include <gtest/gtest.h>

#include "planning/script_lib.hpp"

using namespace plinvar;
namespace sl = plinvar::script_lib;
using Strings = std::vector<std::string>;

TEST(ScriptBlocks, Headings) {
    struct Case {
        std::string line;
        long long n;
        std::optional<double> dur;
        std::string title;
    };
    // Full-width digits and brackets read like the ASCII ones. When a heading holds two durations,
    // the first one counts and both leave the title: "省钱（8S）技巧（9秒）" gives 8 seconds and "省钱技巧".
    const std::vector<Case> cases = {
        {"脚本2（15秒）：开箱", 2, 15.0, "开箱"},
        {"脚本 12 | 对比 (20s)", 12, 20.0, "对比"},
        {"脚本3", 3, std::nullopt, ""},
        {"脚本１：开箱", 1, std::nullopt, "开箱"},
        {"脚本４（１２.５秒）—— 收纳", 4, 12.5, "收纳"},
        {"脚本5：省钱（8S）技巧（9秒）", 5, 8.0, "省钱技巧"},
    };
    for (const auto& c : cases) {
        auto blocks = sl::_blocks({c.line, "正文一句"});
        ASSERT_EQ(blocks.size(), 1u) << c.line;
        EXPECT_EQ(blocks[0].n, c.n) << c.line;
        EXPECT_EQ(blocks[0].dur, c.dur) << c.line;
        EXPECT_EQ(blocks[0].title, c.title) << c.line;
        EXPECT_EQ(blocks[0].body, Strings{"正文一句"}) << c.line;
    }
    // Not headings: a Chinese numeral, and a heading joined to its text by a break.
    for (const std::string line : {"脚本一：开箱", "脚本1：开箱\n第一句"}) {
        EXPECT_TRUE(sl::_blocks({line}).empty()) << line;
        // The same line is dropped when no block is open and becomes body text once 脚本9 has opened
        // one.
        auto blocks = sl::_blocks({"脚本9", line});
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].body, Strings{line});
    }
}

TEST(ScriptBlocks, SectionsAndBodies) {
    const Strings lines = {
        "前言：不属于任何脚本",
        "一、【痛点型】",
        "脚本1：开箱",
        "第一句",
        "二、对比型",  // does not close block 1
        "还是脚本1的",
        "一、",  // no section heading: a body line
        "脚本2",
        "脚本3（10秒）",
        "三句",
        "脚本3：同号",
    };
    // A section heading takes effect at the next script heading: "二、对比型" comes while block 1 is
    // open, so block 1 stays 痛点型 and goes on collecting lines, while the later blocks carry the
    // new section. The opening line belongs to no script and is dropped. The repeated number 3
    // starts a second block and does not merge with the first.
    auto b = sl::_blocks(lines);
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0], (sl::Block{"痛点型", "开箱", 1, std::nullopt, {"第一句", "还是脚本1的", "一、"}}));
    EXPECT_EQ(b[1], (sl::Block{"对比型", "", 2, std::nullopt, {}}));
    EXPECT_EQ(b[2], (sl::Block{"对比型", "", 3, 10.0, {"三句"}}));
    EXPECT_EQ(b[3], (sl::Block{"对比型", "同号", 3, std::nullopt, {}}));
    EXPECT_TRUE(sl::_blocks({}).empty());
}

TEST(ScriptLines, BodyTest) {
    for (const std::string line :
         {"好的呀", "全部门店通用", "要点：真实感", "镜头：近景特写", "二、痛点型", "脚本3（10秒）"})
        EXPECT_FALSE(sl::_is_body(line)) << line;
    // Length alone does not decide: the four characters here pass, while the six of "全部门店通用" above
    // do not.
    for (const std::string line : {"这款地板很耐磨", "好的好的"}) EXPECT_TRUE(sl::_is_body(line)) << line;
}

TEST(ScriptLines, Classification) {
    struct Case {
        std::string line;
        std::string kind;
        std::string text;  // empty: the whole line
    };
    // Labels with text keep only what follows the colon, while time lines keep the whole line. An
    // empty 字幕 label falls back to meta, yet "0-3s：" with nothing after it is still a time line. A
    // leading number such as "2." wins over the sentence behind it, and a line holding a break is
    // body text even if it starts with a label.
    const std::vector<Case> cases = {
        {"1、开场白", "meta", ""},
        {"2. 展示细节，这款地板很耐磨", "meta", ""},
        {"3）收尾", "meta", ""},
        {"0-3s：产品特写", "time", ""},
        {"3~6秒：细节", "time", ""},
        {"6至9：使用", "time", ""},
        {"1.5-3s：细节", "time", ""},
        {"12 – 15 s: 结尾", "time", ""},
        {"０-３秒：全角", "time", ""},
        {"0-3s：", "time", ""},
        {"字幕：新品上市", "caption", "新品上市"},
        {"字幕:新品上市", "caption", "新品上市"},
        {"字幕：", "meta", ""},
        {"口播：　大家好　", "voice", "大家好"},
        {"镜头顺序：特写-中景-全景", "shoot", "特写-中景-全景"},
        {"镜头：", "meta", ""},
        {"口播全文：", "meta", ""},
        {"卡点：", "meta", ""},
        {"拍摄清单：", "meta", ""},
        {"要点：真实感", "meta", ""},
        {"拍摄：近景", "meta", ""},
        {"好的", "meta", ""},
        {"谢谢你", "meta", ""},
        {"这款地板很耐磨，踩上去很扎实", "body", ""},
        {"字幕：A\n口播：B", "body", ""},
        {"我们的标题库里有很多选择。", "body", ""},
    };
    for (const auto& c : cases) {
        // Each case is classified alone, because an appendix heading would change the tags of the
        // lines after it.
        auto tagged = sl::classify({c.line});
        ASSERT_EQ(tagged.size(), 1u);
        EXPECT_EQ(tagged[0], (sl::Tagged{c.kind, c.text.empty() ? c.line : c.text})) << c.line;
    }
    EXPECT_TRUE(sl::classify({}).empty());
}

TEST(ScriptLines, AppendixSilencesTheRestOfTheBlock) {
    auto t = sl::classify({"口播：开头这句很重要", "【结尾话术库】", "口播：备选一", "0-3s：备选二", "这款地板很耐磨"});
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].kind, "voice");
    // The expected text is taken from the result itself, so this loop checks only the kind. The
    // next check shows that a silenced line keeps its label.
    for (size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i], (sl::Tagged{"meta", t[i].text})) << i;
    EXPECT_EQ(t[2].text, "口播：备选一");
    // ASCII marks do not count as sentence ends here; the full-width ones do.
    EXPECT_EQ(sl::classify({"钩子库有哪些?", "这款地板很耐磨"})[1].kind, "meta");
    EXPECT_EQ(sl::classify({"钩子库有哪些？", "这款地板很耐磨"})[1].kind, "body");
}

TEST(ScriptBeats, Shapes) {
    // Time-coded: labels before the first time line are lost; captions and voices join.
    auto tc = sl::split_beats({"字幕：丢掉", "0-3秒：产品特写", "字幕：A", "口播：B", "这是正文C", "3-5s：上身效果",
                               "2-2.5s：短", "5-3秒：倒", "镜头：特写", "镜头：全景"});
    EXPECT_EQ(tc.shape, "timecoded");
    // Shooting notes given as 镜头 lines join into one hint for the whole block and do not enter the
    // beats.
    EXPECT_EQ(tc.hint, "特写 / 全景");
    ASSERT_EQ(tc.beats.size(), 4u);
    EXPECT_EQ(
        tc.beats[0],
        (json::Value{{"start", 0.0}, {"end", 3.0}, {"shoot", "产品特写"}, {"caption", "A"}, {"voice", "B 这是正文C"}}));
    EXPECT_EQ(tc.beats[1],
              (json::Value{{"start", 3.0}, {"end", 5.0}, {"shoot", "上身效果"}, {"caption", ""}, {"voice", ""}}));
    // A beat ends at least 1.2 s after its start: 2-2.5 becomes 2 + 1.2 = 3.2, and the reversed
    // 5-3 becomes 5 + 1.2 = 6.2.
    EXPECT_DOUBLE_EQ(tc.beats[2]["end"].get<double>(), 3.2);
    EXPECT_DOUBLE_EQ(tc.beats[3]["end"].get<double>(), 6.2);

    // One time line and four labels: paired; voice pairs only after its caption.
    auto pr =
        sl::split_beats({"0-3s：不算", "字幕：A", "口播：B", "口播：C", "字幕：D", "字幕：E", "先看细节呀", "口播：F"});
    EXPECT_EQ(pr.shape, "paired");
    EXPECT_EQ(pr.hint, "");
    // A waits for a voice and gets B; C finds no caption waiting and stands alone. D is closed
    // without a voice when E arrives, and E takes the body sentence as its voice, which leaves F
    // on its own. The single time line adds nothing.
    EXPECT_EQ(pr.beats, (json::Value::array({
                            {{"shoot", ""}, {"caption", "A"}, {"voice", "B"}},
                            {{"shoot", ""}, {"caption", ""}, {"voice", "C"}},
                            {{"shoot", ""}, {"caption", "D"}, {"voice", ""}},
                            {{"shoot", ""}, {"caption", "E"}, {"voice", "先看细节呀"}},
                            {{"shoot", ""}, {"caption", ""}, {"voice", "F"}},
                        })));

    // Three labels: plain script, one beat per line.
    auto sc = sl::split_beats({"字幕：A", "口播：B", "这款地板很耐磨", "要点：不算"});
    EXPECT_EQ(sc.shape, "script");
    // A voice or body line fills both fields, while a caption line leaves the voice empty.
    EXPECT_EQ(sc.beats, (json::Value::array({
                            {{"shoot", ""}, {"caption", "A"}, {"voice", ""}},
                            {{"shoot", ""}, {"caption", "B"}, {"voice", "B"}},
                            {{"shoot", ""}, {"caption", "这款地板很耐磨"}, {"voice", "这款地板很耐磨"}},
                        })));
    auto none = sl::split_beats({"要点：不算", "好的"});
    EXPECT_EQ(none.shape, "script");
    EXPECT_TRUE(none.beats.empty());
}

TEST(ScriptBeats, RolesByPosition) {
    // The first beat is the hook even when it is also the last. The last of several is the cta,
    // and between them pain comes first, then benefit and proof take turns.
    const std::vector<Strings> table = {
        {"hook"},
        {"hook", "cta"},
        {"hook", "pain", "cta"},
        {"hook", "pain", "benefit", "cta"},
        {"hook", "pain", "benefit", "proof", "cta"},
        {"hook", "pain", "benefit", "proof", "benefit", "cta"},
        {"hook", "pain", "benefit", "proof", "benefit", "proof", "cta"},
    };
    for (size_t n = 1; n <= table.size(); ++n) {
        Strings got;
        for (size_t i = 0; i < n; ++i) got.push_back(sl::_role_for(i, n));
        EXPECT_EQ(got, table[n - 1]) << n;
    }
    // A position past the end counts as the last beat.
    EXPECT_EQ(sl::_role_for(9, 4), "cta");
}

TEST(ScriptBeats, HookAngle) {
    struct Case {
        std::string section, title, angle;
    };
    // Section and title are searched as one string: "产品对" and "比测评" contain 对比 only across the
    // join. With no match the answer is pain_direct.
    const std::vector<Case> cases = {
        {"痛点", "", "pain_direct"}, {"", "装修避坑指南", "counterintuit"}, {"", "省钱对比", "curiosity_gap"},
        {"", "", "pain_direct"},     {"", "普通标题", "pain_direct"},       {"产品对", "比测评", "curiosity_gap"},
        {"质感", "报价", "sensory"}, {"", "三个数字", "number_shock"},
    };
    for (const auto& c : cases) EXPECT_EQ(sl::_angle(c.section, c.title), c.angle) << c.section << c.title;
}
