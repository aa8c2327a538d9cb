#pragma once
// The native material picker's error: no chooser can be shown on this
// machine, or the chosen path is no folder. Kept outside the service-error
// family so that catching a service error never swallows it.
#include <stdexcept>

namespace plinvar::pick {

struct PickError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace plinvar::pick
