// Threads hand every failure to the one who waits: an error, the user's
// Ctrl-C (no std::exception) and anything else thrown.
#include "core/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/carry.hpp"
#include "core/interrupt.hpp"
#include "support/wait_limit.hpp"

namespace task = plinvar::task;
namespace interrupt = plinvar::interrupt;
namespace carry = plinvar::carry;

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

// A start the system refuses is one clear error, and threads already started
// to wait for work are told to end: nobody waits on them for ever.
TEST(Task, ARefusedStartEndsTheThreadsStartedBeforeIt) {
    for (std::size_t refused : {1u, 2u, 3u}) {
        std::mutex mu;
        std::condition_variable cv;
        bool stop = false;
        int stops = 0, ended = 0;
        std::string message;
        {
            const task::RefuseStarts refuse(refused);
            try {
                (void)task::start_all(
                    3,
                    [&](std::size_t) {
                        std::unique_lock lock(mu);
                        cv.wait(lock, [&] { return stop; });
                        ++ended;
                    },
                    [&] {
                        std::lock_guard lock(mu);
                        stop = true;
                        ++stops;
                        cv.notify_all();
                    });
            } catch (const task::StartError& e) {
                message = e.what();
            }
        }
        EXPECT_TRUE(message.starts_with("无法再启动线程（")) << refused << ": " << message;
        EXPECT_EQ(stops, 1) << refused;
        EXPECT_EQ(ended, static_cast<int>(refused) - 1) << refused << ": every started thread has ended";
    }
    // One thread alone, waited for or not, is refused the same way.
    const task::RefuseStarts refuse(1);
    EXPECT_THROW(task::Thread([] {}), task::StartError);
    EXPECT_THROW(task::detach([] {}), task::StartError);
}

// Everything a thread works under reaches the threads it starts and waits
// for, nested too; a thread nobody waits for starts afresh, since it may
// outlive what the context points into.
TEST(Task, AThreadWorksUnderItsStartersContext) {
    int pins = 0, pulse = 0;
    carry::Context ctx;
    ctx.pins = &pins;
    ctx.parts = reinterpret_cast<plinvar::progress::Parts*>(&pulse);
    ctx.part = 2;
    ctx.off_figure = true;
    ctx.tool_label = "a.mp4";
    ctx.tool_reports_off = true;
    ctx.threads_per_run = 3;
    ctx.pulse = reinterpret_cast<plinvar::proc::Pulse*>(&pulse);
    ctx.regex_budget = 0.5;
    ctx.spec_store = std::make_shared<int>(7);
    auto fields = [](const carry::Context& c) {
        return std::tuple(c.pins, c.parts, c.part, c.off_figure, c.tool_label, c.tool_reports_off, c.threads_per_run,
                          c.pulse, c.regex_budget, c.spec_store);
    };
    const carry::Scope scope(ctx);
    carry::Context inner, fresh;
    task::Thread([&] { task::Thread([&] { inner = carry::current(); }).join(); }).join();
    EXPECT_TRUE(fields(inner) == fields(ctx));
    std::atomic<bool> done{false};
    task::detach([&] {
        fresh = carry::current();
        done = true;
    });
    ASSERT_TRUE(plinvar::testing::wait_until([&] { return done.load(); }));
    EXPECT_TRUE(fields(fresh) == fields(carry::Context{}));
}
