#pragma once
// Reference cloning: a one-to-one clone EDL of an analysed reference ad laid
// on the user's own shots (one ranked shot per reference beat, the reference's
// timing and transitions within the platform limit, captions on the reference
// script's timing), and the swap of the other company's facts out of the
// copied lines. Pure over the records except the swap's one model call.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/say.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"

namespace plinvar::ark {
class ArkClient;
}

namespace plinvar::clone {

inline constexpr double REUSE_STRIDE = 0.6;    // gap between two windows of one shot
inline constexpr double MIN_SLOT = 0.35;       // the first clip is at least this long
inline constexpr double MIN_FILL = 0.5;        // shorter continuations are absorbed
inline constexpr int MAX_STILLS_PER_FILM = 2;  // more stills than this rank as over the limit

extern const std::array<std::string_view, 17> TRUST_WORDS;
extern const std::array<std::string_view, 12> _DOC_WORDS;
extern const std::string SWAP_SYS;
extern const std::string SWAP_SCHEMA;

// Source-file label -> clips that earlier clones of the batch took from it.
// Passed by pointer: no map (nullptr) switches the batch preference off, an
// empty map switches it on.
using BatchUsed = std::map<std::string, long long>;

// Copies of the reference beats, one per duration, each with "trust": the
// voice-over says a trust word at the beat's start (else the "proof" beats).
// Raises for a start or duration that is not a number.
json::Value _trust_beats(const json::Value& spec, const json::Value& durs, const json::Value& beats);
// A still whose caption + source label names a certificate, plaque, ...
bool _is_document(const models::Shot& sh);

// One usable shot per clone beat (the manifest's own records), or none when
// nothing is usable.
std::vector<const models::Shot*> _pick_shots(const models::ShotManifest& manifest, const json::Value& beats,
                                             long long take = 0, const BatchUsed* batch_used = nullptr);

struct PlacedCaption {
    models::Caption caption;
    long long script_line;  // position of the script line it came from
};
// The reference script re-timed to the clone's length (empty with verbatim off).
std::vector<PlacedCaption> _placed_captions(const json::Value& spec, double total, const models::Variant& variant,
                                            bool verbatim);
std::vector<models::Caption> _captions(const json::Value& spec, double total, const models::Variant& variant,
                                       bool verbatim);

// The clone EDL, or nothing when the spec has no durations, the manifest no
// usable shot, or the choice no shot. Raises `batch_used` only once built.
std::optional<models::EDL> build_edl(const json::Value& spec, const models::ShotManifest& manifest,
                                     const models::Variant& variant, bool verbatim = true,
                                     const say::Log& log = say::print_line, long long take = 0,
                                     BatchUsed* batch_used = nullptr);

std::string _own_facts(const models::ProductProfile* profile, std::string_view brief);
// Rewrites (or, without a client, drops) the copied lines carrying the other
// company's facts; returns the lines rewritten or removed, 0 when refused.
int swap_entities(models::EDL& edl, const json::Value& spec, const models::ProductProfile* profile = nullptr,
                  std::string_view brief = "", ark::ArkClient* client = nullptr, const say::Log& log = say::print_line);

}  // namespace plinvar::clone
