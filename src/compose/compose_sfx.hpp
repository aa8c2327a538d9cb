#pragma once
// Sound effects on the cuts and cuts pulled onto the music's beat.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/say.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::compose {

// ---- sound effects on the cuts ----

inline constexpr double SFX_SNAP_SECONDS = 0.45;              // farthest a reference mark snaps to a cut
inline constexpr std::size_t SFX_MAX = 5;                     // most picks from reference marks
inline constexpr std::string_view SFX_HARDCUT_KIND = "whip";  // the effect a mark gets on a plain cut
inline constexpr double SFX_VOICE_MARGIN = 0.12;              // voice spans widened by this on both sides
inline constexpr double SFX_NUDGE = 0.5;                      // farthest a pick moves off the voice

using SfxPick = std::pair<double, std::string>;  // time on the timeline, kind

// Picks on the non-cut transitions, or the reference ad's marks snapped to
// the cuts and kept off the voice. Only reads the EDL.
std::vector<SfxPick> _sfx_positions(const models::EDL& edl, const say::Log& log = {});
// Moves each pick that lands on the voice to the nearest free time within
// SFX_NUDGE (earlier first), dropping the ones with none.
std::vector<SfxPick> _keep_off_the_voice(const models::EDL& edl, const std::vector<SfxPick>& picks,
                                         const say::Log& log = {});

// ---- beat snapping ----

inline constexpr double BEAT_SNAP_TOLERANCE = 0.28;  // largest move of a cut, seconds
inline constexpr double BEAT_SNAP_RATIO = 0.35;      // of one beat
inline constexpr double MIN_CLIP_AFTER_SNAP = 0.5;   // seconds either clip of a moved cut keeps

// Pulls internal cuts onto the nearest beat when close enough and both
// neighbours keep enough picture and source. Returns the cuts moved.
int snap_to_beats(models::EDL& edl, const models::ShotManifest& manifest, int bpm, const say::Log& log = {});
// Pulls clip points back inside their source shots. Returns the clips fixed.
int _clamp_to_sources(models::EDL& edl, const models::ShotManifest& manifest, const say::Log& log = {});

}  // namespace plinvar::compose
