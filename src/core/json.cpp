/*
 * Turns JSON text into Value trees, writes such trees back as text, and offers tolerant readers
 * for single values. Reading goes through one Parser, whose methods share a byte cursor and a
 * budget of values and call each other recursively until the text is used up or a ParseError is
 * thrown. Writing goes through one Writer, which walks the tree and appends to a single string
 * under one set of options. Both sides also speak NaN, Infinity and -Infinity, which standard JSON
 * lacks, so non-finite reals survive a round trip. The readers at the end report a missing or
 * unsuitable value by their result and do not throw for it themselves.
 */
#include "core/json.hpp"

#include <locale.h>
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <vector>

#include "core/num.hpp"
#include "core/text.hpp"

namespace plinvar::json {

namespace {

// ---------------------------------------------------------------- writer

void append_u_escape(std::string& out, unsigned v) {
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 0xF]);
}

// Appends `s` as a quoted JSON string. Runs of plain ASCII are copied in one go; the rest is
// decoded one code point at a time, with decode_next moving `i` forward. Each `continue` inside
// the switch resumes the outer loop, so only code points without a short escape reach the code
// below it.
void write_string(std::string& out, std::string_view s, bool ascii) {
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            // Fast path for the common plain-ASCII run.
            size_t j = i + 1;
            while (j < s.size()) {
                unsigned char d = static_cast<unsigned char>(s[j]);
                if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
                ++j;
            }
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        char32_t cp = text::decode_next(s, i);
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (cp < 0x20) {
            append_u_escape(out, cp);
        } else if (!ascii) {
            text::append_utf8(out, cp);
        } else if (cp < 0x7F) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x10000) {
            // DEL is escaped too in the ASCII-only form.
            append_u_escape(out, cp);
        } else {
            // JSON escapes hold 16 bits, so a code point past U+FFFF becomes a surrogate pair. For
            // U+1F600, v is 0xF600: the high half is 0xD800 + 0x3D = 0xD83D and the low half
            // 0xDC00 + 0x200 = 0xDE00.
            char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out.push_back('"');
}

// The non-finite cases come first because they need the exact spellings that parse_value
// recognises.
std::string real_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return num::repr(d);
}

// Recursive writer for one dump. `opt` is held by reference, so the options must outlive the
// Writer. `level` is the nesting depth of the value being written, 0 for the root.
struct Writer {
    const DumpOptions& opt;
    std::string out;

    // Must only run with opt.indent >= 0: a negative indent cast to size_t would ask for an
    // enormous run of spaces. With indent 2 and level 3 it writes six spaces.
    void newline(int level) {
        out.push_back('\n');
        out.append(static_cast<size_t>(opt.indent) * static_cast<size_t>(level), ' ');
    }

    // Appends one value of whatever type. Containers pass level + 1 down to their items, and that
    // recursion has no depth limit of its own, unlike the parser.
    void write(const Value& v, int level) {
        switch (v.type()) {
            case Value::value_t::null:
                out += "null";
                return;
            case Value::value_t::boolean:
                out += v.get<bool>() ? "true" : "false";
                return;
            case Value::value_t::number_integer:
                out += std::to_string(v.get<std::int64_t>());
                return;
            case Value::value_t::number_unsigned:
                out += std::to_string(v.get<std::uint64_t>());
                return;
            case Value::value_t::number_float:
                out += real_text(v.get<double>());
                return;
            case Value::value_t::string:
                write_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii);
                return;
            case Value::value_t::array:
                write_array(v, level);
                return;
            case Value::value_t::object:
                write_object(v, level);
                return;
            case Value::value_t::binary: {
                // Not produced by the reader; written as the list of its bytes.
                Value arr = Value::array();
                for (auto b : v.get_binary()) arr.push_back(static_cast<int>(b));
                write_array(arr, level);
                return;
            }
            case Value::value_t::discarded:
                out += "null";
                return;
        }
    }

    // Goes before each item, not after it, so no trailing comma can appear. In the indented form
    // the first item still needs its line break, and opt.item_sep is not used; in the one-line
    // form the first item gets nothing.
    void separator(bool first, int level) {
        if (opt.indent >= 0) {
            if (!first) out.push_back(',');
            newline(level);
        } else if (!first) {
            out += opt.item_sep;
        }
    }

    void write_array(const Value& v, int level) {
        // An empty container returns early so that the indented form keeps it on one line, without
        // a break between the brackets.
        if (v.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            separator(first, level + 1);
            first = false;
            write(item, level + 1);
        }
        // The closing bracket goes back to the container's own level, one step left of its items.
        if (opt.indent >= 0) newline(level);
        out.push_back(']');
    }

    void write_member(const std::string& key, const Value& val, bool first, int level) {
        separator(first, level);
        write_string(out, key, opt.ensure_ascii);
        out += opt.key_sep;
        write(val, level);
    }

    void write_object(const Value& v, int level) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out.push_back('{');
        const auto& obj = v.get_ref<const Value::object_t&>();
        // Sorting works on pointers, so neither keys nor values are copied and `v` keeps its
        // order. Without sort_keys the members come out in the order the object stores them.
        if (opt.sort_keys) {
            // Byte order of UTF-8 is code point order.
            std::vector<const std::pair<const std::string, Value>*> items;
            items.reserve(obj.size());
            for (const auto& kv : obj) items.push_back(&kv);
            std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
            bool first = true;
            for (auto* kv : items) {
                write_member(kv->first, kv->second, first, level + 1);
                first = false;
            }
        } else {
            bool first = true;
            for (const auto& kv : obj) {
                write_member(kv.first, kv.second, first, level + 1);
                first = false;
            }
        }
        if (opt.indent >= 0) newline(level);
        out.push_back('}');
    }
};

// ---------------------------------------------------------------- reader

constexpr int kMaxDepth = 1000;

// One shared "C" locale, created on first use and kept for the life of the process. parse_number
// needs it so that "1.5" is read with a dot as the decimal point even if the process locale uses a
// comma.
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Recursive-descent reader over a view, so the text must stay alive while it runs. Each parse_
// method starts with `pos` on the first byte of its construct (parse_value skips white space
// first) and leaves it just past the last one; white space after a value is left to the caller.
struct Parser {
    std::string_view s;
    size_t pos = 0;
    // Budget for the whole document, not for one container. Containers count as values too, object
    // keys do not: [1,2] uses up three.
    size_t values_left = std::numeric_limits<size_t>::max();
    int max_depth = kMaxDepth;

    // Works out line and column, both from 1, by rescanning the text up to `at`; the cost falls
    // only on the failing path. In ["é"x the stray x is at byte offset 5, but é takes two bytes,
    // so the column reported is 5 and not 6.
    [[noreturn]] void fail(const std::string& what, size_t at) const {
        size_t line = 1, col = 1;
        for (size_t i = 0; i < at && i < s.size(); ++i) {
            if (s[i] == '\n') {
                ++line;
                col = 1;
            } else if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
                ++col;  // columns count characters, not bytes
            }
        }
        throw ParseError("JSON 格式错误：" + what + "（第 " + std::to_string(line) + " 行第 " + std::to_string(col) +
                         " 列）");
    }

    void skip_ws() {
        while (pos < s.size()) {
            char c = s[pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos;
        }
    }

    // Matches a prefix only: "truex" passes here, and the leftover x is then rejected by whichever
    // caller expects a comma, a closing bracket or the end. `pos` must not be past the end, or
    // substr throws std::out_of_range.
    bool starts_with(std::string_view word) const { return s.substr(pos, word.size()) == word; }

    // Reads one value and chooses by its first byte. `depth` is the number of containers already
    // open around the value, so the container parsers receive depth + 1.
    Value parse_value(int depth) {
        skip_ws();
        if (pos >= s.size()) fail("缺少值", pos);
        // Counted before the value is built, so an oversized text stops early.
        if (values_left == 0) fail("值的个数超过上限", pos);
        --values_left;
        char c = s[pos];
        switch (c) {
            case '{':
                return parse_object(depth + 1);
            case '[':
                return parse_array(depth + 1);
            case '"':
                return Value(parse_string());
            case 't':
                if (starts_with("true")) {
                    pos += 4;
                    return Value(true);
                }
                break;
            case 'f':
                if (starts_with("false")) {
                    pos += 5;
                    return Value(false);
                }
                break;
            case 'n':
                if (starts_with("null")) {
                    pos += 4;
                    return Value(nullptr);
                }
                break;
            case 'N':
                if (starts_with("NaN")) {
                    pos += 3;
                    return Value(std::numeric_limits<double>::quiet_NaN());
                }
                break;
            case 'I':
                if (starts_with("Infinity")) {
                    pos += 8;
                    return Value(std::numeric_limits<double>::infinity());
                }
                break;
            case '-':
                // Tested before the number path, which would otherwise fail on the letter after
                // the minus sign.
                if (starts_with("-Infinity")) {
                    pos += 9;
                    return Value(-std::numeric_limits<double>::infinity());
                }
                return parse_number();
            default:
                if (c >= '0' && c <= '9') return parse_number();
                break;
        }
        fail("缺少值", pos);
    }

    // The outermost container has depth 1, so a limit of 1000 accepts 1000 nested levels and
    // refuses the next. This bounds the recursion, and with it the stack that a deeply nested text
    // can use.
    void check_depth(int depth, size_t at) const {
        if (depth > max_depth) fail("嵌套超过 " + std::to_string(max_depth) + " 层", at);
    }

    Value parse_array(int depth) {
        check_depth(depth, pos);
        ++pos;  // '['
        Value arr = Value::array();
        skip_ws();
        // The empty array is settled before the loop because the loop insists on a value. For the
        // same reason a trailing comma, as in [1,], fails: after the comma parse_value meets the
        // bracket.
        if (pos < s.size() && s[pos] == ']') {
            ++pos;
            return arr;
        }
        while (true) {
            arr.push_back(parse_value(depth));
            skip_ws();
            if (pos < s.size() && s[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < s.size() && s[pos] == ']') {
                ++pos;
                return arr;
            }
            fail("缺少“,”或“]”", pos);
        }
    }

    Value parse_object(int depth) {
        check_depth(depth, pos);
        ++pos;  // '{'
        Value obj = Value::object();
        // Plain vector access: ordered_map's own insert searches linearly.
        auto& members = static_cast<Value::object_t::Container&>(obj.get_ref<Value::object_t&>());
        // A repeated key overwrites the earlier value in its first position.
        // Small objects are scanned; large ones get an index so reading stays linear.
        constexpr size_t kIndexFrom = 16;
        // Maps a key to its position in `members`. Positions stay valid because members are only
        // appended or overwritten in place, never removed or moved around.
        std::unordered_map<std::string, size_t> index;
        // Returns the position of `key`, or members.size() when it is new. The index is built on
        // the first lookup that finds 16 members, that is, for the 17th member read; from then on
        // it is non-empty, so emptiness serves as the "not built yet" mark.
        auto find = [&](const std::string& key) -> size_t {
            if (members.size() < kIndexFrom) {
                for (size_t k = 0; k < members.size(); ++k)
                    if (members[k].first == key) return k;
                return members.size();
            }
            if (index.empty())
                for (size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
            auto it = index.find(key);
            return it == index.end() ? members.size() : it->second;
        };
        skip_ws();
        if (pos < s.size() && s[pos] == '}') {
            ++pos;
            return obj;
        }
        while (true) {
            skip_ws();
            if (pos >= s.size() || s[pos] != '"') fail("缺少用双引号括起的键名", pos);
            std::string key = parse_string();
            skip_ws();
            if (pos >= s.size() || s[pos] != ':') fail("缺少“:”", pos);
            ++pos;
            Value val = parse_value(depth);
            size_t at = find(key);
            // In {"a":1,"b":2,"a":3} the third member finds position 0, which gives a = 3 followed
            // by b = 2. The overwritten value has still been counted against values_left.
            if (at < members.size()) {
                members[at].second = std::move(val);
            } else {
                // Must come before emplace_back: members.size() is still the position the new
                // member will take, and `key` has not been moved from yet. While the index is
                // empty there is nothing to keep in step.
                if (!index.empty()) index.emplace(key, members.size());
                members.emplace_back(std::move(key), std::move(val));
            }
            skip_ws();
            if (pos < s.size() && s[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < s.size() && s[pos] == '}') {
                ++pos;
                return obj;
            }
            fail("缺少“,”或“}”", pos);
        }
    }

    // Reads exactly four hex digits at `at` without moving `pos`. Returns 0 to 65535, or -1 when
    // the text is too short or holds another character, so a caller can look ahead and then
    // decide.
    int hex4(size_t at) const {
        if (at + 4 > s.size()) return -1;
        int v = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = s[at + k];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return -1;
            v = v * 16 + d;
        }
        return v;
    }

    // Decodes a string or key from its opening quote to just past the closing one. An unterminated
    // string is reported at its start, which helps more than the end of the text would.
    std::string parse_string() {
        size_t start = pos;
        ++pos;  // opening quote
        std::string out;
        while (true) {
            if (pos >= s.size()) fail("字符串没有结束", start);
            unsigned char c = static_cast<unsigned char>(s[pos]);
            if (c == '"') {
                ++pos;
                return out;
            }
            if (c < 0x20) fail("字符串中有控制字符", pos);
            if (c == '\\') {
                if (pos + 1 >= s.size()) fail("字符串没有结束", start);
                char e = s[pos + 1];
                switch (e) {
                    case '"':
                        out.push_back('"');
                        break;
                    case '\\':
                        out.push_back('\\');
                        break;
                    case '/':
                        out.push_back('/');
                        break;
                    case 'b':
                        out.push_back('\b');
                        break;
                    case 'f':
                        out.push_back('\f');
                        break;
                    case 'n':
                        out.push_back('\n');
                        break;
                    case 'r':
                        out.push_back('\r');
                        break;
                    case 't':
                        out.push_back('\t');
                        break;
                    case 'u': {
                        int v = hex4(pos + 2);
                        if (v < 0) fail("无效的 \\u 转义", pos);
                        // Steps over the backslash, the u and the four digits. This case ends in
                        // `continue`, since the shared step of two bytes below the switch would
                        // skip text.
                        pos += 6;
                        char32_t cp = static_cast<char32_t>(v);
                        if (cp >= 0xD800 && cp <= 0xDBFF && pos + 1 < s.size() && s[pos] == '\\' && s[pos + 1] == 'u') {
                            int lo = hex4(pos + 2);
                            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                                cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(lo - 0xDC00);
                                pos += 6;
                            }
                        }
                        // A lone surrogate has no UTF-8 form.
                        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                        text::append_utf8(out, cp);
                        continue;
                    }
                    default:
                        fail("无效的转义", pos);
                }
                pos += 2;
                continue;
            }
            // Copies a whole ASCII run at once. It stops at quotes, backslashes, control
            // characters and non-ASCII bytes, which the outer loop handles one by one.
            if (c < 0x80) {
                size_t j = pos + 1;
                while (j < s.size()) {
                    unsigned char d = static_cast<unsigned char>(s[j]);
                    if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
                    ++j;
                }
                out.append(s.data() + pos, j - pos);
                pos = j;
                continue;
            }
            // Invalid UTF-8 becomes U+FFFD so values stay valid text.
            text::append_utf8(out, text::decode_next(s, pos));
        }
    }

    // Takes the longest prefix that is a JSON number and leaves the rest to the caller. A leading
    // zero ends the integer part, so 012 yields 0 and the remaining 12 is then refused as
    // unexpected text.
    Value parse_number() {
        size_t start = pos;
        if (s[pos] == '-') ++pos;
        auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
        if (!digit(pos)) fail("缺少值", start);
        if (s[pos] == '0') {
            ++pos;
        } else {
            while (digit(pos)) ++pos;
        }
        bool is_real = false;
        // The dot is consumed only when a digit follows, and the exponent below works likewise
        // through `k`. For "1." or "1e" the cursor therefore stays behind the 1, and the leftover
        // makes the caller fail.
        if (pos < s.size() && s[pos] == '.' && digit(pos + 1)) {
            is_real = true;
            ++pos;
            while (digit(pos)) ++pos;
        }
        if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
            size_t k = pos + 1;
            if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
            if (digit(k)) {
                is_real = true;
                pos = k;
                while (digit(pos)) ++pos;
            }
        }
        std::string_view tok = s.substr(start, pos - start);
        if (!is_real) {
            std::int64_t i = 0;
            // Tries the signed type first, then the unsigned one: 9223372036854775807 stays
            // signed, 9223372036854775808 becomes unsigned, and 18446744073709551616 fits neither
            // and falls through to the real conversion.
            auto r = std::from_chars(tok.data(), tok.data() + tok.size(), i);
            if (r.ec == std::errc()) return Value(i);
            if (tok[0] != '-') {
                std::uint64_t u = 0;
                auto ru = std::from_chars(tok.data(), tok.data() + tok.size(), u);
                if (ru.ec == std::errc()) return Value(u);
            }
            // Beyond 64 bits the integer is kept as the nearest real.
        }
        // strtod_l needs a terminating NUL, which a view into the text does not have, hence the
        // copy. A number too large for a double, such as 1e999, comes back as infinity and raises
        // no error.
        std::string t(tok);
        return Value(strtod_l(t.c_str(), nullptr, c_locale()));
    }
};

}  // namespace

std::string dump(const Value& v, const DumpOptions& opt) {
    Writer w{opt, {}};
    w.write(v, 0);
    // `out` is a member, so a plain return would copy it; the move hands the buffer over.
    return std::move(w.out);
}

std::string to_text(const Value& v, int indent) {
    DumpOptions opt;
    // A negative indent would select the one-line form, so it is raised to 0, which still puts
    // each item on its own line but without leading spaces.
    opt.indent = indent < 0 ? 0 : indent;
    return dump(v, opt);
}

std::string to_line(const Value& v) { return dump(v, DumpOptions{}); }

// Sorting applies at every nesting level because one Writer carries the options through the tree.
// Values that differ only in the order of object keys therefore give the same line; array order is
// kept.
std::string to_sorted_line(const Value& v) {
    DumpOptions opt;
    opt.sort_keys = true;
    return dump(v, opt);
}

Value parse(std::string_view text) { return parse(text, Limits{std::numeric_limits<size_t>::max(), kMaxDepth}); }

// The text must hold exactly one value, with white space allowed around it; an empty text fails as
// a missing value.
Value parse(std::string_view text, const Limits& limits) {
    Parser p{text};
    p.values_left = limits.max_values;
    // A caller may lower the depth limit but not raise it above kMaxDepth. With a limit of 0 only
    // scalars are accepted.
    p.max_depth = std::min(limits.max_depth, kMaxDepth);
    // A byte-order mark left by a text editor is not part of the document.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") p.pos = 3;
    Value v = p.parse_value(0);
    p.skip_ws();
    if (p.pos != text.size()) p.fail("值后面有多余内容", p.pos);
    return v;
}

// Tells whether a value counts as true: zero, null, false and empty strings or containers do not.
// Strings are judged by length alone, so "0" and "false" are both true.
bool truthy(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return false;
        case Value::value_t::boolean:
            return v.get<bool>();
        case Value::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case Value::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case Value::value_t::number_float:
            return v.get<double>() != 0.0;  // NaN is true
        case Value::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case Value::value_t::array:
        case Value::value_t::object:
            return !v.empty();
        case Value::value_t::binary:
            return !v.get_binary().empty();
        case Value::value_t::discarded:
            return false;
    }
    return false;
}

// Looks up a member without throwing. A non-object and an absent key both yield the same shared
// null, so calls can be nested, but an absent key cannot be told from an explicit null. Otherwise
// the reference points into `v` and must not outlive it.
const Value& field(const Value& v, const char* key) {
    static const Value none;
    if (!v.is_object()) return none;
    auto it = v.find(key);
    return it == v.end() ? none : *it;
}

// Converts loosely and gives nullopt for whatever does not fit, null and containers included.
// Reals are cut towards zero, so -2.7 becomes -2; the range is checked before the cast, because
// casting an out-of-range double is undefined behaviour.
std::optional<long long> to_int(const Value& v) {
    switch (v.type()) {
        case Value::value_t::boolean:
            return v.get<bool>() ? 1 : 0;
        case Value::value_t::number_integer:
            return v.get<std::int64_t>();
        case Value::value_t::number_unsigned: {
            const std::uint64_t u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
            return static_cast<long long>(u);
        }
        case Value::value_t::number_float: {
            const double d = std::trunc(v.get<double>());
            // 2^63 is exact as a double; anything at or past it does not fit.
            if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
            return static_cast<long long>(d);
        }
        case Value::value_t::string:
            return num::parse_int(v.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

std::optional<double> to_real(const Value& v) {
    std::optional<double> d;
    if (v.is_boolean())
        d = v.get<bool>() ? 1.0 : 0.0;
    else if (v.is_number())
        d = v.get<double>();
    else if (v.is_string())
        d = num::parse_float(v.get_ref<const std::string&>());
    // One check for every source: a NaN or infinity, whether stored as a number or obtained from a
    // string, counts as no value, so callers receive only finite numbers.
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

}  // namespace plinvar::json
