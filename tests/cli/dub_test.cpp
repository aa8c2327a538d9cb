// The dub command as a child process against stand-in speech and chat services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "dub/dub.hpp"
#include "dub/dub_fixture.hpp"
#include "support/chat_standin.hpp"
#include "zorv_process.hpp"

namespace plinvar::cli {
namespace {

using json::Value;
using namespace plinvar::dub::testing;
using testing::Outcome;
using testing::run_zorv;
using testing::Spawn;

struct DubCommand : ::testing::Test {
    TempDir tmp{"plinvar_dub_cli"};
    StandinServer speech, chat;
    Spawn how;

    void SetUp() override {
        // The form field language_code tells two kinds of transcription apart: a request for eng
        // gets timed English words, any other the two Chinese sentences. Every other path gets the
        // same MP3, whatever text was to be voiced.
        speech.set_handler([](const Recorded& r) {
            if (r.path == "/v1/speech-to-text") {
                if (r.body.find("name=\"language_code\"\r\n\r\neng\r\n") != std::string::npos)
                    return json_reply(stt_words(
                        {{"Hello", 0.1, 0.4}, {"there.", 0.4, 0.9}, {"Welcome", 1.2, 1.5}, {"home.", 1.5, 2.2}}));
                return json_reply(stt_words({{"你好。", 0.2, 1.0}, {"欢迎回家。", 1.5, 2.5}}));
            }
            return text_reply(files::read_bytes(whole_mp3()), 200, "audio/mpeg");
        });
        // The indexes 0 and 1 pair these lines with the two Chinese sentences above, so a change
        // in the number of sentences needs one here too.
        chat.set_fallback(json_reply(plinvar::testing::chat_completion(
            Value{{"lines", Value::array({Value{{"index", 0}, {"en", "Hello there."}},
                                          Value{{"index", 1}, {"en", "Welcome home."}}})}})));
        how.cwd = tmp.path();
        // Clearing comes before the keys and addresses below, so it can't wipe them.
        clear_services(how);
        how.env["ZORV_WORK_DIR"] = (tmp / "user").string();
        how.env["ELEVENLABS_API_KEY"] = "xi-test";
        how.env["ELEVENLABS_BASE_URL"] = speech.url();
        how.env["RELAY_API_KEY"] = "sk-relay";
        how.env["RELAY_BASE_URL"] = chat.url();
    }
    // Uses how as it stands at the call, so a test can change the environment between two runs.
    // Relative paths in args resolve in tmp, the child's working folder.
    Outcome dub(std::vector<std::string> args) {
        args.insert(args.begin(), "dub");
        args.insert(args.end(), {"--env", "/dev/null"});
        return run_zorv(args, how);
    }
    std::vector<std::string> out_lines(const Outcome& r) const { return text::splitlines(r.out); }
};

TEST_F(DubCommand, RefusedInputs) {
    fs::create_directories(tmp / "folder.mp4");
    const Outcome folder = dub({(tmp / "folder.mp4").string(), "--work", (tmp / "w").string()});
    EXPECT_EQ(folder.code, 1);
    // A folder is said as one, not as missing.
    EXPECT_EQ(folder.out, "");
    EXPECT_EQ(folder.err, "✗ " + (tmp / "folder.mp4").string() + " 是文件夹，这里要给一个视频文件\n");
    EXPECT_FALSE(fs::exists(tmp / "w"));
    EXPECT_FALSE(fs::exists(tmp / "output"));

    fs::copy_file(stereo_clip(), tmp / "promo.mp4");
    // The language becomes part of file names such as lines_en.json, so a value with a slash could
    // lead to another folder. Exit code 2 marks an argument the parser rejects, while the folder
    // above got 1.
    for (const char* bad : {"../x", "a/b"}) {
        const Outcome r = dub({"promo.mp4", "--lang", bad});
        // The parser names the languages the dub voices before any work.
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("参数 --lang：不能取 '" + std::string(bad) + "'（可选 'en'）"), std::string::npos)
            << r.err;
    }
    EXPECT_FALSE(fs::exists(tmp / "work"));
    EXPECT_EQ(speech.request_count() + chat.request_count(), 0u);
}

TEST_F(DubCommand, ScriptOnlyThenFromTheStores) {
    fs::copy_file(stereo_clip(), tmp / "promo.mp4");
    const Outcome first = dub({"promo.mp4", "--script-only"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    // The 6 字 are 你好 and 欢迎回家 without their punctuation. Each listed line gives start, length and
    // word count from the times in SetUp: 1.0 - 0.2 = 0.8 s, then 2.5 - 1.5 = 1.0 s.
    EXPECT_EQ(out_lines(first),
              (std::vector<std::string>{"换声 promo.mp4  3.0s → en", "  ① 转录：2 句 · 6 字",
                                        "  ② 翻译（provider=relay）", "    译完 2 句",
                                        "    0.20 ( 0.8s  2词) Hello there.", "    1.50 ( 1.0s  2词) Welcome home."}));
    // Here dub:: still names the namespace although the fixture has a member function dub, because
    // lookup before :: skips functions.
    const fs::path folder = dub::work_folder(tmp / "work", tmp / "promo.mp4");
    EXPECT_TRUE(fs::exists(folder / "lines_en.json"));
    EXPECT_FALSE(fs::exists(folder / "tts"));
    EXPECT_FALSE(fs::exists(folder / "placed.json"));
    // The output folder is made even when nothing is rendered; fs::is_empty would throw if it were
    // missing.
    EXPECT_TRUE(fs::is_empty(tmp / "output"));
    const size_t calls = speech.request_count() + chat.request_count();

    // Again, with the model switched off: both stores answer, no network at all.
    how.env["ZORV_PROVIDER"] = "none";
    const Outcome again = dub({"promo.mp4", "--script-only"});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(out_lines(again)[1], "  ↻ 复用转录：2 句");
    EXPECT_EQ(out_lines(again)[2], "  ↻ 复用译文：2 句");
    // The speech key is still set for the second run, so only the stored transcript explains an
    // unchanged count.
    EXPECT_EQ(speech.request_count() + chat.request_count(), calls);
}

TEST_F(DubCommand, LongStemEmptyOutAndAnUnmeasurableVideo) {
    const std::string stem = "product-video-of-33-characters-x";  // 32 + "y" below
    fs::copy_file(stereo_clip(), tmp / (stem + "y.mp4"));
    const Outcome r = dub({stem + "y.mp4", "--out", "", "--work", "w", "--no-music"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // The film's name keeps the first 28 of the stem's 33 characters and adds _en. The work folder
    // keeps 24 and a dash, hence the 25 characters compared below.
    const fs::path made = tmp / "output" / "product-video-of-33-characte_en.mp4";
    EXPECT_TRUE(fs::is_regular_file(made));
    EXPECT_EQ(out_lines(r).back(), "成片 → " + made.string());
    const fs::path folder = dub::work_folder(tmp / "w", tmp / (stem + "y.mp4"));
    EXPECT_EQ(folder.filename().string().substr(0, 25), "product-video-of-33-char-");
    EXPECT_TRUE(fs::exists(folder / "placed.json"));
    EXPECT_FALSE(fs::exists(folder / "bed.mp3"));

    // A file whose length cannot be measured: stops before voicing, though
    // its stored transcript and translation still list.
    files::write_atomic(tmp / "broken.mp4", "not a video");
    // This folder sits under work, not w, because the runs on broken.mp4 pass no --work and use
    // the default.
    const fs::path broken = dub::work_folder(tmp / "work", tmp / "broken.mp4");
    fs::create_directories(broken);
    fs::copy_file(folder / "src_script.json", broken / "src_script.json");
    fs::copy_file(folder / "lines_en.json", broken / "lines_en.json");
    const Outcome stop = dub({"broken.mp4"});
    EXPECT_EQ(stop.code, 1);
    EXPECT_EQ(out_lines(stop).front(), "换声 broken.mp4  0.0s → en");
    EXPECT_EQ(out_lines(stop).back(), "  ✗ 量不出片长，没法对时间");
    EXPECT_FALSE(fs::exists(broken / "tts"));
    // Listing the script needs no film length, so the same file succeeds here.
    EXPECT_EQ(dub({"broken.mp4", "--script-only"}).code, 0);
}

}  // namespace
}  // namespace plinvar::cli
