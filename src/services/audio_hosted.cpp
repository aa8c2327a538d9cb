// Speech recognition (hosted service or ElevenLabs) and the hosted speech
// service's synthesis.
#include <sys/stat.h>

#include <cmath>

#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/http.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "model/dist.hpp"
#include "services/audio.hpp"
#include "services/provider.hpp"

namespace plinvar::audio {

namespace {

using Hosted = provider::HostedSettings;

// Shared by both recognition paths, so hosted and ElevenLabs answers are read by the same rules.
// Fields that are absent or null leave the defaults: empty text and an empty word array.
Transcription record_of(const std::string& body) {
    json::Value answer;
    try {
        // An empty body is parsed as "{}" and so gives an empty transcription instead of a parse
        // error.
        answer = json::parse(body.empty() ? std::string_view("{}") : std::string_view(body), json::ANSWER_LIMITS);
    } catch (const json::ParseError& e) {
        throw AudioError("转写结果读不了（" + std::string(e.what()) + "）：" + detail::head(body, 160));
    }
    if (!answer.is_object()) throw AudioError("转写结果不是 JSON 对象：" + detail::head(body, 160));
    Transcription t;
    // A text value that is not a string is kept as its JSON form, so a number 42 becomes "42".
    if (auto it = answer.find("text"); it != answer.end() && !it->is_null())
        t.text = it->is_string() ? it->get<std::string>() : json::to_line(*it);
    // The array is moved out because `answer` is local and is not read again. Anything other than
    // a non-empty array leaves `words` as the empty array callers can iterate.
    if (auto it = answer.find("words"); it != answer.end() && it->is_array() && !it->empty()) t.words = std::move(*it);
    return t;
}

// The deployment's address and credential; `outcome` ends the error when one is missing.
Hosted hosted_or_fail(std::string_view outcome) {
    Hosted h = provider::hosted_settings();
    // The recorded refusal is tested first because it names the actual reason; the general message
    // below would hide it.
    if (h.credential.empty() && !h.refused.empty()) throw AudioError(h.refused);
    if (h.credential.empty()) throw AudioError("托管语音服务没有配置凭据，" + std::string(outcome));
    if (h.base_url.empty()) throw AudioError("托管语音服务没有配置地址，" + std::string(outcome));
    return h;
}

std::string check_language(std::string_view lang) {
    // The rejected value is quoted as JSON, so control characters appear escaped in the message.
    if (!valid_language_code(lang)) throw AudioError("语言代码不对：" + json::to_line(json::Value(std::string(lang))));
    return std::string(lang);
}

}  // namespace

// Needs dist::keys_allowed() to be false, while volc_ready and volc3_ready need it true, so the
// hosted and Volcano engines exclude each other. A failure while reading the settings counts as
// not ready, which lets callers use this as a plain test.
bool hk_ready() {
    try {
        if (dist::keys_allowed() || switched_off()) return false;
        const Hosted h = provider::hosted_settings();
        return !h.base_url.empty() && !h.credential.empty();
    } catch (...) {
        return false;
    }
}

// Checks the file first, then the settings, then the language, and only then sends. A bad
// recording is therefore reported even where the service is not configured.
Transcription hk_transcribe(const fs::path& audio_path, std::string_view language, int timeout) {
    // The size comes from the file system: a huge file is refused unread, and
    // the upload streams from disk.
    struct stat st {};
    // stat follows symbolic links, so a link to a recording is accepted, while folders and pipes
    // are refused.
    if (::stat(audio_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw AudioError("音频文件读不了：" + audio_path.string());
    const auto size = static_cast<unsigned long long>(st.st_size);
    if (size == 0) throw AudioError("没有音频可以转写");
    // The limit itself is allowed: 26214400 bytes pass and 26214401 are refused.
    if (size > STT_MAX_BYTES)
        throw AudioError("音频太大（" + num::fixed(static_cast<double>(size) / 1048576.0, 1) + "MB，上限 " +
                         std::to_string(STT_MAX_BYTES / 1048576) + "MB）—— 换语言一次只处理一条成片");
    const Hosted h = hosted_or_fail("转写不了");
    const std::string lang = check_language(language.empty() ? std::string_view("zho") : language);

    http::Request req;
    req.method = "POST";
    req.url = h.base_url + "/api/stt";
    req.headers = {{"Content-Type", "application/octet-stream"},
                   {"X-Lang", lang},
                   {"Authorization", "Bearer " + detail::header_value(h.credential, "托管服务凭据")}};
    req.body_file = audio_path.string();
    req.timeout = std::chrono::seconds(timeout);
    // Widened before the multiplication, so a large timeout cannot overflow int.
    req.deadline = std::chrono::seconds(static_cast<long long>(timeout) * ark::EXCHANGE_FACTOR);
    req.secret = true;
    return record_of(detail::send_retried(req, "转写服务"));
}

// Builds the cache name, returns a stored file if there is one, and otherwise requests, checks and
// stores the recording.
fs::path hk_tts(std::string_view text, const fs::path& out_dir, const std::optional<std::string>& voice,
                std::optional<double> speed, const std::optional<std::string>& model) {
    const std::string v = voice && !voice->empty() ? *voice : DEFAULT_VOICE();
    // An absent, zero, infinite or NaN speed falls back to the configured one. The result goes
    // into both the cache key and the request, so the two must keep using the same `sp`.
    const double sp = speed && std::isfinite(*speed) && *speed != 0.0 ? *speed : VOLC_SPEED();
    json::Value key = json::Value::object();
    key["text"] = std::string(text);
    key["voice"] = v;
    key["speed"] = sp;
    key["engine"] = "hk";
    key["model"] = model ? json::Value(*model) : json::Value(nullptr);
    // The file name shows only the start of the voice id. Voices that share it still get separate
    // files, because the full id is part of the hashed key.
    const fs::path out = _cached(out_dir, "vo_hk_" + text::left(v, 10), key, "mp3");
    // Looked up before the settings are read, so a stored line is returned even when address or
    // credential is missing.
    if (detail::cache_hit(out)) return out;

    const Hosted h = hosted_or_fail("配不了音");
    json::Value body = json::Value::object();
    // This endpoint takes the credential in the JSON body, unlike hk_transcribe, which sends it as
    // a bearer header.
    body["token"] = h.credential;
    body["text"] = std::string(text);
    body["voice"] = v;
    body["speed"] = sp;
    if (model && !model->empty()) body["model"] = *model;

    http::Request req;
    req.method = "POST";
    req.url = h.base_url + "/api/tts";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json::to_line(body);
    req.timeout = std::chrono::seconds(180);
    req.deadline = std::chrono::seconds(180 * ark::EXCHANGE_FACTOR);
    req.max_answer_bytes = http::AUDIO_ANSWER_CAP;
    req.secret = true;
    const std::string audio = detail::send_retried(req, "配音服务");
    if (audio.empty()) throw AudioError("配音服务返回了空音频");
    // A text or JSON answer with status 200 is no recording: cache nothing.
    if (!detail::is_audio(audio, out_dir)) throw AudioError("配音服务返回的不是音频：" + detail::head(audio, 200));
    // cache_hit accepts any file with at least one byte, so a half-written file would be reused as
    // a finished recording. The atomic write prevents that.
    files::write_atomic(out, audio);
    return out;
}

// Without the hosted service, this builds a multipart form by hand and sends it once; there is no
// retry on this path. The whole recording is held in memory, and the 25 MiB limit of hk_transcribe
// does not apply.
Transcription transcribe(const fs::path& audio_path, std::string_view language, int timeout) {
    if (hk_ready()) return hk_transcribe(audio_path, language, timeout);
    const std::string key = api_key();
    if (key.empty()) throw AudioError("没有 ElevenLabs key（ELEVENLABS_API_KEY）");
    // The value goes into the form body; anything but a code could forge fields.
    if (!language.empty()) check_language(language);

    const std::string bytes = files::read_bytes(audio_path);
    // Eight fixed characters plus 20 hex digits from the hash of at most the first 4096 bytes, so
    // the same recording gets the same boundary. A boundary must not occur inside the uploaded
    // data.
    const std::string boundary = "----zorv" + hash::sha256_hex(std::string_view(bytes).substr(0, 4096)).substr(0, 20);
    std::string body;
    body.reserve(bytes.size() + 1024);
    // Writes the value unescaped, so callers must pass text without line breaks or boundary
    // markers.
    auto field = [&](std::string_view name, std::string_view value) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
        body += std::string(value) + "\r\n";
    };
    field("model_id", STT_MODEL);
    field("language_code", language);
    field("timestamps_granularity", "word");
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"a.mp3\"\r\n";
    body += "Content-Type: audio/mpeg\r\n\r\n";
    body += bytes;
    // The leading CRLF belongs to the delimiter and not to the recording; the trailing "--" ends
    // the form.
    body += "\r\n--" + boundary + "--\r\n";

    http::Request req;
    req.method = "POST";
    req.url = API() + "/speech-to-text";
    req.headers = {{"xi-api-key", detail::header_value(key, "ElevenLabs key")},
                   {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    req.body = std::move(body);
    req.timeout = std::chrono::seconds(timeout);
    req.deadline = std::chrono::seconds(static_cast<long long>(timeout) * ark::EXCHANGE_FACTOR);
    req.secret = true;
    http::Response resp = http::send(req);
    if (!resp.ok())
        throw AudioError("转录失败 HTTP " + std::to_string(resp.status) + ": " + detail::head(resp.body, 300));
    return record_of(resp.body);
}

}  // namespace plinvar::audio
