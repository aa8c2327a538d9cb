#pragma once
// Re-voicing a finished Chinese video into English: the transcript's timed
// sentences translated to word budgets sized to their time, one synthesis of
// the whole English script, that recording cut back into sentences, each
// sentence tempo-fitted to the time its Chinese sentence had, and the final
// mix over a centre-cancelled bed of the video's own sound.
//
// Every step runs on its caller's thread and keeps no state between calls.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/say.hpp"
#include "media/ffmpeg_run.hpp"

namespace plinvar::ark {
class ArkClient;
}

namespace plinvar::dub {

namespace fs = std::filesystem;

// Errors of the dub's own making (a malformed model answer, a stop of the run).
struct DubError : error::Error {
    using error::Error::Error;
};

// ---- constants ----

inline constexpr double EN_WORDS_PER_SEC = 2.6;  // speaking rate the word budgets assume
extern const std::string TRANSLATE_SYS;
extern const std::string TRANSLATE_SCHEMA;
// Words searched on either side of the cursor for a sentence's first word.
inline constexpr int SNAP = 4;
inline constexpr double DUB_MAX_TEMPO = 1.35;    // fastest a sentence longer than its room is played
inline constexpr double DUB_MIN_TEMPO = 0.85;    // slowest one much shorter than its room is played
inline constexpr double KARAOKE_GAIN_DB = 10.0;  // the music bed, its centred voice cancelled out
inline constexpr double VO_GAIN_DB = 4.0;        // the new voice in the final mix

// ---- translation to word budgets ----

// Words of an English sentence: pieces between runs of white space (the
// whole Unicode set, NBSP and U+3000 included); punctuation stays with its piece.
int _words(std::string_view text);
// [low, high] words for a sentence of `seconds`.
std::pair<long long, long long> word_budget(double seconds);

// One dub line per script line (all its members, then `en`, `words`,
// `word_range`, `fits`), in script order. At most two model requests: the
// whole script, then the over-budget sentences once more to be shortened.
// Errors of the first request and malformed first answers reach the caller;
// the shortening retry never raises.
json::Value translate(ark::ArkClient& client, const json::Value& script, const say::Log& log = say::print_line);

// ---- media seams (tests replace them; the defaults run ffmpeg) ----

struct Tools {
    std::function<ffmpeg::RunResult(const std::vector<std::string>& cmd, double timeout)> run;  // ffmpeg::run
    std::function<std::optional<double>(const fs::path&)> audio_duration;  // ffmpeg::audio_duration
    std::function<std::optional<double>(const fs::path&)> video_duration;  // ffmpeg::video_duration
    // Channels of the first audio stream; nothing when there is none.
    std::function<std::optional<int>(const fs::path&)> audio_channels;
    std::size_t workers = 0;  // pool size for the sentence pieces (0: cores)
};

// ---- whole voice-over and sentence slicing ----

// One synthesis of every non-empty `en`, joined by line feeds, into `cache`.
// An empty voice counts as none (the engine's default voice).
fs::path voice_whole(const json::Value& lines, const fs::path& cache, const say::Log& log = say::print_line,
                     const std::optional<std::string>& voice = std::nullopt);

// Lower case, then only a-z and 0-9 kept ("Café," -> "caf").
std::string norm(std::string_view text);

// The sentence cuts of `lines` from recognised words (entries with `text`,
// `start`, `end`): one per line, null for a line without tokens; the empty
// list when no word was recognised.
json::Value _slice(const json::Value& words, const json::Value& lines, const say::Log& log = say::print_line);
// English recognition of the whole voice-over, then _slice.
json::Value slice_by_sentence(const fs::path& whole, const json::Value& lines, const say::Log& log = say::print_line);

// ---- placement and tempo fitting ----

// "en_" + index with at least three digits + ".mp3".
std::string piece_name(long long index);

// Each voiced line with a cut is trimmed out of `whole` into `out_dir`,
// tempo-fitted to its room (up to the next line's start, the last to
// `total`), and returned as a placed piece in line order. A trim that fails
// raises FfmpegError.
json::Value place(const fs::path& whole, const json::Value& lines, const json::Value& cuts, const fs::path& out_dir,
                  double total, const say::Log& log = say::print_line, const Tools& tools = {});

// ---- music bed and final mix ----

// The centre-cancelled bed of `src`; true when `dst` was written (exit 0,
// non-empty). Never raises.
bool _karaoke(const fs::path& src, const fs::path& dst, double seconds, const say::Log& log = say::print_line,
              const Tools& tools = {});

// The filter graph over input 1 (bed or silence) and the pieces (inputs 2...).
std::string mix_graph(const json::Value& placed);

// The pieces over the bed (made only for a source with at least two audio
// channels), the picture copied. A failed run raises FfmpegError; no earlier
// file at `out` survives it.
fs::path mix(const fs::path& video, const json::Value& placed, const fs::path& out, double total, const fs::path& work,
             bool keep_music = true, const say::Log& log = say::print_line, const Tools& tools = {});

// ---- the dub work folder and its stores (shared by the dub job and the command) ----

inline constexpr std::string_view SCRIPT_STORE = "src_script.json";
inline constexpr std::string_view SPEECH_TRACK = "src.mp3";
inline constexpr std::string_view PLACED_STORE = "placed.json";
// Output files this folder's video was dubbed into, so a re-dub replaces its
// own file and never another video's.
inline constexpr std::string_view OUTPUTS_STORE = "outputs.json";

// The language label names files: it must be a plain language code.
bool language_ok(std::string_view lang);

// work / "dub" / (first 24 characters of the stem + "-" + 8 digits of the
// content id): keyed by content, so two videos whose names agree in their
// first 24 characters never share a transcript.
fs::path work_folder(const fs::path& work, const fs::path& video);
// "lines_" + lang + ".json" in the folder.
fs::path translation_store(const fs::path& folder, std::string_view lang);

// UTF-8 JSON, written atomically with indent 1; read back as it is (a file
// that is not JSON raises).
json::Value read_store(const fs::path& path);
void write_store(const fs::path& path, const json::Value& value);

// The video's sound as one-channel 16 kHz 64 kb/s MP3 in the folder. An
// existing non-empty file is reused; a new one is kept only after an exit 0
// with a non-empty file (nothing is left otherwise, and FfmpegError is
// raised). Returns its path.
fs::path speech_track(const fs::path& video, const fs::path& folder, const Tools& tools = {});

// The transcript made anew: speech track, recognition in `src_lang`, sentence
// grouping, stored in SCRIPT_STORE; the folder's translations, made from an
// older transcript, are removed.
json::Value transcribe_script(const fs::path& video, const fs::path& folder, std::string_view src_lang,
                              const Tools& tools = {});

// The finished file: stem[:28] + "_" + lang + ".mp4" in out_dir; when that
// name holds another video's dub, the first free "_2", "_3", ... before the
// extension. A name this folder's video was dubbed into before is its own.
fs::path output_path(const fs::path& out_dir, const fs::path& video, std::string_view lang, const fs::path& folder);
// Records `out` as this folder's video's own dub.
void remember_output(const fs::path& folder, const fs::path& out);

}  // namespace plinvar::dub
