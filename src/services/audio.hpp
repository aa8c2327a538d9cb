#pragma once
// Speech, music and sound services: speech recognition, four speech
// synthesis engines behind one dispatcher, generated music beds and sound
// effects, and the audio cache they all share. Every generated file lands in
// a cache folder the caller names; a repeated request is answered from there.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace plinvar::http {
struct Request;
}

namespace plinvar::audio {

namespace fs = std::filesystem;

// The one error type of every speech, music and sound call.
struct AudioError : error::Error {
    using error::Error::Error;
    std::string kind() const override { return "AudioError"; }
};

// ---- shared settings (each read once, at first use) ----

// ELEVEN_VOICE_ID, default "FtMzl3pkEsN0nOELg2Cj".
const std::string& DEFAULT_VOICE();
// ELEVEN_TTS_MODEL, default "eleven_v3"; also the ElevenLabs engine label.
const std::string& DEFAULT_TTS_MODEL();
// VOLC_TTS_SPEED read as a decimal number, 1.0 when unset or empty. A value
// that is not a finite number from MIN_SPEED to MAX_SPEED gives a warning on
// stderr and 1.0, so the program still starts.
double VOLC_SPEED();
inline constexpr double MIN_SPEED = 0.2;
inline constexpr double MAX_SPEED = 3.0;
// VOLC_TTS_RESOURCE, default "seed-tts-2.0" (an empty value counts as unset).
const std::string& VOLC3_RESOURCE();

// How VOLC_SPEED reads its variable (nullptr: unset). `warning` receives the
// text to show when the value is not a number, else stays empty.
double parse_speed_setting(const char* raw, std::string* warning = nullptr);

// ---- service addresses (read at each use, so tests can point them at a
// stand-in server) ----

// ElevenLabs: ELEVENLABS_BASE_URL (default the vendor's public address) + "/v1".
std::string API();
// Volcano synthesis v1: VOLC_TTS_BASE_URL + "/api/v1/tts".
std::string VOLC_URL();
// Volcano synthesis v3: VOLC_TTS_V3_BASE_URL + "/api/v3/tts/unidirectional".
std::string VOLC3_URL();

inline constexpr int RETRY_CODES[] = {429, 500, 502, 503, 504};
inline constexpr int MAX_TRIES = 3;

// ---- key, retries, requests, cache ----

// The ElevenLabs key: ELEVENLABS_API_KEY, ELEVENLAB_API, XI_API_KEY (the first
// non-empty one decides, then trimmed); empty in client mode and when the
// services are switched off.
std::string api_key();

// Switches speech, music and sound off for the rest of the process: every
// engine then reads as not configured and nothing is sent (a model-free run
// that must not reach a paid service whatever keys are set).
void switch_off();
bool switched_off();

// Waits between retried attempts; tests swap it so they never sleep.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void set_sleeper(Sleeper sleeper);  // nullptr: real sleeping again

// Thrown by a one-shot request when the service answered with an error status.
struct StatusError : error::Error {
    StatusError(long status, std::string body);
    long status;
    std::string body;
};

// Runs `fn` (one whole attempt) up to MAX_TRIES times. Error statuses in
// RETRY_CODES, undelivered requests and answer time-outs are retried after
// 1 s and 2 s; other statuses fail at once; any other failure passes through.
// Errors: what + " HTTP " + status + ": " + 300 chars of the answer;
// what + "连不上：" + reason; what + "超时：" + reason.
std::string _retryable(const std::function<std::string()>& fn, std::string_view what);

// One JSON POST to API() + path, retried under "配音服务"; the answer body.
std::string _post(std::string_view path, const json::Value& payload, int timeout = 240);

// cache / (tag + "_" + 16 hex digits of SHA-256 of the sorted JSON of payload
// + "." + ext). Creates the folder. Characters of the tag outside
// [A-Za-z0-9_-] become "_" so a voice id cannot steer the path.
fs::path _cached(const fs::path& cache, std::string_view tag, const json::Value& payload, std::string_view ext);

// True when `lang` is a language tag: 1-35 ASCII letters, digits, "-" and "_"
// ("zh", "zh_CN", "cmn-Hans-CN", "zh-Hant-TW").
bool valid_language_code(std::string_view lang);

// ---- speech recognition ----

// `words`: the service's entries unchanged (a JSON array; "text", "start",
// "end", "type" are the keys callers read).
struct Transcription {
    std::string text;
    json::Value words = json::Value::array();
};

inline constexpr std::string_view STT_MODEL = "scribe_v1";

// The hosted service when ready, else ElevenLabs speech-to-text (one attempt).
Transcription transcribe(const fs::path& audio_path, std::string_view language = "zho", int timeout = 300);

// ---- hosted speech service ----

inline constexpr size_t STT_MAX_BYTES = 26214400;  // 25 MiB

// Client mode only, and only when the deployment supplies address and credential.
bool hk_ready();
Transcription hk_transcribe(const fs::path& audio_path, std::string_view language = "zho", int timeout = 300);
fs::path hk_tts(std::string_view text, const fs::path& out_dir, const std::optional<std::string>& voice = std::nullopt,
                std::optional<double> speed = std::nullopt, const std::optional<std::string>& model = std::nullopt);

// ---- Volcano synthesis v1 ----

bool volc_ready();
std::string volc_voice();  // VOLC_TTS_VOICE trimmed
fs::path volc_tts(std::string_view text, const fs::path& out_dir,
                  const std::optional<std::string>& voice = std::nullopt, std::optional<double> speed = std::nullopt);

// ---- Volcano synthesis v3 ----

inline constexpr std::string_view VOLC3_DEFAULT_VOICE = "zh_male_liufei_uranus_bigtts";
inline constexpr std::string_view VOLC3_STYLE = "用自然、亲切的语气说，像真人面对面跟客户聊天，别像念稿子";

bool volc3_ready();
std::string volc3_voice(const std::optional<std::string>& voice = std::nullopt);
// round((speed - 1) * 100) half-even, limited to -50..100.
int volc3_rate(double speed);
fs::path volc3_tts(std::string_view text, const fs::path& out_dir,
                   const std::optional<std::string>& voice = std::nullopt, std::optional<double> speed = std::nullopt);

// ---- synthesis dispatch ----

// Hosted service, else Volcano v3, else Volcano v1 (Chinese lines with no
// voice or a Volcano voice), else ElevenLabs. No fallback between engines.
fs::path tts(std::string_view text, const fs::path& out_dir, const std::optional<std::string>& voice_id = std::nullopt,
             const std::optional<std::string>& model = std::nullopt,
             const std::optional<std::string>& lang = std::nullopt);

// Label of the engine (and voice) that tts would use now: "volc3:<voice>",
// "volc:<voice>", DEFAULT_TTS_MODEL() for ElevenLabs, and for lines the
// hosted service speaks "hk:<voice>" (plus "/<model>" when a model goes with
// it), so a change of engine or voice always changes the label.
std::string tts_engine(const std::optional<std::string>& lang, const std::optional<std::string>& voice = std::nullopt);

// Whether any speech engine is usable.
bool available();
// Whether generated music and sound effects can be asked for: they need the
// ElevenLabs key.
bool music_available();
// One line for a batch's log on what of speech and music is off, why, and
// what the videos get instead; empty when both are there.
std::string services_note();

// ---- music, sound effects, beat grid ----

struct Prompt {
    std::string_view name;
    std::string_view prompt;
};
extern const std::vector<Prompt> MOOD_PROMPTS;
inline constexpr std::string_view DEFAULT_MOOD = "upbeat_clean";
extern const std::vector<Prompt> SFX_PROMPTS;
// Action word -> effect kind ("wipe" -> "_swipe").
extern const std::vector<std::pair<std::string_view, std::string_view>> ACTION_SFX;
extern const std::vector<std::string_view> SFX_SILENT;
inline constexpr double SFX_SECONDS = 0.8;
inline constexpr double SFX_GAIN_DB = -18.0;

struct MusicBed {
    fs::path path;
    std::string license_id;  // "elevenlabs-music:" + 16 hex digits
    int bpm = 0;
};
// seconds limited to 3..300; cached under "bgm".
MusicBed music(double seconds, const fs::path& out_dir, std::string_view mood = DEFAULT_MOOD, int bpm = 110,
               std::string_view extra = "");

struct Effect {
    fs::path path;
    std::string license_id;  // "elevenlabs-sfx:" + 16 hex digits
};
// Nothing (and no request) for a silent kind or a kind without a prompt.
std::optional<Effect> sfx(std::string_view kind, const fs::path& out_dir);

// Beat times from offset while < duration, each rounded to milliseconds; the
// running time itself is never rounded. bpm below 1 counts as 1.
std::vector<double> beat_grid(double bpm, double duration, double offset = 0.0);

// Rights id: prefix + 16 hex digits of HMAC-SHA256 of the request under the
// account key, so the id is stable per account and request but reveals
// nothing of the key.
std::string rights_id(std::string_view prefix, std::string_view path, const json::Value& body);

// Shared by the engine files of this module; not for other modules.
namespace detail {
// A file that exists and holds at least one byte: a cache hit.
bool cache_hit(const fs::path& path);
// A cache hit at `out` is kept; else the answer of the retried JSON POST to
// `path` is stored there atomically. An empty answer throws `empty_message`.
void generate(const fs::path& out, std::string_view path, const json::Value& body, int timeout,
              std::string_view empty_message);
// Sends `req` under _retryable(`what`); an error status becomes StatusError.
// The answer body.
std::string send_retried(const http::Request& req, std::string_view what);
// First n code points of an answer body, undecodable bytes replaced.
std::string head(std::string_view bytes, size_t n);
// True when `bytes` hold a recording: an MP3 frame header or ID3 tag at the
// start, or else ffprobe finds an audio stream in them (probed from a
// temporary file in `scratch_dir`).
bool is_audio(std::string_view bytes, const fs::path& scratch_dir);
// Refuses CR, LF and NUL, which would let a value start a new header.
const std::string& header_value(const std::string& value, std::string_view what);
}  // namespace detail

}  // namespace plinvar::audio
