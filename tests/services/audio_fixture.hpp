#pragma once
// Shared set-up of the audio tests: a stand-in server for every speech
// service, a clean environment pointing at it, a temporary cache folder and
// retry waits that are recorded instead of slept.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/hash.hpp"
#include "services/audio.hpp"
#include "support/media_gen.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_server.hpp"

namespace plinvar::testing {

namespace fs = std::filesystem;

// A real small MP3 (half a second of a sine tone), made once per test run.
inline const std::string& tone_mp3() {
    static const std::string bytes = [] {
        TempDir tmp("plinvar_tone");
        return files::read_bytes(make_sine_audio(tmp / "tone.mp3", 0.5));
    }();
    return bytes;
}

inline Reply mp3_reply() { return text_reply(tone_mp3(), 200, "audio/mpeg"); }

// The message of the AudioError that `fn` throws, or a marker when none.
inline std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const audio::AudioError& e) {
        return e.what();
    }
    return "(no AudioError)";
}

struct AudioTest : ::testing::Test {
    StandinServer srv;
    ScopedEnv env;
    TempDir tmp{"plinvar_audio"};
    fs::path dir = tmp.path();
    fs::path cache;  // dir/cache: where generated audio goes
    std::vector<std::chrono::milliseconds> waits;

    void SetUp() override {
        env.clear_services();
        env.set("ELEVENLABS_BASE_URL", srv.url());
        env.set("VOLC_TTS_BASE_URL", srv.url());
        env.set("VOLC_TTS_V3_BASE_URL", srv.url());
        cache = dir / "cache";
        env.set("ZORV_WORK_DIR", dir.string());  // no hosted.json of the machine's user
        audio::set_sleeper([this](std::chrono::milliseconds d) { waits.push_back(d); });
    }
    void TearDown() override { audio::set_sleeper(nullptr); }

    void eleven_key(const std::string& key = "xi-test") { env.set("ELEVENLABS_API_KEY", key); }
    void client_mode() { env.set("ZORV_CLIENT_MODE", "1"); }
    void hosted(const std::string& token = "hk-cred") {
        client_mode();
        env.set("ZORV_HOSTED_BASE_URL", srv.url());
        env.set("ZORV_HOSTED_TOKEN", token);
    }
    void volc_v1(const std::string& voice = "BV001_streaming") {
        env.set("VOLC_TTS_APPID", "app1");
        env.set("VOLC_TTS_TOKEN", "tok1");
        env.set("VOLC_TTS_VOICE", voice);
    }
    void volc_v3(const std::string& key = "v3-key") { env.set("VOLC_TTS_API_KEY", key); }

    // Files in the cache folder (temporary files included).
    std::vector<std::string> cache_files() const {
        std::vector<std::string> names;
        std::error_code ec;
        if (!fs::is_directory(cache, ec)) return names;
        for (const auto& e : fs::directory_iterator(cache)) names.push_back(e.path().filename().string());
        return names;
    }
};

}  // namespace plinvar::testing
