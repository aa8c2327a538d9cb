// Caption text rules of finished edits: call-to-action clean-up with one
// closing line, and the advertising-law wording repair.
#include <algorithm>
#include <cmath>
#include <set>

#include "compose/compose_text.hpp"
#include "core/num.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "model/market.hpp"
#include "model/models_edl.hpp"
#include "services/ark.hpp"

namespace plinvar::compose {

// The order matters: pick_ending indexes this array with a value from 0 to 3, so variant 1 gets
// the first line and variant 4 the last.
const std::array<std::string, 4> CTA_ENDINGS{"更多干货持续更新，记得点个关注收藏", "有任何疑问，欢迎在评论区留言咨询",
                                             "关注我，持续分享行业干货。", "点赞收藏，以备不时之需。"};

// The anchored ^欢迎 catches a clause that opens with the word whatever follows, such as 欢迎选购.
// Elsewhere 欢迎 counts only before one of the listed words, so 深受欢迎 stays.
const std::string _CTA_CLAUSE =
    "评论|留言|关注|直播间|主页|咨询|详情|小黄车|橱窗|点赞|收藏|私信|私聊|私我|联系|对接|考察|来厂|到厂|到店|进店|上门|"
    "到访|拜访|^欢迎|欢迎(您|你|大家|各位|来|光临|参观|莅临)";

namespace {

// Compiled on the first call, then shared by _strip_cta, which tests single clauses, and
// finalize_cta, which tests a whole on-screen text.
const regex::Regex& cta_re() {
    static const regex::Regex re(_CTA_CLAUSE);
    return re;
}

// One clause: characters other than the ten clause ends (a "." between two
// digits is part of a number, not an end), then at most one end. Characters
// no clause covers are lost, as in the Chinese punctuation rules.
const regex::Regex& zh_clause_re() {
    // With 只要9.9元！！ the digits on both sides let the "." through, the clause takes one ！ and the
    // second ！ belongs to no match, so it disappears. "、" is not an end, so items joined by it
    // stand or fall as one clause.
    static const regex::Regex re("(?:[^，。！？；,.!?;]|(?<=[0-9])\\.(?=[0-9]))+[，。！？；,.!?;]?");
    return re;
}

// The same cut for other languages, keeping every character: runs of ends
// stay with their clause and a leading end is a clause of its own.
const regex::Regex& plain_clause_re() {
    // Here 9.9!! stays whole. The second alternative picks up ends with no clause before them, so
    // joining all the matches gives back the input exactly.
    static const regex::Regex re("(?:[^，。！？；,.!?;]|(?<=[0-9])\\.(?=[0-9]))+[，。！？；,.!?;]*|[，。！？；,.!?;]+");
    return re;
}

// Works on code points, not bytes. Kana, hangul and full-width punctuation lie outside these
// ranges, so a line made only of those is not treated as Chinese.
bool is_han(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x2FA1F);
}

// One Han character is enough: a mostly Latin line with a single Chinese word gets the Chinese
// clause rules.
bool has_han(std::string_view s) {
    for (char32_t c : text::to_u32(s))
        if (is_han(c)) return true;
    return false;
}

// Tests the start of the tag only, ignoring case, so zh, zh-CN and ZH-TW pass and an empty tag
// does not.
bool is_chinese_language(std::string_view lang) { return text::lower(lang).rfind("zh", 0) == 0; }

double round2(double x) { return num::round_to(x, 2); }

}  // namespace

// Cuts the line into clauses, drops those that match cta_re and joins the rest. The rule set
// follows the characters of the line itself, not the EDL's language. 这款很好用，评论区留言，今天发货 becomes
// 这款很好用，今天发货 with true. Every call-to-action pattern contains Han characters, so a line without
// any keeps all its clauses and only has its ends trimmed.
std::pair<std::string, bool> _strip_cta(std::string_view line) {
    const bool chinese = has_han(line);
    std::string kept;
    bool removed = false;
    for (const auto& m : (chinese ? zh_clause_re() : plain_clause_re()).find_all(line)) {
        const std::string& clause = m.str();
        const std::string trimmed = text::strip(clause);
        // Blank stretches between Chinese clauses are dropped without setting removed, since
        // nothing was taken from the message.
        if (trimmed.empty() && chinese) continue;
        if (!trimmed.empty() && cta_re().search(trimmed)) {
            removed = true;
            continue;
        }
        kept += clause;
    }
    std::string out = text::strip(kept);
    // Removing the last clause can leave the one before it hanging on a comma: 这款很好用，评论区留言 leaves
    // 这款很好用， and this turns it into 这款很好用。 The emptiness test also guards u.back().
    if (chinese && !out.empty()) {
        std::u32string u = text::to_u32(out);
        const std::u32string ends = U"，,；;、";
        if (ends.find(u.back()) != std::u32string::npos) {
            u.back() = U'。';
            out = text::from_u32(u);
        }
    }
    return {out, removed};
}

// A missing line counts as an empty one and gives an empty string.
std::string strip_cta_clauses(const std::optional<std::string>& line) { return _strip_cta(line.value_or("")).first; }

// The first run of digits in variant_id decides; clone_take is read only when the id has no digit,
// and with neither the first ending is used. Variant v03 gives 3 % 4 - 1 = 2, the third ending.
std::string pick_ending(const models::EDL& edl) {
    static const regex::Regex digits("[0-9]+");
    long long pos = 0;
    if (auto m = digits.search(edl.variant_id)) {
        // Only the value modulo 4 matters; the last two digits give it.
        const std::string& d = m->str();
        // 100 is a multiple of 4, so dropping the leading digits leaves the remainder unchanged:
        // 127 and 27 both give 3. It also keeps std::stoi from overflowing on a long run of
        // digits.
        const int tail = std::stoi(d.size() > 2 ? d.substr(d.size() - 2) : d);
        // Variant numbers count from 1, hence the minus one; the clone_take branches count from 0.
        // A multiple of 4 gives -1 here, which the return line wraps to 3.
        pos = tail % 4 - 1;
    } else if (edl.provenance.is_object() && edl.provenance.contains("clone_take")) {
        const json::Value& take = edl.provenance["clone_take"];
        if (take.is_number_integer()) {
            pos = take.get<long long>() % 4;
        } else if (take.is_number_float() && std::isfinite(take.get<double>())) {
            // The fraction is dropped first, so 6.9 counts as 6 and gives 2. Taking fmod before
            // the cast keeps a huge value within long long. Infinite and NaN values skip this
            // branch and reach the throw below.
            pos = static_cast<long long>(std::fmod(std::trunc(take.get<double>()), 4.0));
        } else if (take.is_boolean()) {
            pos = take.get<bool>() ? 1 : 0;
        } else if (take.is_string() && text::strip(take.get<std::string>()).empty()) {
            pos = 0;
        } else if (take.is_string() && num::parse_int(take.get<std::string>())) {
            pos = *num::parse_int(take.get<std::string>()) % 4;
        } else if (!take.is_null()) {
            // Reached by arrays, objects, non-finite numbers and strings that do not parse as an
            // integer. A null take is let through and keeps position 0.
            throw std::invalid_argument("clone_take 不是整数：" + json::to_line(take));
        }
    }
    // % keeps the sign of a negative number in C++, so 4 is added and the remainder taken again:
    // -1 becomes 3. The index is then within the array for any pos.
    return CTA_ENDINGS[static_cast<size_t>(((pos % 4) + 4) % 4)];
}

// Works in two stages: each caption's spoken line goes through _strip_cta and the list is rebuilt,
// then one closing caption is fitted after the latest one. The cta provenance records the closing
// line, or "none" where no line is added.
int finalize_cta(models::EDL& edl, const say::Log& log) {
    int changed = 0;
    std::vector<models::Caption> kept;
    for (auto& cap : edl.captions) {
        // Read before voice_text is overwritten, because the original line is needed below to see
        // whether the screen showed the same words.
        const std::string said = cap.spoken();
        auto [line, removed] = _strip_cta(said);
        if (removed) ++changed;
        // Drops captions that held nothing but calls to action, and also ones that were blank on
        // arrival; only the former were counted in changed.
        if (line.empty()) continue;
        const bool text_is_cta = static_cast<bool>(cta_re().search(cap.text));
        cap.voice_text = line;
        // On-screen text follows the cleaned line when it was empty, equal to the spoken line or
        // itself a call to action. A separately worded text such as 限时优惠 stays, and only the voice
        // is shortened.
        if (cap.text.empty() || cap.text == said || text_is_cta) cap.text = line;
        kept.push_back(std::move(cap));
    }
    edl.captions = std::move(kept);
    if (changed > 0)
        say::emit(log, "    ✂ 删掉号召 / 邀请小句 " + std::to_string(changed) + " 处（结尾统一处理，正文一个不留）");

    if (edl.captions.empty()) {
        edl.set_provenance("cta", "none");
        return changed;
    }
    // The closing lines are Chinese: another language would voice them in
    // the wrong tongue.
    if (!is_chinese_language(edl.output.language)) {
        edl.set_provenance("cta", "none");
        say::emit(log, "    · 非中文广告（" + edl.output.language + "），不加中文结尾句");
        return changed;
    }

    const std::string end_line = pick_ending(edl);
    // Captions need not be in time order, so the latest end is searched for. The pointer must not
    // be used once edl.captions is replaced further down.
    const models::Caption* last = &edl.captions.front();
    for (const auto& c : edl.captions)
        if (c.end > last->end) last = &c;
    // A last caption ending at 10.0 puts the closing line at 10.2 to 13.0.
    double start = round2(last->end + 0.2);
    double end = round2(start + 2.8);
    // The closing line must be seen and heard: it ends with the picture at
    // the latest, and the captions before it give way.
    const double picture = std::floor(edl.duration() * 100 + 1e-6) / 100;
    if (picture > 0 && end > picture) {
        end = picture;
        // With a picture of 12.0 and a last caption ending at 11.5, only 11.7 to 12.0 would
        // remain, so the start moves back to 9.2. If at least a second is left, the closing line
        // is just shortened. A picture under 2.8 seconds starts it at 0.
        if (picture - start < 1.0) {
            start = round2(std::max(0.0, picture - 2.8));
            std::vector<models::Caption> fitted;
            for (auto& c : edl.captions) {
                if (c.end > start) {
                    // In the same example a caption starting at 9.0 would show for 0.2 seconds and
                    // is dropped, while one starting at 8.0 is cut to end at 9.2.
                    if (start - c.start < 0.3) {
                        say::emit(log, "    · 结尾句放不下，去掉字幕「" + text::left(c.text, 18) + "」");
                        continue;
                    }
                    c.end = start;
                }
                fitted.push_back(std::move(c));
            }
            edl.captions = std::move(fitted);
        }
    }
    // Matches the last caption still in the list; the fixed style is needed when the fitting above
    // dropped them all.
    const std::string style = edl.captions.empty() ? std::string("bold_bottom_safe") : edl.captions.back().style;
    models::Caption closing(end_line, start, end);
    closing.voice_text = end_line;
    closing.style = style;
    closing.lang = edl.output.language;
    edl.captions.push_back(std::move(closing));
    edl.set_provenance("cta", end_line);
    return changed;
}

// ---- advertising-law wording ----

const std::string COMPLY_SYS =
    "你在修一句中文短视频广告文案，它踩了《广告法》第九条的禁用词。\n"
    "\n"
    "规则：\n"
    "· 只改**踩线的那部分**，其余一个字都不要动\n"
    "· 字数尽量和原句一致（正负 2 字以内）—— 它要配已经排好的画面和时间轴\n"
    "· 不许用任何绝对化用语：最、最佳、最好、最大、最低、最便宜、全网第一、\n"
    "  销量第一、唯一、独一无二、顶级、顶尖、天花板、极致、永久、万能、\n"
    "  100%有效、零风险、独家、绝无仅有、遥遥领先、国家级\n"
    "  → 换成这类说法：人气爆款、众多用户选择、高性价比、热门款式\n"
    "· 引导站外联系的说法（私信、加微信、电话、联系方式、链接、看下方、扫码）\n"
    "  → **直接删掉那半句**，不要换成任何别的号召（评论区、留言、关注、直播间都不行）；\n"
    "    整条片子不说任何号召\n"
    "· 荣誉资质要改成**可核验的具体说法**：\n"
    "    「国家级绿色工厂」→「绿色工厂认证」\n"
    "    「行业第一」→ 写具体数字或直接删掉\n"
    "· 不许编造原文没有的事实\n"
    "\n"
    "只输出 JSON。";

// The reply is parsed by this shape: enforce_compliance reads the key "lines" and assigns its
// entries by position, so wording and parser must change together.
const std::string COMPLY_SCHEMA =
    "返回：{\"lines\":[\"改好的第1句\",\"改好的第2句\"]}\n"
    "顺序和给你的句子一一对应，数量必须相同。";

namespace {

// Recognises what a cut leaves behind: a line ending on a linking word, as in 我们是, or opening with
// 的 or a comma.
const regex::Regex& broken_re() {
    static const regex::Regex re("(是的|了的|的品质$|^的|[是和与及的地得]$|^[，,、])");
    return re;
}

// cap points into edl.captions, so that vector must not grow, shrink or be replaced until the
// flagged captions have been dealt with.
struct Flagged {
    models::Caption* cap;
    std::vector<std::string> words;
};

std::string join(const std::vector<std::string>& xs, std::string_view sep) { return text::join(xs, sep); }

}  // namespace

// Flags captions with banned words, asks the model for replacements and, failing that, cuts the
// words out. Without a client it goes straight to cutting. The result is the flagged count on
// either path, so it does not tell which one was taken.
int enforce_compliance(models::EDL& edl, ark::ArkClient* client, const say::Log& log) {
    const market::ComplianceRules rules = market::compliance_rules(edl.output.market_mode);
    if (rules.forbidden.empty()) return 0;
    const std::vector<market::CompiledRule> banned = market::compile_patterns(rules.forbidden);

    // Every banned word of a line, each once, in rule order.
    auto hits = [&](std::string_view t) {
        std::vector<std::string> words;
        for (const auto& rule : banned)
            for (const auto& m : rule.pattern->find_all(t))
                if (std::find(words.begin(), words.end(), m.str()) == words.end()) words.push_back(m.str());
        return words;
    };
    // Every match of every rule out, again until none is left (a removal
    // can join two halves into a new match), then the ends trimmed.
    auto strip = [&](std::string t) {
        // With 最佳 banned, 最最佳佳 becomes 最佳 after one pass and empty after the next. The pass limit
        // bounds the work.
        for (int pass = 0; pass < 8; ++pass) {
            bool changed = false;
            for (const auto& rule : banned) {
                std::string next = rule.pattern->sub(t, "");
                if (next != t) changed = true, t = std::move(next);
            }
            if (!changed) break;
        }
        return text::strip_chars(t, "，,、。.！!？? ");
    };

    std::vector<Flagged> flagged;
    std::set<std::string> all_words;
    for (auto& cap : edl.captions) {
        std::vector<std::string> words = hits(cap.text);
        for (auto& w : hits(cap.voice_text)) words.push_back(std::move(w));
        if (words.empty()) continue;
        all_words.insert(words.begin(), words.end());
        flagged.push_back({&cap, std::move(words)});
    }
    if (flagged.empty()) return 0;
    const int n = static_cast<int>(flagged.size());
    const std::vector<std::string> word_list(all_words.begin(), all_words.end());
    say::emit(log, "    ⚠ " + std::to_string(n) + " 句踩了《广告法》禁用词：" + join(word_list, "、") +
                       " —— 渲染前先改掉，不等质检");

    if (client) {
        json::Value sources = json::Value::array();
        // One string per flagged caption, the spoken line if there is one; the order is that of
        // flagged, which the reply must follow.
        for (const auto& f : flagged) sources.push_back(f.cap->voice_text.empty() ? f.cap->text : f.cap->voice_text);
        const json::Value messages =
            json::Value::array({ark::system(COMPLY_SYS),
                                ark::user(json::Value::array({ark::text_part(COMPLY_SCHEMA),
                                                              ark::text_part("踩线的词：" + join(word_list, "、")),
                                                              ark::text_part(json::to_line(sources))}))});
        // An exception ends the attempts at once, while a reply with the wrong count, a non-text
        // entry or a banned word left in it uses up one attempt.
        for (int attempt = 1; attempt <= COMPLIANCE_RETRIES; ++attempt) {
            const std::string nth = std::to_string(attempt);
            std::vector<std::optional<std::string>> lines;  // nothing for a line that is not text
            try {
                const json::Value reply = client->chat_json(messages, client->model_lite, 0.2, 900);
                if (!reply.is_object()) throw ark::ArkError("模型返回的不是 JSON 对象");
                auto it = reply.find("lines");
                if (it != reply.end() && it->is_array())
                    for (const auto& l : *it)
                        lines.push_back(l.is_string() ? std::optional<std::string>(l.get<std::string>())
                                                      : std::nullopt);
            } catch (const std::exception& e) {
                say::emit(log, "    ⚠ 改写失败（第 " + nth + " 次）：" + e.what());
                break;
            }
            // Lines are matched to captions by index, so a differing count would put words on the
            // wrong caption. A reply without a "lines" array also ends up here, with 0 lines.
            if (static_cast<int>(lines.size()) != n) {
                say::emit(log, "    · 改写返回 " + std::to_string(lines.size()) + " 句、要 " + std::to_string(n) +
                                   " 句，对不上（第 " + nth + " 次）");
                continue;
            }
            // A line that is not text cannot go on screen: the attempt failed.
            if (std::any_of(lines.begin(), lines.end(), [](const auto& l) { return !l; })) {
                say::emit(log, "    · 改写返回的句子不是文本（第 " + nth + " 次）");
                continue;
            }
            // The rewrites face the same rules as the originals, and one failing line rejects the
            // whole batch. No caption is touched until all pass.
            std::vector<std::string> still;
            for (const auto& l : lines) {
                auto h = hits(*l);
                if (!h.empty()) still.push_back("「" + text::left(*l, 18) + "」仍含「" + h.front() + "」");
            }
            if (!still.empty()) {
                if (still.size() > 2) still.resize(2);
                say::emit(log, "    · 改完还踩线（第 " + nth + " 次）：" + join(still, "；"));
                continue;
            }
            for (int i = 0; i < n; ++i) {
                models::Caption& cap = *flagged[i].cap;
                if (!cap.voice_text.empty()) {
                    // The model saw the spoken line, so a separate on-screen text is replaced only
                    // if it held a banned word itself.
                    if (!hits(cap.text).empty()) cap.text = *lines[i];
                    cap.voice_text = *lines[i];
                } else {
                    cap.text = *lines[i];
                }
            }
            say::emit(log, "    ✓ " + std::to_string(n) + " 句已改写，不再踩线");
            return n;
        }
    }

    int dropped = 0;
    for (auto& f : flagged) {
        models::Caption& cap = *f.cap;
        const std::string t = strip(cap.text);
        const std::string v = strip(cap.voice_text.empty() ? cap.text : cap.voice_text);
        // Judged on the spoken line, or on the on-screen text if there is none. Clearing both
        // fields marks the caption for removal by the filter below.
        if (text::length(v) < 4 || broken_re().search(v)) {
            cap.text.clear();
            cap.voice_text.clear();
            ++dropped;
            continue;
        }
        // An empty voice_text stays empty, so the caption does not gain a separate spoken line.
        cap.voice_text = cap.voice_text.empty() ? "" : v;
        cap.text = t;
    }
    std::vector<models::Caption> kept;
    for (auto& cap : edl.captions)
        if (!text::strip(cap.text).empty()) kept.push_back(std::move(cap));
    edl.captions = std::move(kept);
    std::string line = "    · 改写没成，删掉踩线的词（" + std::to_string(n) + " 句）";
    if (dropped > 0) line += "，其中 " + std::to_string(dropped) + " 句删完不成句、整句去掉";
    say::emit(log, line + " —— 宁可少说一句，不能违法");
    return n;
}

}  // namespace plinvar::compose
