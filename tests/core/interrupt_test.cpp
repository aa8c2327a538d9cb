/*
 * Checks that a pressed Ctrl-C, played here by request(), ends a running transfer, a pooled job
 * and a plain check() with Interrupted. The pressed state is shared between threads and stays set
 * until clear(), so each test holds a Cleared guard.
 */
#include "core/interrupt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/http.hpp"
#include "core/pool.hpp"
#include "support/standin_server.hpp"
#include "support/wait_limit.hpp"

namespace plinvar::interrupt {
namespace {

using namespace std::chrono_literals;

// Clears on the way in and out, so a press left by one test cannot end the next, even when a test
// leaves early.
struct Cleared {
    Cleared() { clear(); }
    ~Cleared() { clear(); }
};

TEST(Interrupt, AStalledTransferIsDroppedAtOnce) {
    Cleared guard;
    testing::StandinServer server;
    testing::Reply slow = testing::text_reply("late");
    // Far above the 5 s bound below, so only a dropped transfer can meet it.
    slow.delay = 20s;
    server.push(slow);
    // Pressed once the request waits on the server: a slow build may take
    // longer than the pause to send it.
    std::thread presser([&server] {
        testing::wait_until([&] { return server.request_count() >= 1; });
        std::this_thread::sleep_for(300ms);
        request();
    });
    http::Request req;
    req.method = "GET";
    req.url = server.url() + "/slow";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(http::send(req), Interrupted);
    presser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Once pressed, no new request leaves.
    EXPECT_THROW(http::send(req), Interrupted);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(Interrupt, NoPooledItemStartsAfterCtrlC) {
    Cleared guard;
    std::atomic<int> ran{0};
    const std::function<int(std::size_t, const say::Log&)> item = [&](std::size_t i, const say::Log&) {
        ++ran;
        // Item 1 presses and still returns; items 2 to 5 must not start, so 2 runs are counted.
        if (i == 1) request();
        return static_cast<int>(i);
    };
    EXPECT_THROW(pool::map_ordered<int>(6, item, {}, 1), Interrupted);
    EXPECT_EQ(ran.load(), 2);
}

TEST(Interrupt, IsNoOrdinaryError) {
    Cleared guard;
    request();
    bool as_error = false, as_interrupt = false;
    // The inner handler takes what derives from std::exception; Interrupted has to pass it and
    // reach the outer one.
    try {
        try {
            check();
        } catch (const std::exception&) {
            as_error = true;
        }
    } catch (const Interrupted&) {
        as_interrupt = true;
    }
    EXPECT_FALSE(as_error) << "a handler that keeps a stage alive must not swallow Ctrl-C";
    EXPECT_TRUE(as_interrupt);
}

}  // namespace
}  // namespace plinvar::interrupt
