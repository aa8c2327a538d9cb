// Translation of the timed Chinese sentences into English sentences that fit
// the time each Chinese sentence took.
#include <cmath>
#include <map>
#include <string>

#include "core/console.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "dub/dub.hpp"
#include "reference/reference.hpp"
#include "services/ark.hpp"

namespace plinvar::dub {

using json::Value;

// Asks a chat model for English lines within a word budget, then merges the answer back into the
// script. translate derives each budget from the sentence's seconds, sends a single request, and
// matches entries to lines by index. Lines over their upper limit get one more request through
// shorten, which edits the merged array in place; what is still too long is only logged. Malformed
// script lines and answers of the wrong shape throw DubError, but a failure during shortening
// keeps the dub going.
const std::string TRANSLATE_SYS =
    "你在把一条中文企业宣传片的旁白翻成英文，用于配音。\n"
    "\n"
    "⚠ 这不是普通翻译，是**配音稿**：每一句都要在**给定的秒数里念完**。\n"
    "   给了目标词数区间，写出来的句子必须落在里面。\n"
    "\n"
    "⚠ 专有名词、公司名、人名、机构名要用**通行的英文写法**；\n"
    "   没有通行写法的用拼音，前后保持一致（同一个名字不许两种拼法）。\n"
    "\n"
    "⚠ 语气是企业宣传片：正式、有力、不夸张。不要加原文没有的形容词。\n"
    "\n"
    "只输出 JSON。";

// Goes out with both requests, and its key names must stay in step with what index_entries, en_of
// and translate read. The model's own words figure is not used; the count comes from _words.
const std::string TRANSLATE_SCHEMA =
    "返回：\n"
    "{\"lines\":[{\"index\":0,\"en\":\"English sentence.\",\"words\":12}],\n"
    " \"glossary\":[{\"zh\":\"Teskaro\",\"en\":\"Velmora\"}]}\n"
    "每个 index 对应一句，顺序不能乱，数量必须和给的一样。\n"
    "words 是这句的英文词数（自己数一遍，必须落在给的区间里）。\n"
    "glossary 放你定的专有名词译法 —— 全篇必须用同一套。";

// Counts runs between whitespace, so a hyphenated compound is one word and an empty sentence is 0.
int _words(std::string_view s) { return static_cast<int>(text::split_ws(s).size()); }

std::pair<long long, long long> word_budget(double seconds) {
    // The product first, then each factor: 6.0 s must give [12, 17].
    const double r = seconds * EN_WORDS_PER_SEC;
    // The floors keep very short sentences workable: 0 seconds still gives [2, 4], so the range
    // has a width of at least two words.
    const long long low = std::max(2LL, static_cast<long long>(std::trunc(r * 0.8)));
    const long long high = std::max(low + 2, static_cast<long long>(std::trunc(r * 1.15)));
    return {low, high};
}

namespace {

// Returns nullptr for a non-object or an absent key, while a key holding JSON null gives a valid
// pointer, so callers test for null themselves. The pointer refers into obj and lasts only as long
// as obj does.
const Value* member(const Value& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

double seconds_of(const Value& line) {
    const Value* v = member(line, "seconds");
    if (!v || !v->is_number()) throw DubError("转录句子缺少秒数（seconds）");
    return v->get<double>();
}

long long index_of(const Value& line) {
    const Value* v = member(line, "index");
    std::optional<long long> idx = v ? reference::detail::read_index(*v) : std::nullopt;
    if (!idx) throw DubError("句子缺少序号（index）");
    return *idx;
}

std::string text_member(const Value& line, const char* key) {
    const Value* v = member(line, key);
    if (!v || v->is_null()) return "";
    return v->is_string() ? v->get<std::string>() : reference::text_of(*v);
}

// The entries of an answer's `lines`, keyed by their index (`fallback(p)`
// for an entry without one); a later duplicate replaces the earlier one.
template <class Fallback>
std::map<long long, const Value*> index_entries(const Value& answer, Fallback fallback) {
    if (!answer.is_object()) throw DubError("模型返回的不是 JSON 对象");
    std::map<long long, const Value*> out;
    const Value* lines = member(answer, "lines");
    // An answer without usable lines gives an empty map, not an error; translate then reports all
    // its sentences as missing.
    if (!lines || !json::truthy(*lines)) return out;
    if (!lines->is_array()) throw DubError("模型返回的 lines 不是列表");
    long long p = 0;
    for (const auto& e : *lines) {
        if (!e.is_object()) throw DubError("模型返回的 lines 里有一项不是对象");
        long long key = fallback(p);
        if (auto it = e.find("index"); it != e.end()) {
            std::optional<long long> idx = reference::detail::read_index(*it);
            if (!idx) throw DubError("模型返回的 index 不是整数：" + text::left(json::to_line(*it), 40));
            key = *idx;
        }
        // The map stores pointers into the answer, so the answer must outlive it.
        out[key] = &e;
        ++p;
    }
    return out;
}

// An entry's English sentence, trimmed; missing, null, false, 0 and "" are "".
std::string en_of(const Value* entry) {
    if (!entry) return "";
    const Value* v = member(*entry, "en");
    if (!v || !json::truthy(*v)) return "";
    // A number or object in place of the sentence is refused, so that it can't end up being
    // spoken.
    if (!v->is_string()) throw DubError("模型返回的 en 不是文本：" + text::left(json::to_line(*v), 40));
    return text::strip(v->get<std::string>());
}

Value range_of(std::pair<long long, long long> b) { return Value::array({b.first, b.second}); }

// Only the upper limit counts here: a sentence below its range has fits false but is not sent for
// shortening.
bool over_budget(const Value& line) { return line["words"].get<long long>() > line["word_range"][1].get<long long>(); }

// Sends only the overlong lines, together with the glossary so that names keep their spelling. The
// request and the structural check of the answer both come before the first change to out, so a
// failure there leaves the lines as they were.
void shorten(ark::ArkClient& client, Value& out, const Value& glossary, const say::Log& log) {
    Value items = Value::array();
    for (const auto& l : out) {
        if (!over_budget(l)) continue;
        Value item = Value::object();
        item["index"] = l["index"];
        item["seconds"] = l["seconds"];
        item["words"] = l["word_range"];
        item["上一版"] = l["en"];
        item["上一版词数"] = l["words"];
        item["zh"] = l.contains("text") ? l["text"] : Value("");
        items.push_back(std::move(item));
    }
    Value parts =
        Value::array({ark::text_part(TRANSLATE_SCHEMA), ark::text_part("沿用这套术语表：" + json::to_line(glossary)),
                      ark::text_part("下面这几句**太长了念不完**，在不丢信息的前提下压到词数区间里"
                                     "（可以删修饰语、合并从句）：" +
                                     json::to_text(items, 1))});
    Value messages = Value::array({ark::system(TRANSLATE_SYS), ark::user(parts)});
    Value answer = client.chat_json(messages, client.model_pro, 0.4, 2500);
    // Position can't stand in for a missing index here, because the list is a subset: its first
    // item may be the script's ninth line. Such entries are filed under -1 instead.
    auto by_index = index_entries(answer, [](long long) { return -1LL; });
    long long fixed = 0;
    for (auto& l : out) {
        auto it = by_index.find(index_of(l));
        if (it == by_index.end() || it->second->empty()) continue;
        const std::string en = en_of(it->second);
        if (en.empty()) continue;
        const int n = _words(en);
        if (n >= l["words"].get<long long>()) continue;  // only a strictly shorter sentence is taken
        const auto& range = l["word_range"];
        l["en"] = en;
        l["words"] = n;
        // Worked out again because a shorter sentence need not fit. With a range of [12, 17],
        // going from 22 to 18 words is accepted but fits stays false, and so does a cut to 10.
        l["fits"] = range[0].get<long long>() <= n && n <= range[1].get<long long>();
        ++fixed;
    }
    say::emit(log, "      改短了 " + std::to_string(fixed) + " 句");
}

}  // namespace

// Returns one object per script line, in script order, each a copy of the line with en, words,
// word_range and fits added.
Value translate(ark::ArkClient& client, const Value& script, const say::Log& log) {
    if (!script.is_array()) throw DubError("转录结果不是句子列表");
    Value slots = Value::array();
    for (const auto& line : script) {
        const double s = seconds_of(line);
        Value slot = Value::object();
        index_of(line);  // refused before any request
        slot["index"] = line["index"];
        slot["seconds"] = num::round_to(s, 1);
        // The budget uses the exact seconds, as does the merge below, while the model sees them
        // rounded to one decimal.
        slot["words"] = range_of(word_budget(s));
        slot["zh"] = member(line, "text") ? line["text"] : Value("");
        slots.push_back(std::move(slot));
    }
    Value parts = Value::array({ark::text_part(TRANSLATE_SCHEMA), ark::text_part(json::to_text(slots, 1))});
    Value messages = Value::array({ark::system(TRANSLATE_SYS), ark::user(parts)});
    const Value answer = client.chat_json(messages, client.model_pro, 0.3, 4000);

    // An entry without an index is taken by its place in the list, which finds the right line when
    // the script's indexes count up from 0.
    auto by_index = index_entries(answer, [](long long p) { return p; });
    Value glossary = Value::array();
    if (const Value* g = member(answer, "glossary"); g && json::truthy(*g)) {
        if (!g->is_array()) throw DubError("模型返回的 glossary 不是列表");
        // Checks just the eight entries that the log below reads as objects; the list as a whole
        // is only passed on as JSON.
        for (std::size_t i = 0; i < g->size() && i < 8; ++i)
            if (!(*g)[i].is_object()) throw DubError("模型返回的 glossary 里有一项不是对象");
        glossary = *g;
    }

    Value out = Value::array();
    std::vector<std::string> missing;
    for (std::size_t pos = 0; pos < script.size(); ++pos) {
        const Value& line = script[pos];
        auto it = by_index.find(index_of(line));
        const Value* entry = it == by_index.end() ? nullptr : it->second;
        const std::string en = en_of(entry);
        // The log names sentences by their place counted from 1, not by their index field.
        if (en.empty()) missing.push_back(std::to_string(pos + 1));
        const auto budget = word_budget(seconds_of(line));
        const int n = _words(en);
        Value d = line;
        // A missing sentence stays in the array with an empty en, 0 words and fits false. Keeping
        // it preserves the positions that place relies on, and both place and voice_whole skip it.
        d["en"] = en;
        d["words"] = n;
        d["word_range"] = range_of(budget);
        d["fits"] = budget.first <= n && n <= budget.second;
        out.push_back(std::move(d));
    }

    std::string done = "    译完 " + std::to_string(out.size()) + " 句";
    if (!glossary.empty()) done += "；术语表 " + std::to_string(glossary.size()) + " 条";
    say::emit(log, done);
    for (std::size_t i = 0; i < glossary.size() && i < 8; ++i)
        say::emit(log, "      " + text_member(glossary[i], "zh") + " → " + text_member(glossary[i], "en"));
    // A sentence the model left out would otherwise drop out of the dub unseen.
    if (!missing.empty())
        say::emit(log, "    ⚠ 模型漏了 " + std::to_string(missing.size()) + " 句（第 " + text::join(missing, "、") +
                           " 句），这几句不配音");

    std::size_t over = 0;
    for (const auto& l : out) over += over_budget(l) ? 1 : 0;
    if (over > 0) {
        say::emit(log, "    ↻ " + std::to_string(over) + " 句超出词数预算，改短重写");
        // Shortening is an improvement on a translation that already exists, so an error here is
        // logged and not passed on.
        try {
            shorten(client, out, glossary, log);
        } catch (const std::exception& e) {
            say::emit(log, std::string("      ⚠ 重写失败，保留上一版：") + e.what());
        }
    }

    const Value* tightest = nullptr;
    double worst = -1.0;
    std::size_t still = 0;
    for (const auto& l : out) {
        if (!over_budget(l)) continue;
        ++still;
        // Tightest means most words per second, not most words: 12 words in 2 s (6.0) beats 20
        // words in 5 s (4.0). The 0.1 floor avoids dividing by zero.
        const double rate = l["words"].get<double>() / std::max(seconds_of(l), 0.1);
        if (rate > worst) {
            worst = rate;
            tightest = &l;
        }
    }
    if (tightest)
        say::emit(log, "    ⚠ 还有 " + std::to_string(still) + " 句偏长，会靠变速凑（最紧的一句 " +
                           std::to_string((*tightest)["words"].get<long long>()) + " 词 / " +
                           num::fixed(seconds_of(*tightest), 1) + "s）");
    return out;
}

}  // namespace plinvar::dub
