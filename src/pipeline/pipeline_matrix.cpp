// Stage ④: the number of videos, the picked reference templates, the plan
// and matrix.json; and the run's selection rules.
#include <algorithm>

#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "knowledge/templates.hpp"
#include "model/models_aspects.hpp"
#include "model/models_edl.hpp"
#include "model/models_variant.hpp"
#include "pipeline/pipeline_detail.hpp"

namespace plinvar::pipeline {

namespace {

// Settles what the run will cut. matrix fixes the platforms and the video limit, has the picked
// references loaded, and gives matrix_options to the planner, whose variants and drops it keeps on
// the run. take_clone_template fills clone_ids, clone_specs and clone_aspect; the options read the
// ids and aspects, and the later edit reads the specs, so picking has to come before planning. The
// free functions hold small rules used along the way: cleaning picks, laying a user's script over
// an entry, recognising equal cuts and ordering results by score.
std::string value_text(const json::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number()) return num::repr(v.get<double>());
    if (v.is_null()) return "0";
    return json::to_line(v);
}

double as_number(const json::Value& v) { return v.is_number() ? v.get<double>() : 0.0; }

bool non_empty_item(const json::Value& v) {
    if (v.is_null()) return false;
    if (v.is_string()) return !v.get<std::string>().empty();
    return json::truthy(v);
}

}  // namespace

// A single string counts as a list of one, and any other non-array gives no picks. Blank and
// non-string items are skipped; order and duplicates are kept.
std::vector<std::string> clean_picks(const json::Value& clone_from) {
    std::vector<std::string> out;
    json::Value items = json::Value::array();
    if (clone_from.is_string())
        items.push_back(clone_from);
    else if (clone_from.is_array())
        items = clone_from;
    for (const auto& it : items) {
        if (!it.is_string()) continue;
        std::string t = text::strip(it.get<std::string>());
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

// For example ["cut","fade","cut"] becomes "cut×2、fade×1". The stable sort leaves equal counts in
// first-use order, and anything but an array gives the bare heading.
std::string transition_summary(const json::Value& transitions) {
    std::vector<std::pair<std::string, int>> counts;  // first-use order
    if (transitions.is_array())
        for (const auto& t : transitions) {
            const std::string k = t.is_string() ? t.get<std::string>() : json::to_line(t);
            auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == k; });
            if (it == counts.end())
                counts.emplace_back(k, 1);
            else
                ++it->second;
        }
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> parts;
    for (const auto& [k, n] : counts) parts.push_back(k + "×" + std::to_string(n));
    return "    转场：" + text::join(parts, "、");
}

// Slot indices count from 0 and people count from 1, so [0, 3] is shown as "1, 4". Values that are
// not integers are printed unchanged.
std::optional<std::string> presenter_line(const json::Value& slots) {
    if (!slots.is_array() || slots.empty()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& s : slots)
        parts.push_back(s.is_number_integer() ? std::to_string(s.get<long long>() + 1) : value_text(s));
    return "    第 " + text::join(parts, ", ") + " 格原片是真人出镜 → 换成产品镜头";
}

// User lines match script lines by index, and the result holds only lines that got new text. With
// a script of three lines and input ["A", "", "C"], two lines remain, built on entries 0 and 2;
// input beyond the script's end is ignored.
std::pair<json::Value, int> apply_user_script(const json::Value& entry, const json::Value& lines) {
    json::Value copy = entry;
    if (!lines.is_array() || lines.empty()) return {copy, 0};
    const json::Value script =
        entry.contains("script") && entry["script"].is_array() ? entry["script"] : json::Value::array();
    json::Value out = json::Value::array();
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const json::Value& l = lines[k];
        std::string t = text::strip(l.is_string() ? l.get<std::string>() : (l.is_null() ? "" : json::to_line(l)));
        if (t.empty() || k >= script.size()) continue;
        json::Value line = script[k].is_object() ? script[k] : json::Value::object();
        // Both fields are replaced so that neither keeps the old wording; the line's other fields
        // stay.
        line["text"] = t;
        line["voice_text"] = t;
        out.push_back(std::move(line));
    }
    // Nothing usable leaves the entry unmarked, and the count of 0 tells the caller to keep its
    // own.
    if (out.empty()) return {copy, 0};
    const int n = static_cast<int>(out.size());
    copy["script"] = std::move(out);
    // clone_edit reads this mark to leave the user's wording out of the entity swap.
    copy["_user_edited"] = true;
    return {copy, n};
}

std::string cut_signature(const models::EDL& edl, const models::Variant& v) {
    std::vector<const models::Clip*> clips;
    for (const auto& c : edl.timeline) clips.push_back(&c);
    // Sorting by start time makes the signature independent of the order in which clips are
    // stored.
    std::stable_sort(clips.begin(), clips.end(),
                     [](const auto* a, const auto* b) { return a->timeline_start < b->timeline_start; });
    json::Value sig = json::Value::array();
    json::Value cs = json::Value::array();
    // Times are rounded to a tenth of a second, so in-points of 1.02 and 1.04 both become 1.0 and
    // count as the same cut.
    for (const auto* c : clips)
        cs.push_back(json::Value::array({c->source_shot, num::round_to(c->in_, 1), num::round_to(c->out, 1)}));
    sig.push_back(cs);
    sig.push_back(v.aspect);
    sig.push_back(v.language);
    return json::to_line(sig);
}

// Highest score first. A video without a score counts as 0, and ties keep their order.
void order_by_score(std::vector<std::pair<models::EDL, fs::path>>& items) {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return a.first.qc.overall.value_or(0.0) > b.first.qc.overall.value_or(0.0);
    });
}

namespace detail {

// The entry is taken by value, so laying the user's script over it leaves the caller's catalogue
// copy alone.
void Run::take_clone_template(const std::string& fid, json::Value entry) {
    const std::string name =
        entry.contains("name") && entry["name"].is_string() && !entry["name"].get<std::string>().empty()
            ? entry["name"].get<std::string>()
            : fid;
    // An unfit entry returns before anything is registered, so it neither counts towards the video
    // limit nor reaches the planner.
    const auto [ok, why] = p.steps.fitness_any(entry);
    if (!ok) {
        say("  ⚠《" + name + "》不适合复刻（" + why + "）—— 跳过这一套");
        return;
    }
    if (opt.clone_scripts.is_object() && opt.clone_scripts.contains(fid)) {
        auto [copy, n] = apply_user_script(entry, opt.clone_scripts[fid]);
        if (n > 0) {
            entry = std::move(copy);
            say("    ✎ 用你改过的稿子（" + std::to_string(n) + " 句）");
        }
    }
    // Registration follows the script overlay, so both the template and the stored spec come from
    // the edited entry. The id returned here is the key edit later uses to find the spec by
    // template_id.
    const std::string tid = p.steps.register_template(p.steps.to_template(entry));
    clone_ids.push_back(tid);
    clone_specs[tid] = entry;
    const bool is_script = entry.value("kind", json::Value()) == json::Value("script");
    const std::size_t n_script = entry.contains("script") && entry["script"].is_array() ? entry["script"].size() : 0;
    // A catalogue entry without a length is shown as 0 s, not a failure.
    const double dur = entry.contains("duration") ? as_number(entry["duration"]) : 0.0;
    say("  ⇒ 照《" + name + "》" + (is_script ? "（文案模板）" : "（视频参考片）") + "剪：" +
        value_text(entry.value("shot_count", json::Value())) + " 镜 · " + num::fixed(dur, 1) + "s · 口播 " +
        std::to_string(n_script) + " 句");
    if (is_script) {
        say(transition_summary(entry.value("transitions", json::Value::array())));
        const json::Value shoot = entry.value("shoot_list", json::Value::array());
        if (shoot.is_array() && std::any_of(shoot.begin(), shoot.end(), non_empty_item))
            say("    这条文案写了每镜拍什么 —— 见交付页的拍摄清单");
    } else if (entry.contains("aspect") && entry["aspect"].is_string() && !entry["aspect"].get<std::string>().empty()) {
        // Only references that are not scripts fix an aspect; matrix_options passes it to the
        // planner per template.
        const std::string a = entry["aspect"].get<std::string>();
        clone_aspect[tid] = a;
        say("    参考片是 " + a + " → 这一条按 " + a + " 出（照搬构图就不能改画幅）");
    }
    if (auto line = presenter_line(entry.value("presenter_slots", json::Value::array()))) say(*line);
}

void Run::pick_clone_templates(const std::vector<std::string>& wanted) {
    fs::path root = opt.template_root.empty() ? p.work.parent_path() / "templates" : fs::path(opt.template_root);
    std::map<std::string, json::Value> by_id;
    // Ids are compared as text, so a numeric file_id 12 matches the pick "12". Of entries sharing
    // an id, the last one loaded wins.
    for (auto& e : p.steps.load_catalog(root, p.log))
        if (e.is_object() && e.contains("file_id")) by_id[value_text(e["file_id"])] = e;
    for (const auto& fid : wanted) {
        auto it = by_id.find(fid);
        if (it == by_id.end()) {
            say("  ⚠ 找不到模板 " + fid + " —— 跳过这一套");
            continue;
        }
        take_clone_template(fid, it->second);
    }
    // Checked after all picks are judged, so skipped ones do not raise the limit. With 14 accepted
    // templates and a limit of 12, the limit becomes 14.
    if (static_cast<int>(clone_ids.size()) > max_variants) {
        const int n = static_cast<int>(clone_ids.size());
        say("  · 勾了 " + std::to_string(n) + " 套模板但只要 " + std::to_string(max_variants) + " 条 —— 条数抬到 " +
            std::to_string(n) + "，每套至少出一条");
        max_variants = n;
    }
}

std::vector<models::SourceSize> Run::source_sizes() {
    // Every file is probed (cached per file); failures are left out silently.
    auto sizes = pool::map_ordered<std::optional<models::SourceSize>>(
        files.size(),
        [&](std::size_t i, const say::Log&) -> std::optional<models::SourceSize> {
            try {
                const auto [w, h] = p.steps.probe(files[i]).display_size();
                return models::SourceSize{w, h};
            } catch (const std::exception&) {
                // An empty result stands for a failed probe, so one unreadable file does not stop
                // the planning.
                return std::nullopt;
            }
        },
        {});
    std::vector<models::SourceSize> out;
    for (const auto& s : sizes)
        if (s) out.push_back(*s);
    return out;
}

plan::MatrixOptions Run::matrix_options() {
    std::vector<std::string> fillers;
    if (opt.quick)
        for (auto id : templates::QUICKLOOK_TEMPLATE_IDS) fillers.emplace_back(id);
    else
        for (auto id : templates::NO_PRESENTER_TEMPLATE_IDS) fillers.emplace_back(id);

    plan::MatrixOptions mo;
    mo.source_sizes = source_sizes();
    mo.platform = opt.platform;
    mo.platforms = plats;
    mo.market = opt.market;
    if (opt.quota.is_object()) mo.quota = opt.quota;
    mo.languages = opt.languages.empty() ? std::vector<std::string>{"en"} : opt.languages;
    mo.aspects = opt.aspects.empty() ? std::vector<std::string>{"9:16"} : opt.aspects;
    // Picks come first and are pinned. Fillers follow unless clone_only is set, leaving out those
    // already picked. Without picks, the template list stays at the planner's default and the
    // fillers go unused.
    if (!clone_ids.empty()) {
        mo.template_ids = clone_ids;
        if (!opt.clone_only)
            for (const auto& f : fillers)
                if (std::find(clone_ids.begin(), clone_ids.end(), f) == clone_ids.end()) mo.template_ids.push_back(f);
        mo.pinned = clone_ids;
    }
    mo.template_aspect = clone_aspect;
    mo.max_variants = max_variants;
    mo.quick = opt.quick;
    mo.client = p.client;
    mo.profile = profile;
    mo.market_mode = opt.market_mode;
    mo.category = opt.category;
    mo.reroll = opt.reroll;
    mo.log = p.log;
    return mo;
}

void Run::matrix() {
    say("④ 变体矩阵");
    plats = opt.platforms.empty() ? std::vector<std::string>{opt.platform} : opt.platforms;
    max_variants = opt.max_variants;
    const std::size_t n_aspects = opt.aspects.empty() ? 1 : opt.aspects.size();
    // A quick run needs room for each platform in each aspect: 3 platforms and 2 aspects raise a
    // limit of 4 to 6, while a higher limit stays.
    if (opt.quick) max_variants = std::max<int>(max_variants, static_cast<int>(plats.size() * n_aspects));
    clone_verbatim = opt.opts_verbatim;

    const auto wanted = clean_picks(opt.clone_from);
    // This must run before matrix_options, which reads both the clone lists and the limit that
    // picking may raise.
    if (!wanted.empty()) pick_clone_templates(wanted);
    if (opt.clone_only && !clone_ids.empty())
        say("  ⇒ 只用勾选的 " + std::to_string(clone_ids.size()) + " 套模板 —— " + std::to_string(max_variants) +
            " 条都照同一份稿子，只换画面组合");
    auto m = p.steps.plan_matrix(*manifest, matrix_options());
    // The file is written while the plan is whole; the next lines move its lists out.
    plan::write_matrix(p.work / "matrix.json", m);
    variants = std::move(m.variants);
    dropped = std::move(m.dropped);
}

}  // namespace detail

}  // namespace plinvar::pipeline
