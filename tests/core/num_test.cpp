/*
 * Checks number formatting, rounding and parsing with tables of inputs and expected results. Most
 * doubles are compared as text through num::repr, because == treats -0.0 and 0.0 as equal and
 * finds NaN unequal to itself. The rounding and float-parsing tests therefore rest on the repr
 * table: an error there shows up in them too. The locale test changes the calling thread's numeric
 * locale and puts it back before it asserts anything.
 */
#include <gtest/gtest.h>

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/num.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// The text carries just enough digits to read back as the same double. 0.1 + 0.2 is not the double
// nearest to 0.3, so it needs all 17 digits, while 0.125 needs three. Whole values keep a trailing
// ".0", and exponents have a sign and at least two digits.
TEST(NumRepr, ShortestRoundTripWithPlacementRules) {
    struct Case {
        double x;
        const char* want;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {30.0, "30.0"},
        {6.0, "6.0"},
        {3.5, "3.5"},
        {0.125, "0.125"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3, "0.3333333333333333"},
        // exponent form below 1e-4 and from 1e16 upward
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {1e-06, "1e-06"},
        {-2.5e-05, "-2.5e-05"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {12345678901234567890.0, "1.2345678901234567e+19"},
        {123456789.125, "123456789.125"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {kNaN, "nan"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(num::repr(c.x), c.want) << c.want;
}

// Ties are judged on the stored binary value, not on the decimal text in the source. 0.375 is
// stored exactly, so two digits is a real tie between 0.37 and 0.38, and the even 8 wins. With -2
// digits, 1250.0 lies midway between 1200 and 1300 and goes to 1200, as 12 is even. Extreme digit
// counts must not overflow on the way: 400 returns the input unchanged, -400 gives zero.
TEST(NumRound, NearestToExactBinaryValueTiesToEven) {
    // Compared through repr so the sign of zero counts too.
    struct Case {
        double x;
        int n;
        const char* want;
    } cases[] = {
        {2.675, 2, "2.67"},  // binary value lies just below the tie
        {-2.675, 2, "-2.67"},
        {0.125, 2, "0.12"},  // exact tie, even digit kept
        {0.375, 2, "0.38"},
        {1.0005, 3, "1.0"},
        {0.5, 0, "0.0"},
        {1.5, 0, "2.0"},
        {2.5, 0, "2.0"},
        {-0.5, 0, "-0.0"},
        {-0.001, 2, "-0.0"},
        {0.1, 20, "0.1"},
        {123.456, 400, "123.456"},
        {1.23456e-300, 305, "1.23456e-300"},
        // negative digit counts round to tens, hundreds, ...
        {1234.5, -1, "1230.0"},
        {1235.0, -1, "1240.0"},
        {1225.0, -2, "1200.0"},
        {1250.0, -2, "1200.0"},
        {1350.0, -2, "1400.0"},
        {1250.0000001, -2, "1300.0"},  // the fraction breaks the tie
        {5.0, -1, "0.0"},
        {-5.0, -1, "-0.0"},
        {-15.0, -1, "-20.0"},
        {999.0, -1, "1000.0"},
        {1e300, -300, "1e+300"},
        {5.0, -400, "0.0"},
        {kInf, 2, "inf"},
        {-kInf, -2, "-inf"},
        {kNaN, 3, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(num::repr(num::round_to(c.x, c.n)), c.want) << c.x << " to " << c.n;
}

// 1e15 + 0.5 is still exact in a double, so it is a true tie and goes down to the even
// 1000000000000000.
TEST(NumRound, ToIntegerTiesToEvenAndRejectsNonFinite) {
    struct Case {
        double x;
        long long want;
    } cases[] = {{0.5, 0},
                 {1.5, 2},
                 {2.5, 2},
                 {3.5, 4},
                 {-2.5, -2},
                 {-3.5, -4},
                 {2.4999999999999996, 2},
                 {-0.4, 0},
                 {1e15 + 0.5, 1000000000000000}};
    for (const auto& c : cases) EXPECT_EQ(num::round_int(c.x), c.want) << c.x;
    // NaN and out-of-range values raise different exception types; infinity counts as out of
    // range, like 1e19, which exceeds the 64-bit maximum of about 9.22e18.
    EXPECT_THROW(num::round_int(kNaN), std::domain_error);
    EXPECT_THROW(num::round_int(kInf), std::overflow_error);
    EXPECT_THROW(num::round_int(1e19), std::overflow_error);
}

// Unlike repr, trailing zeros are kept and no exponent appears, even for 1e20. A negative value
// that rounds to zero keeps its sign: -0.001 gives "-0.00".
TEST(NumFixed, PrintfStyleWithExactTies) {
    struct Case {
        double x;
        int n;
        const char* want;
    } cases[] = {
        {2.675, 2, "2.67"}, {0.125, 2, "0.12"}, {0.375, 2, "0.38"}, {-0.001, 2, "-0.00"},
        {0.5, 0, "0"},      {1.5, 0, "2"},      {-0.0, 1, "-0.0"},  {1e20, 1, "100000000000000000000.0"},
        {3.0, 3, "3.000"},  {kNaN, 2, "nan"},   {-kInf, 1, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(num::fixed(c.x, c.n), c.want) << c.want;
    // "0." plus 60 decimals makes 62 characters.
    EXPECT_EQ(num::fixed(0.1, 60).size(), 62u);  // long output is not cut off
}

TEST(NumFixed, DecimalCommaLocaleChangesNothing) {
    // A process locale with a decimal comma must not leak into stored numbers
    // ("2,67" read back would give 2.0). Build such a locale for this test.
    plinvar::testing::TempDir dir("plinvar-locale");
    // The command's exit status is ignored, since newlocale below shows whether a usable locale
    // came out of it.
    const std::string cmd = "localedef -c -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    locale_t comma;
    {
        plinvar::testing::ScopedEnv env;
        // LOCPATH tells the C library where to look for compiled locales, so it must be set before
        // newlocale resolves the name.
        env.set("LOCPATH", dir.path().string());
        comma = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
    }
    // Skipping here leaves nothing to undo, because the thread's locale has not been switched yet.
    if (!comma) GTEST_SKIP() << "no decimal-comma locale could be built here";

    // uselocale affects this thread only and returns the previous locale, which is kept for
    // restoring.
    locale_t before = uselocale(comma);
    const std::string fixed = num::fixed(2.5, 2), repr = num::repr(num::round_to(2.675, 2));
    // 1250.5 lies above the midpoint and goes to 1300. If the fraction were lost at a comma, 1250
    // would be a tie and give 1200.
    const std::string rounded_tens = num::repr(num::round_to(1250.5, -2));
    const auto parsed = num::parse_float("1.25");
    // The old locale goes back first: freeing one that is still in use is undefined.
    uselocale(before);
    freelocale(comma);
    EXPECT_EQ(fixed, "2.50");
    EXPECT_EQ(repr, "2.67");
    EXPECT_EQ(rounded_tens, "1300.0");
    EXPECT_EQ(parsed, std::optional<double>(1.25));
}

// Underscores may stand only between two digits. Magnitudes too large become infinity and those
// too small become zero, rather than being rejected. Some literals are split in two because a \x
// escape would otherwise swallow the digit that follows.
TEST(NumParse, FloatAcceptsWhatTheReferenceReaderAccepts) {
    struct Case {
        const char* in;
        const char* want;  // repr of the result, nullptr for rejected text
    } cases[] = {
        {"3.5", "3.5"},
        {" 3.5\n", "3.5"},
        {"\u3000 2.5\u00a0", "2.5"},
        {"\u00857\u2028", "7.0"},
        {"\v7\f", "7.0"},
        {"1_000.5", "1000.5"},
        {"1e1_0", "10000000000.0"},
        {"1.", "1.0"},
        {"-.5", "-0.5"},
        {"+1.5", "1.5"},
        {"1E-5", "1e-05"},
        {"-0", "-0.0"},
        {"nan", "nan"},
        {"-NaN", "nan"},
        {"INF", "inf"},
        {"-Infinity", "-inf"},
        {"infinity ", "inf"},
        {"1e400", "inf"},
        {"-1e400", "-inf"},
        {"1e-400", "0.0"},
        {"\uff11.\uff15", "1.5"},  // full-width digits
        {"\u0663.\u0665", "3.5"},  // Arabic-Indic digits
        {"\u200b1", nullptr},      // zero-width space is not white space
        {"\ufeff1", nullptr},
        {"\x1c"
         "7",
         nullptr},  // nor are the ASCII separators
        {"1__0", nullptr},
        {"_1", nullptr},
        {"1_", nullptr},
        {"1_.5", nullptr},
        {"1._5", nullptr},
        {".", nullptr},
        {"e5", nullptr},
        {"1e", nullptr},
        {"1e+", nullptr},
        {"infinit", nullptr},
        {"0x10", nullptr},
        {"1,5", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"1 2", nullptr},
        {"- 5", nullptr},
        {"12abc", nullptr},
        {"\xff"
         "1",
         nullptr},
    };
    for (const auto& c : cases) {
        auto got = num::parse_float(c.in);
        if (c.want == nullptr) {
            // The message is built only when the check fails, so *got has a value whenever it is
            // read.
            EXPECT_FALSE(got.has_value()) << '"' << c.in << "\" gave " << *got;
        } else {
            // ASSERT leaves the test here, which keeps the next line from reading an empty
            // optional.
            ASSERT_TRUE(got.has_value()) << '"' << c.in << '"';
            EXPECT_EQ(num::repr(*got), c.want) << '"' << c.in << '"';
        }
    }
}

// Out-of-range text is refused, unlike in parse_float, and leading zeros do not mean octal. The
// minimum is accepted although its digits without the sign exceed the maximum by one.
TEST(NumParse, IntAcceptsDecimalDigitsOnly) {
    struct Case {
        const char* in;
        std::optional<long long> want;
    } cases[] = {
        {"42", 42},
        {" 1_000 ", 1000},
        {"\u0663_0", 30},
        {"+5", 5},
        {"-5", -5},
        {"-0", 0},
        {"007", 7},
        {"0_7", 7},
        {"\uff15", 5},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"9223372036854775808", std::nullopt},  // beyond 64 bits
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"1__0", std::nullopt},
        {"- 5", std::nullopt},
        {"", std::nullopt},
        {"nan", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(num::parse_int(c.in), c.want) << '"' << c.in << '"';
}
