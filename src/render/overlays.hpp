#pragma once
// The automatic graphics of a cut (number badges, a selling-point check list,
// a closing brand bar) as ffmpeg filters over the output picture.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/models.hpp"

namespace plinvar::overlays {

inline constexpr const char* DEFAULT_ACCENT = "0xE8541E";

// (filters, each drawing one graphic in its own time window; indexes of the
// captions the graphics replace).
std::pair<std::vector<std::string>, std::set<int>> plan_overlays(
    const models::EDL& edl, const models::ProductProfile* profile,
    const models::ShotManifest* manifest, int ow, int oh, const std::string& accent = DEFAULT_ACCENT);

}  // namespace plinvar::overlays
