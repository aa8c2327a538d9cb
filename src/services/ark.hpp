#pragma once
// The chat-completions client through which every model call goes, and the
// builders of its messages.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace plinvar::ark {

struct ArkError : error::Error {
    using error::Error::Error;
    ArkError(const std::string& message, bool refused_key) : error::Error(message), auth(refused_key) {}
    std::string kind() const override { return "ArkError"; }
    // The key is missing or the service refused it (401, 403): no later call
    // of the run can succeed, so callers that fall back on other failures stop.
    bool auth = false;
};

// True for an ArkError whose key is missing or refused.
bool is_auth_failure(const std::exception& e);

// Module settings, each read once from the environment (a variable set to the
// empty text counts as set).
const std::string& ARK_BASE();       // ARK_BASE_URL
const std::string& DEFAULT_MODEL();  // ARK_MODEL_PRO
const std::string& CHEAP_MODEL();    // ARK_MODEL_LITE
const std::string& IMAGE_MODEL();    // ARK_MODEL_IMAGE

// Snapshot of a client's running totals.
struct Usage {
    long long prompt_tokens = 0;
    long long completion_tokens = 0;
    long long calls = 0;  // one per answer received
};

// Waits between attempts; tests replace it so they never sleep.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds d);

class ArkClient {
public:
    // Empty or absent api_key: ARK_API_KEY from the environment, else empty.
    // No network activity.
    explicit ArkClient(std::optional<std::string> api_key = std::nullopt,
                       std::optional<std::string> base_url = std::nullopt, int timeout = 180, int max_retries = 3);
    virtual ~ArkClient() = default;
    ArkClient(const ArkClient&) = delete;
    ArkClient& operator=(const ArkClient&) = delete;

    // One chat-completions call; the first choice's content ("" when null).
    virtual std::string chat(const json::Value& messages, const std::optional<std::string>& model = std::nullopt,
                             bool json_mode = true, double temperature = 0.2, int max_tokens = 4096);

    // chat in JSON mode with one repair turn when the reply does not parse.
    json::Value chat_json(const json::Value& messages, const std::optional<std::string>& model = std::nullopt,
                          double temperature = 0.2, int max_tokens = 4096);

    // Tolerant reply reader: code fences, a "json" label and prose around one
    // object are taken off; JSON null and unreadable text give nothing.
    static std::optional<json::Value> _loads(std::string_view text);

    // POST `payload` to base_url + path with retries; the answer parsed.
    json::Value _post(std::string_view path, const json::Value& payload);

    // Safe to call from another thread while a call runs.
    Usage usage() const;

    std::string api_key;
    std::string base_url;
    int timeout;      // seconds; per connect and per wait for data
    int max_retries;  // attempts in all, the first included
    std::string model_pro;
    std::string model_lite;
    Sleeper sleeper = real_sleep;
    size_t max_answer_bytes;

private:
    std::atomic<long long> prompt_tokens_{0};
    std::atomic<long long> completion_tokens_{0};
    std::atomic<long long> calls_{0};
};

// A request may take this many times its time-out from start to end.
inline constexpr int EXCHANGE_FACTOR = 2;

// ---- quoting peers ----

// For showing that a secret is set: "****" and its last 4 characters at most.
std::string mask_secret(std::string_view secret);
// A peer's answer as it may appear in an error text (logs, the page, a job's
// status): every configured key or token (the service keys in the
// environment, plus `also`) replaced by its masked form, control characters
// (CR, LF, ESC, ...) replaced by spaces, cut to n code points.
std::string quote_peer(std::string_view body, size_t n, const std::vector<std::string>& also = {});

// ---- messages ----

json::Value system(std::string_view text);
json::Value user(const json::Value& content);  // a list of parts, or a text value
json::Value user(const std::string& text);
json::Value user(const char* text);
json::Value text_part(std::string_view text);
// The file's bytes as a Base64 data address; ".png" (any case) is image/png,
// everything else image/jpeg. Throws files::FileError when unreadable.
json::Value image_part(const std::filesystem::path& path, std::string_view detail = "low");

}  // namespace plinvar::ark
