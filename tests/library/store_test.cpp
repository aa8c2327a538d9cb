// Content id, video list, location keys, spec names and loading.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/hash.hpp"
#include "library/library.hpp"
#include "library_fixture.hpp"
#include "model/layout.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::library {
namespace {

using testing::put_file;
using testing::rels;
using testing::stored_spec;
using testing::TempDir;

std::string bytes(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 977) & 0xff);
    return s;
}

TEST(FileId, HashesSizeAndTheTwoWindows) {
    constexpr std::size_t MiB = 1048576;
    struct Case {
        std::size_t size;
        std::string expected_input;  // what the digest must have been fed, after the size
    };
    const std::string big = bytes(2 * MiB + 1);
    const Case cases[] = {
        {0, ""},
        {MiB, big.substr(0, MiB)},
        {2 * MiB, big.substr(0, MiB)},  // the second MiB takes no part
        {2 * MiB + 1, big.substr(0, MiB) + big.substr(MiB + 1)},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto p = put_file(dir / "f.bin", big.substr(0, c.size));
        EXPECT_EQ(file_id(p), hash::sha256_hex(std::to_string(c.size) + c.expected_input).substr(0, 16)) << c.size;
    }
    // Same length, same first MiB, different tail below 2 MiB: one id.
    std::string a = bytes(MiB + MiB / 2), b = a;
    b.back() ^= 0x55;
    EXPECT_EQ(file_id(put_file(dir / "a.mp4", a)), file_id(put_file(dir / "sub" / "b.mov", b)));
    // Above 2 MiB the tail counts.
    std::string c = big, d = big;
    d.back() ^= 0x55;
    EXPECT_NE(file_id(put_file(dir / "c.mp4", c)), file_id(put_file(dir / "d.mp4", d)));
    EXPECT_THROW(file_id(dir / "missing.mp4"), files::FileError);
}

TEST(SpecFile, OnlyContentIdsNameASpec) {
    EXPECT_EQ(spec_file("/lib", "0123456789abcdef"), fs::path("/lib/_specs/0123456789abcdef.json"));
    for (const char* bad :
         {"../../x", "0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "", "0123456789abcde/"})
        EXPECT_THROW(spec_file("/lib", bad), std::invalid_argument) << bad;
}

TEST(SpecFile, StoredFormIsIndentOneWithoutFinalNewline) {
    TempDir dir;
    json::Value spec = {{"name", "瓷砖"}, {"durations", {1.5, 2}}};
    write_spec(dir / "x.json", spec);
    EXPECT_EQ(files::read_bytes(dir / "x.json"), "{\n \"name\": \"瓷砖\",\n \"durations\": [\n  1.5,\n  2\n ]\n}");
}

TEST(Videos, ListsMediaOutsideInternalFoldersInComponentOrder) {
    TempDir dir;
    const fs::path root = dir / "lib";
    for (const char* f : {"CLIP.MP4", "photo.JPG", "x.webp", ".mp4", "_draft.mp4", "_old/clip.mp4", "a/_tmp/b/clip.mov",
                          "a/z.mp4", "a-b/x.mp4", "A/b.mp4", "a/C.mp4", "notes.txt", "_specs/0123456789abcdef.json",
                          "clip.", "._CLIP.MP4", ".Trashes/501/deleted.mp4", "a/.Spotlight-V100/x.mov"})
        put_file(root / f, "v");
    // A linked folder is not walked.
    put_file(dir / "outside" / "v.mp4", "v");
    fs::create_directory_symlink(dir / "outside", root / "linked");
    EXPECT_EQ(rels(_videos(root), root), (std::vector<std::string>{"A/b.mp4", "a/C.mp4", "a/z.mp4", "a-b/x.mp4",
                                                                   "CLIP.MP4", "photo.JPG", "x.webp"}));

    put_file(dir / "_x" / "lib" / "v.mp4", "v");
    EXPECT_TRUE(_videos(dir / "_x" / "lib").empty());
    EXPECT_TRUE(_videos(dir / "nowhere").empty());
}

TEST(Videos, UnreadableFolderContributesNothing) {
    TempDir dir;
    const fs::path root = dir / "lib";
    put_file(root / "ok.mp4", "v");
    put_file(root / "locked" / "hidden.mp4", "v");
    fs::permissions(root / "locked", fs::perms::none);
    std::vector<fs::path> got;
    {
        testing::AsNobody nobody;
        got = _videos(root);
    }
    fs::permissions(root / "locked", fs::perms::owner_all);
    EXPECT_EQ(rels(got, root), std::vector<std::string>{"ok.mp4"});
}

TEST(RefreshLocation, SetsFiveKeysAndReportsChange) {
    TempDir dir;
    const fs::path root = dir / "lib";
    const fs::path video = root / "建材" / "瓷砖" / "文案脚本" / "v1.final.mp4";
    json::Value spec = {
        {"name", "参考：v1"}, {"path", video.string()}, {"industry", "building_materials"}, {"category", "old"}};
    EXPECT_TRUE(_refresh_location(spec, video, root));
    EXPECT_EQ(spec, (json::Value{{"name", "v1.final"},
                                 {"path", video.string()},
                                 {"industry", "building_materials"},
                                 {"category", "瓷砖"},
                                 {"industry_cn", "建材"}}));
    EXPECT_FALSE(_refresh_location(spec, video, root));

    // Only industry_cn missing still counts as a change.
    spec.erase("industry_cn");
    EXPECT_TRUE(_refresh_location(spec, video, root));

    json::Value outside = json::Value::object();
    EXPECT_TRUE(_refresh_location(outside, dir / "elsewhere" / "x.mp4", root));
    EXPECT_EQ(outside["name"], "x");
    EXPECT_EQ(outside["industry"], "");
    EXPECT_EQ(outside["category"], "");
}

// ---- loading ----

struct Library {
    TempDir dir;
    fs::path root = dir / "lib";
    fs::path spec_path(const std::string& id) const { return root / SPEC_DIR / (id + ".json"); }
};

std::vector<std::string> paths_of(const std::vector<json::Value>& specs) {
    std::vector<std::string> out;
    for (const auto& s : specs) out.push_back(s["path"].get<std::string>());
    return out;
}

TEST(LoadAll, SkipsWhatIsNotACurrentSpec) {
    Library lib;
    EXPECT_TRUE(load_all(lib.root).empty());
    EXPECT_FALSE(fs::exists(lib.root));

    const auto v = put_file(lib.root / "a.mp4", "a");
    const auto w = put_file(lib.root / "b.mp4", "b");
    stored_spec(lib.root, v, file_id(v));
    stored_spec(lib.root, w, file_id(w), json::Value::object(), 3);
    const std::string old_text = files::read_bytes(lib.spec_path(file_id(w)));
    put_file(lib.root / SPEC_DIR / "bad.json", "{not json");
    put_file(lib.root / SPEC_DIR / "empty.json", "");
    put_file(lib.root / SPEC_DIR / "list.json", "[1, 2]");
    put_file(lib.root / SPEC_DIR / "huge.json",
             "{\"spec_version\": 4, \"path\": \"" + v.string() + "\"}" + std::string(MAX_SPEC_BYTES, ' '));
    put_file(lib.root / SPEC_DIR / "notes.txt", "{\"spec_version\": 4, \"path\": \"" + v.string() + "\"}");

    const auto got = load_all(lib.root);
    EXPECT_EQ(paths_of(got), std::vector<std::string>{v.string()});
    EXPECT_EQ(files::read_bytes(lib.spec_path(file_id(w))), old_text);
}

TEST(LoadAll, CaseBlindFileOrderAndPresentPathsUnchanged) {
    Library lib;
    const auto v = put_file(lib.root / "建材" / "x.mp4", "x");
    json::Value stale = {{"industry", "renovation"}};
    json::Value spec = stored_spec(lib.root, v, "0000000000000001", stale);
    files::write_atomic(lib.root / SPEC_DIR / "B.json", spec_text(spec));
    json::Value second = spec;
    second["name"] = "second";
    files::write_atomic(lib.root / SPEC_DIR / "a.json", spec_text(second));
    const auto before = files::read_bytes(lib.spec_path("0000000000000001"));

    const auto got = load_all(lib.root);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], spec);  // 0000….json, then a.json, then B.json
    EXPECT_EQ(got[1]["name"], "second");
    EXPECT_EQ(got[2]["industry"], "renovation");  // not compared with its folder
    EXPECT_EQ(files::read_bytes(lib.spec_path("0000000000000001")), before);
}

TEST(LoadAll, FollowsMovedVideosByContent) {
    struct Case {
        const char* label;
        const char* recorded;                 // "" for an empty path
        std::vector<const char*> copies_now;  // where the bytes lie at load time
        const char* expected;                 // nullptr: left out
    };
    const Case cases[] = {
        {"moved into an industry folder", "待分类/a.mp4", {"建材/瓷砖/a.mp4"}, "建材/瓷砖/a.mp4"},
        {"copy outside the unsorted folder wins", "old.mp4", {"待分类/a.mp4", "装修/b.mp4"}, "装修/b.mp4"},
        {"smaller path text wins", "old.mp4", {"装修/b.mp4", "建材/c.mp4", "Z/a.mp4"}, "Z/a.mp4"},
        {"empty path relocates", "", {"x/a.mp4"}, "x/a.mp4"},
        {"deleted video", "old.mp4", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Library lib;
        const std::string content = "the same bytes";
        const auto probe_file = put_file(lib.dir / "probe.bin", content);
        const std::string id = file_id(probe_file);
        for (const char* where : c.copies_now) put_file(lib.root / where, content);
        put_file(lib.root / "other.mp4", "other bytes");
        const fs::path recorded = *c.recorded ? lib.root / c.recorded : fs::path();
        stored_spec(lib.root, recorded, id, {{"industry", "x"}});

        const auto got = load_all(lib.root);
        if (!c.expected) {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(fs::exists(lib.spec_path(id)));
            EXPECT_TRUE(load_all(lib.root).empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        const fs::path now = lib.root / c.expected;
        EXPECT_EQ(got[0]["path"], now.string());
        EXPECT_EQ(got[0]["name"], now.stem().string());
        const auto where = layout::classify_path(lib.root, now);
        EXPECT_EQ(got[0]["industry"], where.industry);
        EXPECT_EQ(got[0]["industry_cn"], where.industry_cn);
        EXPECT_EQ(got[0]["category"], where.category);
        EXPECT_EQ(files::read_bytes(lib.spec_path(id)), spec_text(got[0]));
    }
}

TEST(LoadAll, HostilePathsCountAsGone) {
    Library lib;
    const std::string content = "secret-ish bytes";
    const auto outside = put_file(lib.dir / "outside" / "secret.mp4", content);
    const std::string id = file_id(outside);
    const auto not_media = put_file(lib.root / "notes.txt", content);
    fs::create_symlink(outside, lib.root / "link.mp4");
    const std::vector<fs::path> hostile = {outside, not_media, lib.root / "link.mp4",
                                           lib.root / ".." / "outside" / "secret.mp4"};
    for (const auto& p : hostile) {
        SCOPED_TRACE(p.string());
        stored_spec(lib.root, p, id);
        // No copy of the bytes inside the library: the link out is no copy either.
        EXPECT_TRUE(load_all(lib.root).empty());
        // A real copy inside: the spec is moved onto it.
        const auto inside = put_file(lib.root / "建材" / "real.mp4", content);
        const auto got = load_all(lib.root);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["path"], inside.string());
        fs::remove(inside);
    }
}

}  // namespace
}  // namespace plinvar::library
