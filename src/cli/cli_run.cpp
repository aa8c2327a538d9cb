// The run command.
#include "cli/cli.hpp"
#include "core/console.hpp"

namespace plinvar::cli {

// Not wired to its stage in this build yet: says so instead of pretending.
int cmd_run(const Args&) {
    console::print("✗ zorv run 在这个版本里还不能用");
    return 1;
}

}  // namespace plinvar::cli
