// One whole batch on generated footage with the real stages, without a model
// and with a model whose every reply is unusable.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>

#include "core/files.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/models_edl.hpp"
#include "pipeline/pipeline.hpp"
#include "support/chat_standin.hpp"
#include "support/media_gen.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::testing {
namespace {

// Distinct sources, portrait, a few seconds each; one with a tone.
std::vector<std::string> make_footage(const fs::path& dir) {
    std::vector<std::string> files;
    const char* sources[] = {"testsrc2", "smptebars", "mandelbrot", "rgbtestsrc", "testsrc", "smptehdbars"};
    int i = 0;
    for (const char* src : sources) {
        VideoOptions o;
        o.source = src;
        o.audio = i == 0;
        const fs::path p = dir / ("clip" + std::to_string(i++) + ".mp4");
        fs::create_directories(p.parent_path());
        make_test_video(p, 3.0, "90x160", o);
        files.push_back(p.string());
    }
    return files;
}

void clear_service_keys(ScopedEnv& env) { env.clear_services(); }

// Enabled once the batch runs the real naming and quality gate (see the stand-ins in real_steps()).
TEST(EndToEnd, ModelFreeBatchDeliversAVideo) {
    TempDir tmp("pipeline-e2e");
    ScopedEnv env;
    clear_service_keys(env);
    const std::vector<std::string> files = make_footage(tmp / "in");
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

// Camcorder footage: H.264 in MPEG transport streams (.mts) with B-frames and
// AC-3 sound, key pictures every 2 s or only at the start, each clip two
// scenes cut between key pictures. Every delivered video has exactly its
// EDL's frames.
TEST(EndToEnd, TransportStreamsDeliverTheirEditsFrameForFrame) {
    TempDir tmp("pipeline-e2e-mts");
    ScopedEnv env;
    clear_service_keys(env);
    const std::vector<std::pair<std::string, std::string>> scenes{
        {"testsrc2", "mandelbrot"}, {"testsrc", "smptehdbars"}, {"rgbtestsrc", "testsrc2"}, {"mandelbrot", "testsrc"}};
    std::vector<std::string> files;
    fs::create_directories(tmp / "in");
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        const std::string gop = i % 2 ? "250" : "50";
        const fs::path p = tmp / "in" / ("cam" + std::to_string(i) + ".mts");
        run_ffmpeg({"-t",
                    "1.5",
                    "-f",
                    "lavfi",
                    "-i",
                    scenes[i].first + "=size=90x160:rate=25",
                    "-t",
                    "2.5",
                    "-f",
                    "lavfi",
                    "-i",
                    scenes[i].second + "=size=90x160:rate=25",
                    "-t",
                    "4",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=frequency=440:sample_rate=48000",
                    "-filter_complex",
                    "[0:v][1:v]concat=n=2:v=1:a=0,format=yuv420p[v]",
                    "-map",
                    "[v]",
                    "-map",
                    "2:a",
                    "-c:v",
                    "libx264",
                    "-bf",
                    "2",
                    "-g",
                    gop,
                    "-keyint_min",
                    gop,
                    "-sc_threshold",
                    "0",
                    "-c:a",
                    "ac3",
                    "-f",
                    "mpegts",
                    p.string()},
                   p);
        files.push_back(p.string());
    }
    std::vector<std::string> lines;
    pipeline::Pipeline p("e2e", tmp / "work", nullptr, [&](const std::string& l) { lines.push_back(l); });
    pipeline::RunOptions opt;
    opt.max_variants = 1;
    opt.quick = true;
    json::Value report;
    try {
        report = p.run(files, opt);
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << text::join(lines, "\n");
    }
    ASSERT_GE(report["delivered"].get<int>(), 1) << text::join(lines, "\n");
    for (const auto& d : report["deliverables"]) {
        const std::string vid = d["variant_id"].get<std::string>();
        std::optional<models::EDL> edl;
        for (const auto& e : fs::directory_iterator(tmp / "work" / "edl"))
            if (e.path().filename().string().rfind(vid + "_", 0) == 0)
                edl = models::EDL::from_json(files::read_text(e.path()));
        ASSERT_TRUE(edl) << vid;
        const int fps = edl->output.fps > 0 ? edl->output.fps : 30;
        EXPECT_EQ(ffmpeg::video_frames(d["file"].get<std::string>()), std::llround(edl->duration() * fps))
            << text::join(lines, "\n");
    }
}

// A file whose pixel-aspect box holds garbage, beside good clips: the
// measuring reads it as the render does and names it unreadable; and when
// it turns bad only after it was measured (the same size, so the batch
// keeps what it measured), the clip the render cannot make costs its shot,
// named on the console, not the video: the variant is planned again
// without it and delivered.
TEST(EndToEnd, AClipThatCannotRenderLosesItsShotNotTheVideo) {
    const auto garble = [](const fs::path& file) {
        std::string bytes = files::read_bytes(file);
        const std::size_t box = bytes.find("pasp");
        ASSERT_NE(box, std::string::npos);
        const unsigned char spacing[8] = {0xd1, 0x00, 0x6e, 0xa1, 0x00, 0x93, 0x66, 0x88};
        bytes.replace(box + 4, 8, reinterpret_cast<const char*>(spacing), 8);
        files::write_atomic(file, bytes);
    };
    struct Case {
        const char* name;
        bool bad_before_measuring;
        const char* named_start;  // the console line naming the file
        const char* named_end;
    };
    for (const Case& c : {Case{"bad from the start", true, "  ⚠ 跳过 cam_a.mp4：读不出画面", ""},
                          Case{"bad after measuring", false, "    ⚠ ", "），这一条重新编排"}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp("pipeline-e2e-pasp");
        ScopedEnv env;
        clear_service_keys(env);
        std::vector<std::string> files;
        fs::create_directories(tmp / "in");
        // Clear motion: a slow gradient sits on the frozen limit, and which
        // side it lands on changes with the encoder's thread count.
        for (const auto& [src, vf] : {std::pair{"testsrc2", ""}, {"testsrc", ""}, {"testsrc2", "negate"}}) {
            VideoOptions o;
            o.source = src;
            o.vfilter = vf;
            files.push_back(
                make_test_video(tmp / "in" / (std::to_string(files.size()) + ".mp4"), 3.0, "90x160", o).string());
        }
        const fs::path bad = tmp / "in" / "cam_a.mp4";
        run_ffmpeg({"-f", "lavfi", "-i", "mandelbrot=size=90x160:rate=30", "-t", "3", "-c:v", "libx264", "-pix_fmt",
                    "yuv420p", "-aspect", "90:160", bad.string()},
                   bad);
        files.push_back(bad.string());

        std::vector<std::string> lines;
        pipeline::Pipeline p("e2e", tmp / "work", nullptr, [&](const std::string& l) { lines.push_back(l); });
        pipeline::RunOptions opt;
        opt.max_variants = 1;
        opt.quick = true;
        json::Value report;
        try {
            if (c.bad_before_measuring) {
                garble(bad);
            } else {
                opt.skip_render = true;
                p.run(files, opt);
                garble(bad);
                opt.skip_render = false;
            }
            report = p.run(files, opt);
        } catch (const std::exception& e) {
            FAIL() << e.what() << "\n" << text::join(lines, "\n");
        }
        const std::string said = text::join(lines, "\n");
        ASSERT_EQ(report["delivered"].get<int>(), 1) << said;
        int named = 0;
        for (const auto& l : lines)
            named +=
                l.rfind(c.named_start, 0) == 0 && l.find("cam_a.mp4") != std::string::npos && l.ends_with(c.named_end)
                    ? 1
                    : 0;
        EXPECT_EQ(named, 1) << said;
        const std::string vid = report["deliverables"][0]["variant_id"].get<std::string>();
        for (const auto& e : fs::directory_iterator(tmp / "work" / "edl")) {
            if (e.path().filename().string().rfind(vid + "_", 0) != 0) continue;
            const auto edl = models::EDL::from_json(files::read_text(e.path()));
            ASSERT_FALSE(edl.timeline.empty());
            for (const auto& cl : edl.timeline) EXPECT_EQ(cl.source_file.find("cam_a"), std::string::npos) << said;
        }
    }
}

// Every model request of the batch (labelling, profile, fit ranking, brief,
// edit, review...) gets the same unusable answer: each step falls back as it
// does without a model and the batch still delivers; a refused key ends it.
TEST(EndToEnd, UnusableModelRepliesNeverStopTheBatch) {
    TempDir tmp("pipeline-e2e-model");
    ScopedEnv env;
    clear_service_keys(env);
    const std::vector<std::string> files = make_footage(tmp / "in");
    constexpr size_t CAP = 64 * 1024;
    struct Case {
        std::string name;
        Reply reply;
        bool delivers;
    };
    const std::vector<Case> cases = {
        {"[] as every reply", json_reply(chat_completion(json::Value::array())), true},
        {"truncated answer body",
         text_reply(R"({"choices":[{"message":{"content":"{\"category\":)", 200, "application/json"), true},
        {"answer over the cap", json_reply(chat_completion(std::string(CAP * 2, 'x'))), true},
        {"refused key", text_reply("bad key", 401), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatStandin chat;
        chat.client->max_answer_bytes = CAP;
        chat.srv.set_handler([&](const Recorded&) { return c.reply; });
        std::vector<std::string> lines;
        const fs::path work = tmp / ("work-" + std::to_string(&c - cases.data()));
        pipeline::Pipeline p("e2e", work, chat.client.get(), [&](const std::string& l) { lines.push_back(l); });
        pipeline::RunOptions opt;
        opt.max_variants = 1;
        opt.quick = true;
        if (!c.delivers) {
            EXPECT_THROW(p.run(files, opt), ark::ArkError) << text::join(lines, "\n");
            continue;
        }
        json::Value report;
        try {
            report = p.run(files, opt);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << text::join(lines, "\n");
            continue;
        }
        EXPECT_GE(report["delivered"].get<int>(), 1) << text::join(lines, "\n");
        EXPECT_GT(chat.srv.request_count(), 0u);
        EXPECT_FALSE(fs::exists(work / "profile.json")) << "a stand-in profile is not kept";
    }
}

}  // namespace
}  // namespace plinvar::testing
