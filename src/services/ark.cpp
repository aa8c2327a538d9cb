/*
 * Sends chat-completion requests to the model service, turns the answers into text or JSON, and
 * builds the message objects those requests carry. chat_json calls chat, which calls _post, the
 * one place that checks the key, sends over HTTP and retries. Error texts that quote a peer go
 * through quote_peer, which masks keys and strips control characters first. Failures surface as
 * ArkError, whose auth flag tells a missing or refused key from other trouble. The token and call
 * totals are atomics, so usage can be read while another thread is in a call.
 */
#include "services/ark.hpp"

#include <algorithm>
#include <thread>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/http.hpp"
#include "core/interrupt.hpp"
#include "core/text.hpp"
#include "model/dist.hpp"
#include "services/provider.hpp"

namespace plinvar::ark {

namespace {

const char* const MISSING_KEY = "缺少 ARK_API_KEY —— 请在 .env 里配置（见 .env.example）";
const char* const REPAIR_ASK = "上面不是合法 JSON。只输出 JSON 本身，不要任何解释、不要 markdown 代码围栏。";

// A status outside this list, such as 400 or 404, ends _post at once, because sending the same
// request again would not change it.
bool retryable_status(long status) {
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// A missing or non-numeric count gives 0, so odd usage data never fails a call whose reply is
// fine. A float is cut toward zero: 12.9 counts as 12.
long long token_count(const json::Value& usage, const char* key) {
    auto it = usage.find(key);
    if (it == usage.end()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) return static_cast<long long>(it->get<double>());
    return 0;
}

std::string ascii_line(const json::Value& v) {
    json::DumpOptions opt;
    opt.ensure_ascii = true;
    return json::dump(v, opt);
}

}  // namespace

std::string mask_secret(std::string_view secret) {
    if (secret.empty()) return "";
    // Short secrets show nothing: four characters of eight would be half the key.
    if (text::length(secret) <= 8) return "****";
    // Lengths are in code points, so nine is the first that shows anything: "abcdefghi" becomes
    // "****fghi".
    return "****" + text::right(secret, 4);
}

std::string quote_peer(std::string_view body, size_t n, const std::vector<std::string>& also) {
    std::vector<std::string> secrets = also;
    for (const auto& var : provider::SERVICE_VARS) {
        if (!var.secret()) continue;
        const std::string name(var.name);
        secrets.push_back(env::get(name.c_str()));
        secrets.push_back(env::trimmed(name.c_str()));
    }
    // This length is in bytes. A UTF-8 code point takes at most four, so with n = 600 and a
    // longest key of 40 bytes, up to 2440 bytes are decoded and then 640 code points kept.
    // Bounding the text first keeps a huge body from being decoded and searched whole.
    size_t longest = 0;
    for (const auto& k : secrets) longest = std::max(longest, k.size());
    // Enough text that a key starting inside the first n code points is whole.
    std::string t = text::left(text::decode_lossy(body.substr(0, std::min(body.size(), 4 * n + longest))), n + longest);
    // Longest first, so a key that contains another one is masked whole. In the other order,
    // masking the shorter key would break up the longer one, which would then no longer match and
    // would leave its remaining characters readable.
    std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& k : secrets) {
        // The length test also drops the empty strings that unset variables leave in the list;
        // there is nothing to search for in those.
        if (k.size() >= 4) t = text::replace_all(t, k, mask_secret(k));
    }
    // Control characters are replaced only after masking, since the keys are matched in the form
    // they were configured in. Bytes of ordinary multi-byte characters are copied unchanged; a C1
    // control takes two bytes and becomes one space, hence the extra step of i.
    std::string clean;
    clean.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (c < 0x20 || c == 0x7F) {
            clean += ' ';
        } else if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(t[i + 1]) <= 0x9F) {
            clean += ' ';  // C1 controls (U+0080-009F)
            ++i;
        } else {
            clean += t[i];
        }
    }
    // The second cut drops the extra code points that were kept only so a key at the edge could be
    // matched.
    return text::left(clean, n);
}

// The static is filled on the first call and kept for the life of the process, so the variable
// must be set before then; later changes have no effect. The three model settings below work the
// same way.
const std::string& ARK_BASE() {
    static const std::string v = env::get("ARK_BASE_URL", "https://ark.cn-beijing.volces.com/api/v3");
    return v;
}
const std::string& DEFAULT_MODEL() {
    static const std::string v = env::get("ARK_MODEL_PRO", "doubao-seed-2-1-pro-260628");
    return v;
}
const std::string& CHEAP_MODEL() {
    static const std::string v = env::get("ARK_MODEL_LITE", "doubao-seed-2-0-mini-260428");
    return v;
}
const std::string& IMAGE_MODEL() {
    static const std::string v = env::get("ARK_MODEL_IMAGE", "doubao-seedream-5-0-pro-260628");
    return v;
}

// The pointer form of dynamic_cast gives null for other exception types, so they simply answer
// false. The exception must be passed as caught by reference, since a copy sliced to its base
// would lose the flag.
bool is_auth_failure(const std::exception& e) {
    const auto* a = dynamic_cast<const ArkError*>(&e);
    return a && a->auth;
}

void real_sleep(std::chrono::milliseconds d) { interrupt::sleep_for(d); }

ArkClient::ArkClient(std::optional<std::string> key, std::optional<std::string> base, int timeout_s, int retries)
    : timeout(timeout_s),
      max_retries(retries),
      model_pro(DEFAULT_MODEL()),
      model_lite(CHEAP_MODEL()),
      max_answer_bytes(http::JSON_ANSWER_CAP) {
    // A key passed in is used whatever dist::keys_allowed says; that test covers only the
    // environment. Ending up without a key is no error here: _post reports it on the first call.
    if (key && !key->empty()) {
        api_key = *key;
    } else if (dist::keys_allowed()) {
        // The desktop client keeps no direct vendor key.
        api_key = env::get("ARK_API_KEY");
    }
    base_url = base ? *base : ARK_BASE();
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
}

// The three totals are loaded one after another, so a snapshot taken while a chat is finishing may
// hold its tokens but not yet its call.
Usage ArkClient::usage() const { return Usage{prompt_tokens_.load(), completion_tokens_.load(), calls_.load()}; }

// Makes up to max_retries attempts with one prepared request. Transport errors, retryable
// statuses, invalid UTF-8 and unparsable JSON are remembered in `last` and tried again; everything
// else throws at once. The parsed value may be of any JSON type, so callers must check its shape.
json::Value ArkClient::_post(std::string_view path, const json::Value& payload) {
    if (api_key.empty()) throw ArkError(MISSING_KEY, true);
    // Checked here so a broken key fails at once instead of after three sends.
    if (api_key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw ArkError("模型密钥里有换行或空字符，不能放进请求头");

    http::Request req;
    req.method = "POST";
    req.url = base_url + std::string(path);
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key}};
    req.body = json::to_line(payload);
    // Both limits hold for each attempt, not for the loop: the default of 180 s allows 360 s per
    // exchange. The multiplication is done in long long so a large time-out cannot overflow int.
    req.timeout = std::chrono::seconds(timeout);
    // A peer that trickles a byte now and then never stalls: bound the whole exchange.
    req.deadline = std::chrono::seconds(static_cast<long long>(timeout) * EXCHANGE_FACTOR);
    req.max_answer_bytes = max_answer_bytes;
    req.secret = true;
    // The key must never travel in clear to another machine.
    if (!http::secret_allowed(req.url))
        throw ArkError("模型服务地址不可用（密钥只走 https，本机地址除外）：" + http::redact_url(req.url));

    std::optional<ArkError> last;
    for (int attempt = 0; attempt < max_retries; ++attempt) {
        // Doubles from one second: attempts 0, 1 and 2 give 1000, 2000 and 4000 ms. Capping the
        // shift at 20 keeps it defined however many attempts are configured.
        auto backoff = std::chrono::milliseconds(1000LL << std::min(attempt, 20));
        http::Response resp;
        try {
            resp = http::send(req);
        } catch (const http::HttpError& e) {
            // The client's own key is passed along because it may have come from the constructor
            // and so not be among the environment's keys.
            std::string msg = std::string(http::failure_name(e.kind)) + ": " + quote_peer(e.what(), 600, {api_key});
            // An oversized answer comes back the same every time.
            if (e.kind == http::Failure::too_large || e.kind == http::Failure::insecure) throw ArkError(msg);
            last.emplace(msg);
            sleeper(backoff);
            continue;
        }
        if (resp.ok()) {
            if (!text::is_valid_utf8(resp.body)) {
                last.emplace("UnicodeDecodeError: 答复不是合法的 UTF-8");
                sleeper(backoff);
                continue;
            }
            try {
                return json::parse(resp.body, json::ANSWER_LIMITS);
            } catch (const json::ParseError& e) {
                last.emplace(std::string("JSONDecodeError: ") + e.what());
                sleeper(backoff);
                continue;
            }
        }
        std::string detail = quote_peer(resp.body, 600, {api_key});
        // 401 and 403 set the auth flag and are not retryable, so the next line throws them on the
        // first attempt.
        last.emplace("HTTP " + std::to_string(resp.status) + ": " + detail, resp.status == 401 || resp.status == 403);
        if (!retryable_status(resp.status)) throw *last;
        sleeper(backoff);
    }
    // `last` is empty only when max_retries is zero or less and the loop never ran.
    if (last) throw *last;
    throw ArkError("未知失败");
}

std::string ArkClient::chat(const json::Value& messages, const std::optional<std::string>& model, bool json_mode,
                            double temperature, int max_tokens) {
    json::Value body = json::Value::object();
    body["model"] = (model && !model->empty()) ? *model : model_pro;
    body["messages"] = messages;
    body["temperature"] = temperature;
    body["max_tokens"] = max_tokens;
    body["thinking"] = json::Value{{"type", "disabled"}};
    if (json_mode) body["response_format"] = json::Value{{"type", "json_object"}};

    json::Value data = _post("/chat/completions", body);

    // Counted before the reply is taken out: a malformed answer still cost tokens.
    json::Value use = json::Value::object();
    if (data.is_object()) {
        auto it = data.find("usage");
        if (it != data.end() && it->is_object()) use = *it;
    }
    prompt_tokens_ += token_count(use, "prompt_tokens");
    completion_tokens_ += token_count(use, "completion_tokens");
    calls_ += 1;

    // Points into `data` and stays null if any level of choices[0].message.content is missing or
    // of the wrong type. It is not const, so the string can be moved out below.
    json::Value* content = nullptr;
    if (data.is_object()) {
        auto ch = data.find("choices");
        if (ch != data.end() && ch->is_array() && !ch->empty() && (*ch)[0].is_object()) {
            auto msg = (*ch)[0].find("message");
            if (msg != (*ch)[0].end() && msg->is_object()) {
                auto c = msg->find("content");
                if (c != msg->end()) content = &*c;
            }
        }
    }
    if (!content) throw ArkError("响应结构异常: " + quote_peer(ascii_line(data), 400, {api_key}));
    if (content->is_null()) return {};
    // Moved out: a long reply is not held twice.
    if (content->is_string()) return std::move(content->get_ref<std::string&>());
    // Content that is neither null nor text, such as an object, is written back as JSON text,
    // which chat_json can parse again.
    return json::to_line(*content);
}

// Both turns go through the virtual chat, so an override serves the repair as well, and a repaired
// answer counts as two calls in usage.
json::Value ArkClient::chat_json(const json::Value& messages, const std::optional<std::string>& model,
                                 double temperature, int max_tokens) {
    std::string reply = chat(messages, model, true, temperature, max_tokens);
    if (auto v = _loads(reply)) return *v;

    json::Value again = messages.is_array() ? messages : json::Value::array();
    // The model sees its own rejected reply, cut to 2000 code points so that a long one does not
    // swell the second request.
    again.push_back(json::Value{{"role", "assistant"}, {"content", text::left(reply, 2000)}});
    // Freed before the second call: a long first reply is not held beside it.
    std::string().swap(reply);
    again.push_back(json::Value{{"role", "user"}, {"content", REPAIR_ASK}});
    std::string second = chat(again, model, true, temperature, max_tokens);
    if (auto v = _loads(second)) return *v;
    throw ArkError("模型两次都没返回合法 JSON");
}

// Tries the text without its fence first, then the span from the first brace to the last.
std::optional<json::Value> ArkClient::_loads(std::string_view raw) {
    std::string t = text::strip(raw);
    if (t.rfind("```", 0) == 0) {
        // Without a closing fence the backticks stay, the first parse fails and the brace search
        // below takes over.
        auto second = t.find("```", 3);
        if (second != std::string::npos) t = t.substr(3, second - 3);
        // Skips a run of these letters, not the exact word. No JSON value but null starts with one
        // of them, and null gives nothing anyway.
        size_t i = 0;
        while (i < t.size() && std::string_view("json").find(t[i]) != std::string_view::npos) ++i;
        while (i < t.size() && std::string_view("JSON").find(t[i]) != std::string_view::npos) ++i;
        t = text::strip(std::string_view(t).substr(i));
    }
    // Nothing for unreadable text or JSON null.
    auto value_of = [](std::string_view candidate) -> std::optional<json::Value> {
        try {
            json::Value v = json::parse(candidate, json::ANSWER_LIMITS);
            if (!v.is_null()) return v;
        } catch (const json::ParseError&) {
        }
        return std::nullopt;
    };
    if (auto v = value_of(t)) return v;
    // "Result: {"a":1} done" yields {"a":1}. Two separate objects give a span covering both, which
    // does not parse, so the result is nothing.
    auto a = t.find('{');
    auto b = t.rfind('}');
    if (a == std::string::npos || b == std::string::npos || a >= b) return std::nullopt;
    return value_of(std::string_view(t).substr(a, b - a + 1));
}

// ---- messages ----

json::Value system(std::string_view text) { return json::Value{{"role", "system"}, {"content", std::string(text)}}; }

json::Value user(const json::Value& content) { return json::Value{{"role", "user"}, {"content", content}}; }
json::Value user(const std::string& text) { return user(json::Value(text)); }
json::Value user(const char* text) { return user(json::Value(std::string(text))); }

json::Value text_part(std::string_view text) { return json::Value{{"type", "text"}, {"text", std::string(text)}}; }

// The whole file is held in memory and Base64 adds a third: 3 MB of image becomes 4 MB of request
// text.
json::Value image_part(const std::filesystem::path& path, std::string_view detail) {
    std::string bytes = files::read_bytes(path);
    std::string mime = text::lower(path.extension().string()) == ".png" ? "image/png" : "image/jpeg";
    std::string url = "data:" + mime + ";base64," + hash::base64_encode(bytes);
    return json::Value{{"type", "image_url"},
                       {"image_url", json::Value{{"url", std::move(url)}, {"detail", std::string(detail)}}}};
}

}  // namespace plinvar::ark
