// Swapping the other company's facts out of a clone's copied lines.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "core/num.hpp"
#include "core/text.hpp"
#include "model/models_edl.hpp"
#include "model/models_variant.hpp"
#include "reference/clone.hpp"
#include "reference/reference.hpp"
#include "services/ark.hpp"

namespace plinvar::clone {

// Takes the facts of the reference's company out of a clone's copied captions, by a model's
// rewrite or, without a model, by dropping the marked lines. swap_entities lists the captions with
// text, maps the template's fact slots onto them and sends the spoken lines to the model; the
// reply is checked for count, blanks and leftovers before a caption changes. Lines are addressed
// by their position in that candidate list, so captions may be removed only after its last use.
// Removal therefore has two steps: texts are blanked, then rebuild drops them along with their
// script line numbers.
const std::string SWAP_SYS =
    "你在把一条**别人家**跑得好的短视频广告口播稿，改成**我们自己**的。\n"
    "\n"
    "⚠ **产品是什么不许变。** 原稿讲电缆就还是讲电缆，讲格栅就还是讲格栅。\n"
    "   你只换**是谁在讲**（公司名、地名、年限、仓库、时效承诺）。\n"
    "   如果原稿讲的产品和我们的完全不是一回事，那是选错了模板 ——\n"
    "   在 removed 里写一句「产品不符」，lines 原样返回，不要硬改。\n"
    "\n"
    "⚠⚠ 最重要的一条：**原稿里任何属于对方的东西，一个字都不能留下。**\n"
    "    公司名、品牌名、地名、厂址、仓库位置、年限、数量、时效承诺 ——\n"
    "    这些是**对方的事实**，照抄到我们的广告里就是虚假宣传。\n"
    "\n"
    "怎么改：\n"
    "· 句子的**结构、长度、语气、每句讲什么**全部照原样 —— 那是它跑得好的原因\n"
    "· 属于对方的具体信息，换成**我们的**（下面会给你）\n"
    "· 我们没有的那一项：**把这个主张整个去掉或写虚**，绝不许保留对方的数字。\n"
    "    「东莞现货仓库，珠三角十二小时直达」我们没有仓库信息\n"
    "    → 「现货常备，下单即安排发货」（不提地名、不提小时数）\n"
    "· 不许新增原稿里没有的主张，不许用绝对化用语（最/第一/唯一/国家级/顶级）\n"
    "· 字数和原句尽量一致（正负 3 字），它要配已经排好的画面和时间轴\n"
    "\n"
    "只输出 JSON。";

// The key names and the rule of equal count are what read_reply relies on, and the product
// mismatch phrase in SWAP_SYS is searched for there word for word. Change the prompts and
// read_reply together.
const std::string SWAP_SCHEMA =
    "返回：\n"
    "{\"lines\":[\"改好的第1句\",\"改好的第2句\"],\n"
    " \"removed\":[\"从原稿里拿掉的对方专有信息，逐个列出（公司名/地名/数字等）\"]}\n"
    "lines 的顺序和数量必须和给你的原稿完全一致。";

namespace {

// A reply item as text: null is empty.
std::string item_text(const json::Value& v) { return v.is_null() ? "" : reference::text_of(v); }

bool has_text(const models::Caption& c) { return !text::strip(c.text).empty(); }

// `numbered` without `line` means that the slot names a script line which has no caption, for
// example one skipped as too short. With neither, the slot gave no index at all.
struct FactSlot {
    bool numbered = false;            // carries a readable index
    std::optional<std::size_t> line;  // candidate position it names, if any
    std::string ask;
};

// Drops blanked captions, keeping the caption-to-script-line list in step.
void rebuild(models::EDL& edl) {
    // Indexing creates a null entry when the key is missing, which is why the last branch erases
    // it again. `track` must be worked out before the captions are replaced, as it compares the
    // old sizes.
    json::Value& lines = edl.provenance["clone_caption_lines"];
    const bool track = lines.is_array() && lines.size() == edl.captions.size();
    std::vector<models::Caption> kept;
    json::Value kept_lines = json::Value::array();
    for (std::size_t i = 0; i < edl.captions.size(); ++i) {
        if (!has_text(edl.captions[i])) continue;
        kept.push_back(edl.captions[i]);
        if (track) kept_lines.push_back(lines[i]);
    }
    edl.captions = std::move(kept);
    if (track)
        lines = kept_lines;
    else if (lines.is_null())
        edl.provenance.erase("clone_caption_lines");
}

// Caption positions of the lines worth swapping (those with text).
std::vector<std::size_t> candidates(const models::EDL& edl) {
    std::vector<std::size_t> cand;
    for (std::size_t i = 0; i < edl.captions.size(); ++i)
        if (has_text(edl.captions[i])) cand.push_back(i);
    return cand;
}

json::Value fact_slots_of(const json::Value& spec) {
    if (spec.is_object())
        if (auto it = spec.find("fact_slots"); it != spec.end() && it->is_array()) return *it;
    return json::Value::array();
}

// Slots number script lines; captions leave out short and empty ones, so
// match through the caption's script line when the EDL records it.
std::map<long long, std::size_t> by_script_line(const models::EDL& edl, const std::vector<std::size_t>& cand) {
    std::map<long long, std::size_t> out;  // script line -> candidate position
    const json::Value* recorded = edl.provenance.is_object() && edl.provenance.contains("clone_caption_lines")
                                      ? &edl.provenance["clone_caption_lines"]
                                      : nullptr;
    const bool mapped = recorded && recorded->is_array() && recorded->size() == edl.captions.size();
    for (std::size_t p = 0; p < cand.size(); ++p) {
        if (mapped) {
            if (auto l = reference::detail::read_index((*recorded)[cand[p]])) out.emplace(*l, p);
        } else {
            out.emplace(static_cast<long long>(p), p);
        }
    }
    return out;
}

std::vector<FactSlot> read_fact_slots(const json::Value& raw_slots, const std::map<long long, std::size_t>& lines,
                                      const say::Log& log) {
    std::vector<FactSlot> facts;
    for (std::size_t i = 0; i < raw_slots.size(); ++i) {
        const json::Value& s = raw_slots[i];
        auto bad = [&] {
            if (log) log("    ⚠ 第 " + std::to_string(i + 1) + " 个要素标注格式不对，跳过");
        };
        if (!s.is_object()) {
            bad();
            continue;
        }
        // Only an explicit filler or empty kind is harmless; a slot without
        // a kind still marks a fact line.
        const bool has_kind = s.contains("kind") && !s["kind"].is_null();
        // A kind that is missing or null leaves this empty but does not skip the slot; only a kind
        // that is present and empty, or filler, does.
        const std::string kind = has_kind ? item_text(s["kind"]) : "";
        if (has_kind && (kind.empty() || kind == "filler")) continue;
        FactSlot f;
        if (auto it = s.find("index"); it != s.end()) {
            auto n = reference::detail::read_index(*it);
            if (!n) {
                bad();
                continue;
            }
            f.numbered = true;
            // An index with no caption behind it is not an error: the slot is kept with `line`
            // unset and marks nothing.
            if (auto m = lines.find(*n); m != lines.end()) f.line = m->second;
        }
        const std::string ask = s.contains("ask") ? item_text(s["ask"]) : "";
        f.ask = ask.empty() ? kind : ask;
        facts.push_back(f);
    }
    return facts;
}

// Clears the voice-over as well, so no spoken text outlives the caption's text. The entry itself
// stays until rebuild, which keeps the other positions valid.
void blank(models::EDL& edl, std::size_t caption) {
    edl.captions[caption].text.clear();
    edl.captions[caption].voice_text.clear();
}

bool holds_any(const std::string& text, const std::vector<std::string>& items) {
    for (const auto& it : items)
        if (text.find(it) != std::string::npos) return true;
    return false;
}

// Without a model: say less rather than the other company's facts.
int drop_fact_lines(models::EDL& edl, const std::vector<std::size_t>& cand, const std::vector<FactSlot>& facts,
                    const std::set<std::size_t>& fact_lines, const say::Log& log) {
    // Slots without an index cannot say which line to drop. If none has one, the captions stay as
    // they are and the count is 0.
    if (std::none_of(facts.begin(), facts.end(), [](const FactSlot& f) { return f.numbered; })) return 0;
    for (std::size_t p : fact_lines) blank(edl, cand[p]);
    rebuild(edl);
    const int n = static_cast<int>(fact_lines.size());
    if (log)
        log("    ⚠ 没有模型可用 —— 去掉 " + std::to_string(n) + " 句带对方身份/事实的话（宁可少说，不能说成别人家）");
    return n;
}

// The model's rewrite as a JSON object; none (said) when the call fails.
std::optional<json::Value> ask_swap(ark::ArkClient& client, const std::vector<std::string>& source,
                                    const std::vector<FactSlot>& facts, const models::ProductProfile* profile,
                                    std::string_view brief, const say::Log& log) {
    try {
        std::vector<std::string> hint;
        // The number is the candidate position plus one, not the script line, because the model
        // sees just the candidate lines and counts them from 1.
        for (const auto& f : facts)
            if (f.line) hint.push_back("第" + std::to_string(*f.line + 1) + "句是「" + f.ask + "」");
        json::Value src = json::Value::array();
        for (const auto& s : source) src.push_back(s);
        json::Value parts = json::Value::array(
            {ark::text_part(SWAP_SCHEMA), ark::text_part("原稿（别人家的）：" + json::to_line(src)),
             ark::text_part("模板标出来的要素位置：" + (hint.empty() ? std::string("（无）") : text::join(hint, "\n"))),
             ark::text_part("我们自己的信息：\n" + _own_facts(profile, brief))});
        json::Value reply = client.chat_json(json::Value::array({ark::system(SWAP_SYS), ark::user(parts)}),
                                             client.model_pro, 0.3, 1200);
        if (!reply.is_object()) throw ark::ArkError("模型返回的不是 JSON 对象");
        return reply;
    } catch (const std::exception& e) {
        // Every std::exception ends here, whether from the call, the reply's type or building the
        // prompt. The captions have not been touched yet, so they stay as copied.
        if (log) log(std::string("    ⚠ 换内容失败：") + e.what());
        return std::nullopt;
    }
}

struct Swap {
    std::vector<std::string> lines;    // one per candidate, none blank
    std::vector<std::string> removed;  // the other company's items taken out
};

// The reply's lines and removed items; none (said) when the template's
// product does not match or the lines do not fit the candidates one to one.
std::optional<Swap> read_reply(const json::Value& reply, std::size_t wanted, const say::Log& log) {
    Swap swap;
    if (auto it = reply.find("lines"); it != reply.end() && it->is_array())
        for (const auto& l : *it) swap.lines.push_back(text::strip(item_text(l)));
    json::Value removed_raw = json::Value::array();
    if (auto it = reply.find("removed"); it != reply.end() && it->is_array()) removed_raw = *it;
    // Checked before the lines are counted: on a mismatch the prompt asks for the lines back
    // unchanged, and they would otherwise pass as a valid rewrite.
    for (const auto& r : removed_raw) {
        if (item_text(r).find("产品不符") != std::string::npos) {
            if (log) log("    ⚠ 这条模板讲的产品和你的对不上 —— 稿子原样保留，建议换一条同品类的模板");
            return std::nullopt;
        }
    }
    for (const auto& r : removed_raw) {
        std::string t = text::strip(item_text(r));
        // Empty items must go, since an empty text is found in every string and would make each
        // rewritten line look like a leak.
        if (!t.empty()) swap.removed.push_back(t);
    }
    const auto& lines = swap.lines;
    const bool blank_line = std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.empty(); });
    // Lines are matched to captions by position alone, so 4 lines for 5 captions would put texts
    // on the wrong pictures. A null line was turned into an empty one and also rejects the reply.
    if (lines.size() != wanted || blank_line) {
        if (log) {
            log("    ⚠ 换内容返回 " + std::to_string(lines.size()) + " 句、要 " + std::to_string(wanted) +
                " 句 —— 放弃改写");
        }
        return std::nullopt;
    }
    return swap;
}

// True when a rewritten line still holds a removed item: the rewrite is
// given up and the lines that carry the other company's facts go instead.
bool withdraw_leaks(models::EDL& edl, const std::vector<std::size_t>& cand, const std::vector<std::string>& source,
                    const std::set<std::size_t>& fact_lines, const Swap& swap, const say::Log& log) {
    std::vector<std::string> leaked;
    for (const auto& r : swap.removed) {
        for (const auto& l : swap.lines)
            if (l.find(r) != std::string::npos) {
                leaked.push_back(r);
                break;
            }
    }
    if (leaked.empty()) return false;
    std::vector<std::string> shown(leaked.begin(), leaked.begin() + std::min<std::size_t>(3, leaked.size()));
    if (log) log("    ⚠ 改完仍留着对方的「" + text::join(shown, "、") + "」—— 放弃改写，改成去掉这几句");
    // Say less rather than the other company's facts: every copied line
    // naming any removed item goes, and so do the marked fact lines.
    for (std::size_t p = 0; p < cand.size(); ++p)
        if (holds_any(source[p], swap.removed) || fact_lines.count(p)) blank(edl, cand[p]);
    rebuild(edl);
    return true;
}

void apply_swap(models::EDL& edl, const std::vector<std::size_t>& cand, const Swap& swap, const say::Log& log) {
    assert(swap.lines.size() == cand.size());  // read_reply gave up on any other count
    const auto& lines = swap.lines;
    const auto& removed = swap.removed;
    for (std::size_t p = 0; p < cand.size(); ++p) {
        models::Caption& c = edl.captions[cand[p]];
        // Without a voice-over only the shown text changes; where both were the same, both get the
        // new line. Where they differ, the model rewrote the spoken one, so the shown text is kept
        // unless it names a removed item.
        if (c.voice_text.empty()) {
            c.text = lines[p];
        } else if (c.voice_text == c.text) {
            c.text = lines[p];
            c.voice_text = lines[p];
        } else {
            c.voice_text = lines[p];
            // A burnt-in caption must not keep the other company's facts either.
            if (holds_any(c.text, removed)) c.text = lines[p];
        }
    }
    json::Value swapped = json::Value::array();
    for (const auto& r : removed) swapped.push_back(r);
    edl.provenance["entity_swapped"] = swapped;
    if (log) {
        std::string line = "    ⇄ 照它的打法、换成我们的内容：" + std::to_string(lines.size()) + " 句";
        if (!removed.empty()) {
            std::vector<std::string> first(removed.begin(), removed.begin() + std::min<std::size_t>(4, removed.size()));
            line += "（拿掉对方的：" + text::join(first, "、") + "）";
        }
        log(line);
    }
}

}  // namespace

std::string _own_facts(const models::ProductProfile* profile, std::string_view brief) {
    std::vector<std::string> lines;
    auto row = [&](const char* label, const std::string& value) {
        // Empty values get no row, so the model is not shown a label without a fact.
        if (!value.empty()) lines.push_back(std::string(label) + "：" + value);
    };
    if (profile) {
        row("产品", profile->product_name.value_or(""));
        row("品牌", profile->brand_name.value_or(""));
        row("客户", profile->target_audience.value_or(""));
        std::vector<std::string> points;
        for (const auto& p : profile->selling_points)
            if (!p.empty()) points.push_back(p);
        row("卖点", text::join(points, "、"));
    }
    if (!brief.empty()) lines.push_back("用户自己说的：" + std::string(brief));
    return lines.empty() ? "（用户没有提供具体信息）" : text::join(lines, "\n");
}

int swap_entities(models::EDL& edl, const json::Value& spec, const models::ProductProfile* profile,
                  std::string_view brief, ark::ArkClient* client, const say::Log& log) {
    const std::vector<std::size_t> cand = candidates(edl);
    if (cand.empty()) return 0;
    const json::Value raw_slots = fact_slots_of(spec);
    // With neither marks nor a model there is no way to tell which lines carry facts, so the
    // captions stay and the user is told to check them.
    if (raw_slots.empty() && !client) {
        if (log) log("    ⚠ 这条参考片没有要素标注 —— 口播照搬原稿，出片前先核对有没有别人家的名字和数字");
        return 0;
    }
    const std::vector<FactSlot> facts = read_fact_slots(raw_slots, by_script_line(edl, cand), log);
    // A set, so two slots on the same line blank and count it once.
    std::set<std::size_t> fact_lines;
    for (const auto& f : facts)
        if (f.line) fact_lines.insert(*f.line);
    if (!client) return drop_fact_lines(edl, cand, facts, fact_lines, log);

    std::vector<std::string> source;
    for (std::size_t p : cand) source.push_back(edl.captions[p].spoken());
    const auto reply = ask_swap(*client, source, facts, profile, brief, log);
    if (!reply) return 0;
    const auto swap = read_reply(*reply, cand.size(), log);
    // The order matters: withdraw_leaks needs the parsed reply and runs only if there is one.
    // After a refusal by read_reply the captions are unchanged; after a leak the affected lines
    // have already been dropped, and the rewrite must not be applied on top.
    if (!swap || withdraw_leaks(edl, cand, source, fact_lines, *swap, log)) return 0;
    apply_swap(edl, cand, *swap, log);
    return static_cast<int>(swap->lines.size());
}

}  // namespace plinvar::clone
