// Reference scan of one video and of a library folder, against stand-in
// speech and chat services and small generated clips.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/proc.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "knowledge/templates.hpp"
#include "library/library.hpp"
#include "library/update.hpp"
#include "library_fixture.hpp"
#include "media/ffmpeg_error.hpp"
#include "reference/reference.hpp"
#include "services/ark.hpp"
#include "support/chat_standin.hpp"
#include "support/media_gen.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_server.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::library {
namespace {

using testing::TempDir;

// Three small clips of distinct content, made once for the suite.
const std::vector<std::string>& clip_bytes() {
    static const std::vector<std::string> clips = [] {
        TempDir tmp("plinvar_lib_clips");
        std::vector<std::string> out;
        for (int k = 0; k < 3; ++k) {
            testing::VideoOptions opt;
            opt.audio_source = "sine=frequency=" + std::to_string(300 + 200 * k) + ":sample_rate=48000";
            out.push_back(files::read_bytes(
                testing::make_test_video(tmp / ("c" + std::to_string(k) + ".mp4"), 2.0, "160x90", opt)));
        }
        testing::VideoOptions mute;
        mute.audio = false;
        out.push_back(files::read_bytes(testing::make_test_video(tmp / "mute.mp4", 2.0, "160x90", mute)));
        return out;
    }();
    return clips;
}
const std::string& mute_clip() { return clip_bytes()[3]; }

// The analysis without its scene-detection ladder: one shot per clip.
const reference::Tools* quick() {
    static const reference::Tools tools = [] {
        reference::Tools t;
        t.detect = [](const std::string&, double) { return std::vector<double>{}; };
        t.classify = [](const std::string&, double) { return std::string("cut"); };
        return t;
    }();
    return &tools;
}

json::Value spoken_words() {
    return json::Value::array({{{"text", "这款地板很耐磨。"}, {"start", 0.1}, {"end", 0.9}, {"type", "word"}},
                               {{"text", "到店看实样！"}, {"start", 1.0}, {"end", 1.8}, {"type", "word"}}});
}

struct ScanTest : ::testing::Test {
    TempDir dir{"plinvar_scan"};
    fs::path root = dir / "templates";
    fs::path specs = root / SPEC_DIR;
    testing::StandinServer speech;
    testing::ScopedEnv env;
    std::vector<std::string> lines;
    say::Log log = [this](const std::string& l) { lines.push_back(l); };

    void SetUp() override {
        env.clear_services();
        env.set("ELEVENLABS_API_KEY", "xi-test");
        env.set("ELEVENLABS_BASE_URL", speech.url());
        env.set("ZORV_WORK_DIR", dir.path().string());
        speech.set_fallback(testing::json_reply({{"text", "x"}, {"words", spoken_words()}}));
    }
    fs::path put(const std::string& rel, const std::string& bytes) { return testing::put_file(root / rel, bytes); }
    bool logged(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    bool logged_prefix(const std::string& prefix) const {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
};

std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& [k, _] : v.items()) out.push_back(k);
    return out;
}

TEST_F(ScanTest, FreshAnalysisStoresTheSpecAndReuseCallsNothing) {
    const auto clip = put("clip.mp4", clip_bytes()[0]);
    const std::string id = file_id(clip);
    const auto spec = scan_one(clip, specs, nullptr, log, false);  // the real analysis, once
    EXPECT_EQ(keys_of(spec),
              (std::vector<std::string>{"template_id",    "name",           "source_file",    "duration",
                                        "aspect",         "fits_platforms", "shot_count",     "shot_confidence",
                                        "industry_guess", "category_guess", "product_guess",  "angle_guess",
                                        "durations",      "transitions",    "beats",          "hook_type",
                                        "pace",           "one_line",       "spec_version",   "file_id",
                                        "path",           "industry",       "industry_cn",    "category",
                                        "sfx_marks",      "script",         "presenter_slots"}));
    EXPECT_EQ(spec["name"], "clip");
    EXPECT_EQ(spec["file_id"], id);
    EXPECT_EQ(spec["script"], json::Value::array());
    EXPECT_EQ(files::read_bytes(spec_file(root, id)), spec_text(spec));
    EXPECT_EQ(lines.front(), "  扫描 clip.mp4");
    EXPECT_EQ(speech.request_count(), 0u);

    // Reuse: no analysis, no speech, no model, whatever the switches say.
    testing::ChatStandin chat;
    lines.clear();
    const auto again = scan_one(clip, specs, chat.client.get(), log, true, quick());
    EXPECT_EQ(again, spec);
    EXPECT_EQ(lines, std::vector<std::string>{"  ↻ 已扫过 clip.mp4"});
    EXPECT_EQ(chat.srv.request_count(), 0u);
    EXPECT_EQ(speech.request_count(), 0u);

    // Moved into an industry folder: the location follows, the file is rewritten.
    const auto moved = root / "建材" / "瓷砖" / "新名字.mp4";
    fs::create_directories(moved.parent_path());
    fs::rename(clip, moved);
    lines.clear();
    const auto there = scan_one(moved, specs, nullptr, log, true, quick());
    EXPECT_EQ(lines, (std::vector<std::string>{"  ↻ 已扫过 新名字.mp4", "    · 位置变了 → 新名字"}));
    const auto stored = json::parse(files::read_text(spec_file(root, id)));
    EXPECT_EQ(stored["path"], moved.string());
    EXPECT_EQ(stored["industry"], "building_materials");
    EXPECT_EQ(stored["industry_cn"], "建材");
    EXPECT_EQ(stored["category"], "瓷砖");
    EXPECT_EQ(keys_of(stored), keys_of(spec));
}

TEST_F(ScanTest, UnusableStoredSpecsAreAnalysedAgain) {
    const auto clip = put("clip.mp4", clip_bytes()[1]);
    const auto file = spec_file(root, file_id(clip));
    for (const std::string& stored : std::vector<std::string>{R"({"spec_version": 3, "name": "old"})", "", "[1, 2]"}) {
        testing::put_file(file, stored);
        lines.clear();
        const auto spec = scan_one(clip, specs, nullptr, log, false, quick());
        EXPECT_EQ(lines.front(), "  扫描 clip.mp4") << stored;
        EXPECT_EQ(json::parse(files::read_text(file)), spec);
        EXPECT_EQ(spec["spec_version"], SPEC_VERSION);
    }
}

TEST_F(ScanTest, SpeechTrackAndFactSlots) {
    // A track left empty by an earlier run is made again.
    const auto clip = put("clip.mp4", clip_bytes()[2]);
    const std::string id = file_id(clip);
    const auto track = root / WORK_DIR / (id + ".mp3");
    testing::put_file(track, "");
    auto spec = scan_one(clip, specs, nullptr, log, true, quick());
    EXPECT_GT(fs::file_size(track), 0u);
    ASSERT_EQ(speech.request_count(), 1u);
    EXPECT_EQ(spec["script"].size(), 2u);
    EXPECT_TRUE(logged("    口播 2 句 · 12 字"));
    EXPECT_FALSE(spec.contains("must_ask"));  // no model: asked later
    EXPECT_FALSE(spec.contains("fact_slots"));

    // A later scan with a model asks; a failed question is asked again next time.
    testing::ChatStandin chat;
    chat.fail(500);
    lines.clear();
    spec = scan_one(clip, specs, chat.client.get(), log, true, quick());
    EXPECT_TRUE(logged_prefix("    ⚠ 算不出这条模板要什么信息："));
    EXPECT_FALSE(json::parse(files::read_text(spec_file(root, id))).contains("must_ask"));

    const json::Value slots = json::Value::array(
        {{{"index", 0}, {"kind", "spec"}, {"ask", "耐磨等级"}}, {{"index", 1}, {"kind", "cta"}, {"ask", ""}}});
    chat.reply({{"slots", slots}, {"must_ask", {"耐磨等级"}}});
    spec = scan_one(clip, specs, chat.client.get(), log, true, quick());
    const auto stored = json::parse(files::read_text(spec_file(root, id)));
    EXPECT_EQ(stored["must_ask"], json::Value::array({"耐磨等级"}));
    EXPECT_EQ(stored["fact_slots"], slots);
    EXPECT_EQ(stored, spec);
    EXPECT_EQ(chat.srv.request_count(), 2u);
    EXPECT_EQ(speech.request_count(), 1u);
}

TEST_F(ScanTest, NoSoundTrackAndHostileStoredId) {
    const auto clip = put("mute.mp4", mute_clip());
    const std::string id = file_id(clip);
    const auto spec = scan_one(clip, specs, nullptr, log, true, quick());
    EXPECT_TRUE(logged_prefix("    ⚠ 转录失败（结构照样能用）："));
    EXPECT_FALSE(fs::exists(root / WORK_DIR / (id + ".mp3")));  // no 0-byte track left to trust
    EXPECT_EQ(spec["script"], json::Value::array());
    EXPECT_EQ(spec["sfx_marks"], json::Value::array());

    // A stored spec naming another file id cannot steer a write outside the spec folder.
    json::Value planted = spec;
    planted["file_id"] = "../../x";
    planted["script"] = {{{"index", 0}, {"text", "一句。"}}};
    files::write_atomic(spec_file(root, id), spec_text(planted));
    testing::ChatStandin chat;
    chat.reply({{"slots", json::Value::array()}, {"must_ask", {"价格"}}});
    const auto got = scan_one(clip, specs, chat.client.get(), log, true, quick());
    EXPECT_EQ(got["must_ask"], json::Value::array({"价格"}));
    EXPECT_FALSE(fs::exists(dir / "x.json"));
    EXPECT_FALSE(fs::exists(root / "x.json"));
    EXPECT_EQ(json::parse(files::read_text(spec_file(root, id))), planted);
}

TEST_F(ScanTest, FolderScanLinesAndFailures) {
    const fs::path missing = dir / "new" / "templates";
    EXPECT_TRUE(scan_dir(missing, nullptr, log, false, true, 0, quick()).empty());
    EXPECT_EQ(lines, std::vector<std::string>{"建好了模板目录 " + missing.string() + " —— 把参考片丢进去再跑一次。"});
    EXPECT_TRUE(fs::is_directory(missing));
    EXPECT_FALSE(fs::exists(missing / SPEC_DIR));

    lines.clear();
    put("_archive/old.mp4", clip_bytes()[0]);
    fs::create_directories(root / "_work");
    EXPECT_TRUE(scan_dir(root, nullptr, log, false, true, 0, quick()).empty());
    EXPECT_EQ(lines, std::vector<std::string>{root.string() + " 里还没有片子。"});

    // The second of three fails; the others still scan, in list order.
    lines.clear();
    put("a/1.mp4", clip_bytes()[0]);
    put("a/2.mp4", "not a video at all");
    put("a/3.mp4", clip_bytes()[1]);
    const auto got = scan_dir(root, nullptr, log, false, true, 0, quick());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["name"], "1");
    EXPECT_EQ(got[1]["name"], "3");
    EXPECT_EQ(lines.front(), "模板库 " + root.string() + "：3 条");
    const auto failed = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.rfind("  ✗ 2.mp4 拆解失败：", 0) == 0; });
    ASSERT_NE(failed, lines.end());
    // What is wrong in the user's words: no kind's name, no tool's text.
    EXPECT_EQ(*failed, "  ✗ 2.mp4 拆解失败：不是视频文件（或者已经损坏）");
    const auto third = std::find(lines.begin(), lines.end(), "  扫描 3.mp4");
    EXPECT_LT(failed, third);
}

// Every model and speech answer unusable: each video still gets its structure
// stored, as without a model, with a warning line for what was lost.
// A failure line names the error's kind the same way whichever base it has.
TEST(ScanErrorKind, NamesEachKind) {
    struct Case {
        std::function<void()> raise;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {[] { throw files::FileError("m"); }, "OSError"},
        {[] { throw proc::ToolStartError("m", 2); }, "OSError"},
        {[] { throw proc::ToolTimeout("m"); }, "OSError"},
        {[] { throw json::ParseError("m"); }, "ValueError"},
        {[] { throw ffmpeg::NumberFormatError("m"); }, "ValueError"},
        {[] { throw templates::LookupError("m"); }, "ValueError"},
        {[] { throw ffmpeg::FfmpegError("m"); }, "FfmpegError"},
        {[] { throw ark::ArkError("m"); }, "ArkError"},
        {[] { throw update::UpdateError("m"); }, "RuntimeError"},
        {[] { throw std::runtime_error("m"); }, "RuntimeError"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        try {
            cases[i].raise();
        } catch (const std::exception& e) {
            EXPECT_EQ(error_kind(e), cases[i].kind) << "case " << i;
        }
    }
}

TEST_F(ScanTest, UnusableAnswersKeepTheStructure) {
    struct Case {
        std::string name;
        testing::Reply reply;
    };
    const std::vector<Case> cases = {
        {"[]", testing::json_reply(testing::chat_completion(json::Value::array()))},
        {"truncated", testing::text_reply(R"({"choices":[{"message":{"content":"{\"slots\")", 200, "application/json")},
        {"over the cap", testing::json_reply(testing::chat_completion(std::string(100000, 'x')))},
        {"deep nesting", testing::text_reply(std::string(5000, '[') + std::string(5000, ']'), 200, "application/json")},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ChatStandin chat;
        chat.client->max_answer_bytes = 65536;
        chat.srv.set_handler([&](const testing::Recorded&) { return c.reply; });
        speech.set_handler([&](const testing::Recorded&) { return c.reply; });
        const fs::path here = dir / ("case" + std::to_string(i++));
        testing::put_file(here / "a.mp4", clip_bytes()[0]);
        lines.clear();
        const auto got = scan_dir(here, chat.client.get(), log, true, false, 0, quick());
        ASSERT_EQ(got.size(), 1u) << text::join(lines, "\n");
        EXPECT_EQ(got[0]["shot_count"], 1);
        EXPECT_EQ(got[0]["script"], json::Value::array());
        EXPECT_TRUE(logged_prefix("    ⚠ ")) << text::join(lines, "\n");
        EXPECT_TRUE(fs::is_regular_file(spec_file(here, got[0]["file_id"].get<std::string>())));
    }
}

// Names the library could not hand back are refused before any analysis.
TEST_F(ScanTest, RefusedNamesAreNeverAnalysed) {
    struct Case {
        std::string rel;
        std::string shown;
    };
    const Case cases[] = {
        {"a/what?.mp4", "a/what?.mp4"},
        {"b/x:y.mp4", "b/x:y.mp4"},
        {"c/tab\tname.mp4", "c/tab?name.mp4"},
        {"1/2/3/4/5/6/7/8/deep.mp4", "1/2/3/4/5/6/7/8/deep.mp4"},
    };
    for (const auto& c : cases) put(c.rel, clip_bytes()[0]);
    put("ok/fine.mp4", clip_bytes()[1]);
    const auto got = scan_dir(root, nullptr, log, false, true, 0, quick());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["name"], "fine");
    for (const auto& c : cases) {
        EXPECT_TRUE(logged_prefix("  ✗ " + c.shown + " 没扫：")) << c.rel;
        EXPECT_FALSE(logged_prefix("  扫描 " + fs::path(c.rel).filename().string())) << c.rel;
    }
    // Only the accepted video's analysis was stored.
    std::size_t stored = 0;
    for (const auto& e : fs::directory_iterator(specs)) stored += e.path().extension() == ".json" ? 1 : 0;
    EXPECT_EQ(stored, 1u);
}

TEST_F(ScanTest, FolderScanFilesLooseVideosAndCopies) {
    put("IMG_1.MP4", clip_bytes()[0]);
    put("建材/瓷砖/copy.mp4", clip_bytes()[0]);
    const auto got = scan_dir(root, nullptr, log, false, true, 0, quick());
    ASSERT_EQ(got.size(), 2u);
    // List order: IMG_1.MP4, then 建材/…; the loose one is filed under its stem and length.
    const fs::path filed = root / "待分类" / "未识别" / "IMG_1-2s.mp4";
    EXPECT_TRUE(fs::exists(filed));
    EXPECT_FALSE(fs::exists(root / "IMG_1.MP4"));
    EXPECT_EQ(got[0]["path"], filed.string());
    EXPECT_EQ(got[0]["file_id"], got[1]["file_id"]);
    EXPECT_TRUE(logged("    → 归入 待分类/未识别/ 并改名 IMG_1-2s"));
    EXPECT_TRUE(logged("  ↻ 已扫过 copy.mp4"));
    EXPECT_TRUE(logged("    · 位置变了 → copy"));
    // The copy was scanned last, so the shared spec file names it.
    EXPECT_EQ(json::parse(files::read_text(spec_file(root, got[0]["file_id"].get<std::string>())))["path"],
              got[1]["path"]);

    // With filing off nothing moves.
    TempDir other;
    const auto loose = testing::put_file(other / "lib" / "x.mp4", clip_bytes()[0]);
    const auto kept = scan_dir(other / "lib", nullptr, {}, false, false, 0, quick());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(fs::exists(loose));
    EXPECT_EQ(kept[0]["path"], loose.string());
}

TEST_F(ScanTest, InterruptEndsTheWholeScan) {
    put("a.mp4", clip_bytes()[0]);
    put("b.mp4", "broken");
    interrupt::request();
    EXPECT_THROW(scan_dir(root, nullptr, log, false, true, 0, quick()), interrupt::Interrupted);
    interrupt::clear();
    EXPECT_FALSE(
        std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("✗") != std::string::npos; }));
}

// A thread the system refuses, at any count of the scan's starts (its
// content ids' workers, then its analyses'), is one clear error.
TEST_F(ScanTest, ARefusedThreadIsOneClearError) {
    put("a.mp4", clip_bytes()[0]);
    put("b.mp4", clip_bytes()[1]);
    put("c.mp4", clip_bytes()[2]);
    for (std::size_t refused = 1; refused <= 6; ++refused) {
        const task::RefuseStarts refuse(refused);
        EXPECT_THROW(scan_dir(root, nullptr, log, false, true, 3, quick()), task::StartError) << refused;
        fs::remove_all(specs);
    }
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
    // The tool's error texts carry object addresses that differ per run.
    for (std::size_t at = 0; (at = s.find("@ 0x", at)) != std::string::npos;) {
        std::size_t end = at + 4;
        while (end < s.size() && std::isxdigit(static_cast<unsigned char>(s[end]))) ++end;
        s.replace(at, end - at, "@ 0x");
        at += 4;
    }
    return s;
}

TEST_F(ScanTest, PooledAndSequentialScansAgree) {
    // Two libraries of the same layout: one scanned one video at a time, one on four workers.
    std::vector<std::vector<std::string>> logs;
    std::vector<std::vector<std::string>> stored;
    for (std::size_t workers : {1u, 4u}) {
        TempDir lib_dir;
        const fs::path lib = lib_dir / "lib";
        testing::put_file(lib / "b.mp4", clip_bytes()[1]);
        testing::put_file(lib / "a/x.mp4", clip_bytes()[0]);
        testing::put_file(lib / "a/y.mp4", "broken");
        testing::put_file(lib / "c/z.mp4", clip_bytes()[0]);
        testing::put_file(lib / "d.mp4", clip_bytes()[2]);
        std::vector<std::string> got;
        scan_dir(
            lib, nullptr, [&](const std::string& l) { got.push_back(replaced(l, lib.string(), "<root>")); }, true, true,
            workers, quick());
        logs.push_back(got);
        std::vector<std::string> files_now;
        for (const auto& e : fs::recursive_directory_iterator(lib)) {
            std::string row = e.path().lexically_relative(lib).generic_string();
            if (e.path().extension() == ".json")
                row += " " + replaced(files::read_text(e.path()), lib.string(), "<root>");
            files_now.push_back(row);
        }
        std::sort(files_now.begin(), files_now.end());
        stored.push_back(files_now);
    }
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(stored[0], stored[1]);
    EXPECT_GE(logs[0].size(), 10u);
}

}  // namespace
}  // namespace plinvar::library
