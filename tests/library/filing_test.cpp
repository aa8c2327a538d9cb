// Name cleaning, naming suggestions, filing of loose videos and the pending list.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "library/library.hpp"
#include "library_fixture.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::library {
namespace {

using testing::put_file;
using testing::stored_spec;
using testing::TempDir;

// Follows a new video from guessed words to its place in the library. Guesses are cleaned, joined
// into a name and a folder, and autofile() then moves the file there and rewrites the spec in
// place, leaving the caller to save it. A video that isn't loose, or whose target is taken, stays
// put with no result, while a folder that leads out of the library raises an error. pending()
// covers the other end and lists videos that have no stored spec. The filing and pending tests
// work on real files under a temporary root.
TEST(Clean, FiltersStripsThenCuts) {
    struct Case {
        std::optional<std::string> in;
        std::size_t limit;
        std::string out;
    };
    const Case cases[] = {
        {std::nullopt, 14, ""},
        {"", 14, ""},
        {" ._-｜|、<>:\"/\\?*\x01\x1f", 14, ""},
        {"a/b:c*d", 14, "abcd"},
        {"瓷砖\t地板\n墙面", 14, "瓷砖地板墙面"},
        {"｜标题、", 14, "标题"},
        {"上｜下", 14, "上｜下"},
        {"abcdefghijklmnopqrst", 14, "abcdefghijklmn"},
        {"abcdefghijklmnopqrst", 24, "abcdefghijklmnopqrst"},
        {"__ 一二三四五六七八九十一二三四. ", 14, "一二三四五六七八九十一二三四"},
        {"abcd ef", 5, "abcd "},
        // DEL, C1 and bidi controls never reach a name: a guess holding U+202E
        // would show the name reversed.
        {"\x7f"
         "é",
         14, "é"},
        {"护肤\u202e4pm.exe", 14, "护肤4pm.exe"},
        {"a\u0085b\u009fc\u0080", 14, "abc"},
        {"\u200e\u200f左\u202a\u202b\u202c\u202d右\u2066\u2067\u2068\u2069\u061c", 14, "左右"},
        {"\u202e 标题 \u202c", 14, "标题"},
        {"ok\u200bzero", 14, "ok\u200bzero"},
    };
    for (const auto& c : cases) {
        // Keeps "no value" distinct from empty text on the way in. The view points into the case,
        // which outlives the call.
        const auto in = c.in ? std::optional<std::string_view>(*c.in) : std::nullopt;
        EXPECT_EQ(_clean(in, c.limit), c.out) << (c.in ? *c.in : "<none>");
    }
    // A JSON value that isn't a string cleans to empty text and doesn't throw.
    EXPECT_EQ(_clean(json::Value(12)), "");
}

TEST(Suggest, NameFromGuessesOrOldStem) {
    struct Case {
        json::Value spec;
        std::string name;
    };
    // Without a usable product guess the old file name is used and the angle is ignored, and if
    // that cleans to nothing the name is 未命名. Seconds round half to even, so 12.5 gives 12 and
    // 13.5 gives 14. A duration given as a string counts as 0.
    const Case cases[] = {
        {{{"product_guess", "地板"}, {"angle_guess", "价格冲击"}, {"duration", 28.4}}, "地板-价格冲击-28s"},
        {{{"product_guess", "地板"}, {"duration", 28.4}}, "地板-28s"},
        {{{"product_guess", ""}, {"angle_guess", "价格"}, {"duration", 30.0}, {"path", "/lib/IMG_0001.MP4"}},
         "IMG_0001-30s"},
        {json::Value::object(), "未命名-0s"},
        {{{"product_guess", "地板"}, {"duration", 12.5}}, "地板-12s"},
        {{{"product_guess", "地板"}, {"duration", 13.5}}, "地板-14s"},
        {{{"product_guess", "地板"}, {"duration", "30"}}, "地板-0s"},
        {{{"product_guess", " -一二三四五六七/八九十一二三四五六七八"}, {"duration", 9}},
         "一二三四五六七八九十一二三四-9s"},
        {{{"product_guess", "a:b*c?"}, {"angle_guess", "_x_"}, {"duration", 1}}, "abc-x-1s"},
        {{{"path", "/lib/_____.mp4"}, {"duration", 5}}, "未命名-5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(suggest_name(c.spec), c.name) << json::to_line(c.spec);
}

TEST(Suggest, DirByIndustryFolderOrUnsorted) {
    struct Case {
        json::Value spec;
        std::string dir;
    };
    // The industry has to match as a whole, so "建材瓷砖" goes to the unsorted folder. A missing
    // category has a different fallback under a known industry than under the unsorted folder.
    // Path tricks are cleaned away: "../../etc" loses its slashes, then its leading dots, and
    // leaves "etc", while ".." leaves nothing.
    const Case cases[] = {
        {{{"industry_guess", "建材"}, {"category_guess", "瓷砖"}}, "lib/建材/瓷砖"},
        {{{"industry_guess", "建材"}}, "lib/建材/待归类品类"},
        {{{"industry_guess", "其他"}, {"category_guess", "家具"}}, "lib/待分类/家具"},
        {{{"industry_guess", "其他"}}, "lib/待分类/未识别"},
        {{{"industry_guess", " 医美/"}, {"category_guess", "../../etc"}}, "lib/医美/etc"},
        {{{"industry_guess", "建材瓷砖"}, {"category_guess", ".."}}, "lib/待分类/未识别"},
    };
    for (const auto& c : cases) EXPECT_EQ(suggest_dir(c.spec, "lib").generic_string(), c.dir) << json::to_line(c.spec);
}

// The library is a sub-folder of the temporary directory, so a test can also put files beside it.
// Keep dir declared before root, which is built from it.
struct Root {
    TempDir dir;
    fs::path root = dir / "lib";
    std::vector<std::string> lines;
    // Captures this, so a copied Root would still write to the lines of the first one. Use it
    // where it was created.
    say::Log log = [this](const std::string& l) { lines.push_back(l); };
};

// The guesses lead to 建材/瓷砖/地板-28s: 28.4 rounds down, and with no angle guess the name has two
// parts. An empty clip gives an empty path, which stands for a spec without one.
json::Value tile_spec(const fs::path& clip) {
    return {{"product_guess", "地板"}, {"industry_guess", "建材"}, {"category_guess", "瓷砖"},
            {"duration", 28.4},        {"path", clip.string()},    {"name", clip.stem().string()}};
}

TEST(Autofile, MovesALooseVideoIntoItsFolder) {
    Root r;
    const auto clip = put_file(r.root / "CLIP.MP4", "bytes");
    auto spec = tile_spec(clip);
    const auto got = autofile(spec, r.root, r.log);
    // The ending is written in lower case although the clip ends in .MP4.
    const fs::path target = r.root / "建材" / "瓷砖" / "地板-28s.mp4";
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, target);
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_EQ(files::read_bytes(target), "bytes");
    EXPECT_EQ(spec["path"], target.string());
    EXPECT_EQ(spec["name"], "地板-28s");
    // The guess holds the Chinese name only; the industry key is looked up from it.
    EXPECT_EQ(spec["industry"], "building_materials");
    EXPECT_EQ(spec["industry_cn"], "建材");
    EXPECT_EQ(spec["category"], "瓷砖");
    EXPECT_EQ(r.lines, std::vector<std::string>{"    → 归入 建材/瓷砖/ 并改名 地板-28s"});
    EXPECT_FALSE(fs::exists(r.root / SPEC_DIR));  // the caller saves the spec
}

// Only a file lying directly in the root is loose. The other cases are refused without a word, but
// a taken target is reported, since that video would otherwise have moved.
TEST(Autofile, LeavesVideosThatAreNotLooseOrWouldOverwrite) {
    struct Case {
        const char* label;
        const char* clip;  // relative to the root; "" for no path
        bool target_exists;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"in a sub-folder", "我的/CLIP.mp4", false, {}},
        {"already in the unsorted folder", "待分类/CLIP.mp4", false, {}},
        {"no path", "", false, {}},
        {"missing file", "gone.mp4", false, {}},
        {"target exists", "CLIP.mp4", true, {"    · 目标已存在，留在原处：地板-28s.mp4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Root r;
        const fs::path clip = *c.clip ? r.root / c.clip : fs::path();
        // The missing file is recognised by its label, so changing that text in the table means
        // changing it here too.
        if (*c.clip && std::string(c.label) != "missing file") put_file(clip, "new");
        const fs::path target = r.root / "建材" / "瓷砖" / "地板-28s.mp4";
        if (c.target_exists) put_file(target, "old");
        auto spec = tile_spec(clip);
        const auto before = spec;
        EXPECT_FALSE(autofile(spec, r.root, r.log));
        // A refusal must leave the spec exactly as it was, with no half-written path or name.
        EXPECT_EQ(spec, before);
        EXPECT_EQ(r.lines, c.lines);
        if (c.target_exists) {
            EXPECT_EQ(files::read_bytes(target), "old");
            EXPECT_EQ(files::read_bytes(clip), "new");
        }
    }
    // A video outside the root is not the library's to move.
    Root r;
    const auto outside = put_file(r.dir / "elsewhere.mp4", "x");
    // Nothing has been written inside the library in this part, so its folder has to be made by
    // hand.
    fs::create_directories(r.root);
    auto spec = tile_spec(outside);
    EXPECT_FALSE(autofile(spec, r.root, r.log));
    EXPECT_TRUE(fs::exists(outside));
}

// The dry run returns the same target as a real move, but creates no folder and leaves both the
// file and the spec alone.
TEST(Autofile, DryRunOnlyTells) {
    Root r;
    const auto clip = put_file(r.root / "CLIP.MP4", "bytes");
    auto spec = tile_spec(clip);
    const auto before = spec;
    EXPECT_EQ(autofile(spec, r.root, r.log, true), r.root / "建材" / "瓷砖" / "地板-28s.mp4");
    EXPECT_EQ(r.lines, std::vector<std::string>{"    → 建材/瓷砖/地板-28s.mp4"});
    EXPECT_TRUE(fs::exists(clip));
    EXPECT_FALSE(fs::exists(r.root / "建材"));
    EXPECT_EQ(spec, before);
}

TEST(Autofile, NeverOverwritesAndNeverLeavesTheLibrary) {
    TempDir dir;
    // A target that appears between the existence test and the move survives.
    const auto from = put_file(dir / "a.mp4", "new");
    const auto to = put_file(dir / "b.mp4", "old");
    // A taken target is an ordinary false, while a missing source throws, as checked below.
    EXPECT_FALSE(_move_noreplace(from, to));
    EXPECT_EQ(files::read_bytes(to), "old");
    EXPECT_EQ(files::read_bytes(from), "new");
    EXPECT_TRUE(_move_noreplace(from, dir / "c.mp4"));
    EXPECT_EQ(files::read_bytes(dir / "c.mp4"), "new");
    EXPECT_THROW(_move_noreplace(dir / "missing.mp4", dir / "d.mp4"), fs::filesystem_error);

    // An industry folder linked out of the library is refused.
    const fs::path root = dir / "lib";
    const auto clip = put_file(root / "CLIP.mp4", "bytes");
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", root / "建材");
    auto spec = tile_spec(clip);
    // The target folder resolves to a place outside the root. The empty folder checked below shows
    // that the refusal comes before 瓷砖 is created there. No log function is passed here.
    EXPECT_THROW(autofile(spec, root, {}), files::FileError);
    EXPECT_TRUE(fs::exists(clip));
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST(Pending, ListsUnanalysedVideosAndMarksCopies) {
    Root r;
    // The library folder doesn't exist yet, which gives an empty list and not an error.
    EXPECT_TRUE(pending(r.root).empty());

    const auto analysed = put_file(r.root / "建材" / "done.mp4", "analysed bytes");
    const auto copy = put_file(r.root / "待分类" / "copy.MP4", "analysed bytes");
    const auto fresh = put_file(r.root / "new.mp4", std::string(1234567, 'n'));
    const auto locked = put_file(r.root / "locked.mp4", "locked bytes");
    // The spec is stored under the id of the content, so the copy with the same bytes shares that
    // id and is listed with this name in dup_of.
    stored_spec(r.root, analysed, file_id(analysed), {{"name", "已分析"}});
    fs::permissions(locked, fs::perms::none);
    std::vector<json::Value> rows;
    {
        // Root can read a file whatever its mode, so the listing runs under this guard for the
        // locked file to be unreadable. The block ends it before the expected rows are built.
        testing::AsNobody nobody;
        rows = pending(r.root);
    }
    // The analysed video is left out because it has a spec, and the locked one because it can't be
    // read; it doesn't spoil the rest of the list. The 1234567 bytes show as 1.2, and the tiny
    // copy rounds to 0.0.
    const json::Value expected = json::Value::array({
        {{"path", fresh.string()},
         {"name", "new.mp4"},
         {"rel", "new.mp4"},
         {"mb", 1.2},
         {"file_id", file_id(fresh)},
         {"dup_of", ""}},
        {{"path", copy.string()},
         {"name", "copy.MP4"},
         {"rel", "待分类/copy.MP4"},
         {"mb", 0.0},
         {"file_id", file_id(analysed)},
         {"dup_of", "已分析"}},
    });
    EXPECT_EQ(json::Value(rows), expected);
}

}  // namespace
}  // namespace plinvar::library
