// The one runner's own behaviour: what it captures, how it ends a child
// and its process group, and what reaches the child.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/interrupt.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_limit.hpp"

namespace proc = plinvar::proc;
namespace interrupt = plinvar::interrupt;
using plinvar::testing::TempDir;
using namespace std::chrono_literals;

namespace {

proc::RunResult sh(const std::string& script, double timeout = 30, std::size_t cap = proc::DEFAULT_OUTPUT_CAP) {
    return proc::run({"/bin/sh", "-c", script}, timeout, cap);
}

std::set<std::string> fd_names(const std::string& listing) {
    std::set<std::string> names;
    for (auto& line : plinvar::text::splitlines(listing))
        if (!line.empty()) names.insert(std::move(line));
    return names;
}

int open_fd_count() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Dead means gone or a zombie waiting for init to reap it.
bool process_dead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

}  // namespace

TEST(ProcRun, DecodesLossyAndNormalisesLineEnds) {
    auto r = sh("printf 'a\\377b\\r\\nc\\rd\\n'; printf 'p1\\rp2\\r\\n' >&2");
    EXPECT_EQ(r.out,
              "a\xEF\xBF\xBD"
              "b\nc\nd\n");
    EXPECT_EQ(r.err, "p1\np2\n");
    // CR LF split across two writes still becomes one LF.
    r = sh("printf 'a\\r'; sleep 0.05; printf '\\nb'");
    EXPECT_EQ(r.out, "a\nb");
}

TEST(ProcRun, TimeOutKillsTheWholeGroup) {
    TempDir dir;
    auto pidfile = dir / "pid";
    try {
        sh("sleep 30 & echo $! > '" + pidfile.string() + "'; wait", 0.5);
        FAIL() << "no time-out";
    } catch (const proc::ToolTimeout& e) {
        EXPECT_TRUE(e.stalled) << e.what();
        EXPECT_NE(std::string(e.what()).find("卡住了"), std::string::npos) << e.what();
    }
    std::ifstream in(pidfile);
    pid_t bg = 0;
    in >> bg;
    ASSERT_GT(bg, 0);
    // The background sleep shared the child's process group and died with it.
    EXPECT_TRUE(plinvar::testing::wait_until([&] { return process_dead(bg); }, std::chrono::seconds(2)));
}

TEST(ProcRun, OutputCapStopsTheRun) {
    EXPECT_THROW(sh("head -c 300000 /dev/zero", 30, 100000), proc::ToolOutputTooLarge);
    EXPECT_THROW(sh("head -c 300000 /dev/zero >&2", 30, 100000), proc::ToolOutputTooLarge);
    // At the cap exactly is still fine.
    EXPECT_EQ(sh("head -c 100000 /dev/zero", 30, 100000).out.size(), 100000u);
}

TEST(ProcRun, ConcurrentRunsDrainBothPipesAndLeakNoDescriptors) {
    // A descriptor opened without close-on-exec must not reach any child.
    // (A high number, so it cannot coincide with the one ls opens itself.)
    int low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 0);
    int stray = ::fcntl(low, F_DUPFD, 100);
    ::close(low);
    ASSERT_GE(stray, 100);
    const int before = open_fd_count();

    constexpr int kThreads = 6, kRuns = 4;
    std::vector<std::thread> threads;
    std::vector<std::string> failures(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRuns; ++i) {
                // Several pipe buffers on each stream, stderr first: a reader
                // that drains one pipe at a time deadlocks here.
                auto big =
                    sh("head -c 300000 /dev/zero | tr '\\0' e >&2; "
                       "head -c 300000 /dev/zero | tr '\\0' o");
                if (big.out != std::string(300000, 'o') || big.err != std::string(300000, 'e')) {
                    failures[t] = "short capture";
                }
                auto fds = fd_names(proc::run({"/bin/ls", "/proc/self/fd"}).out);
                // 0-2 plus the one ls opened to read the folder.
                if (fds.count(std::to_string(stray)) || fds.size() > 4) {
                    failures[t] = "descriptor leaked into child";
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(open_fd_count(), before);
    ::close(stray);
}

// Tools start one at a time, but a tool that is under way and says
// nothing never holds the next one back for long: the next runs at once
// while the first still sleeps.
TEST(ProcRun, ASilentToolDoesNotHoldBackTheNext) {
    TempDir dir;
    const auto mark = dir / "slept";
    std::thread sleeper([&] { sh("sleep 3; touch '" + mark.string() + "'"); });
    std::this_thread::sleep_for(50ms);
    std::atomic<bool> next_done = false;
    std::thread next([&] {
        sh("true");
        next_done = true;
    });
    // Well before the sleeper ends, on any load.
    EXPECT_TRUE(plinvar::testing::wait_until([&] { return next_done || std::filesystem::exists(mark); }, 5s));
    next.join();
    EXPECT_FALSE(std::filesystem::exists(mark)) << "the next tool waited for the silent one to end";
    sleeper.join();
}

TEST(ProcRun, CtrlCEndsTheChildAndItsGroup) {
    interrupt::clear();
    std::thread presser([] {
        std::this_thread::sleep_for(300ms);
        interrupt::request();
    });
    const auto start = std::chrono::steady_clock::now();
    // The shell's own child (sleep) shares its group and must die with it.
    EXPECT_THROW(proc::run({"sh", "-c", "sleep 30 & echo $! ; wait"}, 60), interrupt::Interrupted);
    presser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // After Ctrl-C no tool starts at all.
    EXPECT_THROW(proc::run({"true"}, 10), interrupt::Interrupted);
    interrupt::clear();
    EXPECT_EQ(proc::run({"true"}, 10).code, 0);
}
