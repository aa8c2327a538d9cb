// The service clients against hostile peers and odd settings.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "audio_fixture.hpp"
#include "core/http.hpp"
#include "services/ark.hpp"
#include "services/provider.hpp"

namespace pt = plinvar::testing;
namespace audio = plinvar::audio;
namespace ark = plinvar::ark;
namespace http = plinvar::http;
namespace provider = plinvar::provider;
namespace json = plinvar::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace files = plinvar::files;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string ark_error(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ark::ArkError& e) {
        return e.what();
    }
    return "(no ArkError)";
}

bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

long max_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

using HostilePeer = pt::AudioTest;

TEST_F(HostilePeer, DripFeedingPeerFailsAtTheDeadline) {
    // One byte every half second never trips the stall watch of 1 s.
    pt::Reply drip = pt::json_reply(json::Value{{"choices", json::Value::array()}});
    drip.body = std::string(60, ' ') + drip.body;
    drip.pieces = static_cast<int>(drip.body.size());
    drip.pace = std::chrono::milliseconds(500);
    srv.push(drip);
    ark::ArkClient client("sk-drip-key", srv.url(), 1, 1);
    client.sleeper = [](std::chrono::milliseconds) {};
    const auto t0 = Clock::now();
    const std::string msg = ark_error([&] { client.chat(json::Value::array({ark::user("hi")})); });
    EXPECT_NE(msg.find("Timeout"), std::string::npos) << msg;
    EXPECT_LT(seconds_since(t0), 6.0);

    hosted();
    for (int i = 0; i < audio::MAX_TRIES; ++i) srv.push(drip);
    const auto t1 = Clock::now();
    fs::path wav = dir / "a.mp3";
    files::write_atomic(wav, pt::tone_mp3());
    EXPECT_NE(pt::error_of([&] { audio::hk_transcribe(wav, "zho", 1); }).find("超时"), std::string::npos);
    EXPECT_LT(seconds_since(t1), 20.0);  // three attempts of at most 2 s each, waits skipped
}

TEST_F(HostilePeer, QuotedAnswersHideKeysAndControlCharacters) {
    const std::string key = "sk-secret-direct-0123456789";
    env.set("ARK_API_KEY", key);
    const std::string evil =
        "bad " + key + "\r\nX-Injected: 1\x1b[31m red\x1b]0;title\x07 end " + std::string(2000, 'z');
    srv.push(pt::text_reply(evil, 400));
    ark::ArkClient client(key, srv.url(), 5, 1);
    const std::string msg = ark_error([&] { client.chat(json::Value::array({ark::user("hi")})); });
    EXPECT_EQ(msg.find(key), std::string::npos) << msg;
    EXPECT_NE(msg.find("****6789"), std::string::npos) << msg;
    EXPECT_FALSE(has_control(msg)) << msg;
    EXPECT_LT(msg.size(), 800u);

    // The speech services: an ElevenLabs error echoing the key and the hosted credential.
    eleven_key("xi-echoed-key-abcdefgh");
    srv.push(pt::text_reply("no xi-echoed-key-abcdefgh\x1b[2J\r\n", 401));
    std::string m = pt::error_of([&] { audio::_post("/sound-generation", json::Value::object()); });
    EXPECT_EQ(m.find("xi-echoed-key-abcdefgh"), std::string::npos) << m;
    EXPECT_FALSE(has_control(m)) << m;

    hosted("hosted-credential-777777");
    srv.push(pt::text_reply("denied for hosted-credential-777777\n", 403));
    m = pt::error_of([&] { audio::hk_tts("你好", cache); });
    EXPECT_EQ(m.find("hosted-credential-777777"), std::string::npos) << m;
    EXPECT_NE(m.find("****7777"), std::string::npos) << m;
}

TEST_F(HostilePeer, HostedSpeechCachesOnlyAudio) {
    hosted();
    struct Case {
        pt::Reply reply;
        bool cached;
    };
    const Case cases[] = {
        {pt::json_reply(json::Value{{"error", "quota"}}), false},
        {pt::text_reply("<html>login</html>", 200, "text/html"), false},
        {pt::mp3_reply(), true},
    };
    int i = 0;
    for (const auto& c : cases) {
        srv.push(c.reply);
        const std::string line = "第" + std::to_string(i++) + "句";
        if (c.cached) {
            EXPECT_TRUE(audio::detail::cache_hit(audio::hk_tts(line, cache)));
        } else {
            EXPECT_NE(pt::error_of([&] { audio::hk_tts(line, cache); }).find("不是音频"), std::string::npos);
            for (const auto& name : cache_files()) EXPECT_EQ(name.find(".mp3"), std::string::npos) << name;
        }
    }
    EXPECT_EQ(cache_files().size(), 1u);  // the recording, no leftovers
}

TEST_F(HostilePeer, ElevenLabsCachesOnlyAudio) {
    eleven_key();
    // A 1 s tone as WAV: no MP3 header, so ffprobe has to recognise it.
    const fs::path wav = dir / "tone.wav";
    {
        std::ofstream f(wav, std::ios::binary);
        const auto le = [&](std::uint32_t v, int n) {
            for (int i = 0; i < n; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        const std::uint32_t samples = 8000;
        f << "RIFF";
        le(36 + samples * 2, 4);
        f << "WAVEfmt ";
        le(16, 4), le(1, 2), le(1, 2), le(8000, 4), le(16000, 4), le(2, 2), le(16, 2);
        f << "data";
        le(samples * 2, 4);
        for (std::uint32_t i = 0; i < samples; ++i) le(static_cast<std::uint32_t>((i % 16) * 1000), 2);
    }
    std::string objects = "[";
    while (objects.size() < 200000) objects += "{},";
    objects += "{}]";
    struct Case {
        std::string name;
        pt::Reply reply;
        bool cached;
    };
    const Case cases[] = {
        {"empty object", pt::json_reply(json::Value::object()), false},
        {"JSON error", pt::json_reply(json::Value{{"detail", {{"status", "quota_exceeded"}}}}), false},
        {"HTML page", pt::text_reply("<html><body>login</body></html>", 200, "text/html"), false},
        {"nested brackets ffprobe guesses as ADPCM",
         pt::text_reply(std::string(200000, '[') + std::string(200000, ']'), 200, "audio/mpeg"), false},
        {"list of objects ffprobe guesses as AMR", pt::text_reply(objects, 200, "audio/mpeg"), false},
        {"MP3", pt::mp3_reply(), true},
        {"WAV", pt::text_reply(files::read_bytes(wav), 200, "audio/wav"), true},
    };
    using Call = std::function<fs::path(const std::string&)>;
    const std::vector<std::pair<std::string, Call>> calls = {
        {"speech", [&](const std::string& t) { return audio::tts(t, cache, std::nullopt, std::nullopt, "en"); }},
        {"music", [&](const std::string& t) { return audio::music(3.0, cache, "energetic", 100, t).path; }},
    };
    int i = 0;
    for (const auto& [what, call] : calls) {
        for (const auto& c : cases) {
            SCOPED_TRACE(what + ": " + c.name);
            srv.push(c.reply);
            const std::string line = "line " + std::to_string(i++);
            if (c.cached) {
                EXPECT_TRUE(audio::detail::cache_hit(call(line)));
            } else {
                EXPECT_NE(pt::error_of([&] { call(line); }).find("不是音频"), std::string::npos);
            }
        }
    }
    // The recordings only, no leftovers of the refused answers.
    EXPECT_EQ(cache_files().size(), 2 * calls.size());
}

TEST_F(HostilePeer, HugeTranscriptionFileIsRefusedUnread) {
    hosted();
    const fs::path big = dir / "big.mp3";
    {
        const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 2LL << 30), 0);  // 2 GiB, sparse
        ::close(fd);
    }
    const long before = max_rss_kib();
    const auto t0 = Clock::now();
    EXPECT_NE(pt::error_of([&] { audio::hk_transcribe(big); }).find("音频太大"), std::string::npos);
    EXPECT_LT(seconds_since(t0), 2.0);
    EXPECT_LT(max_rss_kib() - before, 64 * 1024);
    EXPECT_EQ(srv.request_count(), 0u);

    // A normal file streams up unchanged.
    const fs::path small = dir / "small.mp3";
    files::write_atomic(small, pt::tone_mp3());
    srv.push(pt::json_reply(json::Value{{"text", "好"}}));
    EXPECT_EQ(audio::hk_transcribe(small).text, "好");
    EXPECT_EQ(srv.last().body, pt::tone_mp3());
}

TEST_F(HostilePeer, StreamOfEmptyLinesStaysSmall) {
    volc_v3();
    srv.push(pt::text_reply(std::string(40u << 20, '\n'), 200, "application/json"));
    const long before = max_rss_kib();
    EXPECT_NE(pt::error_of([&] { audio::volc3_tts("你好", cache); }).find("没有返回音频"), std::string::npos);
    // The stand-in holds the 40 MiB answer itself; the client adds little.
    EXPECT_LT(max_rss_kib() - before, 300 * 1024);
    EXPECT_TRUE(cache_files().empty());
}

TEST(OddSettings, LanguageTags) {
    struct Case {
        std::string tag;
        bool ok;
    };
    const Case cases[] = {
        {"zho", true},         {"en", true},
        {"zh_CN", true},       {"cmn-Hans-CN", true},
        {"zh-Hant-TW", true},  {std::string(35, 'a'), true},
        {"", false},           {std::string(36, 'a'), false},
        {"zh\r\nX: 1", false}, {"../etc", false},
        {"zh CN", false},      {"中文", false},
        {"zh;q=1", false},     {std::string("zh\0", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(audio::valid_language_code(c.tag), c.ok) << c.tag;
}

TEST(OddSettings, NumericSettingsMustBeFiniteAndInRange) {
    struct Case {
        const char* raw;
        double value;
        bool warned;
    };
    const Case cases[] = {
        {nullptr, 1.0, false}, {"", 1.0, false},   {" 1.2 ", 1.2, false}, {"3", 3.0, false},
        {"nan", 1.0, true},    {"inf", 1.0, true}, {"-1", 1.0, true},     {"1e999", 1.0, true},
        {"0", 1.0, true},      {"3.5", 1.0, true}, {"fast", 1.0, true},
    };
    for (const auto& c : cases) {
        std::string warning;
        EXPECT_DOUBLE_EQ(audio::parse_speed_setting(c.raw, &warning), c.value) << (c.raw ? c.raw : "(unset)");
        EXPECT_EQ(!warning.empty(), c.warned) << (c.raw ? c.raw : "(unset)");
    }
}

TEST(OddSettings, AddressesNeverShowTheirPassword) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"http://user:pass@host:8080/v1", "http://***@host:8080/v1"},
        {"https://tok@relay.example.com", "https://***@relay.example.com"},
        {"https://relay.example.com/a@b", "https://relay.example.com/a@b"},
        {"https://host/?q=a@b", "https://host/?q=a@b"},
        {"user:pw@host/x", "***@host/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::redact_url(c.url), c.shown) << c.url;
    ark::ArkClient client("sk-abc", "http://admin:hunter2@models.example.com/api", 5, 1);
    const std::string msg = ark_error([&] { client.chat(json::Value::array({ark::user("hi")})); });
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
    EXPECT_NE(msg.find("***@models.example.com"), std::string::npos) << msg;
}

struct HostedFile : ::testing::Test {
    pt::ScopedEnv env;
    pt::TempDir tmp{"hosted_modes"};
    fs::path file = tmp.path() / "hosted.json";
    void SetUp() override {
        for (const char* v : {"ZORV_CLIENT_MODE", "ZORV_HOSTED_BASE_URL", "ZORV_HOSTED_TOKEN", "ZORV_PROVIDER"})
            env.unset(v);
        env.set("ZORV_WORK_DIR", tmp.path().string());
        std::ofstream(file) << R"({"base_url": "https://hosted.example.com", "token": "cred-from-file"})";
    }
};

TEST_F(HostedFile, WritableByOthersOrForeignIsRefused) {
    struct Case {
        mode_t mode;
        bool refused;
    };
    const Case cases[] = {{0600, false}, {0640, false}, {0644, false}, {0620, true}, {0666, true}, {0602, true}};
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        const auto s = provider::hosted_settings();
        EXPECT_EQ(s.credential.empty(), c.refused) << std::oct << c.mode;
        EXPECT_EQ(s.refused.empty(), !c.refused) << std::oct << c.mode;
        if (c.refused) {
            EXPECT_NE(s.refused.find(file.string()), std::string::npos) << s.refused;
            EXPECT_NE(s.refused.find("chmod 600"), std::string::npos) << s.refused;
            env.set("ZORV_CLIENT_MODE", "1");
            EXPECT_EQ(ark_error([] { provider::make_client("hk"); }), s.refused);
            env.unset("ZORV_CLIENT_MODE");
        }
    }
    if (::geteuid() == 0) {  // only root can hand the file to another owner
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        const auto s = provider::hosted_settings();
        EXPECT_TRUE(s.credential.empty());
        EXPECT_NE(s.refused.find("其他用户"), std::string::npos) << s.refused;
    }
}

TEST_F(HostedFile, RelayKeyWithoutAddressIsSkipped) {
    if (!provider::DEFAULT_RELAY_BASE().empty()) GTEST_SKIP() << "this build names a relay station";
    for (const char* v : {"ARK_API_KEY", "RELAY_BASE_URL"}) env.unset(v);
    env.set("RELAY_API_KEY", "rk-only");
    EXPECT_EQ(provider::resolve_provider(), "none");
    EXPECT_EQ(provider::make_client().provider, "none");
    env.set("RELAY_BASE_URL", "https://relay.example.com");
    EXPECT_EQ(provider::resolve_provider(), "relay");
}
