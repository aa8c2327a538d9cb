#include "services/ark.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "services/audio.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_limit.hpp"

using namespace plinvar;
using plinvar::testing::json_reply;
using plinvar::testing::Reply;
using plinvar::testing::StandinServer;
using plinvar::testing::text_reply;
using ms = std::chrono::milliseconds;

namespace {

// Builds a successful answer. The total is 0 on purpose of contrast with the other two counts: the
// usage checked below can only come from the prompt and completion fields.
json::Value completion(const json::Value& content, long long prompt = 10, long long done = 5) {
    return json::Value{
        {"id", "x"},
        {"choices",
         json::Value::array({json::Value{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})},
        {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", done}, {"total_tokens", 0}}}};
}

// Counts units, not bytes: one Chinese character repeated 700 times is 2100 bytes of UTF-8.
std::string repeat(std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

// Gives each test its own server, client and list of waits, so queued replies and usage counts
// never carry over from one test to the next.
struct ArkTest : ::testing::Test {
    StandinServer srv;
    std::unique_ptr<ark::ArkClient> client;
    std::vector<ms> waits;

    void SetUp() override {
        // The extra slashes at the end must be trimmed, since the request path is expected to be
        // /api/v3/chat/completions. The last two arguments are the time-out in seconds and the
        // number of tries.
        client = std::make_unique<ark::ArkClient>("sk-test", srv.url() + "/api/v3//", 5, 3);
        client->sleeper = [this](ms d) { waits.push_back(d); };
    }
    json::Value hello() const { return json::Value::array({ark::system("你是助手"), ark::user("你好")}); }
};

}  // namespace

TEST_F(ArkTest, ChatSendsTheExactRequestAndCountsUsage) {
    srv.push(json_reply(completion("{\"a\": 1}", 120, 30)));
    std::string reply = client->chat(hello());
    EXPECT_EQ(reply, "{\"a\": 1}");

    auto got = srv.last();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/api/v3/chat/completions");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.header("Authorization"), "Bearer sk-test");
    // Compared as text and not as parsed JSON, so the order of the keys, the spaces after
    // separators and the unescaped Chinese characters are all part of the check.
    EXPECT_EQ(got.body,
              "{\"model\": \"" + ark::DEFAULT_MODEL() +
                  "\", \"messages\": [{\"role\": \"system\", \"content\": \"你是助手\"}, "
                  "{\"role\": \"user\", \"content\": \"你好\"}], \"temperature\": 0.2, \"max_tokens\": 4096, "
                  "\"thinking\": {\"type\": \"disabled\"}, \"response_format\": {\"type\": \"json_object\"}}");

    // Plain mode drops only the response format; an empty model means model_pro.
    client->model_pro = "m-pro";
    srv.push(json_reply(completion(nullptr, 1, 2)));
    // Null content in a well-formed answer is an empty reply, not an error.
    EXPECT_EQ(client->chat(hello(), "", false, 0.7, 100), "");
    json::Value body = srv.last().json();
    EXPECT_EQ(body["model"], "m-pro");
    EXPECT_EQ(body["temperature"], 0.7);
    EXPECT_EQ(body["max_tokens"], 100);
    EXPECT_EQ(body["thinking"]["type"], "disabled");
    EXPECT_FALSE(body.contains("response_format"));

    auto u = client->usage();
    // The sum over both calls: 120 + 1 prompt tokens and 30 + 2 completion tokens.
    EXPECT_EQ(u.prompt_tokens, 121);
    EXPECT_EQ(u.completion_tokens, 32);
    EXPECT_EQ(u.calls, 2);
    EXPECT_TRUE(waits.empty());
}

TEST_F(ArkTest, MalformedAnswerStillCountsAndReportsEscapedJson) {
    json::Value err = {{"error", {{"code", "InvalidParameter"}, {"message", repeat("参数错误", 200)}}}};
    srv.push(json_reply(err));
    try {
        client->chat(hello());
        FAIL() << "no error";
    } catch (const ark::ArkError& e) {
        std::string msg = e.what();
        std::string head = "响应结构异常: {\"error\": {\"code\": \"InvalidParameter\", \"message\": \"\\u53c2";
        EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
        EXPECT_EQ(msg.size(), std::string("响应结构异常: ").size() + 400);
    }
    auto u = client->usage();
    // The server did answer, so the call is counted even though no tokens could be read from it.
    EXPECT_EQ(u.calls, 1);
    EXPECT_EQ(u.prompt_tokens, 0);

    // Empty choices and an answer that is no object fail the same way.
    srv.push(json_reply(json::Value{{"choices", json::Value::array()}}));
    EXPECT_THROW(client->chat(hello()), ark::ArkError);
    srv.push(json_reply(json::Value::array({1})));
    EXPECT_THROW(client->chat(hello()), ark::ArkError);
    EXPECT_EQ(client->usage().calls, 3);
}

TEST_F(ArkTest, RetriesOnlyTransientFailures) {
    Reply gone;
    gone.drop = Reply::Drop::before_answer;
    Reply stalled = json_reply(completion("late"));
    // Far beyond the client's time-out of 1 s below, so the client gives up first.
    stalled.delay = std::chrono::seconds(30);  // cut short when the server stops
    std::string long_body = repeat("错", 700);
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        const char* error_prefix;  // nullptr: success
        size_t sends;
        // One wait for each failed try, doubling from 1 s. The last failure is followed by a wait
        // too, which is why three sends go with three waits of 1, 2 and 4 s.
        std::vector<ms> waits;
    } cases[] = {
        {"429 then success", {text_reply("slow down", 429), json_reply(completion("ok"))}, nullptr, 2, {ms(1000)}},
        {"503 three times",
         {text_reply(long_body, 503), text_reply(long_body, 503), text_reply(long_body, 503)},
         "HTTP 503: ",
         3,
         {ms(1000), ms(2000), ms(4000)}},
        {"400 is final", {text_reply("bad request", 400)}, "HTTP 400: bad request", 1, {}},
        {"401 is final", {text_reply("no", 401)}, "HTTP 401: no", 1, {}},
        {"success body not JSON", {text_reply("<html>"), json_reply(completion("ok"))}, nullptr, 2, {ms(1000)}},
        {"success body not UTF-8", {text_reply("\xff\xfe"), json_reply(completion("ok"))}, nullptr, 2, {ms(1000)}},
        {"time-out then success", {stalled, json_reply(completion("ok"))}, nullptr, 2, {ms(1000)}},
        {"connection dropped", {gone, json_reply(completion("ok"))}, nullptr, 2, {ms(1000)}},
        {"dropped every time", {gone, gone, gone}, "NetworkError: ", 3, {ms(1000), ms(2000), ms(4000)}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server per case starts the request count at zero and keeps unused replies of one case
        // out of the next.
        StandinServer s;
        for (auto& r : c.replies) s.push(r);
        // The list belongs to the fixture and is shared by all the cases.
        waits.clear();
        ark::ArkClient cl("k", s.url(), 1, 3);
        cl.sleeper = [this](ms d) { waits.push_back(d); };
        if (!c.error_prefix) {
            EXPECT_EQ(cl.chat(hello()), "ok");
        } else {
            try {
                cl.chat(hello());
                // FAIL() would return from the whole test; this records the failure and lets the
                // remaining cases run.
                ADD_FAILURE() << "no error";
            } catch (const ark::ArkError& e) {
                EXPECT_EQ(std::string(e.what()).rfind(c.error_prefix, 0), 0u) << e.what();
            }
        }
        EXPECT_EQ(s.request_count(), c.sends);
        EXPECT_EQ(waits, c.waits);
    }
}

TEST_F(ArkTest, ErrorBodyIsCutByCodePointsAndNeverQuotesTheKey) {
    // The invalid byte sits behind 700 characters and the message keeps 600, so it must not turn
    // up in the text. Cutting by bytes would give a different length, as each of these characters
    // takes three.
    srv.push(text_reply(repeat("错", 700) + "\xff", 400));
    try {
        client->chat(hello());
        FAIL();
    } catch (const ark::ArkError& e) {
        EXPECT_EQ(std::string(e.what()), "HTTP 400: " + repeat("错", 600));
    }
    // One reply for each of the client's three tries, so the error seen is the one raised after
    // the last.
    for (int i = 0; i < 3; ++i) srv.push(text_reply("x", 500));
    try {
        client->chat(hello());
        FAIL();
    } catch (const ark::ArkError& e) {
        EXPECT_EQ(std::string(e.what()).find("sk-test"), std::string::npos);
    }
}

TEST_F(ArkTest, FailsBeforeSendingWhenTheCallCannotBeMade) {
    plinvar::testing::ScopedEnv env;
    // With the key variable gone, an empty key argument stays empty and the client has nothing to
    // fall back on.
    env.unset("ARK_API_KEY").unset("ZORV_CLIENT_MODE");
    ark::ArkClient no_key("", srv.url());
    EXPECT_EQ(no_key.api_key, "");
    try {
        no_key.chat(hello());
        FAIL();
    } catch (const ark::ArkError& e) {
        EXPECT_STREQ(e.what(), "缺少 ARK_API_KEY —— 请在 .env 里配置（见 .env.example）");
    }

    // With zero tries nothing is sent, so there is no failure to quote and a general message is
    // raised.
    ark::ArkClient zero("k", srv.url(), 5, 0);
    try {
        zero.chat(hello());
        FAIL();
    } catch (const ark::ArkError& e) {
        EXPECT_STREQ(e.what(), "未知失败");
    }

    // The .invalid ending is reserved and never resolves, so this case cannot reach a real host.
    ark::ArkClient clear_text("k", "http://ark.example.invalid/api/v3");
    EXPECT_THROW(clear_text.chat(hello()), ark::ArkError);

    // A key that would split the request header fails at once and is not quoted.
    ark::ArkClient broken("sk-secret\r\nX-Injected: 1", srv.url());
    // Recording the waits lets the check below show that the bad key was not treated as a
    // transient failure.
    broken.sleeper = [this](ms d) { waits.push_back(d); };
    try {
        broken.chat(hello());
        FAIL();
    } catch (const ark::ArkError& e) {
        EXPECT_EQ(std::string(e.what()).find("sk-secret"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(waits.empty());

    // Covers the clients above that point at this server: no key, zero tries and the broken key.
    EXPECT_EQ(srv.request_count(), 0u);

    env.set("ARK_API_KEY", "sk-env");
    EXPECT_EQ(ark::ArkClient().api_key, "sk-env");
    // An empty key counts as none given and falls back to the environment, while a key passed in
    // wins over it.
    EXPECT_EQ(ark::ArkClient("").api_key, "sk-env");
    EXPECT_EQ(ark::ArkClient("sk-arg").api_key, "sk-arg");
}

TEST_F(ArkTest, OversizedAnswerFailsWithoutRetry) {
    // The reply holds 2000 characters of three bytes, about 6000 bytes, well over this limit.
    client->max_answer_bytes = 2048;
    srv.push(json_reply(completion(repeat("长", 2000))));
    try {
        client->chat(hello());
        FAIL();
    } catch (const ark::ArkError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("AnswerTooLarge: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(srv.request_count(), 1u);
    EXPECT_TRUE(waits.empty());
    // Unlike a malformed answer, one that is too large is not counted as a call.
    EXPECT_EQ(client->usage().calls, 0);
}

TEST_F(ArkTest, ChatJsonRepairsOnce) {
    json::Value msgs = hello();
    // A copy to compare with afterwards: the repair turns must go into a list of the client's own
    // and leave the caller's messages as they were.
    const json::Value before = msgs;
    std::string prose = "好的：" + repeat("啊", 3000);
    srv.push(json_reply(completion(prose)));
    srv.push(json_reply(completion("```json\n{\"ok\": true}\n```")));
    json::Value v = client->chat_json(msgs, client->model_lite, 0.1, 2000);
    EXPECT_EQ(v, (json::Value{{"ok", true}}));
    EXPECT_EQ(msgs, before);

    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    json::Value second = reqs[1].json();
    EXPECT_EQ(second["model"], client->model_lite);
    EXPECT_EQ(second["temperature"], 0.1);
    EXPECT_EQ(second["max_tokens"], 2000);
    EXPECT_EQ(second["response_format"]["type"], "json_object");
    // The two original messages, then the rejected reply as an assistant turn and the request to
    // correct it.
    ASSERT_EQ(second["messages"].size(), 4u);
    EXPECT_EQ(second["messages"][0], before[0]);
    EXPECT_EQ(second["messages"][2]["role"], "assistant");
    // The rejected reply is quoted back only up to 2000 characters: the 3 of the opening and 1997
    // of the 3000 that follow.
    EXPECT_EQ(second["messages"][2]["content"], "好的：" + repeat("啊", 1997));
    EXPECT_EQ(
        second["messages"][3],
        (json::Value{{"role", "user"},
                     {"content", "上面不是合法 JSON。只输出 JSON 本身，不要任何解释、不要 markdown 代码围栏。"}}));
    EXPECT_EQ(client->usage().calls, 2);

    // Null content is repaired with an empty assistant turn; two bad replies fail.
    srv.push(json_reply(completion(nullptr)));
    srv.push(json_reply(completion("还是不行")));
    try {
        client->chat_json(msgs);
        FAIL();
    } catch (const ark::ArkError& e) {
        EXPECT_STREQ(e.what(), "模型两次都没返回合法 JSON");
    }
    // The assistant turn is kept even when there was nothing to quote, so the correction still
    // follows a reply.
    EXPECT_EQ(srv.last().json()["messages"][2]["content"], "");

    // A good first reply makes one call only.
    srv.push(json_reply(completion("[1, 2]")));
    EXPECT_EQ(client->chat_json(msgs), json::Value::array({1, 2}));
    // Two requests for each of the first two calls and one for this call.
    EXPECT_EQ(srv.request_count(), 5u);
}

TEST(ArkLoads, TolerantReplyReading) {
    json::Value obj = {{"a", 1}};
    struct Case {
        const char* text;
        // Empty means no usable JSON. A JSON null also counts as unusable, whereas false is a
        // proper value.
        std::optional<json::Value> want;
    } cases[] = {
        {"{\"a\": 1}", obj},
        {"  \n{\"a\": 1}\n ", obj},
        {"```json\n{\"a\": 1}\n```", obj},
        {"```JSON\n{\"a\": 1}\n```", obj},
        {"```\n{\"a\": 1}\n```\n后面还有话", obj},
        {"```json {\"a\": 1}", obj},  // an unclosed fence: the object is still found
        {"json\n{\"a\": 1}", obj},    // no fence: prose rule finds the object
        {"结果如下：{\"a\": 1}。希望有用", obj},
        {"[1, 2]", json::Value::array({1, 2})},
        {"\"text\"", json::Value("text")},
        {"3.5", json::Value(3.5)},
        {"false", json::Value(false)},
        {"null", std::nullopt},
        {"```json\nnull\n```", std::nullopt},
        {"", std::nullopt},
        {"没有 JSON", std::nullopt},
        {"} before {", std::nullopt},
        {"{broken} and {", std::nullopt},
        {"{\"a\": \"line\nbreak\"}", std::nullopt},  // raw control characters are not JSON
    };
    // Plain JSON, fenced JSON and an object inside prose are all accepted. Braces in the wrong
    // order or around something that is not JSON give an empty result instead of an exception.
    for (const auto& c : cases) {
        auto got = ark::ArkClient::_loads(c.text);
        // Compared first so that the values are only read when both sides have one.
        EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got && c.want) {
            EXPECT_EQ(*got, *c.want) << c.text;
        }
    }
}

TEST(ArkMessages, BuildersGiveTheWireShape) {
    EXPECT_EQ(json::to_line(ark::system("规则")), "{\"role\": \"system\", \"content\": \"规则\"}");
    EXPECT_EQ(json::to_line(ark::user("hi")), "{\"role\": \"user\", \"content\": \"hi\"}");
    EXPECT_EQ(ark::user(json::Value::array())["content"], json::Value::array());
    json::Value parts = json::Value::array({ark::text_part("看图")});
    EXPECT_EQ(json::to_line(ark::user(parts)),
              "{\"role\": \"user\", \"content\": [{\"type\": \"text\", \"text\": \"看图\"}]}");

    const plinvar::testing::TempDir tmp("ark_msg");
    const std::filesystem::path& dir = tmp.path();
    struct Case {
        const char* name;
        std::string bytes;
        // nullptr skips the exact comparison. The 100 bytes of long.jpg encode to 136 characters,
        // past the 76 at which MIME encoders break lines, so the newline check below means
        // something there.
        const char* url;
    } cases[] = {
        {"a.png", "abc", "data:image/png;base64,YWJj"},   {"b.PNG", "abcd", "data:image/png;base64,YWJjZA=="},
        {"c.jpg", "abc", "data:image/jpeg;base64,YWJj"},  {"d.jpeg", "abc", "data:image/jpeg;base64,YWJj"},
        {"e.webp", "abc", "data:image/jpeg;base64,YWJj"}, {"frame", "abc", "data:image/jpeg;base64,YWJj"},
        {"empty.png", "", "data:image/png;base64,"},      {"long.jpg", std::string(100, 'x'), nullptr},
    };
    for (const auto& c : cases) {
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before image_part reads them.
        std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
        json::Value p = ark::image_part(dir / c.name);
        EXPECT_EQ(json::to_line(p).rfind("{\"type\": \"image_url\", \"image_url\": {\"url\": ", 0), 0u);
        EXPECT_EQ(p["image_url"]["detail"], "low");
        std::string url = p["image_url"]["url"];
        if (c.url) {
            // The type follows the extension, whatever its case: .png gives image/png, while the
            // others, .webp and no extension included, give image/jpeg.
            EXPECT_EQ(url, c.url) << c.name;
        }
        EXPECT_EQ(url.find('\n'), std::string::npos) << c.name;
    }
    EXPECT_EQ(ark::image_part((dir / "a.png").string(), "high")["image_url"]["detail"], "high");
    // An unreadable picture raises the file error itself, not an ArkError.
    EXPECT_THROW(ark::image_part(dir / "missing.jpg"), files::FileError);
}

TEST(ArkSettings, DefaultsWhenTheEnvironmentIsSilent) {
    // The test runner leaves these unset.
    EXPECT_EQ(ark::ARK_BASE().rfind("https://", 0), 0u);
    // The address ends without a slash, seven characters being exactly the length of the expected
    // ending.
    EXPECT_EQ(ark::ARK_BASE().substr(ark::ARK_BASE().size() - 7), "/api/v3");
    EXPECT_EQ(ark::DEFAULT_MODEL(), "doubao-seed-2-1-pro-260628");
    EXPECT_EQ(ark::CHEAP_MODEL(), "doubao-seed-2-0-mini-260428");
    EXPECT_EQ(ark::IMAGE_MODEL(), "doubao-seedream-5-0-pro-260628");
    ark::ArkClient c("k");
    EXPECT_EQ(c.base_url, ark::ARK_BASE());
    EXPECT_EQ(c.timeout, 180);
    EXPECT_EQ(c.max_retries, 3);
    EXPECT_EQ(c.model_pro, ark::DEFAULT_MODEL());
    EXPECT_EQ(c.model_lite, ark::CHEAP_MODEL());
}

// A retry that waits out its back-off stops on the first Ctrl-C, not after
// the wait (the second press would end the process anyway).
TEST(RetryWaits, StopOnTheFirstCtrlC) {
    StandinServer s;
    // More replies than should be used: a retry that went on after the interrupt would be answered
    // and would show in the request count.
    for (int i = 0; i < 3; ++i) s.push(text_reply("busy", 503));
    // Raised by the thread making the call and read by the one that presses, hence atomic.
    std::atomic<int> speech_tries{0};
    struct Case {
        const char* what;
        std::function<void()> call;
        std::function<bool()> failed_once;  // the first try is over: the back-off wait is next
    };
    const Case cases[] = {
        {"model service", [&] { ark::ArkClient("k", s.url(), 5, 3).chat(json::Value::array({ark::user("你好")})); },
         [&] { return s.request_count() >= 1; }},
        {"speech services",
         [&] {
             audio::_retryable(
                 [&]() -> std::string {
                     ++speech_tries;
                     throw audio::StatusError(503, "busy");
                 },
                 "配音服务");
         },
         [&] { return speech_tries.load() >= 1; }},
    };
    // The wait itself is under test, so no replacement sleeper may be in place for the speech
    // services.
    audio::set_sleeper(nullptr);
    for (const auto& c : cases) {
        // The request is shared state: left over from the case before, it would end this call too
        // early.
        interrupt::clear();
        std::atomic<std::chrono::steady_clock::rep> pressed{0};
        std::thread presser([&] {
            plinvar::testing::wait_until(c.failed_once);
            // Taken before the interrupt is requested, so the measured span can come out slightly
            // too long but not too short.
            pressed = std::chrono::steady_clock::now().time_since_epoch().count();
            interrupt::request();
        });
        // Must not leave the test on failure: destroying a std::thread that was not joined ends
        // the process.
        EXPECT_THROW(c.call(), interrupt::Interrupted) << c.what;
        // Read before the join, so that time spent waiting for the other thread is not counted.
        const auto ended = std::chrono::steady_clock::now();
        presser.join();
        // The first back-off is 1 s: ending sooner after the press means the wait stopped on it.
        const auto press = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(pressed.load()));
        EXPECT_LT(ended - press, ms(1000)) << c.what;
    }
    // Later tests in the same process would otherwise be interrupted at their first wait.
    interrupt::clear();
    EXPECT_EQ(s.request_count(), 1u);
    EXPECT_EQ(speech_tries.load(), 1);
}
