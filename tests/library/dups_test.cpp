// Duplicate versions of one ad and the similarity of their scripts.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/num.hpp"
#include "core/text.hpp"
#include "library/library.hpp"
#include "library_fixture.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::library {
namespace {

using testing::put_file;
using testing::TempDir;

// n distinct characters starting at `from`.
std::string distinct(std::size_t n, char32_t from = U'一') {
    // Built from code points, so n counts characters and not UTF-8 bytes. Calls with the same
    // start share a prefix: distinct(45) is the beginning of distinct(50).
    std::u32string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(from + static_cast<char32_t>(i));
    return text::from_u32(s);
}

// The ratio as plainly as it can be written: brute-force longest block.
double slow_ratio(const std::u32string& a, const std::u32string& b) {
    // Only b is counted, so swapping the two texts can change the ratio.
    std::map<char32_t, std::size_t> counts;
    for (char32_t c : b) ++counts[c];
    // The rule starts at 200 characters in b. At 250 the limit is 250 / 100 + 1 = 3 in whole
    // numbers, so a character is popular from its fourth use.
    auto popular = [&](char32_t c) { return b.size() >= 200 && counts[c] > b.size() / 100 + 1; };
    std::size_t matched = 0;
    // A std::function, because the lambda has to call itself by name.
    std::function<void(std::size_t, std::size_t, std::size_t, std::size_t)> walk =
        [&](std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
            std::size_t bi = 0, bj = 0, bk = 0;
            for (std::size_t i = alo; i < ahi; ++i)
                for (std::size_t j = blo; j < bhi; ++j) {
                    // A block found at this stage can't contain a popular character. Those are
                    // only added afterwards, when the best block is grown at both ends.
                    std::size_t k = 0;
                    while (i + k < ahi && j + k < bhi && a[i + k] == b[j + k] && !popular(b[j + k])) ++k;
                    // The strict comparison keeps the earliest of equally long blocks, first in a
                    // and then in b. For "qabcdxyzabcd" against "abcdqxyz" the first "abcd" wins,
                    // which leaves "xyz" to match on the right: 7 characters, ratio 14 / 20. The
                    // later "abcd" would leave nothing more to match.
                    if (k > bk) bi = i, bj = j, bk = k;
                }
            // With no block to start from, the range counts as unmatched even if both sides share
            // popular characters. This also ends the recursion.
            if (bk == 0) return;
            while (bi > alo && bj > blo && a[bi - 1] == b[bj - 1]) --bi, --bj, ++bk;
            while (bi + bk < ahi && bj + bk < bhi && a[bi + bk] == b[bj + bk]) ++bk;
            // Counted after growing, so popular characters next to a block are included. "甲的的的的乙"
            // starts from 甲 alone and grows over the four 的 to 5 matched characters.
            matched += bk;
            // Both calls leave out the block just matched, so the ranges shrink and matches keep
            // the same order in both texts.
            walk(alo, bi, blo, bj);
            walk(bi + bk, ahi, bj + bk, bhi);
        };
    walk(0, a.size(), 0, b.size());
    // Two empty texts count as equal, which also avoids dividing 0 by 0. Otherwise "abxcd" against
    // "abcd" matches "ab" and "cd", giving 2 * 4 / 9.
    return a.size() + b.size() == 0 ? 1.0
                                    : 2.0 * static_cast<double>(matched) / static_cast<double>(a.size() + b.size());
}

TEST(Similarity, MatchesThePlainDefinition) {
    // The fifty single characters are each used once, so they can start blocks that then grow over
    // 的. That is why this text still scores 1.0 against itself.
    const std::string popular250 = [] {
        std::string s;
        for (int i = 0; i < 50; ++i) s += "的的的的" + distinct(1, U'甲' + static_cast<char32_t>(i));
        return s;
    }();  // 250 characters, "的" 200 times
    struct Case {
        std::string a, b;
        double ratio;  // < 0: only cross-checked
    };
    const Case cases[] = {
        {"", "", 1.0},
        {"abcd", "", 0.0},
        {"abcd", "abcd", 1.0},
        {"abxcd", "abcd", 8.0 / 9},
        {popular250, popular250, 1.0},
        {std::string(250, 'x'), std::string(250, 'x'), 0.0},  // only popular characters in common
        {"的的的的的", popular250, 0.0},
        {"甲的的的的乙", popular250, -1},  // blocks grow over popular characters
        {"qabcdxyzabcd", "abcdqxyz", -1},  // earliest longest block decides the split
        {"xyzabcabc", "abcxyz", -1},
    };
    for (const auto& c : cases) {
        const double want = slow_ratio(text::to_u32(c.a), text::to_u32(c.b));
        EXPECT_DOUBLE_EQ(similarity(c.a, c.b), want) << c.a << " | " << c.b;
        if (c.ratio >= 0) {
            EXPECT_DOUBLE_EQ(similarity(c.a, c.b), c.ratio) << c.a << " | " << c.b;
        }
    }
    // Random texts over a small alphabet, short and long (popular rule on).
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        // Lengths run from 20 to 259, on both sides of the 200 limit. With 12 letters, each
        // appears about 17 times in 200 characters, far above the popular limit of 3. The fixed
        // seed repeats the same texts on every run.
        const std::size_t la = 20 + rng() % 240, lb = 20 + rng() % 240;
        std::u32string a, b;
        for (std::size_t i = 0; i < la; ++i) a.push_back(U'a' + rng() % 12);
        for (std::size_t i = 0; i < lb; ++i) b.push_back(U'a' + rng() % 12);
        EXPECT_DOUBLE_EQ(similarity(text::from_u32(a), text::from_u32(b)), slow_ratio(a, b)) << round;
    }
}

// Builds a spec whose script is cut in two by characters, so no UTF-8 sequence is broken. The line
// between the halves has no text and must add nothing to the joined script.
json::Value version(const std::string& script, double duration, const std::string& name, const std::string& path = "") {
    json::Value lines = json::Value::array();
    // Split across lines to show they are joined with nothing between them.
    const auto u = text::to_u32(script);
    lines.push_back({{"text", text::from_u32(u.substr(0, u.size() / 2))}});
    lines.push_back({{"chars", 3}});
    lines.push_back({{"text", text::from_u32(u.substr(u.size() / 2))}});
    json::Value spec = {{"name", name}, {"script", lines}};
    // A duration of 0 leaves the key out, which is how the cases below express an unknown length.
    if (duration > 0) spec["duration"] = duration;
    if (!path.empty()) spec["path"] = path;
    return spec;
}

// These specs have no watermark, and none has a file behind it, so the earlier one of a pair is
// kept and the rows read {0, 1, ratio}.
TEST(Duplicates, ThresholdsAndPairOrder) {
    const std::string base50 = distinct(50);
    const std::string close50 = distinct(45) + distinct(5, U'가');  // 45 of 50 shared: exactly 0.9
    const std::string under = distinct(40) + distinct(4, U'가');    // against 45: 80 / 89 < 0.9
    const std::string base64 = distinct(64), close64 = distinct(60) + distinct(4, U'가');  // 0.9375
    struct Case {
        const char* label;
        std::vector<json::Value> specs;
        std::vector<DupRow> rows;
    };
    // Indexes refer to the list as passed in: the spec without a script still holds place 0, so
    // the pair behind it is {1, 2}. Three equal versions give all three pairs, not one group. The
    // ratio in a row is rounded to three places, so 2 * 60 / 128 = 0.9375 appears as 0.938.
    const Case cases[] = {
        {"empty list", {}, {}},
        {"39 characters never take part", {version(distinct(39), 10, "a"), version(distinct(39), 10, "b")}, {}},
        {"40 characters do", {version(distinct(40), 10, "a"), version(distinct(40), 10, "b")}, {{0, 1, 1.0}}},
        {"no script",
         {json::Value{{"duration", 10}}, version(base50, 10, "b"), version(base50, 10, "c")},
         {{1, 2, 1.0}}},
        {"9 and 10 s compared", {version(base50, 9, "a"), version(base50, 10, "b")}, {{0, 1, 1.0}}},
        {"10 and 11.2 s not", {version(base50, 10, "a"), version(base50, 11.2, "b")}, {}},
        {"no duration never paired", {version(base50, 0, "a"), version(base50, 10, "b")}, {}},
        {"exactly 0.9 counts", {version(base50, 10, "a"), version(close50, 10, "b")}, {{0, 1, 0.9}}},
        {"just under 0.9 does not", {version(distinct(45), 10, "a"), version(under, 10, "b")}, {}},
        {"0.9375 shows as 0.938", {version(base64, 10, "a"), version(close64, 10, "b")}, {{0, 1, 0.938}}},
        {"three versions in pair order",
         {version(base50, 10, "v1"), version(base50, 10, "v2"), version(base50, 10, "v3")},
         {{0, 1, 1.0}, {0, 2, 1.0}, {1, 2, 1.0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(find_duplicates(c.specs), c.rows) << c.label;
    // Confirms that the refused pair fell just short of the threshold and was not dropped for its
    // length or duration.
    EXPECT_NEAR(similarity(distinct(45), under), 0.899, 0.001);
}

// A platform name near the end of the script decides first, then the larger file, and a tie goes
// to a.
TEST(Duplicates, WhichVersionToKeep) {
    TempDir dir;
    const auto small = put_file(dir / "small.mp4", "s");
    const auto large = put_file(dir / "large.mp4", std::string(100, 'l'));
    const auto not_media = put_file(dir / "large.txt", std::string(500, 'l'));
    const std::string body = distinct(40);
    struct Case {
        const char* label;
        std::string ta, tb;
        std::string pa, pb;  // paths
        bool keep_a;
    };
    // In the first case a has the larger file and still loses, because only its text ends in a
    // platform name. When both texts are marked the names cancel out and size decides. A missing
    // file and a file that isn't media both count as 0 bytes, so the 500 byte text file loses to a
    // 1 byte video.
    const Case cases[] = {
        {"watermark on a: b kept even if smaller", body + "抖音", body, large.string(), small.string(), false},
        {"watermark on b", body, body + "谢谢观看快手", small.string(), large.string(), true},
        {"both marked: the larger file", body + "抖音", body + "小红书", small.string(), large.string(), false},
        {"视频号 two from the end counts", body + "视频号啊啊", body, large.string(), small.string(), false},
        {"a name starting 13 from the end does not", body + "视频号" + distinct(10, U'가'), body, small.string(),
         large.string(), false},
        {"equal sizes keep a", body, body, small.string(), small.string(), true},
        {"neither file exists: a", body, body, "", (dir / "gone.mp4").string(), true},
        {"not a media file counts 0", body, body, small.string(), not_media.string(), true},
    };
    for (const auto& c : cases) {
        json::Value a = {{"path", c.pa}}, b = {{"path", c.pb}};
        EXPECT_EQ(_prefer_a(a, c.ta, b, c.tb), c.keep_a) << c.label;
    }
    // The name must begin within the last 12 characters: 3 + 9 = 12 counts, 3 + 10 = 13 doesn't.
    EXPECT_EQ(tainted("视频号" + distinct(9)), 1);   // begins 12 from the end
    EXPECT_EQ(tainted("视频号" + distinct(10)), 0);  // begins 13 from the end
    // A text shorter than that window is searched whole.
    EXPECT_EQ(tainted("抖音"), 1);

    // Through the pair loop: the rows name the very specs passed in.
    const std::vector<json::Value> specs = {version(body + "抖音", 10, "marked", large.string()),
                                            version(body + "啊啊", 10, "clean", small.string())};
    const auto rows = find_duplicates(specs);
    ASSERT_EQ(rows.size(), 1u);
    // The texts share 40 of 42 characters, 80 / 84 or about 0.95, so they pair up. The kept index
    // is the later one here, so don't assume that keep is below drop.
    EXPECT_EQ(specs[rows[0].keep]["name"], "clean");
    EXPECT_EQ(specs[rows[0].drop]["name"], "marked");
    EXPECT_EQ(_size_of(json::Value{{"path", large.string()}}), 100u);
    EXPECT_EQ(_size_of(json::Value{{"path", not_media.string()}}), 0u);
}

}  // namespace
}  // namespace plinvar::library
