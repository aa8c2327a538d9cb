// Music beds, sound effects, rights ids and beat grids.
#include <gtest/gtest.h>

#include "audio_fixture.hpp"
#include "core/regex.hpp"

using namespace plinvar;
using namespace plinvar::testing;

namespace {

// Searching with rfind from position 0 is a starts-with test. It must come first: on an id shorter
// than the prefix, substr would throw. The full match then requires exactly 16 lowercase hex
// digits and nothing after them.
bool has_form(const std::string& id, const std::string& prefix) {
    const regex::Regex re("[0-9a-f]{16}");
    return id.rfind(prefix, 0) == 0 && re.fullmatch(id.substr(prefix.size())).has_value();
}

}  // namespace

TEST_F(AudioTest, MusicRequestPromptAndCache) {
    eleven_key("xi-music-key");
    srv.push(mp3_reply());
    const audio::MusicBed bed = audio::music(12.3456, cache, "energetic", 128);
    EXPECT_EQ(files::read_bytes(bed.path), tone_mp3());
    EXPECT_EQ(bed.path.filename().string().substr(0, 4), "bgm_");
    EXPECT_EQ(bed.bpm, 128);
    // The prefix "elevenlabs-music:" has 17 characters and the hex part 16, which makes 33.
    EXPECT_EQ(bed.license_id.size(), 33u);
    EXPECT_TRUE(has_form(bed.license_id, "elevenlabs-music:"));
    // The id changes with the account's key, yet the key itself must not be readable in it.
    EXPECT_EQ(bed.license_id.find("xi-music-key"), std::string::npos);

    const auto got = srv.last();
    EXPECT_EQ(got.path, "/v1/music");
    // 12.3456 s is 12345.6 ms and is sent as 12345, so the length is cut down, not rounded. The
    // tempo is written into the prompt, as the request has no field for it.
    EXPECT_EQ(got.body,
              "{\"prompt\": \"High-energy background music for a product ad, punchy drums, driving bass, no vocals, "
              "steady 128 BPM\", \"music_length_ms\": 12345}");

    // The same request is free and keeps its rights id; another account gets another id.
    const audio::MusicBed again = audio::music(12.3456, cache, "energetic", 128);
    EXPECT_EQ(again.path, bed.path);
    EXPECT_EQ(again.license_id, bed.license_id);
    EXPECT_EQ(srv.request_count(), 1u);
    eleven_key("another-account");
    EXPECT_NE(audio::music(12.3456, cache, "energetic", 128).license_id, bed.license_id);
}

TEST_F(AudioTest, MusicLengthAndPromptRules) {
    eleven_key();
    // A handler answers every request here, so the rows need no queued replies and it does not
    // matter which calls are served from the cache.
    srv.set_handler([](const Recorded&) { return mp3_reply(); });
    struct Row {
        double seconds;
        std::string mood;
        std::string extra;
        long long ms;
        std::string prompt_end;
    };
    const std::string up = "clean minimal electronic, bright and confident, no vocals";
    // The first two rows show the limits: 1 s is raised to 3000 ms and 1000 s is lowered to 300000
    // ms. An unknown mood falls back to the upbeat_clean wording, and extra text goes after the
    // tempo.
    const std::vector<Row> rows = {
        {1.0, "upbeat_clean", "", 3000, up + ", steady 110 BPM"},
        {1000, "no_such_mood", "", 300000, up + ", steady 110 BPM"},
        {30, "warm_home", "soft piano", 30000, "unhurried, no vocals, steady 110 BPM, soft piano"},
    };
    for (const Row& r : rows) {
        const auto bed = audio::music(r.seconds, cache, r.mood, 110, r.extra);
        EXPECT_EQ(bed.bpm, 110);
        const json::Value body = srv.last().json();
        EXPECT_EQ(body["music_length_ms"], r.ms) << r.seconds;
        const std::string prompt = body["prompt"].get<std::string>();
        // Just the end of the prompt is compared, because that is where the tempo and the extra
        // text are added.
        EXPECT_EQ(prompt.substr(prompt.size() - r.prompt_end.size()), r.prompt_end) << prompt;
    }
    // Defaults: upbeat_clean at 110 BPM.
    EXPECT_EQ(audio::music(5, cache).path, audio::music(5, cache, "upbeat_clean", 110, "").path);
}

TEST_F(AudioTest, SoundEffects) {
    eleven_key();
    // Kinds are matched exactly: "WHIP" and " whip" are neither lowercased nor trimmed. "wipe" is
    // an action word, not a kind, and has to go through the table below first.
    for (const char* quiet : {"cut", "fade", "dissolve", "hblur", "fadeblack", "smoothup", "WHIP", " whip", "wipe"})
        EXPECT_FALSE(audio::sfx(quiet, cache).has_value()) << quiet;
    EXPECT_EQ(srv.request_count(), 0u);

    srv.push(mp3_reply());
    const auto whip = audio::sfx("whip", cache);
    ASSERT_TRUE(whip.has_value());
    EXPECT_EQ(files::read_bytes(whip->path), tone_mp3());
    EXPECT_EQ(whip->path.filename().string().substr(0, 9), "sfx_whip_");
    // The prefix "elevenlabs-sfx:" has 15 characters, and 16 hex digits bring it to 31.
    EXPECT_EQ(whip->license_id.size(), 31u);
    EXPECT_TRUE(has_form(whip->license_id, "elevenlabs-sfx:"));
    const auto got = srv.last();
    EXPECT_EQ(got.path, "/v1/sound-generation");
    EXPECT_EQ(got.body,
              "{\"text\": \"quick clean whoosh swish, short, no music, no reverb tail\", "
              "\"duration_seconds\": 0.8}");

    // Once per kind and folder; action words map to their kinds.
    EXPECT_EQ(audio::sfx("whip", cache)->license_id, whip->license_id);
    EXPECT_EQ(srv.request_count(), 1u);
    // Looks the word up in the action table and returns an empty string when it is not there.
    auto kind_of = [](std::string_view word) {
        for (auto [w, k] : audio::ACTION_SFX)
            if (w == word) return std::string(k);
        return std::string();
    };
    EXPECT_EQ(kind_of("wipe"), "_swipe");
    srv.push(mp3_reply());
    const auto swipe = audio::sfx(kind_of("wipe"), cache);
    ASSERT_TRUE(swipe.has_value());
    EXPECT_EQ(srv.last().json()["text"], "hand wiping a smooth surface, soft, short");
}

TEST_F(AudioTest, GenerationFailuresLeaveNoFile) {
    eleven_key();
    srv.push(text_reply("", 200, "audio/mpeg"));
    EXPECT_EQ(error_of([&] { audio::music(10, cache); }), "音乐生成返回空文件");
    srv.push(text_reply("", 200, "audio/mpeg"));
    EXPECT_EQ(error_of([&] { audio::sfx("zoomin", cache); }), "音效生成返回空文件");
    srv.push(text_reply("quota", 402));
    EXPECT_EQ(error_of([&] { audio::sfx("zoomin", cache); }), "配音服务 HTTP 402: quota");
    // None of the three failures, two empty answers and one error status, may leave a file that a
    // later call could take for a hit.
    EXPECT_TRUE(cache_files().empty());

    // Client mode: nothing cached means the missing-key error; a cached clip still comes back.
    srv.push(mp3_reply());
    const auto made = audio::sfx("zoomin", cache);
    // The ElevenLabs key is still set, but client mode ignores it. The clip made just before still
    // comes back, so the cache is looked at before the key is required.
    client_mode();
    EXPECT_EQ(audio::sfx("zoomin", cache)->path, made->path);
    // The earlier 10 s request failed and left nothing in the cache, so this call does need a key.
    EXPECT_EQ(error_of([&] { audio::music(10, cache); }), "没有 ElevenLabs key（ELEVENLABS_API_KEY）");
}

TEST(AudioBeatGrid, Examples) {
    struct Row {
        double bpm, duration, offset;
        std::vector<double> want;
    };
    // Beats fall at offset plus n times 60/bpm, stay strictly below the duration and are rounded
    // to three decimals. At 110 BPM the step is 0.54545 s, giving 0.545 and 1.091; the next,
    // 1.636, is past 1.2. A tempo of zero or less counts as 1 BPM, a step of 60 s. A negative
    // offset is kept as it is.
    const std::vector<Row> rows = {
        {120, 2.0, 0.0, {0.0, 0.5, 1.0, 1.5}},
        {120, 2.0, 0.25, {0.25, 0.75, 1.25, 1.75}},
        {0, 130, 0.0, {0.0, 60.0, 120.0}},
        {-5, 61, 0.0, {0.0, 60.0}},
        {110, 1.2, 0.0, {0.0, 0.545, 1.091}},
        {120, 0.0, 0.0, {}},
        {120, 1.0, 2.0, {}},
        {120, 1.0, -0.5, {-0.5, 0.0, 0.5}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(audio::beat_grid(r.bpm, r.duration, r.offset), r.want) << r.bpm << " " << r.duration;

    // The running time is not rounded: 7 steps of 0.3333... s end at 2.333, not 2.331.
    const auto g = audio::beat_grid(180, 2.4);
    // Beats 0 to 7 fit, since 7 steps end at 2.333 and the eighth would land at 2.667, past 2.4.
    ASSERT_EQ(g.size(), 8u);
    EXPECT_EQ(g[7], 2.333);
}
