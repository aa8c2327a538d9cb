// Product profile, variant and the vocabularies.
#include <gtest/gtest.h>

#include <set>

#include "model/models_variant.hpp"
#include "model/models_vocab.hpp"

namespace plinvar::models {
namespace {

// An unset text field has no value at all, which is distinct from an empty text and is written as
// null. The second profile is built before the first is changed, so a shared list would show.
TEST(ProductProfile, DefaultsAreEmptyAndUnshared) {
    ProductProfile a;
    EXPECT_FALSE(a.category || a.product_name || a.brand_name || a.target_audience || a.price_band);
    EXPECT_FALSE(a.confirmed_by_user);
    ProductProfile b;
    a.selling_points.push_back("轻薄");
    EXPECT_TRUE(b.selling_points.empty());
    EXPECT_TRUE(b.to_dict()["category"].is_null());
}

TEST(Variant, DefaultsAndBaseId) {
    Variant v("V001", "pain_direct", "detail_stack_v1");
    EXPECT_EQ(v.aspect, "9:16");
    EXPECT_EQ(v.language, "en");
    EXPECT_EQ(v.pace, "medium");
    EXPECT_EQ(v.platform, "tiktok");
    EXPECT_EQ(v.market, "US");
    EXPECT_DOUBLE_EQ(v.target_duration, 30.0);
    EXPECT_EQ(v.status, "planned");
    EXPECT_FALSE(v.drop_reason.has_value());
    // The key is not filled in by the constructor. compute_base_id returns it without storing it,
    // so the caller has to assign it.
    EXPECT_EQ(v.base_id, "");
    EXPECT_EQ(v.market_mode, "cn");
    EXPECT_EQ(v.category, "");
    // The key joins platform, template, hook and pace with bars. Template comes before hook here,
    // the reverse of the constructor's argument order.
    EXPECT_EQ(v.compute_base_id(), "tiktok|detail_stack_v1|pain_direct|medium");

    // Aspect and language leave the key alone; any of the other four changes it.
    Variant sibling = v;
    sibling.aspect = "1:1";
    sibling.language = "zh";
    EXPECT_EQ(sibling.compute_base_id(), v.compute_base_id());
    // The set starts with the unchanged key, and each of the four altered copies must add a new
    // one, giving 5. If a field were left out of the key, its copy would repeat the first entry
    // and the count would be 4.
    std::set<std::string> keys{v.compute_base_id()};
    for (auto field : {&Variant::platform, &Variant::template_id, &Variant::hook_angle, &Variant::pace}) {
        // Copying v each time changes one field at a time, so no field can hide behind another.
        Variant other = v;
        other.*field = "x";
        keys.insert(other.compute_base_id());
    }
    EXPECT_EQ(keys.size(), 5u);
}

TEST(Vocabularies, OrderAndMembership) {
    // Sizes run from the widest to the closest.
    EXPECT_EQ(SHOT_SIZES.front(), "extreme_wide");
    EXPECT_EQ(SHOT_SIZES.back(), "extreme_close_up");

    // What the model may answer and the validator accepts: exact spelling only.
    using In = bool (*)(std::string_view);
    // A lambda without captures converts to a plain function pointer, so checks against different
    // vocabularies fit in one table whatever the type of each list.
    const In role = [](std::string_view v) { return in_vocab(AD_ROLES, v); };
    const In element = [](std::string_view v) { return in_vocab(CN_ELEMENTS, v); };
    const struct {
        In in;
        const char* value;
        bool member;
    } cases[] = {
        {role, "hook", true},
        {role, "pain", true},
        {role, "benefit", true},
        {role, "proof", true},
        {role, "cta", true},
        {role, "broll", true},
        {role, "Hook", false},
        {role, "", false},
        {element, "douyin_watermark", true},
        {element, "kuaishou_watermark", false},
        {[](std::string_view v) { return in_vocab(DEFECTS, v); }, "watermark", true},
        {[](std::string_view v) { return in_vocab(FILL_MODES, v); }, "generated", false},
        {[](std::string_view v) { return in_vocab(OVERLAY_TYPES, v); }, "censor_patch", true},
        {[](std::string_view v) { return in_vocab(OVERLAY_ORIGINS, v); }, "seedream", true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.in(c.value), c.member) << c.value;
    // The six positive rows and this count together fix the whole set: a seventh role fails here
    // until the table is extended. That holds because the list is also checked for repeats below.
    EXPECT_EQ(AD_ROLES.size(), 6u) << "a role beyond the six above";

    // Each list is shown to the model as it stands: no value twice.
    const auto unique = [](const auto& vocab) {
        // The set drops repeats, so the sizes agree just when each value occurs once.
        return std::set<std::string_view>(vocab.begin(), vocab.end()).size() == vocab.size();
    };
    EXPECT_TRUE(unique(SHOT_SIZES));
    EXPECT_TRUE(unique(AD_ROLES));
    EXPECT_TRUE(unique(CN_ELEMENTS));
    EXPECT_TRUE(unique(DEFECTS));

    // Every transition but "cut" has exactly one crossfade name.
    for (auto t : TRANSITIONS) EXPECT_EQ(xfade_name(t).has_value(), t != "cut") << t;
    // Covers the other direction: an extra entry in XFADE_MAP for a kind that TRANSITIONS does not
    // list would make the map too large.
    EXPECT_EQ(XFADE_MAP.size(), TRANSITIONS.size() - 1);
}

// Several kinds share one crossfade: whip, slideleft and wipeleft all become smoothleft, so the
// name cannot be turned back into the kind.
TEST(Vocabularies, XfadeNames) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"fade", "fade"},           {"dissolve", "fade"},
        {"whip", "smoothleft"},     {"slideleft", "smoothleft"},
        {"wipeleft", "smoothleft"}, {"slideup", "smoothup"},
        {"zoomin", "zoomin"},       {"circleopen", "circleopen"},
        {"hblur", "hblur"},         {"fadeblack", "fadeblack"},
        {"fadewhite", "fadewhite"},
    };
    // The optional is compared directly, so a kind without a name counts as a mismatch and is not
    // dereferenced.
    for (const auto& [kind, name] : cases) EXPECT_EQ(xfade_name(kind), name) << kind;
    EXPECT_FALSE(xfade_name("cut").has_value());
    EXPECT_FALSE(xfade_name("Fade").has_value());
    EXPECT_FALSE(xfade_name("").has_value());
}

// A platform that is not listed gets 3. Names must match exactly: "Douyin" and " reels" fall to 3
// where "douyin" gives 5 and "reels" gives 4.
TEST(Vocabularies, MaxTransitions) {
    const std::vector<std::pair<std::string_view, int>> cases = {
        {"douyin", 5}, {"kuaishou", 5}, {"xiaohongshu", 3}, {"tiktok", 5}, {"reels", 4},
        {"shorts", 4}, {"", 3},         {"generic", 3},     {"Douyin", 3}, {" reels", 3},
    };
    // The quotes in the message make an empty name or a leading space visible.
    for (const auto& [platform, limit] : cases) EXPECT_EQ(max_transitions(platform), limit) << "'" << platform << "'";
}

}  // namespace
}  // namespace plinvar::models
