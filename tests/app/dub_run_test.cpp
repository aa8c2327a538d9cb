// The dub job end to end against stand-in speech and chat services, with
// real ffmpeg for the sound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/job.hpp"
#include "app/server.hpp"
#include "core/files.hpp"
#include "core/num.hpp"
#include "dub/dub.hpp"
#include "dub/dub_fixture.hpp"
#include "media/ffmpeg_probe.hpp"
#include "support/chat_standin.hpp"

namespace plinvar::server {
namespace {

using json::Value;
using namespace plinvar::dub::testing;

// Matches one multipart form field, blank line and closing line break included. The speech handler
// looks for these exact bytes, so a form that wrote the field in any other way would be answered
// as a recognition of the source.
const std::string ENG_FIELD = "name=\"language_code\"\r\n\r\neng\r\n";

struct DubRunTest : ::testing::Test {
    TempDir ws{"plinvar_dub_run"};
    fs::path material = ws / "dub_input", work = ws / "work", out = ws / "output";
    SpeechStandin speech;
    StandinServer chat;
    ScopedEnv env;
    job::Job job;
    int stt_calls = 0, tts_calls = 0;
    bool silent = false;  // the source has no speech

    void SetUp() override {
        fs::create_directories(material);
        // Cleared so that values inherited from the shell cannot change which chat client a run
        // finds; Stops sets ZORV_PROVIDER again for the case that needs no client.
        for (const char* name : {"ARK_API_KEY", "ZORV_PROVIDER"}) env.unset(name);
        env.set("RELAY_API_KEY", "sk-relay");
        env.set("RELAY_BASE_URL", chat.url());
        env.set("ZORV_WORK_DIR", (ws / "user").string());
        // Answers three kinds of request. The English test comes before `silent`, so that flag
        // empties only the source transcript. A request on any other path counts as speech
        // synthesis and gets the whole MP3.
        speech.srv.set_handler([this](const Recorded& r) {
            if (r.path == "/v1/speech-to-text") {
                ++stt_calls;
                if (r.body.find(ENG_FIELD) != std::string::npos)
                    return json_reply(stt_words({{"Hello", 0.1, 0.4},
                                                 {"there.", 0.4, 0.9},
                                                 {"Welcome", 1.2, 1.5},
                                                 {"to", 1.5, 1.6},
                                                 {"our", 1.6, 1.8},
                                                 {"store.", 1.8, 2.4}}));
                if (silent) return json_reply(Value{{"text", ""}, {"words", Value::array()}});
                // The start times matter later: the second sentence begins at 1.5 here and must
                // come back as `at` 1.5 in the report.
                return json_reply(stt_words({{"你好。", 0.2, 1.0}, {"欢迎光临。", 1.5, 2.5}}));
            }
            ++tts_calls;
            return text_reply(files::read_bytes(whole_mp3()), 200, "audio/mpeg");
        });
        // Indexes 0 and 1 pair the translations with the two recognised sentences. Their 2 + 4
        // words are the six words of the English recognition above, which is how both sentences
        // can be found in the voice-over.
        chat.set_fallback(json_reply(testing::chat_completion(
            Value{{"lines", Value::array({Value{{"index", 0}, {"en", "Hello there."}},
                                          Value{{"index", 1}, {"en", "Welcome to our store."}}})}})));
    }

    // The name may hold a subfolder, hence the parent is created first. copy_file fails on an
    // existing target, so a name can be added once per material folder.
    void add_video(const std::string& name) {
        fs::create_directories((material / name).parent_path());
        fs::copy_file(stereo_clip(), material / name);
    }
    // The claim has to come first and also drops the log and report of the previous run. A failed
    // ASSERT leaves only this helper, so callers still check the job's state afterwards.
    void run(const Value& opts = Value::object()) {
        ASSERT_TRUE(job.claim("dub"));
        _run_dub(job, material, work, opts, out);
    }
    std::string error() const {
        const Value snap = job.snapshot();
        return snap["error"].is_string() ? snap["error"].get<std::string>() : "";
    }
};

// Three runs share one work folder and one job, and the request counters are never reset: the
// expected numbers are running totals.
TEST_F(DubRunTest, FullRunThenReuseThenAnotherLabel) {
    add_video("promo.mp4");
    run();
    ASSERT_EQ(job.state(), "done") << error();
    // Measured instead of written down, since the log prints both the length and the rate: a voice
    // of 3.0 s would give 6 / 3.0 = 2.0 words per second.
    const double voice = ffmpeg::audio_duration(whole_mp3()).value();
    // Comparing the whole log fixes the order of the steps too. The 6 字 are 你好 and 欢迎光临, 2 + 4
    // characters with the full stops left out.
    EXPECT_EQ(job.lines(), (std::vector<std::string>{
                               "换声 promo.mp4  3.0s → en",
                               "  ① 听一遍原片，把每句话和它的时间点记下来",
                               "    2 句 · 6 字",
                               "  ② 整篇一起翻，术语前后统一",
                               "    译完 2 句",
                               "  ③ 整篇一次配音（语气才连贯）",
                               "    整篇配音一次生成：6 词 · " + num::fixed(voice, 1) + "s （" +
                                   num::fixed(6 / voice, 1) + " 词/秒）",
                               "  ④ 按句切开，放回原来的位置",
                               "    整篇切成 2/2 句（2 句对上了首词）",
                               "    排好 2 句",
                               "  ⑤ 合成（画面一帧不动）",
                               "    音乐床：原片中路相消（音乐和音效保留，中文人声消掉）",
                               "    ⇒ promo_en.mp4  3.0s",
                               "完成",
                           }));
    const fs::path made = out / "promo_en.mp4";
    EXPECT_NEAR(ffmpeg::video_duration(made).value(), 3.0, 0.05);

    const Value report = job.snapshot()["report"];
    EXPECT_EQ(report["kind"], "dub");
    EXPECT_EQ(report["source"], "promo.mp4");
    EXPECT_EQ(report["lang"], "en");
    EXPECT_EQ(report["seconds"], 3.0);
    EXPECT_EQ(report["lines"], 2);
    // One call for two sentences: the script is translated as a whole, not line by line.
    EXPECT_EQ(report["model_usage"], (Value{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"calls", 1}}));
    // Compared as rendered text, so the order of the keys and the explicit nulls are part of what
    // is checked.
    EXPECT_EQ(json::to_line(report["deliverables"]),
              "[{\"variant_id\": \"DUB\", \"file\": \"" + made.string() +
                  "\", \"template\": \"换声 → en\", \"overall\": null, \"hook\": null, \"degraded\": false, "
                  "\"enforced\": false, \"trial_only\": false, \"needs_copy_fix\": [], "
                  "\"note\": \"2 句旁白，落在原片同样的时间点上\", \"problem\": null}]");
    // Asserted, because the checks below index entry 1.
    ASSERT_EQ(report["script"].size(), 2u);
    EXPECT_EQ(report["script"][1]["en"], "Welcome to our store.");
    EXPECT_EQ(report["script"][1]["zh"], "欢迎光临。");
    // The time of the sentence in the source, not the 1.2 at which the voice-over says it.
    EXPECT_EQ(report["script"][1]["at"], 1.5);

    const Value index = json::parse(files::read_text(out / ".index.json"));
    const Value entry = index["promo_en.mp4"];
    EXPECT_EQ(entry["kind"], "dub");
    EXPECT_EQ(entry["lang"], "en");
    EXPECT_EQ(entry["source"], "promo.mp4");
    EXPECT_EQ(entry["prompt"], "promo.mp4");
    // The start time is cut to whole seconds, so a start of 1000.9 is stored as 1000.
    EXPECT_EQ(entry["batch"], static_cast<long long>(job.started().value()));

    const fs::path folder = dub::work_folder(work, material / "promo.mp4");
    for (const char* f : {"src.mp3", "src_script.json", "lines_en.json", "placed.json", "bed.mp3"})
        EXPECT_TRUE(fs::exists(folder / f)) << f;
    EXPECT_EQ(files::read_text(folder / "placed.json"), json::to_text(report["script"], 1));
    // One recognition of the Chinese source and one of the finished English voice-over, whose word
    // times are needed to cut it into sentences.
    EXPECT_EQ(stt_calls, 2);
    EXPECT_EQ(chat.request_count(), 1u);

    // Again: both stores reused, no recognition of the source, no model call.
    run();
    ASSERT_EQ(job.state(), "done") << error();
    EXPECT_EQ(job.lines()[1], "  ↻ 复用转录：2 句");
    EXPECT_EQ(job.lines()[2], "  ↻ 复用译文：2 句");
    // A reused step says one line where a fresh one says two, so step ③ moves up from index 5 to
    // index 3.
    EXPECT_EQ(job.lines()[3], "  ③ 整篇一次配音（语气才连贯）");
    EXPECT_EQ(stt_calls, 3);  // only the English recognition of the voice-over
    EXPECT_EQ(chat.request_count(), 1u);
    EXPECT_EQ(tts_calls, 1);  // the speech cache answered

    // Another label: a translation store and an output of its own, English speech.
    run(Value{{"lang", "fr"}, {"no_music", true}});
    ASSERT_EQ(job.state(), "done") << error();
    EXPECT_EQ(job.lines()[2], "  ② 整篇一起翻，术语前后统一");
    EXPECT_TRUE(fs::exists(folder / "lines_fr.json"));
    EXPECT_TRUE(fs::exists(out / "promo_fr.mp4"));
    EXPECT_EQ(job.snapshot()["report"]["deliverables"][0]["template"], "换声 → fr");
    // Third from the end, since the output file and 完成 follow the line about the music.
    EXPECT_EQ(job.lines()[job.lines().size() - 3], "    ⚠ 没有音乐床 —— 成片只有英文旁白");
}

// Every case must end in the error state with no report, and with the same message in the error
// field and, after "✗ ", as the last log line.
TEST_F(DubRunTest, Stops) {
    struct Case {
        std::string name;
        std::vector<std::string> files;  // "*" names a real video, others hold junk
        Value opts;
        std::string error;
        bool no_client = false;
        bool silent = false;
    };
    const std::string many = "素材框里有 ";
    // Several videos are listed in byte order of their paths, so B comes before a. At most four
    // are named, which drops sub/d.mkv as the fifth, and a long name is cut to 22 characters:
    // a_twenty_three_letters.
    const std::vector<Case> cases{
        {"no video", {}, Value::object(), "素材框里没有视频 —— 换声要一条已经做好的片子"},
        {"pictures only", {"a.png", "b.JPG"}, Value::object(), "素材框里没有视频 —— 换声要一条已经做好的片子"},
        {"two videos",
         {"b.mp4", "a.mov"},
         Value::object(),
         "素材框里有 2 条视频（a.mov、b.mp4…）—— 换声一次只处理一条，请先清空只留要换的那条"},
        {"five videos",
         {"e.mp4", "sub/d.mkv", "a_twenty_three_letters_x.mp4", "B.mp4", "c.webm"},
         Value::object(),
         "素材框里有 5 条视频（B.mp4、a_twenty_three_letters、c.webm、e.mp4…）—— "
         "换声一次只处理一条，请先清空只留要换的那条"},
        {"no client", {"*promo.mp4"}, Value::object(), "没有配置 API key，翻译跑不了", true},
        {"no speech", {"*promo.mp4"}, Value::object(), "这条片子里没听到旁白 —— 换声需要有口播的片子", false, true},
        {"lang ../x", {"*promo.mp4"}, Value{{"lang", "../x"}}, "语言代码不对：../x"},
        {"zero duration", {"broken.mp4"}, Value::object(), "量不出这条片子的时长 —— 文件可能坏了"},
    };
    // Material and work are emptied for each case, but `out` is not. The check that it does not
    // exist therefore also needs every earlier case to stop before writing output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(material);
        fs::remove_all(work);
        fs::create_directories(material);
        for (const auto& f : c.files) {
            if (f[0] == '*')
                add_video(f.substr(1));
            else {
                fs::create_directories((material / f).parent_path());
                files::write_atomic(material / f, "not a picture");
            }
        }
        // Lives for one pass of the loop, so the override ends with its case and the next one
        // finds a client again.
        ScopedEnv local;
        if (c.no_client) local.set("ZORV_PROVIDER", "none");
        silent = c.silent;
        run(c.opts);
        EXPECT_EQ(job.state(), "error");
        EXPECT_EQ(error(), c.error);
        EXPECT_EQ(job.lines().back(), "✗ " + c.error);
        EXPECT_TRUE(job.snapshot()["report"].is_null());
        // The label becomes part of file names such as lines_fr.json, so one with path parts has
        // to be refused before a folder is made for it.
        if (c.no_client || c.name == "lang ../x") {
            EXPECT_FALSE(fs::exists(work / "dub"));
        }
        if (c.name == "lang ../x") {
            EXPECT_FALSE(fs::exists(work / "_src"));  // refused before any work
            EXPECT_FALSE(fs::exists(out));
        }
    }
    // Holds for the silent clip too: it gets as far as recognition but stops before translation.
    EXPECT_EQ(chat.request_count(), 0u);
}

// The option carries a bare name that fits two files. The one under a/ is taken although b/ was
// added first.
TEST_F(DubRunTest, TheFileOptionPicksOneOfSeveral) {
    add_video("b/take.mp4");
    add_video("a/take.mp4");
    // A third video by its extension; the run still goes on, so the option is applied before the
    // one-video rule.
    files::write_atomic(material / "other.mp4", "junk");
    silent = true;  // stops right after the transcript: enough to see which one was frozen
    run(Value{{"file", "take.mp4"}});
    EXPECT_EQ(error(), "这条片子里没听到旁白 —— 换声需要有口播的片子");
    // The frozen tree keeps the subfolder, which is what tells the two files of the same name
    // apart.
    EXPECT_TRUE(fs::exists(work / "_src" / "a" / "take.mp4"));
    EXPECT_FALSE(fs::exists(work / "_src" / "b" / "take.mp4"));
    EXPECT_EQ(job.lines()[0], "换声 take.mp4  3.0s → en");
}

}  // namespace
}  // namespace plinvar::server
