#pragma once
// EDL composition: the ad script (brief) and the edit asked of the language
// model, the conversion of the model's edit into an EDL, and the text rules
// for calls to action and advertising-law wording.
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/say.hpp"
#include "model/models.hpp"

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
struct ConversionError : std::runtime_error {
    using std::runtime_error::runtime_error;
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

// ---- calls to action and the closing line ----

// The closing lines of Chinese ads, chosen by the variant's number.
extern const std::array<std::string, 4> CTA_ENDINGS;
// Words that make a clause an invitation or call to action.
extern const std::string _CTA_CLAUSE;

// One spoken line without its call-to-action clauses. In Chinese text
// clause ends collapse to one and a trailing comma becomes "。"; other text
// keeps its punctuation. "." between two digits never ends a clause.
std::string strip_cta_clauses(const std::optional<std::string>& text);
// The same, also telling whether a clause was really removed.
std::pair<std::string, bool> _strip_cta(std::string_view text);
// The closing line for the EDL's variant number (or clone take).
std::string pick_ending(const models::EDL& edl);
// Cleans every caption's spoken line, drops emptied captions and, for a
// Chinese ad, appends one closing caption inside the picture. Returns the
// number of captions that lost a clause.
int finalize_cta(models::EDL& edl, const say::Log& log = {});

// ---- advertising-law wording ----

inline constexpr int COMPLIANCE_RETRIES = 2;
extern const std::string COMPLY_SYS;
extern const std::string COMPLY_SCHEMA;

// Finds banned wording in the captions of a domestic ad and has the model
// rewrite those lines; when that fails the banned words are cut out and lines
// that no longer read are dropped. Returns the number of flagged captions.
int enforce_compliance(models::EDL& edl, ark::ArkClient* client = nullptr, const say::Log& log = {});

}  // namespace plinvar::compose
