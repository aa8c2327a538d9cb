// The Pipeline object: stage record, material signature, guarded clean-up of
// the work folder, and the real outside stages.
#include "pipeline/pipeline.hpp"
#include "pipeline/pipeline_detail.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "compose/compose.hpp"
#include "compose/compose_finish.hpp"
#include "compose/compose_listing.hpp"
#include "compose/compose_voice.hpp"
#include "core/console.hpp"
#include "core/env.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "delivery/deliver.hpp"
#include "delivery/exchange.hpp"
#include "delivery/naming.hpp"
#include "knowledge/templates.hpp"
#include "library/library.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "planning/script_lib.hpp"
#include "reference/clone.hpp"
#include "reference/reference.hpp"
#include "render/render.hpp"
#include "services/ark.hpp"
#include "services/audio.hpp"
#include "validation/validate.hpp"

namespace plinvar::pipeline {

namespace detail {
// Wall-clock seconds since the Unix epoch, with the fraction kept. The system clock is used
// because the value goes into state.json, where it must still mean something to a later process;
// it can jump when the clock is set.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
}  // namespace detail

namespace {

// Builds the record in memory only; nothing reaches the disk until _save runs. Without `owned` the
// owner key is left out altogether, and owns_work reads a missing key as not owned.
json::Value fresh_state(const std::string& project_id, bool owned) {
    json::Value s = json::Value::object();
    s["project_id"] = project_id;
    s["stage"] = nullptr;
    s["started"] = detail::now_seconds();
    if (owned) s[std::string(OWNER_KEY)] = true;
    return s;
}

}  // namespace

Pipeline::Pipeline(std::string project_id_, const fs::path& work_dir, ark::ArkClient* client_, say::Log log_,
                   const std::optional<fs::path>& out)
    : project_id(std::move(project_id_)), work(work_dir), client(client_), log(std::move(log_)) {
    // An empty path counts as not given. reset_work deletes names below `work` only, so its
    // "output" entry means this default folder and not an output folder chosen elsewhere.
    out_dir = (out && !out->empty()) ? *out : work / "output";
    // Both calls throw when a folder cannot be made, so no Pipeline exists without its folders.
    // _load_state has to come last because it reads state_file, project_id and log.
    fs::create_directories(work);
    fs::create_directories(out_dir);
    state_file = work / "state.json";
    state = _load_state();
}

// There are three outcomes: no file gives a fresh record with the owner mark, a readable object is
// taken as it stands, mark or no mark, and anything else gives a fresh record without the mark.
// Read and parse errors are caught here and only logged, so a damaged file does not stop
// construction.
json::Value Pipeline::_load_state() {
    std::error_code ec;
    if (!fs::exists(state_file, ec)) return fresh_state(project_id, true);
    try {
        json::Value v = json::parse(files::read_text(state_file));
        // Text such as "[]" parses without an exception but has no keys to merge into, so it falls
        // through to the same unmarked record as a parse error.
        if (v.is_object()) return v;
        say::emit(log, "  ⚠ state.json 不是对象，重建");
    } catch (const std::exception& e) {
        say::emit(log, "  ⚠ state.json 读不出来，重建（" + std::string(e.what()) + "）");
    }
    // Unreadable: recreated, but without the owner mark, so nothing of this
    // folder is ever deleted on its word.
    return fresh_state(project_id, false);
}

// The merge is shallow: a given key replaces the whole old value, and keys not given stay. Saving
// {"stage": "planning"} therefore keeps project_id, started and the owner mark that owns_work
// depends on. Memory is updated before the write, so if the write throws, `state` is already ahead
// of the file.
void Pipeline::_save(const json::Value& fields) {
    for (auto it = fields.begin(); it != fields.end(); ++it) state[it.key()] = it.value();
    files::write_atomic(state_file, json::to_text(state));
}

// The name is stored as given; it is not checked against STATES.
void Pipeline::_save_stage(std::string_view stage) {
    json::Value f = json::Value::object();
    f["stage"] = std::string(stage);
    _save(f);
}

// For clip1.mp4 of 100 bytes, clip2.mp4 of 200 bytes and extra "x", the hashed text is
// "clip1.mp4:100|clip2.mp4:200||x". Folders are left out, so moving the same files elsewhere keeps
// the signature. Any change to this format makes every stored signature differ and so counts as
// new material.
std::string material_signature(const std::vector<std::string>& files, const std::string& extra) {
    std::vector<std::string> parts;
    parts.reserve(files.size());
    for (const auto& f : files) {
        const fs::path p(f);
        const auto size = fs::file_size(p);  // throws for a missing file
        parts.push_back(p.filename().string() + ":" + std::to_string(size));
    }
    // Sorting makes the signature independent of the order in which the files were given.
    std::sort(parts.begin(), parts.end());
    std::string sig_text = text::join(parts, "|") + "||" + extra;
    return hash::sha256_hex(sig_text).substr(0, 16);
}

// Compares and signs in one step, so a change is reported once: a second call with the same input
// finds the new signature and returns false. The caller must act on the first true, normally by
// passing it to reset_work.
bool Pipeline::_material_changed(const std::vector<std::string>& files, const std::string& extra,
                                 std::string_view sig_name) {
    const std::string sig = material_signature(files, extra);
    const fs::path sig_file = work / std::string(sig_name);
    std::string old;
    std::error_code ec;
    // The old signature has to be read before the write below replaces it. Stripping keeps a
    // trailing line break from looking like a change.
    if (fs::exists(sig_file, ec)) old = text::strip(files::read_text(sig_file));
    fs::create_directories(work);
    files::write_atomic(sig_file, sig);
    // With no earlier signature, or a blank one, there is nothing to compare, so a first run is
    // not reported as a change.
    return !old.empty() && old != sig;
}

// Guards the deletions in reset_work and leans towards refusing: a missing mark, a mark that is
// not the boolean true (1 or "true" do not count), or a path that cannot be resolved all give
// false.
bool Pipeline::owns_work() const {
    auto it = state.find(std::string(OWNER_KEY));
    if (it == state.end() || !it->is_boolean() || !it->get<bool>()) return false;
    std::error_code ec;
    // Links and ".." are resolved first, so a work path that merely leads to the root or the home
    // folder is recognised as that folder.
    const fs::path real = fs::weakly_canonical(fs::absolute(work, ec), ec);
    if (ec || real.empty() || real == real.root_path()) return false;
    // The home path is resolved the same way before comparing. With HOME unset or empty this test
    // is skipped, and the mark and the root test decide alone.
    if (const char* home = std::getenv("HOME"); home && *home) {
        const fs::path h = fs::weakly_canonical(fs::path(home), ec);
        if (!ec && h == real) return false;
    }
    return true;
}

// Deletes the named entries directly below `work` and skips those that are absent. It does not
// test ownership itself, so callers must have asked owns_work first.
void Pipeline::remove_entries(const std::vector<std::string>& names_files, const std::vector<std::string>& dirs) {
    std::vector<std::string> removed;
    for (const auto& name : names_files) {
        const fs::path p = work / name;
        std::error_code ec;
        // symlink_status looks at the entry itself rather than its target, so a link whose target
        // is gone still counts as present and gets removed.
        auto st = fs::symlink_status(p, ec);
        if (ec || !fs::exists(st)) continue;
        // A stale file that cannot be removed ends the run: reusing it would be wrong.
        fs::remove(p);
        removed.push_back(name);
    }
    for (const auto& name : dirs) {
        const fs::path p = work / name;
        std::error_code ec;
        auto st = fs::symlink_status(p, ec);
        if (ec || !fs::exists(st)) continue;
        // A link is removed as a link; remove_all never follows links inside.
        if (fs::is_symlink(st))
            fs::remove(p, ec);
        else
            fs::remove_all(p, ec);
        removed.push_back(name + "/");
    }
    if (!removed.empty()) say::emit(log, "    已删除：" + text::join(removed, " "));
}

// Both flags may be set: the change is handled first, and the re-roll then finds its entries
// already gone and skips them. With neither flag nothing happens, not even the ownership check.
void Pipeline::reset_work(bool changed, bool reroll) {
    if (!changed && !reroll) return;
    const bool mine = owns_work();
    if (!mine) {
        say::emit(log, "  ⚠ 工作目录没有本工具的标记，不删除其中任何东西，这次也不复用旧结果：" + work.string());
        // Since the stale files stay on disk, _cached must stop offering them. Nothing in this
        // function sets the flag back.
        distrust_cache = true;
    }
    if (changed) {
        say::emit(log, "  素材或说明已更换 → 丢弃上一批的理解结果，重新分析");
        // state.json and the signature file are deliberately absent from these lists: the first
        // carries the owner mark, the second was just rewritten by _material_changed. A new work
        // file derived from the material has to be added here, or it would outlive a change of
        // footage.
        if (mine)
            remove_entries({"shot_manifest.json", "profile.json", "matrix.json", "report.json", "reshoot.json",
                            "RESHOOT.txt", "source_map.json"},
                           {"edl", "output", "render", "frames"});
    }
    if (reroll) {
        say::emit(log, "  ↻ 换一批：沿用已有的理解结果，只重新编排");
        // shot_manifest.json, profile.json and the frames folder are kept, so the next run can
        // plan again without repeating the analysis.
        if (mine) remove_entries({"matrix.json"}, {"edl", "output", "render"});
    }
}

// Missing and empty parts are skipped before joining, so there is no stray blank: "A" and "B" give
// "A B", "A" alone gives "A", and neither gives an empty text.
std::string own_brand(const models::ProductProfile& profile, const std::optional<std::string>& product_url_text) {
    std::vector<std::string> parts;
    if (profile.brand_name && !profile.brand_name->empty()) parts.push_back(*profile.brand_name);
    if (product_url_text && !product_url_text->empty()) parts.push_back(*product_url_text);
    return text::join(parts, " ");
}

// Labels become object keys, so they must be unique; for a repeated label the last path wins.
json::Value source_map_json(const SourceMap& map) {
    json::Value v = json::Value::object();
    for (const auto& [label, path] : map) v[label] = path;
    return v;
}

// Rejects a wrong shape with std::runtime_error instead of returning a partial map. When it runs
// inside the parse callback of _cached, that exception is caught there and the file is treated as
// missing. An empty object is valid and gives an empty map.
SourceMap source_map_from_json(const json::Value& v) {
    if (!v.is_object()) throw std::runtime_error("source_map.json 不是对象");
    SourceMap out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it.value().is_string()) throw std::runtime_error("source_map.json 里 " + it.key() + " 不是路径");
        out.emplace_back(it.key(), it.value().get<std::string>());
    }
    return out;
}

namespace {

// The tools, the understanding of the footage, the profile and the plan.
void add_understanding(Steps& s) {
    // An ffprobe failure is rethrown with a fixed message telling the user to install it; errors
    // from the first check pass through unchanged.
    s.check_tools = [] {
        ffmpeg::check_tools();
        try {
            ffmpeg::check_tool(ffmpeg::FFPROBE());
        } catch (const ffmpeg::FfmpegError&) {
            throw ffmpeg::FfmpegError("找不到 ffprobe，请先安装并加入 PATH");
        }
    };
    s.understand = [](const std::string& project_id, const std::vector<std::string>& files, const fs::path& work,
                      ark::ArkClient* client, bool skip_model, const say::Log& log) {
        return understand::understand(project_id, files, work, client, skip_model, log);
    };
    s.build_profile = [](ark::ArkClient* client, const models::ShotManifest& manifest,
                         const std::optional<std::string>& text,
                         const say::Log& log) { return plan::build_profile(client, manifest, text, log); };
    s.scan = [](models::ShotManifest& manifest, const SourceMap& source_map, const fs::path& frames_dir,
                ark::ArkClient* client, const say::Log& log, const std::string& brand) {
        return contact::scan(manifest, source_map, frames_dir, client, log, brand);
    };
    s.plan_matrix = [](const models::ShotManifest& manifest, plan::MatrixOptions opt) {
        return plan::plan_matrix(manifest, std::move(opt));
    };
    s.probe = [](const fs::path& p) { return ffmpeg::probe(p); };
}

// Templates taken from references and the library.
void add_templates(Steps& s) {
    s.to_template = [](const json::Value& spec) { return reference::to_template(spec); };
    s.register_template = [](const json::Value& t) { return templates::register_template(t); };
    s.load_catalog = [](const fs::path& root, const say::Log&) { return library::load_catalog(root); };
    s.fitness_any = [](const json::Value& spec) -> std::pair<bool, std::string> {
        auto f = library::fitness_any(spec);
        return {f.ok, f.reason};
    };
}

// Voice, captions, music and the sibling cuts that share them.
void add_sound(Steps& s) {
    s.tts_engine = [](const std::optional<std::string>& lang, const std::optional<std::string>& voice) {
        return audio::tts_engine(lang, voice);
    };
    s.speech_available = [] { return audio::available(); };
    s.services_note = [] { return audio::services_note(); };
    s.default_tts_model = [] { return audio::DEFAULT_TTS_MODEL(); };
    s.build_voiceover = [](const models::EDL& edl, const fs::path& cache, const say::Log& log) {
        return compose::build_voiceover(edl, cache, log);
    };
    s.sync_captions = [](models::EDL& edl, const say::Log& log) { compose::sync_captions_to_voice(edl, log); };
    // Besides reordering the arguments, this passes the manifest and profile as pointers to the
    // caller's objects.
    s.attach_audio = [](models::EDL& edl, const json::Value& brief, const fs::path& work,
                        const models::ShotManifest& manifest, const models::ProductProfile& profile,
                        ark::ArkClient* client, const say::Log& log) {
        compose::attach_audio(edl, brief, work, &manifest, log, &profile, client);
    };
    s.derive_sibling = [](const models::EDL& base, const models::Variant& v, ark::ArkClient* client,
                          const fs::path& work,
                          const say::Log& log) { return compose::derive_sibling(base, v, client, work, log); };
}

// Checking and composing the edit, from a reference or from the model.
void add_editing(Steps& s) {
    // Autofix is on, so `edl` may come back altered and the caller must go on with the repaired
    // edit. The report is flattened to plain texts, and attempts is 1 because this is a single
    // pass with no retry loop.
    s.validate = [](models::EDL& edl, const models::ShotManifest& manifest, const std::optional<json::Value>& beats) {
        validate::Options o;
        o.autofix = true;
        o.template_beats = beats;
        const auto rep = validate::validate(edl, manifest, o);
        models::Validation val;
        val.passed = rep.passed();
        val.attempts = 1;
        for (const auto& e : rep.errors()) val.errors.push_back(e.text());
        for (const auto& w : rep.warnings()) val.warnings.push_back(w.text());
        return val;
    };
    s.without_contacts = [](const models::ShotManifest& manifest, const say::Log& log, const std::string& brand,
                            std::string* warning) { return contact::without_contacts(manifest, log, brand, warning); };
    // `used` is the caller's own counter map, handed on as a pointer so that one map can serve
    // several variants of a batch.
    s.clone_build = [](const json::Value& spec, const models::ShotManifest& manifest, const models::Variant& v,
                       bool verbatim, const say::Log& log, long long take, std::map<std::string, long long>* used) {
        return clone::build_edl(spec, manifest, v, verbatim, log, take, used);
    };
    s.swap_entities = [](models::EDL& edl, const json::Value& spec, const models::ProductProfile& profile,
                         const std::string& brief, ark::ArkClient* client,
                         const say::Log& log) { clone::swap_entities(edl, spec, &profile, brief, client, log); };
    s.build_brief = [](ark::ArkClient& client, const models::ProductProfile& profile,
                       const models::ShotManifest& manifest,
                       const models::Variant& v) { return compose::build_brief(client, profile, manifest, v); };
    // Only the first part of the returned pair, the EDL, is passed on.
    s.compose = [](ark::ArkClient* client, const json::Value& brief, const models::ShotManifest& manifest,
                   const models::Variant& v, const say::Log& log) {
        return compose::compose_with_retry(client, brief, manifest, v, std::nullopt, log).first;
    };
    s.log_edl = [](const models::EDL& edl, const models::ShotManifest& manifest, const say::Log& log) {
        compose::log_edl(edl, &manifest, log);
    };
}

// Rendering, naming, the quality gate and the reshoot list.
void add_delivery(Steps& s) {
    // The renderer wants a map, so the ordered label and path pairs are copied into one and their
    // order is lost. The options hold a pointer to the caller's profile, which is valid for the
    // length of this call.
    s.render = [](models::EDL& edl, const SourceMap& source_map, const fs::path& work_dir, const fs::path& out,
                  const say::Log& log, const models::ProductProfile& profile, const std::vector<fs::path>& roots) {
        std::map<std::string, std::string> m(source_map.begin(), source_map.end());
        render::RenderOptions o;
        o.profile = &profile;
        o.media_roots = roots;
        render::render(edl, m, work_dir, out, log, o);
    };
    s.unique_output = [](const fs::path& dir, const models::EDL& edl, const std::string& product) {
        return naming::unique_output(dir, edl, product);
    };
    s.release_output = [](const fs::path& path) { naming::release(path); };
    s.hold_output = [](const fs::path& path) { naming::hold(path); };
    s.export_timeline = [](const models::EDL& edl, const SourceMap& source_map, const fs::path& dir,
                           const std::string& stem) {
        exchange::export_(edl, exchange::SourceMap(source_map.begin(), source_map.end()), dir, stem);
    };
    // `edl` is taken by value: the gate works on this copy, which is then returned. The caller has
    // to keep the returned EDL, since the one it passed in as an lvalue does not change.
    s.qc_gate = [](ark::ArkClient* client, const std::string& video, models::EDL edl,
                   const models::ShotManifest& manifest, const fs::path& frames, const say::Log& log,
                   bool enforce) -> models::EDL {
        // The file is measured whichever run made it: the verdict describes
        // what the user receives, encoder and all.
        deliver::qc_gate(client, video, edl, manifest, frames, log, enforce, deliver::real_tools());
        return edl;
    };
    s.reshoot_list = [](const models::ShotManifest& manifest, const json::Value& dropped, int planned, int delivered,
                        const json::Value& fixes, const json::Value& never, const json::Value& match,
                        const std::string& mode, const json::Value& material, const json::Value& blocks) {
        return deliver::reshoot_list(manifest, dropped, planned, delivered, fixes, never, match, mode, material,
                                     blocks);
    };
    s.reshoot_text = [](const json::Value& record) { return deliver::render_reshoot_text(record); };
}

}  // namespace

// Each Pipeline gets its own record through the default initialiser of `steps`, so a test can
// replace single stages on one object. The add_ functions set separate fields, so their order does
// not matter. A new field of Steps must be filled in one of them, because calling an empty
// std::function throws std::bad_function_call.
Steps real_steps() {
    Steps s;
    add_understanding(s);
    add_templates(s);
    add_sound(s);
    add_editing(s);
    add_delivery(s);
    return s;
}

}  // namespace plinvar::pipeline
