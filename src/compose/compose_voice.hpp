#pragma once
// Voice-over: one spoken line per caption, measured and placed on the
// timeline, and the captions moved onto their lines.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/say.hpp"
#include "model/models_edl.hpp"

namespace plinvar::compose {

// Whitespace-normalised text: every run of white space (ideographic space
// included) becomes one blank, both ends trimmed. Captions and voice lines
// belong together when their keys match.
std::string text_key(std::string_view t);

// Python-style truth of a provenance value (true, non-zero, non-empty).
bool truthy(const json::Value& v);

// Voice placement.
inline constexpr double VO_GAP = 0.45;             // pause after a line; also kept before the next caption
inline constexpr double VO_TAIL = 0.3;             // lines end this long before the picture does
inline constexpr double VO_MAX_TEMPO = 1.15;       // speed-up allowed to fit before the end
inline constexpr double VO_SLOT_MAX_TEMPO = 1.08;  // speed-up allowed to fit a caption's slot
inline constexpr double VO_BASE_TEMPO_ZH = 1.0;
inline constexpr double VO_PACK_GAP = 0.35;  // gap between packed lines of an exact clone

// The speech service as voice placement uses it; tests swap in fakes.
struct SpeechEngine {
    // (text, cache folder, voice id, language) -> audio file; throws on failure.
    std::function<std::filesystem::path(const std::string&, const std::filesystem::path&,
                                        const std::optional<std::string>&, const std::string&)>
        synth;
    // Length of an audio file in seconds; nothing when unreadable.
    std::function<std::optional<double>(const std::filesystem::path&)> measure;
    // Label of the engine that would speak this language and voice.
    std::function<std::string(const std::string&, const std::optional<std::string>&)> label;
    // Lines synthesised and measured at once (1: one after another).
    std::size_t workers = 4;
};

// audio::tts, ffmpeg::audio_duration and audio::tts_engine.
SpeechEngine default_speech();

// One voice line per voiced caption, measured and placed on the timeline
// (sped up a little to fit its slot or the picture; lines that cannot fit
// are dropped from there on; an exact clone packs them back to back). The
// EDL is only read. Lines are synthesised concurrently but placed in order,
// so the result and the log equal a one-at-a-time run.
std::vector<models::VoiceOver> build_voiceover(const models::EDL& edl, const std::filesystem::path& cache,
                                               const say::Log& log = {}, const SpeechEngine& engine = default_speech());

inline constexpr double CAPTION_HOLD = 0.35;  // caption stays after its line ends
inline constexpr double CAPTION_MIN = 1.1;    // shortest synced caption
inline constexpr double CAPTION_GAP = 0.08;   // clear time before the next caption

// Moves every caption onto the voice line speaking its text, removes
// overlaps and cuts the last caption at the picture's end. Returns how many
// captions moved by more than 0.05 s.
int sync_captions_to_voice(models::EDL& edl, const say::Log& log = {});

}  // namespace plinvar::compose
