#pragma once
// EDL composition: the ad script (brief) and the edit asked of the language
// model, the conversion of the model's edit into an EDL, the retries and the
// model-free fallback cut. The text rules, voice and finishing steps have
// headers of their own beside this one.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/say.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "validation/validate.hpp"

namespace plinvar::ark {
class ArkClient;
}

namespace plinvar::compose {

// ---- prompts ----

extern const std::string BRIEF_SYS;
extern const std::string BRIEF_SCHEMA;
extern const std::string EDL_SYS;
extern const std::string EDL_SCHEMA;

// ---- shot digest and brief ----

// The usable shots as compact objects of sixteen keys, values unchanged.
json::Value _shot_digest(const models::ShotManifest& manifest);

// The brief prompt object (goal, market guidance, hook angle, template beats,
// profile, digest, and the category hint when there is one). Throws
// templates::LookupError for an unknown template id.
json::Value _brief_prompt(const models::ProductProfile& profile, const models::ShotManifest& manifest,
                          const models::Variant& variant);

// Asks the model for the variant's ad script and returns its reply as given.
// Template lookup errors leave before any request; ArkError passes through.
json::Value build_brief(ark::ArkClient& client, const models::ProductProfile& profile,
                        const models::ShotManifest& manifest, const models::Variant& variant);

// ---- the model's edit ----

// A model edit that cannot become an EDL (wrong shape or wrong value type).
// The retry loop treats it as a failed attempt and sends its text back.
struct ConversionError : error::Error {
    using error::Error::Error;
};

// Longest clip and caption lists taken from one reply; the rest is dropped.
inline constexpr size_t MAX_REPLY_CLIPS = 200;
inline constexpr size_t MAX_REPLY_CAPTIONS = 200;

// The edit payload: the brief, the shot digest and the output settings.
json::Value _edit_payload(const json::Value& brief, const models::ShotManifest& manifest,
                          const models::Variant& variant);

// Asks the model for the edit (with the validator's feedback when given) and
// converts the reply. Throws ArkError or ConversionError.
models::EDL compose_edl(ark::ArkClient& client, const json::Value& brief, const models::ShotManifest& manifest,
                        const models::Variant& variant, const std::optional<std::string>& feedback = std::nullopt,
                        const say::Log& log = {});

// The model's edit reply -> a new EDL. Every value is type-checked; the
// source file of a clip always comes from the manifest shot it names.
// Throws ConversionError.
models::EDL _edl_from_model(const json::Value& data, const models::ShotManifest& manifest,
                            const models::Variant& variant, const say::Log& log = {});

// ---- shared composer pieces ----

// Shots shaking at least this much are stabilised.
inline constexpr double SHAKE_THRESHOLD = 0.38;

// Switches stabilisation on for clips of shaky video shots (stills and shots
// missing from the manifest are left alone).
void apply_stabilization(std::vector<models::Clip>& clips, const models::ShotManifest& manifest);

// A new EDL around the clips and captions with the variant's output settings.
models::EDL _wrap(std::vector<models::Clip> clips, std::vector<models::Caption> caps,
                  const models::ShotManifest& manifest, const models::Variant& variant);

// ---- composition with retries and the fallback cut ----

// Most model compositions tried for one variant; the fallback's record
// carries it as its attempt count.
inline constexpr int MAX_ATTEMPTS = 3;

// The clip reason of a fallback cut made after the model failed validation.
extern const std::string FALLBACK_REASON;

// One model composition (compose_edl's shape); tests swap in scripted ones.
using Composer =
    std::function<models::EDL(ark::ArkClient&, const json::Value& brief, const models::ShotManifest&,
                              const models::Variant&, const std::optional<std::string>& feedback, const say::Log&)>;

// The variant's EDL with the report of its own validation. Asks the model up
// to MAX_ATTEMPTS times, feeding the validator's errors back; a failed request
// or an unusable reply costs one attempt. Falls back to conservative_edl
// (marked degraded) without a client, after a hard-rule violation or when no
// proposal passes. `composer` empty means compose_edl. Throws only for an
// unknown template id (templates::LookupError) or a failing fallback.
std::pair<models::EDL, validate::Report> compose_with_retry(
    ark::ArkClient* client, const json::Value& brief, const models::ShotManifest& manifest,
    const models::Variant& variant, const std::optional<std::set<std::string>>& licensed_music = std::nullopt,
    const say::Log& log = {}, const Composer& composer = {});

// (sum of the code points of variant_id + hook_angle) mod 7: variants of one
// batch rotate their shot choice by it.
int _fallback_offset(const models::Variant& variant);

// Takes fitted to the target length: grown into the room their shots have
// left, or scaled down (0.4 s floor), at most six passes.
std::vector<double> _fit_takes(std::vector<double> takes, const std::vector<double>& durations, double total);
// The brief's lines spread evenly over the cut, 0.2 s clear on each side;
// lines shorter than 0.4 s are dropped. A Chinese ad keeps the last 3 s for
// its closing line.
std::vector<models::Caption> _spread_captions(const std::vector<std::string>& lines, double total_cut,
                                              const std::string& language);

// The deterministic model-free cut: usable shots spread over the template's
// beats, takes fitted to the target length and centred in their shots, the
// brief's caption lines laid evenly (a Chinese ad keeps room for its closing
// line). `reason` goes into every clip. Throws templates::LookupError.
models::EDL conservative_edl(const models::ShotManifest& manifest, const models::Variant& variant,
                             const json::Value& brief = json::Value(), const std::string& reason = FALLBACK_REASON);

}  // namespace plinvar::compose
