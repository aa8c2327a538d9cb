#include "app/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
using plinvar::testing::put_file;
using plinvar::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Both ways of opening: openat2, and the walk of O_NOFOLLOW opens.
class Beneath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        beneath::set_walk_only(GetParam());
        put_file(outside / "secret.txt", "SECRET");
        put_file(top / "a/b.txt", "B");
        fs::create_symlink(outside / "secret.txt", top / "link.txt");
        fs::create_symlink(outside.path(), top / "dirlink");
        fs::create_symlink(top / "a", top / "inner");  // stays inside, still a link
        dir = beneath::open_dir(top.path());
    }
    void TearDown() override { beneath::set_walk_only(false); }
    TempDir top{"beneath"};
    TempDir outside{"outside"};
    beneath::Fd dir;
};

}  // namespace

TEST_P(Beneath, OpensOnlyWithoutALinkOnTheWay) {
    struct Case {
        std::string rel;
        int flags;
        int err;
    };
    const std::vector<Case> cases = {
        {"a/b.txt", O_RDONLY, 0},         {"a//./b.txt", O_RDONLY, 0},        {"a", O_PATH | O_DIRECTORY, 0},
        {"link.txt", O_RDONLY, ELOOP},    {"link.txt", O_PATH, ELOOP},        {"dirlink/secret.txt", O_RDONLY, ELOOP},
        {"inner/b.txt", O_RDONLY, ELOOP}, {"a/b.txt/c", O_RDONLY, ENOTDIR},   {"a/none.txt", O_RDONLY, ENOENT},
        {"../x", O_RDONLY, EINVAL},       {"a/../a/b.txt", O_RDONLY, EINVAL}, {"/etc/passwd", O_RDONLY, EINVAL},
        {"", O_RDONLY, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        beneath::Fd f;
        EXPECT_EQ(beneath::open_at(dir.get(), c.rel, c.flags, f), c.err);
        EXPECT_EQ(static_cast<bool>(f), c.err == 0);
    }
    EXPECT_EQ(beneath::read_file(dir.get(), "a/b.txt", 10), "B");
    EXPECT_EQ(beneath::read_file(dir.get(), "a/b.txt", 0), std::nullopt) << "over the limit";
    EXPECT_EQ(beneath::read_file(dir.get(), "link.txt", 10), std::nullopt);
    // A folder reached by a path with a link in it is refused too.
    EXPECT_THROW(beneath::open_dir(top / "inner"), std::system_error);
    EXPECT_NO_THROW(beneath::open_dir(top / "inner", beneath::Reach::follow));
}

TEST_P(Beneath, WritesNeverLeaveTheFolder) {
    // A write over a link replaces the link; its target keeps its bytes.
    beneath::write_atomic(dir.get(), "link.txt", "NEW");
    EXPECT_EQ(files::read_bytes(outside / "secret.txt"), "SECRET");
    EXPECT_FALSE(fs::is_symlink(top / "link.txt"));
    EXPECT_EQ(files::read_bytes(top / "link.txt"), "NEW");

    // Folders are made level by level, never through a link.
    EXPECT_THROW(beneath::make_dirs(dir.get(), "dirlink/x/y"), std::system_error);
    EXPECT_FALSE(fs::exists(outside / "x"));
    const beneath::Fd made = beneath::make_dirs(dir.get(), "n/m");
    EXPECT_TRUE(fs::is_directory(top / "n/m"));
    beneath::write_atomic(made.get(), "f.txt", "F");
    EXPECT_EQ(files::read_bytes(top / "n/m/f.txt"), "F");

    // Removing a tree takes the links in it, never what they lead to.
    fs::create_symlink(outside.path(), top / "n/out");
    beneath::remove_tree_quietly(dir.get(), "n");
    beneath::remove_tree_quietly(dir.get(), "dirlink");
    EXPECT_FALSE(fs::exists(top / "n"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(top / "dirlink")));
    EXPECT_EQ(files::read_bytes(outside / "secret.txt"), "SECRET");
}

// The walk stays on the folder it was handed: renamed away and replaced by
// a link to an outside folder, it is still the one listed, and a link in it
// is listed as a link, never entered.
TEST_P(Beneath, WalkStaysOnTheOpenFolder) {
    put_file(outside / "CANARY.mp4", "C");
    const fs::path aside = top.path().string() + ".aside";
    fs::rename(top.path(), aside);
    fs::create_directory_symlink(outside.path(), top.path());
    std::map<std::string, char> seen;  // rel -> 'd'irectory, 'f'ile, 'l'ink
    for (const auto& w : beneath::walk(dir.get())) {
        std::string rel;
        for (const auto& p : w.parts) rel += (rel.empty() ? "" : "/") + p;
        seen[rel] = S_ISDIR(w.st.st_mode) ? 'd' : S_ISLNK(w.st.st_mode) ? 'l' : 'f';
    }
    fs::remove(top.path());
    fs::rename(aside, top.path());
    EXPECT_EQ(seen, (std::map<std::string, char>{
                        {"a", 'd'}, {"a/b.txt", 'f'}, {"dirlink", 'l'}, {"inner", 'l'}, {"link.txt", 'l'}}));
}

INSTANTIATE_TEST_SUITE_P(Ways, Beneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });
