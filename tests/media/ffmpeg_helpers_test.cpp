// The measuring helpers: a helper that cannot be started ends those started
// before it, and the caller gets the one error.
#include <gtest/gtest.h>

#include "core/task.hpp"
#include "media/ffmpeg_measure_detail.hpp"

namespace {

using plinvar::ffmpeg::detail::HelperPool;
namespace task = plinvar::task;

TEST(HelperPool, ARefusedHelperEndsTheOnesStartedAndSaysSo) {
    // The first, a middle and the last of three helpers refused; the ones
    // started before wait for work until they are told there is none.
    for (std::size_t refused : {1u, 2u, 3u}) {
        const task::RefuseStarts refuse(refused);
        EXPECT_THROW(HelperPool<int>(
                         3, [](int&, plinvar::luma::BlurMeter&) {}, [](int&) {}),
                     task::StartError)
            << refused;
    }
}

}  // namespace
