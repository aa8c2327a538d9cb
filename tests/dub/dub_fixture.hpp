#pragma once
// Shared set-up of the dub tests: small media made once per test program,
// and a stand-in for the speech services (synthesis and recognition).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "services/audio.hpp"
#include "support/media_gen.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_server.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::dub::testing {

namespace fs = std::filesystem;
using namespace plinvar::testing;

// One folder of small media per test program, each file made on first use.
inline const fs::path& media_dir() {
    static const TempDir* dir = new TempDir("plinvar_dub_media");
    return dir->path();
}
// 3 s, 160x90, left and right channels differ.
inline const fs::path& stereo_clip() {
    static const fs::path p = [] {
        VideoOptions two;
        two.audio_source = "aevalsrc=sin(440*2*PI*t)|sin(660*2*PI*t):s=44100";
        return make_test_video(media_dir() / "stereo.mp4", 3.0, "160x90", two);
    }();
    return p;
}
// 2 s, one channel.
inline const fs::path& mono_clip() {
    static const fs::path p = make_test_video(media_dir() / "mono.mp4", 2.0);
    return p;
}
// 3 s of tone as MP3: a voice-over to cut.
inline const fs::path& whole_mp3() {
    static const fs::path p = make_sine_audio(media_dir() / "whole.mp3", 3.0);
    return p;
}
// 0.5 s of tone as MP3: what the synthesis stand-in answers.
inline const fs::path& tone_mp3() {
    static const fs::path p = make_sine_audio(media_dir() / "tone.mp3", 0.5);
    return p;
}

inline Reply mp3_reply() { return text_reply(files::read_bytes(tone_mp3()), 200, "audio/mpeg"); }

// The speech services pointed at a stand-in (ElevenLabs protocol), retries not slept.
struct SpeechStandin {
    StandinServer srv;
    ScopedEnv env;
    SpeechStandin() {
        env.clear_services();
        env.set("ELEVENLABS_API_KEY", "xi-test");
        env.set("ELEVENLABS_BASE_URL", srv.url());
        audio::set_sleeper([](std::chrono::milliseconds) {});
    }
    ~SpeechStandin() { audio::set_sleeper(nullptr); }
};

// A recognition answer with these words (text, start, end).
inline json::Value stt_words(const std::vector<std::tuple<std::string, double, double>>& words) {
    json::Value list = json::Value::array();
    std::string all;
    for (const auto& [t, a, b] : words) {
        list.push_back(json::Value{{"text", t}, {"start", a}, {"end", b}, {"type", "word"}});
        all += t + " ";
    }
    return json::Value{{"text", all}, {"words", list}};
}

}  // namespace plinvar::dub::testing
