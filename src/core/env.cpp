/*
 * Copies environment values into owned strings; a variable that is set but empty yields "", not
 * the fallback.
 */
#include "core/env.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace plinvar::env {

std::string get(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string(fallback);
}

std::string trimmed(const char* name) { return text::strip(get(name)); }

}  // namespace plinvar::env
