#pragma once
// The renderer: one normalised H.264 segment per clip (reframed, stabilised,
// sped up or slowed down, graded), crossfade joins, the final sound mix and
// the final composite with overlays, graphics and subtitles.
//
// Every intermediate file lives in the render work folder. Segment and
// stabilisation files are named by a hash of everything that makes them, so a
// changed clip never reuses a stale file, and every ffmpeg step writes to a
// temporary name and is accepted only on exit status 0 and a good file.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/say.hpp"
#include "model/models_variant.hpp"
#include "render/render_base.hpp"

namespace plinvar::render {

// ---- entry ----

struct RenderOptions {
    // The batch's product profile for the graphics planner; may be absent.
    const models::ProductProfile* profile = nullptr;
    // Folders the EDL's media files may come from, besides the work folder.
    MediaRoots media_roots;
    // Segments rendered at once; 0: about half the cores.
    std::size_t workers = 0;
    // Renders at this size instead of the aspect's (previews, tests).
    std::optional<std::pair<int, int>> size;
};

// Segment workers when none is set: half the hardware threads, at least 1.
std::size_t default_workers();

// Renders the EDL into out_path through the work folder `work_dir`; returns
// out_path. Sources come from `source_map` (label -> absolute path of a file).
fs::path render(EDL& edl, const std::map<std::string, std::string>& source_map, const fs::path& work_dir,
                const fs::path& out_path, const say::Log& log = {}, const RenderOptions& opt = {});

}  // namespace plinvar::render
