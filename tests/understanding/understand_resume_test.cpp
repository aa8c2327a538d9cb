// A batch stopped during the analysis of its footage, run again in the same
// work folder: the files finished before the stop are not measured again,
// and the manifest is the one an unstopped run writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/num.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"
#include "understanding/fake_tools.hpp"
#include "understanding/understand.hpp"

using namespace plinvar;
using namespace plinvar::testing;
namespace u = plinvar::understand;

namespace {

struct Outcome {
    bool stopped = false;
    std::vector<std::string> lines;     // without the manifest's path
    std::vector<std::string> measured;  // "file start" of every measuring run
    std::vector<std::string> cut;       // the files cut into shots
    std::string manifest;
};

struct ResumeTest : ::testing::Test {
    TempDir tmp;
    FakeMedia media;
    std::vector<std::string> files;

    void SetUp() override {
        // With one worker the longest spans are measured first: all of a's,
        // then b's, then c's.
        add("a.mp4", {{0.0, 3.0}, {3.0, 6.0}});
        add("b.mkv", {{0.0, 2.0}, {2.0, 4.0}, {4.0, 6.0}});
        add("c.mp4", {{0.0, 2.0}, {2.0, 4.0}});
        media.file(files[1]).measures[2.0] = measured(0.1);  // soft, so b keeps a defect on record
    }
    void add(const std::string& name, std::vector<u::Segment> spans) {
        files.push_back(put_file(tmp / "clips" / name, "footage " + name).string());
        auto& f = media.file(files.back());
        f.duration = 6.0;
        f.spans = std::move(spans);
    }

    // The stage in `work`; with `stop_at`, Ctrl-C comes as that file's
    // first span is measured.
    Outcome run(const fs::path& work, std::size_t workers, const std::string& stop_at = "") {
        Outcome out;
        fs::create_directories(work);
        std::mutex mu;
        u::Tools tools = media.tools(workers);
        tools.measure_segment = [&, inner = tools.measure_segment](const fs::path& p, double a, double b) {
            {
                std::lock_guard lock(mu);
                out.measured.push_back(p.filename().string() + " " + num::repr(a));
            }
            if (p.filename() == stop_at) interrupt::request();
            return inner(p, a, b);
        };
        tools.split_scenes = [&, inner = tools.split_scenes](const fs::path& p, double d, std::size_t w) {
            {
                std::lock_guard lock(mu);
                out.cut.push_back(p.filename().string());
            }
            return inner(p, d, w);
        };
        const say::Log log = [&](const std::string& l) {
            if (l.rfind("  ⇒ ", 0) != 0) out.lines.push_back(l);
        };
        try {
            u::understand("p", files, work, nullptr, true, log, tools);
            out.manifest = files::read_text(work / "shot_manifest.json");
        } catch (const interrupt::Interrupted&) {
            out.stopped = true;
        }
        interrupt::clear();
        std::sort(out.measured.begin(), out.measured.end());
        std::sort(out.cut.begin(), out.cut.end());
        return out;
    }
};

std::vector<std::string> without(std::vector<std::string> lines, const std::string& line) {
    lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
    return lines;
}

}  // namespace

TEST_F(ResumeTest, RerunMeasuresOnlyTheUnfinishedFiles) {
    const Outcome whole = run(tmp / "whole", 1);
    ASSERT_FALSE(whole.stopped);
    ASSERT_EQ(whole.measured.size(), 7u);
    const std::string reused = "  ↻ 已分析过：a.mp4（沿用）";
    const std::vector<std::string> rest = {"b.mkv 0.0", "b.mkv 2.0", "b.mkv 4.0", "c.mp4 0.0", "c.mp4 2.0"};
    struct Row {
        std::string name;
        std::function<void(const fs::path& work)> between;  // after the stop
        bool a_reused;
        std::vector<std::string> cut;  // by the rerun: the stop came after every file's cuts
    };
    const std::vector<Row> rows = {
        {"unchanged", [](const fs::path&) {}, true, {}},
        {"a changed since",
         [&](const fs::path&) { put_file(files[0], "footage a.mp4, copied again"); },
         false,
         {"a.mp4"}},
        {"record torn",
         [](const fs::path& work) {
             std::size_t torn = 0;
             for (const auto& e : fs::directory_iterator(work / "analysis"))
                 put_file(e.path(), "{\"form\": 1, "), ++torn;
             EXPECT_EQ(torn, 3u);  // a finished, b and c cut
         },
         false,
         {"a.mp4", "b.mkv", "c.mp4"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path work = tmp / ("work " + row.name);
        const Outcome first = run(work, 1, "b.mkv");
        ASSERT_TRUE(first.stopped);
        EXPECT_FALSE(fs::exists(work / "shot_manifest.json"));
        row.between(work);

        const Outcome again = run(work, 1);
        ASSERT_FALSE(again.stopped);
        EXPECT_EQ(again.measured, row.a_reused ? rest : whole.measured);
        EXPECT_EQ(again.cut, row.cut);
        EXPECT_EQ(std::count(again.lines.begin(), again.lines.end(), reused), row.a_reused ? 1 : 0);
        if (row.a_reused) {
            EXPECT_EQ(again.lines.at(1), reused);  // said before any file is worked on
        }
        // Apart from naming what it reuses, the rerun says and writes what an unstopped run does.
        EXPECT_EQ(without(again.lines, reused), whole.lines);
        EXPECT_EQ(again.manifest, whole.manifest);
        put_file(files[0], "footage a.mp4");
    }
}

// Several workers: which files end before the stop depends on the timing,
// never what the rerun gives.
TEST_F(ResumeTest, ParallelStopGivesTheSameManifest) {
    const Outcome whole = run(tmp / "whole", 4);
    for (const std::string stop_at : {"a.mp4", "b.mkv", "c.mp4"}) {
        SCOPED_TRACE(stop_at);
        const fs::path work = tmp / ("work " + stop_at);
        ASSERT_TRUE(run(work, 4, stop_at).stopped);
        const Outcome again = run(work, 4);
        ASSERT_FALSE(again.stopped);
        EXPECT_LE(again.measured.size(), whole.measured.size());
        EXPECT_EQ(again.manifest, whole.manifest);
    }
}

// Real footage, stopped while the second file is decoded: the first one,
// measured from its decode at once, is kept; the rerun decodes the others
// only and writes the manifest of an unstopped run.
TEST(ResumeMedia, StopDuringTheDecodeKeepsTheFilesDecodedBefore) {
    TempDir dir("resume-media");
    fs::create_directories(dir / "clips");
    make_joined_video(dir / "clips" / "a.mp4", {{"testsrc2", 1.5}, {"color=c=red", 1.5}, {"smptebars", 1.5}});
    VideoOptions grain;
    grain.vfilter = "noise=alls=20:allf=t";
    make_test_video(dir / "clips" / "b.mp4", 3.0, "160x90", grain);
    make_camcorder_clip(dir / "clips" / "c.mts", 3.0);
    const std::vector<std::string> clips = {(dir / "clips" / "a.mp4").string(), (dir / "clips" / "b.mp4").string(),
                                            (dir / "clips" / "c.mts").string()};
    struct Run {
        bool stopped = false;
        std::vector<std::string> decoded, lines;
        std::string manifest;
    };
    auto run = [&](const fs::path& work, const std::string& stop_at) {
        Run out;
        fs::create_directories(work);
        u::Tools tools = u::real_tools();
        tools.workers = 1;
        tools.scan_frames = [&, inner = tools.scan_frames](const fs::path& p, const ffmpeg::Probe& probe) {
            out.decoded.push_back(p.filename().string());
            if (p.filename() == stop_at) interrupt::request();
            return inner(p, probe);
        };
        tools.split_scenes = [&, inner = tools.split_scenes](const fs::path& p, double d, std::size_t w) {
            out.decoded.push_back(p.filename().string());
            return inner(p, d, w);
        };
        try {
            u::understand(
                "p", clips, work, nullptr, true, [&](const std::string& l) { out.lines.push_back(l); }, tools);
            out.manifest = files::read_text(work / "shot_manifest.json");
        } catch (const interrupt::Interrupted&) {
            out.stopped = true;
        }
        interrupt::clear();
        return out;
    };
    const Run whole = run(dir / "whole", "");
    ASSERT_FALSE(whole.stopped);
    ASSERT_EQ(whole.decoded, (std::vector<std::string>{"a.mp4", "b.mp4", "c.mts"}));
    ASSERT_TRUE(run(dir / "work", "b.mp4").stopped);
    const Run again = run(dir / "work", "");
    ASSERT_FALSE(again.stopped);
    EXPECT_EQ(again.decoded, (std::vector<std::string>{"b.mp4", "c.mts"}));
    EXPECT_EQ(std::count(again.lines.begin(), again.lines.end(), "  ↻ 已分析过：a.mp4（沿用）"), 1);
    EXPECT_EQ(again.manifest, whole.manifest);
}
