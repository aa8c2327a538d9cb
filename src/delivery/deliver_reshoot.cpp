// The reshoot record of a batch and its advice text: missing roles,
// close-ups and Chinese elements, copy to change, unused sources and the
// templates the footage nearly fills.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "core/num.hpp"
#include "core/text.hpp"
#include "delivery/deliver.hpp"
#include "model/models_shots.hpp"
#include "understanding/preflight.hpp"

namespace plinvar::deliver {

// The role is compared exactly with the entries of a shot's ad_role_fit, and the row order is the
// order of the gaps in the record.
const std::array<RoleGap, 5> ROLE_GAPS{{
    {"hook", "缺「能当开头的强镜头」", "拍一个有动作的产品特写，或产品入画的慢镜头，4 秒，光线亮一点"},
    {"pain", "缺「使用前的问题场景」", "拍 5 秒，手机竖着拿，展示没用这个产品时的麻烦样子"},
    {"benefit", "缺「产品使用中的镜头」", "拍 8 秒，手拿产品实际用起来，中景和特写各来一遍"},
    {"proof", "缺「细节证据镜头」", "凑近拍 5 秒：做工、材质、logo，光线亮一点"},
    {"cta", "缺「产品全貌镜头」", "把产品放桌上，退后一点，拍 4 秒完整外观"},
}};

namespace {

// render_reshoot_text reads these five keys from each item and raises if one is missing. The
// severity "high" selects the cross icon; other values get the warning sign.
json::Value gap(std::string_view severity, const std::string& title, const std::string& current,
                const std::string& impact, std::string_view how_to_fix) {
    return json::Value{
        {"severity", severity}, {"title", title}, {"current", current}, {"impact", impact}, {"how_to_fix", how_to_fix}};
}

// Null stands for "nothing given" and becomes an empty list. Another type raises with the name in
// `what`, so a wrong argument is not taken for an empty one.
json::Value list_or_empty(const json::Value& v, const char* what) {
    if (v.is_null()) return json::Value::array();
    if (!v.is_array()) throw std::invalid_argument(std::string(what) + " 必须是列表");
    return v;
}

// A value as plain text: texts as they are, numbers in decimal.
std::string plain(const json::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_float()) return num::repr(v.get<double>());
    return json::to_line(v);
}

// Stricter than plain(): a missing key or a value that is not text raises.
std::string text_of(const json::Value& v, const char* key) { return v.at(key).get<std::string>(); }

// The entries of a list, joined as the user reads a list.
std::string names_of(const json::Value& list) {
    std::vector<std::string> names;
    for (const auto& n : list) names.push_back(plain(n));
    return text::join(names, "、");
}

// One entry per distinct detail: where it first occurred, the last one given.
json::Value merged_by_detail(const json::Value& given, const char* what) {
    json::Value out = json::Value::array();
    // Maps each detail to its index in `out`, so a repeat overwrites the entry in place. Details
    // A, B, A with fixes 1, 2, 3 give A with fix 3, then B with fix 2.
    std::map<std::string, std::size_t> at;
    for (const auto& f : list_or_empty(given, what)) {
        const std::string key = plain(f.at("detail"));
        auto [it, fresh] = at.emplace(key, out.size());
        if (fresh)
            out.push_back(f);
        else
            out[it->second] = f;
    }
    return out;
}

// The advice for blocking picture or music flags and copy fixes: detail, then fix.
void add_fixes(std::vector<std::string>& out, const json::Value& fixes) {
    for (const auto& f : fixes) {
        out.push_back("   · " + text_of(f, "detail"));
        out.push_back("     → " + text_of(f, "fix"));
    }
}

// An optional list of the record: a missing key or null counts as empty.
const json::Value& optional_list(const json::Value& data, const char* key) {
    // Static, so that the returned reference stays valid when the key is missing. Otherwise the
    // result refers into `data` and lives no longer than it.
    static const json::Value empty = json::Value::array();
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return empty;
    return *it;
}

// What the counts rest on: the files that gave no picture, were cut short or
// hold recordings left unused, and why shots were scrapped.
void add_material_lines(std::vector<std::string>& out, const json::Value& summary) {
    auto count = [&](const char* key) { return plain(summary.at(key)); };
    auto add = [&](std::string line) { out.push_back(std::move(line)); };
    // "files" is in the summary when reshoot_list was given material. The counts of files read and
    // unreadable files are then required, while the other lists may be absent.
    if (auto files = summary.find("files"); files != summary.end()) {
        std::string line = "素材文件 " + plain(*files) + " 个，读出 " + count("files_read") + " 个";
        if (const json::Value& bad = summary.at("unreadable_files"); !bad.empty())
            line += "；读不出 " + std::to_string(bad.size()) + " 个：" + names_of(bad) + "（文件坏了或没传完）";
        if (auto sound = summary.find("sound_only_files"); sound != summary.end() && !sound->empty())
            line += "；只有声音 " + std::to_string(sound->size()) + " 个：" + names_of(*sound) + "（素材要视频或图片）";
        for (const auto& [key, what] : {std::pair{"incomplete_files", "不完整"}, {"joined_files", "有录像没用上"}})
            if (auto listed = summary.find(key); listed != summary.end() && !listed->empty())
                line += std::string("；") + what + " " + std::to_string(listed->size()) + " 个：" + names_of(*listed);
        add(line + "。");
    }
    // A shot with several defect words is counted under each, so these numbers can add up to more
    // than the scrapped shots.
    if (auto by = summary.find("scrapped_by_reason"); by != summary.end() && by->is_object() && !by->empty()) {
        std::vector<std::string> parts;
        for (auto it = by->begin(); it != by->end(); ++it) {
            parts.push_back(preflight::cn_label(it.key()) + " " + plain(it.value()) + " 个");
            // The names of the damaged sources go with the "damaged" part alone, since replacing
            // the file helps for that reason.
            if (auto files = summary.find("damaged_files");
                it.key() == "damaged" && files != summary.end() && !files->empty())
                parts.back() += "（" + names_of(*files) + " 里有坏数据，换原片或重新拷一遍）";
        }
        add("废掉的镜头：" + text::join(parts, "、") + "。");
    }
}

// The templates the footage nearly fills. What keeps one locked: its unmet
// requirements (the usable-shot count first), then its short beats. One
// that names nothing is not offered: the line could not say what would
// unlock it.
void add_near_templates(std::vector<std::string>& out, const json::Value& data) {
    auto add = [&](std::string line) { out.push_back(std::move(line)); };
    auto wanting = [](const json::Value& m) {
        // Pointers into `data`, which must stay unchanged while they are in use. "unmet" may be
        // absent, but "missing" is required and raises when it is not there.
        std::vector<const json::Value*> out;
        if (auto u = m.find("unmet"); u != m.end() && u->is_array())
            for (const auto& g : *u) out.push_back(&g);
        for (const auto& g : m.at("missing")) out.push_back(&g);
        return out;
    };
    // Near means not yet unlocked, with a score of at least 0.6 and something to name as lacking.
    // The score is read after the "ok" test, so an unlocked template is not asked for one.
    std::vector<const json::Value*> near;
    for (const auto& m : optional_list(data, "template_match"))
        if (!json::truthy(m.at("ok")) && m.at("score").get<double>() >= 0.6 && !wanting(m).empty()) near.push_back(&m);
    if (!near.empty()) {
        add("🔓 差一点就能解锁的剪法：");
        // Shows the first four in the order of the list; nothing is sorted by score here.
        for (std::size_t i = 0; i < near.size() && i < 4; ++i) {
            const json::Value& m = *near[i];
            std::vector<std::string> missing;
            for (const auto* g : wanting(m))
                missing.push_back(plain(g->at("label")) + "（有 " + plain(g->at("have")) + "，要 " +
                                  plain(g->at("need")) + "）");
            add("   · " + plain(m.at("name")) + "\u3000缺 " + text::join(missing, "、"));
            // Counts the short beats looked at, not the lines printed: if the first of three has
            // no advice, the second may still give a line but the third is not tried. Unmet
            // requirements get no advice line.
            std::size_t shown = 0;
            for (const auto& g : m.at("missing")) {
                if (shown++ >= 2) break;
                auto how = g.find("how_to_shoot");
                if (how != g.end() && json::truthy(*how)) add("       怎么补：" + plain(*how));
            }
        }
        add("");
        add("每套剪法吃的素材不一样。补齐上面这些，同一批素材能多出几套花样。");
        add("");
    }
}

}  // namespace

json::Value reshoot_list(const models::ShotManifest& manifest, const json::Value& dropped_templates, long long planned,
                         long long delivered, const json::Value& copy_fixes, const json::Value& never_used,
                         const json::Value& template_match, std::string_view market_mode, const json::Value& material,
                         const json::Value& blocking_fixes) {
    // The role and close-up counts below rest on these usable shots; the market check and the
    // scrap counts go over the whole manifest.
    const auto usable = manifest.usable();
    json::Value items = json::Value::array();

    for (const auto& row : ROLE_GAPS) {
        // Usable shots that fit this role. The inner loop stops at the first match, so a shot that
        // lists the role twice counts once; a shot that fits several roles counts for each of
        // them.
        std::size_t pool = 0;
        for (const auto* s : usable)
            for (const auto& r : s->ad_role_fit)
                if (r == row.role) {
                    ++pool;
                    break;
                }
        // Two shots are enough for a role. One gives a medium gap and none a high one.
        if (pool >= 2) continue;
        std::string impact = "会导致多条变体撞车";
        // Each short role names the same full list of dropped templates, whichever role they
        // lacked. The names are read here, so an entry without one raises when a role runs short
        // and passes unnoticed otherwise.
        if (!dropped_templates.empty()) {
            std::vector<std::string> names;
            for (const auto& d : dropped_templates) names.push_back(plain(d.at("name")));
            impact = "影响模板：" + text::join(names, ", ");
        }
        items.push_back(gap(pool == 0 ? "high" : "medium", std::string(row.title),
                            "目前只有 " + std::to_string(pool) + " 个", impact, row.how_to_fix));
    }

    // A still counts as a close-up whatever its shot size, which is why the advice below offers
    // product pictures as a remedy.
    std::size_t close_ups = 0;
    for (const auto* s : usable)
        if (s->is_still || s->shot_size == "close_up" || s->shot_size == "extreme_close_up") ++close_ups;
    // Fewer than three is a high gap, even with two at hand; there is no medium step as for the
    // roles.
    if (close_ups < 3)
        items.push_back(gap("high", "缺「细节特写」", "只有 " + std::to_string(close_ups) + " 个（含商品图）",
                            "静音广告全靠特写讲卖点，「穿搭展示式」「卖点罗列式」都撑不起证据段",
                            "凑近拍面料/做工/五金/接缝，每个卖点拍 4 秒；或者直接把商品详情图拖进来当特写用"));

    if (!market::keeps_cn_elements(market_mode)) {
        std::vector<std::string> ids;
        std::set<std::string> elements;
        // Looks at unusable shots too, so the count may be larger than the usable ones alone would
        // give.
        for (const auto& s : manifest.shots) {
            if (s.cn_elements.empty()) continue;
            ids.push_back(s.shot_id);
            elements.insert(s.cn_elements.begin(), s.cn_elements.end());
        }
        if (!ids.empty()) {
            std::string listed = "[";
            // The length is 1 while the text holds just the opening bracket, so the comma starts
            // with the second element: a and b give ['a', 'b'].
            for (const auto& e : elements) listed += (listed.size() > 1 ? ", '" : "'") + e + "'";
            listed += "]";
            // The title names at most six shots while the count beside it covers all: with eight
            // shots it lists six ids and says 8. The min keeps the end of the range inside a
            // shorter list.
            const std::vector<std::string> first(ids.begin(), ids.begin() + std::min<std::size_t>(6, ids.size()));
            items.push_back(gap("medium", "第 " + text::join(first, ", ") + " 段含中国元素",
                                std::to_string(ids.size()) + " 段（" + listed + "）",
                                "这些镜头在海外广告里被降权使用甚至违规",
                                "换个角度拍，或把包装背面转过去；二维码必须避开"));
        }
    }

    std::size_t scrapped = 0;
    std::map<std::string, long long> reasons;  // ordered by word
    for (const auto& s : manifest.shots) {
        // A usable shot with a defect word is out of the pool but not scrapped:
        // it counts among the uploaded shots only.
        if (s.usable) continue;
        ++scrapped;
        // Adds one for each word, so a shot with two defects raises two reasons but `scrapped`
        // once.
        for (const auto& d : s.defects) ++reasons[d];
        if (s.defects.empty()) ++reasons["other"];
    }
    json::Value by_reason = json::Value::object();
    for (const auto& [word, n] : reasons) by_reason[word] = n;
    // The files whose pictures are damaged, in shot order: the user replaces those.
    json::Value damaged_files = json::Value::array();
    // Usable or not, a shot marked "damaged" adds its source. The second search keeps a file with
    // several damaged shots from being listed again.
    for (const auto& s : manifest.shots)
        if (std::find(s.defects.begin(), s.defects.end(), "damaged") != s.defects.end() &&
            std::find(damaged_files.begin(), damaged_files.end(), json::Value(s.source)) == damaged_files.end())
            damaged_files.push_back(s.source);
    json::Value summary{{"uploaded_shots", manifest.shots.size()},
                        {"usable_shots", usable.size()},
                        {"scrapped_shots", scrapped},
                        {"planned_variants", planned},
                        {"delivered_variants", delivered},
                        {"scrapped_by_reason", by_reason}};
    if (!damaged_files.empty()) summary["damaged_files"] = damaged_files;
    // Without material the file keys are left out instead of set to zero, and the advice then
    // prints no line about files.
    if (material.is_object()) {
        const json::Value unreadable = list_or_empty(material.value("unreadable", json::Value()), "unreadable");
        const json::Value sound_only = list_or_empty(material.value("sound_only", json::Value()), "sound_only");
        // Required once material is given: a missing count raises, while the lists may be missing
        // or null.
        const long long files = material.at("files").get<long long>();
        const auto unread = static_cast<long long>(unreadable.size() + sound_only.size());
        summary["files"] = files;
        // Files with sound and no picture count as not read. 10 files with 2 unreadable and 1
        // sound-only give 7; the max keeps the result at zero if the lists name more files than
        // the count.
        summary["files_read"] = std::max<long long>(0, files - unread);
        summary["unreadable_files"] = unreadable;
        // Added when it has entries, whereas the unreadable, incomplete and joined lists are
        // written even when empty.
        if (!sound_only.empty()) summary["sound_only_files"] = sound_only;
        summary["incomplete_files"] = list_or_empty(material.value("incomplete", json::Value()), "incomplete");
        summary["joined_files"] = list_or_empty(material.value("joined", json::Value()), "joined");
    }
    // The arguments left null become empty lists here, so a reader of the record finds each key
    // with a list.
    return json::Value{{"summary", summary},
                       {"dropped_templates", dropped_templates.is_null() ? json::Value::array() : dropped_templates},
                       {"items", items},
                       {"copy_fixes", merged_by_detail(copy_fixes, "copy_fixes")},
                       {"never_used", list_or_empty(never_used, "never_used")},
                       {"template_match", list_or_empty(template_match, "template_match")},
                       {"blocking_fixes", merged_by_detail(blocking_fixes, "blocking_fixes")}};
}

std::string render_reshoot_text(const json::Value& data) {
    const json::Value& summary = data.at("summary");
    auto count = [&](const char* key) { return plain(summary.at(key)); };
    // One delivered video is enough to switch the tone: the title, the count lines, the heading of
    // the gaps and the closing line all depend on this.
    const bool delivered = summary.at("delivered_variants").get<long long>() > 0;
    std::vector<std::string> out;
    auto add = [&](std::string line) { out.push_back(std::move(line)); };

    add(std::string("📋 ") + (delivered ? "已交付 · 下一批可以更好" : "补拍清单"));
    add("");
    if (delivered) {
        add("已经出了 " + count("delivered_variants") + " 条（计划 " + count("planned_variants") + " 条）。素材 " +
            count("uploaded_shots") + " 个镜头，可用 " + count("usable_shots") + " 个。");
    } else {
        add("这批素材 " + count("uploaded_shots") + " 个镜头，可用 " + count("usable_shots") + " 个，废掉 " +
            count("scrapped_shots") + " 个。");
        add("计划出 " + count("planned_variants") + " 条，实际交付 0 条。");
    }
    add_material_lines(out, summary);
    add("");

    // The four blocks from here to the near templates are left out when their list is missing,
    // null or empty. Each one printed ends with a blank line that parts it from the next.
    if (const auto& fixes = optional_list(data, "copy_fixes"); !fixes.empty()) {
        add("✍️ 先改这几句文案，改完就能投：");
        add_fixes(out, fixes);
        add("");
        add("（片子已经在交付列表里，改的是字幕文案，不用重剪。）");
        add("");
    }

    if (const auto& blocks = optional_list(data, "blocking_fixes"); !blocks.empty()) {
        add("🚫 这几处画面/配乐问题要处理才能投：");
        add_fixes(out, blocks);
        add("");
        add("（改字幕解决不了：要换镜头、加遮挡或换配乐后重出。）");
        add("");
    }

    if (const auto& unused = optional_list(data, "never_used"); !unused.empty()) {
        add("🎞 这几段一次都没被选进成片：");
        // Shows eight entries and sums up the rest: 11 unused give eight lines and "3". The
        // entries must be text, as a number would raise.
        for (std::size_t i = 0; i < unused.size() && i < 8; ++i) add("   · " + unused[i].get<std::string>());
        if (unused.size() > 8) add("   · …还有 " + std::to_string(unused.size() - 8) + " 段");
        for (const char* l : {"", "出片好不好，八成看进来的是什么。只放「这一个产品」的素材 ——",
                              "产品特写、使用过程、细节做工、真实使用场景。",
                              "跟产品无关的空镜（别的房间、风景、别的商品）会被当成可用镜头，",
                              "工具分不清那是「氛围」还是「跑题」。", ""})
            add(l);
    }

    add_near_templates(out, data);

    // Unlike the optional lists, "items" must be present; an empty list means no gap was found.
    const json::Value& items = data.at("items");
    if (items.empty()) {
        add("素材很完整，没有明显缺口。👍");
    } else {
        add(delivered ? "再补这几样，同样这批素材能出得更多更好：" : "少出的片子卡在这几个缺口：");
        add("");
        int n = 0;
        for (const auto& it : items) {
            const char* icon = text_of(it, "severity") == "high" ? "❌" : "⚠️";
            // Numbered from 1 across both severities, in the order in which reshoot_list added the
            // gaps.
            add(std::to_string(++n) + ". " + icon + " " + text_of(it, "title"));
            add("   现状：" + text_of(it, "current"));
            add("   影响：" + text_of(it, "impact"));
            add("   怎么补：" + text_of(it, "how_to_fix"));
            add("");
        }
        add(delivered ? "上面这些不是「必须」—— 现在的片子已经能看，补了会更像成品广告。"
                      : "补齐上面的高优先级项，同样这批素材下次能多出好几条。");
    }
    // Both branches above end with a line of text, so the blank lines between blocks leave no line
    // feed at the end.
    return text::join(out, "\n");
}

}  // namespace plinvar::deliver
