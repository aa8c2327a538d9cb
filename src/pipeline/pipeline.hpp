#pragma once
// One batch end to end: the Pipeline object with its work-folder state and
// material signature, the batch run (understanding, profile, screening,
// variant matrix, one edit, render and quality gate per variant, delivery,
// reshoot list and report), the token usage meter and the aspect filter.
//
// Every outside stage the run calls goes through a `Steps` record, so tests
// can stand in for the model, the renderer and the quality gate.
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/say.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "planning/plan.hpp"
#include "understanding/contact.hpp"
#include "understanding/understand.hpp"

namespace plinvar::ark {
class ArkClient;
struct Usage;
}  // namespace plinvar::ark

namespace plinvar::pipeline {

namespace fs = std::filesystem;
using understand::SourceMap;

// ---- module constants ----

inline constexpr std::array<std::string_view, 8> STATES{"ingesting", "understanding", "profiling", "planning",
                                                        "composing", "rendering",     "qc",        "delivered"};
// The progress bar's split: one video's edit, render and check weigh about as
// much as this many source files' analysis; delivery takes the last share.
inline constexpr double VIDEO_WEIGHT_IN_FILES = 15.0;
inline constexpr double DELIVERY_SHARE = 0.03;
// Parts of one video's share: edit, render, check.
inline constexpr double EDIT_PART = 0.1, RENDER_PART = 0.75;
// Free bytes the work and output folders need before the analysis starts
// (each render checks its own room).
inline constexpr std::uintmax_t ROOM_TO_START = 64u << 20;
// The least number of usable shots an aspect-matched manifest must keep.
inline constexpr int MIN_SHOTS_AFTER_ORIENT = 8;
// Key of state.json that marks a work folder as the program's own: only such a
// folder is ever emptied.
inline constexpr std::string_view OWNER_KEY = "plinvar_work";
// Signature files. Both the batch run and the analysis-only job sign into
// RUN_SIG with the same extra text, so they share one shot analysis; the
// second name is for callers that keep a signature apart.
inline constexpr std::string_view RUN_SIG = "material.sig";
inline constexpr std::string_view ANALYSIS_SIG = "analysis.sig";

// ---- token usage meter ----

class UsageMeter {
public:
    using Reader = std::function<ark::Usage()>;
    // Reads the client's running counters; null: a model-free run.
    explicit UsageMeter(const ark::ArkClient* client);
    // Reads counters through `reader` (tests); empty: no client.
    explicit UsageMeter(Reader reader);

    std::tuple<long long, long long, long long> _snap() const;
    // Books the growth since the last reading under `name`.
    void stage(const std::string& name);
    // {"stages", "batch_once", "per_variant", "total"}.
    json::Value report(int n_variants) const;
    // Prints the usage table (nothing without any stage) and returns report().
    json::Value log(int n_variants, const say::Log& log) const;

    json::Value stages = json::Value::object();

private:
    Reader reader_;
    std::tuple<long long, long long, long long> mark_{0, 0, 0};
};

// ---- aspect-matched shot filter ----

// "land", "port", "square", or "" for a missing or zero side.
std::string _orientation(int w, int h);

using Prober = std::function<ffmpeg::Probe(const fs::path&)>;
// The shots whose source has the aspect's orientation (stills and sources of
// unknown orientation always stay), or `manifest` itself when fewer than
// MIN_SHOTS_AFTER_ORIENT usable shots would remain.
models::ShotManifest manifest_for_aspect(const models::ShotManifest& manifest, const SourceMap& source_map,
                                         const std::string& aspect, const say::Log& log = say::print_line,
                                         const Prober& probe = {});

// ---- run options ----

struct RunOptions {
    std::string platform = "tiktok";
    std::vector<std::string> platforms;  // empty: `platform` alone
    std::string market = "US";
    std::vector<std::string> languages;  // empty: {"en"}
    std::vector<std::string> aspects;    // empty: {"9:16"}
    int max_variants = 12;
    json::Value quota;  // null: none
    std::optional<std::string> product_url_text;
    std::string market_mode = "cn";
    std::string category;
    bool reroll = false;
    bool quick = false;
    json::Value clone_from = "";  // a file id, a list of them, or null
    json::Value clone_scripts;    // null or {file id: [sentences]}
    bool clone_only = false;
    bool opts_verbatim = true;
    // Empty: the templates folder of the workspace that holds the work folder
    // (the work folder's parent); a relative path is taken from the current folder.
    std::string template_root;
    std::vector<std::string> voices;
    bool skip_render = false;
};

// ---- outside stages ----

struct Steps {
    std::function<void()> check_tools;
    std::function<understand::Result(const std::string& project_id, const std::vector<std::string>& files,
                                     const fs::path& work, ark::ArkClient* client, bool skip_model,
                                     const say::Log& log)>
        understand;
    std::function<models::ProductProfile(ark::ArkClient* client, const models::ShotManifest& manifest,
                                         const std::optional<std::string>& product_url_text, const say::Log& log)>
        build_profile;
    std::function<contact::ScanResult(models::ShotManifest& manifest, const SourceMap& source_map,
                                      const fs::path& frames_dir, ark::ArkClient* client, const say::Log& log,
                                      const std::string& own_brand)>
        scan;
    std::function<plan::Matrix(const models::ShotManifest& manifest, plan::MatrixOptions opt)> plan_matrix;
    Prober probe;
    // template library
    std::function<std::vector<json::Value>(const fs::path& root, const say::Log& log)> load_catalog;
    std::function<std::pair<bool, std::string>(const json::Value& spec)> fitness_any;
    std::function<json::Value(const json::Value& spec)> to_template;
    std::function<std::string(const json::Value& tmpl)> register_template;

    // per-variant edit
    std::function<std::string(const std::optional<std::string>& lang, const std::optional<std::string>& voice)>
        tts_engine;
    std::function<bool()> speech_available;
    // What of speech and music is off, said once per batch ("" or unset: nothing).
    std::function<std::string()> services_note;
    std::function<std::string()> default_tts_model;
    std::function<std::vector<models::VoiceOver>(const models::EDL& edl, const fs::path& cache, const say::Log& log)>
        build_voiceover;
    std::function<void(models::EDL& edl, const say::Log& log)> sync_captions;
    std::function<void(models::EDL& edl, const json::Value& brief, const fs::path& work,
                       const models::ShotManifest& manifest, const models::ProductProfile& profile,
                       ark::ArkClient* client, const say::Log& log)>
        attach_audio;
    std::function<std::optional<models::EDL>(const models::EDL& base, const models::Variant& v, ark::ArkClient* client,
                                             const fs::path& work, const say::Log& log)>
        derive_sibling;
    // The edit's findings as (passed, error texts, warning texts); repairs in place.
    std::function<models::Validation(models::EDL& edl, const models::ShotManifest& manifest,
                                     const std::optional<json::Value>& template_beats)>
        validate;
    std::function<models::ShotManifest(const models::ShotManifest& manifest, const say::Log& log,
                                       const std::string& own_brand, std::string* warning)>
        without_contacts;
    std::function<std::optional<models::EDL>(const json::Value& spec, const models::ShotManifest& manifest,
                                             const models::Variant& v, bool verbatim, const say::Log& log,
                                             long long take, std::map<std::string, long long>* batch_used)>
        clone_build;
    std::function<void(models::EDL& edl, const json::Value& spec, const models::ProductProfile& profile,
                       const std::string& brief, ark::ArkClient* client, const say::Log& log)>
        swap_entities;
    std::function<json::Value(ark::ArkClient& client, const models::ProductProfile& profile,
                              const models::ShotManifest& manifest, const models::Variant& v)>
        build_brief;
    // The composed EDL (carrying its validation record).
    std::function<models::EDL(ark::ArkClient* client, const json::Value& brief, const models::ShotManifest& manifest,
                              const models::Variant& v, const say::Log& log)>
        compose;
    std::function<void(const models::EDL& edl, const models::ShotManifest& manifest, const say::Log& log)> log_edl;

    // render, quality gate, delivery
    std::function<fs::path(const fs::path& out_dir, const models::EDL& edl, const std::string& product)> unique_output;
    // Gives back a name unique_output handed out that will not be written.
    std::function<void(const fs::path& path)> release_output;
    // Counts a name an earlier run gave as taken, while its video waits for its check.
    std::function<void(const fs::path& path)> hold_output;
    // Renders the video into out_path; its check measures the file.
    std::function<void(models::EDL& edl, const SourceMap& source_map, const fs::path& work_dir,
                       const fs::path& out_path, const say::Log& log, const models::ProductProfile& profile,
                       const std::vector<fs::path>& media_roots)>
        render;
    std::function<void(const models::EDL& edl, const SourceMap& source_map, const fs::path& dir,
                       const std::string& stem)>
        export_timeline;
    std::function<models::EDL(ark::ArkClient* client, const std::string& video, models::EDL edl,
                              const models::ShotManifest& manifest, const fs::path& frames_dir, const say::Log& log,
                              bool enforce)>
        qc_gate;
    std::function<json::Value(const models::ShotManifest& manifest, const json::Value& dropped, int planned,
                              int delivered, const json::Value& copy_fixes, const json::Value& never_used,
                              const json::Value& template_match, const std::string& market_mode,
                              const json::Value& material, const json::Value& blocking_fixes)>
        reshoot_list;
    std::function<std::string(const json::Value& reshoot)> reshoot_text;
};
// The real stages (ffmpeg, the understanding step, the planner, ...).
Steps real_steps();

// ---- the batch object ----

class Pipeline {
public:
    Pipeline(std::string project_id, const fs::path& work_dir, ark::ArkClient* client = nullptr,
             say::Log log = say::print_line, const std::optional<fs::path>& out_dir = std::nullopt);

    std::string project_id;
    fs::path work;
    fs::path out_dir;
    ark::ArkClient* client = nullptr;
    say::Log log;
    fs::path state_file;
    json::Value state;
    Steps steps = real_steps();

    // The stage record from state.json; a fresh one (with the owner mark)
    // when there is none; a fresh one without the mark when it cannot be read.
    json::Value _load_state();
    // Merges `fields` into the record and writes state.json atomically.
    void _save(const json::Value& fields);
    void _save_stage(std::string_view stage);

    // Signs the material (names and sizes, plus `extra`) into `sig_name`; true
    // when an earlier signature differs.
    bool _material_changed(const std::vector<std::string>& files, const std::string& extra = "",
                           std::string_view sig_name = RUN_SIG);

    // The cached work file `name` parsed by `parse`, or nothing when it is
    // missing, unreadable (with a line) or the caches were disowned.
    template <class R, class Parse>
    std::optional<R> _cached(const std::string& name, Parse parse);

    // True when state.json carries the owner mark and the folder is neither
    // the root nor the home folder.
    bool owns_work() const;
    // Deletes the stale work files after a change of material (`changed`)
    // and for a re-roll; a folder that is not the program's own is left
    // untouched and its caches are not trusted for this run.
    void reset_work(bool changed, bool reroll);

    // The whole batch; returns the run report (also report.json).
    json::Value run(const std::vector<std::string>& files, const RunOptions& opt = {});

    // Caches are ignored for this run (a reset was refused).
    bool distrust_cache = false;

private:
    void remove_entries(const std::vector<std::string>& files, const std::vector<std::string>& dirs);
};

// The signature text of the files (names and sizes) and `extra`: the first
// 16 hex digits of its SHA-256. Throws the file system's error for a file
// whose size cannot be read.
std::string material_signature(const std::vector<std::string>& files, const std::string& extra = "");

// ---- selection rules ----

// The picked reference ids: a text or a list; non-texts and blanks dropped,
// the rest trimmed, order and repeats kept.
std::vector<std::string> clean_picks(const json::Value& clone_from);
// "    转场：cut×2、fade×1": counts, most frequent first, ties in order of first use.
std::string transition_summary(const json::Value& transitions);
// "    第 1, 4 格原片是真人出镜 → 换成产品镜头", or nothing without slots.
std::optional<std::string> presenter_line(const json::Value& slots);
// The user's edited script lines applied to a copy of a catalogue entry:
// blank lines and lines past the stored script are dropped; with at least one
// line kept the copy gets them as its script and `_user_edited`. Returns the
// copy and the number of lines kept (0: the copy is the entry unchanged).
std::pair<json::Value, int> apply_user_script(const json::Value& entry, const json::Value& lines);
// The cut of a variant: its clips by timeline start as (shot, in, out) to a
// tenth of a second, plus aspect and language, as one text.
std::string cut_signature(const models::EDL& edl, const models::Variant& v);
// Stable order by overall score, highest first (none or zero counts 0).
void order_by_score(std::vector<std::pair<models::EDL, fs::path>>& items);

// Moves `from` to `to` without ever replacing a file: when `to` is taken the
// next free name (stem "_2", "_3", ... before `suffix`, which `to` ends in) is
// used. Returns the path the file now has. Throws std::filesystem::filesystem_error.
fs::path move_no_replace(const fs::path& from, const fs::path& to, const std::string& suffix = ".mp4");

// own brand: the profile's brand name and the user's text, joined by a blank.
std::string own_brand(const models::ProductProfile& profile, const std::optional<std::string>& product_url_text);

// source_map.json form (label -> path, in order) and back; throws json::ParseError
// or std::runtime_error on another shape.
json::Value source_map_json(const SourceMap& map);
SourceMap source_map_from_json(const json::Value& v);

template <class R, class Parse>
std::optional<R> Pipeline::_cached(const std::string& name, Parse parse) {
    if (distrust_cache) return std::nullopt;
    const fs::path p = work / name;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    say::emit(log, "  ↻ 复用已有 " + name);
    try {
        return parse(files::read_text(p));
    } catch (const std::exception& e) {
        say::emit(log, "  ⚠ " + name + " 读不出来，当作没有，重新生成（" + std::string(e.what()) + "）");
        return std::nullopt;
    }
}

}  // namespace plinvar::pipeline
