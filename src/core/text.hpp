#pragma once
// Unicode text on UTF-8 strings: everything counts code points, never bytes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plinvar::text {

// Decode UTF-8, replacing each maximal invalid sequence with U+FFFD.
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
std::string encode(char32_t cp);
// Appends cp's UTF-8 form (U+FFFD for surrogates and values above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);
// Decodes the code point at s[i] and moves i past it; a maximal invalid
// sequence yields U+FFFD and is skipped whole.
char32_t decode_next(std::string_view s, size_t& i);
// Valid UTF-8 with invalid bytes replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view s);

size_t length(std::string_view s);
// Code-point slice with the usual negative-index and clamping rules.
std::string slice(std::string_view s, long long start, long long stop);
std::string slice_from(std::string_view s, long long start);
std::string left(std::string_view s, size_t n);   // first n code points
std::string right(std::string_view s, size_t n);  // last n code points

// White space: U+0009-000D, U+001C-001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000 (not U+200B, U+FEFF).
bool is_space(char32_t c);
bool is_digit(char32_t c);  // any Unicode decimal digit (Nd)
bool is_alpha(char32_t c);  // letters (L*)
bool is_alnum(char32_t c);
// Characters never kept in a name made from outside text: C0 controls, DEL,
// C1 controls and the bidirectional controls (U+061C, U+200E/F,
// U+202A-202E, U+2066-2069), which make a name show in another order than
// the one it has on disk.
bool is_name_hazard(char32_t c);
std::string strip(std::string_view s);
// True for a text of white space only (or none at all).
bool blank(std::string_view s);
// True for a text not given or given empty.
bool none_or_empty(const std::optional<std::string>& s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
std::string strip_chars(std::string_view s, std::string_view chars);  // chars by code point
// Split on runs of white space, dropping empty ends.
std::vector<std::string> split_ws(std::string_view s);
// Split on an exact separator (non-empty), keeping empty parts.
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Line splitting at \n, \r, \r\n, \v, \f, U+001C-001E, U+0085, U+2028, U+2029; no line ends kept.
std::vector<std::string> splitlines(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Equal but for the case of ASCII letters (header names, host names, tags).
bool iequals(std::string_view a, std::string_view b);

// Padding by code point.
std::string ljust(std::string_view s, size_t width, char32_t fill = U' ');
std::string rjust(std::string_view s, size_t width, char32_t fill = U' ');

// Terminal display width: East Asian wide and full-width characters count 2.
size_t display_width(std::string_view s);

}  // namespace plinvar::text
