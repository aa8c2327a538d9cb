#pragma once
// The progress-line callback every long operation takes, and the one way to
// form a line from several parts (joined by a space, as a print would).
#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/console.hpp"
#include "core/num.hpp"

namespace plinvar::say {

// Receives one finished line; an empty function means "say nothing".
using Log = std::function<void(const std::string&)>;

// One part as a print would show it: reals in shortest round-trip form,
// booleans as True/False, a null pointer as None.
inline std::string part(std::string_view s) { return std::string(s); }
inline std::string part(const char* s) { return s ? std::string(s) : std::string("None"); }
inline std::string part(const std::string& s) { return s; }
inline std::string part(bool b) { return b ? "True" : "False"; }
inline std::string part(std::nullptr_t) { return "None"; }
template <std::floating_point F>
std::string part(F x) {
    return num::repr(static_cast<double>(x));
}
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) std::string part(I x) { return std::to_string(x); }
inline std::string part(char c) { return std::string(1, c); }

template <class... Parts>
std::string line(const Parts&... parts) {
    std::string out;
    bool first = true;
    ((out += (first ? "" : " "), out += part(parts), first = false), ...);
    return out;
}

// The default log: the line on the console.
inline void print_line(const std::string& line) { console::print(line); }

// Forms the line and hands it to `log` when there is one.
template <class... Parts>
void emit(const Log& log, const Parts&... parts) {
    if (log) log(line(parts...));
}

}  // namespace plinvar::say
