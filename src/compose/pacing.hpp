#pragma once
// Automatic clip speed: proof close-ups play a little slower, steady static
// wide shots a little faster, everything else at normal speed.
#include "core/say.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::pacing {

inline constexpr double SLOW = 0.85;  // playback speed of proof close-ups
inline constexpr double NORMAL = 1.0;
inline constexpr double FAST = 1.15;                 // of steady static wide shots
inline constexpr double SPEED_SHAKE_CEILING = 0.35;  // shakier shots are never sped up
inline constexpr double MIN_CLIP_FOR_SPEED = 1.5;    // shorter sources keep normal speed

// The speed for a clip of `clip_seconds` source seconds cut from `shot`
// (null: shot unknown). Exactly one of SLOW, NORMAL, FAST.
double auto_speed(const models::Shot* shot, double clip_seconds);

// Sets the chosen speed on every clip still at normal speed; when any
// changed, lays all clips end to end again from 0 (censor patches move with
// their clips). Returns the number of clips changed.
int apply_auto_speed(models::EDL& edl, const models::ShotManifest& manifest, const say::Log& log = {});

}  // namespace plinvar::pacing
