/*
 * Makes the build's PLINVAR_VERSION text available as a plain function call.
 */
#include "core/version.hpp"
namespace plinvar {
const char* version() { return PLINVAR_VERSION; }
}  // namespace plinvar
