// The doctor command against a stand-in chat service, run as a child process.
#include <fstream>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli/zorv_process.hpp"
#include "support/chat_standin.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::cli {
namespace {

using plinvar::testing::chat_completion;
using plinvar::testing::json_reply;
using plinvar::testing::StandinServer;
using plinvar::testing::TempDir;
using plinvar::testing::text_reply;
using testing::Outcome;
using testing::run_zorv;
using testing::Spawn;

using testing::has;

// A direct-service set-up pointed at the stand-in, with no .env of its own.
Spawn direct(const StandinServer& srv, const TempDir& tmp) {
    Spawn how;
    how.cwd = tmp.path();
    how.env = {{"ARK_API_KEY", "sk-test-1234"},    {"ARK_BASE_URL", srv.url()},        {"ARK_MODEL_PRO", "m-pro"},
               {"ARK_MODEL_LITE", "m-lite"},       {"RELAY_API_KEY", std::nullopt},    {"ZORV_PROVIDER", std::nullopt},
               {"ZORV_CLIENT_MODE", std::nullopt}, {"ZORV_HOSTED_TOKEN", std::nullopt}};
    return how;
}

// Queues one chat completion reporting 7 prompt and 3 completion tokens. Replies go out in the
// order queued, so push them in the order doctor asks: main model, cheap model, then the picture
// if one is given.
void ok_reply(StandinServer& srv, const std::string& content = "{\"ok\": true}") {
    srv.push(json_reply(chat_completion(json::Value(content), 7, 3)));
}

TEST(Doctor, NoKeyStopsAfterTheProviderLine) {
    TempDir tmp;
    StandinServer srv;
    Spawn how = direct(srv, tmp);
    // direct() has already removed RELAY_API_KEY, so this leaves neither service configured.
    how.env["ARK_API_KEY"] = std::nullopt;
    const Outcome r = run_zorv({"doctor"}, how);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(has(r.out,
                    "② provider = none\n   ✗ 既没有 ARK_API_KEY 也没有 RELAY_API_KEY。\n"
                    "     本机验证 → 填 ARK_API_KEY\n     发给客户 → 填 RELAY_API_KEY + RELAY_BASE_URL\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "结论"));
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST(Doctor, ChecksAndVerdicts) {
    TempDir tmp;
    const fs::path still = plinvar::testing::make_still_image(tmp / "p.png");
    const fs::path video = plinvar::testing::make_test_video(tmp / "v.MP4", 1.6);
    const fs::path blip = plinvar::testing::make_test_video(tmp / "short.mp4", 0.4);

    // One doctor run: script queues the replies before the child starts, extra is appended to the
    // arguments, and code is the expected exit status.
    struct Case {
        std::string name;
        std::vector<std::string> extra;
        std::function<void(StandinServer&)> script;
        bool no_ffmpeg;
        int code;
        std::vector<std::string> lines;  // each must appear in the output
        bool stray_ffmpeg = false;       // a program named ffmpeg in the working folder
    };
    const std::vector<Case> cases{
        {"all pass, no picture",
         {},
         [](StandinServer& s) {
             // One reply for each of the two model checks: 7 + 7 = 14 prompt and 3 + 3 = 6
             // completion tokens, the totals in the usage line below.
             ok_reply(s);
             ok_reply(s);
         },
         false,
         0,
         {"   ✓ 已配置（12 位）  base=", "   Capabilities(vision=True, json_mode=True, thinking=True, body=64000000)\n",
          "③ 文字模型 m-pro\n   ✓ {'ok': True}  ", "④ 便宜模型 m-lite\n   ✓ {'ok': True}  ",
          "   – 跳过：加 --image <一张图或一个视频> 才测\n",
          "\n用量：{'prompt_tokens': 14, 'completion_tokens': 6, 'calls': 2}\n结论：✓ 可以跑真实用例了\n"}},
        {"only the cheap model fails",
         {},
         [](StandinServer& s) {
             ok_reply(s);
             // A failing cheap model is reported but leaves the exit code at 0, since the main
             // model can do its work; the next row fails the main model and expects 1.
             s.push(text_reply("bad model", 400));
         },
         false,
         0,
         {"（粗筛会退化成直接用 Pro 模型，更贵但能跑）\n", "结论：✓ 可以跑真实用例了\n"}},
        {"pro model fails",
         {},
         [](StandinServer& s) {
             s.push(text_reply("bad model", 400));
             ok_reply(s);
         },
         false,
         1,
         {"     常见原因：模型 ID 不对。方舟要 foundation model id 或 ep-xxxxxxxx，\n     在 .env 里用 ARK_MODEL_PRO "
          "覆盖。\n",
          "结论：✗ 上面标 ✗ 的先修\n"}},
        {"no ffmpeg, provider fine",
         {},
         [](StandinServer& s) {
             // Both replies are still needed: a missing ffmpeg fails the verdict but doesn't stop
             // the model checks that follow.
             ok_reply(s);
             ok_reply(s);
         },
         true,
         1,
         {"① ffmpeg / ffprobe\n   ✗ 找不到 ffmpeg，请先安装并加入 PATH\n", "③ 文字模型 m-pro\n   ✓ {'ok': True}",
          "结论：✗ 上面标 ✗ 的先修\n"}},
        {"no ffmpeg on the path, one in the working folder",
         {},
         [](StandinServer& s) {
             // Same result as the row above, though an executable ffmpeg lies in the child's
             // working folder: that folder must not be searched in place of PATH.
             ok_reply(s);
             ok_reply(s);
         },
         true,
         1,
         {"① ffmpeg / ffprobe\n   ✗ 找不到 ffmpeg，请先安装并加入 PATH\n", "结论：✗ 上面标 ✗ 的先修\n"},
         true},
        {"a repair call is counted",
         {},
         [](StandinServer& s) {
             // This answer isn't JSON, so the main model is asked again and the second reply
             // answers that; the third goes to the cheap model. Hence 3 calls for two checks.
             ok_reply(s, "not json");
             ok_reply(s);
             ok_reply(s);
         },
         false,
         0,
         {"'calls': 3}"}},
        {"vision with a picture",
         {"--image", still.string()},
         [](StandinServer& s) {
             ok_reply(s);
             ok_reply(s);
             // The third reply answers the picture check, whose result is printed as JSON with
             // double quotes, unlike the {'ok': True} of the text checks.
             ok_reply(s, "{\"shot_size\": \"wide\", \"has_face\": false, \"caption\": \"测试卡\"}");
         },
         false,
         0,
         {"⑤ 多模态（看图）—— 这是整个项目的地基\n   ✓ {\"shot_size\": \"wide\", \"has_face\": false, \"caption\": "
          "\"测试卡\"}  "}},
        {"vision with a video in capitals",
         {"--image", video.string(), "--work", (tmp / "w").string()},
         [](StandinServer& s) {
             ok_reply(s);
             ok_reply(s);
             ok_reply(s, "{\"shot_size\": \"close_up\"}");
         },
         false,
         0,
         {"   ✓ {\"shot_size\": \"close_up\"}  "}},
        {"no frame from the video",
         {"--image", blip.string(), "--work", (tmp / "w2").string()},
         [](StandinServer& s) {
             // No third reply: the 0.4 s clip yields no frame, so the run ends before any picture
             // request.
             ok_reply(s);
             ok_reply(s);
         },
         false,
         1,
         {"   ✗ 抽帧失败\n"}},
    };
    for (const auto& c : cases) {
        StandinServer srv;
        c.script(srv);
        Spawn how = direct(srv, tmp);
        if (c.no_ffmpeg) how.env["PATH"] = (tmp / "nothing-here").string();
        const fs::path stray = tmp / "ffmpeg";
        if (c.stray_ffmpeg) {
            std::ofstream(stray) << "#!/bin/sh\necho stray\n";
            fs::permissions(stray, fs::perms::owner_all);
        }
        std::vector<std::string> argv{"doctor", "--env", "/dev/null"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const Outcome r = run_zorv(argv, how);
        EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.out << r.err;
        for (const auto& l : c.lines) EXPECT_TRUE(has(r.out, l)) << c.name << ": " << l << "\n" << r.out;
        EXPECT_FALSE(has(r.out, "sk-test-1234")) << c.name;
        // This check hangs on the row's name: rename the row without changing the string here and
        // it silently stops running.
        if (c.name == "no frame from the video") {
            EXPECT_FALSE(has(r.out, "结论"));
        }
        // The rows share tmp as working folder, so the script must not outlive its row. fs::remove
        // just returns false when the file isn't there.
        fs::remove(stray);
    }
}

TEST(Doctor, ALaterVideoIsTheOneTested) {
    TempDir tmp;
    const fs::path red = plinvar::testing::make_test_video(tmp / "red.mp4", 1.6, "160x90", {.source = "color=c=red"});
    const fs::path blue =
        plinvar::testing::make_test_video(tmp / "blue.mp4", 1.6, "160x90", {.source = "color=c=blue"});
    std::vector<std::string> sent;
    // Both runs share one work folder, so a frame left there by the red clip could be mistaken for
    // the blue one's.
    for (const auto& v : {red, blue}) {
        StandinServer srv;
        ok_reply(srv);
        ok_reply(srv);
        ok_reply(srv, "{}");
        const Outcome r = run_zorv(
            {"doctor", "--env", "/dev/null", "--image", v.string(), "--work", (tmp / "w").string()}, direct(srv, tmp));
        ASSERT_EQ(r.code, 0) << r.out;
        // The picture check sends the last request, with the image as the second content part of
        // the second message. Solid red and solid blue can't give the same frame, so equal data
        // would mean a stale one was sent.
        sent.push_back(srv.last().json()["messages"][1]["content"][1]["image_url"]["url"].get<std::string>());
    }
    EXPECT_NE(sent[0], sent[1]);
}

TEST(Doctor, DebugForm) {
    // Keys are expected in the order written, not sorted. The apostrophe is escaped inside single
    // quotes, where Python's repr would switch to double quotes.
    const json::Value v = json::parse(R"({"ok": true, "n": 3, "x": 1.5, "s": "it's", "l": [null, false]})");
    EXPECT_EQ(debug_form(v), "{'ok': True, 'n': 3, 'x': 1.5, 's': 'it\\'s', 'l': [None, False]}");
}

}  // namespace
}  // namespace plinvar::cli
