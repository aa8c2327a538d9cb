/*
 * Pins down how the text helpers treat UTF-8 input: slicing, trimming, splitting, decoding, case,
 * width, padding and encoding. Most tests walk a table of inputs and wanted results and stream the
 * input into the failure message. Positions and lengths count code points, and ill-formed bytes
 * count as the U+FFFD they decode to, so an index means the same before and after a repair.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace t = plinvar::text;

using Strings = std::vector<std::string>;

TEST(Text, SliceCountsCodePointsWithNegativeIndicesAndClamping) {
    const std::string s = "价格最低的沙发";  // 7 code points, 21 bytes
    struct Case {
        long long start, stop;
        const char* want;
    } cases[] = {
        {0, 2, "价格"}, {-2, 7, "沙发"}, {2, -2, "最低的"}, {-100, 1, "价"}, {5, 100, "沙发"},
        {4, 2, ""},     {-1, -3, ""},    {7, 9, ""},        {0, 0, ""},      {-7, -6, "价"},
    };
    // A negative index has the length, 7, added and is then clamped to 0..7. So {2, -2} reads
    // 2..5, {-100, 1} reads 0..1, and {-1, -3} becomes 6..4, which is empty rather than an error.
    for (const auto& c : cases) EXPECT_EQ(t::slice(s, c.start, c.stop), c.want) << c.start << ":" << c.stop;
    EXPECT_EQ(t::slice_from(s, -3), "的沙发");
    EXPECT_EQ(t::slice_from(s, 10), "");
    EXPECT_EQ(t::left(s, 3), "价格最");
    EXPECT_EQ(t::right(s, 2), "沙发");
    // A right part taken as a slice from -n would return the whole string here, since -0 is 0.
    EXPECT_EQ(t::right(s, 0), "");
    EXPECT_EQ(t::right(s, 50), s);
    EXPECT_EQ(t::length(s), 7u);
    EXPECT_EQ(t::length("a😀é"), 3u);
}

TEST(Text, WhiteSpaceSetAtTheEdges) {
    // Stripped: the full set, including the separators and U+0085 that some libraries miss.
    for (const char* ws : {"\t", "\x0b", "\x0c", "\x1c", "\x1f", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x8a",
                           "\xe2\x80\xa8", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
        const std::string w = ws;
        EXPECT_EQ(t::strip(w + "商品" + w), "商品") << w;
        EXPECT_EQ(t::lstrip(w + "商品" + w), "商品" + w) << w;
        EXPECT_EQ(t::rstrip(w + "商品" + w), w + "商品") << w;
    }
    // Zero-width space and byte-order mark are not white space.
    for (const char* keep : {"\xe2\x80\x8b", "\xef\xbb\xbf"}) {
        const std::string k = keep;
        EXPECT_EQ(t::strip(k + "a" + k), k + "a" + k);
        // The same code points are put to the classifier, so strip and is_space must agree on
        // them.
        EXPECT_FALSE(t::is_space(t::to_u32(k)[0]));
    }
    EXPECT_EQ(t::strip(" \t\n "), "");
    // The second argument is a set of characters, not a prefix or suffix: "xyax" loses x and y on
    // the left and x on the right.
    EXPECT_EQ(t::strip_chars("【标题】。", "【】。"), "标题");
    EXPECT_EQ(t::strip_chars("xyax", "xy"), "a");
}

TEST(Text, Splitting) {
    // The literals are broken up because a hex escape takes in as many hex digits as follow, and b
    // and c are hex digits. Runs of white space and both ends give no empty parts.
    EXPECT_EQ(t::split_ws("  a\xe3\x80\x80"
                          "b\x1c"
                          "c\xc2\x85  "),
              (Strings{"a", "b", "c"}));
    EXPECT_EQ(t::split_ws(" \t "), Strings{});
    // Unlike split_ws, a given separator keeps empty parts: n separators give n + 1 parts, so an
    // empty string gives one.
    EXPECT_EQ(t::split("a,,b,", ","), (Strings{"a", "", "b", ""}));
    EXPECT_EQ(t::split("", ","), (Strings{""}));
    EXPECT_EQ(t::split("镜头：一：二", "："), (Strings{"镜头", "一", "二"}));
    EXPECT_THROW(t::split("a", ""), std::invalid_argument);

    struct Case {
        std::string in;
        Strings want;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a\n", {"a"}},
        {"a\r\nb\rc\n\nd", {"a", "b", "c", "", "d"}},
        {"a\vb\fc\x1c"
         "d\x1d"
         "e\x1e"
         "f",
         {"a", "b", "c", "d", "e", "f"}},
        {"a\x1f"
         "b",
         {"a\x1f"
          "b"}},  // U+001F is white space but not a line break
        {"甲\xc2\x85乙\xe2\x80\xa8丙\xe2\x80\xa9丁", {"甲", "乙", "丙", "丁"}},
        {"a\r\r\nb", {"a", "", "b"}},
    };
    // A break ends a line and does not open another, so "a\n" is one line and "\n" one empty line.
    // "\r\n" counts once: in "a\r\r\nb" the first "\r" ends a and the pair ends an empty line.
    for (const auto& c : cases) EXPECT_EQ(t::splitlines(c.in), c.want) << c.in;
}

TEST(Text, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
    const std::string R = "\xef\xbf\xbd";
    struct Case {
        std::string in, want;
    } cases[] = {
        {"a\xf0\x9f\x98"
         "b",
         "a" + R + "b"},                      // truncated 4-byte sequence
        {"\xed\xa0\x80", R + R + R},          // surrogate: each byte on its own
        {"\xc0\xaf", R + R},                  // overlong lead
        {"\xe2\x82", R},                      // truncated at the end
        {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xe0\x80\x80", R + R + R},          // overlong three-byte
        {"\xff\xfe", R + R},
        {"\x80中", R + "中"},
        {"ok 中文 \xef\xbf\xbd", "ok 中文 \xef\xbf\xbd"},  // a real U+FFFD stays valid
    };
    for (const auto& c : cases) {
        // A prefix that could still have become a character is replaced as one: F0 9F 98 gives one
        // mark, and the b after it survives. ED admits only 80..9F next, so in ED A0 80 each byte
        // gets its own mark.
        EXPECT_EQ(t::decode_lossy(c.in), c.want);
        EXPECT_EQ(t::from_u32(t::to_u32(c.in)), c.want);
        EXPECT_EQ(t::length(c.in), t::length(c.want));
        EXPECT_TRUE(t::is_valid_utf8(c.want));
    }
    EXPECT_FALSE(t::is_valid_utf8("\xf0\x9f\x98"));
    EXPECT_FALSE(t::is_valid_utf8("\xed\xa0\x80"));
    // Operations on bad input never pass the bad bytes through.
    EXPECT_EQ(t::slice("\xff"
                       "ab",
                       0, 2),
              R + "a");
    EXPECT_EQ(t::strip(" \xff "), R);
}

TEST(Text, CaseClassesAndWidth) {
    EXPECT_EQ(t::lower("ÀBC Ωmega 中文"), "àbc ωmega 中文");
    // Upper case can lengthen a string: ß becomes SS.
    EXPECT_EQ(t::upper("àbc straße"), "ÀBC STRASSE");
    for (char32_t d : {U'0', U'９', U'٣', U'१'}) EXPECT_TRUE(t::is_digit(d)) << static_cast<unsigned>(d);
    // These have a numeric value but are not decimal digits.
    for (char32_t d : {U'a', U'½', U'Ⅻ', U'二'}) EXPECT_FALSE(t::is_digit(d)) << static_cast<unsigned>(d);
    EXPECT_TRUE(t::is_alpha(U'中'));
    EXPECT_FALSE(t::is_alpha(U'9'));
    EXPECT_TRUE(t::is_alnum(U'９'));
    EXPECT_FALSE(t::is_alnum(U'，'));

    struct Case {
        const char* in;
        size_t width;
    } cases[] = {{"", 0}, {"abc", 3}, {"中文", 4}, {"ＡＢ", 4}, {"e\xcc\x81", 1}, {"한글", 4}, {"a中b", 4}};
    // Wide characters take two columns and a combining mark none, so "a中b" is 1 + 2 + 1 and e with
    // U+0301 is 1.
    for (const auto& c : cases) EXPECT_EQ(t::display_width(c.in), c.width) << c.in;
}

TEST(Text, IequalsFoldsAsciiLettersOnly) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"Content-Length", "content-length", true},
        {"HOST", "host", true},
        {"", "", true},
        {"host", "hosts", false},
        {"a-b", "a_b", false},
        // Bytes above ASCII are compared as they are: no Unicode folding.
        {"À", "à", false},
        {"中文", "中文", true},
    };
    for (const auto& c : cases) EXPECT_EQ(t::iequals(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(Text, NameHazards) {
    for (char32_t c :
         {0x00u, 0x1Fu, 0x7Fu, 0x80u, 0x85u, 0x9Fu, 0x061Cu, 0x200Eu, 0x200Fu, 0x202Au, 0x202Eu, 0x2066u, 0x2069u})
        EXPECT_TRUE(t::is_name_hazard(c)) << std::hex << static_cast<unsigned>(c);
    // Several of these sit right beside a refused range, such as 0x20, 0x7E, 0xA0, 0x2065 and
    // 0x206A, to catch a bound that is off by one.
    for (char32_t c : {0x20u, 0x7Eu, 0xA0u, 0xE9u, 0x200Bu, 0x200Du, 0x2029u, 0x2065u, 0x206Au, 0x4E2Du})
        EXPECT_FALSE(t::is_name_hazard(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, PaddingJoiningAndEncoding) {
    // Padding counts code points, not columns: 中文 already fills four columns and still gets two
    // spaces.
    EXPECT_EQ(t::ljust("中文", 4), "中文  ");
    EXPECT_EQ(t::rjust("中文", 4, U'０'), "００中文");
    EXPECT_EQ(t::ljust("长文本", 2), "长文本");
    EXPECT_EQ(t::join({"a", "", "中"}, "、"), "a、、中");
    EXPECT_EQ(t::join({}, ","), "");
    EXPECT_EQ(t::replace_all("aXbXX", "X", "中"), "a中b中中");
    // Matches are taken from the left and do not overlap, so the third a is left over.
    EXPECT_EQ(t::replace_all("aaa", "aa", "b"), "ba");
    EXPECT_EQ(t::encode(U'€'), "\xe2\x82\xac");
    EXPECT_EQ(t::encode(0x1F600), "\xf0\x9f\x98\x80");
    // A surrogate has no UTF-8 form and is written as U+FFFD.
    EXPECT_EQ(t::encode(0xD800), "\xef\xbf\xbd");
    EXPECT_EQ(t::to_u32("a中😀"), (std::u32string{U'a', U'中', 0x1F600}));
}
