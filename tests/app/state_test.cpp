/*
 * Checks three small JSON files kept in a folder: interface preferences in .ui.json, first-seen
 * times of files in .seen.json and a record of outputs in .index.json. Tests work in temporary
 * folders, plant stored content where needed, call the state functions and compare both the
 * returned value and the raw bytes on disk. Clocks are passed in to make times predictable, and
 * Captured collects the warnings that replace errors when a write fails. A final test runs merges
 * and listings from several threads.
 */
#include "app/state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/console.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "support/console_capture.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
using plinvar::testing::put_file;
using plinvar::testing::TempDir;
namespace fs = std::filesystem;
using J = json::Value;

namespace {

using plinvar::testing::Captured;

// The marker tells a missing file from one that exists but is empty.
std::string bytes(const fs::path& p) { return fs::exists(p) ? files::read_bytes(p) : std::string("<none>"); }

// Equal stamps mean the file was not rewritten. The inode is compared too, because replacing a
// file by a rename changes it even if the time looks the same.
struct Stamp {
    ino_t ino;
    timespec mtime;
    bool operator==(const Stamp& o) const {
        return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};
Stamp stamp(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return {st.st_ino, st.st_mtim};
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

// ---- interface preferences ----

TEST(UiState, MergeOverStoredFiles) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        J patch;
        std::string read_before;
        std::string file_after;
    };
    // Stored content that is not a readable object counts as empty. Of the keys tried, theme, side
    // and tour_seen are kept, while x, y and zz are dropped from file and patch alike. A null is
    // stored as a value and does not delete the key. A patched key keeps its stored position, and
    // an empty patch still writes the file.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, J{{"theme", "dark"}}, "{}", R"({"theme": "dark"})"},
        {"array", "[1, 2]", J{{"side", nullptr}}, "{}", R"({"side": null})"},
        {"number", "3", J{{"theme", "light"}}, "{}", R"({"theme": "light"})"},
        {"broken", "{\"theme\": ", J{{"theme", "light"}}, "{}", R"({"theme": "light"})"},
        {"not utf-8", "{\"theme\": \"\xff\"}", J::object(), "{}", "{}"},
        {"foreign keys dropped", R"({"x": 1, "theme": "dark", "side": "左"})", J{{"tour_seen", true}, {"y", 2}},
         R"({"theme": "dark", "side": "左"})", R"({"theme": "dark", "side": "左", "tour_seen": true})"},
        {"existing key keeps its place", R"({"theme": "dark", "side": "l"})", J{{"side", "r"}, {"theme", nullptr}},
         R"({"theme": "dark", "side": "l"})", R"({"theme": null, "side": "r"})"},
        {"empty patch rewrites", R"({"theme":"dark" , "zz": 0})", J::object(), R"({"theme": "dark"})",
         R"({"theme": "dark"})"},
        {"empty patch, no file", std::nullopt, J::object(), "{}", "{}"},
        {"empty array is no patch", std::nullopt, J::array(), "{}", "{}"},
        {"nested values kept", std::nullopt, J{{"side", J{{"w", 1.5}, {"list", J::array({1, "二"})}}}}, "{}",
         R"({"side": {"w": 1.5, "list": [1, "二"]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root("ui");
        if (c.stored) put_file(root / ".ui.json", *c.stored);
        EXPECT_EQ(json::to_line(state::read_ui_state(root.path())), c.read_before);
        const J got = state::merge_ui_state(root.path(), c.patch);
        EXPECT_EQ(bytes(root / ".ui.json"), c.file_after);
        EXPECT_EQ(json::to_line(got), c.file_after);
    }
}

TEST(UiState, TextAndSizeLimits) {
    TempDir root("ui");
    state::merge_ui_state(root.path(), J{{"theme", "old"}});
    const std::string t64 = repeat("界", 64);
    // The limit counts characters, not bytes: 65 of them are ignored and leave the old value,
    // while 64 are accepted although they take 192 bytes.
    state::merge_ui_state(root.path(), J{{"theme", repeat("界", 65)}});
    EXPECT_EQ(state::read_ui_state(root.path())["theme"], "old");
    state::merge_ui_state(root.path(), J{{"theme", t64}});
    EXPECT_EQ(state::read_ui_state(root.path())["theme"], t64);

    // A state of exactly the size limit, built from Chinese text (3 bytes a character).
    auto sized = [&](size_t extra_ascii) {
        // The size is measured together with the 64-character theme, because the merged state is
        // what has to fit. The base comes to 3899 bytes, so 197 ASCII letters, one byte each, fill
        // it up to 4096. That filler is longer than 64 characters, which shows that the text limit
        // does not reach into nested values.
        J side = J::array();
        for (int i = 0; i < 20; ++i) side.push_back(repeat("图", 60));
        side.push_back("");
        const size_t base = json::to_line(J{{"theme", t64}, {"side", side}}).size();
        side.back() = std::string(4096 - base + extra_ascii, 'a');
        return J{{"side", side}};
    };
    const std::string before = bytes(root / ".ui.json");
    // One byte over, at 4097, the patch is refused as a whole without throwing: the file stays as
    // it was and the stored state comes back.
    const J refused = state::merge_ui_state(root.path(), sized(1));
    EXPECT_EQ(bytes(root / ".ui.json"), before);
    EXPECT_EQ(refused, state::read_ui_state(root.path()));
    EXPECT_FALSE(refused.contains("side"));

    state::merge_ui_state(root.path(), sized(0));
    EXPECT_EQ(bytes(root / ".ui.json").size(), 4096u);
    EXPECT_TRUE(state::read_ui_state(root.path()).contains("side"));
}

TEST(UiState, BadPatchAndFailedWrites) {
    TempDir root("ui");
    put_file(root / ".ui.json", R"({"theme": "dark"})");
    EXPECT_THROW(state::merge_ui_state(root.path(), J::array({1})), std::invalid_argument);
    EXPECT_THROW(state::merge_ui_state(root.path(), J("x")), std::invalid_argument);
    EXPECT_EQ(bytes(root / ".ui.json"), R"({"theme": "dark"})");

    {
        Captured cap;
        // The folder does not exist, so the write fails. The caller still gets the merged value,
        // and the failure shows up as a warning.
        const J got = state::merge_ui_state(root / "missing", J{{"side", "l"}});
        EXPECT_EQ(json::to_line(got), R"({"side": "l"})");
        EXPECT_EQ(cap.text(), "[zorv] 界面偏好没存上（不影响干活）：" + (root / "missing/.ui.json").string() + "\n");
    }
    // A failure after the new text was written to its temporary file, before the
    // rename, leaves the old file whole.
    state::set_writer([](const fs::path& p, std::string_view data) {
        const fs::path tmp = files::temp_sibling(p);
        std::ofstream(tmp, std::ios::binary) << data.substr(0, data.size() / 2);
        fs::remove(tmp);
        throw files::FileError("写入失败");
    });
    Captured cap;
    EXPECT_EQ(json::to_line(state::merge_ui_state(root.path(), J{{"side", "r"}})), R"({"theme": "dark", "side": "r"})");
    // The writer set above stays in force between calls, so the default has to be restored or
    // later tests would fail to save.
    state::set_writer({});
    EXPECT_EQ(bytes(root / ".ui.json"), R"({"theme": "dark"})");
    EXPECT_NE(cap.text().find("[zorv] 界面偏好没存上"), std::string::npos);
}

// ---- arrival index ----

TEST(Arrivals, ListingsOverTime) {
    TempDir mat("seen");
    const fs::path idx = mat / ".seen.json";
    using Names = std::vector<std::pair<std::string, long long>>;
    double now = 100.5;
    auto clock = [&] { return now; };
    auto list = [&](const Names& n) { return state::arrivals(mat.path(), n, clock); };
    using Got = std::vector<std::pair<std::string, double>>;

    EXPECT_EQ(list({}), Got{});
    EXPECT_FALSE(fs::exists(idx));  // an empty folder writes nothing

    EXPECT_EQ(list({{"a.mp4", 10}, {"sub/b.mov", 20}}), (Got{{"a.mp4", 100.5}, {"sub/b.mov", 100.5}}));
    EXPECT_EQ(bytes(idx), R"({"a.mp4": [100.5, 10], "sub/b.mov": [100.5, 20]})");

    now = 200.25;
    const auto before = stamp(idx);
    EXPECT_EQ(list({{"a.mp4", 10}, {"sub/b.mov", 20}}), (Got{{"a.mp4", 100.5}, {"sub/b.mov", 100.5}}));
    EXPECT_EQ(stamp(idx), before);  // nothing new: not rewritten

    // A changed size counts as a new arrival: sub/b.mov goes from 20 to 21 and gets the time
    // 200.25, while a.mp4 keeps 100.5.
    EXPECT_EQ(list({{"a.mp4", 10}, {"sub/b.mov", 21}}), (Got{{"a.mp4", 100.5}, {"sub/b.mov", 200.25}}));
    EXPECT_EQ(bytes(idx), R"({"a.mp4": [100.5, 10], "sub/b.mov": [200.25, 21]})");

    now = 300.0;
    // A name missing from the listing is removed from the index, so it would count as new if it
    // came back.
    EXPECT_EQ(list({{"sub/b.mov", 21}}), (Got{{"sub/b.mov", 200.25}}));
    EXPECT_EQ(bytes(idx), R"({"sub/b.mov": [200.25, 21]})");

    // Unlike the first empty listing, this one finds an index with an entry to remove, so it does
    // write.
    EXPECT_EQ(list({}), Got{});
    EXPECT_EQ(bytes(idx), "{}");
}

TEST(Arrivals, StoredShapes) {
    struct Case {
        const char* stored_value;
        bool known;
    };
    // An entry is known if it is exactly a pair of numbers, time and size, and the size equals
    // 1234. 1234.0 passes as the same number; true and the text "5.5" are not numbers. Entries
    // that fail are replaced with the current time.
    const std::vector<Case> cases = {
        {"[5.5, 1234]", true},
        {"[5.5, 1234.0]", true},
        {"[5, 1234]", true},
        {"[5.5, 1235]", false},
        {"7", false},
        {"[5.5, 1234, 1]", false},
        {R"({"t": 5.5})", false},
        {R"(["5.5", 1234])", false},
        {"[null, 1234]", false},
        {"[5.5, true]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored_value);
        TempDir mat("seen");
        put_file(mat / ".seen.json", std::string("{\"a.mp4\": ") + c.stored_value + "}");
        const auto got = state::arrivals(mat.path(), {{"a.mp4", 1234}}, [] { return 900.0; });
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].second, c.known ? (std::string(c.stored_value) == "[5, 1234]" ? 5.0 : 5.5) : 900.0);
        if (!c.known) {
            EXPECT_EQ(bytes(mat / ".seen.json"), R"({"a.mp4": [900.0, 1234]})");
        }
    }
    TempDir broken("seen");
    put_file(broken / ".seen.json", "[1]");
    state::arrivals(broken.path(), {{"x.mp4", 1}}, [] { return 1.0; });
    EXPECT_EQ(bytes(broken / ".seen.json"), R"({"x.mp4": [1.0, 1]})");
}

TEST(Arrivals, FailedWriteWarns) {
    TempDir dir("seen");
    Captured cap;
    const auto got = state::arrivals(dir / "gone", {{"a.mp4", 1}}, [] { return 2.0; });
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(cap.text(),
              "[zorv] 素材到达索引没写上（「上次留下的」会判不准）：" + (dir / "gone/.seen.json").string() + "\n");
}

// ---- output index ----

TEST(OutputIndex, Recording) {
    TempDir out("out");
    const fs::path idx = out / ".index.json";
    double now = 1700000000.9;
    auto clock = [&] { return now; };
    // The time is cut to whole seconds, 1700000000.9 to 1700000000, and the extra fields follow
    // kind and at.
    state::note_output(out.path(), "a.mp4", "make", J{{"template", "t1"}, {"batch", 1699999999}, {"prompt", "卖货"}},
                       clock);
    EXPECT_EQ(bytes(idx),
              "{\n \"a.mp4\": {\n  \"kind\": \"make\",\n  \"at\": 1700000000,\n  \"template\": \"t1\",\n"
              "  \"batch\": 1699999999,\n  \"prompt\": \"卖货\"\n }\n}");
    now = 1700000100.0;
    state::note_output(out.path(), "b.mp4", "dub", J::object(), clock);
    // A second record for a.mp4 replaces the whole entry, so template, batch and prompt are gone,
    // but its place before b.mp4 stays. Extra fields win over the built-in ones: at becomes 5 and
    // kind is make, not dub.
    state::note_output(out.path(), "a.mp4", "dub", J{{"lang", "en"}, {"at", 5}, {"kind", "make"}}, clock);
    EXPECT_EQ(json::to_line(json::parse(bytes(idx))),
              R"({"a.mp4": {"kind": "make", "at": 5, "lang": "en"}, "b.mp4": {"kind": "dub", "at": 1700000100}})");
}

TEST(OutputIndex, StoredShapes) {
    struct Case {
        const char* stored;
        bool recorded;
    };
    // Empty values ([], null, 0 and "") count as an empty index and are overwritten. Other
    // non-objects and broken text are left untouched, and a warning is printed instead.
    const std::vector<Case> cases = {
        {"[]", true},   {"null", true},   {"0", true},        {"\"\"", true},
        {"[1]", false}, {"\"x\"", false}, {"{broken", false}, {"7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        TempDir out("out");
        put_file(out / ".index.json", c.stored);
        Captured cap;
        state::note_output(out.path(), "v.mp4", "make", J::object(), [] { return 10.0; });
        if (c.recorded) {
            EXPECT_EQ(bytes(out / ".index.json"), "{\n \"v.mp4\": {\n  \"kind\": \"make\",\n  \"at\": 10\n }\n}");
            EXPECT_EQ(cap.text(), "");
        } else {
            EXPECT_EQ(bytes(out / ".index.json"), c.stored);
            EXPECT_EQ(cap.text().rfind("[zorv] 成片索引没记上（不影响出片）：", 0), 0u) << cap.text();
        }
    }
    TempDir none("out");
    Captured cap;
    state::note_output(none / "missing", "v.mp4", "make");
    EXPECT_EQ(cap.text().rfind("[zorv] 成片索引没记上（不影响出片）：", 0), 0u);
}

TEST(StateThreads, OverlappingMergesAndListingsLoseNothing) {
    TempDir root("ui");
    const std::vector<std::string> keys = {"theme", "side", "tour_seen"};
    std::vector<std::pair<std::string, long long>> names;
    for (int i = 0; i < 20; ++i) names.emplace_back("f" + std::to_string(i) + ".mp4", i);
    std::vector<std::thread> ts;
    // One thread per key writes 0 to 39, so a merge that worked from an outdated read would put
    // back an old value of another key. k is captured by value because the loop changes it while
    // the threads run.
    for (size_t k = 0; k < keys.size(); ++k)
        ts.emplace_back([&, k] {
            for (int i = 0; i < 40; ++i) state::merge_ui_state(root.path(), J{{keys[k], i}});
        });
    for (int t = 0; t < 3; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 40; ++i) state::arrivals(root.path(), names);
        });
    for (auto& t : ts) t.join();
    const J ui = state::read_ui_state(root.path());
    // The default J() turns a lost key into a failed comparison.
    for (const auto& k : keys) EXPECT_EQ(ui.value(k, J()), 39) << bytes(root / ".ui.json");
    const J seen = json::parse(bytes(root / ".seen.json"));
    EXPECT_EQ(seen.size(), names.size());
}
