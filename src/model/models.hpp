#pragma once
// The records every stage exchanges, with their JSON form, the closed
// vocabularies and the output aspects.
#include "core/json.hpp"

namespace plinvar::models {

// ---- record base and JSON form ----

// ---- shots and the shot manifest ----

// ---- product profile and variant ----

// ---- clips and their settings ----

// ---- overlays, captions, voice-over and sound ----

// ---- edit decision list ----

// ---- vocabularies and transition limits ----

// ---- output aspects and crop loss ----

}  // namespace plinvar::models
