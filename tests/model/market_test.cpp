/*
 * Checks the rules that depend on market mode and platform: elements to cover, caption and pace
 * style, briefing text, compliance patterns, safe areas and clip lengths. Mode is matched exactly,
 * so "cn" alone selects the domestic rules and other spellings get the overseas ones. Platform
 * lookups are exact too, but an unknown key falls back to default values instead of failing. The
 * compliance tests share one helper that compiles the three pattern tables once and reports which
 * rules hit a text, by table and position.
 */
#include "model/market.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "model/models_aspects.hpp"

namespace market = plinvar::market;

namespace {

using Names = std::set<std::string>;

// In domestic mode the set is the three domestic watermarks minus the platform's own, so douyin
// leaves kuaishou and xiaohongshu. A platform outside those three removes nothing. In other modes
// the set is fixed and the platform has no effect.
TEST(Market, MustCoverDependsOnExactModeAndOwnWatermark) {
    const Names intl{"qr_code", "wechat_id", "douyin_watermark", "xiaohongshu_watermark"};
    struct Case {
        const char* mode;
        const char* platform;
        Names want;
    };
    const std::vector<Case> cases{
        {"cn", "douyin", {"kuaishou_watermark", "xiaohongshu_watermark"}},
        {"cn", "kuaishou", {"douyin_watermark", "xiaohongshu_watermark"}},
        {"cn", "xiaohongshu", {"douyin_watermark", "kuaishou_watermark"}},
        {"cn", "tiktok", {"douyin_watermark", "kuaishou_watermark", "xiaohongshu_watermark"}},
        {"cn", "", {"douyin_watermark", "kuaishou_watermark", "xiaohongshu_watermark"}},
        {"intl", "douyin", intl},
        {"intl", "", intl},
        {"CN", "douyin", intl},
        {"", "kuaishou", intl},
    };
    for (const auto& c : cases)
        EXPECT_EQ(market::must_cover(c.mode, c.platform), c.want) << c.mode << "/" << c.platform;
    EXPECT_EQ(market::must_cover("cn"), market::must_cover("cn", ""));
}

TEST(Market, OnlyLowerCaseCnKeepsChineseElements) {
    EXPECT_TRUE(market::keeps_cn_elements("cn"));
    // The trailing blank in "cn " shows that the mode is not trimmed.
    for (const char* mode : {"intl", "", "CN", "cn "}) EXPECT_FALSE(market::keeps_cn_elements(mode)) << mode;
}

TEST(Market, StyleRowsAndDefaults) {
    auto d = market::style("douyin");
    EXPECT_EQ(d.name, "抖音");
    EXPECT_EQ(d.duration, std::make_pair(21.0, 45.0));
    EXPECT_EQ(d.pace, "fast");
    EXPECT_EQ(d.hook_seconds, 3.0);
    EXPECT_EQ(d.caption_style, "big_center_low");
    EXPECT_EQ(d.note, "前 3 秒定生死。字幕要大到静音也能读，节奏快、剪点密。");

    auto x = market::style("xiaohongshu");
    EXPECT_EQ(x.hook_seconds, 2.0);
    EXPECT_EQ(x.caption_style, "clean_bottom");
    EXPECT_EQ(market::style("kuaishou").duration, std::make_pair(20.0, 50.0));

    // Platforms without a row get a default named after the platform.
    for (auto [key, name] :
         {std::pair{"tiktok", "TikTok"}, {"reels", "Meta Reels"}, {"generic", "generic"}, {"", ""}}) {
        // Known overseas keys get a display name, and other keys, the empty one included, are
        // returned as their own name.
        auto r = market::style(key);
        EXPECT_EQ(r.name, name) << key;
        EXPECT_EQ(r.duration, std::make_pair(15.0, 40.0));
        EXPECT_EQ(r.pace, "medium");
        EXPECT_EQ(r.hook_seconds, 3.0);
        EXPECT_EQ(r.caption_style, "clean_bottom");
        EXPECT_EQ(r.note, "");
    }
    // Lookup is exact: a capitalised key is not the domestic row.
    EXPECT_EQ(market::style("Douyin").name, "Douyin");
}

// Guards against the tables drifting apart: a listed platform needs a display name, a listed
// aspect must be known to the models, and 9:16 must come first because it is the single default.
TEST(Market, ModeReferenceTablesAreConsistent) {
    auto known_aspect = [](std::string_view a) { return plinvar::models::find_aspect(a).has_value(); };
    struct Mode {
        const char* mode;
        std::vector<std::string_view> platforms, default_aspects, aspects;
    };
    const std::vector<Mode> modes{
        {"cn",
         {market::CN_PLATFORMS.begin(), market::CN_PLATFORMS.end()},
         {market::CN_DEFAULT_ASPECTS.begin(), market::CN_DEFAULT_ASPECTS.end()},
         {market::CN_ASPECTS.begin(), market::CN_ASPECTS.end()}},
        {"intl",
         {market::INTL_PLATFORMS.begin(), market::INTL_PLATFORMS.end()},
         {market::INTL_DEFAULT_ASPECTS.begin(), market::INTL_DEFAULT_ASPECTS.end()},
         {market::INTL_ASPECTS.begin(), market::INTL_ASPECTS.end()}},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        for (auto p : m.platforms) EXPECT_FALSE(market::platform_cn_name(p).empty()) << p;
        for (auto a : m.aspects) EXPECT_TRUE(known_aspect(a)) << a;
        // Fatal, since front() on an empty list is undefined.
        ASSERT_EQ(m.default_aspects.size(), 1u);
        EXPECT_EQ(m.default_aspects.front(), "9:16");
        EXPECT_EQ(m.aspects.front(), "9:16");
    }
    // Exactly the domestic platforms carry their own style row.
    std::vector<std::string_view> styled;
    for (const auto& [key, row] : market::platform_style_rows()) styled.emplace_back(key);
    // Order counts as well: the style rows must come in the same sequence as the domestic platform
    // list.
    EXPECT_EQ(styled, modes[0].platforms);
}

// The opening line joins the platform's display name and its style note, and the opening seconds
// agree with its style row. For xiaohongshu 2.0 is printed as 2; tiktok uses the default 3.0,
// printed as 3, and has no note.
TEST(Market, DomesticGuidanceIsExact) {
    // Byte for byte: single "\n" breaks, literal double asterisks, no trailing break.
    EXPECT_EQ(market::brief_guidance("cn", "xiaohongshu"),
              "目标是小红书投放（国内）。重质感和生活场景，画面干净，字幕克制，像分享不像叫卖。\n· 前 2 "
              "秒必须让人知道这是什么、跟他有什么关系。"
              "\n· 字幕用中文，短句，一句一个意思；默认静音观看，信息全靠字幕。"
              "\n· 画面里的二维码、微信号、门店招牌**不用回避** —— 国内投放这些是转化入口，保留它们。"
              "\n· 收尾要给明确动作：留言咨询 / 点击下方链接 / 到店看样 —— 不要写成海外那种「Shop now」。");
    // No note: the first line runs straight into the break.
    EXPECT_EQ(market::brief_guidance("cn", "tiktok"),
              "目标是TikTok投放（国内）。\n· 前 3 秒必须让人知道这是什么、跟他有什么关系。"
              "\n· 字幕用中文，短句，一句一个意思；默认静音观看，信息全靠字幕。"
              "\n· 画面里的二维码、微信号、门店招牌**不用回避** —— 国内投放这些是转化入口，保留它们。"
              "\n· 收尾要给明确动作：留言咨询 / 点击下方链接 / 到店看样 —— 不要写成海外那种「Shop now」。");
    for (const char* p : {"douyin", "kuaishou", "generic"})
        EXPECT_NE(market::brief_guidance("cn", p).find("\n· 前 3 秒必须"), std::string::npos) << p;
}

// Outside domestic mode the platform is ignored, so even a domestic platform gets the overseas
// text.
TEST(Market, OverseasGuidanceForEveryOtherMode) {
    const std::string overseas =
        "目标是海外投放。画面里的中文（二维码、微信号、中文包装角标）都是负面元素，会被平台降权，尽量避开或选没有中文的"
        "镜头。文案用目标语种，不要出现中文。";
    for (auto [mode, platform] : {std::pair{"intl", "tiktok"}, {"intl", "douyin"}, {"CN", "xiaohongshu"}, {"", ""}})
        EXPECT_EQ(market::brief_guidance(mode, platform), overseas) << mode << "/" << platform;
}

TEST(Compliance, RulesByMode) {
    auto cn = market::compliance_rules("cn");
    // The 28 are 12 absolute claims followed by 16 lead generation rules. The check is fatal
    // because the loops below index up to that size.
    ASSERT_EQ(cn.forbidden.size(), 28u);
    ASSERT_EQ(cn.evidence.size(), 4u);
    // Absolute claims first, then lead generation, each in table order.
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(cn.forbidden[i].pattern, market::CN_ABSOLUTE_PATTERNS[i].pattern);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(cn.forbidden[12 + i].pattern, market::CN_LEADGEN_PATTERNS[i].pattern);
    EXPECT_EQ(cn.forbidden.front().reason, "《广告法》第九条明令禁止的用语");
    EXPECT_EQ(cn.forbidden.back().reason, "引导加群（站外引流）");
    EXPECT_EQ(cn.evidence.back().reason, "量化功效要有第三方检测");

    // Other modes carry no rules at all, so "CN" in capitals switches off every compliance check.
    for (const char* mode : {"intl", "", "CN"}) {
        auto r = market::compliance_rules(mode);
        EXPECT_TRUE(r.forbidden.empty()) << mode;
        EXPECT_TRUE(r.evidence.empty()) << mode;
    }
}

// Every rule that hits a text, labelled A1..A12 (absolute), L1..L16 (lead
// generation) and E1..E4 (needs evidence).
std::set<std::string> hits(const std::string& text) {
    // Built on the first call and reused, so the patterns are compiled once for all cases.
    static const auto rules = [] {
        std::vector<std::pair<std::string, market::CompiledRule>> out;
        auto add = [&](const char* tag, const auto& table) {
            std::vector<market::PatternRule> list(table.begin(), table.end());
            auto compiled = market::compile_patterns(list);
            // Labels follow table position starting from 1. Inserting a rule in the middle of a
            // table renumbers the later ones and shifts the labels expected by the tests below.
            for (size_t i = 0; i < compiled.size(); ++i) out.emplace_back(tag + std::to_string(i + 1), compiled[i]);
        };
        add("A", market::CN_ABSOLUTE_PATTERNS);
        add("L", market::CN_LEADGEN_PATTERNS);
        add("E", market::CN_EVIDENCE_REQUIRED);
        return out;
    }();
    std::set<std::string> out;
    for (const auto& [tag, rule] : rules)
        if (rule.pattern->search(text)) out.insert(tag);
    return out;
}

// Texts that must hit stand beside close neighbours that must not, so a pattern made broader or
// narrower shows up here. The whole set is compared, which also catches an extra rule hitting the
// same text.
TEST(Compliance, PatternHitsAndExemptions) {
    struct Case {
        const char* text;
        std::set<std::string> want;
    };
    // Case matters rule by rule: 加 v hits like 加V, but qq群 does not hit although QQ群 does. An
    // exemption can hang on the next word, as with 100%满意 against 100%纯棉, and blanks inside the
    // phrase do not defeat it.
    const std::vector<Case> cases{
        {"国家级", {"A1"}},
        {"最好", {"A2"}},
        {"最近", {}},
        {"最后一天", {}},
        {"100%满意", {"A8"}},
        {"100\u3000%满意", {"A8"}},  // ideographic space is white space
        {"100%纯棉", {}},
        {"100 % 实木", {}},
        {"永不褪色", {"A10"}},
        {"打电话", {"L4"}},
        {"电话线", {}},
        {"加V", {"L2"}},
        {"加 v", {"L2"}},
        {"加VIP", {}},
        {"QQ群", {"L16"}},
        {"qq群", {}},
        {"主页有联系方式", {"L5", "L6"}},
        {"主页\n联系方式", {"L5"}},  // "." stops at a line break
        {"E 0 级", {"E1"}},
        {"降噪 30 分贝", {"E4"}},
        {"降噪30dB", {"E4"}},
        {"降噪３０分贝", {"E4"}},  // full-width digits
        {"降噪\u300030\u3000分贝", {"E4"}},
        {"通过CE认证", {"E3"}},
        {"点击下方链接", {"L12"}},
        {"到店看样", {"L8"}},
        {"私信报价", {"L1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(hits(c.text), c.want) << c.text;
}

// L8 and L12 come from the phrases 到店看样 and 点击下方链接, as the separate rows above show. Rewording the
// guidance or widening a pattern changes this set.
TEST(Compliance, DomesticGuidanceTripsLeadGenerationRules) {
    // The guidance deliberately asks for endings that these rules flag.
    EXPECT_EQ(hits(market::brief_guidance("cn", "douyin")), (std::set<std::string>{"L2", "L8", "L12", "L14"}));
    // So do two of the domestic closing presets; the overseas ones are clean.
    std::set<std::string> preset_hits;
    // Preset and label are joined into one entry, so a failure names the preset as well as the
    // rule.
    for (auto p : market::CN_CTA_PRESETS)
        for (const auto& h : hits(std::string(p))) preset_hits.insert(std::string(p) + " " + h);
    EXPECT_EQ(preset_hits, (std::set<std::string>{"私信报价 L1", "到店看实样 L8"}));
    for (auto p : market::INTL_CTA_PRESETS) EXPECT_TRUE(hits(std::string(p)).empty()) << p;
}

// Results stay in input order with their reasons, and the pattern text remains readable after
// compiling. The tests above rely on that order for their labels.
TEST(Compliance, CompilePatternsKeepsOrderAndReasons) {
    std::vector<market::PatternRule> rules{{"对接", "r1"}, {"最(?!近)[一-龥]", "r2"}};
    auto compiled = market::compile_patterns(rules);
    ASSERT_EQ(compiled.size(), 2u);
    EXPECT_EQ(compiled[0].reason, "r1");
    EXPECT_EQ(compiled[1].pattern->pattern(), "最(?!近)[一-龥]");
    EXPECT_FALSE(compiled[1].pattern->search("最近"));
    // An unclosed group throws instead of being skipped, so a broken rule cannot silently drop out
    // of the checks.
    EXPECT_THROW(market::compile_patterns({{"(", "bad"}}), plinvar::regex::RegexError);
}

TEST(Platform, SafeAreaForEveryPlatformAndAspect) {
    struct Case {
        const char* platform;
        const char* aspect;
        double top, bottom;
    };
    const std::vector<Case> cases{
        {"tiktok", "9:16", 0.1, 0.22},       {"tiktok", "3:4", 0.08, 0.176},
        {"tiktok", "4:5", 0.065, 0.143},     {"tiktok", "1:1", 0.05, 0.11},
        {"tiktok", "16:9", 0.035, 0.077},    {"reels", "9:16", 0.12, 0.2},
        {"reels", "16:9", 0.042, 0.07},      {"reels", "1:1", 0.06, 0.1},
        {"shorts", "9:16", 0.08, 0.18},      {"shorts", "4:5", 0.052, 0.117},
        {"shorts", "3:4", 0.064, 0.144},     {"douyin", "9:16", 0.1, 0.24},
        {"douyin", "1:1", 0.05, 0.12},       {"douyin", "16:9", 0.035, 0.084},
        {"kuaishou", "9:16", 0.1, 0.22},     {"kuaishou", "3:4", 0.08, 0.176},
        {"xiaohongshu", "9:16", 0.08, 0.18}, {"xiaohongshu", "4:5", 0.052, 0.117},
        {"generic", "9:16", 0.1, 0.2},       {"generic", "1:1", 0.05, 0.1},
        {"TikTok", "9:16", 0.1, 0.2},                                       // keys are case-sensitive: generic row
        {"", "16:9", 0.035, 0.07},           {"tiktok", "2:3", 0.1, 0.22},  // unknown aspect: 1.0
    };
    for (const auto& c : cases) {
        auto [top, bottom] = market::safe_area(c.platform, c.aspect);
        // A tolerance is needed because products of decimal fractions are not exact in binary.
        EXPECT_NEAR(top, c.top, 1e-12) << c.platform << " " << c.aspect;
        EXPECT_NEAR(bottom, c.bottom, 1e-12) << c.platform << " " << c.aspect;
    }
}

// The cap on a single shot is separate from the limits on the whole video: douyin allows 300
// seconds in total but 5 for one shot.
TEST(Platform, LimitsAndSingleShotCaps) {
    struct Case {
        const char* platform;
        double min, max, cap;
    };
    // "Douyin" and "_default" get the same numbers as generic, so a misspelt platform falls back
    // quietly instead of raising an error.
    const std::vector<Case> cases{
        {"tiktok", 5.0, 180.0, 5.5},  {"reels", 3.0, 90.0, 5.5},     {"shorts", 3.0, 60.0, 5.5},
        {"douyin", 3.0, 300.0, 5.0},  {"kuaishou", 3.0, 300.0, 5.5}, {"xiaohongshu", 3.0, 300.0, 6.5},
        {"generic", 3.0, 180.0, 6.0}, {"Douyin", 3.0, 180.0, 6.0},   {"_default", 3.0, 180.0, 6.0},
    };
    for (const auto& c : cases) {
        // Exact comparison works here because whole and half seconds have exact binary values.
        EXPECT_EQ(market::platform_spec(c.platform).min, c.min) << c.platform;
        EXPECT_EQ(market::platform_spec(c.platform).max, c.max) << c.platform;
        EXPECT_EQ(market::max_clip_seconds(c.platform), c.cap) << c.platform;
    }
}

}  // namespace
