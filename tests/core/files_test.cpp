/*
 * Runs the file helpers against a real directory and then looks at what is left on disk: contents,
 * modes and names. Each test owns a TempDir, so a listing shows just what that test and the
 * helpers made. A replacement goes through a temporary and a rename, which is why many checks are
 * about stray names and about which of them the clean-up may delete.
 */
#include "core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace f = plinvar::files;
namespace fs = std::filesystem;

namespace {

using plinvar::testing::TempDir;

std::vector<std::string> names(const TempDir& d) {
    std::vector<std::string> out;
    // Names starting with a dot are listed too, so a leftover temporary shows up; the sort is
    // needed because a directory is read in no set order.
    for (const auto& e : fs::directory_iterator(d.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(Files, AtomicWriteReplacesContentAndLeavesNoTemporary) {
    TempDir d("plinvar-files");
    const fs::path target = d.path() / "项目.json";
    f::write_atomic(target, "第一版\n");
    EXPECT_EQ(f::read_bytes(target), "第一版\n");
    ::chmod(target.c_str(), 0600);
    const std::string big(300000, 'x');
    f::write_atomic(target, big);
    EXPECT_EQ(f::read_bytes(target), big);
    // The rename puts a new file in the old one's place, so the 0600 set above stays only if
    // write_atomic carries the mode over.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    f::write_atomic(target, "");
    EXPECT_EQ(f::read_bytes(target), "");
    EXPECT_EQ(names(d), std::vector<std::string>{"项目.json"});
}

TEST(Files, FailedWriteKeepsTheOldFileAndCleansUp) {
    TempDir d("plinvar-files");
    // With no parent folder the write has to fail, and the listing at the end also shows that the
    // folder was not created.
    EXPECT_THROW(f::write_atomic(d.path() / "no-such-dir" / "a.txt", "x"), f::FileError);

    // Renaming over a non-empty folder fails after the data was written: the temporary must go.
    fs::create_directory(d.path() / "busy");
    std::ofstream(d.path() / "busy" / "inside") << "keep";
    try {
        f::write_atomic(d.path() / "busy", "new");
        FAIL() << "no error";
    } catch (const f::FileError& e) {
        EXPECT_NE(std::string(e.what()).find("busy"), std::string::npos) << e.what();
    }
    EXPECT_EQ(names(d), std::vector<std::string>{"busy"});
    EXPECT_EQ(f::read_bytes(d.path() / "busy" / "inside"), "keep");
}

TEST(Files, ReadingAndTemporaryNames) {
    TempDir d("plinvar-files");
    const fs::path p = d.path() / "t.txt";
    // The length is given because of the NUL: 3 mark bytes, a, 0xff, b, NUL and c make 8. The
    // literal is split since a hex escape takes every hex digit that follows, and \xff before b
    // would read as \xffb.
    std::ofstream(p, std::ios::binary) << std::string(
        "\xef\xbb\xbf"
        "a\xff"
        "b\0c",
        8);
    EXPECT_EQ(f::read_bytes(p), std::string("\xef\xbb\xbf"
                                            "a\xff"
                                            "b\0c",
                                            8));
    // Only the invalid 0xff changes: it becomes the three bytes of U+FFFD, so 8 bytes grow to 8 -
    // 1 + 3 = 10. The byte order mark and the NUL stay.
    EXPECT_EQ(f::read_text(p), std::string("\xef\xbb\xbf"
                                           "a\xef\xbf\xbd"
                                           "b\0c",
                                           10));

    for (const auto& missing : {d.path() / "missing.txt", d.path()})
        EXPECT_THROW(f::read_bytes(missing), f::FileError) << missing;
    EXPECT_THROW(f::read_text(d.path() / "missing.txt"), f::FileError);

    // Only a regular file with a byte in it counts as made.
    std::ofstream(d.path() / "empty");
    const std::pair<fs::path, bool> made[] = {
        {p, true}, {d.path() / "empty", false}, {d.path() / "missing.txt", false}, {d.path(), false}};
    for (const auto& [path, want] : made) EXPECT_EQ(f::is_nonempty_file(path), want) << path;

    std::set<fs::path> seen;
    for (int i = 0; i < 50; ++i) {
        const fs::path t = f::temp_sibling(d.path() / "out.mp4");
        EXPECT_EQ(t.parent_path(), d.path());
        EXPECT_EQ(t.extension(), ".mp4");  // tools that choose a format by name still can
        EXPECT_EQ(t.filename().string().front(), '.');
        EXPECT_TRUE(seen.insert(t).second) << t;
    }
}

TEST(Files, AtomicWriteTakesNamesUpToTheFileSystemLimit) {
    TempDir d("plinvar-files");
    std::string chinese;
    for (int i = 0; i < 84; ++i) chinese += "镜";  // 252 bytes
    // Both names are 255 bytes long (84 * 3 + 3 for the second), so a temporary named by adding to
    // the target's name would be too long to create. The second write covers replacing a file that
    // exists.
    for (const std::string& name : {std::string(255, 'n'), chinese + ".js"}) {
        const fs::path p = d.path() / name;
        f::write_atomic(p, "one");
        f::write_atomic(p, "two");
        EXPECT_EQ(f::read_bytes(p), "two") << name.size();
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 2);
}

TEST(Files, PartNamesAndStaleParts) {
    TempDir d("plinvar-files");
    const fs::path part = f::part_sibling(d.path() / (std::string(250, 'x') + ".mp4"));
    EXPECT_EQ(part.parent_path(), d.path());
    EXPECT_EQ(part.extension(), ".part");  // never a media suffix
    EXPECT_LT(part.filename().string().size(), 48u);

    // A process that has ended: its pid is free until reused.
    pid_t gone = ::fork();
    // _exit skips the exit handlers and buffered output the child copied from the test runner. The
    // wait matters as well: until it is reaped, an ended child still holds its pid.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string mine = ".plinvar-" + std::to_string(::getpid()) + "-1.part";
    const std::string dead = ".plinvar-" + std::to_string(gone) + "-1.part";
    const std::string alive = ".plinvar-1-1.part";  // init always runs
    // Both temporary forms: part_sibling's and temp_sibling's.
    const std::string dead_tmp = ".seg_003.tmp-" + std::to_string(gone) + "-2.mp4";
    const std::string alive_tmp = ".seg_003.tmp-1-2.mp4";
    // A file goes only if its name has a full temporary form and its pid belongs to no running
    // process. The x stands where the pid would be, so that name is kept.
    const std::vector<std::pair<std::string, bool>> names = {
        {mine, true},        {dead, false},
        {alive, true},       {dead_tmp, false},
        {alive_tmp, true},   {".plinvar-x-1.part", true},
        {"keep.part", true}, {"seg.tmp-" + std::to_string(gone) + "-2.mp4", true},  // no leading dot: a user's file
    };
    for (const auto& [n, kept] : names) std::ofstream(d.path() / n) << "x";
    f::remove_stale_parts(d.path());
    for (const auto& [n, kept] : names) EXPECT_EQ(fs::exists(d.path() / n), kept) << n;
    for (const auto& made : {f::part_sibling(d.path() / "v.mp4"), f::temp_sibling(d.path() / "v.mp4")})
        EXPECT_TRUE(f::is_temporary_name(made.filename().string())) << made;
}

TEST(Files, RemoveTreeLeavesWhatLinksPointTo) {
    TempDir d("plinvar-files");
    fs::create_directories(d.path() / "outside");
    std::ofstream(d.path() / "outside/keep.txt") << "x";
    fs::create_directories(d.path() / "tree/a/b");
    std::ofstream(d.path() / "tree/a/b/f.txt") << "x";
    // A removal that followed this link would empty the folder beside the tree; only the link
    // itself may go.
    fs::create_directory_symlink(d.path() / "outside", d.path() / "tree/a/link");
    f::remove_tree(d.path() / "tree");
    f::remove_tree(d.path() / "missing");  // nothing there: no error
    EXPECT_FALSE(fs::exists(d.path() / "tree"));
    EXPECT_TRUE(fs::exists(d.path() / "outside/keep.txt"));
}
