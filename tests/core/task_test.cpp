// Threads hand every failure to the one who waits: an error, the user's
// Ctrl-C (no std::exception) and anything else thrown.
#include "core/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/interrupt.hpp"
#include "support/wait_limit.hpp"

namespace task = plinvar::task;
namespace interrupt = plinvar::interrupt;

namespace {

// What a rethrown failure was.
std::string kind_of(const std::exception_ptr& e) {
    if (!e) return "none";
    try {
        std::rethrow_exception(e);
    } catch (const interrupt::Interrupted&) {
        return "interrupt";
    } catch (const std::runtime_error& x) {
        return std::string("error: ") + x.what();
    } catch (...) {
        return "other";
    }
}

struct Case {
    const char* what;
    std::function<void()> body;
    const char* kind;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"ends well", [] {}, "none"},
        {"an error", [] { throw std::runtime_error("坏了"); }, "error: 坏了"},
        {"Ctrl-C", [] { throw interrupt::Interrupted{}; }, "interrupt"},
        {"anything else", [] { throw 42; }, "other"},
    };
    return all;
}

}  // namespace

TEST(Task, JoinHandsBackWhatTheBodyThrew) {
    for (const auto& c : cases()) {
        task::Thread t(c.body);
        std::exception_ptr got;
        try {
            t.join();
        } catch (...) {
            got = std::current_exception();
        }
        EXPECT_EQ(kind_of(got), c.kind) << c.what;
        EXPECT_FALSE(t.joinable()) << c.what;
        EXPECT_EQ(t.wait(), nullptr) << c.what;  // handed over once
    }
    // Never waited for: the owner leaves quietly, the thread is waited for.
    std::atomic<bool> ran{false};
    {
        task::Thread t([&] {
            ran = true;
            throw interrupt::Interrupted{};
        });
    }
    EXPECT_TRUE(ran);
}

TEST(Task, DetachedFailuresReachTheirHandler) {
    for (const auto& c : cases()) {
        std::atomic<int> calls{0};
        std::atomic<bool> done{false};
        std::string kind = "none";
        task::detach(
            [&] {
                // The handler runs before this thread ends; `done` follows it.
                struct Done {
                    std::atomic<bool>& flag;
                    ~Done() { flag = true; }
                } mark{done};
                c.body();
            },
            [&](std::exception_ptr e) {
                kind = kind_of(e);
                ++calls;
            });
        ASSERT_TRUE(plinvar::testing::wait_until([&] { return done.load(); }, std::chrono::seconds(10))) << c.what;
        // The mark is set on the way out of the body, before the handler.
        ASSERT_TRUE(plinvar::testing::wait_until(
            [&] { return calls.load() == (std::string(c.kind) == "none" ? 0 : 1); }, std::chrono::seconds(10)))
            << c.what;
        if (calls) {
            EXPECT_EQ(kind, c.kind) << c.what;
        }
    }
}
