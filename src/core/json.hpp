#pragma once
// JSON text in the system's own form. The value type is nlohmann::ordered_json
// (insertion order kept); its dump() differs from the stored-file form, so
// writing and reading go through this module.
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace plinvar::json {

using Value = nlohmann::ordered_json;

struct ParseError : error::Error {
    using error::Error::Error;
    std::string kind() const override { return "JSONDecodeError"; }
    bool input_fault() const override { return true; }
};

struct DumpOptions {
    int indent = -1;              // < 0: one line; >= 0: one item per line, indent spaces a level
    bool ensure_ascii = false;    // true: \uXXXX (surrogate pairs above U+FFFF) for non-ASCII
    bool sort_keys = false;       // keys ordered by code point
    std::string item_sep = ", ";  // between items on one line ("," is always used with indent >= 0)
    std::string key_sep = ": ";
};

// General writer. Reals: shortest round-trip text, always with ".0" or an
// exponent (exponent when the decimal exponent is < -4 or >= 16); NaN,
// Infinity, -Infinity bare. Integers and reals stay distinct (30 vs 30.0).
std::string dump(const Value& v, const DumpOptions& opt);

// The stored-file form: indent n (2 by default), non-ASCII kept, no trailing newline.
std::string to_text(const Value& v, int indent = 2);
// One line with ", " and ": " separators, non-ASCII kept.
std::string to_line(const Value& v);
// One line, keys sorted by code point: the stable form hashed for cache keys.
std::string to_sorted_line(const Value& v);

// Standard JSON plus NaN/Infinity/-Infinity; integers and reals kept apart;
// a repeated key keeps the last value. Throws ParseError.
Value parse(std::string_view text);

// Bounds for text from outside: a value counts once wherever it stands (keys
// do not count).
struct Limits {
    size_t max_values;
    int max_depth;
};
// What a service answer may hold. Far above any answer the system uses (an
// hour of transcribed words is ~100k values), far below what a few MiB of
// "[{},{},...]" would build (each value costs some 60 bytes in memory).
inline constexpr Limits ANSWER_LIMITS{250000, 64};
// parse() that gives up with ParseError as soon as the text holds more values
// or deeper nesting than `limits`: memory stays near the text's own size.
Value parse(std::string_view text, const Limits& limits);

// null, false, 0, 0.0, "", [] and {} are false; everything else true.
bool truthy(const Value& v);

// The value under `key`, null when it is absent or `v` is no object.
const Value& field(const Value& v, const char* key);

// A whole number read as Python's int() reads a value: true/false are 1/0,
// reals are cut toward zero, text goes through num::parse_int (white space,
// sign, "_" between digits, any Unicode digits). Nothing for anything else,
// for NaN/infinity and for what does not fit.
std::optional<long long> to_int(const Value& v);

// A finite number read as Python's float() reads a value: true/false are
// 1/0, numbers as they are, text through num::parse_float. Nothing for
// anything else and for NaN/infinity (an overflowing "1e999" included).
std::optional<double> to_real(const Value& v);

}  // namespace plinvar::json
