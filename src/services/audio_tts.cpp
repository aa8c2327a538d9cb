// Speech synthesis: Volcano Engine v1 and v3, ElevenLabs, and the dispatcher
// that picks one engine per line.
#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/http.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "model/dist.hpp"
#include "services/ark.hpp"
#include "services/audio.hpp"

namespace plinvar::audio {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A code or message as the vendor sent it, fit to quote in an error.
std::string as_sent(const json::Value& v) {
    // Strings are quoted without JSON quotation marks; other values are shown as JSON. Both are
    // cut to 300 code points so a long answer cannot flood the message.
    if (v.is_string()) return detail::head(v.get<std::string>(), 300);
    if (v.is_null()) return "（无说明）";
    return detail::head(json::to_line(v), 300);
}

// "code" as an integer; absent, null, empty and false count as 0. Nothing
// when it is not a number.
std::optional<long long> code_of(const json::Value& line) {
    // Both Volcano versions read their status through this, but judge a 0 differently: v3 accepts
    // it, while v1 accepts 3000 alone. A missing code therefore passes in v3 and fails in v1.
    auto it = line.find("code");
    if (it == line.end() || it->is_null()) return 0;
    const json::Value& c = *it;
    if (c.is_boolean()) return c.get<bool>() ? 1 : 0;
    if (c.is_number_integer()) return c.get<long long>();
    if (c.is_number_float()) {
        const double d = c.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        // Out of range it is no code we know, but converting it would be undefined.
        if (std::fabs(d) >= 9.2e18) return d > 0 ? LLONG_MAX : LLONG_MIN;
        // The fraction is dropped, so 3000.0 reads as 3000.
        return static_cast<long long>(d);
    }
    if (c.is_string()) {
        const std::string s = text::strip(c.get<std::string>());
        // A string of spaces counts as no code, the same as an absent field.
        if (s.empty()) return 0;
        return num::parse_int(s);
    }
    return std::nullopt;
}

// One POST to a Volcano speech endpoint: a refused connection and an error
// status become AudioError under `label`; other transport failures pass on.
http::Response volc_send(std::string url, http::Headers headers, const json::Value& body, int timeout_s,
                         std::string_view label, std::function<bool(std::string_view)> on_piece = nullptr) {
    // Makes a single attempt; neither Volcano engine retries through this helper.
    http::Request req;
    req.on_piece = std::move(on_piece);
    req.method = "POST";
    req.url = std::move(url);
    req.headers = std::move(headers);
    req.body = json::to_line(body);
    req.timeout = std::chrono::seconds(timeout_s);
    req.deadline = std::chrono::seconds(static_cast<long long>(timeout_s) * ark::EXCHANGE_FACTOR);
    req.max_answer_bytes = http::AUDIO_ANSWER_CAP;
    req.secret = true;
    http::Response resp;
    try {
        resp = http::send(req);
    } catch (const http::HttpError& e) {
        // The callers' labels end with a space, since the message is joined on directly.
        if (e.kind == http::Failure::could_not_connect) throw AudioError(std::string(label) + "连不上：" + e.what());
        // volc3_tts relies on HttpError arriving unchanged: it catches that type to replace an
        // aborted transfer with the reason its stream recorded.
        throw;
    }
    if (!resp.ok())
        throw AudioError(std::string(label) + "HTTP " + std::to_string(resp.status) + ": " +
                         detail::head(resp.body, 200));
    return resp;
}

// The v3 answer, line by line. Never throws (it runs inside the transfer):
// a fatal problem is kept in `fatal` and stops the transfer.
struct V3Stream {
    std::string partial;  // the line being received
    // Decoded bytes of the audio blocks, joined in order of arrival.
    std::string audio;
    std::string error;  // the last error line, shown
    std::string fatal;
    std::string first_text;  // the answer's start, for a message without audio
    // Counts received bytes, including the JSON and Base64 text, so it grows faster than `audio`.
    size_t total = 0;

    // Takes pieces cut at arbitrary points and returns false to stop the transfer. For example,
    // '{"code":' is only stored; when '0}' and a newline follow, the joined line is read and
    // whatever comes after the newline starts the next one.
    bool feed(std::string_view piece) {
        total += piece.size();
        // Checked before the piece is stored, so an oversized answer stops without growing the
        // buffers further.
        if (total > http::AUDIO_ANSWER_CAP) {
            fatal = "火山 V3 的回答超过 " + std::to_string(http::AUDIO_ANSWER_CAP >> 20) + "MB，已停止";
            return false;
        }
        // 640 bytes hold 160 code points of at most four bytes each, which is the length volc3_tts
        // quotes when no audio came.
        if (first_text.size() < 640) first_text.append(piece.substr(0, 640 - first_text.size()));
        size_t start = 0, nl;
        while ((nl = piece.find('\n', start)) != std::string_view::npos) {
            partial.append(piece.substr(start, nl - start));
            line(partial);
            partial.clear();
            start = nl + 1;
            // After a fatal line the rest of the piece is dropped, so later lines cannot add audio
            // or replace the reason.
            if (!fatal.empty()) return false;
        }
        partial.append(piece.substr(start));
        return true;
    }

    // Reads a last line that ended without a newline. It must run after the transfer and before
    // `audio`, `error` or `fatal` is judged, because that line can still change all three.
    void finish() {
        if (!partial.empty()) line(partial);
        partial.clear();
    }

    // Handles one complete line: audio is appended first, then the status is read, so a line may
    // carry both. Blank lines, broken JSON and values that are not objects are skipped without an
    // error.
    void line(std::string_view raw) {
        const std::string text_line = text::strip(text::decode_lossy(raw));
        if (text_line.empty()) return;
        json::Value obj;
        try {
            obj = json::parse(text_line, json::ANSWER_LIMITS);
        } catch (const std::exception&) {
            return;
        }
        if (!obj.is_object()) return;
        if (auto it = obj.find("data"); it != obj.end() && it->is_string() && !it->get<std::string>().empty()) {
            // Each block is decoded on its own, so it has to be complete Base64; a block cannot
            // continue on the next line.
            const auto chunk = hash::base64_decode(it->get<std::string>());
            if (!chunk) {
                fatal = "火山 V3 返回的音频块不是合法的 Base64";
                return;
            }
            audio += *chunk;
        }
        const auto code = code_of(obj);
        // 0 and 20000000 are the two codes taken as success. Any other sets `error` but lets the
        // transfer go on, so a later error line replaces an earlier one.
        if (!code || (*code != 0 && *code != 20000000)) {
            // The code as read ("45000001" for 45000001.0 or " 45000001 "); as sent when unreadable.
            const std::string shown = code && *code != LLONG_MAX && *code != LLONG_MIN
                                          ? std::to_string(*code)
                                          : as_sent(obj.value("code", json::Value(nullptr)));
            const auto msg = obj.find("message");
            error = "[" + shown + "] " + as_sent(msg == obj.end() ? json::Value(nullptr) : *msg);
        }
    }
};

}  // namespace

// ---- Volcano v1 ----

bool volc_ready() {
    // The voice is required along with the account values, because v1 has no built-in default
    // voice to fall back on.
    if (!dist::keys_allowed() || switched_off()) return false;
    for (const char* name : {"VOLC_TTS_APPID", "VOLC_TTS_TOKEN", "VOLC_TTS_VOICE"})
        if (env::trimmed(name).empty()) return false;
    return true;
}

std::string volc_voice() { return env::trimmed("VOLC_TTS_VOICE"); }

fs::path volc_tts(std::string_view text, const fs::path& out_dir, const std::optional<std::string>& voice,
                  std::optional<double> speed) {
    const std::string v = text::none_or_empty(voice) ? volc_voice() : *voice;
    // Rounded before it enters the key, so 1.2 and 1.204 are the same request and share one file.
    const double sp = num::round_to(speed && std::isfinite(*speed) && *speed != 0.0 ? *speed : VOLC_SPEED(), 2);
    // The key holds what shapes the sound, not the account values or the request id. That id is
    // new for each request, and including it would make every lookup miss.
    json::Value key = json::Value::object();
    key["text"] = std::string(text);
    key["voice"] = v;
    key["speed"] = sp;
    key["engine"] = "volc-v1";
    const fs::path out = _cached(out_dir, "vo_volc_" + text::left(v, 10), key, "mp3");
    if (detail::cache_hit(out)) return out;

    const std::string appid = env::trimmed("VOLC_TTS_APPID");
    const std::string token = env::trimmed("VOLC_TTS_TOKEN");
    if (appid.empty() || token.empty()) throw AudioError("火山 TTS 没有配置 VOLC_TTS_APPID / VOLC_TTS_TOKEN");
    std::string cluster = env::trimmed("VOLC_TTS_CLUSTER");
    if (cluster.empty()) cluster = "volcano_tts";

    json::Value body = json::Value::object();
    body["app"] = {{"appid", appid}, {"token", token}, {"cluster", cluster}};
    body["user"] = {{"uid", "zorv"}};
    body["audio"] = {{"voice_type", v}, {"encoding", "mp3"}, {"speed_ratio", sp}, {"rate", 24000}};
    body["request"] = {{"reqid", hash::uuid4()}, {"text", std::string(text)}, {"operation", "query"}};

    const http::Headers headers{{"Content-Type", "application/json"},
                                {"Authorization", "Bearer;" + detail::header_value(token, "VOLC_TTS_TOKEN")}};
    const http::Response resp = volc_send(VOLC_URL(), headers, body, 60, "火山 TTS ");

    // Parsed in place when it is valid text: no second copy of a large answer.
    const json::Value answer = text::is_valid_utf8(resp.body)
                                   ? json::parse(resp.body, json::ANSWER_LIMITS)
                                   : json::parse(text::decode_lossy(resp.body), json::ANSWER_LIMITS);
    if (!answer.is_object()) throw AudioError("火山 TTS 返回的不是 JSON 对象：" + detail::head(resp.body, 160));
    const auto code = code_of(answer);
    if (!code)
        throw AudioError("火山 TTS 返回的 code 不是数字：" + as_sent(answer.value("code", json::Value(nullptr))));
    // The only success code here. An answer without a code was read as 0 and ends in this error
    // too.
    if (*code != 3000) {
        const auto msg = answer.find("message");
        throw AudioError("火山 TTS [" + as_sent(answer.value("code", json::Value(nullptr))) + "] " +
                         as_sent(msg == answer.end() ? json::Value(nullptr) : *msg));
    }
    std::string data;
    // Missing or non-string data leaves the string empty, so the checks below decide the outcome
    // instead of a type error.
    if (auto it = answer.find("data"); it != answer.end() && it->is_string()) data = it->get<std::string>();
    const auto audio = hash::base64_decode(data);
    if (!audio) throw AudioError("火山 TTS 返回的音频不是合法的 Base64");
    if (audio->empty()) throw AudioError("火山 TTS 返回空音频");
    files::write_atomic(out, *audio);
    return out;
}

// ---- Volcano v3 ----

bool volc3_ready() { return dist::keys_allowed() && !switched_off() && !env::trimmed("VOLC_TTS_API_KEY").empty(); }

// The argument wins over VOLC_TTS_V3_VOICE, which wins over the built-in voice. tts_engine calls
// this as well, so the label follows the same order.
std::string volc3_voice(const std::optional<std::string>& voice) {
    if (!text::none_or_empty(voice)) return text::strip(*voice);
    const std::string configured = env::get("VOLC_TTS_V3_VOICE");
    if (!configured.empty()) return text::strip(configured);
    return std::string(VOLC3_DEFAULT_VOICE);
}

// A speed of 1.25 gives 25. Speed 0.2 gives -80, limited to -50, and 3.0 gives 200, limited to
// 100.
int volc3_rate(double speed) {
    // Limiting first gives the same integers and keeps huge speeds in range.
    return static_cast<int>(num::round_int(std::clamp((speed - 1.0) * 100.0, -50.0, 100.0)));
}

// Works like volc_tts up to the cache lookup, but then collects the audio from a stream and stores
// it only after the stream ended without an error line.
fs::path volc3_tts(std::string_view text, const fs::path& out_dir, const std::optional<std::string>& voice,
                   std::optional<double> speed) {
    const std::string vt = volc3_voice(voice);
    const double sp = speed && std::isfinite(*speed) && *speed != 0.0 ? *speed : VOLC_SPEED();
    const int rate = volc3_rate(sp);
    json::Value additions = json::Value::object();
    // The spoken-style hint goes only to voices with "uranus" in their id, which includes the
    // built-in default voice.
    if (contains(vt, "uranus")) additions["context_texts"] = json::Value::array({std::string(VOLC3_STYLE)});

    json::Value key = json::Value::object();
    key["text"] = std::string(text);
    key["voice"] = vt;
    // The rate is stored instead of the speed, so speeds 2.0 and 3.0, both limited to 100, share
    // one file.
    key["rate"] = rate;
    // With the style in the key, a changed VOLC3_STYLE gives new file names, and recordings in the
    // old style are not reused.
    key["style"] = additions;
    key["engine"] = "volc-v3";
    key["res"] = VOLC3_RESOURCE();
    const fs::path out = _cached(out_dir, "vo_v3_" + text::slice(vt, 3, 13), key, "mp3");
    if (detail::cache_hit(out)) return out;

    const std::string api_key = env::trimmed("VOLC_TTS_API_KEY");
    if (api_key.empty()) throw AudioError("火山 V3 没有配置 VOLC_TTS_API_KEY");

    json::Value params = json::Value::object();
    params["text"] = std::string(text);
    params["speaker"] = vt;
    params["audio_params"] = {{"format", "mp3"}, {"sample_rate", 24000}, {"speech_rate", rate}};
    // Sent as a string that contains JSON, not as a nested object, and left out when there is no
    // hint.
    if (!additions.empty()) params["additions"] = json::to_line(additions);
    json::Value body = json::Value::object();
    body["user"] = {{"uid", "zorv"}};
    body["req_params"] = params;

    const http::Headers headers{{"X-Api-Key", detail::header_value(api_key, "VOLC_TTS_API_KEY")},
                                {"X-Api-Resource-Id", detail::header_value(VOLC3_RESOURCE(), "VOLC_TTS_RESOURCE")},
                                {"X-Api-Connect-Id", hash::uuid4()},
                                {"Content-Type", "application/json"}};
    // The answer is a stream of JSON lines, read as it arrives: only the audio
    // and the line being received are held, never the whole text.
    V3Stream stream;
    try {
        // The callback holds a reference to `stream`, which must therefore outlive this call.
        volc_send(VOLC3_URL(), headers, body, 90, "火山 V3 ",
                  [&stream](std::string_view piece) { return stream.feed(piece); });
    } catch (const http::HttpError&) {
        // When feed stops the transfer, the transport error says only that it broke off; the
        // recorded reason is the useful one.
        if (!stream.fatal.empty()) throw AudioError(stream.fatal);
        throw;
    }
    stream.finish();
    // Tested again because finish() may have read a bad final line after the transfer itself
    // succeeded.
    if (!stream.fatal.empty()) throw AudioError(stream.fatal);
    const std::string& audio = stream.audio;
    const std::string& error = stream.error;
    // With no audio at all, the service's error line is shown, or else the start of the raw
    // answer, which helps when it was not in the expected format.
    if (audio.empty())
        throw AudioError("火山 V3 没有返回音频 " + (error.empty() ? detail::head(stream.first_text, 160) : error));
    // An error line means the audio stopped short; a cut-off line must not be
    // cached and reused as if it were whole.
    if (!error.empty()) throw AudioError("火山 V3 中途报错，音频不完整，没有保存 " + error);
    files::write_atomic(out, audio);
    return out;
}

// ---- dispatch ----

namespace {

// A prefix test without regard to case: "zh", "zh_CN" and "ZH-Hant" match. An absent language is
// not Chinese.
bool is_chinese(const std::optional<std::string>& lang) { return lang && text::lower(*lang).rfind("zh", 0) == 0; }

// The voice and model the hosted service gets for a line.
std::pair<std::string, std::optional<std::string>> hosted_choice(const std::optional<std::string>& voice_id,
                                                                 const std::optional<std::string>& model,
                                                                 bool use_volc) {
    // Used by both tts and tts_engine, so the label names the voice that is really requested. An
    // empty voice in the result stands for DEFAULT_VOICE(), which the callers fill in.
    std::string v = voice_id.value_or("");
    // A Chinese line without a voice gets the Volcano voice here. Being set before the next test,
    // it also decides that no model goes along when its id contains "_bigtts".
    if (use_volc && v.empty()) v = volc3_voice();
    const bool is_volc = !v.empty() && contains(v, "_bigtts");
    std::optional<std::string> m;
    if (!is_volc) m = text::none_or_empty(model) ? DEFAULT_TTS_MODEL() : *model;
    return {v, m};
}

}  // namespace

// Picks the engine from language, voice and configuration, and lets that engine's error reach the
// caller. tts_engine repeats these decisions for its label, so a change in the order here must be
// made there too.
fs::path tts(std::string_view text, const fs::path& out_dir, const std::optional<std::string>& voice_id,
             const std::optional<std::string>& model, const std::optional<std::string>& lang) {
    const bool zh = is_chinese(lang);
    const bool is_volc_voice = !text::none_or_empty(voice_id) && contains(*voice_id, "_bigtts");
    // A voice of another vendor keeps even a Chinese line away from Volcano.
    const bool use_volc = zh && (text::none_or_empty(voice_id) || is_volc_voice);

    if (hk_ready()) {
        auto [v, m] = hosted_choice(voice_id, model, use_volc);
        return hk_tts(text, out_dir, v.empty() ? std::nullopt : std::optional<std::string>(v), std::nullopt, m);
    }
    if (use_volc && volc3_ready()) return volc3_tts(text, out_dir, is_volc_voice ? voice_id : std::nullopt);
    // v1 speaks with its configured voice even if the caller named another Volcano voice; the
    // "volc:" label reports that same configured voice.
    if (use_volc && volc_ready()) return volc_tts(text, out_dir);

    // ElevenLabs cannot speak a Volcano voice: the default voice takes it.
    const std::optional<std::string> voice = is_volc_voice ? std::nullopt : voice_id;
    const std::string mid = text::none_or_empty(model) ? DEFAULT_TTS_MODEL() : *model;
    json::Value settings = json::Value::object();
    // Models whose id starts with "eleven_v3" get only a stability value; the others get the full
    // set. The settings are part of the payload, so changing them also changes the cache names.
    if (mid.rfind("eleven_v3", 0) == 0) {
        settings["stability"] = 0.5;
    } else {
        settings["stability"] = 0.45;
        settings["similarity_boost"] = 0.75;
        settings["style"] = 0.15;
        settings["use_speaker_boost"] = true;
    }
    json::Value payload = json::Value::object();
    payload["text"] = std::string(text);
    payload["model_id"] = mid;
    payload["voice_settings"] = settings;

    std::string vid = text::none_or_empty(voice) ? DEFAULT_VOICE() : *voice;
    // Anything from the first "#" on is dropped, so "abc#2" requests voice "abc". Without a "#",
    // find returns npos and substr keeps the whole id.
    vid = text::strip(vid.substr(0, vid.find('#')));
    json::Value key = payload;
    // The voice travels in the address and not in the payload, so it has to be added to the key.
    // Otherwise two voices speaking the same text would have the same hash.
    key["v"] = vid;
    const fs::path out = _cached(out_dir, "vo_" + text::left(vid, 8), key, "mp3");
    // No cache lookup is needed before this call, because generate keeps an existing file itself.
    detail::generate(out, "/text-to-speech/" + http::escape(vid), payload, 240, "TTS 返回空音频");
    return out;
}

// Follows the order of tts: hosted service, Volcano v3, Volcano v1, ElevenLabs. It only reads
// settings and sends nothing.
std::string tts_engine(const std::optional<std::string>& lang, const std::optional<std::string>& voice) {
    const bool zh = is_chinese(lang);
    const bool volc_voice_given = !text::none_or_empty(voice) && contains(*voice, "_bigtts");
    // The hosted service speaks every line when it is ready; its label names it
    // and the voice it gets, so the batch notices when the engine or voice
    // that would speak a stored line has changed.
    if (hk_ready()) {
        auto [v, m] = hosted_choice(voice, std::nullopt, zh && (text::none_or_empty(voice) || volc_voice_given));
        // A Chinese line without a voice gives "hk:" and the v3 voice; an English one gives "hk:",
        // the default voice, "/" and the default model.
        std::string label = "hk:" + (v.empty() ? DEFAULT_VOICE() : v);
        if (m) label += "/" + *m;
        return label;
    }
    // Another vendor's voice leads to ElevenLabs in tts whatever the language, so this must come
    // before the Volcano tests.
    if (!text::none_or_empty(voice) && !volc_voice_given) return DEFAULT_TTS_MODEL();
    if (zh && volc3_ready()) return "volc3:" + volc3_voice(text::none_or_empty(voice) ? std::nullopt : voice);
    if (zh && volc_ready()) return "volc:" + volc_voice();
    return DEFAULT_TTS_MODEL();
}

bool available() { return !api_key().empty() || volc_ready() || volc3_ready() || hk_ready(); }
bool music_available() { return !api_key().empty(); }

std::string services_note() {
    // Both flags are read once, and the branches below run from the broadest cause to the
    // narrowest.
    const bool speech = available(), music = music_available();
    if (speech && music) return "";
    // Must come before the key messages: switching off makes every engine read as not configured,
    // and the note would otherwise blame a missing key.
    if (switched_off()) return "· 配音和音乐也不用（--no-model）—— 成片不带旁白和背景音乐";
    // api_key() is empty in client mode, so music is off there and only speech decides which text
    // is shown.
    if (dist::client_mode())
        return speech ? "· 装机版不配背景音乐和音效"
                      : "⚠ 配音服务还没接通（装机版走中转站）—— 先出无旁白、无背景音乐的片子";
    if (!speech) return "⚠ 没配配音和音乐服务的 key（ELEVENLABS_API_KEY 或 VOLC_TTS_*）—— 成片不带旁白和背景音乐";
    // Reached when speech works without an ElevenLabs key, as with Volcano alone.
    return "⚠ 没配 ElevenLabs key（ELEVENLABS_API_KEY）—— 成片有旁白，不带背景音乐和音效";
}

}  // namespace plinvar::audio
