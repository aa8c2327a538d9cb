/*
 * Pins the JSON writer and reader to each other and to fixed text. The writer's tests compare
 * exact bytes, the reader's check types and values, often by writing the result back, and the
 * round trip joins the two on one stored document. Both keep integers and reals apart and take NaN
 * and the infinities as tokens. The last tests cover truthiness and the lenient conversions to
 * integer and real, which answer with an empty optional where no number can be had.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/json.hpp"

using namespace std::string_literals;

using namespace plinvar;
using json::Value;

namespace {

const double kInfinity = std::numeric_limits<double>::infinity();
const double kNotANumber = std::numeric_limits<double>::quiet_NaN();

// A stored edit list with Chinese text, escapes, reals on both sides of the
// exponent boundaries, an unsigned 64-bit count and the non-finite tokens.
const char* const kDocument = R"DOC(
{
  "edl_version": "1.1",
  "variant_id": "v1_痛点开场",
  "aspect": "9:16",
  "market": "cn",
  "clips": [
    {
      "index": 0,
      "role": "hook",
      "source_shot": "shot_003",
      "source_file": "input_assets/榨汁机 演示.mp4",
      "timeline_start": 0.0,
      "speed": 1.0,
      "reframe": {
        "mode": "crop",
        "focus": [
          0.5,
          0.4375
        ]
      },
      "audio": {
        "keep": false,
        "gain_db": -6.5
      },
      "transition_in": null,
      "reason": "开头 3 秒抓住注意力：\"一杯只要 30 秒\"",
      "in": 12.345
    },
    {
      "index": 1,
      "role": "demo",
      "source_shot": "shot_007",
      "source_file": "input_assets/C:\\素材\\特写.mov",
      "timeline_start": 2.9,
      "speed": 1.25,
      "reframe": {},
      "audio": {
        "keep": true,
        "gain_db": 0.0
      },
      "transition_in": {
        "kind": "dissolve",
        "duration": 0.3
      },
      "reason": "第二行\n带制表符\t和表情😀",
      "in": 0.0001
    }
  ],
  "captions": [],
  "music": {
    "file": null,
    "volume": 1e-05,
    "peak": 1e+16,
    "budget": 1000000000000000.0
  },
  "qc": {
    "passed": true,
    "lufs": -14.0,
    "bad_frames": 0,
    "bytes": 18446744073709551615,
    "notes": [
      "字幕与安全区重叠 ≤ 2%",
      "NaN 不应出现",
      NaN,
      Infinity,
      -Infinity
    ]
  }
})DOC";

// The rest has to match to_text byte for byte, so an edit to the document must keep its two-space
// layout and number forms.
std::string document() { return std::string(kDocument + 1); }  // drop leading newline

}  // namespace

TEST(JsonWriter, RealsIntegersAndTokens) {
    // Reals get the shortest digits that read back to the same value, with .0 added to a whole one
    // so it stays a real. Plain notation runs from 0.0001 up to below 1e16; outside that an
    // exponent of at least two digits is used, as in 1e-05.
    struct Case {
        Value v;
        const char* want;
    } cases[] = {
        {Value(30), "30"},
        {Value(30.0), "30.0"},
        {Value(-0.0), "-0.0"},
        {Value(0.125), "0.125"},
        {Value(0.1 + 0.2), "0.30000000000000004"},
        {Value(0.0001), "0.0001"},
        {Value(1e-05), "1e-05"},
        {Value(1e15), "1000000000000000.0"},
        {Value(1e16), "1e+16"},
        {Value(1.5e300), "1.5e+300"},
        {Value(kNotANumber), "NaN"},
        {Value(kInfinity), "Infinity"},
        {Value(-kInfinity), "-Infinity"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Value(true), "true"},
        {Value(nullptr), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_line(c.v), c.want);
}

TEST(JsonWriter, StringEscapes) {
    // The s suffix gives a std::string of full length; as a plain C string it would end at \x00.
    const std::string s = "q\"b\\ n\n r\r t\t b\b f\f \x00\x01\x1f\x7f é中😀 / \u2028"s;
    // Only the quote, the backslash and characters below 0x20 are escaped. DEL, the slash and
    // U+2028 go out as they are.
    EXPECT_EQ(json::to_line(s), "\"q\\\"b\\\\ n\\n r\\r t\\t b\\b f\\f \\u0000\\u0001\\u001f\x7f é中😀 / \u2028\"");

    json::DumpOptions ascii;
    ascii.ensure_ascii = true;
    // Here DEL is escaped as well. 😀 is U+1F600, past the four digits of one escape, so it takes a
    // pair: 0xF600 splits into 0x3d and 0x200, giving d83d and de00.
    EXPECT_EQ(json::dump("q\"b\\ n\n \x01\x7f é中😀 / \u2028", ascii),
              R"("q\"b\\ n\n \u0001\u007f \u00e9\u4e2d\ud83d\ude00 / \u2028")");
    // Keys are escaped the same way.
    EXPECT_EQ(json::dump(Value{{"k\"é", 1}}, ascii), R"({"k\"\u00e9": 1})");
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
    struct Case {
        std::string in;
        const char* want;
    } cases[] = {
        {"a\xff"
         "b",
         "\"a\uFFFDb\""},
        {"\xe4\xb8", "\"\uFFFD\""},                  // truncated: one per maximal prefix
        {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},  // encoded surrogate
        {"\xc0\xaf", "\"\uFFFD\uFFFD\""},            // overlong
        {"\xe4\xb8\xad\xe4", "\"中\uFFFD\""},
    };
    // ED cannot be followed by A0, and C0 cannot begin a character, so no two of those bytes form
    // a prefix and each gets its own mark.
    for (const auto& c : cases) EXPECT_EQ(json::to_line(Value(c.in)), c.want);
    json::DumpOptions ascii;
    ascii.ensure_ascii = true;
    EXPECT_EQ(json::dump(Value("x\xff"), ascii), R"("x\ufffd")");
}

TEST(JsonWriter, IndentedLayout) {
    const Value v = Value::parse(R"({"a":[1,2.0,{"b":null,"c":[]}],"d":{},"e":"x"})");
    // Indent 0 still puts each item on its own line; to_line is the form without breaks.
    EXPECT_EQ(json::to_text(v, 0),
              "{\n\"a\": [\n1,\n2.0,\n{\n\"b\": null,\n\"c\": []\n}\n],\n\"d\": {},\n\"e\": \"x\"\n}");
    EXPECT_EQ(
        json::to_text(v, 1),
        "{\n \"a\": [\n  1,\n  2.0,\n  {\n   \"b\": null,\n   \"c\": []\n  }\n ],\n \"d\": {},\n \"e\": \"x\"\n}");
    EXPECT_EQ(json::to_text(v),
              "{\n  \"a\": [\n    1,\n    2.0,\n    {\n      \"b\": null,\n      \"c\": []\n    }\n  ],\n"
              "  \"d\": {},\n  \"e\": \"x\"\n}");
    EXPECT_EQ(json::to_line(v), R"({"a": [1, 2.0, {"b": null, "c": []}], "d": {}, "e": "x"})");
    EXPECT_EQ(json::to_text(Value::array()), "[]");
    EXPECT_EQ(json::to_text(Value::object()), "{}");
    EXPECT_EQ(json::to_text("中文"), "\"中文\"");

    // Custom separators apply on one line; indented output always ends items with ",".
    json::DumpOptions compact;
    compact.item_sep = ",";
    compact.key_sep = ":";
    EXPECT_EQ(json::dump(v, compact), R"({"a":[1,2.0,{"b":null,"c":[]}],"d":{},"e":"x"})");
    compact.indent = 1;
    // key_sep still applies when indented: the colon has no space after it.
    EXPECT_EQ(json::dump(Value{{"a", 1}, {"b", 2}}, compact), "{\n \"a\":1,\n \"b\":2\n}");
}

TEST(JsonWriter, SortedKeysByCodePointAtEveryLevel) {
    // U+FFFF and 😀 tell code point order from UTF-16 order: there the pair starting with d83d
    // would come before ffff. UTF-8 bytes compare in the same order as code points.
    const Value v = json::parse(R"({"b":1,"a":{"é":1,"z":2,"中":3,"A":4,"😀":5,"\uffff":6}})");
    EXPECT_EQ(json::to_sorted_line(v),
              "{\"a\": {\"A\": 4, \"z\": 2, \"é\": 1, \"中\": 3, \"\uffff\": 6, \"😀\": 5}, \"b\": 1}");
    // Sorting does not touch the value itself.
    EXPECT_EQ(json::to_line(v).substr(0, 6), "{\"b\": ");
}

TEST(JsonReader, IntegersAndRealsStayApart) {
    // The text decides the type: a point or an exponent makes a real, so 1e2 is 100.0 and -0 is
    // the integer 0. Integers go to signed, then unsigned up to 2^64 - 1, and to a real past
    // either end. 1e400 overflows to Infinity without an error.
    struct Case {
        const char* in;
        Value::value_t type;
        const char* written;
    } cases[] = {
        {"30", Value::value_t::number_integer, "30"},
        {"-0", Value::value_t::number_integer, "0"},
        {"30.0", Value::value_t::number_float, "30.0"},
        {"-0.0", Value::value_t::number_float, "-0.0"},
        {"1e2", Value::value_t::number_float, "100.0"},
        {"1E-5", Value::value_t::number_float, "1e-05"},
        {"2.5e+3", Value::value_t::number_float, "2500.0"},
        {"9223372036854775807", Value::value_t::number_integer, "9223372036854775807"},
        {"-9223372036854775808", Value::value_t::number_integer, "-9223372036854775808"},
        {"9223372036854775808", Value::value_t::number_unsigned, "9223372036854775808"},
        {"18446744073709551616", Value::value_t::number_float, "1.8446744073709552e+19"},
        {"-9223372036854775809", Value::value_t::number_float, "-9.223372036854776e+18"},
        {"1e400", Value::value_t::number_float, "Infinity"},
        {"0.1e-400", Value::value_t::number_float, "0.0"},
        {"NaN", Value::value_t::number_float, "NaN"},
        {"Infinity", Value::value_t::number_float, "Infinity"},
        {" -Infinity ", Value::value_t::number_float, "-Infinity"},
    };
    for (const auto& c : cases) {
        Value v = json::parse(c.in);
        EXPECT_EQ(v.type(), c.type) << c.in;
        // The written form is compared because NaN would fail an equality check on the value.
        EXPECT_EQ(json::to_line(v), c.written) << c.in;
    }
}

TEST(JsonReader, StringEscapesAndSurrogates) {
    struct Case {
        const char* in;
        std::string want;
    } cases[] = {
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u00e9\u4E2D")", "é中"},
        {R"("\ud83d\ude00")", "😀"},
        {R"("\ud800x")", "\uFFFDx"},       // lone high surrogate
        {R"("\udc00")", "\uFFFD"},         // lone low surrogate
        {R"("\ud800\u0041")", "\uFFFDA"},  // high surrogate before a non-surrogate
        {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
        {"\"raw 中文 \x7f\"", "raw 中文 \x7f"},
        {"\"bad \xff byte\"", "bad \uFFFD byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::parse(c.in).get<std::string>(), c.want) << c.in;
}

TEST(JsonReader, RepeatedKeyKeepsLastValueInFirstPosition) {
    EXPECT_EQ(json::to_line(json::parse(R"({"a":1,"b":2,"a":{"x":3}})")), R"({"a": {"x": 3}, "b": 2})");
    // Large objects take another path for the repeat check.
    std::string big = "{";
    for (int i = 0; i < 200; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    big += "\"k7\":\"last\",\"k150\":\"late\"}";
    Value v = json::parse(big);
    EXPECT_EQ(v.size(), 200u);
    EXPECT_EQ(v["k7"], "last");
    EXPECT_EQ(v["k150"], "late");
    EXPECT_EQ(v.begin().key(), "k0");
    EXPECT_EQ(std::next(v.begin(), 7).key(), "k7");
    EXPECT_EQ(std::next(v.begin(), 150).key(), "k150");
}

TEST(JsonReader, RejectsInvalidTextWithPosition) {
    const char* bad[] = {
        "",    "  ",    "[1,]",      R"({"a":1,})", "01",       "1.",      ".5",      "+1",          "-",
        "1e",  "[1 2]", "{'a':1}",   R"({"a" 1})",  R"({1:2})", R"("abc)", R"("\x")", R"("\u12g4")", "\"a\tb\"",
        "nul", "-NaN",  "+Infinity", "infinity",    "nan",      "1 2",     "[1]x",    R"({"a":1}})", "[",
        "{",   "\"\\",
    };
    // Texts such as 1 2 and [1]x start with a whole value, so the reader must also check that
    // nothing but space follows it.
    for (const char* text : bad) EXPECT_THROW(json::parse(text), json::ParseError) << '"' << text << '"';

    try {
        json::parse("{\n  \"名称\": x\n}");
        FAIL() << "no error";
    } catch (const json::ParseError& e) {
        // Columns count characters from 1, not bytes: two spaces, the quote, two Chinese
        // characters, the quote, the colon and a space come before x, which makes it 9. In bytes
        // it would be 13.
        EXPECT_NE(std::string(e.what()).find("第 2 行第 9 列"), std::string::npos) << e.what();
    }
}

TEST(JsonReader, DeepNestingFailsCleanly) {
    auto nested = [](int n) {
        return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']');
    };
    EXPECT_NO_THROW(json::parse(nested(1000)));
    EXPECT_THROW(json::parse(nested(1001)), json::ParseError);
    // A reader that recursed without a bound would run out of stack here, which no handler can
    // catch.
    EXPECT_THROW(json::parse(std::string(1000000, '[')), json::ParseError);
    EXPECT_THROW(json::parse(std::string(1000000, '{')), json::ParseError);
}

TEST(JsonReader, BoundedParseStopsAtItsLimits) {
    // Makes n empty objects in a list, which is n + 1 values, as the list counts too.
    auto list = [](size_t n) {
        std::string t = "[";
        for (size_t i = 0; i < n; ++i) t += i ? ",{}" : "{}";
        return t + "]";
    };
    auto nested = [](int n) {
        return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']');
    };
    struct Case {
        std::string name;
        std::string text;
        json::Limits limits;
        bool ok;
    };
    // Limits holds the largest count of values, then the greatest depth. In {"a":1,"b":[2,3]} the
    // object, 1, the list, 2 and 3 make five. The caller's depth can only tighten the reader's own
    // 1000: 5000 does not let 1001 levels through.
    const std::vector<Case> cases = {
        {"the list and its 9 members fit", list(9), {10, 8}, true},
        {"one value too many", list(10), {10, 8}, false},
        {"keys do not count: five values", R"({"a":1,"b":[2,3]})", {5, 8}, true},
        {"one short for the five", R"({"a":1,"b":[2,3]})", {4, 8}, false},
        {"depth at the limit", nested(8), {100, 8}, true},
        {"one level deeper", nested(9), {100, 8}, false},
        {"a depth above the reader's own stays at its own", nested(1001), {10000, 5000}, false},
        {"a long text is one value", "\"" + std::string(100000, 'x') + "\"", {1, 1}, true},
    };
    for (const auto& c : cases) {
        if (c.ok)
            EXPECT_EQ(json::parse(c.text, c.limits), json::parse(c.text)) << c.name;
        else
            EXPECT_THROW(json::parse(c.text, c.limits), json::ParseError) << c.name;
    }
    // One value over the limit: the list itself is the extra one.
    EXPECT_THROW(json::parse(list(json::ANSWER_LIMITS.max_values), json::ANSWER_LIMITS), json::ParseError);
}

TEST(JsonReader, ByteOrderMarkIsSkipped) { EXPECT_EQ(json::parse("\xEF\xBB\xBF{\"a\": 1}")["a"], 1); }

TEST(JsonRoundTrip, StoredDocumentIsByteIdentical) {
    const std::string text = document();
    const Value v = json::parse(text);
    EXPECT_EQ(json::to_text(v), text);
    // This is 2^64 - 1; read as a real it would be written as 1.8446744073709552e+19 and the text
    // would differ.
    EXPECT_EQ(v["qc"]["bytes"].type(), Value::value_t::number_unsigned);
    EXPECT_EQ(v["clips"][0]["reason"], "开头 3 秒抓住注意力：\"一杯只要 30 秒\"");
    EXPECT_EQ(v["clips"][1]["source_file"], "input_assets/C:\\素材\\特写.mov");
    // The other forms read back to the same text as well.
    EXPECT_EQ(json::to_text(json::parse(json::to_line(v))), text);
    json::DumpOptions ascii;
    ascii.ensure_ascii = true;
    ascii.indent = 2;
    // The escapes, the surrogate pair of 😀 among them, have to come back as the raw characters.
    EXPECT_EQ(json::to_text(json::parse(json::dump(v, ascii))), text);
    EXPECT_EQ(json::to_sorted_line(v["music"]),
              R"({"budget": 1000000000000000.0, "file": null, "peak": 1e+16, "volume": 1e-05})");
}

TEST(JsonTruthy, EmptyAndZeroAreFalse) {
    struct Case {
        Value v;
        bool want;
    } cases[] = {
        {Value(nullptr), false},       {Value(false), false}, {Value(0), false},  {Value(0u), false},
        {Value(0.0), false},           {Value(-0.0), false},  {Value(""), false}, {Value::array(), false},
        {Value::object(), false},      {Value(true), true},   {Value(-1), true},  {Value(0.001), true},
        {Value(kNotANumber), true},    {Value(" "), true},    {Value("0"), true}, {Value::array({0}), true},
        {Value{{"a", nullptr}}, true},
    };
    // NaN is not equal to zero, so it counts as true. For text and containers only emptiness
    // matters: a single space, "0" and [0] are true.
    for (const auto& c : cases) EXPECT_EQ(json::truthy(c.v), c.want) << json::to_line(c.v);
}

TEST(JsonToInt, ReadsAsPythonIntDoes) {
    const std::optional<long long> none;
    // Numbers are cut toward zero, so -8.9 gives -8, but text has to be an integer: "2.5" gives
    // none. Space around it, U+3000 included, is dropped, and single underscores between digits
    // are allowed. Values past the range of long long give none rather than wrap.
    struct Case {
        Value v;
        std::optional<long long> want;
    } cases[] = {
        {Value(true), 1},
        {Value(false), 0},
        {Value(8), 8},
        {Value(8.9), 8},
        {Value(-8.9), -8},
        {Value(" 8 "), 8},
        {Value("\u3000-1_000\n"), -1000},
        {Value("\u0668"), 8},  // Arabic-Indic eight
        {Value("2.5"), none},
        {Value("abc"), none},
        {Value("1__0"), none},
        {Value(""), none},
        {Value(nullptr), none},
        {Value(kNotANumber), none},
        {Value(1e300), none},
        {Value(18446744073709551615u), none},
        {Value::array({1}), none},
        {Value::object(), none},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_int(c.v), c.want) << json::to_line(c.v);
}

TEST(JsonToReal, ReadsAsPythonFloatDoesFiniteOnly) {
    const std::optional<double> none;
    // The texts inf and nan, which Python's float accepts, give none here, and so does 1e999,
    // which overflows. A true counts as 1.0, in line with the 1 that to_int gives.
    struct Case {
        Value v;
        std::optional<double> want;
    } cases[] = {
        {Value(true), 1.0},        {Value(false), 0.0},     {Value(3), 3.0},
        {Value(-2.5), -2.5},       {Value(" 2.5\n"), 2.5},  {Value("1_000.5"), 1000.5},
        {Value("1e999"), none},  // overflows to infinity
        {Value("inf"), none},      {Value("nan"), none},    {Value(kNotANumber), none},
        {Value("abc"), none},      {Value(""), none},       {Value(nullptr), none},
        {Value::array({1}), none}, {Value::object(), none},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_real(c.v), c.want) << json::to_line(c.v);
}
