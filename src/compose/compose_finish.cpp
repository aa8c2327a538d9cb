// The finishing driver (speed, text rules, voice, timing, audits, tail,
// sound effects, music, beat) and the language and aspect siblings.
#include <exception>

#include "compose/compose_audit.hpp"
#include "compose/compose_finish.hpp"
#include "compose/compose_screen.hpp"
#include "compose/compose_sfx.hpp"
#include "compose/compose_text.hpp"
#include "compose/compose_timing.hpp"
#include "compose/compose_voice.hpp"
#include "compose/pacing.hpp"
#include "core/error.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "knowledge/templates.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "services/ark.hpp"
#include "validation/validate.hpp"

namespace plinvar::compose {

namespace fs = std::filesystem;

int pace_bpm(std::string_view pace) {
    if (pace == "fast") return 128;
    if (pace == "slow") return 92;
    return 110;
}

// Binds each hook to the real service or step. attach_audio and derive_sibling reach these steps
// only through the hooks, so replacing one field is enough to swap a service.
FinishHooks default_finish_hooks() {
    FinishHooks h;
    h.speech_available = [] { return audio::available(); };
    h.music_available = [] { return audio::music_available(); };
    h.speech = default_speech();
    h.sfx = [](const std::string& kind, const fs::path& folder) { return audio::sfx(kind, folder); };
    h.music = [](double seconds, const fs::path& folder, const std::string& mood, int bpm) {
        return audio::music(seconds, folder, mood, bpm);
    };
    h.clone_script = [](models::EDL& edl, const models::ProductProfile* profile, ark::ArkClient* client,
                        const say::Log& log) { apply_clone_script(edl, profile, client, log); };
    h.compliance = [](models::EDL& edl, ark::ArkClient* client, const say::Log& log) {
        enforce_compliance(edl, client, log);
    };
    h.cta = [](models::EDL& edl, const say::Log& log) { finalize_cta(edl, log); };
    h.condense = [](models::EDL& edl, ark::ArkClient* client, const say::Log& log) {
        condense_captions(edl, client, log);
    };
    h.revalidate = [](models::EDL& edl, const models::ShotManifest& manifest) {
        validate::Options opt;
        // With autofix off the validator is asked to report and not repair, which is what a check
        // of the finished cut needs.
        opt.autofix = false;
        try {
            opt.template_beats = templates::beats(edl.template_id);
        } catch (const std::exception&) {
            // a template outside the table: checked without beats
        }
        const auto rep = validate::validate(edl, manifest, opt);
        // Starts from the stored record, so fields other than the outcome and the two message
        // lists are carried over.
        models::Validation v = edl.validation;
        v.passed = rep.passed();
        v.errors.clear();
        v.warnings.clear();
        for (const auto& i : rep.errors()) v.errors.push_back(i.text());
        for (const auto& i : rep.warnings()) v.warnings.push_back(i.text());
        return v;
    };
    return h;
}

namespace {

// An empty log function would throw when called, hence the test.
void say_line(const say::Log& log, const std::string& line) {
    if (log) log(line);
}

// Runs a step whose failure is only a warning: prefix + message.
template <class F>
bool guarded(const say::Log& log, const std::string& prefix, F&& step) {
    // Catches everything, not only std::exception. There is no rollback: what the step changed
    // before it threw stays changed, so a step that must be all or nothing has to build its result
    // aside first.
    try {
        step();
        return true;
    } catch (...) {
        say_line(log, prefix + error::message_of(std::current_exception()));
        return false;
    }
}

// Missing provenance, a missing key and a value that is not text all give "", so callers need only
// one test.
std::string provenance_text(const models::EDL& edl, const char* key) {
    if (!edl.provenance.is_object()) return "";
    auto it = edl.provenance.find(key);
    return it != edl.provenance.end() && it->is_string() ? it->get<std::string>() : "";
}

// A finished EDL already carries its closing line; drop it so the text
// rules see the body only and append exactly one again.
void drop_recorded_closing_line(models::EDL& edl) {
    const std::string cta = provenance_text(edl, "cta");
    // "none" is a recorded marker and not a line of text, so there is nothing to drop.
    if (cta.empty() || cta == "none") return;
    const std::string key = text_key(cta);
    // Removes every caption whose shown or spoken text has the key of the recorded line, wherever
    // it stands in the list.
    std::erase_if(edl.captions,
                  [&](const models::Caption& c) { return text_key(c.text) == key || text_key(c.spoken()) == key; });
}

}  // namespace

// The order matters: speed and text come first, because the voice is built from the final
// captions; captions are then timed to that voice, and effects, music and beat cuts follow the
// resulting timeline. Most steps are guarded, so their failure costs only that step.
void attach_audio(models::EDL& edl, const json::Value& /*brief*/, const fs::path& work,
                  const models::ShotManifest* manifest, const say::Log& log, const models::ProductProfile* profile,
                  ark::ArkClient* client, const FinishHooks& hooks) {
    // Speech is only needed for the voice; every other step runs without it.
    // The batch says once what is off; each video says nothing more of it.
    const bool speech = hooks.speech_available ? hooks.speech_available() : false;
    // An unset music hook counts as available, while an unset speech hook counts as unavailable.
    const bool music = hooks.music_available ? hooks.music_available() : true;
    const fs::path cache = work / "audio";
    // An exact clone keeps its reference timeline: automatic speed, script cloning and beat
    // snapping are all skipped for it. The contains test comes first because operator[] would add
    // a missing key.
    const bool exact =
        edl.provenance.is_object() && edl.provenance.contains("clone_exact") && truthy(edl.provenance["clone_exact"]);

    // Called on every normal way out below, so an early return still records an outcome. Without a
    // manifest or hook the old outcome stays, and it also stays if the check throws.
    auto store_validation = [&] {
        if (!manifest || !hooks.revalidate) return;
        guarded(log, "    ⚠ 成片复检失败：", [&] {
            edl.validation = hooks.revalidate(edl, *manifest);
            if (!edl.validation.passed && !edl.validation.errors.empty())
                say_line(log, "    ⚠ 成片复检没通过：" + edl.validation.errors.front());
        });
    };

    if (manifest && !exact)
        guarded(log, "    ⚠ 智能调速失败（按原速走）：", [&] { pacing::apply_auto_speed(edl, *manifest, log); });
    drop_recorded_closing_line(edl);
    // A script already cloned is kept: finishing again must not rewrite it.
    const bool cloned = edl.provenance.is_object() && edl.provenance.contains("cloned_script") &&
                        truthy(edl.provenance["cloned_script"]);
    // Not guarded, so an exception here leaves attach_audio; the closing-line hook below behaves
    // the same way.
    if (!exact && !cloned && hooks.clone_script) hooks.clone_script(edl, profile, client, log);
    if (hooks.compliance)
        guarded(log, "    ⚠ 合规改写失败（质检仍会拦下）：", [&] { hooks.compliance(edl, client, log); });
    if (hooks.cta) hooks.cta(edl, log);
    if (hooks.condense)
        guarded(log, "    ⚠ 屏幕字精简失败（沿用整句字幕）：", [&] { hooks.condense(edl, client, log); });

    if (speech) {
        auto lines = build_voiceover(edl, cache, log, hooks.speech);
        // With no lines made, the voiceover already in the EDL is kept and all timing to the voice
        // is skipped.
        if (!lines.empty()) {
            edl.voiceover = std::move(lines);
            say_line(log, "    ♪ 旁白 " + std::to_string(edl.voiceover.size()) + " 句（一条字幕一句，时长实测）");
            // For an exact clone the picture is fitted to the voice before the captions are.
            if (exact)
                guarded(log, "    ⚠ 画面跟口播重排失败（按参考片时间轴出）：",
                        [&] { retime_to_voice(edl, manifest, log); });
            sync_captions_to_voice(edl, log);
            // The audits come after the sync, so they measure caption starts as the voice left
            // them.
            log_caption_audit(edl, log);
            log_pace_audit(edl, log);
            guarded(log, "    ⚠ 收尾失败（不影响出片）：", [&] { trim_tail_silence(edl, log); });
        }
    }

    // This flag covers the sound effects as well as the music bed, so both are skipped together.
    if (!music) {
        store_validation();
        return;
    }

    guarded(log, "    ⚠ 音效生成失败（不影响出片）：", [&] {
        // Effects are collected aside and moved in at the end, so a failure halfway leaves the
        // earlier list whole. An empty result also leaves it.
        std::vector<models::Sfx> made;
        for (const auto& [at, kind] : _sfx_positions(edl, log)) {
            const auto fx = hooks.sfx(kind, cache);
            if (!fx) continue;
            // The start is kept to two decimals, so 3.14159 becomes 3.14.
            models::Sfx s(fx->path.string(), num::round_to(at, 2));
            s.kind = kind;
            s.license_id = fx->license_id;
            s.gain_db = audio::SFX_GAIN_DB;
            made.push_back(std::move(s));
        }
        if (!made.empty()) edl.sfx = std::move(made);
    });

    const std::string pace = provenance_text(edl, "pace");
    // A missing pace turns into "medium", which pace_bpm maps to its fallback of 110.
    const int bpm = pace_bpm(pace.empty() ? "medium" : pace);
    std::string mood = provenance_text(edl, "mood");
    if (mood.empty()) mood = std::string(audio::DEFAULT_MOOD);
    audio::MusicBed bed;
    // Asks for one second more than the cut, 16 s for a 15 s video. On failure the EDL's music
    // entry is left as it was and no cuts are moved.
    if (!guarded(log, "    ⚠ BGM 生成失败（成片将是静音）：",
                 [&] { bed = hooks.music(edl.duration() + 1.0, cache, mood, bpm); })) {
        store_validation();
        return;
    }
    models::Music m;
    m.path = bed.path.string();
    m.license_id = bed.license_id;
    m.gain_db = -19.0;
    // Lowers the music under a voice only when there are voice lines.
    m.ducking = !edl.voiceover.empty();
    m.fade_out = 1.2;
    edl.music = m;
    edl.provenance["bpm"] = bed.bpm;
    say_line(log,
             "    ♪ BGM " + mood + " " + std::to_string(bed.bpm) + "BPM  授权 " + text::left(bed.license_id, 28) + "…");

    if (manifest && !exact) {
        // Uses the tempo the bed reports, not the one asked for. The clamp comes second so that it
        // sees the cuts where snapping left them.
        snap_to_beats(edl, *manifest, bed.bpm, log);
        _clamp_to_sources(edl, *manifest, log);
    }
    // Last, because snapping and clamping may still have changed the timeline.
    store_validation();
}

// ---- siblings ----

const std::string TRANSLATE_SYS =
    "你在翻译一条短视频广告的字幕。逐条翻，保持顺序和条数完全一致。\n"
    "广告字幕要短、要口语、要能在 2-3 秒内读完/念完，不要直译长句。只输出 JSON。";
const std::string TRANSLATE_SCHEMA =
    "返回：{\"lines\":[\"译文1\",\"译文2\",…]}\n"
    "条数必须和输入完全一致。每条控制在能在原时长内念完的长度\n"
    "（英语约 2.5 词/秒，中文约 4.5 字/秒，日语约 6 音节/秒）。";

Translation translate_captions(ark::ArkClient* client, const std::vector<std::string>& texts,
                               const std::string& target_lang, const say::Log& log) {
    // Nothing to translate counts as success, without a model call.
    if (texts.empty()) return {texts, true};
    if (!client) return {texts, false};
    json::Value payload = json::Value::object();
    payload["target_language"] = target_lang;
    payload["lines"] = texts;
    const json::Value messages = json::Value::array(
        {ark::system(TRANSLATE_SYS),
         ark::user(json::Value::array({ark::text_part(TRANSLATE_SCHEMA), ark::text_part(json::to_line(payload))}))});
    json::Value reply;
    try {
        reply = client->chat_json(messages, client->model_lite, 0.3, 1200);
    } catch (const std::exception& e) {
        say_line(log, std::string("    ⚠ 字幕翻译失败，沿用原文：") + e.what());
        return {texts, false};
    }
    json::Value lines = json::Value::array();
    if (reply.is_object() && reply.contains("lines") && reply["lines"].is_array()) lines = reply["lines"];
    // Callers pair lines by position, so a short or long answer cannot be used. A reply without a
    // "lines" list ends here too, counted as 0.
    if (lines.size() != texts.size()) {
        say_line(log, "    ⚠ 翻译条数对不上（" + std::to_string(lines.size()) + " vs " + std::to_string(texts.size()) +
                          "），沿用原文");
        return {texts, false};
    }
    Translation out{{}, true};
    // A line that is not text is kept as its JSON form, so the number 12 becomes "12".
    for (const auto& l : lines) out.lines.push_back(l.is_string() ? l.get<std::string>() : json::to_line(l));
    return out;
}

// Works on a copy, so the base stays untouched even when the sibling is refused halfway.
std::optional<models::EDL> derive_sibling(const models::EDL& base, const models::Variant& variant,
                                          ark::ArkClient* client, const std::optional<fs::path>& work,
                                          const say::Log& log, const FinishHooks& hooks) {
    models::EDL e = base;
    e.variant_id = variant.variant_id;
    e.output.aspect = variant.aspect;
    e.output.language = variant.language;
    e.provenance = base.provenance.is_object() ? base.provenance : json::Value::object();
    e.provenance["derived_from"] = base.variant_id;
    // The base's check results do not describe the sibling, so both records start empty.
    e.qc = models::QC{};
    e.validation = models::Validation{};

    // With the same language, or no captions, the voiceover copied from the base is kept and no
    // model is called.
    if (variant.language == base.output.language || e.captions.empty()) {
        say_line(log, "    ⇢ 由 " + base.variant_id + " 派生：仅换画幅 " + variant.aspect + "（0 token）");
        return e;
    }
    // Captions left in the base language under another language would be
    // voiced by the wrong engine: such a sibling is not made.
    auto refuse = [&] {
        say_line(log,
                 "    ✗ " + variant.variant_id + " 不派生：字幕没能翻成 " + variant.language + "（不拿原文冒充译文）");
        return std::optional<models::EDL>{};
    };
    std::vector<std::string> shown;
    for (const auto& c : e.captions) shown.push_back(c.text);
    const auto t1 = translate_captions(client, shown, variant.language, log);
    if (!t1.ok) return refuse();
    for (std::size_t i = 0; i < e.captions.size(); ++i) e.captions[i].text = t1.lines[i];

    std::vector<std::string> voiced;
    bool any = false;
    for (const auto& c : e.captions) {
        // Empty voice texts are sent along too, which keeps index i of the answer on caption i.
        voiced.push_back(c.voice_text);
        any = any || !text::strip(c.voice_text).empty();
    }
    if (any) {
        const auto t2 = translate_captions(client, voiced, variant.language, log);
        if (!t2.ok) return refuse();
        // A caption without a voice text stays without one, whatever the model returned in its
        // place.
        for (std::size_t i = 0; i < e.captions.size(); ++i)
            if (!e.captions[i].voice_text.empty()) e.captions[i].voice_text = t2.lines[i];
    }

    // Cleared before the speech test: the copied lines are in the base language, so without speech
    // the sibling is left with no voice.
    e.voiceover.clear();
    if (work && hooks.speech_available && hooks.speech_available()) {
        guarded(log, "    ⚠ 派生条的旁白生成失败（成片仍出，静音）：", [&] {
            e.voiceover = build_voiceover(e, *work / "audio", log, hooks.speech);
            sync_captions_to_voice(e, log);
        });
    }
    say_line(log, "    ⇢ 由 " + base.variant_id + " 派生：翻成 " + variant.language);
    return e;
}

}  // namespace plinvar::compose
