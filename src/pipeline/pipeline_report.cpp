// The closing step: reshoot list and its text, token usage, report.json.
#include <set>

#include "core/num.hpp"
#include "knowledge/templates.hpp"
#include "pipeline/pipeline_detail.hpp"
#include "services/ark.hpp"

namespace plinvar::pipeline::detail {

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
    for (const auto& [e, path] : delivered)
        for (const auto& f : e.qc.needs_copy_fix) copy_fixes.push_back(f);
    json::Value dropped_json = json::Value::array();
    for (const auto& d : dropped) dropped_json.push_back(d.to_json());

    const json::Value rl =
        p.steps.reshoot_list(*manifest, dropped_json, static_cast<int>(variants.size()),
                             static_cast<int>(delivered.size()), copy_fixes, never_used, tmpl_match, opt.market_mode);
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
    r["deliverables"] = std::move(deliverables);
    // Warnings the screening could not act on (every shot blocked) travel
    // with the results so the page can show them.
    if (!warnings.empty()) r["warnings"] = warnings;
    files::write_atomic(p.work / "report.json", json::to_text(r));
    return r;
}

}  // namespace plinvar::pipeline::detail
