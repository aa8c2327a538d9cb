// Speech synthesis: Volcano v1 and v3 requests and answers, ElevenLabs, the
// engine choice, engine labels and availability.
#include <gtest/gtest.h>

#include "audio_fixture.hpp"
#include "core/regex.hpp"

using namespace plinvar;
using namespace plinvar::testing;

namespace {

bool is_uuid4(const std::string& s) {
    static const regex::Regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return re.fullmatch(s).has_value();
}

Reply v1_reply(const json::Value& code, const std::string& audio, const std::string& message = "ok") {
    return json_reply({{"reqid", "r"}, {"code", code}, {"message", message}, {"data", hash::base64_encode(audio)}});
}

std::string v3_line(long long code, const std::string& audio, const std::string& message = "") {
    json::Value line = {{"code", code}, {"message", message}};
    line["data"] = audio.empty() ? json::Value(nullptr) : json::Value(hash::base64_encode(audio));
    return json::to_line(line);
}

const std::string LIUFEI = "zh_male_liufei_uranus_bigtts";
const std::string VV = "zh_female_vv_uranus_bigtts";
const std::string LAURA = "FGY2WhTYpPnrIDTdsKH5";

}  // namespace

TEST_F(AudioTest, VolcV1RequestAndAnswer) {
    volc_v1("BV700_streaming");
    env.set("VOLC_TTS_TOKEN", "  tok1  ");
    env.set("VOLC_TTS_CLUSTER", "");
    srv.push(v1_reply("3000", tone_mp3()));  // a code sent as text counts
    const fs::path out = audio::volc_tts("你好，世界", cache, std::nullopt, 1.234);
    EXPECT_EQ(files::read_bytes(out), tone_mp3());
    EXPECT_EQ(out.filename().string().substr(0, 19), "vo_volc_BV700_stre_");

    const auto got = srv.last();
    EXPECT_EQ(got.path, "/api/v1/tts");
    EXPECT_EQ(got.header("Authorization"), "Bearer;tok1");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    json::Value body = got.json();
    EXPECT_TRUE(is_uuid4(body["request"]["reqid"].get<std::string>()));
    body["request"]["reqid"] = "R";
    EXPECT_EQ(json::to_line(body),
              "{\"app\": {\"appid\": \"app1\", \"token\": \"tok1\", \"cluster\": \"volcano_tts\"}, "
              "\"user\": {\"uid\": \"zorv\"}, "
              "\"audio\": {\"voice_type\": \"BV700_streaming\", \"encoding\": \"mp3\", \"speed_ratio\": 1.23, "
              "\"rate\": 24000}, "
              "\"request\": {\"reqid\": \"R\", \"text\": \"你好，世界\", \"operation\": \"query\"}}");

    // The rounded speed is the cache key: 1.23 and 1.234 are one line.
    EXPECT_EQ(audio::volc_tts("你好，世界", cache, std::nullopt, 1.23), out);
    EXPECT_EQ(srv.request_count(), 1u);
    // Speed 0 means the default, which gives another file.
    srv.push(v1_reply(3000, tone_mp3()));
    EXPECT_NE(audio::volc_tts("你好，世界", cache, std::nullopt, 0.0), out);
    EXPECT_EQ(srv.last().json()["audio"]["speed_ratio"], audio::VOLC_SPEED());
    // A fresh request id every time.
    const auto reqs = srv.requests();
    EXPECT_NE(reqs[0].json()["request"]["reqid"], reqs[1].json()["request"]["reqid"]);
}

TEST_F(AudioTest, VolcV1FailuresWriteNothing) {
    volc_v1();
    srv.push(v1_reply(3000, ""));
    EXPECT_EQ(error_of([&] { audio::volc_tts("a", cache); }), "火山 TTS 返回空音频");
    srv.push(v1_reply(3001, "x", "bad voice"));
    EXPECT_EQ(error_of([&] { audio::volc_tts("a", cache); }), "火山 TTS [3001] bad voice");
    srv.push(text_reply(std::string(300, 'e'), 500));
    EXPECT_EQ(error_of([&] { audio::volc_tts("a", cache); }), "火山 TTS HTTP 500: " + std::string(200, 'e'));
    EXPECT_EQ(srv.request_count(), 3u);  // one attempt each
    EXPECT_TRUE(cache_files().empty());

    StandinServer gone;
    env.set("VOLC_TTS_BASE_URL", gone.url());
    gone.stop();
    EXPECT_EQ(error_of([&] { audio::volc_tts("a", cache); }).rfind("火山 TTS 连不上：", 0), 0u);
    EXPECT_TRUE(waits.empty());
}

TEST_F(AudioTest, VolcV1Readiness) {
    EXPECT_FALSE(audio::volc_ready());
    volc_v1(" BV1 ");
    EXPECT_TRUE(audio::volc_ready());
    EXPECT_EQ(audio::volc_voice(), "BV1");
    env.set("VOLC_TTS_TOKEN", "   ");
    EXPECT_FALSE(audio::volc_ready());
    volc_v1();
    client_mode();
    EXPECT_FALSE(audio::volc_ready());
}

TEST_F(AudioTest, VolcV3RequestHeadersAndRate) {
    volc_v3("  v3-key ");
    srv.push(text_reply(v3_line(0, tone_mp3()) + "\n" + v3_line(20000000, "", "ok") + "\n"));
    const fs::path out = audio::volc3_tts("欢迎光临", cache);
    EXPECT_EQ(files::read_bytes(out), tone_mp3());
    EXPECT_EQ(out.filename().string().substr(0, 17), "vo_v3_male_liufe_");

    const auto got = srv.last();
    EXPECT_EQ(got.path, "/api/v3/tts/unidirectional");
    std::vector<std::string> names;
    for (const auto& [k, v] : got.headers)
        if (k.rfind("X-Api-", 0) == 0 || k == "Content-Type") names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"X-Api-Key", "X-Api-Resource-Id", "X-Api-Connect-Id", "Content-Type"}));
    EXPECT_EQ(got.header("X-Api-Key"), "v3-key");
    EXPECT_EQ(got.header("X-Api-Resource-Id"), audio::VOLC3_RESOURCE());
    EXPECT_TRUE(is_uuid4(got.header("X-Api-Connect-Id")));
    EXPECT_EQ(got.body, "{\"user\": {\"uid\": \"zorv\"}, \"req_params\": {\"text\": \"欢迎光临\", \"speaker\": \"" +
                            LIUFEI +
                            "\", \"audio_params\": {\"format\": \"mp3\", \"sample_rate\": 24000, \"speech_rate\": 0}, "
                            "\"additions\": \"{\\\"context_texts\\\": [\\\"" +
                            std::string(audio::VOLC3_STYLE) + "\\\"]}\"}}");

    // No "uranus": no additions; the rate follows the speed.
    srv.push(text_reply(v3_line(0, "abc")));
    audio::volc3_tts("欢迎光临", cache, "  BV001_v3 ", 1.2);
    const json::Value params = srv.last().json()["req_params"];
    EXPECT_EQ(params["speaker"], "BV001_v3");
    EXPECT_FALSE(params.contains("additions"));
    EXPECT_EQ(params["audio_params"]["speech_rate"], 20);

    for (auto [speed, rate] : std::vector<std::pair<double, int>>{{1.0, 0},
                                                                  {1.2, 20},
                                                                  {0.8, -20},
                                                                  {0.5, -50},
                                                                  {0.4, -50},
                                                                  {2.0, 100},
                                                                  {2.5, 100},
                                                                  {1.125, 12},
                                                                  {1.135, 14},
                                                                  {1e300, 100}})
        EXPECT_EQ(audio::volc3_rate(speed), rate) << speed;
}

TEST_F(AudioTest, VolcV3AnswerLines) {
    volc_v3();
    struct Row {
        std::string name;
        std::string body;
        std::string audio;  // expected file content; empty: expect failure
        std::string error;  // expected message ending
    };
    const std::string html = "<html><head><title>502 Bad Gateway</title></head><body>" + std::string(200, '.');
    const std::vector<Row> rows = {
        {"chunks joined, noise skipped",
         v3_line(0, "AAA") + "\r\n\n   \nnot json\n" + v3_line(0, "BBB") + "\n{\"code\": \"20000000\"}\n", "AAABBB",
         ""},
        {"error after audio", v3_line(0, "AAA") + "\n" + v3_line(55000000, "", "server busy") + "\n", "",
         "[55000000] server busy"},
        {"only an error", v3_line(45000000, "", "quota") + "\n", "", "火山 V3 没有返回音频 [45000000] quota"},
        // The code is shown as read, whatever form it came in.
        {"real code", "{\"code\": 45000001.0, \"message\": \"busy\"}", "", "火山 V3 没有返回音频 [45000001] busy"},
        {"padded text code", "{\"code\": \" 45000002 \", \"message\": \"limit\"}", "",
         "火山 V3 没有返回音频 [45000002] limit"},
        {"huge code", "{\"code\": 1e300, \"message\": \"odd\"}", "", "火山 V3 没有返回音频 [1e+300] odd"},
        {"no JSON at all", html, "", "火山 V3 没有返回音频 " + html.substr(0, 160)},
        {"empty body", "", "", "火山 V3 没有返回音频 "},
    };
    int i = 0;
    for (const Row& r : rows) {
        srv.push(text_reply(r.body));
        const std::string line = "第" + std::to_string(i++) + "句";
        if (!r.audio.empty()) {
            EXPECT_EQ(files::read_bytes(audio::volc3_tts(line, cache)), r.audio) << r.name;
            continue;
        }
        const std::string err = error_of([&] { audio::volc3_tts(line, cache); });
        EXPECT_GE(err.size(), r.error.size()) << r.name;
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), r.error.size())), r.error) << r.name << ": " << err;
    }
    EXPECT_EQ(cache_files().size(), 1u);  // only the good answer was kept

    // Cached lines come back without a key or a request.
    env.unset("VOLC_TTS_API_KEY");
    const size_t n = srv.request_count();
    EXPECT_EQ(files::read_bytes(audio::volc3_tts("第0句", cache)), "AAABBB");
    EXPECT_EQ(srv.request_count(), n);
}

TEST_F(AudioTest, VolcV3Readiness) {
    EXPECT_FALSE(audio::volc3_ready());
    volc_v3("  ");
    EXPECT_FALSE(audio::volc3_ready());
    volc_v3();
    EXPECT_TRUE(audio::volc3_ready());
    client_mode();
    EXPECT_FALSE(audio::volc3_ready());

    EXPECT_EQ(audio::volc3_voice(), LIUFEI);
    env.set("VOLC_TTS_V3_VOICE", " " + VV + " ");
    EXPECT_EQ(audio::volc3_voice(), VV);
    EXPECT_EQ(audio::volc3_voice(" x_bigtts "), "x_bigtts");
    EXPECT_EQ(audio::volc3_voice(""), VV);
}

TEST_F(AudioTest, ElevenLabsSynthesis) {
    eleven_key();
    srv.push(mp3_reply());
    const fs::path a = audio::tts("Hello there", cache, "FtMzl3pkEsN0nOELg2Cj#colin ", std::nullopt, "en");
    EXPECT_EQ(files::read_bytes(a), tone_mp3());
    EXPECT_EQ(a.filename().string().substr(0, 12), "vo_FtMzl3pk_");
    auto got = srv.last();
    EXPECT_EQ(got.path, "/v1/text-to-speech/FtMzl3pkEsN0nOELg2Cj");
    EXPECT_EQ(got.query, "");
    EXPECT_EQ(got.body, "{\"text\": \"Hello there\", \"model_id\": \"" + audio::DEFAULT_TTS_MODEL() +
                            "\", \"voice_settings\": {\"stability\": 0.5}}");

    // Same request again: from the cache, even without a key.
    env.unset("ELEVENLABS_API_KEY");
    EXPECT_EQ(audio::tts("Hello there", cache, "FtMzl3pkEsN0nOELg2Cj", std::nullopt, "en"), a);
    EXPECT_EQ(srv.request_count(), 1u);
    EXPECT_EQ(error_of([&] { audio::tts("Other", cache, std::nullopt, std::nullopt, "en"); }),
              "没有 ElevenLabs key（ELEVENLABS_API_KEY）");

    // Another model: four voice settings and another file.
    eleven_key();
    srv.push(mp3_reply());
    const fs::path b = audio::tts("Hello there", cache, "FtMzl3pkEsN0nOELg2Cj", "eleven_multilingual_v2", "en");
    EXPECT_NE(a, b);
    EXPECT_EQ(
        srv.last().json()["voice_settings"],
        (json::Value{{"stability", 0.45}, {"similarity_boost", 0.75}, {"style", 0.15}, {"use_speaker_boost", true}}));

    // A voice id is escaped in the address and tamed in the file name.
    srv.push(mp3_reply());
    const fs::path c = audio::tts("Hi", cache, "a/b?c d", std::nullopt, "en");
    EXPECT_EQ(srv.last().path, "/v1/text-to-speech/a%2Fb%3Fc%20d");
    EXPECT_EQ(c.parent_path(), cache);
    EXPECT_EQ(c.filename().string().substr(0, 11), "vo_a_b_c_d_");
}

TEST_F(AudioTest, ElevenLabsEmptyAnswersAndEmptyCacheFiles) {
    eleven_key();
    srv.push(text_reply("", 200, "audio/mpeg"));
    EXPECT_EQ(error_of([&] { audio::tts("x", cache); }), "TTS 返回空音频");
    EXPECT_TRUE(cache_files().empty());

    srv.push(mp3_reply());
    const fs::path p = audio::tts("x", cache);
    fs::resize_file(p, 0);
    srv.push(mp3_reply());
    EXPECT_EQ(audio::tts("x", cache), p);
    EXPECT_EQ(srv.request_count(), 3u);
    EXPECT_EQ(files::read_bytes(p), tone_mp3());
}

TEST_F(AudioTest, EngineChoiceAndLabels) {
    srv.set_handler([](const Recorded& r) {
        if (r.path == "/api/v1/tts") return v1_reply(3000, tone_mp3());
        if (r.path == "/api/v3/tts/unidirectional") return text_reply(v3_line(0, tone_mp3()));
        return mp3_reply();
    });
    enum Setup : unsigned { ELEVEN = 1, V1 = 2, V3 = 4, HOSTED = 8, V3_VOICE = 16 };
    struct Row {
        unsigned setup;
        std::optional<std::string> lang;
        std::optional<std::string> voice;
        std::string path;   // where the line went
        std::string spoke;  // the voice the service got
        std::string label;
        bool model = false;  // hosted call carries a model
    };
    const std::string M = audio::DEFAULT_TTS_MODEL();
    const std::string D = audio::DEFAULT_VOICE();
    const std::vector<Row> rows = {
        {ELEVEN | V3, "zh", {}, "/api/v3/tts/unidirectional", LIUFEI, "volc3:" + LIUFEI},
        {ELEVEN | V3 | V1, "zh-CN", VV, "/api/v3/tts/unidirectional", VV, "volc3:" + VV},
        {V3 | V3_VOICE,
         "ZH",
         {},
         "/api/v3/tts/unidirectional",
         "zh_female_cancan_uranus_bigtts",
         "volc3:zh_female_cancan_uranus_bigtts"},
        {ELEVEN | V1, "zh", {}, "/api/v1/tts", "BV001_streaming", "volc:BV001_streaming"},
        {ELEVEN | V1, "zh", VV, "/api/v1/tts", "BV001_streaming", "volc:BV001_streaming"},
        {ELEVEN | V1 | V3, "zh", LAURA, "/v1/text-to-speech/" + LAURA, LAURA, M},
        {ELEVEN | V3, "en", VV, "/v1/text-to-speech/" + D, D, M},
        {ELEVEN | V3, {}, VV, "/v1/text-to-speech/" + D, D, M},
        {ELEVEN, "zh", {}, "/v1/text-to-speech/" + D, D, M},
        {HOSTED | ELEVEN | V3, "zh", {}, "/api/tts", LIUFEI, "hk:" + LIUFEI},
        {HOSTED | V3_VOICE,
         "zh",
         {},
         "/api/tts",
         "zh_female_cancan_uranus_bigtts",
         "hk:zh_female_cancan_uranus_bigtts"},
        {HOSTED, "zh", LAURA, "/api/tts", LAURA, "hk:" + LAURA + "/" + M, true},
        {HOSTED, "en", VV, "/api/tts", VV, "hk:" + VV},
        {HOSTED, "en", {}, "/api/tts", D, "hk:" + D + "/" + M, true},
    };
    int i = 0;
    for (const Row& r : rows) {
        ScopedEnv e;
        if (r.setup & ELEVEN) e.set("ELEVENLABS_API_KEY", "xi");
        if (r.setup & V1) {
            e.set("VOLC_TTS_APPID", "app");
            e.set("VOLC_TTS_TOKEN", "tok");
            e.set("VOLC_TTS_VOICE", "BV001_streaming");
        }
        if (r.setup & V3) e.set("VOLC_TTS_API_KEY", "k3");
        if (r.setup & V3_VOICE) e.set("VOLC_TTS_V3_VOICE", "zh_female_cancan_uranus_bigtts");
        if (r.setup & HOSTED) {
            e.set("ZORV_CLIENT_MODE", "1");
            e.set("ZORV_HOSTED_BASE_URL", srv.url());
            e.set("ZORV_HOSTED_TOKEN", "cred");
        }
        const std::string where = "row " + std::to_string(i);
        const fs::path out = audio::tts("第" + std::to_string(i++) + "句", cache, r.voice, std::nullopt, r.lang);
        EXPECT_EQ(files::read_bytes(out), tone_mp3()) << where;
        const auto got = srv.last();
        EXPECT_EQ(got.path, r.path) << where;
        if (r.path == "/api/v3/tts/unidirectional") {
            EXPECT_EQ(got.json()["req_params"]["speaker"], r.spoke) << where;
        } else if (r.path == "/api/v1/tts") {
            EXPECT_EQ(got.json()["audio"]["voice_type"], r.spoke) << where;
        } else if (r.path == "/api/tts") {
            EXPECT_EQ(got.json()["voice"], r.spoke) << where;
            EXPECT_EQ(got.json().contains("model"), r.model) << where;
            if (r.model) {
                EXPECT_EQ(got.json()["model"], M) << where;
            }
        }
        EXPECT_EQ(audio::tts_engine(r.lang, r.voice), r.label) << where;
    }
}

TEST_F(AudioTest, NoFallbackBetweenEngines) {
    eleven_key();
    volc_v3();
    srv.push(text_reply("down", 503));
    EXPECT_EQ(error_of([&] { audio::tts("你好", cache, std::nullopt, std::nullopt, "zh"); }), "火山 V3 HTTP 503: down");
    EXPECT_EQ(srv.request_count(), 1u);

    hosted();
    srv.push(text_reply("nope", 403));
    EXPECT_EQ(error_of([&] { audio::tts("你好", cache, std::nullopt, std::nullopt, "zh"); }),
              "配音服务 HTTP 403: nope");
    EXPECT_EQ(srv.request_count(), 2u);
}

TEST_F(AudioTest, AvailableWhenAnyEngineIsUsable) {
    EXPECT_FALSE(audio::available());
    struct Row {
        std::function<void(ScopedEnv&)> setup;
        bool want;
    };
    const std::vector<Row> rows = {
        {[](ScopedEnv& e) { e.set("XI_API_KEY", "k"); }, true},
        {[](ScopedEnv& e) { e.set("VOLC_TTS_APPID", "a").set("VOLC_TTS_TOKEN", "t").set("VOLC_TTS_VOICE", "v"); },
         true},
        {[](ScopedEnv& e) { e.set("VOLC_TTS_API_KEY", "k"); }, true},
        {[this](ScopedEnv& e) {
             e.set("ZORV_CLIENT_MODE", "1").set("ZORV_HOSTED_BASE_URL", srv.url()).set("ZORV_HOSTED_TOKEN", "c");
         },
         true},
        // Client mode ignores every key; without the hosted service nothing is left.
        {[](ScopedEnv& e) { e.set("ZORV_CLIENT_MODE", "1").set("XI_API_KEY", "k").set("VOLC_TTS_API_KEY", "k"); },
         false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        ScopedEnv e;
        rows[i].setup(e);
        EXPECT_EQ(audio::available(), rows[i].want) << "row " << i;
    }
}
