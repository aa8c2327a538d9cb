// Speech recognition (ElevenLabs and the hosted service) and the hosted
// service's synthesis.
#include <gtest/gtest.h>

#include <fstream>

#include "audio_fixture.hpp"

using namespace plinvar;
using namespace plinvar::testing;

namespace {

// Three entries of different kinds: a word, a spacing and an audio event that alone carries a
// speaker_id. Tests compare the returned list with this one as a whole, so dropping the non-word
// entries or the extra key would fail them.
json::Value words() {
    return json::Value::array(
        {json::Value{{"text", "你好"}, {"start", 0.1}, {"end", 0.4}, {"type", "word"}},
         json::Value{{"text", " "}, {"start", 0.4}, {"end", 0.5}, {"type", "spacing"}},
         json::Value{{"text", "(笑)"}, {"start", 0.5}, {"end", 0.9}, {"type", "audio_event"}, {"speaker_id", "s1"}}});
}

struct SttTest : AudioTest {
    fs::path clip;
    void SetUp() override {
        AudioTest::SetUp();
        fs::create_directories(dir);
        clip = dir / "speech.mp3";
        files::write_atomic(clip, tone_mp3());
    }
    // Makes a file of an exact size without building its content in memory. The stream is opened
    // and closed first because resize_file needs an existing file; the bytes it adds read as
    // zeros.
    fs::path file_of(size_t size, const std::string& name) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary).close();
        fs::resize_file(p, size);
        return p;
    }
};

}  // namespace

TEST_F(SttTest, ElevenLabsGetsTheMultipartBodyAndWordsComeBackUntouched) {
    eleven_key();
    srv.push(json_reply({{"text", "你好 (笑)"}, {"words", words()}, {"language_code", "zho"}}));
    const audio::Transcription t = audio::transcribe(clip, "eng", 30);
    EXPECT_EQ(t.text, "你好 (笑)");
    EXPECT_EQ(t.words, words());

    const std::string& mp3 = tone_mp3();
    // The boundary comes from the audio itself: "----zorv" plus the first 20 hex digits of the
    // SHA-256 of at most 4096 leading bytes, 28 characters in all. That makes it repeatable, so
    // the whole body can be compared as one string.
    const std::string boundary = "----zorv" + hash::sha256_hex(mp3.substr(0, 4096)).substr(0, 20);
    // The order of the parts counts here: model, language, granularity, then the file. The part is
    // named a.mp3 although the clip on disk is speech.mp3, so the local name is not sent.
    const std::string want = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"model_id\"\r\n\r\nscribe_v1\r\n"
                             "--" +
                             boundary +
                             "\r\nContent-Disposition: form-data; name=\"language_code\"\r\n\r\neng\r\n"
                             "--" +
                             boundary +
                             "\r\nContent-Disposition: form-data; name=\"timestamps_granularity\"\r\n\r\nword\r\n"
                             "--" +
                             boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.mp3\"\r\n"
                             "Content-Type: audio/mpeg\r\n\r\n" +
                             mp3 + "\r\n--" + boundary + "--\r\n";
    const auto got = srv.last();
    EXPECT_EQ(got.path, "/v1/speech-to-text");
    EXPECT_EQ(got.header("xi-api-key"), "xi-test");
    EXPECT_EQ(got.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(got.body, want);
}

TEST_F(SttTest, BoundaryDependsOnTheFirst4096BytesOnly) {
    eleven_key();
    std::string a(5000, 'a'), b(5000, 'a');
    // Index 4500 lies past the hashed 4096 bytes, so a and b differ in content but must share a
    // boundary.
    b[4500] = 'b';
    files::write_atomic(dir / "a.mp3", a);
    files::write_atomic(dir / "b.mp3", b);
    files::write_atomic(dir / "short.mp3", std::string(100, 's'));
    files::write_atomic(dir / "empty.mp3", "");
    // The order of the names fixes the indexes used below: requests 0 and 1 are the long files, 2
    // the short one, 3 the empty one. One reply is queued for each call.
    for (const char* name : {"a.mp3", "b.mp3", "short.mp3", "empty.mp3"}) {
        srv.push(json_reply({{"text", "x"}}));
        audio::transcribe(dir / name);
    }
    const auto reqs = srv.requests();
    EXPECT_EQ(reqs[0].header("Content-Type"), reqs[1].header("Content-Type"));
    EXPECT_EQ(reqs[2].header("Content-Type"),
              "multipart/form-data; boundary=----zorv" + hash::sha256_hex(std::string(100, 's')).substr(0, 20));
    // An empty file is an empty part right before the closing boundary.
    const std::string& body = reqs[3].body;
    // The first two line breaks end the part's headers, and the third belongs to the next
    // boundary, with zero bytes of audio between them.
    EXPECT_NE(body.find("Content-Type: audio/mpeg\r\n\r\n\r\n--"), std::string::npos);
    // The calls above name no language, so this also pins the default, zho.
    EXPECT_NE(body.find("name=\"language_code\"\r\n\r\nzho\r\n"), std::string::npos);
}

TEST_F(SttTest, AnswerShapesAndFailures) {
    eleven_key();
    struct Row {
        json::Value answer;
        std::string text;
        size_t words;
    };
    // Missing, null and empty word lists must all come back as an empty array, so callers can take
    // its size without checking for null. A missing text becomes an empty string.
    const std::vector<Row> rows = {
        {json::Value{{"text", "hi"}}, "hi", 0},
        {json::Value{{"text", "hi"}, {"words", nullptr}}, "hi", 0},
        {json::Value{{"text", "hi"}, {"words", json::Value::array()}}, "hi", 0},
        {json::Value{{"words", words()}}, "", 3},
    };
    for (const Row& r : rows) {
        srv.push(json_reply(r.answer));
        const auto t = audio::transcribe(clip);
        EXPECT_EQ(t.text, r.text);
        EXPECT_TRUE(t.words.is_array());
        EXPECT_EQ(t.words.size(), r.words);
    }

    // Any error status fails at once, with the answer cut to 300 code points.
    const size_t before = srv.request_count();
    srv.push(text_reply(std::string(400, 'e'), 503));
    EXPECT_EQ(error_of([&] { audio::transcribe(clip); }), "转录失败 HTTP 503: " + std::string(300, 'e'));
    // One request and no recorded wait together show that this route does not retry a 503, unlike
    // the hosted route, which retries a 502.
    EXPECT_EQ(srv.request_count(), before + 1);
    EXPECT_TRUE(waits.empty());
}

TEST_F(SttTest, RefusedBeforeAnyRequest) {
    // No key: fails even for a missing file.
    EXPECT_EQ(error_of([&] { audio::transcribe(dir / "nope.mp3"); }), "没有 ElevenLabs key（ELEVENLABS_API_KEY）");
    // A language that is not a code never reaches the form body.
    eleven_key();
    EXPECT_NE(error_of([&] { audio::transcribe(clip, "zho\r\n--x"); }).find("语言代码"), std::string::npos);
    // Hosted: the header value is checked the same way.
    hosted();
    // hosted() also switches client mode on, so the same transcribe call now takes the hosted
    // route, where the language travels in the X-Lang header instead of a form field.
    EXPECT_NE(error_of([&] { audio::transcribe(clip, "zh\r\nX-Evil: 1"); }).find("语言代码"), std::string::npos);
    // Covers all three refusals above: none of them got as far as the server.
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST_F(SttTest, HostedServiceTakesOverWhenReady) {
    eleven_key();  // ignored in client mode
    hosted("cred-123");
    EXPECT_TRUE(audio::hk_ready());
    srv.push(json_reply({{"text", "你好"}, {"words", words()}}));
    // An empty language is passed on purpose; the X-Lang check below expects it to become zho.
    const auto t = audio::transcribe(clip, "", 30);
    EXPECT_EQ(t.text, "你好");
    EXPECT_EQ(t.words, words());
    const auto got = srv.last();
    EXPECT_EQ(got.path, "/api/stt");
    ASSERT_GE(got.headers.size(), 3u);
    // Our three headers, in this order, among whatever the transport adds.
    std::vector<std::string> ours;
    // Walking the received headers in order and keeping just these three lets the comparison check
    // their order as well as their values.
    for (const auto& [k, v] : got.headers)
        if (k == "Content-Type" || k == "X-Lang" || k == "Authorization") ours.push_back(k + ": " + v);
    EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: application/octet-stream", "X-Lang: zho",
                                              "Authorization: Bearer cred-123"}));
    EXPECT_EQ(got.body, tone_mp3());

    // An empty answer is an empty record; errors are retried under the label.
    srv.push(text_reply("", 200));
    const auto empty = audio::hk_transcribe(clip);
    EXPECT_EQ(empty.text, "");
    EXPECT_TRUE(empty.words.empty());
    // The 502 uses up the first reply and the retry gets the second, so the call succeeds. The
    // wait in between is recorded by the fixture, not slept.
    srv.push(text_reply("busy", 502));
    srv.push(json_reply({{"text", "ok"}}));
    EXPECT_EQ(audio::hk_transcribe(clip, "eng").text, "ok");
    EXPECT_EQ(srv.last().header("X-Lang"), "eng");
    srv.push(text_reply("bad", 400));
    EXPECT_EQ(error_of([&] { audio::hk_transcribe(clip); }), "转写服务 HTTP 400: bad");
}

TEST_F(SttTest, HostedReadiness) {
    hosted();
    EXPECT_TRUE(audio::hk_ready());
    // The address and token stay set, so the false result below comes from the mode flag alone.
    env.unset("ZORV_CLIENT_MODE");  // outside client mode it is never used
    EXPECT_FALSE(audio::hk_ready());
    // This turns client mode back on but leaves the token empty, which is not enough to be ready.
    hosted("");
    EXPECT_FALSE(audio::hk_ready());

    // The deployment's settings file serves when the variables are absent.
    env.unset("ZORV_HOSTED_BASE_URL").unset("ZORV_HOSTED_TOKEN");
    // The file is found through ZORV_WORK_DIR, which the fixture points at dir. The base address
    // ends in a slash here, and the path check below shows that it does not become a double slash
    // before api.
    files::write_atomic(dir / "hosted.json", json::to_line({{"base_url", srv.url() + "/"}, {"token", "file-cred"}}));
    EXPECT_TRUE(audio::hk_ready());
    srv.push(mp3_reply());
    audio::hk_tts("你好", cache);
    EXPECT_EQ(srv.last().path, "/api/tts");
    EXPECT_EQ(srv.last().json()["token"], "file-cred");
}

TEST_F(SttTest, HostedSizeLimitAndEmptyFile) {
    hosted();
    EXPECT_EQ(error_of([&] { audio::hk_transcribe(file_of(0, "empty.mp3")); }), "没有音频可以转写");
    // One byte over the limit is refused. The message shows 25.0MB because a single extra byte
    // vanishes at one decimal.
    EXPECT_EQ(error_of([&] { audio::hk_transcribe(file_of(audio::STT_MAX_BYTES + 1, "big.mp3")); }),
              "音频太大（25.0MB，上限 25MB）—— 换语言一次只处理一条成片");
    EXPECT_EQ(srv.request_count(), 0u);
    srv.push(json_reply({{"text", "ok"}}));
    // Exactly the limit is still accepted, so the bound is inclusive, and the body size shows that
    // nothing was cut off.
    EXPECT_EQ(audio::hk_transcribe(file_of(audio::STT_MAX_BYTES, "max.mp3")).text, "ok");
    EXPECT_EQ(srv.last().body.size(), audio::STT_MAX_BYTES);
}

TEST_F(SttTest, HostedSynthesisRequestAndCache) {
    hosted("cred-9");
    srv.push(mp3_reply());
    const fs::path a = audio::hk_tts("你好", cache, "abcdefghijkl", std::nullopt, std::nullopt);
    EXPECT_EQ(files::read_bytes(a), tone_mp3());
    // The file name holds only the first 10 characters of the voice: abcdefghijkl becomes
    // abcdefghij. With "vo_hk_" and the closing underscore that gives 17 characters.
    EXPECT_EQ(a.filename().string().substr(0, 17), "vo_hk_abcdefghij_");
    auto got = srv.last();
    EXPECT_EQ(got.path, "/api/tts");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_FALSE(got.has_header("Authorization"));
    // Synthesis carries the token in the JSON body, where transcription uses a header. The text is
    // compared exactly, so key order, spacing and the default speed written as 1.0 all count;
    // without a model the key is left out.
    EXPECT_EQ(got.body, "{\"token\": \"cred-9\", \"text\": \"你好\", \"voice\": \"abcdefghijkl\", \"speed\": 1.0}");

    // A model is the fifth key and another cache file; an exact speed is not rounded.
    srv.push(mp3_reply());
    const fs::path b = audio::hk_tts("你好", cache, "FtMzl3pkEsN0nOELg2Cj", 1.234, "eleven_v3");
    EXPECT_EQ(srv.last().body,
              "{\"token\": \"cred-9\", \"text\": \"你好\", \"voice\": \"FtMzl3pkEsN0nOELg2Cj\", "
              "\"speed\": 1.234, \"model\": \"eleven_v3\"}");
    EXPECT_EQ(b.filename().string().substr(0, 17), "vo_hk_FtMzl3pkEs_");
    EXPECT_NE(a, b);

    // A non-empty cached file needs neither a request nor a credential.
    hosted("");
    const size_t n = srv.request_count();
    // Speed and model are omitted here but were passed as nullopt above. Getting the same path
    // back shows that both forms lead to the same cache entry.
    EXPECT_EQ(audio::hk_tts("你好", cache, "abcdefghijkl"), a);
    EXPECT_EQ(srv.request_count(), n);
    // A different text is a cache miss, so now the empty token matters, and the call fails before
    // sending anything.
    EXPECT_FALSE(error_of([&] { audio::hk_tts("别的", cache); }).empty());
    EXPECT_EQ(srv.request_count(), n);
}

TEST_F(SttTest, HostedSynthesisFailuresLeaveNoFile) {
    hosted();
    srv.push(text_reply("", 200));
    EXPECT_EQ(error_of([&] { audio::hk_tts("一句", cache); }), "配音服务返回了空音频");
    srv.push(text_reply("nope", 401));
    EXPECT_EQ(error_of([&] { audio::hk_tts("一句", cache); }), "配音服务 HTTP 401: nope");
    // cache_files also lists temporary files, so this rules out a partial download left behind as
    // well as a finished file.
    EXPECT_TRUE(cache_files().empty());

    // A zero-length leftover is not a hit: it is asked for again and replaced.
    srv.push(mp3_reply());
    const fs::path p = audio::hk_tts("一句", cache);
    // Emptying the cached file in place keeps its name, so the next call finds an existing entry
    // of zero length.
    fs::resize_file(p, 0);
    srv.push(mp3_reply());
    const size_t n = srv.request_count();
    EXPECT_EQ(audio::hk_tts("一句", cache), p);
    EXPECT_EQ(srv.request_count(), n + 1);
    EXPECT_EQ(files::read_bytes(p), tone_mp3());
    // The new audio went to the same path, so there is one file, not a second one beside the empty
    // leftover.
    EXPECT_EQ(cache_files().size(), 1u);
}
