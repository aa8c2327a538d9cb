#include "core/pool.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <stdexcept>
#include <thread>

using namespace plinvar;

namespace {

// Items finish out of order (later items sleep less) yet results and lines keep item order.
std::vector<int> run(std::size_t workers, std::vector<std::string>& got) {
    return pool::map_ordered<int>(
        6,
        [](std::size_t i, const say::Log& log) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * (6 - i)));
            say::emit(log, "item", i, "a");
            say::emit(log, "item", i, "b");
            return static_cast<int>(i * i);
        },
        [&](const std::string& l) { got.push_back(l); }, workers);
}

}  // namespace

TEST(Pool, ParallelMatchesSerial) {
    std::vector<std::string> serial_lines, parallel_lines;
    auto serial = run(1, serial_lines);
    auto parallel = run(4, parallel_lines);
    EXPECT_EQ(serial, parallel);
    EXPECT_EQ(serial_lines, parallel_lines);
    ASSERT_EQ(serial_lines.size(), 12u);
    EXPECT_EQ(serial_lines[0], "item 0 a");
    EXPECT_EQ(serial_lines[11], "item 5 b");
}

TEST(Pool, LowestFailureWinsAndLaterLinesAreHeld) {
    for (std::size_t workers : {1u, 4u}) {
        std::vector<std::string> got;
        try {
            pool::map_ordered<int>(
                5,
                [](std::size_t i, const say::Log& log) -> int {
                    say::emit(log, "start", i);
                    if (i == 1 || i == 3) throw std::runtime_error("bad " + std::to_string(i));
                    return 0;
                },
                [&](const std::string& l) { got.push_back(l); }, workers);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "bad 1");
        }
        EXPECT_EQ(got, (std::vector<std::string>{"start 0", "start 1"})) << workers;
    }
}

// A process held to some cores (taskset, a container's cpuset) sizes its pools
// by those cores, not by the machine's.
TEST(Pool, WorkersFollowTheCoresTheProcessMayUse) {
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    for (std::size_t keep : {std::size_t{1}, std::size_t{2}}) {
        if (keep > cpus.size()) continue;
        std::size_t seen = 0;
        std::thread t([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < keep; ++i) CPU_SET(cpus[i], &some);
            if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = pool::default_workers();
        });
        t.join();
        EXPECT_EQ(seen, keep);
    }
}

// A worker the system refuses (the first, a middle, the last) stops the
// items: the caller gets the one error, never a half result.
TEST(Pool, ARefusedWorkerIsOneClearError) {
    for (std::size_t refused : {1u, 2u, 3u}) {
        const task::RefuseStarts refuse(refused);
        EXPECT_THROW(pool::map_ordered<int>(
                         50, [](std::size_t, const say::Log&) { return 0; }, {}, 3),
                     task::StartError)
            << refused;
    }
}

TEST(Say, PartsAsPrintShowsThem) {
    EXPECT_EQ(say::line("a", 1, 2.5, true, false, nullptr, 0.1 + 0.2), "a 1 2.5 True False None 0.30000000000000004");
    EXPECT_EQ(say::line(), "");
}
