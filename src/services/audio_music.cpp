// Generated music beds and sound effects, their rights ids, and beat grids.
#include <algorithm>
#include <cmath>

#include "core/num.hpp"
#include "services/audio.hpp"

namespace plinvar::audio {

// The name DEFAULT_MOOD must stay in this table, because music() falls back to it and then uses
// the result without a null test. Changing a prompt changes the request body, and with it the
// cache name and rights id of later beds.
const std::vector<Prompt> MOOD_PROMPTS = {
    {"premium_calm",
     "Refined minimal background music for a premium fashion ad, soft warm synth pads, gentle pulse, no vocals"},
    {"upbeat_clean",
     "Upbeat modern lifestyle background music, clean minimal electronic, bright and confident, no vocals"},
    {"energetic", "High-energy background music for a product ad, punchy drums, driving bass, no vocals"},
    {"warm_home", "Warm cozy background music for a home and living ad, soft acoustic textures, unhurried, no vocals"},
};

// Names with a leading underscore are the targets of ACTION_SFX; the others are looked up directly
// by kind. "slideup" and "slideleft" share a prompt, so they get the same rights id but separate
// files, since the kind is in the file tag.
const std::vector<Prompt> SFX_PROMPTS = {
    {"whip", "quick clean whoosh swish, short, no music, no reverb tail"},
    {"slideup", "short soft swipe transition sound, clean, minimal"},
    {"slideleft", "short soft swipe transition sound, clean, minimal"},
    {"zoomin", "subtle rising swoosh, short, camera push in feel"},
    {"circleopen", "gentle reveal chime, soft, short, no melody"},
    {"wipeleft", "short paper swipe, dry, no reverb"},
    {"squeezeh", "quick playful pop transition, very short"},
    {"_water", "single water droplet hitting a hard surface, clean, short"},
    {"_click", "crisp plastic click lock snap, short, dry"},
    {"_swipe", "hand wiping a smooth surface, soft, short"},
    {"_ding", "short clean notification ding, bright, no melody"},
};

// Each target needs an entry in SFX_PROMPTS; sfx() returns nothing for a kind it cannot find
// there.
const std::vector<std::pair<std::string_view, std::string_view>> ACTION_SFX = {
    {"water", "_water"}, {"click", "_click"}, {"wipe", "_swipe"}, {"ding", "_ding"}};

const std::vector<std::string_view> SFX_SILENT = {"hblur", "dissolve", "cut", "fade"};

namespace {

// The pointer refers into the table, so it stays valid only while that table is unchanged.
const Prompt* find_prompt(const std::vector<Prompt>& table, std::string_view name) {
    for (const Prompt& p : table)
        if (p.name == name) return &p;
    return nullptr;
}

}  // namespace

MusicBed music(double seconds, const fs::path& out_dir, std::string_view mood, int bpm, std::string_view extra) {
    const Prompt* base = find_prompt(MOOD_PROMPTS, mood);
    if (!base) base = find_prompt(MOOD_PROMPTS, DEFAULT_MOOD);
    std::string prompt = std::string(base->prompt) + ", steady " + std::to_string(bpm) + " BPM";
    if (!extra.empty()) prompt += ", " + std::string(extra);
    // NaN is handled apart because clamp would let it through and its conversion to an integer is
    // undefined. A request for 2 seconds becomes 3, and infinity becomes 300.
    const double clamped = std::isnan(seconds) ? 3.0 : std::clamp(seconds, 3.0, 300.0);
    // Cut, not rounded: 12.3456 seconds give 12345 ms.
    const long long ms = static_cast<long long>(std::trunc(clamped * 1000.0));

    json::Value body = json::Value::object();
    body["prompt"] = prompt;
    body["music_length_ms"] = ms;
    const fs::path out = _cached(out_dir, "bgm", body, "mp3");
    detail::generate(out, "/music", body, 300, "音乐生成返回空文件");
    return {out, rights_id("elevenlabs-music:", "/music", body), bpm};
}

std::optional<Effect> sfx(std::string_view kind, const fs::path& out_dir) {
    const Prompt* p = find_prompt(SFX_PROMPTS, kind);
    // The silent list wins even if a prompt is later added for one of its kinds.
    if (!p || std::find(SFX_SILENT.begin(), SFX_SILENT.end(), kind) != SFX_SILENT.end()) return std::nullopt;
    json::Value body = json::Value::object();
    body["text"] = std::string(p->prompt);
    body["duration_seconds"] = SFX_SECONDS;
    const fs::path out = _cached(out_dir, "sfx_" + std::string(kind), body, "mp3");
    detail::generate(out, "/sound-generation", body, 180, "音效生成返回空文件");
    return Effect{out, rights_id("elevenlabs-sfx:", "/sound-generation", body)};
}

std::vector<double> beat_grid(double bpm, double duration, double offset) {
    // At 110 bpm the step is 0.54545..., giving 0, 0.545, 1.091, 1.636. Adding up the rounded step
    // would give 1.09 for the third beat and drift further with each one.
    const double step = 60.0 / std::max(bpm, 1.0);
    std::vector<double> beats;
    for (double t = offset; t < duration; t += step) {
        beats.push_back(num::round_to(t, 3));
        if (t + step == t) break;  // a step below the resolution of t would never end
    }
    return beats;
}

}  // namespace plinvar::audio
