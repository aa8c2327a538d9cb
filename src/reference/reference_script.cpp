// Script shape, script rewriting and the required facts of a reference script.
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "core/num.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "model/market.hpp"
#include "model/models_variant.hpp"
#include "reference/reference.hpp"
#include "services/ark.hpp"

namespace plinvar::reference {

using detail::read_index;
using detail::text_or_none;

// System prompt for both the first draft and the redo in rewrite_script. The length rule and the
// no-copying rule are measured again on the reply there, so a change to either rule here has to
// agree with chars_window and MAX_ECHO.
const std::string REWRITE_SYS =
    "你在帮一个卖家做短视频广告的口播稿。\n"
    "\n"
    "给你一条**跑得好的同品类参考片**的稿子形状，和**这个卖家自己的产品信息**。\n"
    "按参考片的节奏写一份新稿，每句落在指定的时间点和字数上。\n"
    "\n"
    "⚠ 三条硬规矩：\n"
    "\n"
    "① **所有具体数字、规格、价格、认证、时效，只能来自「客户的产品信息」。**\n"
    "   参考句里的数字是**别人家的**。照抄别人的价格和认证到这个卖家的广告里，\n"
    "   是虚假宣传。参考句只告诉你「这个位置该讲哪一类主张」。\n"
    "   客户信息里没有对应内容的，就换成他有的东西讲，或者把这句写成过渡。\n"
    "\n"
    "② **不许照搬参考句的说法。** 同样的意思要换一种讲法 ——\n"
    "   平台会识别重复文案并限流，照抄等于白做。\n"
    "\n"
    "③ 字数必须落在给定区间里。中文口播 5-6 字/秒，写多了念不完。\n"
    "\n"
    "只输出 JSON。";

// The keys named here are the ones index_lines reads back (lines, index, text, claim). Renaming
// one on one side only would turn good replies into bad entries.
const std::string REWRITE_SCHEMA =
    "返回：\n"
    "{\"lines\":[{\"index\":0,\"text\":\"新的一句话\",\"claim\":\"这句讲的是什么（中文，几个字）\"}]}\n"
    "每个 index 对应一句，顺序不能乱，数量必须和给的一样。";

const std::string FACTS_SYS =
    "你在看一条跑得好的短视频广告的口播稿。\n"
    "\n"
    "判断**每一句在讲哪一类事实**，好让另一个卖家照着这个结构填自己的信息。\n"
    "只输出 JSON。";

// required_facts applies the limit of four to must_ask itself, so a longer reply is cut and not
// refused. The kind values are passed through as the model wrote them, without a check against
// this list.
const std::string FACTS_SCHEMA =
    "返回：\n"
    "{\"slots\":[{\"index\":0,\"kind\":\"price|spec|certification|stock|lead_time|logistics|guarantee|pain|brand|cta|"
    "filler\",\"ask\":\"要卖家提供什么（中文，10字以内）\"}],\n"
    " \"must_ask\":[\"这条模板必须知道的信息，最多4条，中文，每条10字以内\"]}\n"
    "\n"
    "kind 说明：price 价格 / spec 规格参数 / certification 认证资质 /\n"
    "stock 库存 / lead_time 发货时效 / logistics 物流配送 / guarantee 保障承诺 /\n"
    "pain 痛点 / brand 品牌 / cta 行动号召 / filler 过渡句（不需要事实）\n"
    "\n"
    "⚠ must_ask 里**只放数字型和资质型**的信息（价格、规格、认证、时效）——\n"
    "   那是卖家必须自己给、模型猜不出来的。形容词类的不要放。";

namespace {

bool has_visible(std::string_view s) { return !text::strip(s).empty(); }

// An empty optional keeps "no number given" apart from a real 0, which is a valid start time for
// the first word.
std::optional<double> number_of(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::string string_of(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text is decoded to code points first, because a Chinese full stop takes several bytes and a
// byte test would see only its tail. Only the last code point counts, so a mark followed by a
// closing quote is judged by the quote.
bool ends_sentence(std::string_view t) {
    if (t.empty()) return false;
    std::u32string u = text::to_u32(t);
    return text::to_u32(SENTENCE_END).find(u.back()) != std::u32string::npos;
}

// Indent-1 layout the model reads best: one member per line.
std::string pretty(const json::Value& v) { return json::to_text(v, 1); }

// A reply index: a number cut toward zero, or a text holding a whole number.

void bad_entry(const say::Log& log, std::size_t n) {
    // n is counted from one for the reader of the log, so callers pass i + 1. The log may be
    // unset, in which case the entry is dropped silently.
    if (log) log("    ⚠ 模型返回的第 " + std::to_string(n) + " 条格式不对，跳过");
}

// The list under `key` of a reply object: empty when absent or empty; a value
// of another kind is one bad entry.
json::Value list_of(const json::Value& answer, const char* key, const say::Log& log) {
    auto it = answer.find(key);
    if (it == answer.end() || !json::truthy(*it)) return json::Value::array();
    if (it->is_array()) return *it;
    bad_entry(log, 1);
    return json::Value::array();
}

// Reply lines by index; malformed entries are reported and left out.
std::map<long long, json::Value> index_lines(const json::Value& answer, long long missing_key, bool by_position,
                                             const say::Log& log) {
    // In the first round this error leaves rewrite_script and reaches its caller. In the redo
    // round it is caught there and the first draft stays.
    if (!answer.is_object()) throw ark::ArkError("模型返回的不是 JSON 对象");
    std::map<long long, json::Value> out;
    json::Value lines = list_of(answer, "lines", log);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const json::Value& e = lines[i];
        if (!e.is_object()) {
            bad_entry(log, i + 1);
            continue;
        }
        // The key starts as the fallback: the position in the list when by_position is set,
        // missing_key otherwise. An index that is present but unreadable replaces it with nothing,
        // so the entry is dropped and not filed under its position.
        std::optional<long long> key = by_position ? static_cast<long long>(i) : missing_key;
        if (auto it = e.find("index"); it != e.end()) key = read_index(*it);
        if (!key || !text_or_none(e, "text") || !text_or_none(e, "claim")) {
            bad_entry(log, i + 1);
            continue;
        }
        // When two entries carry the same index, the later one wins.
        out[*key] = e;
    }
    return out;
}

// The members become prompt text, and the prompts name this object as the only source of figures.
// Absent optionals are written as empty strings, so the model sees which facts the seller has not
// given.
json::Value product_facts(const models::ProductProfile& p) {
    auto list = [](const std::vector<std::string>& v) {
        json::Value a = json::Value::array();
        for (const auto& s : v) a.push_back(s);
        return a;
    };
    json::Value f = json::Value::object();
    f["产品"] = p.product_name.value_or("");
    f["品类"] = p.category.value_or("");
    f["卖点"] = list(p.selling_points);
    f["痛点"] = list(p.pain_points);
    f["品牌"] = p.brand_name.value_or("");
    f["价格带"] = p.price_band.value_or("");
    return f;
}

// Overlapping pairs of neighbouring letters and digits, after everything else is removed, so
// changed punctuation or spacing can't hide a copied phrase. "a-b c" is reduced to "abc" and gives
// {ab, bc}. A pair that occurs twice counts once, and a text with fewer than two kept characters
// gives an empty set.
std::set<std::u32string> bigrams(std::string_view s) {
    std::u32string kept;
    for (char32_t c : text::to_u32(s))
        if (text::is_alnum(c)) kept.push_back(c);
    std::set<std::u32string> out;
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) out.insert(kept.substr(i, 2));
    return out;
}

}  // namespace

// Counts code points, not bytes, and leaves out punctuation and spaces. The reference line, the
// target window and the model's reply are all measured this way, so their numbers can be compared.
int letter_digit_count(std::string_view s) {
    int n = 0;
    for (char32_t c : text::to_u32(s))
        if (text::is_alnum(c)) ++n;
    return n;
}

// ---- script shape ----

json::Value script_shape(const json::Value& words) {
    struct Raw {
        std::string text;
        double start, end;
    };
    std::vector<Raw> lines;
    // Pointers into `words`, which stays unchanged for the whole call; copying the entries is not
    // needed.
    std::vector<const json::Value*> buffer;
    // Start time of the line being gathered. It is optional because 0.0 is a real start, and it
    // must be cleared together with the buffer or the next line would inherit it.
    std::optional<double> held;

    // Closes the line gathered so far. Text that is blank after stripping yields no line, but the
    // buffer and the start time are reset in either case.
    auto make_line = [&] {
        std::string joined;
        for (const auto* w : buffer) joined += string_of(*w, "text");
        joined = text::strip(joined);
        if (!joined.empty()) {
            double start = held.value_or(0.0);
            // The end comes from the last buffered entry, which may be a spacing entry. A missing
            // or zero end falls back to the start, so the line gets 0 seconds and later a cps of
            // 0, never a negative length from a zero end.
            std::optional<double> last_end = number_of(*buffer.back(), "end");
            double end = last_end && *last_end != 0 ? *last_end : held.value_or(0.0);
            lines.push_back({joined, num::round_to(start, 2), num::round_to(end, 2)});
        }
        buffer.clear();
        held.reset();
    };

    if (words.is_array()) {
        for (const auto& w : words) {
            if (!w.is_object()) continue;
            const std::string t = string_of(w, "text");
            auto type = w.find("type");
            // An absent or null type counts as ordinary speech, like "word" and "spacing". An
            // entry of another type is skipped only when it has no visible text; with text it
            // joins the line like a word.
            const bool other_kind =
                type != w.end() && !type->is_null() && !(type->is_string() && (*type == "word" || *type == "spacing"));
            if (other_kind && !has_visible(t)) continue;
            // Blank entries do not set the start, so a pause before the first word is not counted
            // as speaking time. If a visible entry has no numeric start, the next one that has it
            // supplies the value.
            if (!held && has_visible(t)) held = number_of(w, "start");
            buffer.push_back(&w);
            if (ends_sentence(t)) make_line();
        }
        // A transcript may stop without a closing mark; the remaining words still form a last
        // line.
        if (!buffer.empty()) make_line();
    }

    json::Value out = json::Value::array();
    for (const auto& l : lines) {
        if (l.text.rfind("[", 0) == 0 || l.text.rfind("（", 0) == 0) continue;  // sound notes
        const double seconds = num::round_to(l.end - l.start, 2);
        const int chars = letter_digit_count(l.text);
        json::Value line = json::Value::object();
        // Numbered after the sound notes are skipped, so indexes run 0, 1, 2 without holes and
        // equal the position in the result. rewrite_script depends on this when it uses an index
        // to look up a reference line.
        line["index"] = static_cast<long long>(out.size());
        line["text"] = l.text;
        line["start"] = l.start;
        line["end"] = l.end;
        line["seconds"] = seconds;
        line["chars"] = chars;
        // Guards the division: a line whose end fell back to its start has 0 seconds. Otherwise 12
        // characters in 2.4 seconds give 5.0.
        if (seconds > 0)
            line["cps"] = num::round_to(chars / seconds, 2);
        else
            line["cps"] = 0;
        out.push_back(line);
    }
    return out;
}

// ---- rewriting ----

std::pair<long long, long long> chars_window(long long c) {
    const double x = static_cast<double>(c);
    // The lower bound is cut toward zero and never goes below 4, so a very short reference line
    // still asks for a speakable sentence.
    const long long low = std::max<long long>(4, static_cast<long long>(std::trunc(x * (1 - CHARS_TOLERANCE))));
    // At least two above the lower bound, so the window is never empty or a single value. For c =
    // 0 both products are 0 and the result is 4 to 6.
    const long long high = std::max<long long>(low + 2, num::round_int(x * (1 + CHARS_TOLERANCE)));
    return {low, high};
}

// Shared pairs divided by the smaller of the two sets, so a short line lifted whole out of a
// longer one counts as a full copy. "abcd" gives {ab, bc, cd} and "bcd" gives {bc, cd}: 2 shared
// over 2 is 1.0. If either text has no pair the result is 0, which also avoids dividing by zero.
double echo_ratio(std::string_view new_text, std::string_view ref_text) {
    auto a = bigrams(new_text), b = bigrams(ref_text);
    if (a.empty() || b.empty()) return 0.0;
    std::size_t shared = 0;
    for (const auto& g : a) shared += b.count(g);
    return num::round_to(static_cast<double>(shared) / static_cast<double>(std::min(a.size(), b.size())), 3);
}

// Works in two rounds. The first asks for the whole script and marks each line with its issues;
// the second sends back only the marked lines and accepts a new version only when it passes the
// same tests. The result has one entry per shape line in the same order, and a line that still
// fails keeps its first text and its issues for the caller to see.
json::Value rewrite_script(ark::ArkClient& client, const json::Value& shape, const models::ProductProfile& profile,
                           std::string_view market_mode, const say::Log& log) {
    const json::Value lines_in = shape.is_array() ? shape : json::Value::array();
    std::vector<std::pair<long long, long long>> windows;
    json::Value slots = json::Value::array();
    for (const auto& line : lines_in) {
        // The count stored by script_shape is preferred; a shape without it is measured here from
        // its text.
        long long c = line.contains("chars") && line["chars"].is_number()
                          ? static_cast<long long>(line["chars"].get<double>())
                          : letter_digit_count(string_of(line, "text"));
        windows.push_back(chars_window(c));
        json::Value slot = json::Value::object();
        slot["index"] = line.at("index");
        slot["seconds"] = line.contains("seconds") ? line["seconds"] : json::Value(nullptr);
        // The window shown to the model is the one kept in `windows` and checked later, so the
        // request and the test can't drift apart.
        slot["chars"] = json::Value::array({windows.back().first, windows.back().second});
        slot["参考句在讲什么"] = string_of(line, "text");
        slots.push_back(slot);
    }
    const json::Value facts = product_facts(profile);

    // This call stands outside the try block below: without a first draft there is nothing to fall
    // back on, so its failure goes to the caller.
    json::Value first = client.chat_json(
        json::Value::array({ark::system(REWRITE_SYS),
                            ark::user(json::Value::array(
                                {ark::text_part(REWRITE_SCHEMA),
                                 ark::text_part("客户的产品信息（**所有数字只能从这里来**）：\n" + pretty(facts)),
                                 ark::text_part("参考片的稿子形状：\n" + pretty(slots))}))}),
        client.model_pro, 0.7, 1600);
    // Here a reply line without an index is taken by its position, because the model was asked for
    // every line in order. The 0 is not used in this mode.
    auto answer = index_lines(first, 0, true, log);

    // Compiled once for the market mode and used by wording_notes in both rounds.
    const auto rules = market::compile_patterns(market::compliance_rules(market_mode).forbidden);
    auto wording_notes = [&](const std::string& t) {
        std::vector<std::string> notes;
        for (const auto& r : rules)
            if (auto m = r.pattern->search(t)) notes.push_back(r.reason + "「" + m->str() + "」");
        return notes;
    };

    json::Value out = json::Value::array();
    for (std::size_t k = 0; k < lines_in.size(); ++k) {
        const json::Value& ref = lines_in[k];
        const long long idx = read_index(ref.at("index")).value_or(-1);
        const auto [low, high] = windows[k];
        json::Value entry = json::Value::object();
        // With no reply for this index the entry stays an empty object, from which text and claim
        // both read as empty strings.
        if (auto it = answer.find(idx); it != answer.end()) entry = it->second;
        const std::string t = text::strip(string_of(entry, "text"));
        const std::string claim = string_of(entry, "claim");
        const int chars = letter_digit_count(t);
        json::Value issues = json::Value::array();
        if (!t.empty() && (chars < low || chars > high)) {
            issues.push_back("字数 " + std::to_string(chars) + " 不在 " + std::to_string(low) + "-" +
                             std::to_string(high));
        }
        const double echo = echo_ratio(t, string_of(ref, "text"));
        if (echo > MAX_ECHO) {
            // Cut, not rounded: an echo of 0.456 is shown as 45%.
            issues.push_back("和参考句重合 " + std::to_string(static_cast<long long>(std::trunc(echo * 100))) +
                             "%，说法要换");
        }
        for (auto& n : wording_notes(t)) issues.push_back(n);
        if (!issues.empty() && log) {
            std::vector<std::string> notes;
            for (const auto& n : issues) notes.push_back(n.get<std::string>());
            log("    ⚠ 第 " + std::to_string(idx + 1) + " 句：" + text::join(notes, "；"));
        }
        json::Value line = json::Value::object();
        line["index"] = ref.at("index");
        line["text"] = t;
        line["claim"] = claim;
        // Timing is copied from the reference, since the new sentence has to fill the same slot. A
        // missing value becomes null, so every output line has the same members.
        line["start"] = ref.contains("start") ? ref["start"] : json::Value(nullptr);
        line["seconds"] = ref.contains("seconds") ? ref["seconds"] : json::Value(nullptr);
        line["chars"] = chars;
        line["chars_target"] = json::Value::array({low, high});
        line["echo"] = echo;
        line["issues"] = issues;
        out.push_back(line);
    }

    // Positions in `out`, not indexes, so the redo can change the lines in place without
    // disturbing their order.
    std::vector<std::size_t> failing;
    for (std::size_t k = 0; k < out.size(); ++k)
        if (!out[k]["issues"].empty()) failing.push_back(k);
    if (failing.empty()) return out;
    if (log) log("    ↻ " + std::to_string(failing.size()) + " 句需要重写（字数/重合/合规）");

    // The redo is an improvement, not a requirement. Any exception inside is logged and the script
    // is still returned, with the lines replaced up to that point and the first draft for the
    // rest.
    try {
        json::Value redo = json::Value::array();
        for (std::size_t k : failing) {
            const json::Value& line = out[k];
            const long long idx = read_index(line["index"]).value_or(-1);
            json::Value item = json::Value::object();
            item["index"] = line["index"];
            item["上一版"] = line["text"];
            item["问题"] = line["issues"];
            item["字数区间"] = line["chars_target"];
            // The index serves as a position in the shape here. An unreadable one became -1, which
            // the cast turns into a huge number; at() then throws, and the catch below keeps the
            // first draft.
            item["参考句在讲什么"] = string_of(lines_in.at(static_cast<std::size_t>(idx)), "text");
            redo.push_back(item);
        }
        json::Value second = client.chat_json(
            json::Value::array(
                {ark::system(REWRITE_SYS),
                 ark::user(json::Value::array(
                     {ark::text_part(REWRITE_SCHEMA), ark::text_part("客户的产品信息：\n" + json::to_line(facts)),
                      ark::text_part(
                          "下面这几句要重写，问题已列出。**保留原来的主张，换一种说法**，字数落在区间里：\n" +
                          pretty(redo))}))}),
            client.model_pro, 0.9, 900);
        // Only some lines were sent, so position says nothing about which one a reply belongs to.
        // An entry without an index is filed under -1, which matches no line of the shape.
        auto again = index_lines(second, -1, false, log);
        for (std::size_t k : failing) {
            json::Value& line = out[k];
            const long long idx = read_index(line["index"]).value_or(-1);
            auto it = again.find(idx);
            if (it == again.end()) continue;
            const std::string t = text::strip(string_of(it->second, "text"));
            // A blank answer must not wipe out a draft that has text, even one with issues.
            if (t.empty()) continue;
            const int chars = letter_digit_count(t);
            const double echo = echo_ratio(t, string_of(lines_in.at(static_cast<std::size_t>(idx)), "text"));
            const auto low = line["chars_target"][0].get<long long>();
            const auto high = line["chars_target"][1].get<long long>();
            // A redo must pass every test of the first round, wording included:
            // otherwise banned claims would reach the captions.
            if (echo > MAX_ECHO || chars < low || chars > high || !wording_notes(t).empty()) continue;
            line["text"] = t;
            line["chars"] = chars;
            line["echo"] = echo;
            // Cleared only after the new text has passed every test, so an empty list means the
            // text stored beside it was accepted.
            line["issues"] = json::Value::array();
            // The claim changes only if the redo gives a string; otherwise the first round's claim
            // stays, as the prompt asks for the same claim in other words.
            if (auto c = it->second.find("claim"); c != it->second.end() && c->is_string()) line["claim"] = *c;
        }
    } catch (const std::exception& e) {
        if (log) log(std::string("    ⚠ 重写失败，保留上一版：") + e.what());
    }
    return out;
}

// ---- required facts ----

json::Value required_facts(ark::ArkClient* client, const json::Value& shape, const say::Log& log) {
    // Both lists are set before anything can return, so a caller may read them without testing for
    // their presence.
    json::Value result = json::Value::object();
    result["slots"] = json::Value::array();
    result["must_ask"] = json::Value::array();
    // No client or no lines means no request: the caller gets two empty lists, not an error.
    if (!shape.is_array() || shape.empty() || !client) return result;

    json::Value entries = json::Value::array();
    // Only index and text are sent, as timings don't help to tell what kind of fact a sentence
    // states. at() makes both members a precondition of every line.
    for (const auto& line : shape)
        entries.push_back(json::Value{{"index", line.at("index")}, {"text", line.at("text")}});
    json::Value answer = client->chat_json(
        json::Value::array({ark::system(FACTS_SYS), ark::user(json::Value::array({ark::text_part(FACTS_SCHEMA),
                                                                                  ark::text_part(pretty(entries))}))}),
        client->model_lite, 0.2, 900);
    if (!answer.is_object()) throw ark::ArkError("模型返回的不是 JSON 对象");

    json::Value slots = list_of(answer, "slots", log);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].is_object())
            result["slots"].push_back(slots[i]);
        else
            bad_entry(log, i + 1);
    }
    json::Value asks = list_of(answer, "must_ask", log);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < asks.size(); ++i) {
        // Empty strings and nulls are passed over without a word; only a value of another kind is
        // reported as a bad entry.
        if (!json::truthy(asks[i])) continue;
        if (!asks[i].is_string()) {
            bad_entry(log, i + 1);
            continue;
        }
        // The loop goes on after the fourth item, so bad entries further down are still reported.
        if (kept.size() < 4) kept.push_back(asks[i].get<std::string>());
    }
    for (const auto& k : kept) result["must_ask"].push_back(k);
    if (!kept.empty() && log) log("    这条模板需要你提供：" + text::join(kept, " · "));
    return result;
}

}  // namespace plinvar::reference
