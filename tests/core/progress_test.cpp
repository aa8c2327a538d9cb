// The heartbeat of a quiet log.
#include "core/progress.hpp"

#include <gtest/gtest.h>

namespace plinvar::progress {
namespace {

TEST(Heartbeat, SaysAMovedFigureAndAStillOneOnlyNowAndThenWithItsTime) {
    struct Look {
        double at;
        std::size_t said;  // lines the log holds
        Now band;
        std::string line;  // "" = nothing due
    };
    const Now render{"a.mp4 渲染", 0.4, 0.0}, further{"a.mp4 渲染", 0.5, 0.0}, deliver{"b.mp4 交付", 0.1, 35.0};
    const std::vector<Look> looks = {
        {0, 3, render, ""},
        {4.9, 3, render, ""},  // not quiet long enough
        {5, 3, render, "    ⏳ a.mp4 渲染 40%"},
        {10, 4, render, ""},  // the same figure again: not every beat
        {20, 4, further, "    ⏳ a.mp4 渲染 50%"},
        {49, 5, further, ""},
        {50, 5, further, "    ⏳ a.mp4 渲染 50%（已 50 秒）"},  // standing still: said with its time
        {52, 7, further, ""},                                  // somebody else spoke
        {56, 7, further, ""},
        {60, 7, {"", 0.9, 0.0}, ""},  // no work named
        {100, 7, deliver, "    ⏳ b.mp4 交付 10%"},
        {130, 8, deliver, "    ⏳ b.mp4 交付 10%（已 1 分 35 秒）"},
    };
    Beat beat(5.0);
    for (const auto& l : looks) {
        const auto got = beat.look(l.at, l.said, l.band);
        EXPECT_EQ(got.value_or(""), l.line) << "at " << l.at;
        if (got) beat.heard(l.said + 1);
    }
}

}  // namespace
}  // namespace plinvar::progress
