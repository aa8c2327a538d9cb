// One whole batch on generated footage with the real stages and no model.
#include <gtest/gtest.h>

#include <map>

#include "core/files.hpp"
#include "core/text.hpp"
#include "media/ffmpeg.hpp"
#include "pipeline/pipeline.hpp"
#include "support/media_gen.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::testing {
namespace {

// Enabled once the batch runs the real naming and quality gate (see the stand-ins in real_steps()).
TEST(EndToEnd, ModelFreeBatchDeliversAVideo) {
    TempDir tmp("pipeline-e2e");
    ScopedEnv env;
    for (const char* k : {"ARK_API_KEY", "RELAY_API_KEY", "ELEVENLABS_API_KEY", "ZORV_CLIENT_MODE"}) env.unset(k);
    // Distinct sources, portrait, a few seconds each; one with a tone.
    std::vector<std::string> files;
    const char* sources[] = {"testsrc2", "smptebars", "mandelbrot", "rgbtestsrc", "testsrc", "smptehdbars"};
    int i = 0;
    for (const char* src : sources) {
        VideoOptions o;
        o.source = src;
        o.audio = i == 0;
        const fs::path p = tmp / "in" / ("clip" + std::to_string(i++) + ".mp4");
        fs::create_directories(p.parent_path());
        make_test_video(p, 3.0, "90x160", o);
        files.push_back(p.string());
    }
    std::vector<std::string> lines;
    pipeline::Pipeline p("e2e", tmp / "work", nullptr, [&](const std::string& l) { lines.push_back(l); });
    pipeline::RunOptions opt;
    opt.max_variants = 1;
    opt.quick = true;  // the gate does not enforce, so the cut is delivered
    json::Value report;
    try {
        report = p.run(files, opt);
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << text::join(lines, "\n");
    }
    ASSERT_GE(report["delivered"].get<int>(), 1) << text::join(lines, "\n");
    const auto& d = report["deliverables"][0];
    const fs::path video = d["file"].get<std::string>();
    ASSERT_TRUE(fs::is_regular_file(video));
    const auto probe = ffmpeg::probe(video);
    EXPECT_EQ(probe.display_size(), (std::pair<int, int>{1080, 1920}));
    EXPECT_GT(probe.duration, 3.0);
    EXPECT_TRUE(fs::exists(tmp / "work" / "RESHOOT.txt"));
    EXPECT_TRUE(fs::exists(tmp / "work" / "timeline" / ("e2e_" + d["variant_id"].get<std::string>() + ".otio")));

    // The same batch again in the finished work folder (no music service):
    // nothing new is delivered, each delivered video is named as already there.
    auto listing = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(video.parent_path()))
            out[e.path().filename().string()] = files::read_bytes(e.path());
        return out;
    };
    const auto before = listing();
    lines.clear();
    pipeline::Pipeline again("e2e", tmp / "work", nullptr, [&](const std::string& l) { lines.push_back(l); });
    const json::Value second = again.run(files, opt);
    EXPECT_EQ(listing(), before) << text::join(lines, "\n");
    int there = 0;
    for (const auto& l : lines) there += l.rfind("    ↻ 成片已在：", 0) == 0 ? 1 : 0;
    EXPECT_EQ(there, report["delivered"].get<int>()) << text::join(lines, "\n");
    EXPECT_EQ(second["delivered"], report["delivered"]);
}

}  // namespace
}  // namespace plinvar::testing
