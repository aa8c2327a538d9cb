#pragma once
// A readable listing of an EDL for the log.
#include "core/say.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::compose {

// ---- edit listing ----

// Writes a readable listing of the EDL into the log: header, clips with
// tags and shot descriptions, captions, voice lines, overlays, music and the
// usable sources this cut leaves out. Only reads.
void log_edl(const models::EDL& edl, const models::ShotManifest* manifest = nullptr, const say::Log& log = {});

}  // namespace plinvar::compose
