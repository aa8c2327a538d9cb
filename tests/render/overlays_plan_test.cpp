/*
 * Checks when the overlay planner draws number badges, the check list and the closing bar, and
 * which captions it then drops from the subtitles. Each test builds a small ad through a chainable
 * fixture, plans it for a 1080x1920 picture and compares the time windows cut out of the returned
 * filter strings. Nothing is rendered: the filters are read as text, and one test also reads the
 * text file a filter names. The expected windows follow from shot starts and lengths, so changing
 * a number in a case usually means working its window out again.
 */
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "model/models_edl.hpp"
#include "model/models_variant.hpp"
#include "render/overlays.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
using namespace plinvar::overlays;
using models::Caption;
using models::Clip;
using models::VoiceOver;

namespace {

// The setters return the ad itself so that a case reads as one chain. The temporary directory is a
// member because plan() has the text files written there, and a test may read them while the ad
// lives.
struct Ad {
    models::EDL edl{"p", "V001", "t"};
    models::ProductProfile profile;
    plinvar::testing::TempDir dir;

    Ad& clip(std::string role, double start, double len, double speed = 1.0) {
        // Clips are numbered in the order of the calls. The source range is 0 to len, so len is
        // also the time on the timeline only at speed 1.
        Clip c(static_cast<int>(edl.timeline.size()), std::move(role), "S001", "a.mp4", 0.0, len, start);
        c.speed = speed;
        edl.timeline.push_back(c);
        return *this;
    }
    Ad& say(std::string text, double start, double end) {
        edl.voiceover.emplace_back(std::move(text), start, end);
        return *this;
    }
    Ad& caption(std::string text, double start, double end) {
        edl.captions.emplace_back(std::move(text), start, end);
        return *this;
    }
    std::pair<std::vector<std::string>, std::set<int>> plan(bool fonts = true) {
        PlanOptions opt;
        opt.text_dir = dir.path();
        // Denying that any path exists leaves the planner without a font.
        if (!fonts) opt.exists = [](const std::string&) { return false; };
        return plan_overlays(edl, &profile, nullptr, 1080, 1920, opt);
    }
    // The enable windows of the planned filters, in order.
    std::vector<std::string> windows(bool fonts = true) {
        std::vector<std::string> out;
        for (const auto& f : plan(fonts).first) {
            // Relies on each filter having an enable option. The 9 is the length of the searched
            // text, so the cut runs from just after the opening quote to the closing one.
            auto at = f.find(":enable='");
            out.push_back(f.substr(at + 9, f.find('\'', at + 9) - at - 9));
        }
        return out;
    }
};

}  // namespace

TEST(OverlayPlan, NumberBadges) {
    using W = std::vector<std::string>;
    // A badge starts 0.3 s into its shot and lasts 2.6 s unless the shot ends first: from 10 that
    // gives 10.30 to 12.90, while a 2 s shot cuts it at 12.00. A 1 s shot would leave only 0.7 s,
    // and no badge is planned.
    struct Case {
        const char* name;
        std::function<void(Ad&)> setup;
        W want;
    } cases[] = {
        {"said over a proof shot",
         [](Ad& a) { a.clip("hook", 0, 10).clip("proof", 10, 4).say("续航48小时，放心用", 10, 14); },
         W{"between(t,10.30,12.90)"}},
        {"short shot", [](Ad& a) { a.clip("hook", 0, 10).clip("proof", 10, 2).say("续航48小时", 10, 12); },
         W{"between(t,10.30,12.00)"}},
        {"too short", [](Ad& a) { a.clip("hook", 0, 10).clip("proof", 10, 1).say("续航48小时", 10, 11); }, W{}},
        {"speed 0 counts as 1", [](Ad& a) { a.clip("proof", 10, 4, 0.0).say("续航48小时", 10, 14); },
         W{"between(t,10.30,12.90)"}},
        {"not said", [](Ad& a) { a.clip("proof", 10, 4).say("别的话", 10, 14); }, W{}},
        {"caption shows the number",
         [](Ad& a) { a.clip("proof", 10, 4).say("续航48小时", 10, 14).caption("足足48h", 11, 12); }, W{}},
        {"caption number with a trailing zero differs",
         [](Ad& a) {
             a.profile.selling_points = {"厚度1.5毫米"};
             a.clip("proof", 10, 4).say("厚度1.5毫米", 10, 14).caption("1.50", 11, 12);
         },
         W{"between(t,10.30,12.90)"}},
        {"benefit shots only without proof",
         [](Ad& a) { a.clip("benefit", 2, 4).clip("benefit", 10, 4).say("续航48小时", 2, 6); },
         W{"between(t,2.30,4.90)"}},
        {"proof shots take precedence",
         [](Ad& a) { a.clip("benefit", 2, 4).clip("proof", 10, 4).say("续航48小时", 2, 6); }, W{}},
    };
    for (auto& c : cases) {
        Ad a;
        // The voice-over lines leave out the remark in brackets, so a match shows that the point
        // is compared without it. Set before setup runs, so that a case can put its own points in
        // place.
        a.profile.selling_points = {"续航48小时（实测）"};
        c.setup(a);
        a.clip("cta", 30, 2);  // the closing shot, far from the captions above
        EXPECT_EQ(a.windows(), c.want) << c.name;
    }

    // Only the first two number-bearing points; a skipped pair is not retried elsewhere.
    Ad a;
    // Points and shots pair up in order. The first point goes with the shot at 0, where it is not
    // said, and is dropped; the second goes with the shot at 5 and gives 5.30 to 7.90. The third
    // is said over the shot at 10 but is beyond the first two, so one filter remains.
    a.profile.selling_points = {"防水10米", "续航48小时", "快充30分钟"};
    a.clip("proof", 0, 4).clip("proof", 5, 4).clip("proof", 10, 4);
    a.say("续航48小时", 5, 9).say("快充30分钟", 10, 14);
    auto got = a.plan().first;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("between(t,5.30,7.90)"), std::string::npos);
    // Digits only inside the remark: the badge text carries no number but is still planned.
    Ad b;
    b.profile.selling_points = {"超耐磨（10年质保）"};
    b.clip("proof", 0, 4).say("超耐磨", 0, 4);
    EXPECT_EQ(b.windows(), std::vector<std::string>{"between(t,0.30,2.90)"});
}

TEST(OverlayPlan, CheckList) {
    // The list needs at least three points with text left outside the brackets, all of them said,
    // and a long enough host shot: 2.8 s passes and 2.7 s does not.
    struct Case {
        const char* name;
        std::vector<std::string> points;
        double len;
        std::vector<std::string> said;
        bool want;
    } cases[] = {
        {"three said", {"轻薄", "防水", "耐用"}, 3.0, {"轻薄", "防水", "耐用"}, true},
        {"2.8 s host", {"轻薄", "防水", "耐用"}, 2.8, {"轻薄", "防水", "耐用"}, true},
        {"2.7 s host", {"轻薄", "防水", "耐用"}, 2.7, {"轻薄", "防水", "耐用"}, false},
        {"two of three said", {"轻薄", "防水", "耐用"}, 3.0, {"轻薄", "防水"}, false},
        {"two points", {"轻薄", "防水"}, 3.0, {"轻薄", "防水"}, false},
        {"an empty short form", {"轻薄", "（备注）", "耐用"}, 3.0, {"轻薄", "耐用"}, false},
    };
    for (const auto& c : cases) {
        Ad a;
        a.profile.selling_points = c.points;
        a.clip("hook", 0, 2).clip("benefit", 2, c.len).clip("cta", 2 + c.len, 2);
        std::string all;
        for (const auto& s : c.said) all += s + "，";
        a.say(all, 2, 2 + c.len);
        auto w = a.windows();
        // The list starts 0.4 s into its host, here at 2.40. Looking at the first window is
        // enough, since no point has a digit to earn a badge and there is no caption for a closing
        // bar.
        const bool planned = !w.empty() && w[0].rfind("between(t,2.40,", 0) == 0;
        EXPECT_EQ(planned, c.want) << c.name;
    }
}

TEST(OverlayPlan, ClosingBarReplacesTheClosingCaption) {
    // The closing shot starts at 10. A caption that starts half a second before it still counts as
    // the closing one; at 9.4 it no longer does.
    struct Case {
        double caption_start;
        bool closing;
    } cases[] = {{9.5, true}, {9.4, false}};
    for (const auto& c : cases) {
        Ad a;
        a.clip("hook", 0, 10).clip("cta", 10, 3);
        a.caption("前面的字幕", 0, 2).caption("  马上  下单\n立减  ", c.caption_start, 13);
        auto [filters, suppress] = a.plan();
        ASSERT_EQ(filters.size(), c.closing ? 1u : 0u) << c.caption_start;
        if (!c.closing) continue;
        EXPECT_NE(filters[0].find("between(t,10.20,13.00)"), std::string::npos);
        // Above the bottom band that the platform (tiktok 9:16: 22%) covers with its controls.
        EXPECT_NE(filters[0].find(":y=h-text_h-455:"), std::string::npos) << filters[0];
        EXPECT_EQ(suppress, std::set<int>{1});
    }

    // 30 characters: the bar shows 24, every caption with the whole text leaves the subtitles.
    Ad a;
    const std::string long_text = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
    a.clip("hook", 0, 10).clip("cta", 10, 3);
    a.caption(long_text, 1, 2).caption("别的", 3, 4).caption(long_text, 10, 13);
    auto [filters, suppress] = a.plan();
    // Caption 0 is shown long before the closing shot, yet it goes too because its text is the
    // same.
    EXPECT_EQ(suppress, (std::set<int>{0, 2}));
    ASSERT_EQ(filters.size(), 1u);
    const auto at = filters[0].find("gfx_");
    // The two 24s are unrelated: the first is the length of the file name cut from the filter, the
    // second the number of characters the bar keeps.
    EXPECT_EQ(files::read_bytes(a.dir / filters[0].substr(at, 24)), text::left(long_text, 24));
    // Without a font nothing is drawn and nothing suppressed.
    EXPECT_EQ(a.plan(false), (std::pair<std::vector<std::string>, std::set<int>>{}));
    // A caption without any clip has no closing shot to carry a bar.
    Ad empty;
    empty.caption("x", 0, 1);
    EXPECT_EQ(empty.plan(), (std::pair<std::vector<std::string>, std::set<int>>{}));
}

TEST(OverlayPlan, OrderIsBadgesThenCheckListThenBar) {
    Ad a;
    a.profile.selling_points = {"续航48小时", "轻薄", "防水"};
    a.clip("proof", 0, 4).clip("cta", 4, 3);
    a.say("续航48小时，轻薄，防水", 0, 4);
    a.caption("快来买", 4, 7);
    auto w = a.windows();
    // The proof shot hosts both the badge and the list, which stops 0.2 s before the shot ends at
    // 4. The bar starts 0.2 s into the closing shot and stays to its end at 7.
    EXPECT_EQ(w, (std::vector<std::string>{"between(t,0.30,2.90)", "between(t,0.40,3.80)", "between(t,4.20,7.00)"}));
}
