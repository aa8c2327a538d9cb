#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/files.hpp"
#include "update_fixture.hpp"

using namespace plinvar;
using json::Value;
using plinvar::testing::Reply;
using plinvar::testing::StandinServer;
using plinvar::testing::UpdateFixture;
using namespace std::chrono_literals;

// Outer blanks are dropped and each dotted part is read as a number, so "01.2" gives {1, 2} and
// the float 3.1 reads like the text "3.1". An empty part or any letter spoils the whole version
// instead of cutting it short. Zero, false and null count as no version.
TEST(UpdateVersion, ReadsDottedWholeNumbersOnly) {
    using V = std::vector<long long>;
    struct Case {
        Value in;
        std::optional<V> want;
    } cases[] = {
        {"1.0.2", V{1, 0, 2}},   {" 1.10 ", V{1, 10}},       {"01.2", V{1, 2}},      {3, V{3}},
        {3.1, V{3, 1}},          {"", std::nullopt},         {".5", std::nullopt},   {"1..2", std::nullopt},
        {"1.2.", std::nullopt},  {"1.2-beta", std::nullopt}, {"v1.2", std::nullopt}, {"随包", std::nullopt},
        {nullptr, std::nullopt}, {0, std::nullopt},          {false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(update::ver(c.in), c.want) << c.in.dump();
}

// Readable versions compare number by number: {1, 0, 10} is newer than {1, 0, 2}, although as text
// "1.0.10" sorts first. If either side is unreadable, a difference in text is enough for an offer.
// An empty version, a missing or empty url, or a missing "sha256" rules the entry out; "sha" does
// not replace it here.
TEST(UpdateVersion, OffersOnlyNewerEntriesWithAddressAndDigest) {
    // Address and digest stay valid, so in the rows built with this the version alone decides.
    auto entry = [](Value version) {
        return Value{{"version", version}, {"url", "https://h/p.zip"}, {"sha256", "ab"}};
    };
    struct Case {
        Value entry;
        std::string cur;
        bool want;
    } cases[] = {
        {entry("1.0.10"), "1.0.2", true},
        {entry("1.0.2"), "1.0.2", false},
        {entry("1.0.1"), "1.0.2", false},
        {entry("1.0.2.0"), "1.0.2", true},  // a longer version with the same start is newer
        {entry("1.0"), "1.0.0", false},
        {entry("1.1.0-beta"), "1.0.2", true},  // unreadable: any other text is offered
        {entry(3), "随包", true},
        {entry("随包"), "随包", false},
        {entry(3), "3", false},
        {entry("3.1"), "3", true},
        {entry(0), "1.0.2", false},
        {entry(""), "1.0.2", false},
        {entry(nullptr), "1.0.2", false},
        {Value{{"version", "2"}, {"url", "https://h/p.zip"}, {"sha", "ab"}}, "1", false},
        {Value{{"version", "2"}, {"url", ""}, {"sha256", "ab"}}, "1", false},
        {Value{{"version", "2"}, {"sha256", "ab"}}, "1", false},
        {Value::array({1}), "1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update::should_offer(c.entry, c.cur), c.want) << c.entry.dump() << " vs " << c.cur;
}

TEST(UpdateAddress, HttpsAnywhereHttpOnlyToLoopback) {
    struct Case {
        const char* url;
        bool want;
    } cases[] = {
        {"https://updates.example.com/p.zip", true},
        {"HTTPS://Example.COM/p.zip?x=1", true},
        {"http://127.0.0.1/p.zip", true},
        {"http://127.0.0.1:8080/p.zip", true},
        {"http://LOCALHOST:99/p", true},
        {"http://[::1]/p.zip", true},
        {"http://[::1]:8777/p.zip", true},
        {"http://example.com/p.zip", false},
        {"http://127.0.0.2/p.zip", false},
        {"http://127.0.0.1@evil.example/p.zip", false},
        {"ftp://example.com/p.zip", false},
        {"file:///etc/passwd", false},
        {"https://", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(update::safe_url(c.url), c.want) << c.url;
}

TEST(UpdatePackVersion, FromTheUserRootPackFile) {
    // The fixture must exist before the first call, because its constructor sets ZORV_WORK_DIR,
    // which leads current_pack_version() to this temporary root.
    UpdateFixture f;
    const auto pack = f.root / "template_pack.json";
    // No pack file has been written yet. That answer differs from the one for a file that exists
    // but gives no usable version.
    EXPECT_EQ(update::current_pack_version(), "随包");
    struct Case {
        std::string content;
        std::string want;
    } cases[] = {
        {R"({"version": 3, "video": []})", "3"},
        {R"({"version": "2.1"})", "2.1"},
        {R"({"version": ""})", "自定义"},
        {R"({"video": []})", "自定义"},
        {"{not json", "自定义"},
        {"[1, 2]", "自定义"},
        {"\xff\xfe", "自定义"},
    };
    // The same file is replaced in each round and the function asked again, so an answer cached
    // from an earlier round would fail here.
    for (const auto& c : cases) {
        files::write_atomic(pack, c.content);
        EXPECT_EQ(update::current_pack_version(), c.want) << c.content;
    }
}

TEST(UpdateCheck, AnswersOffersFromTheManifest) {
    UpdateFixture f;
    // With pack version 3 installed, a manifest entry 3.1 is an offer and an entry 3 is not.
    files::write_atomic(f.root / "template_pack.json", R"({"version": "3"})");
    struct Case {
        const char* name;
        Reply reply;
        // The offers expected in the answer, null for none. Numbers are normalised on the way:
        // size 10.9 becomes 10 and count "12" becomes 12. Missing notes become an empty string,
        // and the digest is not passed on.
        Value app, templates;
    } cases[] = {
        {"offers",
         plinvar::testing::json_reply(
             Value{{"app", {{"version", "1.0.10"}, {"url", "https://h/a.zip"}, {"sha256", "ab"}, {"size", 10.9}}},
                   {"templates",
                    {{"version", "3.1"},
                     {"url", "https://h/t.json"},
                     {"sha256", "cd"},
                     {"notes", "新模板"},
                     {"count", "12"}}},
                   {"other", 1}}),
         Value{{"version", "1.0.10"}, {"notes", ""}, {"size", 10}, {"url", "https://h/a.zip"}},
         Value{{"version", "3.1"}, {"notes", "新模板"}, {"count", 12}, {"url", "https://h/t.json"}}},
        {"nothing newer",
         plinvar::testing::json_reply(
             Value{{"app", {{"version", "1.0.2"}, {"url", "https://h/a.zip"}, {"sha256", "ab"}}},
                   {"templates", {{"version", 3}, {"url", "https://h/t.json"}, {"sha256", "cd"}}}}),
         nullptr, nullptr},
        {"empty body", plinvar::testing::text_reply("", 200, "application/json"), nullptr, nullptr},
        // A size that is no number and an entry that is no object are not offered; the check still answers.
        {"bad entries",
         plinvar::testing::json_reply(
             Value{{"app", {{"version", "2"}, {"url", "https://h/a.zip"}, {"sha256", "ab"}, {"size", "big"}}},
                   {"templates", "3.1"}}),
         nullptr, nullptr},
    };
    for (auto& c : cases) {
        f.srv.push(c.reply);
        Value got = f.make().check();
        Value want{{"app_version", "1.0.2"},   {"pack_version", "3"}, {"app", c.app},
                   {"templates", c.templates}, {"offline", false},    {"error", ""}};
        // Comparing the dumps also pins the order of the keys and the kind of number, which a
        // comparison of values could let through.
        EXPECT_EQ(got.dump(), want.dump()) << c.name;
    }
    auto req = f.srv.last();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/brenvik/manifest.json");
    EXPECT_EQ(req.header("User-Agent"), "zorv-update/1");
}

TEST(UpdateCheck, FetchTroubleAnswersOffline) {
    UpdateFixture f;
    // The body would be valid JSON if it arrived in full, so the time limit is the one thing that
    // can fail this case.
    Reply drip = plinvar::testing::text_reply(std::string(400, ' ') + "{}", 200, "application/json");
    drip.pace = 200ms;  // steady trickle: never stalls, but runs past three time-outs
    drip.pieces = 12;
    Reply redirect = plinvar::testing::text_reply("", 302);
    redirect.headers.emplace_back("Location", f.url("/elsewhere.json"));
    struct Case {
        const char* name;
        Reply reply;
        const char* timeout;
        std::string error_has;
    } cases[] = {
        {"404", plinvar::testing::text_reply("gone", 404), "5", "404"},
        {"invalid UTF-8", plinvar::testing::text_reply("{\"a\": \"\xff\"}", 200), "5", "UTF-8"},
        {"invalid JSON", plinvar::testing::text_reply("{", 200), "5", "JSON"},
        {"not an object", plinvar::testing::json_reply(Value::array({1, 2})), "5", "对象"},
        {"2 MiB manifest", plinvar::testing::text_reply(std::string(2 << 20, ' '), 200), "5", "1 MiB"},
        {"redirect to http", redirect, "5", "连不上"},
        {"slow drip", drip, "0.5", "longer than 1.5 s"},
    };
    for (auto& c : cases) {
        // Must come before f.make(), which copies the time-out into the new Updater.
        f.env.set("ZORV_UPDATE_TIMEOUT", c.timeout);
        f.srv.push(c.reply);
        auto t0 = std::chrono::steady_clock::now();
        Value got = f.make().check();
        // The drip needs at least 11 gaps of 200 ms, 2.2 s in all, so staying below this shows
        // that the fetch was cut off at 3 x 0.5 = 1.5 s and did not simply run to its end.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2200ms) << c.name;
        EXPECT_EQ(got["offline"], true) << c.name;
        EXPECT_NE(got["error"].get<std::string>().find(c.error_has), std::string::npos)
            << c.name << ": " << got["error"];
        // An offline answer offers nothing but still reports the installed versions.
        EXPECT_EQ(got["app"], nullptr);
        EXPECT_EQ(got["app_version"], "1.0.2");
        EXPECT_EQ(got["pack_version"], "随包");
    }
    EXPECT_EQ(f.srv.request_count(), 7u) << "the redirect to http must not be followed";
}

TEST(UpdateCheck, AddressesThatAreNotFetched) {
    UpdateFixture f;
    // Started and stopped just to obtain a loopback address that passes the address rule but has
    // nobody listening, so the failure comes from connecting.
    StandinServer gone;
    const std::string dead = gone.url() + "/m.json";
    gone.stop();
    struct Case {
        std::string url;
        std::string error_has;
    } cases[] = {
        {"", "没有配置更新服务地址"},
        {"http://updates.example.com/m.json", "更新地址必须是 https"},
        {"file:///etc/passwd", "更新地址必须是 https"},
        {dead, "连不上更新服务"},
    };
    for (const auto& c : cases) {
        f.env.set("ZORV_UPDATE_URL", c.url);
        Value got = f.make().check();
        EXPECT_EQ(got["offline"], true) << c.url;
        EXPECT_NE(got["error"].get<std::string>().find(c.error_has), std::string::npos) << got["error"];
    }
    EXPECT_EQ(f.srv.request_count(), 0u);
}

TEST(UpdateSettings, ABadNumberFailsEveryUse) {
    UpdateFixture f;
    // The size limit takes whole numbers, so "1.5" is an error there, while the time-out accepts
    // fractions such as the 2.5 below.
    for (const auto& [var, value] : {std::pair{"ZORV_UPDATE_MAX_MB", "lots"}, std::pair{"ZORV_UPDATE_MAX_MB", "1.5"},
                                     std::pair{"ZORV_UPDATE_TIMEOUT", "soon"}}) {
        plinvar::testing::ScopedEnv env;
        env.set(var, value);
        // Building the Updater does not throw on a bad value. The error is kept in the settings
        // and raised by each operation below, even those that need no network.
        update::Updater u = f.make();
        EXPECT_THROW(u.check(), update::UpdateError) << var << "=" << value;
        EXPECT_THROW(u.update_templates(), update::UpdateError);
        EXPECT_THROW(u.download_app(f.entry("/a.zip", "x")), update::UpdateError);
        EXPECT_THROW(u.run_installer(), update::UpdateError);
        EXPECT_THROW(u.open_download_dir(), update::UpdateError);
    }
    EXPECT_EQ(f.srv.request_count(), 0u);

    // Outer blanks and an underscore between digits are accepted: " 2_0 " reads as 20, which gives
    // 20 * MIB bytes.
    f.env.set("ZORV_UPDATE_MAX_MB", " 2_0 ").set("ZORV_UPDATE_TIMEOUT", "2.5");
    auto s = update::Settings::from_env();
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.max_bytes, 20 * update::MIB);
    EXPECT_EQ(s.net_timeout, 2.5);
}
