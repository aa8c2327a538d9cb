// The one-pass luma figures against the passes they stand for.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "media/luma.hpp"

namespace luma = plinvar::luma;

TEST(PlaneFigures, EqualTheSeparatePasses) {
    struct Case {
        int w, h;
        std::ptrdiff_t stride;
        std::uint8_t level;
    };
    // Odd widths leave vector tails; a stride past the width must not be read as picture.
    const std::vector<Case> cases{{1, 1, 1, 16}, {7, 3, 9, 0}, {65, 5, 80, 32}, {1080, 4, 1080, 255}};
    std::mt19937 rng(11);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        std::vector<std::uint8_t> a(static_cast<std::size_t>(c.stride * c.h)), b(a.size());
        for (auto& v : a) v = static_cast<std::uint8_t>(rng());
        for (auto& v : b) v = static_cast<std::uint8_t>(rng());
        const auto with = luma::plane_figures(a.data(), b.data(), c.w, c.h, c.stride, c.level);
        EXPECT_EQ(with.sum, luma::plane_sum(a.data(), c.w, c.h, c.stride));
        EXPECT_EQ(with.at_most, luma::count_at_most(a.data(), c.w, c.h, c.stride, c.level));
        EXPECT_EQ(with.diff, luma::plane_diff(a.data(), b.data(), c.w, c.h, c.stride));
        const auto alone = luma::plane_figures(a.data(), nullptr, c.w, c.h, c.stride, c.level);
        EXPECT_EQ(alone.sum, with.sum);
        EXPECT_EQ(alone.at_most, with.at_most);
        EXPECT_EQ(alone.diff, 0u);
    }
}
