#pragma once
// Number rounding and text that match the system's stored texts exactly.
#include <optional>
#include <string>
#include <string_view>

namespace plinvar::num {

// Nearest decimal with `ndigits` places to the exact binary value, exact ties
// to even (2.675 -> 2.67, 0.125 -> 0.12, 0.375 -> 0.38). Negative ndigits round
// to tens, hundreds, ...
double round_to(double x, int ndigits);
// Round to an integer, ties to even (2.5 -> 2, 3.5 -> 4). NaN throws
// std::domain_error, a value outside 64 bits std::overflow_error.
long long round_int(double x);
// "%.Nf" with the same rule ("-0.00" kept as printf gives it).
std::string fixed(double x, int ndigits);
// Shortest round-trip text of a double, always with a fraction or exponent:
// "3.5", "6.0", "1e-06", "1e+16", "nan", "inf", "-inf".
std::string repr(double x);
// Lenient float reading: surrounding white space allowed, "nan", "inf",
// "infinity" in any case, "_" between digits. Nothing for anything else.
std::optional<double> parse_float(std::string_view s);
// Lenient integer reading: surrounding white space, sign, "_" between digits.
std::optional<long long> parse_int(std::string_view s);

}  // namespace plinvar::num
