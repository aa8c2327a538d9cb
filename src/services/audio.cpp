// What every speech, music and sound request shares: settings, the
// ElevenLabs key, the retry policy, the JSON request and the cache names.
#include "services/audio.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/http.hpp"
#include "core/interrupt.hpp"
#include "core/num.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/dist.hpp"
#include "services/ark.hpp"
#include "services/provider.hpp"

namespace plinvar::audio {

namespace {

std::string setting(const char* name, std::string_view fallback) {
    // An empty value would leave requests without a voice or model.
    std::string v = env::get(name);
    return v.empty() ? std::string(fallback) : v;
}

// Guards g_sleeper, which set_sleeper may replace while another thread is about to wait. An empty
// function means the real, interruptible sleep.
std::mutex g_sleep_mu;
Sleeper g_sleeper;

void pause(std::chrono::milliseconds d) {
    Sleeper s;
    {
        // The sleeper is copied under the lock and called after its release. Holding the lock
        // through a wait would block other threads' pauses, and a sleeper that called set_sleeper
        // would deadlock.
        std::lock_guard lock(g_sleep_mu);
        s = g_sleeper;
    }
    if (s)
        s(d);
    else
        interrupt::sleep_for(d);
}

std::string trim_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

bool retried_status(long status) {
    for (int c : RETRY_CODES)
        if (c == status) return true;
    return false;
}

}  // namespace

namespace detail {

// An empty file does not count, so it is generated again rather than served as a recording. On
// failure file_size returns the largest possible value, which is why the error code is tested
// along with the size.
bool cache_hit(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    const auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

// Fills `out` unless it is already there, in which case no request is made and no key is needed.
// The file is written only after the answer has proved to be audio, because whatever lands at that
// path is taken as a hit by later runs. The parent directory must exist, since is_audio puts its
// probe file there.
void generate(const fs::path& out, std::string_view path, const json::Value& body, int timeout,
              std::string_view empty_message) {
    if (cache_hit(out)) return;
    const std::string bytes = _post(path, body, timeout);
    // Also clears what may already lie at the path, such as an empty file that cache_hit turned
    // down.
    if (bytes.empty()) {
        std::error_code ec;
        fs::remove(out, ec);
        throw AudioError(std::string(empty_message));
    }
    // A JSON or HTML answer with status 200 is no recording: cache nothing.
    if (!is_audio(bytes, out.parent_path())) throw AudioError("ElevenLabs 返回的不是音频：" + head(bytes, 200));
    files::write_atomic(out, bytes);
}

// Turns a bad status into a StatusError, so that _retryable alone decides whether to go on. Each
// attempt sends the same request, captured by reference, which is fine because the lambda does not
// outlive this call.
std::string send_retried(const http::Request& req, std::string_view what) {
    return _retryable(
        [&req] {
            http::Response resp = http::send(req);
            if (!resp.ok()) throw StatusError(resp.status, std::move(resp.body));
            return std::move(resp.body);
        },
        what);
}

// Adds the hosted credential to the secrets that quote_peer masks. A failure to look it up is
// swallowed: this builds error texts, and throwing here would replace the error being reported.
std::string head(std::string_view bytes, size_t n) {
    std::vector<std::string> also;
    try {
        also.push_back(provider::hosted_settings().credential);
    } catch (...) {
    }
    return ark::quote_peer(bytes, n, also);
}

namespace {
// ffprobe's score for a format named by its extension; ours have none, so a
// score up to this is a guess from a few bytes.
constexpr long long MIN_PROBE_SCORE = 50;
}  // namespace

bool is_audio(std::string_view bytes, const fs::path& scratch_dir) {
    // MP3 data is recognised from its first bytes, by an ID3 tag or a frame header, which spares
    // those answers a temporary file and an ffprobe run.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "ID3") return true;
    // An MPEG audio frame starts with eleven set bits: one full byte and the top three of the
    // next. FF FB passes, as FB & E0 is E0; a JPEG's FF D8 does not, as D8 & E0 is C0. The casts
    // matter where char is signed.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        (static_cast<unsigned char>(bytes[1]) & 0xE0) == 0xE0)
        return true;
    // Other containers (WAV, Ogg, M4A ...): let ffprobe look.
    const fs::path tmp = files::part_sibling(scratch_dir / "probe");
    // Declared outside the try block, so the probe file is removed on each way out, including
    // exceptions. The error-code form of remove keeps the destructor from throwing when the file
    // was never written.
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code ec;
            fs::remove(p, ec);
        }
    } cleanup{tmp};
    // Every failure in here counts as "not audio", including a probe file that cannot be written
    // or ffprobe output that does not parse. The caller then rejects the answer instead of caching
    // something unverified.
    try {
        files::write_atomic(tmp, bytes);
        const auto r = ffmpeg::run({ffmpeg::FFPROBE(), "-v", "error", "-show_entries",
                                    "format=probe_score:stream=codec_type", "-of", "json", ffmpeg::media_arg(tmp)},
                                   60);
        if (r.code != 0) return false;
        const json::Value facts = json::parse(r.out, json::ANSWER_LIMITS);
        // Below 51 ffprobe only guesses from a few bytes (400 kB of "[[[" reads
        // as ADPCM at 25); a real recording names its container or frames.
        const auto score = json::to_int(json::field(json::field(facts, "format"), "probe_score"));
        // A score of 51 passes while 50, or no score at all, does not.
        if (!score || *score <= MIN_PROBE_SCORE) return false;
        const json::Value& streams = json::field(facts, "streams");
        if (!streams.is_array()) return false;
        // One audio stream is enough, wherever it stands in the list: a cover picture listed first
        // does not disqualify a recording.
        for (const auto& st : streams)
            if (json::field(st, "codec_type") == "audio") return true;
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

// Returns its own argument so it can wrap a value in place; the reference lasts only as long as
// the string passed in. The explicit length of 3 makes the zero byte part of the search set, where
// a plain literal would end before it.
const std::string& header_value(const std::string& value, std::string_view what) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw AudioError(std::string(what) + " 里有换行或空字符，不能放进请求头");
    return value;
}

}  // namespace detail

// Unset or blank text means 1.0 without a warning. The warning is cleared first, so a non-empty
// one afterwards tells the caller that the text was rejected; "fast" or "nan" gives 1.0 and a
// warning.
double parse_speed_setting(const char* raw, std::string* warning) {
    if (warning) warning->clear();
    if (!raw || text::strip(raw).empty()) return 1.0;
    const auto v = num::parse_float(raw);
    // nan, inf, "1e999" and speeds no engine takes fall back like any other bad text.
    if (v && std::isfinite(*v) && *v >= MIN_SPEED && *v <= MAX_SPEED) return *v;
    if (warning)
        *warning =
            std::string("⚠ VOLC_TTS_SPEED 不是 0.2 到 3.0 之间的数字（") + ark::quote_peer(raw, 40) + "），按 1.0 说话";
    return 1.0;
}

const std::string& DEFAULT_VOICE() {
    static const std::string v = setting("ELEVEN_VOICE_ID", "FtMzl3pkEsN0nOELg2Cj");
    return v;
}

const std::string& DEFAULT_TTS_MODEL() {
    static const std::string v = setting("ELEVEN_TTS_MODEL", "eleven_v3");
    return v;
}

// The lambda runs once, when the static is initialised, so a bad setting is reported a single time
// however many requests ask for the speed.
double VOLC_SPEED() {
    static const double v = [] {
        std::string warning;
        const double s = parse_speed_setting(std::getenv("VOLC_TTS_SPEED"), &warning);
        if (!warning.empty()) std::fprintf(stderr, "%s\n", warning.c_str());
        return s;
    }();
    return v;
}

const std::string& VOLC3_RESOURCE() {
    static const std::string v = setting("VOLC_TTS_RESOURCE", "seed-tts-2.0");
    return v;
}

std::string API() { return trim_slash(setting("ELEVENLABS_BASE_URL", "https://api.elevenlabs.io")) + "/v1"; }

std::string VOLC_URL() {
    return trim_slash(setting("VOLC_TTS_BASE_URL", "https://openspeech.bytedance.com")) + "/api/v1/tts";
}

std::string VOLC3_URL() {
    return trim_slash(setting("VOLC_TTS_V3_BASE_URL", "https://openspeech.bytedance.com")) +
           "/api/v3/tts/unidirectional";
}

namespace {
// Nothing sets this back to false, so switching off lasts until the process ends. Being atomic, it
// can be flipped while other threads read it.
std::atomic<bool> g_off{false};
}  // namespace

void switch_off() { g_off.store(true); }
bool switched_off() { return g_off.load(); }

// Looked up on every call, so switch_off takes effect on the next request. Among several variables
// with this role, the first non-empty one in table order wins.
std::string api_key() {
    if (!dist::keys_allowed() || switched_off()) return "";
    for (const auto& var : provider::SERVICE_VARS) {
        if (var.role != provider::VarRole::eleven_key) continue;
        const std::string v = env::get(std::string(var.name).c_str());
        if (!v.empty()) return text::strip(v);
    }
    return "";
}

void set_sleeper(Sleeper sleeper) {
    std::lock_guard lock(g_sleep_mu);
    g_sleeper = std::move(sleeper);
}

// The message carries only the status. The body is kept apart so that _retryable can pass it
// through detail::head before any of it is shown.
StatusError::StatusError(long status, std::string body)
    : error::Error("HTTP " + std::to_string(status)), status(status), body(std::move(body)) {}

// Calls fn up to MAX_TRIES times and returns its first success. Only listed statuses, failed
// connections and time-outs are tried again; other HTTP errors are rethrown as they are, and
// exceptions of other types from fn pass straight through.
std::string _retryable(const std::function<std::string()>& fn, std::string_view what) {
    std::optional<AudioError> last;
    for (int attempt = 0; attempt < MAX_TRIES; ++attempt) {
        try {
            return fn();
        } catch (const StatusError& e) {
            last.emplace(std::string(what) + " HTTP " + std::to_string(e.status) + ": " + detail::head(e.body, 300));
            if (!retried_status(e.status)) throw *last;
        } catch (const http::HttpError& e) {
            if (e.kind == http::Failure::could_not_connect)
                last.emplace(std::string(what) + "连不上：" + e.what());
            else if (e.kind == http::Failure::timed_out)
                last.emplace(std::string(what) + "超时：" + e.what());
            else
                throw;
        }
        // Waits 1 s, then 2 s, doubling each time, with no wait after the last attempt, since
        // nothing follows it but the throw.
        if (attempt < MAX_TRIES - 1) pause(std::chrono::seconds(1 << attempt));
    }
    // `last` is set by now, because each handler that does not throw fills it. This relies on
    // MAX_TRIES being at least 1.
    throw *last;
}

std::string _post(std::string_view path, const json::Value& payload, int timeout) {
    const std::string key = api_key();
    if (key.empty()) throw AudioError("没有 ElevenLabs key（ELEVENLABS_API_KEY）");
    http::Request req;
    req.method = "POST";
    req.url = API() + std::string(path);
    // The key is checked while the request is built, outside the retry loop, so a malformed one
    // fails before anything is sent.
    req.headers = {{"xi-api-key", detail::header_value(key, "ElevenLabs key")}, {"Content-Type", "application/json"}};
    req.body = json::to_line(payload);
    req.timeout = std::chrono::seconds(timeout);
    req.deadline = std::chrono::seconds(static_cast<long long>(timeout) * ark::EXCHANGE_FACTOR);
    req.max_answer_bytes = http::AUDIO_ANSWER_CAP;
    req.secret = true;
    return detail::send_retried(req, "配音服务");
}

// Gives the path only; whether the file exists is for cache_hit to say. The payload is written
// with sorted keys, so member order does not change the name, while any changed setting does. The
// tag "a b/c" with extension "mp3" gives "a_b_c_" plus 16 hex digits and ".mp3".
fs::path _cached(const fs::path& cache, std::string_view tag, const json::Value& payload, std::string_view ext) {
    const std::string h = hash::sha256_hex(json::to_sorted_line(payload)).substr(0, 16);
    std::string safe(tag);
    for (char& c : safe) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) c = '_';
    }
    fs::create_directories(cache);
    return cache / (safe + "_" + h + "." + std::string(ext));
}

bool valid_language_code(std::string_view lang) {
    // Any ordinary tag ("zh", "zh_CN", "cmn-Hans-CN"); nothing that could end
    // a header or a form field or step through a path.
    if (lang.empty() || lang.size() > 35) return false;
    // Works byte by byte, so non-ASCII letters are refused too, and "zh/../x" stops at the slash.
    for (char c : lang) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The id is keyed with the API key: the same request under another key gets a different id, and
// the key cannot be read back from it. Sorted keys keep it stable when members are reordered.
// Changing the separator or the length of 16 would stop new ids from matching those already
// stored.
std::string rights_id(std::string_view prefix, std::string_view path, const json::Value& body) {
    const std::string request = std::string(path) + "\n" + json::to_sorted_line(body);
    return std::string(prefix) + hash::hmac_sha256_hex(api_key(), request).substr(0, 16);
}

}  // namespace plinvar::audio
