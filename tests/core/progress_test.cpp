// The heartbeat of a quiet log.
#include "core/progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "core/pool.hpp"
#include "core/task.hpp"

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

TEST(Heartbeat, NamesAStillToolAndNeverGoesBackOnOneLabel) {
    struct Look {
        double at;
        Now band;
        std::string line;  // "" = nothing due
    };
    auto still = [](double f, const std::string& tool, double seconds) {
        Now n{"a.mp4 渲染", f, 0.0};
        n.still_tool = tool;
        n.still_for = seconds;
        return n;
    };
    const std::vector<Look> looks = {
        {0, still(0.4, "", 0), ""},
        {5, still(0.4, "", 0), "    ⏳ a.mp4 渲染 40%"},
        {10, still(0.4, "ffmpeg", 12), "    ⏳ a.mp4 渲染 40%（ffmpeg 已 12 秒没有进展）"},  // named at once
        {15, still(0.4, "ffmpeg", 17), ""},                                                 // not every beat
        {20, still(0.4, "ffmpeg", 22), "    ⏳ a.mp4 渲染 40%（ffmpeg 已 22 秒没有进展）"},
        {25, still(0.3, "", 0), ""},  // a lower report of the same work is no news
        {30, still(0.6, "", 0), "    ⏳ a.mp4 渲染 60%"},
        {35, {"a.mp4 质检", 0.1, 30.0}, "    ⏳ a.mp4 质检 10%"},  // another label starts afresh
    };
    Beat beat(5.0);
    std::size_t said = 1;
    for (const auto& l : looks) {
        const auto got = beat.look(l.at, said, l.band);
        EXPECT_EQ(got.value_or(""), l.line) << "at " << l.at;
        if (got) beat.heard(++said);
    }
}

// Parts run side by side on threads of their own, nest, and the tools'
// reports count for the part of the thread that runs them.
TEST(Parts, TheBandHearsTheMeanOfItsPartsAndNeverGoesBack) {
    struct Heard final : Sink {
        std::vector<double> seen;
        void overall(double f) override { seen.push_back(f); }
    } heard;
    install(&heard);
    band(0.5, 1.0, "v.mp4 渲染", std::pair(0.4, 1.0));
    EXPECT_DOUBLE_EQ(now().fraction, 1.0 / 6.0) << "a band of a larger piece shows the piece's figure";
    tool_fraction(0.9);  // outside a part a tool is no figure
    EXPECT_EQ(heard.seen.back(), 0.5);
    {
        Parts parts(4);
        std::thread([&] {
            const InPart in(parts, 0);
            tool_fraction(0.5);  // a segment half done
            fraction(1.0);
        }).join();
        EXPECT_DOUBLE_EQ(heard.seen.back(), 0.5 + 0.5 * 0.25);
        {
            const InPart in(parts, 3);
            Parts inner(2, 0.2, 1.0);  // a step of part 3
            std::thread([&] {
                const InPart deeper(inner, 1);
                tool_fraction(1.0);
            }).join();
            EXPECT_DOUBLE_EQ(heard.seen.back(), 0.5 + 0.5 * (1.0 + 0.6) / 4);
            tool_fraction(0.1);  // lower than what part 3 has: kept
            EXPECT_DOUBLE_EQ(heard.seen.back(), 0.5 + 0.5 * (1.0 + 0.6) / 4);
        }
        EXPECT_FALSE(in_part());
    }
    EXPECT_TRUE(std::is_sorted(heard.seen.begin(), heard.seen.end()));
    install(nullptr);
    reset();
}

// The checks of a batch run side by side, each a part; with the review on,
// a check's measuring and its review run on threads of their own. The
// measuring's steps count for its check's part wherever they run: the
// first check to finish its measuring is a third of the figure, not all.
TEST(Parts, ChecksSideBySideHearTheirJudgesWhereverTheyRun) {
    struct Heard final : Sink {
        std::mutex mu;
        double last = 0.0, most = 0.0;
        void overall(double f) override {
            std::lock_guard lock(mu);
            last = f;
            most = std::max(most, f);
        }
        double at() {
            std::lock_guard lock(mu);
            return last;
        }
    } heard;
    install(&heard);
    band(0.0, 1.0, "质检");
    std::latch begun(3);
    std::mutex mu;
    std::condition_variable cv;
    bool first_measured = false;
    double after_first = -1.0;
    Parts checks(3);
    pool::map_ordered<int>(
        3,
        [&](std::size_t k, const say::Log&) {
            const InPart in(checks, k);
            fraction(0.1);  // probed
            begun.arrive_and_wait();
            // The measuring and the review, side by side.
            pool::map_ordered<int>(
                2,
                [&](std::size_t judge, const say::Log&) {
                    if (judge == 1) return 0;  // the review adds nothing to the figure here
                    std::unique_lock lock(mu);
                    if (k != 0) cv.wait(lock, [&] { return first_measured; });
                    Parts passes(3, 0.1, 0.9);
                    for (std::size_t p = 0; p < 3; ++p) passes.set(p, 1.0);
                    if (k == 0) {
                        after_first = heard.at();
                        first_measured = true;
                        cv.notify_all();
                    }
                    return 0;
                },
                {}, 2);
            return 0;
        },
        {}, 3);
    install(nullptr);
    EXPECT_NEAR(after_first, (0.9 + 0.1 + 0.1) / 3, 1e-9);
    EXPECT_NEAR(heard.most, 0.9, 1e-9);  // every check measured: still only the parts' mean
    reset();
}

// Work marked as not the job's reports nowhere, on its own thread and on the
// threads it starts; the job's own work, marked again, does.
TEST(Parts, WorkOffTheFigureReportsNowhere) {
    struct Heard final : Sink {
        std::vector<double> seen;
        void overall(double f) override { seen.push_back(f); }
    } heard;
    install(&heard);
    band(0.5, 1.0, "a.mp4 渲染");
    {
        const OffFigure aside;
        fraction(0.5);
        Parts parts(2);
        task::Thread([&] {
            const InPart in(parts, 0);
            tool_fraction(1.0);
        }).join();
        {
            const OnFigure job;
            fraction(0.2);
        }
    }
    install(nullptr);
    EXPECT_EQ(heard.seen, (std::vector<double>{0.5, 0.6}));
    reset();
}

}  // namespace
}  // namespace plinvar::progress
