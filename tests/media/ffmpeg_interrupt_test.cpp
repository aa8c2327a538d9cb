#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "core/interrupt.hpp"
#include "media/ffmpeg_run.hpp"

namespace plinvar::ffmpeg {
namespace {

using namespace std::chrono_literals;

TEST(RunInterrupt, CtrlCEndsTheChildAndItsGroup) {
    interrupt::clear();
    std::thread presser([] {
        std::this_thread::sleep_for(300ms);
        interrupt::request();
    });
    const auto start = std::chrono::steady_clock::now();
    // The shell's own child (sleep) shares its group and must die with it.
    EXPECT_THROW(run({"sh", "-c", "sleep 30 & echo $! ; wait"}, 60), interrupt::Interrupted);
    presser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // After Ctrl-C no tool starts at all.
    EXPECT_THROW(run({"true"}, 10), interrupt::Interrupted);
    interrupt::clear();
    EXPECT_EQ(run({"true"}, 10).code, 0);
}

}  // namespace
}  // namespace plinvar::ffmpeg
