// `zorv run` end to end: a whole model-free batch on generated footage, with
// no keys, an empty environment file and every service address pointing at a
// stand-in that must hear nothing.
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli/zorv_process.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "media/ffmpeg_probe.hpp"
#include "support/media_gen.hpp"
#include "support/standin_server.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::cli {
namespace {

using plinvar::testing::TempDir;
using testing::Outcome;
using testing::run_zorv;
using testing::Spawn;

const std::string RULE(60, '=');

// Checks what follows the batch's lines: an empty line, the rule, the report
// exactly as stored (indent 2, its own key order, Chinese kept), the rule and
// the reshoot text with one line break. Returns the report.
json::Value framed_report(const std::string& out, const fs::path& work) {
    const std::string open = "\n\n" + RULE + "\n", close = "\n" + RULE + "\n";
    const auto a = out.find(open);
    if (a == std::string::npos) {
        ADD_FAILURE() << "no opening rule:\n" << out;
        return {};
    }
    const auto b = out.find(close, a + open.size());
    if (b == std::string::npos) {
        ADD_FAILURE() << "no closing rule:\n" << out;
        return {};
    }
    const json::Value stored = json::parse(files::read_text(work / "report.json"));
    EXPECT_EQ(out.substr(a + open.size(), b - a - open.size()), json::to_text(stored, 2));
    EXPECT_EQ(out.substr(b + close.size()), files::read_text(work / "RESHOOT.txt") + "\n");
    return stored;
}

std::vector<fs::path> videos_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".mp4") out.push_back(e.path());
    return out;
}

TEST(ZorvRunEndToEnd, KeylessBatchDeliversAndCallsNoService) {
    TempDir tmp("zorv-run");
    // Three moving sources (still ones are judged frozen and unusable), one with a tone.
    fs::create_directories(tmp / "footage");
    int i = 0;
    for (const char* src : {"testsrc2", "mandelbrot", "testsrc"}) {
        plinvar::testing::VideoOptions o;
        o.source = src;
        o.audio = i == 0;
        plinvar::testing::make_test_video(tmp / "footage" / ("clip" + std::to_string(i++) + ".mp4"), 3.0, "90x160", o);
    }
    files::write_atomic(tmp / ".env", "");  // the default --env, empty
    fs::create_directories(tmp / "home");

    plinvar::testing::StandinServer standin;
    Spawn how;
    how.cwd = tmp.path();
    how.timeout = std::chrono::seconds(900);
    clear_services(how);
    how.env["ZORV_WORK_DIR"] = std::nullopt;
    for (const char* address : {"ARK_BASE_URL", "RELAY_BASE_URL", "ELEVENLABS_BASE_URL", "VOLC_TTS_BASE_URL",
                                "VOLC_TTS_V3_BASE_URL", "ZORV_HOSTED_BASE_URL", "ZORV_UPDATE_URL"})
        how.env[address] = standin.url();
    how.env["HOME"] = (tmp / "home").string();  // no stored hosted credential either

    const std::string opening =
        "素材 3 个文件\n"
        "⚠ 没有 ARK_API_KEY / RELAY_API_KEY，自动切到 --no-model 模式（只跑确定性层 + 保守剪法）\n"
        "⚠ 没配配音和音乐服务的 key（ELEVENLABS_API_KEY 或 VOLC_TTS_*）—— 成片不带旁白和背景音乐\n";
    const fs::path work = tmp / "_zorv";

    // Without rendering: every variant stops at its edit; rules, report and reshoot text as always.
    const Outcome plan = run_zorv({"run", "footage", "--max-variants", "1", "--quick", "--no-render"}, how);
    ASSERT_EQ(plan.code, 0) << plan.out << plan.err;
    EXPECT_EQ(plan.err, "");
    EXPECT_EQ(plan.out.rfind(opening + "① ", 0), 0u) << plan.out;
    const json::Value planned = framed_report(plan.out, work);
    EXPECT_EQ(planned.value("composed", 0), 1) << planned;
    EXPECT_EQ(planned.value("delivered", -1), 0) << planned;
    EXPECT_TRUE(videos_in(work / "output").empty());
    EXPECT_FALSE(fs::is_empty(work / "edl"));

    // The same work folder rendered: the edit is reused and the video delivered.
    const Outcome full = run_zorv({"run", "footage", "--max-variants", "1", "--quick"}, how);
    ASSERT_EQ(full.code, 0) << full.out << full.err;
    EXPECT_EQ(full.err, "");
    EXPECT_EQ(full.out.rfind(opening, 0), 0u) << full.out;
    const json::Value report = framed_report(full.out, work);
    ASSERT_GE(report.value("delivered", 0), 1) << full.out;
    const auto mp4s = videos_in(work / "output");
    ASSERT_EQ(mp4s.size(), report["deliverables"].size()) << full.out;
    for (const auto& d : report["deliverables"]) {
        const fs::path file = tmp / d["file"].get<std::string>();
        ASSERT_TRUE(fs::is_regular_file(file)) << file;
        EXPECT_TRUE(fs::equivalent(file.parent_path(), work / "output")) << file;
        const auto probe = ffmpeg::probe(file);
        EXPECT_EQ(probe.display_size(), (std::pair<int, int>{1080, 1920})) << file;
        EXPECT_GT(probe.duration, 3.0) << file;
    }
    EXPECT_EQ(standin.request_count(), 0u);

    // Each state said once, at the start; no line that misleads.
    const std::vector<std::string> misleading = {
        "配音服务还没接通",  // no keys is not a service not yet connected
        "BGM 生成失败",      // an expected state is no failure
        "ELEVENLAB_API）",   // the alias instead of the main key
        "（0 条）",          // no captions, nothing to split
        "不过滤（宁可",      // every shot already in the aspect
        "% 缺",
        "够 ",  // a share beside a gap
        "仅供冒烟测试",
        "（--no-model）",
        "ad=None",
    };
    for (const auto& bad : misleading) EXPECT_EQ(full.out.find(bad), std::string::npos) << bad << "\n" << full.out;
    std::size_t said = 0;
    for (auto at = full.out.find("没配配音和音乐服务的 key"); at != std::string::npos;
         at = full.out.find("没配配音和音乐服务的 key", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << full.out;
}

// Nothing made is not success: a run that delivers nothing and a probe that
// finds no shot exit 1 and say why.
TEST(ZorvRunEndToEnd, NothingMadeExitsOne) {
    struct Case {
        const char* what;
        std::string command;
        std::vector<std::pair<std::string, double>> clips;  // name, seconds (0: text, not video)
        int code;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"run: one 0.3 s clip", "run", {{"tiny.mp4", 0.3}}, 1, "✗ 没有出片："},
        {"run: a text file named .mp4",
         "run",
         {{"broken.mp4", 0}},
         1,
         "✗ 没有出片：一个镜头都没读出来 —— 读不出的文件：broken.mp4"},
        {"run: one usable clip", "run", {{"one.mp4", 3.0}}, 1, "连试剪都排不出"},
        {"probe: only an unreadable file", "probe", {{"broken.mp4", 0}}, 1, "✗ 一个镜头都没找到"},
        {"probe: one clip", "probe", {{"one.mp4", 3.0}}, 0, "共 1 个镜头"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp("zorv-none");
        fs::create_directories(tmp / "footage");
        for (const auto& [name, seconds] : c.clips) {
            if (seconds == 0)
                files::write_atomic(tmp / "footage" / name, "这不是视频");
            else
                plinvar::testing::make_test_video(tmp / "footage" / name, seconds, "90x160");
        }
        files::write_atomic(tmp / ".env", "");
        Spawn how;
        how.cwd = tmp.path();
        how.timeout = std::chrono::seconds(600);
        clear_services(how);
        how.env["ZORV_WORK_DIR"] = std::nullopt;
        how.env["HOME"] = tmp.path().string();
        std::vector<std::string> args{c.command, "footage"};
        if (c.command == "run") args.insert(args.end(), {"--max-variants", "1", "--quick"});
        const Outcome r = run_zorv(args, how);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace plinvar::cli
