#include "render/overlays.hpp"

namespace plinvar::overlays {

// Placeholder until the graphics planner lands: no graphics.
std::pair<std::vector<std::string>, std::set<int>> plan_overlays(const models::EDL&,
                                                                 const models::ProductProfile*,
                                                                 const models::ShotManifest*, int,
                                                                 int, const std::string&) {
    return {};
}

}  // namespace plinvar::overlays
