// Linked into every test program: it starts with no service variable set, so
// a key in the developer's shell, or one added to the program later, never
// reaches a real service from a test. Tests that talk to a stand-in set
// their own variables.
#include <cstdlib>
#include <string>

#include "services/provider.hpp"

namespace {

[[maybe_unused]] const bool cleared = [] {
    for (const auto& var : plinvar::provider::SERVICE_VARS) ::unsetenv(std::string(var.name).c_str());
    return true;
}();

}  // namespace
