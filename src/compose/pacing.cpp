// Automatic clip speed from what each clip's shot shows.
#include "compose/pacing.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "compose/compose_timing.hpp"
#include "core/num.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::pacing {

// The order of the tests decides: a proof close-up is slowed however shaky it is, and shake only
// rules out the faster speed. A null shot leaves the defaults and ends at NORMAL.
double auto_speed(const models::Shot* shot, double clip_seconds) {
    if (clip_seconds < MIN_CLIP_FOR_SPEED) return NORMAL;
    double shake = 0.0;
    bool proof = false;
    std::string size, move;
    if (shot) {
        if (shot->quality.shake) shake = *shot->quality.shake;
        proof = std::find(shot->ad_role_fit.begin(), shot->ad_role_fit.end(), "proof") != shot->ad_role_fit.end();
        size = shot->shot_size.value_or("");
        move = shot->camera_move.value_or("");
    }
    if (proof && (size == "close_up" || size == "extreme_close_up")) return SLOW;
    if (shake > SPEED_SHAKE_CEILING) return NORMAL;
    if ((size == "wide" || size == "extreme_wide") && (move.empty() || move == "static" || move == "none")) return FAST;
    return NORMAL;
}

int apply_auto_speed(models::EDL& edl, const models::ShotManifest& manifest, const say::Log& log) {
    const auto order = compose::start_order(edl.timeline);
    compose::PatchTies ties(edl);  // taken before any speed changes a clip's span
    int changed = 0;
    for (std::size_t i : order) {
        auto& c = edl.timeline[i];
        if (std::abs(c.play_speed() - 1.0) > 0.001) continue;  // set by an earlier stage
        const double s = auto_speed(manifest.by_id(c.source_shot), c.out - c.in_);
        if (std::abs(s - 1.0) > 0.001) {
            c.speed = s;
            ++changed;
        }
    }
    // Without a change the existing starts stay exactly as they were, gaps included.
    if (changed == 0) return 0;
    // Every clip is re-laid, including those whose speed was already set. A clip of 3.4 source
    // seconds at 0.85 lasts 4.0 s, so the next one starts at 4.0. The running position stays
    // unrounded to keep errors from adding up.
    double pos = 0.0;
    for (std::size_t i : order) {
        auto& c = edl.timeline[i];
        c.timeline_start = num::round_to(pos, 3);
        pos += (c.out - c.in_) / std::max(c.play_speed(), 0.001);
    }
    // Must follow the loop above, since the patches take their new times from the final clip
    // starts and speeds.
    ties.apply(edl);
    if (log) log("    · 智能调速：" + std::to_string(changed) + " 段（证据放慢、静止全景加快）");
    return changed;
}

}  // namespace plinvar::pacing
