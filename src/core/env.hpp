#pragma once
// Environment variables, read afresh on every call (settings may change
// between jobs and tests set them).
#include <string>
#include <string_view>

namespace plinvar::env {

// The variable's value, or `fallback` when it is unset.
std::string get(const char* name, std::string_view fallback = "");
// The value with surrounding white space removed ("" when unset).
std::string trimmed(const char* name);

}  // namespace plinvar::env
