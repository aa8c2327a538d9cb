// The batch run: set-up, understanding, product profile and screening, and
// the order of the whole run.
#include <algorithm>

#include "core/interrupt.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "knowledge/categories.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "pipeline/pipeline_detail.hpp"
#include "services/ark.hpp"

namespace plinvar::pipeline {

namespace detail {

void Run::setup() {
    p.steps.check_tools();
    // What killed runs left half-written beside the videos goes before
    // anything lists the folder.
    files::remove_stale_parts(p.out_dir);
    // A full disk is named once, before the work, not by each video failing.
    files::require_space(p.work, ROOM_TO_START);
    files::require_space(p.out_dir, ROOM_TO_START);
    // Until the matrix is known, the analysis' share is a guess from the
    // files and the most videos asked for.
    const double n_files = static_cast<double>(std::max<std::size_t>(1, files.size()));
    const double n_videos = static_cast<double>(std::clamp(opt.max_variants, 1, 6));
    analysis_share = std::clamp(n_files / (n_files + VIDEO_WEIGHT_IN_FILES * n_videos), 0.05, 0.6);
    progress::band(0.0, analysis_share * 0.8, "分析素材");
    if (p.steps.services_note)
        if (const std::string note = p.steps.services_note(); !note.empty()) say(note);
    t0 = now_seconds();
    p._save_stage("understanding");
    const std::string extra = opt.product_url_text.value_or("") + "|" + opt.market_mode + "|" + opt.category;
    const bool changed = p._material_changed(files, extra);
    p.reset_work(changed, opt.reroll);
}

void Run::understanding() {
    manifest = p._cached<models::ShotManifest>("shot_manifest.json",
                                               [](const std::string& t) { return models::ShotManifest::from_json(t); });
    bool reused = manifest.has_value();
    if (reused) {
        // The labels were made over the files the understanding could read:
        // take them as stored rather than labelling all files again.
        std::optional<SourceMap> stored;
        try {
            if (!p.distrust_cache && fs::is_regular_file(p.work / "source_map.json"))
                stored = source_map_from_json(json::parse(files::read_text(p.work / "source_map.json")));
        } catch (const std::exception&) {
            stored.reset();
        }
        bool ok = stored.has_value();
        if (ok) {
            std::set<std::string> labels;
            for (const auto& [label, path] : *stored) {
                labels.insert(label);
                std::error_code ec;
                if (!fs::exists(path, ec)) ok = false;
            }
            for (const auto& s : manifest->shots)
                if (!labels.count(s.source)) ok = false;
        }
        if (ok) {
            source_map = std::move(*stored);
        } else {
            // Without a matching label list the shots cannot be tied to their
            // files safely: analyse again.
            say("  ⚠ source_map.json 缺失或对不上素材 → 重新分析素材");
            manifest.reset();
            reused = false;
        }
    }
    if (!reused) {
        auto res = p.steps.understand(p.project_id, files, p.work, p.client, p.client == nullptr, p.log);
        manifest = std::move(res.manifest);
        source_map = std::move(res.source_map);
        // Written by the understanding step already; rewritten atomically.
        files::write_atomic(p.work / "shot_manifest.json", manifest->to_json());
    }
    meter.stage("每批一次 · ②理解");
    progress::band(analysis_share * 0.8, analysis_share, "");
    files::write_atomic(p.work / "source_map.json", json::to_text(source_map_json(source_map)));
}

void Run::profiling() {
    p._save_stage("profiling");
    say("③ 产品画像（零填表）");
    auto cached = p._cached<models::ProductProfile>(
        "profile.json", [](const std::string& t) { return models::ProductProfile::from_json(t); });
    if (cached) {
        profile = std::move(*cached);
    } else {
        bool fell_back = false;
        try {
            profile = p.steps.build_profile(p.client, *manifest, opt.product_url_text, p.log);
        } catch (const std::exception& e) {
            if (ark::is_auth_failure(e)) throw;
            // Any other failure of the model (a reply of the wrong shape, a
            // broken or oversized answer, a network fault) costs the profile only.
            say("  ⚠ 商品画像没做出来，用占位画像（不影响出片）：" + std::string(e.what()));
            profile = p.steps.build_profile(nullptr, *manifest, opt.product_url_text, say::Log{});
            fell_back = true;
        }
        categories::seed_profile(opt.category, profile);
        // A stand-in is not stored, so the next run asks the model again.
        if (!fell_back) files::write_atomic(p.work / "profile.json", profile.to_json());
    }
    meter.stage("每批一次 · ③画像");
    progress::fraction(0.4);
    own_brand = pipeline::own_brand(profile, opt.product_url_text);
}

void Run::screening() {
    try {
        auto res = p.steps.scan(*manifest, source_map, p.work / "frames", p.client, p.log, own_brand);
        if (res.checked != 0) files::write_atomic(p.work / "shot_manifest.json", manifest->to_json());
    } catch (const std::exception& e) {
        say("  ⚠ 画面内容检查失败（照常出片，交付前人工看一眼画面）：" + std::string(e.what()));
    }
    p._save_stage("planning");
    progress::fraction(0.8);
}

void Run::variant_band(std::size_t i, double lo, double hi, const std::string& label, bool video) const {
    if (i >= variant_share.size()) return;
    const auto [from, to] = variant_share[i];
    const auto at = [&, from = from, to = to](double x) { return from + (to - from) * x; };
    progress::band(at(lo), at(hi), label, video ? std::optional(std::pair(at(EDIT_PART), at(1.0))) : std::nullopt);
}

}  // namespace detail

json::Value Pipeline::run(const std::vector<std::string>& files, const RunOptions& opt) {
    distrust_cache = false;
    detail::Run r(*this, opt, files);
    r.setup();
    r.understanding();
    r.profiling();
    r.screening();
    r.matrix();
    r.variants_loop();
    r.finish_delivery();
    json::Value report = r.report();
    // Ctrl-C during the closing steps still ends the run as stopped.
    interrupt::check();
    return report;
}

}  // namespace plinvar::pipeline
