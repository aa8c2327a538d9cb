#pragma once
// Which chat-completions service answers the model calls, the client for it,
// and what that service can do. Also the relay-station and hosted-service
// clients, and the hosted-service settings the speech services share.
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "services/ark.hpp"

namespace plinvar::provider {

// ---- the service variables ----

enum class VarRole { key, eleven_key, setting };
struct ServiceVar {
    std::string_view name;
    VarRole role;
    bool secret() const { return role != VarRole::setting; }
};
// Every variable that reaches an outside service (services/service_vars.def).
inline constexpr ServiceVar SERVICE_VARS[] = {
#define SERVICE_VAR(name, role) {#name, VarRole::role},
#include "services/service_vars.def"
#undef SERVICE_VAR
};

// What one provider supports; build it by field names.
struct Capabilities {
    bool vision;
    bool json_mode;
    bool thinking_control;
    long long max_body_bytes;  // shown only; no request is compared against it
    std::string note = "";
    bool operator==(const Capabilities&) const = default;
};
// "Capabilities(vision=True, json_mode=True, thinking=True, body=64000000)"
std::string to_string(const Capabilities& caps);
std::ostream& operator<<(std::ostream& os, const Capabilities& caps);

// Relay model names, read once from the environment (set-but-empty is kept).
const std::string& RELAY_MODEL_PRO();
const std::string& RELAY_MODEL_LITE();
const std::string& RELAY_MODEL_IMAGE();
// The default relay station: a build setting (-DPLINVAR_RELAY_BASE_URL=...),
// empty unless the build gives one.
const std::string& DEFAULT_RELAY_BASE();

// "hk" and "relay" get their own rows; every other text the "ark" row.
Capabilities capabilities(std::string_view provider);

// One of "ark", "relay", "hk", "none": the explicit choice, else ZORV_PROVIDER,
// else chosen by mode and the keys present. Never fails.
std::string resolve_provider(const std::optional<std::string>& explicit_choice = std::nullopt);

struct Choice {
    std::shared_ptr<ark::ArkClient> client;  // null for "none"
    std::string provider;
    Capabilities caps;
};
// A fresh client with fresh usage counters. Throws ark::ArkError before any
// request when the chosen provider cannot be used.
Choice make_client(const std::optional<std::string>& provider = std::nullopt);

// Model name for a tier ("pro", "lite", "image"); throws std::out_of_range
// for any other tier.
std::string model_for(std::string_view provider, std::string_view tier);

// Image parts across all messages.
int _count_images(const json::Value& messages);

class RelayClient : public ark::ArkClient {
public:
    static constexpr std::string_view flavor = "relay";
    static constexpr int MAX_IMAGES_PER_REQUEST = 32;
    static constexpr int MAX_OUTPUT_TOKENS = 8192;

    // Key: the argument, else RELAY_API_KEY (never the direct vendor key).
    // Address: the argument, else RELAY_BASE_URL, else the default station,
    // then "/v1". Throws ark::ArkError when no address is known at all.
    explicit RelayClient(std::optional<std::string> api_key = std::nullopt,
                         std::optional<std::string> base_url = std::nullopt, int timeout = 180, int max_retries = 3);

    std::string chat(const json::Value& messages, const std::optional<std::string>& model = std::nullopt,
                     bool json_mode = true, double temperature = 0.2, int max_tokens = 4096) override;
};

// The maker's hosted service: base address (no trailing "/") and credential.
// ZORV_HOSTED_BASE_URL and ZORV_HOSTED_TOKEN win; otherwise "base_url" and
// "token" of hosted.json in the user root. Read afresh on every call; a
// missing, unreadable or refused file gives empty values. Never fails.
struct HostedSettings {
    std::string base_url;
    std::string credential;
    // Set when hosted.json was refused (writable by group or others, or owned
    // by another user): the reason, naming the file and the mode to set.
    std::string refused = "";
};
HostedSettings hosted_settings();

class HkClient : public ark::ArkClient {
public:
    // Credential and address come from the deployment (hosted_settings);
    // throws ark::ArkError when either is missing.
    explicit HkClient(int timeout = 180, int max_retries = 3);

private:
    HkClient(const HostedSettings& hosted, int timeout, int max_retries);
};

// For showing that a secret is set: "****" and its last 4 characters at most.
std::string mask_secret(std::string_view secret);

}  // namespace plinvar::provider
