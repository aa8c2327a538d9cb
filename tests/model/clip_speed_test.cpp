// A clip's speed of 0 or less (or unset) plays as 1.0 everywhere time is
// derived from it, so a zero speed never blows up an EDL's length.
#include <gtest/gtest.h>

#include <cmath>

#include "model/models_edl.hpp"

namespace plinvar::models {
namespace {

TEST(ClipSpeed, ZeroOrNegativeMeansNormal) {
    struct Case {
        double speed, play, length;
    };
    const Case cases[] = {{1.0, 1.0, 4.0}, {2.0, 2.0, 2.0}, {0.0, 1.0, 4.0}, {-1.0, 1.0, 4.0}, {NAN, 1.0, 4.0}};
    for (const auto& c : cases) {
        Clip clip(0, "hook", "S001", "a.mp4", 1.0, 5.0, 3.0);
        clip.speed = c.speed;
        EXPECT_DOUBLE_EQ(clip.play_speed(), c.play) << c.speed;
        EXPECT_DOUBLE_EQ(clip.timeline_duration(), c.length) << c.speed;
        EXPECT_DOUBLE_EQ(clip.timeline_end(), 3.0 + c.length) << c.speed;
        EDL e("p", "V001", "T1");
        e.timeline.push_back(clip);
        EXPECT_DOUBLE_EQ(e.duration(), 3.0 + c.length) << c.speed;
    }
}

}  // namespace
}  // namespace plinvar::models
