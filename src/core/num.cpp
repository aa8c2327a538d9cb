#include "core/num.hpp"

#include <locale.h>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/text.hpp"

namespace plinvar::num {

namespace {

// Conversions must not depend on the process locale (a "," decimal point
// would corrupt every stored number), so they use a fixed "C" locale.
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

double strtod_c(const std::string& s) { return strtod_l(s.c_str(), nullptr, c_locale()); }

// Switches this thread to the "C" locale for as long as it lives, so printf
// writes a "." even when the process locale uses a decimal comma.
struct CLocaleScope {
    locale_t old = uselocale(c_locale());
    ~CLocaleScope() { uselocale(old); }
};

std::string printf_fixed(double x, int ndigits) {
    CLocaleScope c_numbers;
    char small[128];
    int n = std::snprintf(small, sizeof small, "%.*f", ndigits, x);
    if (n >= 0 && n < static_cast<int>(sizeof small)) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", ndigits, x);
    out.resize(static_cast<size_t>(n));
    return out;
}

// The reference number readers strip Unicode white space but leave the ASCII
// separators U+001C-001F in place (so they make the text invalid).
bool is_number_space(char32_t c) { return text::is_space(c) && !(c >= 0x1C && c <= 0x1F); }

// Decimal digits come in runs of ten starting at zero, so a digit's value is
// its distance from the start of its run, modulo ten.
int digit_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    char32_t start = c;
    while (start > 0 && text::is_digit(start - 1)) --start;
    return static_cast<int>((c - start) % 10);
}

// Strips the white space a number may be surrounded by and turns every other
// character into ASCII: Unicode digits become 0-9, anything else non-ASCII
// becomes a character no grammar accepts.
std::optional<std::string> normalise(std::string_view s) {
    const std::u32string cps = text::to_u32(s);
    size_t b = 0, e = cps.size();
    while (b < e && is_number_space(cps[b])) ++b;
    while (e > b && is_number_space(cps[e - 1])) --e;
    std::string out;
    for (size_t i = b; i < e; ++i) {
        char32_t c = cps[i];
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else if (text::is_digit(c))
            out.push_back(static_cast<char>('0' + digit_value(c)));
        else
            return std::nullopt;
    }
    return out;
}

bool is_d(char c) { return c >= '0' && c <= '9'; }

// Reads digits with single "_" allowed between two digits; appends the digits.
// Returns false when no digit was read or an underscore is misplaced.
bool read_digits(const std::string& s, size_t& i, std::string& out) {
    if (i >= s.size() || !is_d(s[i])) return false;
    while (i < s.size()) {
        if (is_d(s[i])) {
            out.push_back(s[i++]);
        } else if (s[i] == '_' && i + 1 < s.size() && is_d(s[i + 1])) {
            ++i;
        } else {
            break;
        }
    }
    return true;
}

}  // namespace

double round_to(double x, int ndigits) {
    // Beyond these digit counts every double is already exact / rounds to zero.
    constexpr int kMaxDigits = 323;
    constexpr int kMinDigits = -308;
    if (!std::isfinite(x) || x == 0.0) return x;
    if (ndigits > kMaxDigits) return x;
    if (ndigits < kMinDigits) return 0.0 * x;
    if (ndigits >= 0) {
        // glibc prints the exact binary value rounded half-even.
        return strtod_c(printf_fixed(x, ndigits));
    }
    // Rounding to tens, hundreds, ...: work on the exact integer digits.
    double ip = std::trunc(x);
    bool frac_nonzero = (x != ip);
    std::string digits = printf_fixed(std::fabs(ip), 0);
    size_t drop = static_cast<size_t>(-ndigits);
    bool neg = std::signbit(x);
    if (digits.size() < drop) {
        return neg ? -0.0 : 0.0;
    }
    size_t keep = digits.size() - drop;
    std::string kept = digits.substr(0, keep);
    std::string rest = digits.substr(keep);
    bool round_up = false;
    if (rest[0] > '5') {
        round_up = true;
    } else if (rest[0] == '5') {
        bool above = frac_nonzero || rest.find_first_not_of('0', 1) != std::string::npos;
        int last = kept.empty() ? 0 : kept.back() - '0';
        round_up = above || (last % 2 == 1);
    }
    if (round_up) {
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0 && kept[static_cast<size_t>(i)] == '9') kept[static_cast<size_t>(i--)] = '0';
        if (i < 0)
            kept.insert(kept.begin(), '1');
        else
            ++kept[static_cast<size_t>(i)];
    }
    if (kept.empty()) kept = "0";
    std::string text = (neg ? "-" : "") + kept + "e" + std::to_string(drop);
    return strtod_c(text);
}

long long round_int(double x) {
    if (std::isnan(x)) throw std::domain_error("cannot convert float NaN to integer");
    // nearbyint follows the default rounding mode: nearest, ties to even.
    double r = std::nearbyint(x);
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
        throw std::overflow_error("float too large to convert to integer");
    return static_cast<long long>(r);
}

std::string fixed(double x, int ndigits) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    if (ndigits < 0) ndigits = 0;
    return printf_fixed(x, ndigits);
}

std::string repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    // Shortest round-trip digits, then the placement rules of the reference:
    // exponent form below 1e-4 and from 1e16 upward.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    bool neg = false;
    if (!sci.empty() && sci[0] == '-') {
        neg = true;
        sci.remove_prefix(1);
    }
    size_t epos = sci.find('e');
    std::string mant(sci.substr(0, epos));
    int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    std::string out = neg ? "-" : "";
    if (exp < -4 || exp >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        int a = exp < 0 ? -exp : exp;
        if (a < 10) out += '0';
        out += std::to_string(a);
    } else if (exp >= 0) {
        size_t ilen = static_cast<size_t>(exp) + 1;
        if (digits.size() <= ilen) {
            out += digits;
            out.append(ilen - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, ilen);
            out += '.';
            out.append(digits, ilen, std::string::npos);
        }
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

std::optional<double> parse_float(std::string_view s) {
    auto norm = normalise(s);
    if (!norm) return std::nullopt;
    const std::string& t = *norm;
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    std::string_view word = std::string_view(t).substr(i);
    if (text::iequals(word, "nan"))
        return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    if (text::iequals(word, "inf") || text::iequals(word, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    std::string clean = neg ? "-" : "";
    bool int_part = read_digits(t, i, clean);
    bool frac_part = false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        clean.push_back('.');
        frac_part = read_digits(t, i, clean);
    }
    if (!int_part && !frac_part) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        clean.push_back('e');
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean.push_back(t[i++]);
        if (!read_digits(t, i, clean)) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    return strtod_c(clean);
}

std::optional<long long> parse_int(std::string_view s) {
    auto norm = normalise(s);
    if (!norm) return std::nullopt;
    const std::string& t = *norm;
    size_t i = 0;
    std::string clean;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        if (t[i] == '-') clean.push_back('-');
        ++i;
    }
    if (!read_digits(t, i, clean) || i != t.size()) return std::nullopt;
    long long v = 0;
    auto [p, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    if (ec != std::errc() || p != clean.data() + clean.size()) return std::nullopt;
    return v;
}

}  // namespace plinvar::num
