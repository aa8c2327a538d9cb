// Shared speech-service access: key lookup, retries, the JSON request and
// cache names.
#include <gtest/gtest.h>

#include <thread>

#include "audio_fixture.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "support/wait_limit.hpp"

using namespace plinvar;
using namespace plinvar::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

std::string repeated(std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

}  // namespace

TEST_F(AudioTest, ApiKeyTakesTheFirstNonEmptyVariableTrimmed) {
    struct Row {
        const char* first;
        const char* second;
        const char* third;
        bool client;
        std::string want;
    };
    const std::vector<Row> rows = {
        {"k1", "k2", "k3", false, "k1"},       {"", "  k2  ", "k3", false, "k2"},
        {"   ", "k2", "k3", false, ""},  // blanks still decide
        {nullptr, nullptr, "k3", false, "k3"}, {nullptr, nullptr, nullptr, false, ""},
        {"k1", "k2", "k3", true, ""},  // client mode never reads keys
    };
    for (const Row& r : rows) {
        ScopedEnv e;
        for (auto [name, v] : {std::pair{"ELEVENLABS_API_KEY", r.first}, std::pair{"ELEVENLAB_API", r.second},
                               std::pair{"XI_API_KEY", r.third}})
            v ? e.set(name, v) : e.unset(name);
        if (r.client) e.set("ZORV_CLIENT_MODE", " 1 ");
        EXPECT_EQ(audio::api_key(), r.want) << (r.first ? r.first : "-") << "/" << (r.second ? r.second : "-");
    }
}

TEST_F(AudioTest, PostSendsOneJsonRequestWithTheKey) {
    eleven_key(" xi-secret ");
    srv.push(mp3_reply());
    json::Value payload = json::Value::object();
    payload["text"] = "你好";
    payload["n"] = 1;
    EXPECT_EQ(audio::_post("/music", payload), tone_mp3());
    const auto got = srv.last();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/v1/music");
    EXPECT_EQ(got.header("xi-api-key"), "xi-secret");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.body, "{\"text\": \"你好\", \"n\": 1}");  // caller's key order, Chinese unescaped
    EXPECT_TRUE(waits.empty());
}

TEST_F(AudioTest, PostWithoutKeySendsNothing) {
    eleven_key("k");
    client_mode();
    EXPECT_EQ(error_of([] { audio::_post("/music", json::Value::object()); }),
              "没有 ElevenLabs key（ELEVENLABS_API_KEY）");
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST_F(AudioTest, RetriesOnlyTheRetryableStatuses) {
    eleven_key();
    const std::string long_body = repeated("错", 400);

    // 404 ends at once, the answer cut to 300 code points.
    srv.push(text_reply(long_body, 404));
    EXPECT_EQ(error_of([] { audio::_post("/x", json::Value::object()); }), "配音服务 HTTP 404: " + repeated("错", 300));
    EXPECT_EQ(srv.request_count(), 1u);
    EXPECT_TRUE(waits.empty());

    // 503 three times: three identical requests, waits of 1 s and 2 s, the third answer reported.
    srv.push(text_reply("first", 503));
    srv.push(text_reply("second", 503));
    srv.push(text_reply("third", 503));
    json::Value payload = {{"a", 1}};
    EXPECT_EQ(error_of([&] { audio::_post("/x", payload); }), "配音服务 HTTP 503: third");
    EXPECT_EQ(srv.request_count(), 4u);
    EXPECT_EQ(waits, (std::vector<milliseconds>{seconds(1), seconds(2)}));
    const auto reqs = srv.requests();
    EXPECT_EQ(reqs[1].body, reqs[3].body);

    // 429 then success: the second answer after one wait.
    waits.clear();
    srv.push(text_reply("slow down", 429));
    srv.push(mp3_reply());
    EXPECT_EQ(audio::_post("/x", payload), tone_mp3());
    EXPECT_EQ(waits, (std::vector<milliseconds>{seconds(1)}));

    // 500 then 200 through the same wrapper.
    waits.clear();
    srv.push(text_reply("oops", 500));
    srv.push(text_reply("ok"));
    EXPECT_EQ(audio::_post("/x", payload), "ok");
    EXPECT_EQ(waits.size(), 1u);
}

TEST_F(AudioTest, UnreachableAndSlowServicesAreRetriedThenReported) {
    eleven_key();
    StandinServer gone;
    env.set("ELEVENLABS_BASE_URL", gone.url());
    gone.stop();
    const std::string refused = error_of([] { audio::_post("/x", json::Value::object()); });
    EXPECT_EQ(refused.rfind("配音服务连不上：", 0), 0u) << refused;
    EXPECT_EQ(waits, (std::vector<milliseconds>{seconds(1), seconds(2)}));

    // A delivered request whose answer does not come in time.
    waits.clear();
    for (int i = 0; i < 3; ++i) {
        Reply r = text_reply("late");
        r.delay = milliseconds(800);
        srv.push(r);
    }
    http::Request req;
    req.url = srv.url() + "/slow";
    req.timeout = milliseconds(200);
    const std::string late = error_of([&] { audio::_retryable([&] { return http::send(req).body; }, "转写服务"); });
    EXPECT_EQ(late.rfind("转写服务超时：", 0), 0u) << late;
    // The client gives up before the stand-in has read the last request; on a busy
    // machine its count lags behind, so wait for it a little.
    plinvar::testing::wait_until([&] { return srv.request_count() >= 3u; }, seconds(2));
    EXPECT_EQ(srv.request_count(), 3u);
    EXPECT_EQ(waits.size(), 2u);
}

TEST_F(AudioTest, OtherFailuresPassThroughWithoutRetry) {
    Reply cut = text_reply(repeated("x", 1000));
    cut.drop = Reply::Drop::mid_answer;
    srv.push(cut);
    http::Request req;
    req.url = srv.url() + "/cut";
    EXPECT_THROW(audio::_retryable([&] { return http::send(req).body; }, "配音服务"), http::HttpError);
    int calls = 0;
    EXPECT_THROW(audio::_retryable(
                     [&]() -> std::string {
                         ++calls;
                         throw std::logic_error("own");
                     },
                     "配音服务"),
                 std::logic_error);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(waits.empty());
}

TEST_F(AudioTest, CacheNameHashesTheSortedJsonForm) {
    const fs::path deep = dir / "a" / "b";
    json::Value p1 = {{"b", "中"}, {"a", 1}};
    const fs::path got = audio::_cached(deep, "vo_x", p1, "mp3");
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(got, deep / ("vo_x_" + hash::sha256_hex("{\"a\": 1, \"b\": \"中\"}").substr(0, 16) + ".mp3"));

    json::Value p2 = {{"a", 1}, {"b", "中"}};
    EXPECT_EQ(audio::_cached(deep, "vo_x", p2, "mp3"), got);  // key order does not matter
    json::Value p3 = {{"a", 1.0}, {"b", "中"}};
    EXPECT_NE(audio::_cached(deep, "vo_x", p3, "mp3"), got);  // 1 and 1.0 differ
    EXPECT_NE(audio::_cached(deep, "vo_y", p1, "mp3"), got);

    // Nested maps are sorted too.
    json::Value n1 = {{"z", {{"y", 1}, {"x", 2}}}};
    json::Value n2 = {{"z", {{"x", 2}, {"y", 1}}}};
    EXPECT_EQ(audio::_cached(dir, "t", n1, "mp3"), audio::_cached(dir, "t", n2, "mp3"));

    // A voice id cannot steer the file out of the folder.
    const fs::path odd = audio::_cached(dir, "vo_../x/é", p1, "mp3");
    EXPECT_EQ(odd.parent_path(), dir);
    EXPECT_EQ(odd.filename().string().substr(0, 10), "vo____x___");
}

TEST(AudioSettings, SpeedSettingAndLanguageCodes) {
    std::string warning;
    EXPECT_EQ(audio::parse_speed_setting(nullptr, &warning), 1.0);
    EXPECT_EQ(audio::parse_speed_setting("", &warning), 1.0);
    EXPECT_EQ(audio::parse_speed_setting(" 1.25 ", &warning), 1.25);
    EXPECT_TRUE(warning.empty());
    EXPECT_EQ(audio::parse_speed_setting("fast", &warning), 1.0);
    EXPECT_NE(warning.find("VOLC_TTS_SPEED"), std::string::npos);

    for (const char* ok : {"zh", "zho", "eng", "en-US", "zh-Hans", "yue", "zh_CN"})
        EXPECT_TRUE(audio::valid_language_code(ok)) << ok;
    for (const char* bad : {"", "zh\r\nX-Evil: 1", "中文", "en US"})
        EXPECT_FALSE(audio::valid_language_code(bad)) << bad;
}
