/*
 * Picks the service that answers model calls, builds its client and names the models to request.
 * Control runs from resolve_provider, which reduces an argument, the environment and the dist mode
 * to one name, into make_client, which checks keys and pairs the client with a capability row. The
 * relay and hosted clients build on the shared base client by supplying their own address,
 * credential and model names. Hosted settings are read again on each call, while relay model names
 * are fixed at first use, so later changes to those variables go unnoticed in a running process.
 */
#include "services/provider.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "model/dist.hpp"

#ifndef PLINVAR_RELAY_BASE_URL
#define PLINVAR_RELAY_BASE_URL ""
#endif

namespace plinvar::provider {

namespace {

const char* py_bool(bool b) { return b ? "True" : "False"; }

const char* const ARK_REFUSED =
    "安装版只通过中转服务调用模型，客户电脑上不保存模型密钥，所以不能选 provider=ark；"
    "请用默认的托管服务（hk）或自备的中转站（relay）。";

}  // namespace

// The note is left out, although operator== compares it, so two values can print alike and still
// differ.
std::string to_string(const Capabilities& c) {
    return std::string("Capabilities(vision=") + py_bool(c.vision) + ", json_mode=" + py_bool(c.json_mode) +
           ", thinking=" + py_bool(c.thinking_control) + ", body=" + std::to_string(c.max_body_bytes) + ")";
}

std::ostream& operator<<(std::ostream& os, const Capabilities& c) { return os << to_string(c); }

// The static gives the string a lifetime up to program exit, which lets model_for keep a pointer
// to it.
const std::string& RELAY_MODEL_PRO() {
    static const std::string v = env::get("RELAY_MODEL_PRO", "seed-2.1-pro");
    return v;
}
const std::string& RELAY_MODEL_LITE() {
    static const std::string v = env::get("RELAY_MODEL_LITE", "seed-2.0-mini");
    return v;
}
const std::string& RELAY_MODEL_IMAGE() {
    static const std::string v = env::get("RELAY_MODEL_IMAGE", "seedream-5.0");
    return v;
}
const std::string& DEFAULT_RELAY_BASE() {
    static const std::string v = PLINVAR_RELAY_BASE_URL;
    return v;
}

Capabilities capabilities(std::string_view provider) {
    if (provider == "hk")
        return Capabilities{.vision = true,
                            .json_mode = true,
                            .thinking_control = true,
                            .max_body_bytes = 40000000,
                            .note = "经由官方托管服务器调用模型，能力完整"};
    if (provider == "relay")
        return Capabilities{.vision = true,
                            .json_mode = true,
                            .thinking_control = true,
                            .max_body_bytes = 8000000,
                            .note = "中转站已支持多模态；每请求最多 32 张图"};
    return Capabilities{.vision = true,
                        .json_mode = true,
                        .thinking_control = true,
                        .max_body_bytes = 64000000,
                        .note = "直连方舟，能力完整"};
}

// Unrecognised text is not an error: it falls through to the automatic choice, as a blank does.
// With both keys set, ARK_API_KEY wins over RELAY_API_KEY because it is tested first.
std::string resolve_provider(const std::optional<std::string>& explicit_choice) {
    std::string raw;
    if (explicit_choice && !explicit_choice->empty())
        raw = *explicit_choice;
    else
        raw = env::get("ZORV_PROVIDER");
    // Emptiness is tested before trimming: blanks hide ZORV_PROVIDER.
    std::string name = text::lower(text::strip(raw));
    // A recognised name is returned without a look at keys or mode, so make_client has to check
    // both. An explicit "none" therefore switches calls off even when keys are present.
    if (name == "ark" || name == "relay" || name == "hk" || name == "none") return name;
    if (!dist::keys_allowed()) return "hk";
    if (!env::get("ARK_API_KEY").empty()) return "ark";
    if (!env::get("RELAY_API_KEY").empty()) {
        // A relay key alone is not enough: without an address no client can be made.
        if (!env::get("RELAY_BASE_URL").empty() || !DEFAULT_RELAY_BASE().empty()) return "relay";
        std::fprintf(stderr, "%s\n", "RELAY_API_KEY 已设置，但没有中转站地址（RELAY_BASE_URL），不使用中转站");
    }
    return "none";
}

Choice make_client(const std::optional<std::string>& provider) {
    std::string name = resolve_provider(provider);
    // Needed because an explicit "ark" passes through resolve_provider even where keys are not
    // allowed.
    if (name == "ark" && !dist::keys_allowed()) throw ark::ArkError(ARK_REFUSED);
    // The capability row is filled in here too, so test client, not caps, to learn whether calls
    // are possible.
    if (name == "none") return Choice{nullptr, "none", capabilities("ark")};
    if (name == "hk") return Choice{std::make_shared<HkClient>(), "hk", capabilities("hk")};
    if (name == "relay") {
        if (env::get("RELAY_API_KEY").empty()) throw ark::ArkError("provider=relay 但没有 RELAY_API_KEY");
        auto client = std::make_shared<RelayClient>();
        client->model_pro = RELAY_MODEL_PRO();
        client->model_lite = RELAY_MODEL_LITE();
        return Choice{client, "relay", capabilities("relay")};
    }
    // Only "ark" can reach this point. The automatic choice has already seen the key, so this
    // catches an explicit one made without it.
    if (env::get("ARK_API_KEY").empty()) throw ark::ArkError("provider=ark 但没有 ARK_API_KEY");
    return Choice{std::make_shared<ark::ArkClient>(), "ark", capabilities("ark")};
}

std::string model_for(std::string_view provider, std::string_view tier) {
    // The index selects from the arrays below, whose order must stay pro, lite, image. The match
    // is exact, so "Pro" gives -1 and throws, whatever the provider.
    int i = tier == "pro" ? 0 : tier == "lite" ? 1 : tier == "image" ? 2 : -1;
    if (i < 0) throw std::out_of_range("没有这个模型档位：" + std::string(tier));
    // The hosted service takes the tier word itself as model name, in line with the "pro" and
    // "lite" that HkClient sets.
    if (provider == "hk") return std::string(tier);
    if (provider == "relay") {
        const std::string* relay[] = {&RELAY_MODEL_PRO(), &RELAY_MODEL_LITE(), &RELAY_MODEL_IMAGE()};
        return *relay[i];
    }
    const std::string* direct[] = {&ark::DEFAULT_MODEL(), &ark::CHEAP_MODEL(), &ark::IMAGE_MODEL()};
    return *direct[i];
}

// Badly shaped entries are skipped rather than reported, and plain text content counts as no
// images. Counts add up over messages: one with 20 image parts and one with 13 give 33.
int _count_images(const json::Value& messages) {
    int n = 0;
    if (!messages.is_array()) return 0;
    for (const auto& m : messages) {
        if (!m.is_object()) continue;
        auto content = m.find("content");
        if (content == m.end() || !content->is_array()) continue;
        for (const auto& part : *content) {
            if (!part.is_object()) continue;
            auto type = part.find("type");
            if (type != part.end() && *type == "image_url") ++n;
        }
    }
    return n;
}

// ---- relay station ----

namespace {

// Runs while the base class arguments are being built, so a missing address throws before any
// client exists. An empty argument counts as not given.
std::string relay_base(const std::optional<std::string>& arg) {
    std::string base;
    if (arg && !arg->empty())
        base = *arg;
    else if (std::string e = env::get("RELAY_BASE_URL"); !e.empty())
        base = e;
    else
        base = DEFAULT_RELAY_BASE();
    if (base.empty()) throw ark::ArkError("没有中转站地址：请设置 RELAY_BASE_URL（如 https://中转站域名）");
    return base + "/v1";
}

}  // namespace

RelayClient::RelayClient(std::optional<std::string> key, std::optional<std::string> base, int timeout_s, int retries)
    : ark::ArkClient("-", relay_base(base), timeout_s, retries) {
    // Set here rather than passed on, so an empty relay key never falls back to ARK_API_KEY.
    api_key = (key && !key->empty()) ? *key : env::get("RELAY_API_KEY");
    // The constructor body runs after the base constructor, so these names replace whatever that
    // one set.
    model_pro = RELAY_MODEL_PRO();
    model_lite = RELAY_MODEL_LITE();
}

std::string RelayClient::chat(const json::Value& messages, const std::optional<std::string>& model, bool json_mode,
                              double temperature, int max_tokens) {
    int images = _count_images(messages);
    // Too many images is an error raised before the base class is called, while too many tokens
    // are quietly lowered: 32 images pass and 33 throw, but max_tokens 10000 simply becomes 8192.
    if (images > MAX_IMAGES_PER_REQUEST)
        throw ark::ArkError("一次请求 " + std::to_string(images) + " 张图，超过中转站上限 " +
                            std::to_string(MAX_IMAGES_PER_REQUEST) + "。把 understand 的 BATCH_SIZE 调小。");
    return ark::ArkClient::chat(messages, model, json_mode, temperature, std::min(max_tokens, MAX_OUTPUT_TOKENS));
}

// ---- hosted service ----

namespace {

std::filesystem::path hosted_file() { return dist::user_root() / "hosted.json"; }

// Anyone who can write the credential file can send the credential to a host
// of their choosing: such a file is refused; one others can read gets a warning.
std::string unsafe_file(const std::filesystem::path& path) {
    // The struct keyword is required, because the function stat hides the type of the same name.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    const std::string p = path.string();
    // Compares with the effective user, so a file owned by an ordinary account is refused when the
    // program runs as root.
    if (st.st_uid != ::geteuid())
        return "托管服务配置文件 " + p + " 属于其他用户，已拒绝使用；请用自己的账户重新安装，并执行 chmod 600 " + p;
    // Mode 0664 has the group write bit and is refused; 0644 passes here but draws the warning
    // below; 0600 passes silently.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        // The mask drops the file type bits, so 0100664 prints as "0664"; four digits and the
        // terminator fit the buffer.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "托管服务配置文件 " + p + " 的权限是 " + mode + "，别的用户能改写它，已拒绝使用；请执行 chmod 600 " + p;
    }
    if (st.st_mode & S_IROTH) {
        static std::atomic<bool> warned{false};
        // exchange returns the old value, so one caller alone prints, even with several threads.
        // Without it each reading of the settings would repeat the warning.
        if (!warned.exchange(true))
            std::fprintf(stderr, "⚠ 托管服务配置文件 %s 别的用户也能读，建议执行 chmod 600 %s\n", p.c_str(), p.c_str());
    }
    return "";
}

}  // namespace

// The file is read first, then each variable overrides its own field, so an address from the
// environment can join a token from the file. A refusal stays recorded even when the variables
// supply both values.
HostedSettings hosted_settings() {
    HostedSettings s;
    try {
        auto path = hosted_file();
        std::error_code ec;
        // The assignment keeps the reason for hosted_or_fail. This condition is also false for a
        // missing file, hence the second existence test below.
        if (std::filesystem::is_regular_file(path, ec) && !(s.refused = unsafe_file(path)).empty()) {
            // Left empty: the refusal explains why.
        } else if (std::filesystem::is_regular_file(path, ec)) {
            json::Value v = json::parse(files::read_text(path));
            if (v.is_object()) {
                if (auto it = v.find("base_url"); it != v.end() && it->is_string()) s.base_url = *it;
                if (auto it = v.find("token"); it != v.end() && it->is_string()) s.credential = *it;
            }
        }
    } catch (const std::exception&) {
        // A broken settings file counts as no settings.
        s = HostedSettings{std::string(), std::string(), s.refused};
    }
    // Placed after the catch so that the variables still count when the file is broken. The slash
    // trimming that follows covers both sources, since HkClient appends a path starting with "/".
    if (std::string e = env::trimmed("ZORV_HOSTED_BASE_URL"); !e.empty()) s.base_url = e;
    if (std::string e = env::get("ZORV_HOSTED_TOKEN"); !e.empty()) s.credential = e;
    while (!s.base_url.empty() && s.base_url.back() == '/') s.base_url.pop_back();
    return s;
}

namespace {

HostedSettings hosted_or_fail() {
    HostedSettings s = hosted_settings();
    // Completeness is tested before the refusal, so variables that supply both values make a
    // refused file irrelevant.
    if (!s.credential.empty() && !s.base_url.empty()) return s;
    if (!s.refused.empty()) throw ark::ArkError(s.refused);
    // The file lives in the user's work folder, not beside the program: name it.
    std::string file;
    // A failure to work out the path must not replace the ArkError that is about to be thrown.
    try {
        file = hosted_file().string();
    } catch (const std::exception&) {
        file = "hosted.json";
    }
    const char* what = s.credential.empty() ? "没有托管服务凭据：" : "没有托管服务地址：";
    throw ark::ArkError(what + file + " 缺失或无效，请重新安装或联系客服");
}

}  // namespace

// Delegating reads the settings once, so credential and address come from the same reading.
HkClient::HkClient(int timeout_s, int retries) : HkClient(hosted_or_fail(), timeout_s, retries) {}

HkClient::HkClient(const HostedSettings& hosted, int timeout_s, int retries)
    : ark::ArkClient(hosted.credential, hosted.base_url + "/api/llm/v1", timeout_s, retries) {
    model_pro = "pro";
    model_lite = "lite";
}

std::string mask_secret(std::string_view secret) { return ark::mask_secret(secret); }

}  // namespace plinvar::provider
