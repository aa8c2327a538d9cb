// A reference ad's script rewritten onto the cut's timing, and the text the
// captions show on screen (the whole spoken line, or its key clauses).
#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "compose/compose_screen.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "knowledge/templates.hpp"
#include "model/models_edl.hpp"
#include "model/models_variant.hpp"
#include "reference/reference.hpp"
#include "services/ark.hpp"

namespace plinvar::compose {

namespace {

using json::Value;

// Decides what the captions say on screen. apply_clone_script replaces all captions with a
// reference script rewritten by the model, its times scaled to this cut, and leaves them untouched
// whenever it returns false. condense_captions then works on whatever captions the EDL holds: it
// stores the spoken line and shows either that line or, for long lines in key mode, clauses copied
// from it. The model only returns clause numbers; _key_from_picks turns them into text, and
// _key_fallback chooses in code when there is no usable pick.
double two_places(double x) { return num::round_to(x, 2); }

bool is_split(char32_t c) { return _CLAUSE_SPLIT.find(c) != std::u32string_view::npos; }
// Must contain the dot that _key_from_picks joins with, or _key_ok would look for both clauses as
// one piece and refuse the key.
bool is_key_sep(char32_t c) { return c == U'\u00B7' || c == U'\uFF5C' || c == U'|' || c == U' '; }

// A whole decimal number with an optional sign, white space around allowed.
std::optional<long long> parse_int(const std::string& s) {
    const std::string t = text::strip(s);
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // Empty text or a lone sign is not a number.
    if (i == t.size()) return std::nullopt;
    for (size_t j = i; j < t.size(); ++j)
        if (t[j] < '0' || t[j] > '9') return std::nullopt;
    // Eighteen digits always fit a long long, so stoll below cannot throw for range.
    if (t.size() - i > 18) return std::nullopt;
    return std::stoll(t);
}

// Accepts the loose forms a model may reply with: 2, 2.9 and "2" all give 2, and true gives 1. The
// range is checked by the caller.
std::optional<long long> pick_number(const Value& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The cast below is undefined for values a long long cannot hold, so those and non-finite
        // ones are refused first.
        if (!std::isfinite(d) || std::abs(d) > 9e18) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) return parse_int(v.get<std::string>());
    return std::nullopt;
}

// The reply's "picks" as a list: falsy gives none, a text its characters,
// an object its keys; true or a number is not a list of picks.
std::vector<Value> picks_of(const Value& reply) {
    // This exception and the one below are caught in condense_captions, which then cuts the texts
    // in code.
    if (!reply.is_object()) throw std::runtime_error("回复不是对象：" + json::to_line(reply));
    auto it = reply.find("picks");
    if (it == reply.end() || !json::truthy(*it)) return {};
    const Value& p = *it;
    std::vector<Value> out;
    if (p.is_array()) {
        for (const auto& e : p) out.push_back(e);
    } else if (p.is_string()) {
        // Each character becomes the pick of one line, so "213" means clause 2 for the first line,
        // 1 for the second and 3 for the third.
        for (char32_t c : text::to_u32(p.get<std::string>())) out.emplace_back(text::encode(c));
    } else if (p.is_object()) {
        for (auto e = p.begin(); e != p.end(); ++e) out.emplace_back(e.key());
    } else {
        throw std::runtime_error("picks 不是列表：" + json::to_line(p));
    }
    return out;
}

}  // namespace

// ---- cloned script ----

bool apply_clone_script(models::EDL& edl, const models::ProductProfile* profile, ark::ArkClient* client,
                        const say::Log& log) {
    // Without a model or a product profile there is nothing to rewrite with, and the captions
    // stay.
    if (!client || !profile) return false;
    Value section;
    try {
        const templates::TemplatePtr t = templates::get(edl.template_id);
        if (t && t->is_object())
            if (auto it = t->find("clone"); it != t->end()) section = *it;
    } catch (const std::exception&) {
        // A template that cannot be looked up counts as one without a reference script.
        return false;
    }
    if (!section.is_object() || section.empty()) return false;
    auto script = section.find("script");
    if (script == section.end() || !json::truthy(*script)) return false;
    const Value shape = *script;

    double ref_total = 0.0;
    if (auto t = section.find("total"); t != section.end() && t->is_number()) ref_total = t->get<double>();
    const double duration = edl.duration();
    // A 20 s reference on a 15 s cut scales by 0.75, so a line at 4 s lasting 2 s runs from 3.0 to
    // 4.5. Without a positive reference total the times are used as they are.
    const double scale = ref_total > 0 ? duration / ref_total : 1.0;

    Value lines;
    try {
        lines = reference::rewrite_script(*client, shape, *profile, edl.output.market_mode, log);
    } catch (const std::exception& e) {
        say::emit(log, std::string("    ⚠ 照参考片重写文案失败（保留原文案）：") + e.what());
        return false;
    }

    // The new captions are collected apart from the old ones, so an empty result can still leave
    // the EDL as it was.
    std::vector<models::Caption> caps;
    double worst = 0.0;
    if (lines.is_array()) {
        for (const auto& entry : lines) {
            // The highest echo over the returned lines, counted before a line can be skipped. It
            // is a fraction, and the log shows 0.456 as 45%.
            if (auto e = entry.find("echo"); e != entry.end() && e->is_number())
                worst = std::max(worst, e->get<double>());
            const Value* tv = entry.contains("text") ? &entry.at("text") : nullptr;
            const std::string line = tv && tv->is_string() ? tv->get<std::string>() : std::string();
            if (text::strip(line).empty()) continue;
            // An entry with text must carry a numeric start and seconds, both in the reference's
            // time.
            const double ref_start = entry.at("start").get<double>();
            const double seconds = entry.at("seconds").get<double>();
            const double start = two_places(ref_start * scale);
            const double end = two_places(std::min(duration, (ref_start + seconds) * scale));
            // Drops lines that scaling made too short to read, and those starting at or after the
            // end of the cut, whose capped end lies before their start.
            if (end - start < 0.4) continue;
            models::Caption cap(line, start, end);
            cap.style = "bold_bottom_safe";
            cap.lang = edl.output.language;
            caps.push_back(std::move(cap));
        }
    }
    if (caps.empty()) return false;

    // The count is taken before the move, which leaves caps without a reliable size.
    const size_t n = caps.size();
    edl.captions = std::move(caps);
    edl.set_provenance("cloned_script", true);
    say::emit(log, "    ✍ 照参考片重写文案 " + std::to_string(n) + " 句（和原片最高重合 " +
                       std::to_string(static_cast<long long>(std::trunc(worst * 100))) + "%）");
    return true;
}

// ---- key clauses ----

const std::vector<std::string> CORE_WORDS{"源头", "工厂", "厂家", "直供", "直发", "出厂价", "底价",
                                          "价格", "国标", "纯铜", "足米", "足方", "阻燃",   "现货",
                                          "质检", "送检", "批发", "交付", "稳定"};

// Splits by code point, so multi-byte punctuation counts as one mark. Empty clauses are left out
// of the numbering, and both the list sent to the model and _key_from_picks rely on this same
// split to mean the same clause by a number.
std::vector<std::string> _clauses(std::string_view spoken) {
    std::vector<std::string> out;
    std::u32string piece;
    auto flush = [&] {
        std::string t = text::strip(text::from_u32(piece));
        if (!t.empty()) out.push_back(std::move(t));
        piece.clear();
    };
    for (char32_t c : text::to_u32(spoken)) {
        if (is_split(c))
            flush();
        else
            piece += c;
    }
    // The last clause often has no closing mark, so it is still pending here.
    flush();
    return out;
}

bool _key_ok(std::string_view key, std::string_view spoken) {
    std::vector<std::string> pieces;
    std::u32string piece;
    for (char32_t c : text::to_u32(key)) {
        if (is_key_sep(c)) {
            if (!piece.empty()) pieces.push_back(text::from_u32(piece));
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(text::from_u32(piece));
    // A key made only of separators has nothing to compare with the spoken line.
    if (pieces.empty()) return false;
    for (const auto& p : pieces)
        if (spoken.find(p) == std::string_view::npos) return false;
    // The length is in characters, not bytes, and includes the separators.
    return text::length(key) <= static_cast<size_t>(KEY_MAX_CHARS + 2);
}

std::string _key_from_picks(std::string_view spoken, const json::Value& picks) {
    const std::vector<std::string> clauses = _clauses(spoken);
    std::vector<Value> candidates;
    // A bare value counts as a list of one, so a reply such as [2,[1,3]] works for both lines.
    if (picks.is_array()) {
        for (const auto& p : picks) candidates.push_back(p);
    } else {
        candidates.push_back(picks);
    }
    std::vector<long long> kept;
    for (const auto& c : candidates) {
        const auto n = pick_number(c);
        // Clause numbers start at 1; zero, negative or too large ones are ignored, not moved into
        // range.
        if (!n || *n < 1 || *n > static_cast<long long>(clauses.size())) continue;
        if (std::find(kept.begin(), kept.end(), *n) != kept.end()) continue;
        kept.push_back(*n);
        if (kept.size() == 2) break;
    }
    if (kept.empty()) return "";
    // kept holds the model's order of preference, while the shown clauses follow the spoken order.
    std::vector<long long> ordered = kept;
    std::sort(ordered.begin(), ordered.end());
    std::vector<std::string> parts;
    for (long long n : ordered) parts.push_back(clauses[static_cast<size_t>(n - 1)]);
    std::string key = text::join(parts, "·");
    // If two clauses are too long together, the model's first choice stands alone. Picks [3,1]
    // with 8 and 7 characters make 16 with the dot, over the limit of 14, so clause 3 is shown.
    if (text::length(key) > static_cast<size_t>(KEY_MAX_CHARS + 2))
        key = clauses[static_cast<size_t>(kept.front() - 1)];
    return _key_ok(key, spoken) ? key : "";
}

std::string _key_fallback(std::string_view spoken) {
    const std::vector<std::string> clauses = _clauses(spoken);
    // A line made only of punctuation has no clauses and is shown unchanged.
    if (clauses.empty()) return std::string(spoken);
    std::vector<const std::string*> fitting;
    for (const auto& c : clauses)
        if (text::length(c) <= static_cast<size_t>(KEY_MAX_CHARS)) fitting.push_back(&c);
    // The outer loop runs over the clauses, so the earliest fitting clause with any core word
    // wins, whatever the order of CORE_WORDS.
    for (const std::string* c : fitting)
        for (const auto& w : CORE_WORDS)
            if (c->find(w) != std::string::npos) return *c;
    if (!fitting.empty()) {
        const std::string* best = fitting.front();
        // The strict comparison keeps the earlier of two equally long clauses.
        for (const std::string* c : fitting)
            if (text::length(*c) > text::length(*best)) best = c;
        return *best;
    }
    // No clause is short enough, so the first is shown even though it exceeds KEY_MAX_CHARS.
    return clauses.front();
}

// ---- on-screen text ----

const std::string KEY_SYS =
    "你在给短视频广告挑**屏幕上要打的字**。\n"
    "\n"
    "每句口播已经按标点切成了小句，给你的是每句的小句列表。\n"
    "每句挑 **1～2 个最核心的小句**，填它们的编号（从 1 开始）。\n"
    "代码会把那几个小句**原文照搬**到画面上 —— 所以你只挑编号，不写字。\n"
    "\n"
    "· 优先挑带核心卖点的：价格、源头工厂、工厂直发、国标、纯铜、足米、现货、送检\n"
    "· 两个小句加起来超过 12 个字，就只挑 1 个\n"
    "· 不挑没有信息量的铺垫（「我们是」「做工程配电」这种）\n"
    "\n"
    "只输出 JSON。";

const std::string KEY_SCHEMA =
    "返回：{\"picks\":[[2],[1,3]]} —— 每句一个数组，按输入顺序，数组里是小句编号（从 1 开始，最多 2 个）";

int condense_captions(models::EDL& edl, ark::ArkClient* client, const say::Log& log, std::string_view mode) {
    const bool key_mode = mode == "key";
    int changed = 0;
    // Holds pointers into edl.captions, so captions must not be added or removed until the last
    // loop is done.
    std::vector<std::pair<models::Caption*, std::string>> long_lines;
    for (auto& c : edl.captions) {
        const std::string sp = c.spoken();
        if (sp.empty()) continue;
        // The spoken line is stored before the shown text changes, so shortening the screen text
        // does not lose it.
        c.voice_text = sp;
        if (!key_mode || text::length(sp) <= static_cast<size_t>(KEY_MAX_CHARS)) {
            if (c.text != sp) {
                c.text = sp;
                ++changed;
            }
            continue;
        }
        long_lines.emplace_back(&c, sp);
    }
    if (long_lines.empty()) {
        // Nothing rewritten (or no captions at all) is nothing to tell.
        if (!key_mode && changed > 0)
            say::emit(log,
                      "    屏幕字跟着口播走（" + std::to_string(changed) + " 条）—— 渲染时按字号拆成几屏短句依次出现");
        return changed;
    }

    std::vector<Value> picks;
    if (client) {
        try {
            Value clause_lists = Value::array();
            // All long lines go out in one request, and the reply is matched to them by position
            // alone.
            for (const auto& [c, sp] : long_lines) {
                Value one = Value::array();
                for (const auto& cl : _clauses(sp)) one.push_back(cl);
                clause_lists.push_back(std::move(one));
            }
            const Value messages = Value::array(
                {ark::system(KEY_SYS),
                 ark::user(Value::array({ark::text_part(KEY_SCHEMA), ark::text_part(json::to_line(clause_lists))}))});
            picks = picks_of(client->chat_json(messages, client->model_lite, 0.1, 400));
        } catch (const std::exception& e) {
            say::emit(log, std::string("    ⚠ 挑屏幕字失败，改用从口播里切：") + e.what());
            picks.clear();
        }
    }

    int fallback = 0;
    size_t before = 0, after = 0;
    for (size_t i = 0; i < long_lines.size(); ++i) {
        auto& [c, sp] = long_lines[i];
        // Lines beyond the end of a short reply get an empty key and fall through to
        // _key_fallback; surplus picks are ignored.
        std::string k = i < picks.size() ? _key_from_picks(sp, picks[i]) : std::string();
        if (k.empty()) {
            k = _key_fallback(sp);
            ++fallback;
        }
        if (c->text != k) ++changed;
        c->text = k;
        before += text::length(sp);
        after += text::length(c->text);
    }
    std::string line = "    ✂ 屏幕字精简：" + std::to_string(long_lines.size()) + " 条长字幕 " +
                       std::to_string(before) + " 字 → " + std::to_string(after) +
                       " 字（只打口播里的核心词，和念的一致）";
    if (fallback > 0) line += "，其中 " + std::to_string(fallback) + " 条是从口播里直接切的";
    say::emit(log, line);
    return changed;
}

}  // namespace plinvar::compose
