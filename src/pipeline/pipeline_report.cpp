// The closing step: reshoot list and its text, token usage, report.json.
#include <algorithm>
#include <set>

#include "core/files.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "knowledge/templates.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "pipeline/pipeline_detail.hpp"
#include "services/ark.hpp"
#include "understanding/preflight.hpp"

namespace plinvar::pipeline::detail {

namespace {

// The material behind the counts: files after the refusal of own renders,
// the names of those that gave no picture, and of those whose pictures stop short.
json::Value material_facts(const std::vector<std::string>& files, const SourceMap& source_map,
                           const models::ShotManifest& manifest, const Prober& probe) {
    std::set<std::string> mapped;
    for (const auto& [label, path] : source_map) mapped.insert(path);
    std::vector<std::string> unmapped;
    for (const auto& f : files)
        if (!mapped.count(files::real_absolute(f))) unmapped.push_back(f);
    // A file left out because it is one of our own renders is not unreadable material.
    std::set<std::string> own;
    if (!unmapped.empty()) {
        const auto kept = understand::reject_own_output(unmapped, [](const std::string&) {});
        const std::set<std::string> kept_set(kept.begin(), kept.end());
        for (const auto& f : unmapped)
            if (!kept_set.count(fs::path(f).lexically_normal().string())) own.insert(f);
    }
    std::vector<std::string> material;
    for (const auto& f : files)
        if (!own.count(f)) material.push_back(f);
    const Prober prober = probe ? probe : Prober(ffmpeg::probe);
    const preflight::Unread unread = preflight::unread_files(material, source_map, manifest.shots, prober);
    json::Value unreadable = json::Value::array();
    for (const auto& n : unread.unreadable) unreadable.push_back(n);
    json::Value sound_only = json::Value::array();
    for (const auto& n : unread.sound_only) sound_only.push_back(n);
    json::Value incomplete = json::Value::array();
    for (const auto& n : preflight::incomplete_files(source_map, manifest.shots)) incomplete.push_back(n);
    json::Value joined = json::Value::array();
    for (const auto& n : preflight::joined_files(source_map, prober)) joined.push_back(n);
    return json::Value{{"files", material.size()},
                       {"unreadable", unreadable},
                       {"sound_only", sound_only},
                       {"incomplete", incomplete},
                       {"joined", joined}};
}

// What of the material went unused or unseen, in the user's words, for the
// report: files that gave no picture, files cut short, recordings left out
// of joined files, files with damaged pictures. Empty when nothing was lost.
json::Value material_losses(const json::Value& material, const models::ShotManifest& manifest) {
    json::Value out = json::Value::array();
    auto names = [](const json::Value& list) {
        std::vector<std::string> v;
        for (const auto& n : list) v.push_back(n.get<std::string>());
        return text::join(v, "、");
    };
    if (const auto& bad = material.at("unreadable"); !bad.empty())
        out.push_back("读不出画面：" + names(bad) + "（" + std::string(understand::UNREADABLE_HINT) + "）");
    if (const auto& sound = material.at("sound_only"); !sound.empty())
        out.push_back("只有声音：" + names(sound) + "（" + preflight::SOUND_ONLY_HINT + "）");
    if (const auto& cut = material.at("incomplete"); !cut.empty()) out.push_back("不完整：" + names(cut));
    if (const auto& joined = material.at("joined"); !joined.empty()) out.push_back("有录像没用上：" + names(joined));
    if (const std::string damaged = understand::damaged_files_text(manifest.shots); !damaged.empty())
        out.push_back("画面损坏：" + damaged + "（文件里有坏数据，换原片或重新拷一遍）");
    return out;
}

// One entry per delivered video, in delivery order.
json::Value deliverables_json(const std::vector<std::pair<models::EDL, fs::path>>& delivered) {
    json::Value deliverables = json::Value::array();
    for (const auto& [e, path] : delivered) {
        json::Value d = json::Value::object();
        d["variant_id"] = e.variant_id;
        d["file"] = path.string();
        d["overall"] = e.qc.overall ? json::Value(*e.qc.overall) : json::Value();
        d["template"] = e.template_id;
        d["hook"] = e.provenance.is_object() && e.provenance.contains("hook_angle") ? e.provenance["hook_angle"]
                                                                                    : json::Value();
        d["degraded"] = e.validation.degraded;
        d["note"] = e.qc.note ? json::Value(*e.qc.note) : json::Value();
        d["problem"] = e.qc.biggest_problem ? json::Value(*e.qc.biggest_problem) : json::Value();
        d["enforced"] = e.qc.enforced;
        d["trial_only"] = e.qc.degraded_delivery;
        d["needs_copy_fix"] = e.qc.needs_copy_fix;
        deliverables.push_back(std::move(d));
    }
    return deliverables;
}

}  // namespace

// Why a run ends with nothing to show, from the first stage that came up empty.
std::string Run::nothing_made(const json::Value& material) const {
    const auto usable = manifest->usable();
    if (manifest->shots.empty()) {
        std::vector<std::string> said;
        for (const auto& [key, what] :
             {std::pair{"unreadable", "读不出的文件："}, {"sound_only", "只有声音的文件："}}) {
            std::vector<std::string> names;
            for (const auto& n : material.at(key)) names.push_back(n.get<std::string>());
            if (!names.empty()) said.push_back(what + text::join(names, "、"));
        }
        return said.empty() ? "一个镜头都没读出来" : "一个镜头都没读出来 —— " + text::join(said, "；");
    }
    if (usable.empty())
        return "没有一个可用镜头（" + std::to_string(manifest->shots.size()) + " 个镜头全部判废，原因见补拍清单）";
    if (variants.empty()) {
        // Too few shots, or too little footage in them: both are said.
        double seconds = 0.0;
        for (const auto* s : usable) seconds += s->duration();
        return "可用镜头只有 " + std::to_string(usable.size()) + " 个、一共 " + num::repr(num::round_to(seconds, 1)) +
               "s，连试剪都排不出";
    }
    if (edls.empty()) return "计划的 " + std::to_string(variants.size()) + " 条一条也没剪成";
    // Which video failed where: the render (with what it said) or the quality gate.
    std::vector<std::string> why;
    for (const auto& e : edls) {
        const auto v = std::find_if(variants.begin(), variants.end(),
                                    [&](const models::Variant& x) { return x.variant_id == e.variant_id; });
        if (v == variants.end() || v->status != "dropped") continue;
        std::string reason = v->drop_reason.value_or("");
        if (reason == "QC 未通过")
            reason = "没过质检";
        else if (reason.starts_with("渲染失败: "))
            reason = render_failed(reason.substr(std::string("渲染失败: ").size()));
        why.push_back(e.variant_id + " " + reason);
    }
    const std::string head = "剪出的 " + std::to_string(edls.size()) + " 条都没能交付";
    return why.empty() ? head + "（渲染失败或没过质检）" : head + "：" + text::join(why, "；");
}

std::string render_failed(const std::string& why) {
    return why.find("渲染失败") == std::string::npos ? "渲染失败：" + why : why;
}

json::Value Run::report() {
    std::set<std::string> used_files;
    for (const auto& e : edls)
        for (const auto& c : e.timeline) used_files.insert(c.source_file);
    std::set<std::string> unused;
    for (const auto* s : manifest->usable())
        if (!used_files.count(s->source)) unused.insert(s->source);
    json::Value never_used = json::Value::array();
    for (const auto& s : unused) never_used.push_back(s);

    const json::Value tmpl_match = templates::match_all(*manifest);
    json::Value copy_fixes = json::Value::array();
    json::Value blocking_fixes = json::Value::array();
    for (const auto& [e, path] : delivered) {
        std::set<std::string> copy_details;
        for (const auto& f : e.qc.needs_copy_fix) {
            copy_fixes.push_back(f);
            copy_details.insert(json::to_line(f.value("detail", json::Value())));
        }
        // Blocking flags that caption copy cannot fix: the picture or the music must change.
        for (const auto& f : e.qc.compliance_flags)
            if (f.value("level", std::string()) == "block" &&
                !copy_details.count(json::to_line(f.value("detail", json::Value()))))
                blocking_fixes.push_back(
                    json::Value{{"detail", f.value("detail", json::Value())}, {"fix", f.value("fix", json::Value())}});
    }
    const json::Value material = material_facts(files, source_map, *manifest, p.steps.probe);
    json::Value dropped_json = json::Value::array();
    for (const auto& d : dropped) dropped_json.push_back(d.to_json());

    const json::Value rl = p.steps.reshoot_list(*manifest, dropped_json, static_cast<int>(variants.size()),
                                                static_cast<int>(delivered.size()), copy_fixes, never_used, tmpl_match,
                                                opt.market_mode, material, blocking_fixes);
    files::write_atomic(p.work / "reshoot.json", json::to_text(rl));
    files::write_atomic(p.work / "RESHOOT.txt", p.steps.reshoot_text(rl));

    const json::Value usage = meter.log(std::max<int>(static_cast<int>(variants.size()), 1), p.log);

    json::Value r = json::Value::object();
    r["project_id"] = p.project_id;
    r["elapsed_sec"] = num::round_to(now_seconds() - t0, 1);
    r["shots"] = manifest->shots.size();
    r["usable_shots"] = manifest->usable().size();
    r["planned"] = variants.size();
    r["composed"] = edls.size();
    r["delivered"] = delivered.size();
    if (p.client) {
        const ark::Usage u = p.client->usage();
        r["model_usage"] = json::Value{
            {"prompt_tokens", u.prompt_tokens}, {"completion_tokens", u.completion_tokens}, {"calls", u.calls}};
    } else {
        r["model_usage"] = nullptr;
    }
    r["usage_breakdown"] = usage;
    r["deliverables"] = deliverables_json(delivered);
    // A run that made nothing says why, so no caller takes it for success.
    if (opt.skip_render ? edls.empty() : delivered.empty()) r["nothing_made"] = nothing_made(material);
    // Warnings the screening could not act on (every shot blocked) travel
    // with the results so the page can show them.
    if (!warnings.empty()) r["warnings"] = warnings;
    // What of the material was lost, as the reshoot list names it.
    if (json::Value losses = material_losses(material, *manifest); !losses.empty())
        r["material_losses"] = std::move(losses);
    files::write_atomic(p.work / "report.json", json::to_text(r));
    return r;
}

}  // namespace plinvar::pipeline::detail
