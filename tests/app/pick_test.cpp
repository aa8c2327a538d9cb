/*
 * Runs the media picker against a fake desktop and temporary folders, and checks what lands on
 * disk, what is logged and which JSON comes back. The first tests take the name filter, the folder
 * listing and the copy of a single file on their own. The later ones run whole picks: a test puts
 * the user's answer in the fake's `chosen`, calls `pick::pick_into`, and compares the result with
 * `expected`. Tests that touch the disk make their own TempDir, so nothing carries over between
 * them; where one test picks twice, the second pick relies on the files the first left.
 */
#include "app/pick.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <type_traits>

#include "core/files.hpp"
#include "support/fake_desktop.hpp"
#include "support/temp_dir.hpp"

namespace plinvar {
namespace {

namespace fs = std::filesystem;
using testing::FakeDesktop;
using testing::put_file;
using testing::TempDir;

// The callback from log() captures `this`, so the Logged object has to stay alive and in place for
// as long as a pick may write to it.
struct Logged {
    std::vector<std::string> lines;
    say::Log log() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

// `bytes` counts only what was written, so a skipped file adds nothing to it. Keep the keys in
// this order: FolderWithoutMedia also compares the dumped text.
json::Value expected(bool cancelled, int added, int skipped, int bytes, const std::string& source) {
    json::Value r = json::Value::object();
    r["cancelled"] = cancelled;
    r["added"] = added;
    r["skipped"] = skipped;
    r["bytes"] = bytes;
    r["source"] = source;
    return r;
}

// Checked while compiling, so giving PickError another base stops the build instead of quietly
// changing which handler catches it.
static_assert(!std::is_base_of_v<std::runtime_error, pick::PickError>,
              "catching a service error must never swallow a pick error");

TEST(MediaName, ExtensionFromTheLastDot) {
    // Case is ignored and only the text after the last dot counts: "clip.mp4.txt" is a txt,
    // "clip.mp4." has an empty extension, and ".mp4" is a bare dot name with no extension at all.
    const std::vector<std::pair<std::string, bool>> cases{
        {"clip.mp4", true},      {"CLIP.MOV", true},
        {"photo.Jpg", true},     {"a.b.webm", true},
        {".mp4", false},         {"clip.mp4.", false},
        {"clip", false},         {"notes.txt", false},
        {"clip.mp4.txt", false}, {"00001.M2TS", true},
        {"rec.ts", true},        {"._GX010001.MP4", false},  // the companion a Mac writes beside a clip
    };
    for (const auto& [name, media] : cases) EXPECT_EQ(jobs::is_media_name(name), media) << name;
}

// Paths are ordered folder by folder, ignoring case. As plain text "a.mp4" would come before
// "a/x.mp4", because '.' sorts below '/', but the first part "a" is shorter than "a.mp4", so the
// folder's files come first. By raw bytes "B.mov" would lead the list; lower-cased, it falls
// between "a.mp4" and "c.mp4".
TEST(MediaUnder, OrderAndTests) {
    TempDir t;
    const fs::path root = t / "m";
    put_file(root / "B.mov", "b");
    put_file(root / "a.mp4", "a");
    put_file(root / "a" / "x.mp4", "x");
    put_file(root / "A" / "Y.JPG", "y");  // same lower-cased folder name: ordered by the lower-cased rest
    put_file(root / "_hidden" / ".z.png", "z");
    put_file(root / "._a.mp4", "companion");
    put_file(root / ".Trashes" / "501" / "deleted.mp4", "d");
    put_file(root / "notes.txt", "n");
    fs::create_directories(root / "folder.mp4");  // named like a video, but a folder
    put_file(t / "outside" / "o.mp4", "o");
    fs::create_directory_symlink(t / "outside", root / "linked");  // never descended into
    fs::create_symlink(root / "a.mp4", root / "c.mp4");            // a file link is a file

    std::vector<std::string> rels;
    for (const auto& f : jobs::media_under(root)) {
        EXPECT_EQ(f.path, root / f.rel);
        rels.push_back(f.rel.string());
    }
    EXPECT_EQ(rels, (std::vector<std::string>{"a/x.mp4", "A/Y.JPG", "a.mp4", "B.mov", "c.mp4"}));
}

// The copy makes and enters every folder below the target without
// following a link: a linked subfolder stops it, nothing lands outside.
TEST(Pick, CopyNeverGoesThroughALinkBelowTheTarget) {
    TempDir t;
    const fs::path into = t / "into";
    put_file(t / "src" / "v.mp4", "video");
    fs::create_directories(into);
    fs::create_directories(t / "outside");
    fs::create_directory_symlink(t / "outside", into / "sub");
    // In the first name the link is the file's direct parent; in the second a new folder would
    // have to be made behind it. The emptiness check below covers both, since a stray "deeper"
    // would show there too.
    for (const std::string rel : {"sub/v.mp4", "sub/deeper/v.mp4"}) {
        SCOPED_TRACE(rel);
        EXPECT_THROW(pick::copy_in(t / "src" / "v.mp4", rel, into),
                     pick::LinkInTheWay);  // named, as the route answers it
    }
    EXPECT_TRUE(fs::is_empty(t / "outside"));
    // A link where the file goes is replaced, its target untouched.
    put_file(t / "outside" / "kept.mp4", "other");
    fs::create_symlink(t / "outside" / "kept.mp4", into / "w.mp4");
    // "video" and "other" are both 5 bytes long. A size check that followed the link would find a
    // match and return 0, so the 5 shows that the link itself was judged and replaced.
    EXPECT_EQ(pick::copy_in(t / "src" / "v.mp4", "w.mp4", into), 5);
    EXPECT_EQ(files::read_bytes(t / "outside" / "kept.mp4"), "other");
    EXPECT_EQ(files::read_bytes(into / "w.mp4"), "video");
    EXPECT_EQ(pick::copy_in(t / "src" / "v.mp4", "a/b/v.mp4", into), 5);
    EXPECT_EQ(pick::copy_in(t / "src" / "v.mp4", "a/b/v.mp4", into), 0) << "same name and size: skipped";
}

TEST(Pick, CancelTouchesNothing) {
    for (const std::string kind : {"dir", "files"}) {
        TempDir t;
        // With `chosen` left empty the fake answers as a user who closed the dialog.
        FakeDesktop desk;
        Logged logged;
        // The target is two levels deep and neither exists, so even a parent folder made too early
        // would be noticed.
        const auto r = pick::pick_into(t / "into" / "deep", kind, logged.log(), &desk);
        EXPECT_EQ(r, expected(true, 0, 0, 0, "")) << kind;
        EXPECT_FALSE(fs::exists(t / "into")) << kind;
        EXPECT_TRUE(logged.lines.empty()) << kind;
        ASSERT_EQ(desk.calls().size(), 1u);
        EXPECT_EQ(desk.calls()[0].args, (std::vector<std::string>{kind == "dir" ? "folder" : "files",
                                                                  kind == "dir" ? "选择素材文件夹" : "选择素材文件"}));
    }
}

TEST(Pick, ChooserUnavailableAndNotAFolder) {
    TempDir t;
    FakeDesktop desk;
    desk.chooser_unavailable = true;
    try {
        pick::pick_into(t / "into", "files", {}, &desk);
        FAIL() << "no error";
    } catch (const pick::PickError& e) {
        EXPECT_STREQ(e.what(), "这台机器上打不开系统对话框：没有图形界面");
    }
    // The dialog comes before the target folder is made, so a failure to open it leaves no folder
    // behind.
    EXPECT_FALSE(fs::exists(t / "into"));

    desk.chooser_unavailable = false;
    // A path typed by hand may not exist and may end in slashes; the message names it without
    // them.
    desk.chosen = {(t / "typed name//").string()};
    try {
        pick::pick_into(t / "into", "dir", {}, &desk);
        FAIL() << "no error";
    } catch (const pick::PickError& e) {
        EXPECT_EQ(std::string(e.what()), "不是一个文件夹：" + (t / "typed name").string());
    }
    // Here the target does exist: it is made once there is an answer, before the chosen path is
    // found not to be a folder.
    EXPECT_TRUE(fs::is_directory(t / "into"));
}

TEST(Pick, FolderWithoutMedia) {
    TempDir t;
    put_file(t / "docs" / "readme.txt", "text");
    put_file(t / "docs" / "sub" / "clip.mp4.", "x");
    FakeDesktop desk;
    desk.chosen = {(t / "docs").string() + "/"};
    Logged logged;
    const auto r = pick::pick_into(t / "into", "dir", logged.log(), &desk);
    // The source comes back without the trailing slash in this case, whereas a pick that finds
    // media returns the path exactly as chosen.
    json::Value want = expected(false, 0, 0, 0, (t / "docs").string());
    want["note"] = "这个文件夹里没有视频或图片";
    EXPECT_EQ(r, want);
    EXPECT_EQ(r.dump(), want.dump());  // key order
    EXPECT_TRUE(logged.lines.empty());
    EXPECT_TRUE(fs::is_directory(t / "into"));
}

TEST(Pick, FolderCopiedInOrderThenSkippedOnSecondPick) {
    TempDir t;
    const fs::path src = t / "shoot";
    put_file(src / "a" / "x.mp4", "xx");
    put_file(src / "a.mp4", "aaa");
    put_file(src / "B.mov", "bbbb");
    put_file(src / "notes.txt", "n");
    FakeDesktop desk;
    desk.chosen = {src.string() + "/"};
    const fs::path into = t / "input_assets";

    Logged first;
    // 2 + 3 + 4 = 9 bytes. The chosen path ends in a slash, which leaves its last path component
    // empty, yet the heading must still name "shoot".
    EXPECT_EQ(pick::pick_into(into, "dir", first.log(), &desk), expected(false, 3, 0, 9, src.string() + "/"));
    EXPECT_EQ(first.lines, (std::vector<std::string>{"  从「shoot」拷 3 个素材进来…", "    + a/x.mp4", "    + a.mp4",
                                                     "    + B.mov"}));
    EXPECT_EQ(files::read_bytes(into / "a" / "x.mp4"), "xx");
    // The contents go straight into the target, with no folder named after the chosen one.
    EXPECT_FALSE(fs::exists(into / "shoot"));
    EXPECT_FALSE(fs::exists(into / "notes.txt"));

    Logged second;
    // The heading still counts all 3 media files found, but skipped files get no line of their
    // own.
    EXPECT_EQ(pick::pick_into(into, "dir", second.log(), &desk), expected(false, 0, 3, 0, src.string() + "/"));
    EXPECT_EQ(second.lines, (std::vector<std::string>{"  从「shoot」拷 3 个素材进来…"}));
    // No name containing ".part" may remain in the target, neither from the copies nor from the
    // skipped second round.
    for (const auto& e : fs::recursive_directory_iterator(into))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

TEST(Pick, FlatFilePickSkipsDocuments) {
    TempDir t;
    put_file(t / "d1" / "one.mp4", "1");
    put_file(t / "d2" / "two.MOV", "22");
    put_file(t / "d1" / "sub" / "three.png", "333");
    put_file(t / "d1" / "brief.docx", "doc");
    FakeDesktop desk;
    // Lines follow the order chosen, not the alphabet: two.MOV is logged before three.png.
    desk.chosen = {(t / "d1" / "one.mp4").string(), (t / "d1" / "brief.docx").string(), (t / "d2" / "two.MOV").string(),
                   (t / "d1" / "sub" / "three.png").string()};
    Logged logged;
    const fs::path into = t / "in";
    // The document counts as skipped and is included in the heading's 4, unlike in a folder pick,
    // where notes.txt is not counted. Bytes are 1 + 2 + 3 = 6, and the source is the folder of the
    // first file.
    EXPECT_EQ(pick::pick_into(into, "files", logged.log(), &desk), expected(false, 3, 1, 6, (t / "d1").string()));
    EXPECT_EQ(logged.lines,
              (std::vector<std::string>{"  拷 4 个素材进来…", "    + one.mp4", "    + two.MOV", "    + three.png"}));
    EXPECT_TRUE(fs::exists(into / "three.png"));
    EXPECT_FALSE(fs::exists(into / "brief.docx"));
}

TEST(Pick, ZeroLengthAndReplacedFiles) {
    TempDir t;
    const fs::path src = t / "src";
    put_file(src / "empty.mp4", "");
    put_file(src / "clip.mp4", "new bytes");
    put_file(src / "same.mp4", "abc");
    ::chmod((src / "clip.mp4").c_str(), 0640);
    const fs::path into = t / "in";
    put_file(into / "empty.mp4", "stale");  // replaced by the empty source
    put_file(into / "clip.mp4", "old");     // other size: replaced
    put_file(into / "same.mp4", "xyz");     // same size: left alone
    // The old target is frozen into a running job's work folder by a hard link.
    fs::create_directories(t / "work" / "_src");
    // Both names share one file on disk. Writing into the old target would change the job's copy
    // too, so the new bytes must arrive as a new file that takes over the name.
    fs::create_hard_link(into / "clip.mp4", t / "work" / "_src" / "clip.mp4");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(src / "clip.mp4", old_time);

    FakeDesktop desk;
    desk.chosen = {src.string()};
    Logged logged;
    // Only clip.mp4 counts as added, with 9 bytes. empty.mp4 is replaced and logged, but as it
    // brings 0 bytes it is counted as skipped together with same.mp4.
    EXPECT_EQ(pick::pick_into(into, "dir", logged.log(), &desk), expected(false, 1, 2, 9, src.string()));
    EXPECT_EQ(logged.lines,
              (std::vector<std::string>{"  从「src」拷 3 个素材进来…", "    + clip.mp4", "    + empty.mp4"}));
    EXPECT_EQ(files::read_bytes(into / "clip.mp4"), "new bytes");
    EXPECT_EQ(files::read_bytes(into / "empty.mp4"), "");
    EXPECT_EQ(files::read_bytes(into / "same.mp4"), "xyz");
    EXPECT_EQ(files::read_bytes(t / "work" / "_src" / "clip.mp4"), "old");
    // The source is dated 48 hours back, so a recent time shows that the copy does not inherit it.
    // The permission bits, in contrast, are carried over.
    EXPECT_GT(fs::last_write_time(into / "clip.mp4"), fs::file_time_type::clock::now() - std::chrono::minutes(5));
    struct stat st {};
    ASSERT_EQ(::stat((into / "clip.mp4").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // An empty file already in place is skipped without a line.
    Logged again;
    EXPECT_EQ(pick::pick_into(into, "dir", again.log(), &desk), expected(false, 0, 3, 0, src.string()));
    EXPECT_EQ(again.lines.size(), 1u);
}

TEST(Pick, TargetInsideChosenFolderIsCopiedOnceDeeper) {
    TempDir t;
    const fs::path root = t / "root";
    const fs::path into = root / "in";
    put_file(into / "x.mp4", "x");
    put_file(root / "y.mp4", "yy");
    FakeDesktop desk;
    desk.chosen = {root.string()};
    // The file already in the target is itself a source and lands at in/in/x.mp4: 1 + 2 = 3 bytes.
    // Copies made during the pick must not be found again as sources, or in/in/in would appear.
    // The log is left empty here, so picking has to work without one.
    EXPECT_EQ(pick::pick_into(into, "dir", {}, &desk), expected(false, 2, 0, 3, root.string()));
    EXPECT_EQ(files::read_bytes(into / "in" / "x.mp4"), "x");
    EXPECT_EQ(files::read_bytes(into / "y.mp4"), "yy");
    EXPECT_FALSE(fs::exists(into / "in" / "in"));
}

}  // namespace
}  // namespace plinvar
