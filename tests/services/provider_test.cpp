/*
 * Checks how a model provider is chosen, how its client is built and what that client sends. The
 * fixture clears the provider variables and points the work folder at an empty temporary one, so a
 * test sees only the settings it makes itself. Resolution picks a name, make_client turns the name
 * into a client with its capabilities, and the later tests run relay and hosted clients against a
 * StandinServer. Replies are pushed before the call that uses them, and the recorded requests are
 * then read back. Settings pile up within a test, so its steps depend on their order.
 */
#include "services/provider.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scoped_env.hpp"
#include "support/standin_server.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
using plinvar::testing::json_reply;
using plinvar::testing::ScopedEnv;
using plinvar::testing::StandinServer;
using plinvar::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Unset before each fixture test, so that settings on the machine running the tests cannot decide
// a result. A new variable that affects provider choice belongs here too.
const char* const PROVIDER_VARS[] = {"ZORV_CLIENT_MODE", "ZORV_PROVIDER",        "ARK_API_KEY",       "RELAY_API_KEY",
                                     "RELAY_BASE_URL",   "ZORV_HOSTED_BASE_URL", "ZORV_HOSTED_TOKEN", "ZORV_WORK_DIR"};

// Builds a reply with one choice and fixed token counts. The content is plain text inside the
// reply, so chat_json succeeds only when that text is itself JSON.
json::Value provider_completion(const std::string& content) {
    return json::Value{{"choices", json::Value::array({{{"message", {{"content", content}}}}})},
                       {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}}}};
}

// The payload after the data prefix is empty because the tests only count image parts and never
// look at a picture.
json::Value image() {
    return json::Value{{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,"}, {"detail", "low"}}}};
}

// Puts one text part before n image parts: user_with_images(2) has three parts but must count as
// two images.
json::Value user_with_images(int n) {
    json::Value parts = json::Value::array({ark::text_part("看这些图")});
    for (int i = 0; i < n; ++i) parts.push_back(image());
    return ark::user(parts);
}

// Every test starts from a clean environment and an empty user root.
struct ProviderTest : ::testing::Test {
    // Declaration order matters here: root is initialised from tmp, so tmp has to come before it.
    ScopedEnv env;
    TempDir tmp{"provider_root"};
    fs::path root = tmp.path();

    // Unsetting comes first because the list contains ZORV_WORK_DIR; the other way round, the
    // temporary root would be dropped again.
    void SetUp() override {
        for (const char* v : PROVIDER_VARS) env.unset(v);
        env.set("ZORV_WORK_DIR", root.string());
    }

    // Gives the message of the ArkError that make_client throws, or a marker text when it throws
    // nothing, so a test can compare plain strings. Exceptions of other types pass through and
    // fail the test.
    std::string arkerror_of(const std::optional<std::string>& name) {
        try {
            provider::make_client(name);
        } catch (const ark::ArkError& e) {
            return e.what();
        }
        return "(no error)";
    }
};

}  // namespace

// Each row describes one environment and the name it must resolve to. An explicit "   " is not
// empty, so it hides ZORV_PROVIDER=relay and, with no keys set, ends as "none"; an explicit ""
// counts as no choice, and the same variable then gives "relay". In client mode the fallback is
// "hk" whatever keys exist, but a known name given explicitly or by variable still wins.
TEST_F(ProviderTest, ResolutionFollowsChoiceThenVariableThenModeAndKeys) {
    struct Case {
        const char* name;
        bool client_mode;
        std::optional<std::string> explicit_choice;
        const char* zorv_provider;  // nullptr: unset
        const char* ark_key;
        const char* relay_key;
        const char* want;
    } cases[] = {
        {"no keys", false, {}, nullptr, nullptr, nullptr, "none"},
        {"both keys", false, {}, nullptr, "a", "r", "ark"},
        {"relay key only", false, {}, nullptr, nullptr, "r", "relay"},
        {"blank key counts", false, {}, nullptr, "  ", nullptr, "ark"},
        {"empty key does not", false, {}, nullptr, "", "r", "relay"},
        {"variable trimmed and lowered", false, {}, " Relay ", nullptr, nullptr, "relay"},
        {"unknown variable ignored", false, {}, "gpt", "a", nullptr, "ark"},
        {"explicit beats variable", false, "hk", "relay", nullptr, nullptr, "hk"},
        {"explicit upper case", false, "NONE", nullptr, "a", nullptr, "none"},
        {"explicit blanks hide variable", false, "   ", "relay", nullptr, nullptr, "none"},
        {"empty explicit falls to variable", false, "", "relay", nullptr, nullptr, "relay"},
        {"client mode ignores keys", true, {}, nullptr, "a", "r", "hk"},
        {"client mode, explicit ark still named", true, "ark", nullptr, "a", nullptr, "ark"},
        {"client mode, relay by variable", true, {}, "relay", nullptr, "r", "relay"},
        {"client mode, unknown name", true, "gpt", nullptr, "a", nullptr, "hk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one row only. Null fields set nothing, so a value left over from the previous
        // row would otherwise count in this one.
        ScopedEnv local;
        // The blanks around the 1 are deliberate: the switch must still count as on.
        if (c.client_mode) local.set("ZORV_CLIENT_MODE", " 1 ");
        if (c.zorv_provider) local.set("ZORV_PROVIDER", c.zorv_provider);
        // Tests the pointer, not the text: the row with an empty key must really set the variable
        // to "", which differs from leaving it unset.
        if (c.ark_key) local.set("ARK_API_KEY", c.ark_key);
        // A relay key counts only with an address to reach the relay at.
        if (c.relay_key) local.set("RELAY_API_KEY", c.relay_key).set("RELAY_BASE_URL", "https://relay.example.com");
        EXPECT_EQ(provider::resolve_provider(c.explicit_choice), c.want);
    }
}

// Walks through one growing environment: no keys, then a direct key, client mode, hosted settings
// and finally a relay. The refusals are checked before the settings that would lift them, so
// moving a step changes what it proves.
TEST_F(ProviderTest, MakeClientBuildsOrRefusesBeforeAnyRequest) {
    // No model at all.
    auto none = provider::make_client();
    // Having no provider is a valid result, not an error: the client is null while the
    // capabilities are still filled in, so callers must test the client before using it.
    EXPECT_EQ(none.client, nullptr);
    EXPECT_EQ(none.provider, "none");
    EXPECT_EQ(provider::to_string(none.caps),
              "Capabilities(vision=True, json_mode=True, thinking=True, body=64000000)");

    // Asking for a provider by name without its key throws, unlike the call above, which had no
    // choice to honour and settled for "none".
    EXPECT_EQ(arkerror_of("relay"), "provider=relay 但没有 RELAY_API_KEY");
    EXPECT_EQ(arkerror_of("ark"), "provider=ark 但没有 ARK_API_KEY");
    std::string no_hosted = arkerror_of("hk");
    EXPECT_NE(no_hosted, "(no error)");

    env.set("ARK_API_KEY", "sk-direct");
    auto direct = provider::make_client();
    // Stops the test here on null, since the next lines dereference the client.
    ASSERT_NE(direct.client, nullptr);
    EXPECT_EQ(direct.provider, "ark");
    EXPECT_EQ(direct.client->api_key, "sk-direct");
    EXPECT_EQ(direct.caps.note, "直连方舟，能力完整");
    // Every call gives a new client with its own counters.
    EXPECT_NE(provider::make_client().client, direct.client);

    // Client mode: the direct key is never used and "ark" is refused outright.
    env.set("ZORV_CLIENT_MODE", "1");
    std::string refusal = arkerror_of("ark");
    EXPECT_NE(refusal.find("客户电脑"), std::string::npos) << refusal;
    // The direct key is still set at this point, so this proves that the refusal text does not
    // repeat it.
    EXPECT_EQ(refusal.find("sk-direct"), std::string::npos);
    // The block also holds below make_client: an ArkClient built directly gets no key in client
    // mode, although ARK_API_KEY is set.
    EXPECT_EQ(ark::ArkClient().api_key, "");

    env.set("ZORV_HOSTED_BASE_URL", "https://hosted.example.com/");
    env.set("ZORV_HOSTED_TOKEN", "tok-123");
    auto hosted = provider::make_client();
    EXPECT_EQ(hosted.provider, "hk");
    ASSERT_NE(dynamic_cast<provider::HkClient*>(hosted.client.get()), nullptr);
    EXPECT_EQ(hosted.client->api_key, "tok-123");
    // The address was set with a trailing slash, which is dropped before the path is added;
    // otherwise the result would hold "//api".
    EXPECT_EQ(hosted.client->base_url, "https://hosted.example.com/api/llm/v1");
    EXPECT_EQ(hosted.caps.max_body_bytes, 40000000);

    env.set("RELAY_API_KEY", "rk-1").set("RELAY_BASE_URL", "https://relay.example.com");
    // Client mode is still on, so a relay named explicitly is allowed there, while "ark" was
    // refused.
    auto relay = provider::make_client("relay");
    EXPECT_EQ(relay.provider, "relay");
    ASSERT_NE(dynamic_cast<provider::RelayClient*>(relay.client.get()), nullptr);
    EXPECT_EQ(relay.client->api_key, "rk-1");
    EXPECT_EQ(relay.client->base_url, "https://relay.example.com/v1");
    EXPECT_EQ(relay.client->model_pro, provider::RELAY_MODEL_PRO());
    EXPECT_EQ(relay.client->model_lite, provider::RELAY_MODEL_LITE());
    EXPECT_EQ(provider::to_string(relay.caps),
              "Capabilities(vision=True, json_mode=True, thinking=True, body=8000000)");
}

// Unknown providers such as "whatever" get the ark model names, while unknown tiers throw. For
// "hk" the tier itself is the model name, yet it is still checked: "PRO" throws because tiers are
// matched by exact case.
TEST_F(ProviderTest, ModelNamesAndCapabilitiesByName) {
    struct Case {
        const char* provider;
        const char* tier;
        std::string want;
    } cases[] = {
        {"ark", "pro", "doubao-seed-2-1-pro-260628"},
        {"none", "pro", "doubao-seed-2-1-pro-260628"},
        {"whatever", "lite", "doubao-seed-2-0-mini-260428"},
        {"ark", "image", "doubao-seedream-5-0-pro-260628"},
        {"relay", "pro", "seed-2.1-pro"},
        {"relay", "lite", "seed-2.0-mini"},
        {"relay", "image", "seedream-5.0"},
        {"hk", "pro", "pro"},
        {"hk", "lite", "lite"},
        {"hk", "image", "image"},
    };
    for (const auto& c : cases) EXPECT_EQ(provider::model_for(c.provider, c.tier), c.want) << c.provider << c.tier;
    EXPECT_THROW(provider::model_for("relay", "medium"), std::out_of_range);
    EXPECT_THROW(provider::model_for("hk", "PRO"), std::out_of_range);

    // Names are matched exactly here and anything unmatched gets the ark values. "HK" therefore
    // yields the ark body limit instead of 40000000, so pass the lower-case name that
    // resolve_provider returns.
    EXPECT_EQ(provider::capabilities("ARK"), provider::capabilities("ark"));
    EXPECT_EQ(provider::capabilities("HK"), provider::capabilities("ark"));
    EXPECT_EQ(provider::capabilities("none"), provider::capabilities("ark"));
    EXPECT_EQ(provider::capabilities("hk").max_body_bytes, 40000000);
    EXPECT_FALSE(provider::capabilities("hk").note.empty());
    // The note is left out of the initialiser and so stays empty; the printed form shows the body
    // limit under the shorter label "body".
    provider::Capabilities bare{.vision = false, .json_mode = true, .thinking_control = false, .max_body_bytes = 5};
    EXPECT_EQ(bare.note, "");
    std::ostringstream os;
    os << bare;
    EXPECT_EQ(os.str(), "Capabilities(vision=False, json_mode=True, thinking=False, body=5)");
}

TEST_F(ProviderTest, CountsImagePartsAcrossMessages) {
    // Only the two user_with_images messages count, 2 + 1 = 3. The others hold near misses that
    // must neither count nor throw: the words "image_url" in plain text, a message without
    // content, and list elements that are a bare string or a number.
    json::Value mixed = json::Value::array({
        ark::system("含 image_url 字样的文字不算"),
        user_with_images(2),
        ark::user("纯文本"),
        json::Value{{"role", "user"}},
        json::Value{{"role", "user"}, {"content", json::Value::array({"image_url", 3, json::Value{{"type", "text"}}})}},
        user_with_images(1),
    });
    EXPECT_EQ(provider::_count_images(mixed), 3);
    EXPECT_EQ(provider::_count_images(json::Value::array()), 0);
}

TEST_F(ProviderTest, RelayClientGuardsTheStationLimits) {
    StandinServer srv;
    // Set so that the Authorization check below can tell the relay key from the direct one.
    env.set("ARK_API_KEY", "sk-direct");
    provider::RelayClient client("rk-9", srv.url());
    // Replaces the client's waiting with nothing, so a pause between attempts would not slow the
    // test.
    client.sleeper = [](std::chrono::milliseconds) {};
    EXPECT_EQ(client.base_url, srv.url() + "/v1");
    EXPECT_EQ(client.model_pro, "seed-2.1-pro");

    srv.push(json_reply(provider_completion("{}")));
    // Exactly 32 images is still allowed. The absent model falls back to model_pro, and the
    // requested 10000 tokens are cut to 8192.
    client.chat(json::Value::array({user_with_images(32)}), std::nullopt, true, 0.2, 10000);
    auto got = srv.last();
    EXPECT_EQ(got.path, "/v1/chat/completions");
    EXPECT_EQ(got.header("Authorization"), "Bearer rk-9");
    json::Value body = got.json();
    EXPECT_EQ(body["model"], "seed-2.1-pro");
    EXPECT_EQ(body["max_tokens"], 8192);

    // 33 images across two messages: refused, nothing sent.
    json::Value too_many = json::Value::array({user_with_images(20), user_with_images(13)});
    try {
        // Neither message exceeds 32 on its own; 20 + 13 = 33 shows that the limit applies to the
        // whole request.
        client.chat(too_many);
        FAIL();
    } catch (const ark::ArkError& e) {
        EXPECT_STREQ(e.what(), "一次请求 33 张图，超过中转站上限 32。把 understand 的 BATCH_SIZE 调小。");
    }
    EXPECT_THROW(client.chat_json(too_many), ark::ArkError);
    // Still the single request from the 32-image call: both refusals came before anything was
    // sent.
    EXPECT_EQ(srv.request_count(), 1u);

    // chat_json goes through the guard on both turns.
    srv.push(json_reply(provider_completion("不是 JSON")));
    srv.push(json_reply(provider_completion("{\"ok\": 1}")));
    // The first reply is not JSON, so chat_json asks a second time and parses the second reply.
    // The limit of 9000 is cut to 8192 on both turns, and both go to the model passed in.
    EXPECT_EQ(client.chat_json(json::Value::array({ark::user("hi")}), client.model_lite, 0.2, 9000),
              (json::Value{{"ok", 1}}));
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].json()["max_tokens"], 8192);
    EXPECT_EQ(reqs[2].json()["max_tokens"], 8192);
    EXPECT_EQ(reqs[2].json()["model"], "seed-2.0-mini");

    srv.push(json_reply(provider_completion("{}")));
    client.chat(json::Value::array({ark::user("hi")}));
    // The default of 4096 is below the ceiling and goes out unchanged.
    EXPECT_EQ(srv.last().json()["max_tokens"], 4096);
    // One chat, two turns of chat_json and one more chat make 4; the refused calls are not
    // counted.
    EXPECT_EQ(client.usage().calls, 4);
}

TEST_F(ProviderTest, RelayClientAddressAndKeySources) {
    env.set("ARK_API_KEY", "sk-direct");
    // No address anywhere (the test build sets no default station).
    if (provider::DEFAULT_RELAY_BASE().empty()) {
        // A key alone is not enough: without an address from argument, variable or default, the
        // constructor throws.
        EXPECT_THROW(provider::RelayClient("rk"), ark::ArkError);
    }

    env.set("RELAY_BASE_URL", "https://relay.example.com/");
    provider::RelayClient from_env;
    EXPECT_EQ(from_env.base_url, "https://relay.example.com//v1");
    // An empty relay key never borrows the direct vendor key.
    EXPECT_EQ(from_env.api_key, "");
    env.set("RELAY_API_KEY", "rk-env");
    EXPECT_EQ(provider::RelayClient().api_key, "rk-env");
    // Constructor arguments win over both variables, which are still set here.
    EXPECT_EQ(provider::RelayClient("rk-arg", "https://other.example.com").base_url, "https://other.example.com/v1");
}

TEST_F(ProviderTest, HostedClientUsesTheDeploymentSettings) {
    StandinServer srv;
    // From the settings file in the user root.
    std::ofstream(root / "hosted.json") << json::to_text(
        json::Value{{"base_url", srv.url() + "/"}, {"token", "cred-file"}});
    // The "token" entry of the file arrives as the credential, and the slash added to the address
    // is gone.
    auto s = provider::hosted_settings();
    EXPECT_EQ(s.base_url, srv.url());
    EXPECT_EQ(s.credential, "cred-file");

    provider::HkClient client;
    client.sleeper = [](std::chrono::milliseconds) {};
    srv.push(json_reply(provider_completion("{}")));
    srv.push(json_reply(provider_completion("{}")));
    client.chat(json::Value::array({ark::user("hi")}));
    client.chat(json::Value::array({ark::user("hi")}), client.model_lite);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.path, "/api/llm/v1/chat/completions");
        EXPECT_EQ(r.header("Authorization"), "Bearer cred-file");
    }
    EXPECT_EQ(reqs[0].json()["model"], "pro");
    EXPECT_EQ(reqs[1].json()["model"], "lite");

    // The environment wins over the file.
    env.set("ZORV_HOSTED_TOKEN", "cred-env");
    // The settings are read at construction, so a new client is needed to see the change. Each one
    // is looked up separately: the credential now comes from the environment while the address
    // still comes from the file.
    EXPECT_EQ(provider::HkClient().api_key, "cred-env");
    EXPECT_EQ(provider::HkClient().base_url, srv.url() + "/api/llm/v1");

    // A broken file and no variables: no credential, refused at construction.
    env.unset("ZORV_HOSTED_TOKEN");
    std::ofstream(root / "hosted.json") << "{not json";
    // Text that is not JSON reads as having no settings; the failure surfaces only when a client
    // is built.
    EXPECT_EQ(provider::hosted_settings().credential, "");
    try {
        provider::HkClient();
        FAIL();
    } catch (const ark::ArkError& e) {
        // Points at the file where it really lives: the user's work folder.
        EXPECT_NE(std::string(e.what()).find((root / "hosted.json").string()), std::string::npos) << e.what();
    }
    // A credential without an address is refused too.
    env.set("ZORV_HOSTED_TOKEN", "cred-env");
    // The broken file is still in place, so no address can be found.
    EXPECT_THROW(provider::HkClient(), ark::ArkError);
    // Only the two chats reached the server; building or refusing a client sends nothing.
    EXPECT_EQ(srv.request_count(), 2u);
}

// An empty secret stays empty, so unset and set can be told apart. Eight characters are still
// hidden completely, while the 19-character key shows its last four. The mask is always four stars
// and so does not give away the length.
TEST(ProviderSecrets, MaskShowsAtMostTheLastFour) {
    EXPECT_EQ(provider::mask_secret(""), "");
    EXPECT_EQ(provider::mask_secret("abcd"), "****");
    EXPECT_EQ(provider::mask_secret("12345678"), "****");
    EXPECT_EQ(provider::mask_secret("sk-0123456789abcdef"), "****cdef");
}
