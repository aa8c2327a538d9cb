/*
 * Checks the regex wrapper from the caller's side: what matches, which byte offsets and group
 * texts come back, and how replacing, splitting and errors behave on Chinese and other UTF-8 text.
 * Most tests walk a table of pattern, subject and expected result, compile a fresh Regex per row
 * and print the row when it fails. The last tests put a WorkBudget in force and measure the
 * thread's own CPU time and the process's peak memory, so that a runaway match has to end in an
 * error instead of a hang.
 */
#include "core/regex.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "support/wait_limit.hpp"

using plinvar::regex::Match;
using plinvar::regex::Regex;
using plinvar::regex::RegexError;
namespace rx = plinvar::regex;

using Strings = std::vector<std::string>;
using plinvar::testing::build_slowness;

namespace {

Strings texts(const std::vector<Match>& ms) {
    Strings out;
    for (const auto& m : ms) out.push_back(m.str());
    return out;
}

}  // namespace

// A lookahead rejects one position, not the whole subject. In "最低价最好" the 最 at byte 0 is refused
// because 低价 follows, and the search goes on to the one at byte 9.
TEST(Regex, SearchOverChineseText) {
    struct Case {
        const char* pattern;
        const char* subject;
        const char* found;  // nullptr: no match
    } cases[] = {
        {"最(?!低价)", "最低价", nullptr},
        {"最(?!低价)", "最低价最好", "最"},
        {"100\\s*%\\s*(?!实木|纯实木|纯棉|铝|不锈钢|原木)[一-龥]", "100% 纯棉", nullptr},
        {"100\\s*%\\s*(?!实木|纯实木|纯棉|铝|不锈钢|原木)[一-龥]", "100\xe3\x80\x80%有效", "100\xe3\x80\x80%有"},
        {"加\\s*个?\\s*[Vv](?![A-Za-z])", "加个V领取", "加个V"},
        {"加\\s*个?\\s*[Vv](?![A-Za-z])", "加VIP", nullptr},
        {"^[^，。！？]{0,8}(全文|卡点)\\s*[：:]\\s*$", "以下是全文：", "以下是全文："},
        {"^[^，。！？]{,8}(全文|卡点)\\s*[：:]\\s*$", "很长很长很长很长的前言全文：", nullptr},
        {"第.节", "第一节", "第一节"},  // '.' is one code point, not one byte
        {"(?<=[。！？])\\s+", "好。 下一句", " "},
        {"end\\Z", "end\n", nullptr},  // \Z is the very end, no final-newline leeway
        {"end$", "end\n", "end"},
    };
    for (const auto& c : cases) {
        const auto m = Regex(c.pattern).search(c.subject);
        EXPECT_EQ(m ? m->str() : "<none>", c.found ? c.found : "<none>") << c.pattern << " / " << c.subject;
    }
}

TEST(Regex, SpaceAndDigitClassesFollowTheSystemSets) {
    // The anchors make the single-character patterns speak for the whole subject, so a multi-byte
    // space has to count as one character. The bracketed forms are tried apart because a class
    // inside brackets has to agree with the bare one, negated or not.
    const Regex s("^\\s$"), ns("^\\S$"), in_class("^[\\s,]+$"), neg_class("^[^\\s]+$"), non_space_class("^[\\S]+$");
    for (const char* ws : {" ", "\t", "\n", "\x1c", "\x1f", "\xc2\x85", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8"}) {
        EXPECT_TRUE(s.search(ws)) << ws;
        EXPECT_FALSE(ns.search(ws)) << ws;
        EXPECT_TRUE(in_class.search(std::string(ws) + "," + ws)) << ws;
        EXPECT_FALSE(neg_class.search(ws)) << ws;
        EXPECT_FALSE(non_space_class.search(ws)) << ws;
    }
    // The two escaped entries are the zero-width space and the byte order mark, which look blank
    // but are not white space in Unicode.
    for (const char* other : {"a", "中", "\xe2\x80\x8b", "\xef\xbb\xbf", "😀"}) {
        EXPECT_FALSE(s.search(other)) << other;
        EXPECT_TRUE(ns.search(other)) << other;
        EXPECT_TRUE(neg_class.search(other)) << other;
        EXPECT_TRUE(non_space_class.search(other)) << other;
    }
    // Escaped backslashes and quoted runs are left alone.
    EXPECT_TRUE(Regex("a\\\\s").search("a\\s"));
    EXPECT_TRUE(Regex("\\Q\\s\\E").search("\\s"));
    EXPECT_FALSE(Regex("\\Q\\s\\E").search(" "));
    EXPECT_TRUE(Regex("[\\s-]+x").search(" - x"));  // hyphen after the class stays literal
    // In verbose mode the comment runs to the newline, so its \s and its lone bracket mean nothing
    // and only the second \s has to match. The subject is written as two literals because "\x1cb"
    // would be read as one longer hex escape.
    EXPECT_TRUE(Regex("a # \\s [ comment\n \\s b", rx::VERBOSE)
                    .search("a\x1c"
                            "b"));

    const Regex d("(\\d+)");
    const auto m = d.search("共１２件");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(1), "１２");
    EXPECT_TRUE(Regex("^\\d$").search("٣"));
    EXPECT_FALSE(Regex("^\\d$").search("二"));
}

TEST(Regex, FlagsAndAnchors) {
    EXPECT_TRUE(Regex("abc", rx::ICASE).search("xABCx"));
    EXPECT_FALSE(Regex("abc").search("ABC"));
    // Only LF ends a line, so the CR stays in the second match. Nothing comes after the last LF
    // because .+ needs at least one character.
    EXPECT_EQ(texts(Regex("^.+$", rx::MULTILINE).find_all("一\n二\r\n")), (Strings{"一", "二\r"}));
    EXPECT_FALSE(Regex("a.b").search("a\nb"));
    EXPECT_TRUE(Regex("a.b", rx::DOTALL).search("a\nb"));
    EXPECT_TRUE(Regex("a.b").search("a\rb"));  // only LF is a newline
    EXPECT_TRUE(Regex("a  b # spaces ignored", rx::VERBOSE).search("ab"));
    EXPECT_EQ(Regex("^", rx::MULTILINE).sub("a\nb\n", ">"), ">a\n>b\n>");  // also after a final newline

    const Regex r("(\\d+)(元)?");
    EXPECT_TRUE(r.match("12元起"));
    EXPECT_FALSE(r.match("约12元"));
    EXPECT_FALSE(r.fullmatch("12元起"));
    const auto f = r.fullmatch("12");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->has(2));
    EXPECT_EQ(f->str(2), "");
    EXPECT_TRUE(Regex("a|ab").fullmatch("ab"));  // backtracks into the longer branch

    // Offset 3 is just past the first 价, which takes three bytes. The match therefore starts at
    // byte 4, and its digit is byte 7, ending at 8.
    const auto m = Regex("价(\\d)").search("价1价2", 3);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start(), 4u);  // byte offsets
    EXPECT_EQ(m->end(1), 8u);
    // The caret stays tied to the start of the subject, not to the offset, so the 价 standing at
    // byte 3 is no match.
    EXPECT_FALSE(Regex("^价").search("价价", 3));
    const auto inside = Regex(".").search("价b", 1);  // an offset inside a character starts at the next one
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->str(), "b");
}

// An empty match may directly follow a non-empty one, and the scan then moves on by a whole
// character. For x* over "中x文" that gives an empty match at 0, "x" at 3, and empty ones at 4 and
// 7. After an empty match the same position is tried again for a longer one, which is how \b|a
// still yields "a".
TEST(Regex, FindAllSemanticsIncludingEmptyMatches) {
    struct Case {
        const char* pattern;
        const char* subject;
        Strings want;
    } cases[] = {
        {"x*", "中x文", {"", "x", "", ""}},     {"", "中文", {"", "", ""}}, {"\\b|a", "a", {"", "a", ""}},
        {"\\d+", "1个2个３", {"1", "2", "３"}}, {"无", "有", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(Regex(c.pattern).find_all(c.subject)), c.want) << c.pattern;

    // Both spellings of a named group work. A group that took no part and a name the pattern lacks
    // both read as an empty string.
    const auto ms = Regex("(?P<n>\\d+)(?<u>秒)?").find_all("3秒 5");
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0].named("n"), "3");
    EXPECT_EQ(ms[0].named("u"), "秒");
    EXPECT_EQ(ms[1].named("u"), "");
    EXPECT_EQ(ms[1].named("missing"), "");
    EXPECT_EQ(ms[1].start(), 5u);
}

// A count or maxsplit of 0 means no limit. In "abxd" the x and the empty match right after it are
// replaced separately, hence the two dashes before d.
TEST(Regex, SubAndSplit) {
    struct SubCase {
        const char* pattern;
        const char* subject;
        const char* repl;
        size_t count;
        const char* want;
    } subs[] = {
        {"(\\w+) (\\w+)", "你好 世界", "\\2 \\1 \\g<0>\\\\", 0, "世界 你好 你好 世界\\"},
        {"x*", "abxd", "-", 0, "-a-b--d-"},
        {"", "中文", "-", 0, "-中-文-"},
        {"a", "aaaa", "b", 2, "bbaa"},
        {"(?P<y>\\d{4})-(\\d\\d)", "2024-05", "\\g<2>/\\g<y>", 0, "05/2024"},
        {"(a)|b", "ab", "[\\1]", 0, "[a][]"},  // unmatched group gives nothing
        {"\\s+", "a \x1c\n b", "\\n", 0, "a\nb"},
        {"(b)", "abc", "\\1\\101\\1010\\351", 0,
         "abAA0\xc3\xa9"
         "c"},  // three octal digits are a character
    };
    for (const auto& c : subs)
        EXPECT_EQ(Regex(c.pattern).sub(c.subject, c.repl, c.count), c.want) << c.pattern << " -> " << c.repl;
    // Each template fails for its own reason: a group number or name the pattern lacks, an unknown
    // escape, a lone backslash at the end, or an octal value of 256, one above the largest
    // accepted.
    for (const char* bad : {"\\2", "\\g<9>", "\\g<nope>", "\\q", "x\\", "\\400"})
        EXPECT_THROW(Regex("(a)").sub("a", bad), RegexError) << bad;

    EXPECT_EQ(Regex("\\d").sub_fn(
                  "a1b22", [](const Match& m) { return "<" + m.str() + ">"; }, 2),
              "a<1>b<2>2");

    // Captured separators land between the pieces, and a group that took no part still holds its
    // place as an empty string. So "a,b;c" gives two extra entries per cut, and a caller can count
    // on a fixed stride.
    struct SplitCase {
        const char* pattern;
        const char* subject;
        size_t maxsplit;
        Strings want;
    } splits[] = {
        {"\\s+", "\xe3\x80\x80甲 乙\x1c丙 ", 0, {"", "甲", "乙", "丙", ""}},
        {"(,)|(;)", "a,b;c", 0, {"a", ",", "", "b", "", ";", "c"}},
        {"x*", "axbc", 0, {"", "a", "", "b", "c", ""}},
        {"[，,]", "一，二,三，四", 2, {"一", "二", "三，四"}},
        {"无", "原文", 0, {"原文"}},
    };
    for (const auto& c : splits) EXPECT_EQ(Regex(c.pattern).split(c.subject, c.maxsplit), c.want) << c.pattern;
}

TEST(Regex, ErrorsEscapeAndSharedUse) {
    try {
        Regex bad("ab(c");
        FAIL() << "no error";
    } catch (const RegexError& e) {
        EXPECT_NE(std::string(e.what()).find("ab(c"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("4"), std::string::npos) << e.what();  // offset in the caller's pattern
    }
    EXPECT_THROW(Regex("\\s(?<=a+)"), RegexError);
    EXPECT_THROW(Regex("[z-a]"), RegexError);

    // The space and the # are special only in verbose mode, which is why the same escaped text is
    // tried with and without that flag.
    const std::string lit = "a.b*c(1)[中]?{2}|$^\\ #";
    EXPECT_TRUE(Regex(rx::escape(lit)).fullmatch(lit));
    EXPECT_TRUE(Regex(rx::escape(lit), rx::VERBOSE).fullmatch(lit));
    EXPECT_FALSE(Regex(rx::escape("a.b")).search("axb"));

    // Invalid UTF-8 in a subject is matched as its lossy decoding instead of failing.
    EXPECT_EQ(Regex("b").sub("a\xff"
                             "b",
                             "c"),
              "a\xef\xbf\xbd"
              "c");

    // A long subject must not exhaust the matcher's stack.
    const std::string big(1 << 18, 'a');
    EXPECT_TRUE(Regex("^(a|b)*$").search(big));

    // One compiled Regex serves four threads at once. Each thread writes only its own slot of ok,
    // so no lock is needed, and the slots are read after every join.
    const Regex shared("(\\d+)件");
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string s = "第" + std::to_string(i) + "件";
                const auto m = shared.search(s);
                if (m && m->str(1) == std::to_string(i)) ++ok[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int n : ok) EXPECT_EQ(n, 2000);
}

// The budget counts the calling thread's CPU time, so the tests do too: a
// busy machine must not fail them. Work outside the budget (the scan's own
// copies, the allocator) costs more CPU in an instrumented build.
double cpu_seconds() {
    // This clock belongs to the calling thread, so only the difference of two readings taken on
    // one thread means anything.
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Hostile patterns and subjects end in RegexBudgetError within the budget,
// never in a hang or an unbounded heap; ordinary large scans still work.
TEST(RegexBudget, RunawayMatchesFailFastAndBounded) {
    rx::WorkBudget budget(0.5);
    // From each start the group runs up to the x, finds no c and backs off again, roughly
    // 200000²/2 steps in all before the real match at the very end.
    const std::string as = std::string(200000, 'a') + "xc";  // quadratic over start positions
    // The final b defeats the $, and 40 letters can be cut into groups in 2^39 ways, all of which
    // a plain backtracker would try.
    const std::string nested = std::string(40, 'a') + "b";   // exponential backtracking
    struct Case {
        const char* pattern;
        const std::string* subject;
        const char* op;
    };
    const Case cases[] = {
        {"(a|b)*c", &as, "find_all"},
        {"(a|b)*c", &as, "sub"},
        {"(a+)+$", &nested, "search"},
        {"(a+)+$", &nested, "fullmatch"},
    };
    for (const auto& c : cases) {
        Regex re(c.pattern);
        const double t0 = cpu_seconds();
        const std::string op = c.op;
        try {
            if (op == "find_all") re.find_all(*c.subject);
            if (op == "sub") re.sub(*c.subject, "-");
            if (op == "search") re.search(*c.subject);
            if (op == "fullmatch") re.fullmatch(*c.subject);
            ADD_FAILURE() << c.pattern << " " << op << ": no budget error";
        } catch (const rx::RegexBudgetError& e) {
            EXPECT_NE(std::string(e.what()).find(c.pattern), std::string::npos);
        }
        // Checked after the catch, so it covers both outcomes. The limit is well above the 0.5
        // budget to leave room for work the budget does not count.
        EXPECT_LT(cpu_seconds() - t0, 3.0 * build_slowness()) << c.pattern << " " << op;
    }
}

TEST(RegexBudget, LargeOrdinaryScansStayWithinIt) {
    // Each 18-byte chunk holds three words, so 4 MB makes about 233,000 chunks and 699,000 pieces,
    // comfortably over the 600,000 asked for below.
    std::string csv;
    while (csv.size() < (4u << 20)) csv += "word, other  more,";
    const auto parts = Regex("(?:\\s|,)+").split(csv);
    EXPECT_GT(parts.size(), 600000u);
    EXPECT_EQ(parts[0], "word");

    // One separator 4 MB long: split whole or refused, in bounded time and memory.
    const std::string spaces(4 << 20, ' ');
    rx::WorkBudget budget(0.5);
    // The figure compared is the peak of the whole process, so the difference shows only growth
    // beyond what earlier work already reached.
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const double t0 = cpu_seconds();
    // Either outcome passes: two empty pieces around the one separator, or a refusal by the
    // budget. Any other exception fails the test.
    try {
        EXPECT_EQ(Regex("(?:\\s|,)+").split(spaces), (Strings{"", ""}));
    } catch (const rx::RegexBudgetError&) {
    }
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(cpu_seconds() - t0, 4.0 * build_slowness());
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 400 * 1024);  // KiB
    // Leading verbs keep their place in front of the budget's own hook.
    EXPECT_EQ(Regex("(*UCP)\\d+").find_all("a1b22").size(), 2u);
    EXPECT_THROW(Regex("(a"), RegexError);
}
