/*
 * Sends HTTP requests to the environment, interface-state, changelog and voice routes and compares
 * the answers, often as exact JSON text. Inputs come from three places: environment variables, the
 * workspace root and the program folder `prog`, where tests plant or remove files between
 * requests. Several tests change an input after the server has already answered, so they also show
 * that the value is read again for a later request. Case tables run top to bottom against one
 * server, and in the interface-state test each row depends on what the rows before it stored.
 */
#include "app/state.hpp"
#include "core/files.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "route_fixture.hpp"
#include "services/audio.hpp"
#include "support/scoped_env.hpp"

using namespace plinvar;
using namespace plinvar::testing::rt;
using plinvar::testing::ScopedEnv;
using J = json::Value;

namespace {

class EnvRoutes : public RouteServer {
protected:
    // No provider, keys usable but none set.
    void no_services(ScopedEnv& env) { env.clear_services().set("ZORV_PROVIDER", "none").set("ZORV_CLIENT_MODE", "0"); }
    // The state lies in the workspace root, so it belongs to the workspace and not to the program
    // folder.
    fs::path ui_file() const { return ws.root() / ".ui.json"; }
};

}  // namespace

TEST_F(EnvRoutes, EnvironmentWithoutAndWithServices) {
    ScopedEnv env;
    no_services(env);
    // The route reports the resolved path, so a temporary folder reached through a link would not
    // compare equal without canonical().
    const std::string where = fs::canonical(ws.root()).string();
    // With no audio service the voice is null, not an empty string, and the query string does not
    // disturb the route match.
    EXPECT_EQ(get_json("/api/env?x=1"), (J{{"provider", "none"},
                                           {"ready", false},
                                           {"audio", false},
                                           {"voice", nullptr},
                                           {"workspace", where},
                                           {"client", false},
                                           {"build", "开发机"}}));
    // Both inputs change while the server runs; the next answer must show them, so neither may be
    // cached from the first request.
    env.set("XI_API_KEY", "k");
    put_file(prog / "build_stamp.json", R"({"built": "2026-12-01"})");
    const J e = get_json("/api/env");
    EXPECT_EQ(e["audio"], true);
    // Only the first 8 characters of the voice id are given out.
    EXPECT_EQ(e["voice"], text::left(audio::DEFAULT_VOICE(), 8));
    EXPECT_EQ(e["build"], "2026-12-01");
    // A relative root comes out absolute.
    EXPECT_EQ(routes::detail::absolute_resolved("."), fs::current_path());
}

TEST_F(EnvRoutes, InterfaceStateThroughTheRoute) {
    // The file must be absent here, or the creation checked next would prove nothing.
    ASSERT_FALSE(fs::exists(ui_file()));
    // An empty body creates the file holding {}.
    EXPECT_EQ(body_of(post("/api/ui_state")), "{}");
    EXPECT_EQ(files::read_text(ui_file()), "{}");
    // s64 sits exactly on the length limit for a text value. s65 is 1 + 64 = 65 code points (67
    // bytes in UTF-8), so it is one too many.
    const std::string s64(64, 'a'), s65 = "中" + std::string(64, 'b');
    struct Case {
        std::string body, answer;
    };
    // Each row patches the state left by the row before, so the order matters. Unknown keys such
    // as "other" are dropped, a text that is too long leaves the old "side" standing, and null is
    // stored as a value instead of deleting the key.
    const std::vector<Case> cases = {
        {R"({"theme": "dark", "other": 1})", R"({"theme": "dark"})"},
        {R"({"side": ")" + s64 + R"("})", R"({"theme": "dark", "side": ")" + s64 + R"("})"},
        {R"({"side": ")" + s65 + R"("})", R"({"theme": "dark", "side": ")" + s64 + R"("})"},
        {R"({"tour_seen": null})", R"({"theme": "dark", "side": ")" + s64 + R"(", "tour_seen": null})"},
        // False-like bodies are an empty patch.
        {"0", R"({"theme": "dark", "side": ")" + s64 + R"(", "tour_seen": null})"},
        {"[]", R"({"theme": "dark", "side": ")" + s64 + R"(", "tour_seen": null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(body_of(post("/api/ui_state", c.body)), c.answer);
        EXPECT_EQ(body_of(get("/api/ui_state")), c.answer);
    }
    // A state that would pass 4096 bytes is dropped whole.
    const std::string stored = files::read_text(ui_file());
    J big = J::object();
    // This value would be accepted alone. It shows that the oversized patch is not applied in
    // part: the stored theme stays "dark".
    big["theme"] = "x";
    big["tour_seen"] = J::array();
    // 70 items of 64 letters make 4480 bytes before quotes and commas, which is already past the
    // limit.
    for (int i = 0; i < 70; ++i) big["tour_seen"].push_back(s64);
    // The refusal is silent: the answer is the old state, not an error.
    EXPECT_EQ(body_of(post("/api/ui_state", json::to_line(big))), stored);
    EXPECT_EQ(files::read_text(ui_file()), stored);
    // A non-empty patch that is not an object: no answer, nothing written.
    EXPECT_EQ(post("/api/ui_state", "[1]"), "");
    EXPECT_EQ(post("/api/ui_state", R"("text")"), "");
    EXPECT_EQ(files::read_text(ui_file()), stored);
}

TEST_F(EnvRoutes, StateFileLimitCountsBytes) {
    // 4096 bytes exactly is stored, one byte more is not.
    // Text values above 64 code points are skipped, so fill with a list.
    J v = J::object();
    // The test starts without a stored state, so the merged result is the posted object itself and
    // its length can be measured here.
    v["tour_seen"] = J::array();
    std::string line = json::to_line(v);
    // A further item adds 5 bytes, two for the separator and three for the quoted letter, so a
    // margin of 6 cannot overshoot. The line starts at 17 bytes, goes to 20, then rises in fives
    // to 4090 and 4095, and the next loop adds the last byte.
    while (line.size() + 6 <= 4096) {
        v["tour_seen"].push_back("y");
        line = json::to_line(v);
    }
    while (line.size() < 4096) {
        // Grow the last item one byte at a time.
        v["tour_seen"].back() = v["tour_seen"].back().get<std::string>() + "y";
        line = json::to_line(v);
    }
    ASSERT_EQ(line.size(), 4096u);
    EXPECT_EQ(body_of(post("/api/ui_state", line)), line);
    // At 4097 bytes the patch is dropped, and the answer is still the 4096-byte state.
    v["tour_seen"].back() = v["tour_seen"].back().get<std::string>() + "y";
    EXPECT_EQ(body_of(post("/api/ui_state", json::to_line(v))), line);
}

TEST_F(EnvRoutes, Changelog) {
    struct Case {
        std::string name;
        std::optional<std::string> file;
        std::string answer;
    };
    // Without a file in the program folder the source tree's own release notes
    // are served, so they must be a well-formed list.
    const std::string shipped = files::read_text(proc::bundle_root() / "CHANGELOG.json");
    // The fallback is for an absent file only: one that is broken or not a list gives an empty
    // list. Items of a valid list are passed on unchecked, even a bare number or text.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, R"({"items": )" + shipped + "}"},
        {"object", R"({"items": [1]})", R"({"items": []})"},
        {"broken", R"([{"v": 1)", R"({"items": []})"},
        {"array", R"([{"v": "1.0.2", "notes": ["新"]}, 2, "三"])",
         R"({"items": [{"v": "1.0.2", "notes": ["新"]}, 2, "三"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row left; removing a file that is not there is no error.
        fs::remove(prog / "CHANGELOG.json");
        if (c.file) put_file(prog / "CHANGELOG.json", *c.file);
        EXPECT_EQ(get_json("/api/changelog"), json::parse(c.answer));
    }
}

TEST_F(EnvRoutes, VoiceListing) {
    put_file(prog / "voice_previews/colin_en.mp3", "EN");
    put_file(prog / "voice_previews/vv_zh.mp3", "ZH");
    struct Row {
        std::string slug;
        J sample;
    };
    struct Case {
        std::string query, lang;
        // `rows` is the full count, while `some` names only the rows looked at closely.
        size_t rows;
        std::vector<Row> some;
    };
    // Only colin_en and vv_zh have previews. In the "zh" list colin therefore falls back to
    // colin_en, and a voice with no preview has null. "EN-us" selects like "en" but is echoed as
    // written; "+" decodes to a blank, which lists all 16 under an empty language.
    const std::vector<Case> cases = {
        {"", "zh", 16, {{"colin", "colin_en"}, {"vv", "vv_zh"}, {"xiaohe", nullptr}}},
        {"?lang=en", "en", 3, {{"colin", "colin_en"}, {"laura", nullptr}}},
        {"?lang=EN-us", "EN-us", 3, {{"colin", "colin_en"}, {"liam", nullptr}}},
        {"?lang=fr", "fr", 0, {}},
        {"?lang=+", "", 16, {{"colin", "colin_en"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const J a = get_json("/api/voices" + c.query);
        EXPECT_EQ(a.begin().key(), "lang");
        EXPECT_EQ(a["lang"], c.lang);
        ASSERT_EQ(a["rows"].size(), c.rows);
        for (const auto& want : c.some) {
            // Without this flag a slug missing from the answer would pass unnoticed.
            bool seen = false;
            for (const auto& r : a["rows"])
                if (r["slug"] == want.slug) {
                    seen = true;
                    EXPECT_EQ(r["sample"], want.sample) << want.slug;
                }
            EXPECT_TRUE(seen) << want.slug;
        }
    }
    const J first = get_json("/api/voices")["rows"][0];
    EXPECT_EQ(
        json::to_line(first),
        R"({"slug": "colin", "name": "Colin", "gender": "男", "tag": "双语 · 默认", "sample": "colin_en", "default": true})");
    // A removed preview changes the next answer.
    fs::remove(prog / "voice_previews/colin_en.mp3");
    EXPECT_EQ(get_json("/api/voices")["rows"][0]["sample"], nullptr);
}

TEST_F(EnvRoutes, VoiceSamples) {
    put_file(prog / "voice_previews/colin_en.mp3", "EN");
    put_file(prog / "outside.mp3", "SECRET");
    // The link has a well-formed sample name, so only a check of where it leads can refuse it.
    fs::create_symlink(prog / "outside.mp3", prog / "voice_previews/colin_zh.mp3");
    // Both are 404 but differ in cause: `refused` is for a name of the wrong form, `missing` for
    // an accepted name with no file to serve. The extension may be in capitals, the slug may not.
    const std::string refused = R"({"error": "no such sample"})", missing = R"({"error": "not found"})";
    struct Case {
        std::string name;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"colin_en.mp3", 200, "EN"},        {"colin_en", 200, "EN"},    {"colin_en.MP3", 200, "EN"},
        {"Colin_en.mp3", 404, refused},     {"../x.mp3", 404, refused}, {"a/b", 404, refused},
        {"colin_en/..", 404, refused},      {"", 404, refused},         {"%2e%2e", 404, refused},
        {"colin_%2e%2e.mp3", 404, missing}, {"colin", 404, missing},    {"colin_fr.mp3", 404, missing},
        {"colin_zh.mp3", 404, missing},  // a link out of the folder
        {"laura_x_en", 404, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = get("/voice_sample/" + c.name + "?q=1");
        EXPECT_EQ(status_of(a), c.status);
        EXPECT_EQ(body_of(a), c.body);
        if (c.status == 200) {
            EXPECT_EQ(header_of(a, "Content-Type"), "audio/mpeg");
            // A disposition header could make the browser download the clip instead of playing it.
            EXPECT_EQ(header_of(a, "Content-Disposition"), "");
        }
    }
}
