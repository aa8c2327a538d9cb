/*
 * Checks how shots get their advertising roles and their links to near duplicates, on shots built
 * in memory, so no media is read. The tests fill shots with a few readings, pass them to the
 * understanding functions and compare the lists that come out. Apart from the fallback, which
 * returns its roles, those functions write into the shots they are given, so a second call on the
 * same shots starts from what the first one left. Lists are compared as vectors: order and repeats
 * count, not just content.
 */
#include <gtest/gtest.h>

#include "model/models_shots.hpp"
#include "understanding/understand.hpp"

using namespace plinvar;
namespace u = plinvar::understand;
using models::Shot;
using Roles = std::vector<std::string>;

namespace {

// Rows name just the fields they need, and an unset optional means there is no such reading.
// Designated initialisers must follow declaration order, so moving a field here breaks the rows
// that use it.
struct Spec {
    std::optional<std::string> size;
    std::optional<bool> face, product;
    std::optional<double> hook, sharp, shake;
    bool still = false;
    Roles roles;
};

// Roles are copied as given, unsorted and with repeats, so a row can show what the function under
// test does with them. The defaults serve the tests where place in the source plays no part.
Shot make(const Spec& p, const std::string& id = "S001", double start = 0, double end = 2,
          const std::string& source = "a.mp4") {
    Shot s(id, source, start, end);
    s.shot_size = p.size;
    s.has_face = p.face;
    s.has_product = p.product;
    s.hook_score = p.hook;
    s.quality.sharpness = p.sharp;
    s.quality.shake = p.shake;
    s.is_still = p.still;
    s.ad_role_fit = p.roles;
    return s;
}

}  // namespace

TEST(Roles, CompletionAndFallback) {
    struct Row {
        const char* name;
        Spec spec;
        Roles augmented, fallback;
    };
    // Completed roles come out sorted and without repeats, while the fallback keeps an order of
    // its own: the last row wants benefit, broll, cta from one and broll, hook, benefit from the
    // other. The fallback also ignores roles already on the shot, and gives a face the hook role
    // even where no hook score exists.
    const std::vector<Row> rows{
        {"still with a product, no size", {.product = true, .still = true}, {"cta", "proof"}, {"broll"}},
        {"keeps other roles, sorted, once", {.roles = {"pain", "pain", "hook"}}, {"broll", "hook", "pain"}, {"broll"}},
        {"face with hook score 0.4", {.face = true, .hook = 0.4}, {"broll", "hook"}, {"broll", "hook"}},
        {"face without hook score", {.face = true}, {"broll"}, {"broll", "hook"}},
        {"sharp close-up at 0.55",
         {.size = "close_up", .product = true, .sharp = 0.55},
         {"broll", "hook", "proof"},
         {"broll", "proof"}},
        {"close-up at 0.54",
         {.size = "extreme_close_up", .product = true, .sharp = 0.54},
         {"broll", "proof"},
         {"broll", "proof"}},
        {"extreme wide adds nothing for size", {.size = "extreme_wide", .product = true}, {"broll"}, {"broll"}},
        {"medium with face and product",
         {.size = "medium", .face = true, .product = true},
         {"benefit", "broll", "cta"},
         {"broll", "hook", "benefit"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Shot s = make(row.spec);
        // Compared before augment_roles, which rewrites the shot's role list in place.
        EXPECT_EQ(u::_fallback_roles(s), row.fallback);
        u::augment_roles(s);
        EXPECT_EQ(s.ad_role_fit, row.augmented);
    }
}

TEST(Roles, HookCandidates) {
    auto shots_of = [](std::vector<Spec> specs) {
        std::vector<Shot> out;
        for (size_t i = 0; i < specs.size(); ++i) out.push_back(make(specs[i], "S00" + std::to_string(i + 1)));
        return out;
    };
    // One letter per shot in list order, H where the shot has the hook role, so a whole selection
    // compares as one short string.
    auto hooks = [](const std::vector<Shot>& shots) {
        std::string out;
        for (const auto& s : shots)
            out += std::find(s.ad_role_fit.begin(), s.ad_role_fit.end(), "hook") != s.ad_role_fit.end() ? "H" : ".";
        return out;
    };
    // 0.5 + 0 beats 0.3 + 0.18; equal values keep list order.
    auto a = shots_of(
        {{.hook = 0.3, .sharp = 0.6}, {.hook = 0.5, .sharp = 0.0}, {.hook = 0.1}, {.hook = 0.1}, {.hook = 0.1}});
    // With no hook in the list, two are asked for: 0.5 and 0.48 both come ahead of the 0.1 shots.
    u::ensure_hook_candidates(a, 2);
    EXPECT_EQ(hooks(a), "HH...");
    auto b = shots_of({{.hook = 0.1}, {.hook = 0.1}, {.hook = 0.1}, {.hook = 0.1}});
    // Without a count, three shots are chosen; the four are equal here, so the last one misses
    // out.
    u::ensure_hook_candidates(b);
    EXPECT_EQ(hooks(b), "HHH.");
    EXPECT_EQ(b[0].ad_role_fit, Roles{"hook"});
    // One weak usable hook is enough; an unusable hook does not count and never gains one.
    auto c = shots_of({{.hook = 0.9}, {.roles = {"hook"}}});
    u::ensure_hook_candidates(c);
    EXPECT_EQ(hooks(c), ".H");
    auto d = shots_of({{.hook = 0.9, .roles = {"hook"}}, {.hook = 0.1}});
    // The flag is set after building because Spec has no field for it. The hook on this shot must
    // not satisfy the search, so the weak second shot gets the role.
    d[0].usable = false;
    d[0].ad_role_fit = {"hook"};
    u::ensure_hook_candidates(d);
    EXPECT_EQ(d[1].ad_role_fit, Roles{"hook"});
    auto e = shots_of({{.hook = 0.9}, {.hook = 0.8}});
    e[0].usable = false;
    // Three are asked for but one shot is usable: the result is fewer hooks, not an unusable one.
    u::ensure_hook_candidates(e, 3);
    EXPECT_EQ(hooks(e), ".H");
    u::ensure_hook_candidates(e, 0);
    auto f = shots_of({{.hook = 0.9}});
    // A count of zero adds nothing, even though the list has a usable shot and no hook.
    u::ensure_hook_candidates(f, 0);
    EXPECT_EQ(hooks(f), ".");
}

TEST(Roles, ModelFreeRoad) {
    std::vector<Shot> shots{
        make({.sharp = 0.8, .shake = 0.35}, "S001", 0.0, 3.0, "a.mp4"),  // first of a
        make({.sharp = 0.8, .shake = 0.4}, "S002", 3.0, 5.0, "a.mp4"),   // middle
        make({.roles = {"pain"}}, "S003", 9.0, 10.0, "a.mp4"),           // last, already has roles
        make({.sharp = 0.1, .shake = 0.3}, "S004", 0.0, 1.5, "b.mp4"),   // alone: first and last
        make({.sharp = 0.9, .shake = 0.9, .still = true}, "S005", 0, 3, "p.png"),
        make({.sharp = 0.2, .shake = 0.1}, "S006", 5.0, 8.0, "a.mp4"),  // before the last
    };
    // Place is judged by start time within one source, not by list order: S006 stands at the end
    // of the list but starts at 5.0, ahead of S003 at 9.0.
    u::assign_heuristic_roles(shots);
    EXPECT_EQ(shots[0].ad_role_fit,
              (Roles{"broll", "hook", "benefit", "proof", "cta"}));  // hook by place, not by shake 0.35
    EXPECT_EQ(shots[0].hook_score, 0.635);
    EXPECT_EQ(shots[1].ad_role_fit, (Roles{"broll", "hook", "proof"}));
    EXPECT_EQ(shots[1].hook_score, 0.66);
    EXPECT_EQ(shots[2].ad_role_fit, Roles{"pain"});
    // A shot that came with roles is passed over whole: no roles added and no hook score written.
    EXPECT_EQ(shots[2].hook_score, std::nullopt);
    EXPECT_EQ(shots[3].ad_role_fit, (Roles{"broll", "hook", "cta"}));  // shake 0.3 is not calm
    EXPECT_EQ(shots[4].ad_role_fit, (Roles{"proof", "cta", "benefit", "broll"}));
    // The still scores low although its sharpness and shake are both set to 0.9.
    EXPECT_EQ(shots[4].hook_score, 0.15);
    EXPECT_EQ(shots[5].ad_role_fit, (Roles{"broll", "benefit", "pain", "cta"}));  // not last: S003 is
}

// A link needs the same source, a shot size that is set and equal, a shared subject and a gap of
// at most 6 s. The gap runs from the end of the earlier shot to the start of the later one: 8 - 2
// = 6.0 links, 16.01 - 10 = 6.01 does not. Links are written on both shots.
TEST(Similar, LinksNearDuplicatesOfOneSource) {
    auto s = [](const char* id, const char* src, double a, double b, std::optional<std::string> size,
                std::vector<std::string> subject) {
        Shot x(id, src, a, b);
        x.shot_size = size;
        x.subject = subject;
        return x;
    };
    std::vector<Shot> shots{
        s("S001", "a.mp4", 0, 2, "close_up", {"hand", "cup"}),
        s("S002", "a.mp4", 8, 10, "close_up", {"cup"}),      // 6.0 s after S001: linked
        s("S003", "a.mp4", 16.01, 18, "close_up", {"cup"}),  // 6.01 s after S002: not
        s("S004", "b.mp4", 0, 2, "close_up", {"cup"}),       // other source
        s("S005", "a.mp4", 1, 3, std::nullopt, {"cup"}),     // no size
        s("S006", "a.mp4", 1, 3, std::nullopt, {"cup"}),
        s("S007", "a.mp4", 3, 4, "close_up", {"table"}),  // no shared subject
        s("S008", "a.mp4", 3, 4, "close_up", {"hand"}),   // links to S001 and S002? only S001
    };
    // Being unusable does not stop a shot from being linked.
    shots[7].usable = false;
    // A link that is already there must not be added a second time.
    shots[1].similar_to = {"S001"};
    u::mark_similar(shots);
    EXPECT_EQ(shots[0].similar_to, (Roles{"S002", "S008"}));
    EXPECT_EQ(shots[1].similar_to, Roles{"S001"});
    EXPECT_TRUE(shots[2].similar_to.empty());
    EXPECT_TRUE(shots[3].similar_to.empty());
    EXPECT_TRUE(shots[4].similar_to.empty());
    EXPECT_TRUE(shots[6].similar_to.empty());
    EXPECT_EQ(shots[7].similar_to, Roles{"S001"});
    auto again = shots;
    // Running it again must change nothing, so links cannot pile up.
    u::mark_similar(again);
    EXPECT_EQ(again, shots);
}
