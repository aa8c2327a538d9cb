// Stable cuts, aspect, pace, slug and the transition rule.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "reference/reference.hpp"
#include "support/wait_limit.hpp"

using namespace plinvar;
using reference::Tools;

namespace {

// A detector answering from a table by threshold; a missing row is a failed pass.
Tools fake_detector(std::map<double, std::vector<double>> runs) {
    Tools t;
    // The map is captured by value, so the returned Tools does not depend on the argument. The
    // lookup needs the exact double: the keys must be the very thresholds the detector asks for
    // (0.2, 0.12, 0.08, 0.05, 0.03), because a near value counts as a missing row.
    t.detect = [runs](const std::string&, double th) {
        auto it = runs.find(th);
        if (it == runs.end()) throw std::runtime_error("pass failed");
        return it->second;
    };
    return t;
}

// Builds n cuts one second apart. The count is what the vote compares, while `first` marks the
// pass a list came from: cuts(3, 1.5) is 1.5, 2.5, 3.5, so it ties with cuts(3) in the vote yet
// can be told apart in the result.
std::vector<double> cuts(int n, double first = 1.0) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(first + i);
    return v;
}

}  // namespace

TEST(StableCuts, VoteTable) {
    struct Case {
        const char* name;
        std::map<double, std::vector<double>> runs;
        std::vector<double> want_cuts;
        double want_conf;
        std::string want_line;  // "" = no line
    };
    // Passes vote by number of cuts, and confidence is votes over successful passes. In the 3 vs 7
    // tie the counts are 3, 3, 5, 7, 7: the smaller count wins with 2/5 = 0.4, and the list comes
    // from 0.12, the lowest threshold that found three cuts. The logged segment count is one more
    // than the cut count.
    const std::vector<Case> cases{
        {"all fail", {}, {}, 0.0, ""},
        {"3 of 5 agree, two failed",
         {{0.2, cuts(2)}, {0.08, cuts(2, 1.1)}, {0.03, cuts(2, 1.2)}},
         cuts(2, 1.2),
         1.0,
         "    镜头切分：3 段（3/3 个灵敏度一致，置信度 1.0）"},
        {"all different: fewest cuts",
         {{0.2, cuts(3)}, {0.12, cuts(5)}, {0.08, cuts(1)}, {0.05, cuts(7)}, {0.03, cuts(9)}},
         cuts(1),
         0.2,
         "    镜头切分：2 段（1/5 个灵敏度一致，置信度 0.2）"},
        {"3 vs 7 tie: fewer cuts, most sensitive list",
         {{0.2, cuts(3)}, {0.12, cuts(3, 1.5)}, {0.08, cuts(5)}, {0.05, cuts(7)}, {0.03, cuts(7)}},
         cuts(3, 1.5),
         0.4,
         "    镜头切分：4 段（2/5 个灵敏度一致，置信度 0.4）"},
        {"worked example",
         {{0.2, cuts(3)}, {0.12, cuts(5)}, {0.08, cuts(5, 1.3)}, {0.05, cuts(7)}, {0.03, cuts(9)}},
         cuts(5, 1.3),
         0.4,
         "    镜头切分：6 段（2/5 个灵敏度一致，置信度 0.4）"},
        {"no cuts anywhere",
         {{0.2, {}}, {0.12, {}}, {0.08, {}}, {0.05, {}}, {0.03, {}}},
         {},
         1.0,
         "    镜头切分：1 段（5/5 个灵敏度一致，置信度 1.0）"},
        {"three successful, 1 of 3",
         {{0.2, cuts(1)}, {0.12, cuts(2)}, {0.08, cuts(3)}},
         cuts(1),
         0.33,
         "    镜头切分：2 段（1/3 个灵敏度一致，置信度 0.33）"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        auto [got, conf] = reference::detect_scenes_stable(
            "x.mp4", [&](const std::string& l) { lines.push_back(l); }, fake_detector(c.runs));
        EXPECT_EQ(got, c.want_cuts) << c.name;
        EXPECT_DOUBLE_EQ(conf, c.want_conf) << c.name;
        if (c.want_line.empty()) {
            // When every pass fails there is no vote to report, so the log must stay silent,
            // unlike an agreed "no cuts", which logs one segment.
            EXPECT_TRUE(lines.empty()) << c.name;
        } else
            EXPECT_EQ(lines, std::vector<std::string>{c.want_line}) << c.name;
    }
}

TEST(StableCuts, PassesRunSideBySideButVoteInLadderOrder) {
    // Slow high thresholds finishing last must not change the result. They
    // wait for a low one to finish, not for a fixed time: a slow build starts
    // threads later than any short sleep.
    Tools t;
    // Guards `order`, which the passes append to from several threads.
    std::mutex mu;
    std::vector<double> order;
    t.detect = [&](const std::string&, double th) {
        if (th >= 0.12) {
            // The lock lives inside the predicate and is released after each check. Holding it
            // across the wait would keep the low pass from recording itself, and the wait could
            // not end through it.
            plinvar::testing::wait_until([&] {
                std::lock_guard lock(mu);
                return !order.empty();
            });
        }
        std::lock_guard lock(mu);
        order.push_back(th);
        // Both groups find two cuts, so all five passes agree. The different first cut, 1.0 or
        // 1.4, shows which pass supplied the list.
        return th >= 0.12 ? cuts(2) : cuts(2, 1.4);
    };
    // The passes at 0.2 and 0.12 block until a lower one has finished, so a third thread is the
    // least this test needs. Five let every pass start at once.
    t.workers = 5;
    auto [got, conf] = reference::detect_scenes_stable("x.mp4", {}, t);
    EXPECT_EQ(got, cuts(2, 1.4));  // 0.03, the most sensitive of the five
    EXPECT_DOUBLE_EQ(conf, 1.0);
    EXPECT_NE(order.front(), 0.2);  // they really overlapped
}

TEST(AspectPaceSlug, Tables) {
    // The nearest ratio wins: 1400x1000 is 1.4, which is 0.378 from 16:9 but 0.4 from 1:1.
    // 672x1024 is 0.65625, exactly 0.09375 from both 9:16 and 3:4. A zero side gives 9:16 instead
    // of a division.
    const std::vector<std::tuple<int, int, std::string>> aspects{
        {1080, 1920, "9:16"}, {1920, 1080, "16:9"}, {1080, 1350, "4:5"}, {1080, 1440, "3:4"},
        {1200, 1000, "1:1"},  {1400, 1000, "16:9"}, {672, 1024, "9:16"},  // equidistant: table order
        {0, 1920, "9:16"},    {1080, 0, "9:16"},
    };
    for (const auto& [w, h, want] : aspects) EXPECT_EQ(reference::_aspect_of(w, h), want) << w << "x" << h;

    // An empty list is medium. The single values 1.6 and 2.8 already belong to the outer classes,
    // so medium lies between them.
    const std::vector<std::pair<std::vector<double>, std::string>> paces{
        {{}, "medium"},         {{1.6}, "fast"},      {{2.8}, "slow"},
        {{2.0, 2.5}, "medium"}, {{0.8, 1.2}, "fast"}, {{3.0, 4.0}, "slow"},
    };
    for (const auto& [d, want] : paces) EXPECT_EQ(reference::_pace_of(d), want);

    // A run of other characters becomes one underscore and hyphens survive. The cut to 24
    // characters comes before the underscores at the ends are stripped: 23 letters plus a blank
    // give 24, then 23. If nothing remains the result is "ref".
    const std::vector<std::pair<std::string, std::string>> slugs{
        {"参考 广告(1)", "参考_广告_1"},
        {"a.b-c", "a_b-c"},
        {"___", "ref"},
        {"", "ref"},
        {"abcdefghijklmnopqrstuvwxyzABCD", "abcdefghijklmnopqrstuvwx"},
        {"abcdefghijklmnopqrstuvw xyz", "abcdefghijklmnopqrstuvw"},  // blank at 24 stripped
        {"第①集", "第①集"},                                          // circled digit has a value
        {"好🎉物", "好_物"},                                          // emoji is one character
        {"-x-", "-x-"},
    };
    for (const auto& [in, want] : slugs) EXPECT_EQ(reference::_slug(in), want) << in;
}

TEST(Transitions, RuleTable) {
    using P = std::vector<std::pair<double, double>>;
    // Each profile entry is one frame: its difference value first, its luma second.
    auto flat = [](int n, double dif, double lum) { return P(n, {dif, lum}); };
    auto with = [](P p, std::initializer_list<std::pair<int, double>> difs) {
        for (auto [i, d] : difs) p[i].first = d;
        return p;
    };
    struct Case {
        const char* name;
        P profile;
        std::string want;
    };
    // This profile and the next differ in one luma value, 17.9 against 18.0, which pins the
    // darkness bound as strict.
    P dark = with(flat(6, 0, 60), {{5, 5}});
    dark[2].second = 17.9;
    P luma18 = with(flat(6, 0, 60), {{5, 5}});
    luma18[2].second = 18.0;
    P dark_no_spike = flat(6, 0, 60);
    dark_no_spike[1].second = 5;
    // The span runs from the first spike to the last, both included: frames 10 and 12 give 3, a
    // dissolve, while 10 and 11 give 2, a cut. Quiet frames in between do not break it. In the
    // even-count case a lower-middle base of 2 would put the bound at 8, make spikes of frames 1
    // and 3, and turn the cut into a dissolve.
    const std::vector<Case> cases{
        {"four frames", with(flat(4, 0, 60), {{2, 50}}), "cut"},
        {"nothing measured", {}, "cut"},
        {"single spike over zero base", with(flat(6, 0, 60), {{5, 5}}), "cut"},
        {"spike and a dark frame", dark, "fade"},
        {"luma exactly 18.0 is not dark", luma18, "cut"},
        {"exactly 4.0 x base is no spike", with(flat(6, 0, 60), {{5, 4.0}}), "cut"},
        {"span 2 is a cut", with(flat(21, 2, 60), {{10, 40}, {11, 35}}), "cut"},
        {"span 3 is a dissolve", with(flat(21, 2, 60), {{10, 40}, {12, 35}}), "dissolve"},
        {"span 4 dissolve", with(flat(21, 2, 60), {{9, 12}, {10, 14}, {11, 15}, {12, 13}}), "dissolve"},
        {"isolated spikes 8 and 12", with(flat(21, 2, 60), {{8, 30}, {12, 30}}), "dissolve"},
        {"dark without spike", dark_no_spike, "cut"},
        // Even count: sorted 1,1,2,3,9,30 -> base 3 (upper middle), bound 12: only 30 spikes.
        {"even frame count", P{{1, 60}, {9, 60}, {2, 60}, {30, 60}, {1, 60}, {3, 60}}, "cut"},
    };
    for (const auto& c : cases) EXPECT_EQ(reference::classify_profile(c.profile), c.want) << c.name;
}
