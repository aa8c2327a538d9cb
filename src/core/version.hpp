#pragma once
namespace plinvar {
// Version of this build, e.g. "0.1.0".
const char* version();
}  // namespace plinvar
