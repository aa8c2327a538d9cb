#pragma once
// Rules that depend on where an ad runs: market modes, platform styles,
// platform length limits, safe bands and single-shot caps, elements that
// must be hidden, copy guidance and advertising-law wording.
// Every mode test compares exactly with "cn"; anything else is international.
#include <array>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/regex.hpp"

namespace plinvar::market {

inline constexpr std::string_view CN = "cn";
inline constexpr std::string_view INTL = "intl";
inline constexpr std::string_view DEFAULT_MODE = "cn";

struct PlatformName {
    std::string_view key;
    std::string_view name;
};

// Display name of each platform key.
inline constexpr std::array<PlatformName, 6> PLATFORM_CN_NAME{{
    {"douyin", "抖音"},
    {"kuaishou", "快手"},
    {"xiaohongshu", "小红书"},
    {"tiktok", "TikTok"},
    {"reels", "Meta Reels"},
    {"shorts", "YouTube Shorts"},
}};

// Display name of a platform key; empty when the key has none.
std::string_view platform_cn_name(std::string_view key);

// In the domestic mode another platform's watermark must be hidden.
inline constexpr std::array<std::string_view, 3> CN_MUST_COVER{"douyin_watermark", "kuaishou_watermark",
                                                               "xiaohongshu_watermark"};
// Abroad, Chinese contact routes and domestic watermarks must be hidden.
inline constexpr std::array<std::string_view, 4> INTL_MUST_COVER{"qr_code", "wechat_id", "douyin_watermark",
                                                                 "xiaohongshu_watermark"};

// What each mode offers; no rule reads these.
inline constexpr std::array<std::string_view, 3> CN_PLATFORMS{"douyin", "kuaishou", "xiaohongshu"};
inline constexpr std::array<std::string_view, 3> INTL_PLATFORMS{"tiktok", "reels", "shorts"};
inline constexpr std::array<std::string_view, 1> CN_DEFAULT_ASPECTS{"9:16"};
inline constexpr std::array<std::string_view, 1> INTL_DEFAULT_ASPECTS{"9:16"};
inline constexpr std::array<std::string_view, 3> CN_ASPECTS{"9:16", "3:4", "1:1"};
inline constexpr std::array<std::string_view, 4> INTL_ASPECTS{"9:16", "1:1", "4:5", "16:9"};
inline constexpr std::string_view CN_DEFAULT_LANGUAGE = "zh";
inline constexpr std::string_view INTL_DEFAULT_LANGUAGE = "en";
// The markets and ad languages a batch can be asked for (the page offers the same).
inline constexpr std::array<std::string_view, 5> MARKETS{"CN", "US", "GB", "CA", "AU"};
inline constexpr std::array<std::string_view, 2> LANGUAGES{"zh", "en"};
inline constexpr std::array<std::string_view, 5> CN_CTA_PRESETS{"点击下方了解详情", "留言「样品」发你", "私信报价",
                                                                "到店看实样", "点击橱窗看规格"};
inline constexpr std::array<std::string_view, 4> INTL_CTA_PRESETS{"Tap to shop now", "Learn more", "Get a free quote",
                                                                  "See full specs"};

// Style of one platform.
struct StyleRow {
    std::string name;                    // display name
    std::pair<double, double> duration;  // shortest and longest ad, seconds
    std::string pace;                    // "fast", "medium" or "slow"
    double hook_seconds = 3.0;           // the ad must be clear within this
    std::string caption_style;           // "big_center_low" or "clean_bottom"
    std::string note;                    // one line of copy advice, Chinese
};

// Rows of the domestic platforms, in table order.
const std::vector<std::pair<std::string, StyleRow>>& platform_style_rows();

// Element names that must be hidden in a video of this mode and platform.
std::set<std::string> must_cover(std::string_view mode, std::string_view platform = "");
// True when Chinese-market elements outside the must-cover set may stay visible.
bool keeps_cn_elements(std::string_view mode);
// Style row of a platform; a default row for platforms without one.
StyleRow style(std::string_view platform);
// Copy-writing guidance for the language model (Chinese).
std::string brief_guidance(std::string_view mode, std::string_view platform);

// ---- platform limits and safe bands ----

// Length limits in seconds and the bands (fractions of the frame height) to
// keep free at the top and bottom of a 9:16 frame.
struct PlatformSpec {
    double min = 0.0;
    double max = 0.0;
    double safe_top = 0.0;
    double safe_bottom = 0.0;
};

inline constexpr std::array<std::pair<std::string_view, PlatformSpec>, 7> PLATFORM_SPECS{{
    {"tiktok", {5.0, 180.0, 0.1, 0.22}},
    {"reels", {3.0, 90.0, 0.12, 0.2}},
    {"shorts", {3.0, 60.0, 0.08, 0.18}},
    {"douyin", {3.0, 300.0, 0.1, 0.24}},
    {"kuaishou", {3.0, 300.0, 0.1, 0.22}},
    {"xiaohongshu", {3.0, 300.0, 0.08, 0.18}},
    {"generic", {3.0, 180.0, 0.1, 0.2}},
}};

// Wider frames need narrower bands; an aspect not listed scales by 1.0.
inline constexpr std::array<std::pair<std::string_view, double>, 5> ASPECT_SAFE_SCALE{{
    {"9:16", 1.0},
    {"3:4", 0.8},
    {"4:5", 0.65},
    {"1:1", 0.5},
    {"16:9", 0.35},
}};

// Longest time one clip may hold the screen; "_default" for other platforms.
inline constexpr std::array<std::pair<std::string_view, double>, 7> MAX_CLIP_SECONDS{{
    {"douyin", 5.0},
    {"kuaishou", 5.5},
    {"xiaohongshu", 6.5},
    {"tiktok", 5.5},
    {"reels", 5.5},
    {"shorts", 5.5},
    {"_default", 6.0},
}};

// The row of a platform key (exact, case-sensitive); "generic" for any other.
const PlatformSpec& platform_spec(std::string_view platform);
// The single-shot cap of a platform key; the "_default" entry for any other.
double max_clip_seconds(std::string_view platform);

// (top, bottom) bands of the platform's row scaled by the aspect's factor.
std::pair<double, double> safe_area(std::string_view platform, std::string_view aspect);

// ---- advertising-law wording ----

// A wording rule: a pattern searched anywhere in a text, and the reason shown.
struct PatternRule {
    std::string_view pattern;
    std::string_view reason;
};

// Absolute claims the advertising law forbids.
extern const std::array<PatternRule, 12> CN_ABSOLUTE_PATTERNS;
// Invitations to contact the seller off the platform.
extern const std::array<PatternRule, 16> CN_LEADGEN_PATTERNS;
// Claims that need a test report or certificate.
extern const std::array<PatternRule, 4> CN_EVIDENCE_REQUIRED;

struct ComplianceRules {
    std::vector<PatternRule> forbidden;  // absolute claims, then lead generation
    std::vector<PatternRule> evidence;   // needs a report or certificate
};

// The wording rules of a mode; both lists are empty outside "cn".
ComplianceRules compliance_rules(std::string_view mode);

struct CompiledRule {
    std::shared_ptr<const regex::Regex> pattern;
    std::string reason;
};

// Compiles each rule (case-sensitive), keeping the order. Throws regex::RegexError.
std::vector<CompiledRule> compile_patterns(const std::vector<PatternRule>& rules);

}  // namespace plinvar::market
