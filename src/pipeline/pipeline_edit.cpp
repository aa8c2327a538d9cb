// Stage ⑤: one EDL per variant, by reuse, sibling, clone or composition;
// empty and repeated cuts dropped.
#include "core/hash.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "knowledge/templates.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "pipeline/pipeline_detail.hpp"

namespace plinvar::pipeline {

namespace detail {

namespace {

// Turns each planned variant into an edit decision list and passes it on for rendering.
// variants_loop resets the per-variant state, splits the progress bar, then takes each variant
// through edit and, if it survives, deliver; gate_all follows once at the end. edit tries three
// sources in turn: an EDL stored under the variant's own key, a derivation from base_edls, and a
// fresh clone or composition. Variant order matters: a sibling can derive only after a fresh cut
// has been filed under its base_id, and of two equal cuts the first is kept.
std::string err_text(const std::exception& e) { return e.what(); }

// The reuse key covers the whole variant record (template, platform, hook,
// market, pace...), the picked reference as edited and the voice it gets, so
// an EDL is reused only for the very same variant.
std::string identity(const models::Variant& v, const json::Value* spec, const std::optional<std::string>& voice) {
    json::Value rec = v.to_dict();
    // Status and drop reason are written while the run works, so keeping them in the record would
    // give the same variant another key on a later run.
    rec.erase("status");
    rec.erase("drop_reason");
    json::Value all = json::Value::object();
    all["variant"] = rec;
    all["spec"] = spec ? *spec : json::Value();
    all["voice"] = voice ? json::Value(*voice) : json::Value();
    // edit hashes this text again and puts 12 hex digits of it in the file name. A changed spec,
    // voice or variant field therefore leads to another path, and the older EDL is no longer
    // found.
    return v.base_id + "|" + v.aspect + "|" + v.language + "|" +
           hash::sha256_hex(json::to_sorted_line(all)).substr(0, 16);
}

void write_edl(const fs::path& path, const models::EDL& edl) { files::write_atomic(path, edl.to_json()); }

// A missing or non-string entry gives nullopt, so an EDL cut without a chosen voice passes through
// as "no voice" and does not throw.
std::optional<std::string> provenance_text(const models::EDL& edl, const char* key) {
    if (edl.provenance.is_object() && edl.provenance.contains(key) && edl.provenance[key].is_string())
        return edl.provenance[key].get<std::string>();
    return std::nullopt;
}

}  // namespace

void Run::variants_loop() {
    p._save_stage("composing");
    edls.clear();
    delivered.clear();
    rejected.clear();
    to_gate.clear();
    base_edls.clear();
    seen_signatures.clear();
    fs::create_directories(p.out_dir);
    // Half-written videos of a batch that was killed while rendering.
    std::error_code ec;
    // The error_code overloads make a listing error end the loop quietly, and a leftover that
    // cannot be deleted does not stop the batch.
    for (fs::directory_iterator it(p.out_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        // (".rendering.mp4" is the name older versions used.)
        if (n.size() > 1 && n[0] == '.' && (n.ends_with(".rendering.part") || n.ends_with(".rendering.mp4"))) {
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
    // Each video's share of the bar in proportion to its length.
    double total = 0.0;
    // A variant without a positive length counts as 30 s. The weight below must use the same
    // fallback, or the shares no longer add up to the span: lengths 15, 0 and 45 give a total of
    // 90 and shares of 1/6, 1/3 and 1/2.
    for (const auto& v : variants) total += v.target_duration > 0 ? v.target_duration : 30.0;
    double at = analysis_share;
    const double span = 1.0 - DELIVERY_SHARE - analysis_share;
    for (const auto& v : variants) {
        const double w = (v.target_duration > 0 ? v.target_duration : 30.0) / std::max(total, 1.0);
        variant_share.emplace_back(at, at + span * w);
        at += span * w;
    }
    for (std::size_t i = 0; i < variants.size(); ++i) {
        variant_band(i, 0.0, EDIT_PART, variants[i].variant_id + " 剪辑");
        models::EDL edl(p.project_id, variants[i].variant_id, variants[i].template_id);
        fs::path edl_path;
        bool untouched = false;
        // A false result means the variant is already marked dropped with its reason, so the loop
        // just moves on.
        if (!edit(i, edl, edl_path, untouched)) continue;
        deliver(i, edl, edl_path, untouched);
    }
    gate_all();
    progress::band(1.0 - DELIVERY_SHARE, 1.0, "交付");
}

std::optional<models::EDL> Run::stored_edl(const fs::path& edl_path) const {
    std::error_code ec;
    // With distrust_cache set, a stored EDL is treated as absent even under a matching key, and
    // the variant is cut again.
    if (p.distrust_cache || !fs::exists(edl_path, ec)) return std::nullopt;
    try {
        return models::EDL::from_json(files::read_text(edl_path));
    } catch (const std::exception& e) {
        say("    ⚠ 已有 EDL 读不出来，重新剪：" + err_text(e));
    }
    return std::nullopt;
}

bool Run::revoice_if_stale(models::EDL& edl, const fs::path& edl_path) {
    try {
        // The engine is looked up for the EDL's language and recorded voice. One line made by
        // another engine is enough to have the whole voiceover rebuilt.
        const std::string engine = p.steps.tts_engine(edl.output.language, provenance_text(edl, "voice"));
        std::size_t stale = 0;
        for (const auto& vo : edl.voiceover)
            if (vo.tts_model != engine) ++stale;
        if (stale > 0 && p.steps.speech_available()) {
            say("    ♪ TTS 模型已换成 " + p.steps.default_tts_model() + "，重新配音 " + std::to_string(stale) + " 句");
            auto vos = p.steps.build_voiceover(edl, p.work / "audio", p.log);
            // An empty result leaves the old audio in place. Otherwise the new lines go in before
            // the captions are synced, and the file is written last so that it holds both.
            if (!vos.empty()) {
                edl.voiceover = std::move(vos);
                p.steps.sync_captions(edl, p.log);
                write_edl(edl_path, edl);
                return true;
            }
        }
    } catch (const std::exception& e) {
        say("    ⚠ 重新配音失败（沿用旧音频）：" + err_text(e));
    }
    return false;
}

bool Run::retry_music(models::EDL& edl, const fs::path& edl_path) {
    if (edl.music.path && !edl.music.path->empty()) return false;
    // The retry works on a copy, so a failure halfway leaves both the EDL in memory and the stored
    // file as they were.
    models::EDL trial = edl;
    try {
        p.steps.attach_audio(trial, json::Value::object(), p.work, *manifest, profile, p.client, p.log);
        // Still no music (no service): the retry changed nothing worth a
        // new video, so the stored EDL and its delivered video stand.
        if (trial.music.path && !trial.music.path->empty()) {
            edl = std::move(trial);
            write_edl(edl_path, edl);
            return true;
        }
    } catch (const std::exception& e) {
        say("    ⚠ 补配乐失败：" + err_text(e));
    }
    return false;
}

bool Run::reuse_stored(models::EDL& edl, models::EDL stored, const fs::path& edl_path) {
    edl = std::move(stored);
    say("    ↻ 复用已有 EDL");
    const bool revoiced = revoice_if_stale(edl, edl_path);
    // Both repairs run as separate statements on purpose: joined in one && expression, a redone
    // voiceover would skip the music retry.
    const bool rescored = retry_music(edl, edl_path);
    return !revoiced && !rescored;
}

bool Run::derive_from_base(models::Variant& v, models::EDL& edl, const fs::path& edl_path) {
    // The base was copied before it was rendered, so its transitions survive
    // a hard-cut retry of the base.
    auto sib = p.steps.derive_sibling(base_edls.at(v.base_id), v, p.client, p.work, p.log);
    if (!sib) {
        // This path never reaches keep_composed, so the tokens spent on the failed derivation are
        // booked here; otherwise they would count towards whatever stage is booked next.
        meter.stage("每条 · ⑤编排");
        say("    ✗ 派生条没做出来，跳过");
        drop(v, "派生失败");
        return false;
    }
    edl = std::move(*sib);
    edl.validation = p.steps.validate(edl, *manifest, templates::beats(v.template_id));
    if (!edl.validation.passed)
        say("    ⚠ 派生条校验没过（" + std::to_string(edl.validation.errors.size()) +
            " 个错误），仍然渲染 —— 交付页会标出来");
    write_edl(edl_path, edl);
    return true;
}

std::optional<models::EDL> Run::clone_edit(models::Variant& v, const json::Value& clone_spec,
                                           const models::ShotManifest& man_v) {
    // The counter starts at 0 for each template, so its first clone gets take 0 and the next take
    // 1. It advances even when the build below fails.
    const long long take = clone_take[v.template_id]++;
    auto fresh = p.steps.clone_build(clone_spec, man_v, v, clone_verbatim, p.log, take, &clone_batch_used);
    if (!fresh) {
        say("    ⚠ 素材撑不起这条复刻 —— 退回常规剪法");
        return fresh;
    }
    // The flag is set by apply_user_script, so a script the user has edited skips the swap. A
    // failed swap is only logged.
    if (clone_verbatim && !(clone_spec.contains("_user_edited") && json::truthy(clone_spec["_user_edited"]))) {
        try {
            p.steps.swap_entities(*fresh, clone_spec, profile, opt.product_url_text.value_or(""), p.client, p.log);
        } catch (const std::exception& e) {
            say("    ⚠ 换内容失败：" + err_text(e));
        }
    }
    // Validation comes after the swap, so it judges the clone as it will be delivered.
    fresh->validation = p.steps.validate(*fresh, *manifest, std::nullopt);
    if (!fresh->validation.passed)
        say("    ⚠ 复刻校验 " + std::to_string(fresh->validation.errors.size()) + " 个错误，仍然出片：" +
            (fresh->validation.errors.empty() ? std::string() : fresh->validation.errors.front()));
    return fresh;
}

void Run::fresh_edit(models::Variant& v, models::EDL& edl, const fs::path& edl_path, const json::Value* clone_spec,
                     const std::optional<std::string>& voice) {
    json::Value brief = json::Value::object();
    std::optional<models::EDL> fresh;
    // This narrowed copy serves the choice of shots only; validation and audio still get the full
    // manifest.
    models::ShotManifest man_v = manifest_for_aspect(*manifest, source_map, v.aspect, p.log, p.steps.probe);
    std::string warning;
    man_v = p.steps.without_contacts(man_v, p.log, own_brand, &warning);
    // The same warning can come up for many variants, and the report should carry it once.
    if (!warning.empty() && std::find(warnings.begin(), warnings.end(), warning) == warnings.end())
        warnings.push_back(warning);
    if (clone_spec) fresh = clone_edit(v, *clone_spec, man_v);
    if (!fresh) {
        if (p.client) {
            try {
                brief = p.steps.build_brief(*p.client, profile, man_v, v);
            } catch (const std::exception& e) {
                say("    ⚠ Brief 失败，走保守剪法：" + err_text(e));
                brief = json::Value::object();
            }
        }
        fresh = p.steps.compose(p.client, brief, man_v, v, p.log);
    }
    edl = std::move(*fresh);
    // The voice is recorded before audio is attached, and it is the entry revoice_if_stale reads
    // when a later run reuses this EDL.
    if (voice) {
        edl.set_provenance("voice", *voice);
        say("    ♪ 音色：" + *voice);
    }
    try {
        p.steps.attach_audio(edl, brief, p.work, *manifest, profile, p.client, p.log);
    } catch (const std::exception& e) {
        say("    ⚠ 配乐失败（不影响出片）：" + err_text(e));
    }
    // Stored even when the music failed: a later run that reuses the file tries again through
    // retry_music.
    write_edl(edl_path, edl);
    // emplace keeps the first fresh cut for a base_id; later ones do not replace it.
    if (!v.base_id.empty()) base_edls.emplace(v.base_id, edl);
}

bool Run::keep_composed(models::Variant& v, const models::EDL& edl) {
    meter.stage("每条 · ⑤编排");
    p.steps.log_edl(edl, *manifest, p.log);
    if (edl.timeline.empty()) {
        say("    ✗ EDL 为空，跳过");
        drop(v, "没有可用镜头");
        return false;
    }
    // The signature holds only shots, rounded times, aspect and language, so two variants that
    // differ just in voice or hook count as repeats.
    const std::string sig = cut_signature(edl, v);
    if (auto it = seen_signatures.find(sig); it != seen_signatures.end()) {
        say("    ✗ 与 " + it->second + " 剪法完全相同，丢弃");
        drop(v, "与 " + it->second + " 重复");
        return false;
    }
    seen_signatures.emplace(sig, v.variant_id);
    edls.push_back(edl);
    v.status = "composed";
    return true;
}

bool Run::edit(std::size_t i, models::EDL& edl, fs::path& edl_path, bool& untouched_reuse) {
    models::Variant& v = variants[i];
    const std::string tname = templates::get(v.template_id)->value("name", "");
    say("\n▸ " + v.variant_id + "  " + tname + " / " + v.hook_angle + " / " + v.aspect + " / " + v.language);

    std::optional<std::string> voice;
    // Voices rotate by variant index: with two voices, variants 0, 2 and 4 get the first, 1 and 3
    // the second.
    if (!opt.voices.empty()) voice = opt.voices[i % opt.voices.size()];
    auto spec_it = clone_specs.find(v.template_id);
    const json::Value* clone_spec = spec_it == clone_specs.end() ? nullptr : &spec_it->second;
    const std::string ident = identity(v, clone_spec, voice);
    const std::string key = hash::sha256_hex(ident).substr(0, 12);
    fs::create_directories(p.work / "edl");
    edl_path = p.work / "edl" / (v.variant_id + "_" + key + ".json");

    untouched_reuse = false;
    if (auto stored = stored_edl(edl_path)) {
        untouched_reuse = reuse_stored(edl, std::move(*stored), edl_path);
    } else if (!v.base_id.empty() && base_edls.count(v.base_id)) {
        if (!derive_from_base(v, edl, edl_path)) return false;
    } else {
        fresh_edit(v, edl, edl_path, clone_spec, voice);
    }
    return keep_composed(v, edl);
}

}  // namespace detail

}  // namespace plinvar::pipeline
