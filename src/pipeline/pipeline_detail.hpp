#pragma once
// The working values of one batch run, shared by the run's source files.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/models_aspects.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "pipeline/pipeline.hpp"

namespace plinvar::pipeline::detail {

struct Run {
    Pipeline& p;
    const RunOptions& opt;
    std::vector<std::string> files;
    double t0 = 0.0;
    UsageMeter meter;
    std::optional<models::ShotManifest> manifest;
    SourceMap source_map;
    models::ProductProfile profile;
    std::string own_brand;

    // variant matrix
    std::vector<std::string> plats;
    int max_variants = 12;
    std::map<std::string, json::Value> clone_specs;
    std::vector<std::string> clone_ids;
    std::map<std::string, long long> clone_take;
    std::map<std::string, long long> clone_batch_used;
    std::map<std::string, std::string> clone_aspect;
    bool clone_verbatim = true;
    std::vector<models::Variant> variants;
    std::vector<plan::Dropped> dropped;

    // per-variant loop
    std::vector<models::EDL> edls;
    std::vector<std::pair<models::EDL, fs::path>> delivered;
    std::vector<std::pair<models::EDL, fs::path>> rejected;
    std::vector<fs::path> rejected_twin;  // where each rejected video lies now
    std::vector<fs::path> rejected_edl;   // where each rejected EDL is stored
    std::map<std::string, models::EDL> base_edls;
    std::map<std::string, std::string> seen_signatures;
    std::vector<std::string> warnings;  // shown in the report beside the results

    // The progress bar: the analysis' share of the whole job, and each
    // variant's share [from, to) of it.
    double analysis_share = 0.2;
    std::vector<std::pair<double, double>> variant_share;
    // One part of variant i's share: [lo, hi] of it, named for people.
    // Band [lo, hi] of variant i's share; with `video` the label's figure
    // counts over the video's render and check together.
    void variant_band(std::size_t i, double lo, double hi, const std::string& label, bool video = false) const;

    // Output names this run holds, handed out or taken over from an earlier
    // run; given back when the run ends, so a stopped run leaves none held.
    std::vector<fs::path> held_names;

    Run(Pipeline& pipeline, const RunOptions& options, std::vector<std::string> material)
        : p(pipeline), opt(options), files(std::move(material)), meter(pipeline.client) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run();

    void setup();
    void understanding();
    void profiling();
    void screening();
    void matrix();
    // The matrix's steps: the picked reference templates (each checked,
    // registered and described), the footage's sizes, the planner's options.
    void pick_clone_templates(const std::vector<std::string>& wanted);
    void take_clone_template(const std::string& fid, json::Value entry);
    std::vector<models::SourceSize> source_sizes();
    plan::MatrixOptions matrix_options();
    void variants_loop();
    // One variant's edit; true when it ends "composed" (its EDL in `edl`).
    bool edit(std::size_t i, models::EDL& edl, fs::path& edl_path, bool& untouched_reuse);
    // The edit's steps: the stored EDL (none when unreadable or distrusted);
    // reusing it (true when nothing had to be redone); deriving from the
    // base's EDL; a fresh clone or composition; the empty and repeat checks.
    std::optional<models::EDL> stored_edl(const fs::path& edl_path) const;
    bool reuse_stored(models::EDL& edl, models::EDL stored, const fs::path& edl_path);
    bool revoice_if_stale(models::EDL& edl, const fs::path& edl_path);
    bool retry_music(models::EDL& edl, const fs::path& edl_path);
    bool derive_from_base(models::Variant& v, models::EDL& edl, const fs::path& edl_path);
    void fresh_edit(models::Variant& v, models::EDL& edl, const fs::path& edl_path, const json::Value* clone_spec,
                    const std::optional<std::string>& voice);
    std::optional<models::EDL> clone_edit(models::Variant& v, const json::Value& clone_spec,
                                          const models::ShotManifest& man_v);
    bool keep_composed(models::Variant& v, const models::EDL& edl);
    // Render and export of one composed variant; its quality gate and filing
    // wait for gate_all, which runs the gates of every variant side by side.
    void deliver(std::size_t i, models::EDL& edl, const fs::path& edl_path, bool untouched_reuse);
    // A video waiting for its gate (or gated by an earlier run) and filing.
    struct Rendered {
        std::size_t i;
        models::EDL edl;
        fs::path edl_path;
        fs::path video;
        bool gated;  // an earlier run's verdict stands
    };
    std::vector<Rendered> to_gate;
    // The delivery's steps: a video an earlier run made (true: queued);
    // the render with its hard-cut retry (nothing when the variant is
    // dropped); the timeline export; every queued gate, then the filing in
    // the variants' order.
    bool made_before(std::size_t i, const models::EDL& edl, const fs::path& edl_path);
    // When one clip could not be rendered, `broken` holds its index and the
    // failure, the output name is released and the variant is left as it is.
    std::optional<fs::path> render_variant(std::size_t i, models::EDL& edl,
                                           std::optional<std::pair<int, std::string>>& broken);
    // The variant planned again without the shot of clip `clip` (which
    // failed to render for `why`); false when it is dropped instead.
    bool replan_without(std::size_t i, models::EDL& edl, const fs::path& edl_path, int clip, const std::string& why);
    void export_timeline(std::size_t i, const models::EDL& edl);
    void gate_all();
    void gate_band(const std::vector<Rendered>& batch, const std::vector<std::size_t>& fresh) const;
    void file_earlier(const Rendered& r);
    void file_gated(Rendered& r);
    void finish_delivery();
    json::Value report();
    // Why nothing was delivered (made, when rendering is off).
    std::string nothing_made(const json::Value& material) const;

    void say(const std::string& line) const { say::emit(p.log, line); }
    // The variant's render folder, where its video waits for its check.
    fs::path render_dir(const models::Variant& v) const { return p.work / "render" / v.variant_id; }
};

double now_seconds();

// Leaves the variant out of delivery; the report lists it with `reason`.
inline void drop(models::Variant& v, std::string reason) {
    v.status = "dropped";
    v.drop_reason = std::move(reason);
}

// "渲染失败：<why>", or `why` alone when it already says so ("片段 #1（…）渲染失败：…").
std::string render_failed(const std::string& why);

}  // namespace plinvar::pipeline::detail
