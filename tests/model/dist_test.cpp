/*
 * Checks how client mode, the build stamp, the user's folder and the default workspace are derived
 * from environment variables and from files on disk. The answers build on one another: client mode
 * decides whether the default workspace is the current folder or the user root, and the user root
 * depends on the home folder and on ZORV_WORK_DIR. The tests therefore set or clear the variables
 * they depend on before each call and point the home folder at a temporary one. Expectations also
 * allow for a frozen program, where client mode is on whatever the environment says.
 */
#include "model/dist.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/proc.hpp"
#include "support/scoped_env.hpp"
#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace dist = plinvar::dist;
namespace proc = plinvar::proc;

namespace {

using plinvar::testing::ScopedEnv;
using plinvar::testing::TempDir;

}  // namespace

// Only the value 1, after surrounding white space is trimmed, turns client mode on. Words such as
// true or yes do not, and neither does 01. Keys and reference clips are the exact opposite of
// client mode.
TEST(DistClientMode, EnvironmentDecidesOnlyInDevelopment) {
    struct Case {
        std::optional<std::string> value;
        bool dev_client;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false}, {"", false},     {"1", true},    {" 1\t\n", true}, {"\u30001\u3000", true},
        {"0", false},          {"true", false}, {"yes", false}, {"01", false},    {"1 1", false},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        if (c.value)
            env.set("ZORV_CLIENT_MODE", *c.value);
        else
            env.unset("ZORV_CLIENT_MODE");
        // A frozen program ignores the variable, so every row must then report client mode.
        const bool want = proc::frozen() ? true : c.dev_client;
        const std::string shown = c.value.value_or("<unset>");
        EXPECT_EQ(dist::client_mode(), want) << shown;
        EXPECT_EQ(dist::keys_allowed(), !want) << shown;
        EXPECT_EQ(dist::ships_reference_clips(), !want) << shown;
    }
}

// The first file that parses as a JSON object decides, even when its stamp is unusable: the "empty
// text" row yields 未知 although packaging holds "pkg". Only a file that is absent, unreadable,
// malformed or not an object passes the question on, and when both fail the answer is 开发机.
TEST(DistBuildStamp, TopFileThenPackagingThenDevelopment) {
    struct Case {
        const char* what;
        std::optional<std::string> top, packaged;  // file contents; no value: no file
        std::string want;
    };
    // Numbers are turned into text, so 20261201 becomes "20261201", while 0, null and empty text
    // count as no stamp. Invalid UTF-8 rejects the whole file, even when the bad byte sits in a
    // key other than "built".
    const std::vector<Case> cases = {
        {"no files", std::nullopt, std::nullopt, "开发机"},
        {"text", R"({"built": "2026-12-01 build 7", "x": 1})", std::nullopt, "2026-12-01 build 7"},
        {"text kept with blanks", R"({"built": " v1 "})", std::nullopt, " v1 "},
        {"integer", R"({"built": 20261201})", std::nullopt, "20261201"},
        {"real", R"({"built": 1.5})", std::nullopt, "1.5"},
        {"empty text", R"({"built": ""})", R"({"built": "pkg"})", "未知"},
        {"zero", R"({"built": 0})", std::nullopt, "未知"},
        {"null", R"({"built": null})", std::nullopt, "未知"},
        {"no built key", R"({"other": "x"})", R"({"built": "pkg"})", "未知"},
        {"bad json falls through", "{built", R"({"built": "pkg"})", "pkg"},
        {"list falls through", R"(["built"])", R"({"built": "pkg"})", "pkg"},
        {"bom does not parse", "\xEF\xBB\xBF{\"built\": \"top\"}", R"({"built": "pkg"})", "pkg"},
        {"not UTF-8 does not read", "{\"built\": \"v\xff\"}", R"({"built": "pkg"})", "pkg"},
        {"not UTF-8 anywhere", "{\"x\": \"\xc3\", \"built\": \"top\"}", std::nullopt, "开发机"},
        {"both bad", "nope", "[]", "开发机"},
        {"packaging only", std::nullopt, R"({"built": "中文 stamp"})", "中文 stamp"},
    };
    for (const auto& c : cases) {
        TempDir root;
        // Created for every case because an ofstream does not make parent folders; without it the
        // packaged stamp would silently not be written.
        fs::create_directories(root.path() / "packaging");
        if (c.top) std::ofstream(root.path() / "build_stamp.json", std::ios::binary) << *c.top;
        if (c.packaged) std::ofstream(root.path() / "packaging" / "build_stamp.json", std::ios::binary) << *c.packaged;
        EXPECT_EQ(dist::build_stamp(root.path()), c.want) << c.what;
    }
    // A folder in the top place is not a stamp file.
    TempDir root;
    fs::create_directories(root.path() / "build_stamp.json");
    fs::create_directories(root.path() / "packaging");
    std::ofstream(root.path() / "packaging" / "build_stamp.json") << R"({"built": "pkg"})";
    EXPECT_EQ(dist::build_stamp(root.path()), "pkg");
}

// The parent is Documents if that folder exists, else 文档, else home itself. Inside that parent an
// existing Brenvik folder wins over Plinvar, but a Brenvik elsewhere is ignored: with Documents
// and a Brenvik directly in home the result is Documents/Plinvar.
TEST(DistUserRoot, DocumentsAndLegacyFolders) {
    struct Case {
        const char* what;
        std::vector<std::string> dirs;  // created under home
        std::string want;               // relative to home
    };
    const std::vector<Case> cases = {
        {"bare home", {}, "Plinvar"},
        {"Documents", {"Documents", "文档"}, "Documents/Plinvar"},
        {"文档 only", {"文档"}, "文档/Plinvar"},
        {"legacy wins", {"Documents/Brenvik", "Documents/Plinvar"}, "Documents/Brenvik"},
        {"legacy only in the documents folder", {"Documents", "Brenvik"}, "Documents/Plinvar"},
        {"legacy in 文档", {"文档/Brenvik"}, "文档/Brenvik"},
    };
    for (const auto& c : cases) {
        TempDir home;
        for (const auto& d : c.dirs) fs::create_directories(home.path() / d);
        // A file named Documents is not the documents folder.
        if (c.dirs.empty()) std::ofstream(home.path() / "Documents") << "x";
        ScopedEnv env;
        // A value here would override the folder search under test.
        env.unset("ZORV_WORK_DIR");
        env.set("USERPROFILE", home.path().string());
        // Counts all entries below home recursively; equal counts before and after show that
        // asking for the path makes no folder.
        auto count = [&] {
            return std::distance(fs::recursive_directory_iterator(home.path()), fs::recursive_directory_iterator());
        };
        const auto before = count();
        EXPECT_EQ(dist::user_root(), home.path() / c.want) << c.what;
        EXPECT_EQ(count(), before) << c.what << ": nothing may be created";
    }
}

// A non-empty USERPROFILE wins over HOME, and a ZORV_WORK_DIR that is not blank replaces the whole
// folder search.
TEST(DistUserRoot, HomeAndWorkDirOverride) {
    TempDir profile, home;
    ScopedEnv env;
    env.set("USERPROFILE", profile.path().string());
    env.set("HOME", home.path().string());

    struct Case {
        std::string work_dir;
        fs::path want;
    };
    // Outer blanks are trimmed but inner ones stay, as in "/srv/plinvar data". A tilde is expanded
    // only when it stands alone or comes right before a slash, so ~other/ws and a/~/b stay
    // literal.
    const std::vector<Case> cases = {
        {"", profile.path() / "Plinvar"},
        {" \t\u3000", profile.path() / "Plinvar"},
        {"  /srv/plinvar data ", "/srv/plinvar data"},
        {"rel/ws", "rel/ws"},
        {"~", profile.path()},
        {"~/ws", profile.path() / "ws"},
        {"~//ws", profile.path().string() + "//ws"},
        {"~other/ws", "~other/ws"},
        {"a/~/b", "a/~/b"},
    };
    for (const auto& c : cases) {
        env.set("ZORV_WORK_DIR", c.work_dir);
        EXPECT_EQ(dist::user_root(), c.want) << "[" << c.work_dir << "]";
    }

    env.unset("ZORV_WORK_DIR");
    // An empty USERPROFILE counts as unset, which lets HOME take over.
    env.set("USERPROFILE", "");
    EXPECT_EQ(dist::home_dir(), home.path());
    EXPECT_EQ(dist::user_root(), home.path() / "Plinvar");
    env.unset("USERPROFILE");
    env.unset("HOME");
    // With neither variable set, some other non-empty answer must still come back.
    EXPECT_FALSE(dist::home_dir().empty());
}

TEST(DistDefaultWorkspace, OnlyDotEmptyOrAbsentMeanTheDefault) {
    TempDir home;
    ScopedEnv env;
    env.set("USERPROFILE", home.path().string());
    env.unset("ZORV_WORK_DIR");
    // The temporary home has no Documents folder, so the user root lies directly under it.
    const std::string root = (home.path() / "Plinvar").string();

    for (bool client : {false, true}) {
        // A frozen program cannot leave client mode, so the non-client half would not apply.
        if (!client && proc::frozen()) continue;
        env.set("ZORV_CLIENT_MODE", client ? "1" : "0");
        const std::string fallback = client ? root : ".";
        EXPECT_EQ(dist::default_workspace(), fallback);
        EXPECT_EQ(dist::default_workspace("."), fallback);
        EXPECT_EQ(dist::default_workspace(""), fallback);
        EXPECT_EQ(dist::default_workspace(std::nullopt), fallback);
        // The match is literal, without trimming or path clean-up: "./" and " . " come back
        // unchanged although they look like the default.
        for (const char* v : {"./", "ws", "/data/ws", "C:/ws", " . "}) {
            EXPECT_EQ(dist::default_workspace(v), v) << client;
        }
    }
}
