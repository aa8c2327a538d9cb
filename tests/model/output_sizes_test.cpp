/*
 * Checks how much of a source frame is lost when it is cropped to an output aspect, and which
 * aspects a batch of sources can therefore be delivered in. The lower tests fix the aspect table
 * and the loss for single sizes; the later ones feed whole batches to aspects_for and read back
 * the supported names and the rejected ones with their reasons. Batches are built from repeated
 * and joined sizes, and their order matters because ties go to the size seen first. Both result
 * lists follow the order of the aspect table.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/num.hpp"
#include "model/models_aspects.hpp"

namespace models = plinvar::models;

namespace {

using Sizes = std::vector<models::SourceSize>;
using Names = std::vector<std::string>;

Sizes repeat(int n, int w, int h) { return Sizes(static_cast<size_t>(n), models::SourceSize{w, h}); }

// Appends in order, so the sizes of the first argument are the ones seen first when two sizes are
// equally frequent.
Sizes concat(Sizes a, const Sizes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Names rejected_names(const models::AspectDecision& d) {
    Names out;
    for (const auto& r : d.rejected) out.push_back(r.first);
    return out;
}

// In table order. Later tests index the expected percentages by it and expect results in the same
// order.
const Names ALL{"9:16", "3:4", "1:1", "4:5", "16:9"};

TEST(Aspects, TableAndRatio) {
    Names names;
    for (const auto& a : models::ASPECTS) names.emplace_back(a.name);
    EXPECT_EQ(names, ALL);
    EXPECT_EQ(models::aspect_size("4:5").height, 1350);
    // Compared exactly because 1080/1920 = 0.5625 has an exact binary form; 16:9 has none, hence
    // the tolerant comparison below.
    EXPECT_EQ(models::aspect_ratio("9:16"), 0.5625);
    EXPECT_DOUBLE_EQ(models::aspect_ratio("16:9"), 1920.0 / 1080.0);
    // Unknown names (lookup is exact) stand for 1080 x 1920.
    for (const char* name : {"", "2:1", "9:16 "}) {
        EXPECT_EQ(models::aspect_ratio(name), 0.5625) << name;
        EXPECT_EQ(models::aspect_size(name).width, 1080) << name;
        EXPECT_EQ(models::aspect_size(name).height, 1920) << name;
        // Only this lookup reveals that a name is unknown; the size and ratio functions quietly
        // answer as for 9:16.
        EXPECT_FALSE(models::find_aspect(name).has_value()) << name;
    }
}

TEST(Aspects, CropLossOfCommonSizesInWholePercent) {
    struct Row {
        int w, h;
        std::vector<const char*> percent;  // in table order
    };
    const std::vector<Row> rows{
        {1080, 1920, {"0", "25", "44", "30", "68"}},  {1080, 1440, {"25", "0", "25", "6", "58"}},
        {1080, 1350, {"30", "6", "20", "0", "55"}},   {1080, 1080, {"44", "25", "0", "20", "44"}},
        {1440, 1080, {"58", "44", "25", "40", "25"}}, {1920, 1080, {"68", "58", "44", "55", "0"}},
    };
    // The loss is one minus the smaller ratio over the larger. For 1080x1920 to 1:1 that is 1 -
    // 0.5625 / 1 = 0.4375, shown as 44.
    for (const auto& r : rows)
        for (size_t i = 0; i < ALL.size(); ++i)
            EXPECT_EQ(plinvar::num::fixed(models::crop_loss(r.w, r.h, ALL[i]) * 100, 0), r.percent[i])
                << r.w << "x" << r.h << " -> " << ALL[i];
}

TEST(Aspects, CropLossWithoutSourceSizeOrKnownAspect) {
    // One side of zero or less is enough to make the size unknown, and an unknown size counts as
    // no loss instead of dividing by zero.
    for (auto [w, h] : {std::pair{0, 1080}, {1080, 0}, {-1080, 1920}, {1080, -1920}, {0, 0}})
        EXPECT_EQ(models::crop_loss(w, h, "16:9"), 0.0) << w << "x" << h;
    EXPECT_EQ(models::crop_loss(1080, 1920, "nope"), 0.0);
    // Only the proportions count, not the resolution: 720/1280 is also 0.5625, so nothing is
    // cropped.
    EXPECT_EQ(models::crop_loss(720, 1280, "9:16"), 0.0);
}

TEST(Aspects, EmptyOrSizelessBatchSupportsEverything) {
    // With no usable size there is nothing to judge by, so no aspect is ruled out. The last batch
    // has sources with just one side known, which count as sizeless too.
    for (const auto& sources : {Sizes{}, repeat(3, 0, 0), Sizes{{0, 1080}, {1920, 0}}}) {
        auto d = models::aspects_for(sources);
        EXPECT_EQ(d.supported, ALL);
        EXPECT_TRUE(d.rejected.empty());
    }
}

TEST(Aspects, RejectionReasonsAreExact) {
    // Even the nearest other aspect, 3:4, costs 1 - 0.5625 / 0.75 = 25%, above the 22% that still
    // fits, so all ten files support 9:16 alone.
    auto d = models::aspects_for(repeat(10, 1080, 1920));
    EXPECT_EQ(d.supported, Names{"9:16"});
    const std::vector<std::pair<std::string, std::string>> want{
        {"3:4", "只有 0 个素材撑得起这个画幅（主力素材 1080x1920 要裁掉 25%）—— 构图会被切坏，裁完再放大会更糊"},
        {"1:1", "只有 0 个素材撑得起这个画幅（主力素材 1080x1920 要裁掉 44%）—— 构图会被切坏，裁完再放大会更糊"},
        {"4:5", "只有 0 个素材撑得起这个画幅（主力素材 1080x1920 要裁掉 30%）—— 构图会被切坏，裁完再放大会更糊"},
        {"16:9", "只有 0 个素材撑得起这个画幅（主力素材 1080x1920 要裁掉 68%）—— 构图会被切坏，裁完再放大会更糊"},
    };
    // Whole strings are compared here, in order; the mixed batches below look only for the telling
    // part of each reason.
    EXPECT_EQ(d.rejected, want);
}

TEST(Aspects, DecisionForMixedBatches) {
    struct Case {
        const char* what;
        Sizes sources;
        Names supported;
        Names rejected;
        std::vector<const char*> reason_parts;  // must appear in the reason of the same index
    };
    // Two routes lead to support. An aspect with enough fitting files is supported: 8 suffice for
    // 1:1 in the 22% case, while 4 do not for 16:9 in the tie case. If no aspect gets there, the
    // most frequent size picks the one it loses least on. So 1440x1080, losing 25% on both 1:1 and
    // 16:9, yields 1:1, the earlier in the table.
    const std::vector<Case> cases{
        {"minority size counts only toward its own aspect",
         concat(repeat(8, 1080, 1920), repeat(2, 1920, 1080)),
         {"9:16"},
         {"3:4", "1:1", "4:5", "16:9"},
         {"只有 0 个", "只有 0 个", "只有 0 个", "只有 2 个素材撑得起这个画幅（主力素材 1080x1920 要裁掉 68%）"}},
        {"square footage also fills 4:5 (20% loss)",
         repeat(12, 1080, 1080),
         {"1:1", "4:5"},
         {"9:16", "3:4", "16:9"},
         {"1080x1080 要裁掉 44%", "1080x1080 要裁掉 25%", "1080x1080 要裁掉 44%"}},
        {"too few files: best aspect of the main size",
         repeat(5, 1920, 1080),
         {"16:9"},
         {"9:16", "3:4", "1:1", "4:5"},
         {"只有 0 个", "只有 0 个", "只有 0 个", "只有 0 个"}},
        {"tie between sizes goes to the one seen first",
         concat(repeat(4, 1080, 1920), repeat(4, 1920, 1080)),
         {"9:16"},
         {"3:4", "1:1", "4:5", "16:9"},
         {"1080x1920", "1080x1920", "1080x1920", "只有 4 个素材撑得起这个画幅（主力素材 1080x1920 要裁掉 68%）"}},
        {"most frequent size wins even when it comes later",
         concat(repeat(3, 1920, 1080), repeat(4, 1080, 1920)),
         {"9:16"},
         {"3:4", "1:1", "4:5", "16:9"},
         {"1080x1920", "1080x1920", "1080x1920", "只有 3 个"}},
        {"no aspect fits: tie on loss goes to the earlier aspect",
         repeat(12, 1440, 1080),
         {"1:1"},
         {"9:16", "3:4", "4:5", "16:9"},
         {"只有 0 个", "只有 0 个", "只有 0 个", "1440x1080 要裁掉 25%"}},
        {"a loss of exactly 22% fits (1000x780 to 1:1 is 0.22000000000000008 in doubles)",
         concat(repeat(4, 1080, 1920), concat(repeat(4, 1080, 1080), repeat(4, 1000, 780))),
         {"1:1"},
         {"9:16", "3:4", "4:5", "16:9"},
         {"只有 4 个", "只有 0 个", "只有 4 个", "只有 0 个"}},
        {"zero sizes are skipped, not counted",
         concat(repeat(7, 1080, 1920), repeat(5, 0, 0)),
         {"9:16"},
         {"3:4", "1:1", "4:5", "16:9"},
         {"只有 0 个", "只有 0 个", "只有 0 个", "只有 0 个"}},
        {"an exact half rounds to even: 12.5% shows as 12",
         concat(repeat(3, 700, 800), repeat(1, 500, 800)),
         {"4:5"},
         {"9:16", "3:4", "1:1", "16:9"},
         {"", "", "700x800 要裁掉 12%", ""}},
        {"37.5% shows as 38",
         repeat(2, 500, 800),
         {"9:16"},
         {"3:4", "1:1", "4:5", "16:9"},
         {"", "500x800 要裁掉 38%", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = models::aspects_for(c.sources);
        EXPECT_EQ(d.supported, c.supported);
        // Fatal on purpose: the loop below indexes d.rejected by the position of each expected
        // part, which is valid only if the lists match.
        ASSERT_EQ(rejected_names(d), c.rejected);
        for (size_t i = 0; i < c.reason_parts.size(); ++i)
            EXPECT_NE(d.rejected[i].second.find(c.reason_parts[i]), std::string::npos)
                << d.rejected[i].second << " lacks " << c.reason_parts[i];
    }
}

}  // namespace
