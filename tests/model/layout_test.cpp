/*
 * Checks the workspace folder layout, the cleaning of relative paths, their resolution below a
 * root, and the industry and category read from folder names. Cleaning works on text alone and
 * answers a refusal with an empty string, while resolving also follows links on disk and answers a
 * refusal with no value. Classification resolves links on both the library and the file before it
 * compares them. The tests build real folders and links in temporary directories, and expected
 * paths are formed from the canonical root because results come back with links resolved.
 */
#include "model/layout.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "model/dist.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace layout = plinvar::layout;
using layout::Classification;
using layout::Workspace;

namespace {

using plinvar::testing::put_file;
using plinvar::testing::TempDir;

}  // namespace

// The root is tidied as text: single dots, doubled slashes and a trailing slash go, and an empty
// root becomes ".". Parent steps stay, because x/.. can lead somewhere else when x is a link.
TEST(LayoutWorkspace, RootNormalFormAndFolders) {
    struct Case {
        std::string root, want_root, want_input;
    };
    const std::vector<Case> cases = {
        {".", ".", "input_assets"},
        {"", ".", "input_assets"},
        {"./", ".", "input_assets"},
        {"ws", "ws", "ws/input_assets"},
        {"ws/", "ws", "ws/input_assets"},
        {"./a//b/./", "a/b", "a/b/input_assets"},
        {"../up/x/..", "../up/x/..", "../up/x/../input_assets"},
        {"/srv//ws/", "/srv/ws", "/srv/ws/input_assets"},
        {"/", "/", "/input_assets"},
    };
    for (const auto& c : cases) {
        Workspace ws(c.root);
        // Compared as strings, since path equality works by elements and would accept a//b for
        // a/b.
        EXPECT_EQ(ws.root().string(), c.want_root) << c.root;
        EXPECT_EQ(ws.input().string(), c.want_input) << c.root;
        // Equality follows the tidied form, so "ws/" and "ws" are the same workspace.
        EXPECT_EQ(ws, Workspace(c.want_root)) << c.root;
    }
    Workspace dot;
    EXPECT_EQ(dot.dub_input(), "dub_input");
    EXPECT_EQ(dot.templates(), "templates");
    EXPECT_EQ(dot.output(), "output");
    EXPECT_EQ(dot.work(), "work");
    EXPECT_EQ(dot.archive(), "_archive");
    EXPECT_EQ(dot.describe(), "素材 input_assets  ·  模板 templates  ·  成片 output  ·  中间产物 work");
    EXPECT_EQ(Workspace("/srv/ws/").describe(),
              "素材 /srv/ws/input_assets  ·  模板 /srv/ws/templates  ·  成片 /srv/ws/output  ·  中间产物 /srv/ws/work");
}

// The folders are made in the order input, dub_input, templates, output, work. A failure throws
// and leaves the earlier ones in place, with no rollback.
TEST(LayoutWorkspace, EnsureCreatesFiveFoldersAndStopsAtFirstFailure) {
    TempDir tmp;
    Workspace ws(tmp.path() / "new" / "root");
    // The addresses are compared to show that the call returns the same object and not a copy, so
    // it can be chained.
    EXPECT_EQ(&ws.ensure(), &ws);
    for (const char* d : {"input_assets", "dub_input", "templates", "output", "work"}) {
        EXPECT_TRUE(fs::is_directory(tmp.path() / "new/root" / d)) << d;
    }
    // The archive folder has a path but is not among those created up front.
    EXPECT_FALSE(fs::exists(ws.archive()));
    put_file(ws.input() / "keep.mp4");
    // A second call on existing folders must succeed and keep their contents.
    EXPECT_NO_THROW(ws.ensure());
    EXPECT_TRUE(fs::exists(ws.input() / "keep.mp4"));

    Workspace blocked(tmp.path() / "blocked");
    put_file(blocked.output());  // a file where a folder must go
    EXPECT_THROW(blocked.ensure(), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(blocked.input()));
    EXPECT_TRUE(fs::is_directory(blocked.dub_input()));
    EXPECT_TRUE(fs::is_directory(blocked.templates()));
    EXPECT_TRUE(fs::is_regular_file(blocked.output()));
    EXPECT_FALSE(fs::exists(blocked.work()));
}

// Joins the two modules: the default workspace comes from the environment and the layout then
// creates folders in it.
TEST(LayoutWorkspace, ClientWorkspaceBuiltInTemporaryHome) {
    TempDir home;
    plinvar::testing::ScopedEnv env;
    // The empty ZORV_WORK_DIR counts as unset, so the Documents folder made below decides the
    // root.
    env.set("USERPROFILE", home.path().string()).set("ZORV_CLIENT_MODE", "1").set("ZORV_WORK_DIR", "");
    fs::create_directories(home.path() / "Documents");
    Workspace ws(plinvar::dist::default_workspace());
    ws.ensure();
    EXPECT_EQ(ws.root(), home.path() / "Documents" / "Plinvar");
    EXPECT_TRUE(fs::is_directory(home.path() / "Documents/Plinvar/templates"));

    env.set("ZORV_WORK_DIR", "~/elsewhere");
    Workspace(plinvar::dist::default_workspace()).ensure();
    EXPECT_TRUE(fs::is_directory(home.path() / "elsewhere/work"));
}

// Each part between slashes is trimmed of outer blanks and of trailing dots, then checked. One bad
// part refuses the whole path, and a refusal is an empty string.
TEST(LayoutSafeRel, CleansOrRefuses) {
    // These two straddle the depth limit: eight parts pass, nine are refused.
    const std::string nine = "1/2/3/4/5/6/7/8/9";
    const std::string eight = "1/2/3/4/5/6/7/8";
    struct Case {
        std::string raw, want;
    };
    // Trimming comes before the check for parent steps, so "a/ .. /b" is refused, while "..a" is
    // an ordinary name. An outer tab is trimmed but an inner one refuses the path, as do
    // characters that change text direction, which can make a name display differently from its
    // real order. Some literals are split after a hex escape because a following b would be read
    // as another hex digit.
    const std::vector<Case> cases = {
        {"a/b/c.mp4", "a/b/c.mp4"},
        {"a\\b\\c.mp4", "a/b/c.mp4"},
        {"./a//b/", "a/b"},
        {" a / b .mp4 ", "a/b .mp4"},
        {"clip. . ", "clip"},
        {".hidden", ".hidden"},
        {"a/b.", "a/b"},
        {"x/. ", "x"},
        {"\t素材\u3000/新品 视频（一）.mp4", "素材/新品 视频（一）.mp4"},
        {"..a/b..c", "..a/b..c"},
        {eight, eight},
        // refused
        {"", ""},
        {".", ""},
        {"/", ""},
        {"/a", ""},
        {"\\a", ""},
        {"C:/a", ""},
        {"C:a", ""},
        {"é:a", ""},
        {"a/../b", ""},
        {"..", ""},
        {"...", ""},
        {"a/ .. /b", ""},
        {". .", ""},
        {"a/b:c", ""},
        {"a/b?", ""},
        {"a<b", ""},
        {"a>b", ""},
        {"a\"b", ""},
        {"a|b", ""},
        {"a*b", ""},
        {"a\tb", ""},
        {"a\x1f"
         "b",
         ""},
        {"a\x7f"
         "b",
         ""},
        {"a\u0085b", ""},
        {"dir/photo\u202egpj.mp4", ""},
        {"a\u200eb", ""},
        {"a\u2066b", ""},
        {std::string("a\0b", 3), ""},
        {std::string("a/\0", 3), ""},
        {"bad\xff"
         "byte",
         ""},
        {nine, ""},
        {"./././.", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(layout::safe_rel(c.raw), c.want) << "[" << c.raw << "]";
    }
    EXPECT_EQ(layout::safe_rel(std::nullopt), "");
}

// What counts is where the path ends up after all links are followed, also through links whose
// target does not exist. The end must lie strictly below the root: link_self/x.mp4 gives x.mp4,
// but link_self alone is the root itself and is refused.
TEST(LayoutResolveUnder, StaysInsideTheRoot) {
    TempDir tmp;
    // Made canonical first, or a temporary folder that is itself reached through a link would make
    // every expected path differ.
    const fs::path base = fs::canonical(tmp.path());
    const fs::path root = base / "dir";
    fs::create_directories(root / "sub");
    // The name starts with the root's own name, so a plain text prefix test would wrongly take
    // dirX for something inside dir.
    fs::create_directories(base / "dirX");
    fs::create_directories(base / "outside");
    fs::create_symlink(base / "outside", root / "link_out");
    fs::create_symlink(base / "dirX", root / "link_sibling");
    fs::create_symlink("sub", root / "link_in");
    // Leaving the root on the way is allowed if the path returns: link_up/dir/x ends at x, while
    // link_up/outside/x does not come back.
    fs::create_symlink("..", root / "link_up");
    fs::create_symlink(".", root / "link_self");
    fs::create_symlink(base / "outside" / "missing.mp4", root / "dangling_out");
    fs::create_symlink("sub/missing.mp4", root / "dangling_in");
    fs::create_symlink("loop_b", root / "loop_a");
    fs::create_symlink("loop_a", root / "loop_b");
    fs::create_symlink("/", root / "link_slash");
    // Parent steps beyond the top of the file system stay at the top, so the surplus ones do no
    // harm and the link still reaches outside.
    fs::create_symlink("../../../../../../../../../.." + (base / "outside").string(), root / "link_many_up");
    fs::create_symlink("sub/../../outside", root / "link_rel_out");
    fs::create_symlink("chain_2", root / "chain_1");  // inside, inside, then a missing file outside
    fs::create_symlink("chain_3", root / "chain_2");
    fs::create_symlink(base / "outside" / "new.mp4", root / "chain_3");
    // The links run from hop0 to hop40 and end at the folder hop41. Starting at hop0 takes 41
    // hops, one over Linux's limit of 40, and is refused; starting at hop1 takes 40 and resolves.
    for (int i = 0; i < 41; ++i) {  // more hops than the kernel follows
        fs::create_symlink("hop" + std::to_string(i + 1), root / ("hop" + std::to_string(i)));
    }
    fs::create_directories(root / "hop41");
    put_file(base / "outside" / "secret.txt");
    fs::create_symlink(base / "outside" / "secret.txt", root / "file_out");

    // The character takes three bytes in UTF-8, which separates a limit in bytes from one in
    // characters: 85 copies are 255 bytes, the longest name allowed.
    auto cjk = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "中";
        return out;
    };
    struct Case {
        std::string rel;
        std::optional<std::string> want;  // relative to root
    };
    // Strings holding a NUL are built with an explicit length, as the constructor would otherwise
    // stop at the NUL and test a different path.
    const std::vector<Case> cases = {
        {"a.mp4", "a.mp4"},
        {"sub/new/clip.mp4", "sub/new/clip.mp4"},
        {"sub\\x.mp4", "sub/x.mp4"},
        {" sub / x.mp4 ", "sub/x.mp4"},
        {"link_in/x.mp4", "sub/x.mp4"},
        {"dangling_in", "sub/missing.mp4"},
        {"link_self/x.mp4", "x.mp4"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"a/../../x", std::nullopt},
        {"../dirX/x", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {root.string() + "/a", std::nullopt},
        {"link_self", std::nullopt},
        {"link_out/x.mp4", std::nullopt},
        {"link_out", std::nullopt},
        {"link_sibling/x", std::nullopt},
        {"link_up/dir/x", "x"},
        {"link_up/outside/x", std::nullopt},
        {"dangling_out", std::nullopt},
        {"file_out", std::nullopt},
        {"loop_a/x", std::nullopt},
        {"hop0/x", std::nullopt},
        {"hop1/x", "hop41/x"},
        {"link_slash" + base.string() + "/outside/x", std::nullopt},
        {"link_slash" + root.string() + "/x", "x"},
        {"link_many_up/x", std::nullopt},
        {"link_rel_out/x", std::nullopt},
        {"chain_1", std::nullopt},
        {"sub\\..\\..\\outside\\x", std::nullopt},
        {"sub/..\u3000/x", std::nullopt},
        {"sub/\u00a0../x", std::nullopt},
        {std::string("a\0/x", 4), std::nullopt},
        {std::string(255, 'n'), std::string(255, 'n')},
        {std::string(256, 'n'), std::nullopt},
        {"sub/" + cjk(85), "sub/" + cjk(85)},  // 255 bytes
        {"sub/" + cjk(86), std::nullopt},      // 86 characters but 258 bytes
    };
    for (const auto& c : cases) {
        auto got = layout::resolve_under(root, c.rel);
        if (c.want) {
            // Must be fatal, because the next line dereferences the result.
            ASSERT_TRUE(got) << "[" << c.rel << "]";
            EXPECT_EQ(*got, root / *c.want) << "[" << c.rel << "]";
        } else {
            EXPECT_FALSE(got) << "[" << c.rel << "] gave " << got.value_or("");
        }
    }
    EXPECT_FALSE(fs::exists(root / "sub" / "new")) << "nothing is created";
}

// The result is given under the real folder even when the root was named through a link.
TEST(LayoutResolveUnder, RootThroughALinkOrRelative) {
    TempDir tmp;
    const fs::path real = fs::canonical(tmp.path()) / "real";
    fs::create_directories(real);
    fs::create_symlink(real, tmp.path() / "alias");
    EXPECT_EQ(layout::resolve_under(tmp.path() / "alias", "x/y.mp4"), real / "x/y.mp4");
    // The root need not exist either.
    EXPECT_EQ(layout::resolve_under(real / "later", "y.mp4"), real / "later/y.mp4");

    // The current folder belongs to the whole process, so it is put back before any check runs;
    // the results wait in variables until then.
    const fs::path old = fs::current_path();
    fs::current_path(real);
    auto got = layout::resolve_under("ws", "a.mp4");
    // An empty root stands for the current folder.
    auto here = layout::resolve_under("", "a.mp4");
    auto cls = layout::classify_path("", "装修/a.mp4");
    fs::current_path(old);
    EXPECT_EQ(got, real / "ws/a.mp4");
    EXPECT_EQ(here, real / "a.mp4");
    EXPECT_EQ(cls.industry, "renovation");
}

// The first folder below the library whose name does not start with an underscore selects the
// industry, and the remaining folders form the category. The file name itself is not used.
TEST(LayoutClassify, IndustryAndCategoryFromFolders) {
    TempDir tmp;
    const fs::path lib = tmp.path() / "templates";
    struct Case {
        std::string rel;
        Classification want;
    };
    // 文案脚本 is dropped from the category wherever it stands, except below 待分类, where the rest is
    // kept as it is. An unknown first folder such as 美妆 gives no industry but stays in the
    // category. Paths outside the library give an empty result, including templates2, which merely
    // shares its prefix.
    const std::vector<Case> cases = {
        {"建材/瓷砖/文案脚本/a.docx", {"building_materials", "建材", "瓷砖"}},
        {"建材/文案脚本/瓷砖/a.docx", {"building_materials", "建材", "瓷砖"}},
        {"建材/a.mp4", {"building_materials", "建材", ""}},
        {"医美/光电/热玛吉/a.mp4", {"medical_beauty", "医美", "光电/热玛吉"}},
        {"运营方法/a.mp4", {"operations", "运营方法", ""}},
        {"待分类/x/y/a.mp4", {"", "", "x/y"}},
        {"待分类/文案脚本/a.docx", {"", "", "文案脚本"}},
        {"美妆/口红/a.mp4", {"", "", "美妆/口红"}},
        {"美妆/文案脚本/口红/a.docx", {"", "", "美妆/口红"}},
        {"文案脚本/a.docx", {"", "", ""}},
        {"_specs/a.json", {"", "", ""}},
        {"a.mp4", {"", "", ""}},
        {"_old/建材/a.mp4", {"building_materials", "建材", ""}},
        {"建材/_drafts/瓷砖/_x/a.mp4", {"building_materials", "建材", "瓷砖"}},
        {"../elsewhere/建材/a.mp4", {"", "", ""}},
        {"../templates2/建材/a.mp4", {"", "", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(layout::classify_path(lib, lib / c.rel), c.want) << c.rel;
    }
    EXPECT_EQ(layout::classify_path(lib, lib), Classification{});

    // Links are resolved before the path is read, on both sides.
    fs::create_directories(lib / "装修" / "全包");
    // The library is passed through the alias and the file through the real path; compared as
    // written, the file would seem to lie outside.
    fs::create_symlink(lib, tmp.path() / "lib_alias");
    EXPECT_EQ(layout::classify_path(tmp.path() / "lib_alias", lib / "装修/全包/a.mp4"),
              (Classification{"renovation", "装修", "全包"}));

    const auto j = Classification{"education", "教育", "k12"}.to_json();
    EXPECT_EQ(plinvar::json::to_line(j), R"({"industry": "education", "industry_cn": "教育", "category": "k12"})");
}
