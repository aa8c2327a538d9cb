#pragma once
// The finishing driver: text rules, voice, timing, audits, effects, music
// and beats on one variant's EDL, and its language and aspect siblings.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compose/compose_voice.hpp"
#include "core/json.hpp"
#include "core/say.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "services/audio.hpp"

namespace plinvar::ark {
class ArkClient;
}

namespace plinvar::compose {

// ---- the finishing driver ----

// Music tempo by pace; any other pace gives 110.
int pace_bpm(std::string_view pace);

// Services and neighbouring steps the driver calls; tests swap in spies.
struct FinishHooks {
    std::function<bool()> speech_available;  // audio::available
    std::function<bool()> music_available;   // audio::music_available; unset: available
    SpeechEngine speech;
    std::function<std::optional<audio::Effect>(const std::string&, const std::filesystem::path&)> sfx;
    std::function<audio::MusicBed(double, const std::filesystem::path&, const std::string&, int)> music;
    // Text rules of composition, run in this order; unset ones are skipped.
    std::function<void(models::EDL&, const models::ProductProfile*, ark::ArkClient*, const say::Log&)> clone_script;
    std::function<void(models::EDL&, ark::ArkClient*, const say::Log&)> compliance;
    std::function<void(models::EDL&, const say::Log&)> cta;
    std::function<void(models::EDL&, ark::ArkClient*, const say::Log&)> condense;
    // Checks the finished EDL without repairing it.
    std::function<models::Validation(models::EDL&, const models::ShotManifest&)> revalidate;
};
FinishHooks default_finish_hooks();

// Finishes one variant's EDL in place: automatic speed, the text rules, one
// voice line per caption, the picture and captions timed to the voice, the
// audits, the silent tail trimmed, sound effects, a music bed and cuts on the
// beat; then the finished EDL is validated again (no repairs) and that
// outcome stored. Safe to run again on a finished EDL.
void attach_audio(models::EDL& edl, const json::Value& brief, const std::filesystem::path& work,
                  const models::ShotManifest* manifest = nullptr, const say::Log& log = {},
                  const models::ProductProfile* profile = nullptr, ark::ArkClient* client = nullptr,
                  const FinishHooks& hooks = default_finish_hooks());

// ---- language and aspect siblings ----

extern const std::string TRANSLATE_SYS;
extern const std::string TRANSLATE_SCHEMA;

// Whether translate_captions really translated (false: texts came back as given).
struct Translation {
    std::vector<std::string> lines;
    bool ok = false;
};
Translation translate_captions(ark::ArkClient* client, const std::vector<std::string>& texts,
                               const std::string& target_lang, const say::Log& log = {});

// A copy of the finished base EDL for another aspect and/or language. A
// language sibling whose texts could not be translated is not made: nothing
// is returned and the reason is logged.
std::optional<models::EDL> derive_sibling(const models::EDL& base, const models::Variant& variant,
                                          ark::ArkClient* client = nullptr,
                                          const std::optional<std::filesystem::path>& work = std::nullopt,
                                          const say::Log& log = {}, const FinishHooks& hooks = default_finish_hooks());

}  // namespace plinvar::compose
