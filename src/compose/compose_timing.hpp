#pragma once
// Timing steps of a finished cut: clips re-laid to the voice and the silent
// tail trimmed, with censor patches following their clips.
#include <cstddef>
#include <vector>

#include "core/say.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::compose {

// ---- timing steps ----

// List positions of the clips in timeline_start order (equal starts keep
// their list order).
std::vector<std::size_t> start_order(const std::vector<models::Clip>& clips);

// Censor patches tied to the clip they cover most, so they follow it when a
// step re-lays clips: a patch keeps its offsets from its clip's start and
// end. A patch whose clip is removed goes with it.
class PatchTies {
public:
    explicit PatchTies(const models::EDL& edl);
    // The clip at list position `pos` was erased from the timeline.
    void clip_removed(std::size_t pos);
    void apply(models::EDL& edl) const;

private:
    struct Tie {
        std::size_t overlay;
        std::size_t clip;
        double off_start;
        double off_end;
        bool dead = false;
    };
    std::vector<Tie> ties_;
};

inline constexpr double MIN_RETIME_CLIP = 0.6;   // shortest clip on the re-laid timeline
inline constexpr double MIN_RETIME_SPEED = 0.8;  // slowest a short source is stretched
inline constexpr double MAX_TAIL_SILENCE = 0.8;  // picture kept after the last voice line
inline constexpr double MAX_TAIL_TRIM = 3.5;     // most one tail trim cuts

// Exact clones: maps the picture through anchors where a caption meets its
// voice line and lays the clips end to end at their new lengths. Returns old
// minus new duration (2 decimals).
double retime_to_voice(models::EDL& edl, const models::ShotManifest* manifest, const say::Log& log = {});

// Cuts the silent picture after the last voice line down to
// MAX_TAIL_SILENCE (at most MAX_TAIL_TRIM per call). Returns the seconds cut.
double trim_tail_silence(models::EDL& edl, const say::Log& log = {});

}  // namespace plinvar::compose
