/*
 * Decodes, checks, cuts, splits and re-encodes UTF-8 text by code point. The scanning loops rest
 * on decode_at, which reports a code point or an invalid sequence together with its byte length;
 * next_cp turns the invalid case into U+FFFD, and append_utf8 is the way back to bytes. Functions
 * that cut out pieces first pass their input through valid_view, so byte offsets found later fall
 * on character boundaries and the pieces are valid UTF-8. replace_all, join and iequals work on
 * the bytes as given. No state is kept between calls.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <utf8proc.h>

namespace plinvar::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// One past the last code point, so no decoded value can equal it. This keeps a broken sequence
// apart from a genuine U+FFFD in the input, which is valid text.
constexpr char32_t kInvalid = 0x110000;

// Decodes one code point at s[i]. An invalid sequence yields kInvalid and the
// length of its maximal subpart (at least 1), so each maximal invalid
// sequence becomes exactly one replacement character.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    int need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms of ASCII; they fall to
    // the last branch, as do stray continuation bytes and F5 to FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // A smaller second byte would spell a value below U+0800, which has a shorter form. The F0
        // bound below does the same for values under U+10000.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        len = 1;
        return kInvalid;
    }
    size_t k = 1;
    for (int n = 0; n < need; ++n, ++k) {
        // The text ends inside a sequence: the k bytes present form one invalid unit, and k is at
        // least 1, so callers still advance.
        if (i + k >= s.size()) {
            len = k;
            return kInvalid;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = n == 0 ? lo : 0x80, h = n == 0 ? hi : 0xBF;
        // The offending byte is not consumed, since it may start a character of its own. For E2 82
        // 41 the length is 2, and 41 is then read as "A".
        if (b < l || b > h) {
            len = k;
            return kInvalid;
        }
        // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
        cp = (cp << 6) | (b & 0x3F);
    }
    len = k;
    return cp;
}

char32_t next_cp(std::string_view s, size_t i, size_t& len) {
    const char32_t c = decode_at(s, i, len);
    return c == kInvalid ? kReplacement : c;
}

// Returns a view of valid UTF-8: `s` itself when valid, else its lossy decoding held in `buf`.
std::string_view valid_view(std::string_view s, std::string& buf) {
    // The result points into either s or buf, so both must outlive it.
    if (is_valid_utf8(s)) return s;
    buf = decode_lossy(s);
    return buf;
}

// Continuation bytes have the form 10xxxxxx; counting the others counts characters, provided the
// text is valid.
bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Code points in valid UTF-8.
long long count_cps(std::string_view s) {
    long long n = 0;
    for (char c : s) n += is_lead_byte(c);
    return n;
}

// Byte offset of code point `k` in valid UTF-8, searching from byte `from`
// (which starts code point `k_from`); the end when k is the count.
size_t cp_offset(std::string_view s, size_t from, long long k_from, long long k) {
    size_t i = from;
    // Running out of text ends the walk early, so a k beyond the count gives the end offset. slice
    // relies on this.
    for (long long n = k_from; n < k && i < s.size(); ++n) {
        ++i;
        while (i < s.size() && !is_lead_byte(s[i])) ++i;
    }
    return i;
}

template <class Map>
std::string map_cps(std::string_view s, Map map) {
    std::string out;
    out.reserve(s.size());
    // len is set by next_cp in the loop body before the step adds it to i. The reserve above is
    // only a hint, as a mapped character may need more bytes than its source.
    for (size_t i = 0, len = 0; i < s.size(); i += len) append_utf8(out, map(next_cp(s, i, len)));
    return out;
}

bool is_line_break(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// Clamps a code-point index the way sequence slicing does.
long long clamp_index(long long i, long long n) {
    // With n = 5, -2 becomes 3, -9 becomes -4 and then 0, and 9 becomes 5.
    if (i < 0) i += n;
    if (i < 0) return 0;
    return i > n ? n : i;
}

}  // namespace

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0, len = 0; i < s.size(); i += len) out += next_cp(s, i, len);
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Replacing these values here keeps whatever is appended valid UTF-8, whichever caller
    // computed cp.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

char32_t decode_next(std::string_view s, size_t& i) {
    size_t len = 0;
    const char32_t c = next_cp(s, i, len);
    i += len;
    return c;
}

std::string encode(char32_t cp) {
    std::string out;
    append_utf8(out, cp);
    return out;
}

std::string decode_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return map_cps(bytes, [](char32_t c) { return c; });
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0, len = 0; i < s.size(); i += len) {
        // ASCII bytes skip the full decoder.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            len = 1;
            continue;
        }
        if (decode_at(s, i, len) == kInvalid) return false;
    }
    return true;
}

size_t length(std::string_view s) {
    size_t n = 0;
    // An invalid sequence counts as one, which agrees with the length of the decode_lossy result.
    for (size_t i = 0, len = 0; i < s.size(); i += len, ++n) next_cp(s, i, len);
    return n;
}

std::string slice(std::string_view s, long long start, long long stop) {
    std::string buf;
    const std::string_view v = valid_view(s, buf);
    // Only the two boundaries are located: slicing a large text needs no per-character table.
    const long long n = (start < 0 || stop < 0 || stop > static_cast<long long>(v.size()))
                            ? count_cps(v)
                            : static_cast<long long>(v.size());
    // When n is the byte size it is only an upper bound on the count, which is enough for indexes
    // that need no exact end. Two characters of three bytes each give n = 6: slice(0, 4) keeps b =
    // 4, and cp_offset stops at byte 6, the end.
    const long long a = clamp_index(start, n), b = clamp_index(stop, n);
    if (a >= b) return {};
    const size_t from = cp_offset(v, 0, 0, a);
    // A start past the last character passes the a >= b test when n is the byte size, and is
    // caught here instead.
    if (from >= v.size()) return {};
    return std::string(v.substr(from, cp_offset(v, from, a, b) - from));
}

std::string slice_from(std::string_view s, long long start) {
    // A text never has more code points than bytes, so size + 1 lies beyond the end even after
    // invalid bytes have been replaced by longer U+FFFD forms.
    return slice(s, start, static_cast<long long>(s.size()) + 1);
}

std::string left(std::string_view s, size_t n) { return slice(s, 0, static_cast<long long>(n)); }

std::string right(std::string_view s, size_t n) {
    // Without this, -0 would be index 0 and return the whole text. An n above the length clamps to
    // 0 and does return it all.
    if (n == 0) return {};
    return slice_from(s, -static_cast<long long>(n));
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_digit(char32_t c) {
    return c <= 0x10FFFF && utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

bool is_name_hazard(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_alpha(char32_t c) {
    if (c > 0x10FFFF) return false;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    // The five letter categories are consecutive in utf8proc's enumeration, so a range test covers
    // them.
    return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

bool is_alnum(char32_t c) {
    if (c > 0x10FFFF) return false;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    // Wider than is_digit: letter-like and other numbers, such as Roman numeral signs and
    // superscripts, count too.
    return is_alpha(c) || cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

namespace {

template <class Pred>
std::string strip_if(std::string_view s, bool left_side, bool right_side, Pred pred) {
    std::string buf;
    const std::string_view v = valid_view(s, buf);
    size_t begin = 0, end = v.size();
    if (left_side) {
        size_t len = 0;
        while (begin < end && pred(next_cp(v, begin, len))) begin += len;
    }
    if (right_side) {
        while (end > begin) {
            // Steps back over continuation bytes to the start of the last character, which the
            // valid view guarantees to find. end moves only after pred accepts that character, so
            // a refused one stays whole.
            size_t p = end - 1;
            while (p > begin && !is_lead_byte(v[p])) --p;
            size_t len = 0;
            if (!pred(next_cp(v, p, len))) break;
            end = p;
        }
    }
    return std::string(v.substr(begin, end - begin));
}

}  // namespace

std::string strip(std::string_view s) { return strip_if(s, true, true, is_space); }
bool blank(std::string_view s) { return strip(s).empty(); }
bool none_or_empty(const std::optional<std::string>& s) { return !s || s->empty(); }
std::string lstrip(std::string_view s) { return strip_if(s, true, false, is_space); }
std::string rstrip(std::string_view s) { return strip_if(s, false, true, is_space); }

std::string strip_chars(std::string_view s, std::string_view chars) {
    const std::u32string set = to_u32(chars);
    return strip_if(s, true, true, [&](char32_t c) { return set.find(c) != std::u32string::npos; });
}

std::vector<std::string> split_ws(std::string_view s) {
    std::string buf;
    const std::string_view v = valid_view(s, buf);
    std::vector<std::string> out;
    // word is the byte offset where the open word began; npos means the scan is between words.
    size_t i = 0, len = 0, word = std::string_view::npos;
    for (; i < v.size(); i += len) {
        const bool space = is_space(next_cp(v, i, len));
        if (space && word != std::string_view::npos) {
            out.emplace_back(v.substr(word, i - word));
            word = std::string_view::npos;
        } else if (!space && word == std::string_view::npos) {
            word = i;
        }
    }
    // A word that runs to the end of the text meets no closing space and is added here.
    if (word != std::string_view::npos) out.emplace_back(v.substr(word));
    return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
    if (sep.empty()) throw std::invalid_argument("empty separator");
    std::string buf;
    const std::string_view v = valid_view(s, buf);
    // UTF-8 is self-synchronising, so a byte search never matches mid-character.
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = v.find(sep, start)) != std::string_view::npos; start = at + sep.size())
        out.emplace_back(v.substr(start, at - start));
    // The rest is added even when empty: "a,,b" gives "a", "", "b", "a," gives "a", "", and an
    // empty text gives one empty part.
    out.emplace_back(v.substr(start));
    return out;
}

std::vector<std::string> splitlines(std::string_view s) {
    std::string buf;
    const std::string_view v = valid_view(s, buf);
    std::vector<std::string> out;
    size_t line = 0, i = 0, len = 0;
    while (i < v.size()) {
        const char32_t c = next_cp(v, i, len);
        if (!is_line_break(c)) {
            i += len;
            continue;
        }
        out.emplace_back(v.substr(line, i - line));
        i += len;
        // Takes the \n of a \r\n pair along, so the pair ends one line instead of leaving an empty
        // one between.
        if (c == U'\r' && i < v.size() && v[i] == '\n') ++i;
        line = i;
    }
    // A final line break adds no empty last line: "a\n\nb\n" gives "a", "", "b", and an empty text
    // gives no lines.
    if (line < v.size()) out.emplace_back(v.substr(line));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    // find would match an empty string at every position without advancing, so the loop would
    // never end.
    if (from.empty()) return std::string(s);
    std::string out;
    size_t start = 0;
    // The search resumes after the match in s, so inserted text is never searched again: replacing
    // "aa" by "b" in "aaa" gives "ba".
    for (size_t at; (at = s.find(from, start)) != std::string_view::npos; start = at + from.size()) {
        out.append(s.substr(start, at - start));
        out.append(to);
    }
    out.append(s.substr(start));
    return out;
}

std::string lower(std::string_view s) {
    return map_cps(
        s, [](char32_t c) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))); });
}

std::string upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Written out instead of using map_cps, which yields exactly one code point for each one read.
    for (size_t i = 0, len = 0; i < s.size(); i += len) {
        const char32_t c = next_cp(s, i, len);
        // The sharp s has no single-letter capital in common use; it becomes "SS".
        if (c == 0xDF)
            out += "SS";
        else
            append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: tolower is undefined for negative values, which bytes from 0x80
               // up become where char is signed.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string ljust(std::string_view s, size_t width, char32_t fill) {
    std::string out = decode_lossy(s);
    // A text already at or beyond width is returned unpadded and uncut.
    for (size_t n = length(out); n < width; ++n) append_utf8(out, fill);
    return out;
}

std::string rjust(std::string_view s, size_t width, char32_t fill) {
    std::string body = decode_lossy(s), out;
    for (size_t n = length(body); n < width; ++n) append_utf8(out, fill);
    return out + body;
}

size_t display_width(std::string_view s) {
    size_t w = 0;
    for (size_t i = 0, len = 0; i < s.size(); i += len) {
        const int cw = utf8proc_charwidth(static_cast<utf8proc_int32_t>(next_cp(s, i, len)));
        // Combining marks have width 0 and add nothing, so the result can be smaller than length()
        // as well as larger.
        if (cw > 0) w += static_cast<size_t>(cw);
    }
    return w;
}

}  // namespace plinvar::text
