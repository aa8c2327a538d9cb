// Compliance flags of one EDL: advertising-law wording in the captions,
// Chinese on-screen elements in the shots it uses, and unlicensed music.
#include <memory>
#include <set>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "delivery/deliver.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::deliver {

// Written in lower case because compliance_check lower-cases the caption text before the search.
// The "#1" form has no word boundary in front: "#" is not a word character, so a boundary there
// would need a letter or digit just before it, and "our #1 pick" would not match.
const std::array<PatternRow, 7> ABSOLUTE_PATTERNS{{
    {R"re(\bthe\s+best\b|\bworld'?s\s+best\b|\bbest\s+(?:in|on)\b)re", "最高级断言"},
    {R"re((?:#\s*1\b|\bno\.?\s*1\b|\bnumber\s+one\b))re", "第一断言"},
    {R"re(\bguarantee(?:d|s)?\b)re", "保证性承诺"},
    {R"re(\bcheapest\b|\blowest\s+price\s+(?:ever|anywhere)\b)re", "最低价断言"},
    {R"re(\bmiracle\b|\bmagical(?:ly)?\s+(?:cures?|fixes)\b)re", "神效表述"},
    {R"re(\b100\s*%\s*(?:effective|guaranteed|safe|proven|results?)\b)re", "绝对化效果"},
    {R"re(\bperfect\s+(?:solution|results?|for\s+everyone)\b)re", "绝对化断言"},
}};

// The first row is wide on purpose of its shape: one word after "cure" is enough, so "cures acne"
// and "cure boredom" both match, while "secure" is kept out by the word boundary. The weight row
// needs a pace as well: "lose 10 lbs in 7 days" matches, "lose 10 lbs" alone does not.
const std::array<PatternRow, 6> HEALTH_PATTERNS{{
    {R"re(\b(?:cures?|curing)\s+(?:your\s+)?\w+)re", "宣称治愈"},
    {R"re(\btreats?\s+(?:your\s+)?(?:acne|pain|eczema|hair\s+loss|anxiety|insomnia|arthritis|infection|disease)\b)re",
     "宣称治疗病症"},
    {R"re(\bheals?\s+(?:your\s+)?(?:skin|wounds?|body)\b)re", "宣称愈合"},
    {R"re(\bclinically\s+proven\b|\bfda[\s-]?approved\b|\bdoctor[\s-]?recommended\b)re", "未证实的权威背书"},
    {R"re(\blose\s+\d*\s*(?:kg|lbs?|pounds?|weight)\s+(?:fast|in\s+\d+))re", "减重承诺"},
    {R"re(\banti[\s-]?(?:aging|bacterial|viral)\b)re", "功效宣称"},
}};

namespace {

struct Rule {
    // Held by pointer, so a Rule can move when its vector grows whether or not Regex itself can be
    // moved.
    std::unique_ptr<regex::Regex> pattern;
    std::string reason;
};

template <class Rows>
std::vector<Rule> compile(const Rows& rows) {
    std::vector<Rule> out;
    // Keeps the order of the rows, which becomes the order of the flags, and copies the reason so
    // that a rule does not depend on the table's text.
    for (const auto& r : rows) out.push_back({std::make_unique<regex::Regex>(r.pattern), std::string(r.reason)});
    return out;
}

const std::vector<Rule>& absolute_rules() {
    // Compiled at the first call and kept for the life of the program; the language makes this
    // initialisation safe when several threads arrive at once. The three functions below work the
    // same way.
    static const auto rules = compile(ABSOLUTE_PATTERNS);
    return rules;
}
const std::vector<Rule>& health_rules() {
    static const auto rules = compile(HEALTH_PATTERNS);
    return rules;
}
const std::vector<Rule>& cn_blocking_rules() {
    static const auto rules = compile(market::compliance_rules(market::CN).forbidden);
    return rules;
}
const std::vector<Rule>& cn_evidence_rules() {
    static const auto rules = compile(market::compliance_rules(market::CN).evidence);
    return rules;
}

// The gate reads "level" to find blocking flags and copies "detail" and "fix" into the copy fixes,
// so these keys must keep their names.
json::Value flag(std::string_view level, std::string_view rule, const std::string& detail, std::string_view fix) {
    return json::Value{{"level", level}, {"rule", rule}, {"detail", detail}, {"fix", fix}};
}

// ['a', 'b']
template <class C>
std::string bracketed(const C& ids) {
    std::string out = "[";
    bool first = true;
    for (const auto& id : ids) {
        if (!first) out += ", ";
        out += "'" + std::string(id) + "'";
        first = false;
    }
    return out + "]";
}

void screen(const std::vector<Rule>& rules, const std::string& text, std::string_view level, std::string_view rule,
            std::string_view fix, bool strip_match, std::vector<json::Value>& flags) {
    // Gives at most one flag per rule, quoting the first match: a text with "cheapest" twice
    // yields one flag. The quote comes from the text passed in, so "The BEST" in an English
    // caption is shown as "the best".
    for (const auto& r : rules) {
        auto m = r.pattern->search(text);
        if (!m) continue;
        const std::string quoted = strip_match ? text::strip(m->str()) : m->str();
        flags.push_back(flag(level, rule, r.reason + "：「" + quoted + "」", fix));
    }
}

}  // namespace

std::string _all_text(const models::EDL& edl) {
    std::vector<std::string> pieces;
    for (const auto& c : edl.captions) {
        pieces.push_back(c.text);
        if (!c.voice_text.empty() && c.voice_text != c.text) pieces.push_back(c.voice_text);
    }
    // The space lets a pattern match across neighbouring captions: "the" followed by a caption
    // "best" is found as "the best".
    return text::join(pieces, " ");
}

std::vector<json::Value> _shot_level_flags(const models::EDL& edl, const models::ShotManifest& manifest) {
    std::vector<json::Value> flags;
    const auto& out = edl.output;
    const std::set<std::string> must = market::must_cover(out.market_mode, out.platform);
    for (const auto& clip : edl.timeline) {
        const models::Shot* shot = manifest.by_id(clip.source_shot);
        // A clip whose shot is not in the manifest has nothing to check and gives no flag.
        if (!shot) continue;
        // The shot's elements that this market and platform require to be covered; the set also
        // sorts them and drops repeats for the message.
        std::set<std::string> hard;
        for (const auto& e : shot->cn_elements)
            if (must.count(e)) hard.insert(e);
        if (!hard.empty()) {
            bool covered = false;
            // One patch must span the whole clip, with 0.05 s of slack at each end: for a clip
            // from 2.0 to 5.0, a patch from 2.04 to 4.96 counts. Two patches that each hide half
            // do not.
            for (const auto& o : edl.overlays) {
                if (o.type == "censor_patch" && o.start <= clip.timeline_start + 0.05 &&
                    o.end >= clip.timeline_end() - 0.05) {
                    covered = true;
                    break;
                }
            }
            // A covered element is still reported, but as a warning. Flags are made per clip, so a
            // shot used twice is reported twice.
            flags.push_back(flag(covered ? "warn" : "block", "cn_element",
                                 shot->shot_id + " 含 " + bracketed(hard) + (covered ? "（已遮挡）" : ""),
                                 "遮挡、重构图避开，或换镜头"));
        } else if (!shot->cn_elements.empty() && !market::keeps_cn_elements(out.market_mode)) {
            flags.push_back(flag("warn", "cn_element", shot->shot_id + " 含 " + bracketed(shot->cn_elements),
                                 "海外投放会降权，建议换镜头"));
        }
    }
    const auto& music = edl.music;
    // An empty path means no music and needs no licence; an empty licence id counts as a missing
    // one.
    if (music.path && !music.path->empty() && (!music.license_id || music.license_id->empty()))
        flags.push_back(flag("block", "music_license", "BGM 无授权 ID", "换用授权曲库内的曲子"));
    return flags;
}

std::vector<json::Value> compliance_check(const models::EDL& edl, const models::ShotManifest& manifest) {
    std::vector<json::Value> flags;
    const std::string all = _all_text(edl);
    if (edl.output.market_mode == market::CN) {
        screen(cn_blocking_rules(), all, "block", "cn_ad_law", "换成可验证的具体表述（写参数、写场景，别写「最」）",
               false, flags);
        screen(cn_evidence_rules(), all, "warn", "cn_needs_evidence", "确认手上有检测报告/证书再投，否则删掉这句",
               false, flags);
    } else {
        // Only this branch lower-cases and strips the quoted match; the domestic rules above
        // search the text as written.
        const std::string lowered = text::lower(all);
        screen(absolute_rules(), lowered, "block", "absolute_claim", "改写为可验证的具体表述", true, flags);
        screen(health_rules(), lowered, "block", "health_claim", "删除，或提供第三方证明后由人工放行", true, flags);
    }
    for (auto& f : _shot_level_flags(edl, manifest)) flags.push_back(std::move(f));
    return flags;
}

}  // namespace plinvar::deliver
