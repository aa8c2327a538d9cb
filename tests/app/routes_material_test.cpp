/*
 * Drives the material routes of a live server over raw HTTP requests and checks both the answers
 * and what is left on disk. The requests cover listing, upload, reset, picking and the preflight
 * check. A shared fixture swaps in a movable clock and clears the picker, the checker and the
 * preflight cache; tests then install their own callbacks, which run inside the server while the
 * test waits for its answer. Those hooks live outside the fixture, so they are set before the
 * first request and cleared again at teardown. Several tests put links in the folders or exchange
 * them during a request, to show which file is really read or written.
 */
#include <fcntl.h>
#include <stdio.h>

#include <atomic>

#include "app/pick.hpp"
#include "app/state.hpp"
#include "core/files.hpp"
#include "core/progress.hpp"
#include "hostile_names.hpp"
#include "media/ffmpeg_paths.hpp"
#include "route_fixture.hpp"
#include "support/fake_desktop.hpp"
#include "support/media_gen.hpp"
#include "understanding/preflight.hpp"

using namespace plinvar;
using namespace plinvar::testing::rt;
using plinvar::testing::hostile_names;
using plinvar::testing::percent;
using plinvar::testing::TempDir;
using plinvar::testing::tree_state;
using J = json::Value;

namespace {

// The base server comes up first and goes down last, so the hooks are set and cleared while it
// exists. A derived test only replaces the hooks it needs and relies on the teardown to drop them.
class Material : public RouteServer {
protected:
    void SetUp() override {
        RouteServer::SetUp();
        // The callback holds this fixture's address. It must be cleared before the fixture is
        // destroyed, or a later request would read a dead clock.
        routes::set_clock([this] { return clock.load(); });
        routes::set_picker({});
        routes::set_checker({});
        // Cached answers outlive a test, so a leftover entry could answer a preflight here without
        // the test's checker being called.
        routes::clear_preflight_cache();
    }
    void TearDown() override {
        routes::set_clock({});
        routes::set_picker({});
        routes::set_checker({});
        routes::clear_preflight_cache();
        RouteServer::TearDown();
    }
    fs::path in() const { return ws.input(); }
    std::vector<std::string> names(const J& listing) {
        std::vector<std::string> out;
        for (const auto& f : listing["files"]) out.push_back(f["name"]);
        return out;
    }
    // The name goes into the header as given, so a caller with blanks, slashes or non-ASCII bytes
    // has to percent-encode it first. Text in extra lands between two headers and must end in its
    // own CRLF, as in "X-Mode: dub\r\n".
    std::string upload(const std::string& name, const std::string& data, const std::string& extra = "") {
        return raw(port, "PUT /api/upload HTTP/1.1\r\nX-Filename: " + name + "\r\n" + extra +
                             "Content-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data);
    }
    // Seconds. Atomic because the test moves it while the server may read it from another thread.
    std::atomic<double> clock{1.7e9};
};

}  // namespace

TEST_F(Material, ListingOrderSkipsAndFolders) {
    // Sixteen names go in and nine come out. Names starting with a dot and whatever lies below a
    // folder starting with "_" drop out, while "_x.mp4" stays because the underscore rule is about
    // folders, not files.
    for (const char* n :
         {"a b.mp4", "a/b.mp4", "B.mp4", "a.mp4", "_cache/x.mp4", "a/_old/y.mp4", "_x.mp4", ".seen.json",
          "a/.seen.json", ".hidden", "Photo.JPG", "notes.txt", ".png", "B/c/d.mov", ".~upload-1234.part", "a/c.webp"})
        put_file(in() / n, "12345");
    fs::create_directories(in() / "empty_dir");
    const J l = get_json("/api/material");
    // Order goes by path piece and ignores case: the piece "a" comes before "a b.mp4", so the
    // files in folder a precede it, although a blank sorts before a slash in plain byte order. "_"
    // comes before the letters because they are compared in lower case.
    EXPECT_EQ(names(l), (std::vector<std::string>{"_x.mp4", "a/b.mp4", "a/c.webp", "a b.mp4", "a.mp4", "B/c/d.mov",
                                                  "B.mp4", "notes.txt", "Photo.JPG"}));
    EXPECT_EQ(l["count"], 9);
    // Only top folders that hold a listed file appear: "B/c/d.mov" gives B alone, and neither
    // empty_dir nor _cache is named. Unlike the files, the folders come in byte order, capitals
    // first.
    EXPECT_EQ(l["folders"], (J{"B", "a"}));
    std::map<std::string, bool> image;
    for (const auto& f : l["files"]) image[f["name"]] = f["image"];
    EXPECT_TRUE(image["Photo.JPG"]);
    EXPECT_TRUE(image["a/c.webp"]);
    EXPECT_FALSE(image["notes.txt"]);
    const J first = l["files"][0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    // The order of the keys is part of the answer, so this depends on the JSON type keeping
    // insertion order. Sorted keys would put age_min first.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "bytes", "mtime", "image", "age_min"}));
    EXPECT_EQ(first["bytes"], 5);
}

TEST_F(Material, ModesAndMissingFolders) {
    put_file(ws.dub_input() / "d.mp4", "d");
    put_file(in() / "m.mp4", "m");
    struct Case {
        std::string query, name;
    };
    // Only the exact value "dub" selects the dubbing folder. Other case, an empty value or a
    // trailing plus falls back to the ordinary material folder instead of being refused.
    for (const auto& c : std::vector<Case>{{"?mode=dub", "d.mp4"},
                                           {"?mode=DUB", "m.mp4"},
                                           {"?mode=", "m.mp4"},
                                           {"", "m.mp4"},
                                           {"?mode=dub+", "m.mp4"}}) {
        EXPECT_EQ(names(get_json("/api/material" + c.query)), std::vector<std::string>{c.name}) << c.query;
    }
    // Listing a missing folder gives an empty answer and must not create the folder as a side
    // effect.
    fs::remove_all(ws.dub_input());
    EXPECT_EQ(body_of(get("/api/material?mode=dub")), R"({"files": [], "count": 0, "folders": []})");
    EXPECT_FALSE(fs::exists(ws.dub_input()));
}

TEST_F(Material, ArrivalAges) {
    put_file(in() / "a.mp4", "1");
    // Age counts from the listing that first met the file, not from its mtime: the file is written
    // in real time while the clock stands at a fixed value. This first request therefore also
    // records the arrival, and the later steps depend on it.
    EXPECT_EQ(get_json("/api/material")["files"][0]["age_min"], 0);
    clock = clock + 90;
    // Whole minutes, rounded down: 90 seconds give 1.
    EXPECT_EQ(get_json("/api/material")["files"][0]["age_min"], 1);
    put_file(in() / "a.mp4", "22");  // another size: arrived anew
    EXPECT_EQ(get_json("/api/material")["files"][0]["age_min"], 0);
    // 59 seconds after the new arrival is still 0. Had the changed size not restarted the count,
    // 90 + 59 = 149 seconds would show 2.
    clock = clock + 59;
    EXPECT_EQ(get_json("/api/material")["files"][0]["age_min"], 0);
}

TEST_F(Material, ResetEmptiesTheFolderWithoutFollowingLinks) {
    TempDir outside{"outside"};
    put_file(outside / "keep.mp4", "K");
    put_file(outside / "dir/keep2.mp4", "K");
    put_file(in() / "a.mp4", "1");
    // The index and the _cache folder are hidden from the listing, yet a reset has to remove them
    // too, since the folder must end up empty.
    put_file(in() / ".seen.json", "{}");
    put_file(in() / "_cache/x.mp4", "1");
    put_file(in() / "sub/deep/y.mp4", "1");
    // One link to a file and one to a folder: the reset must remove the links themselves.
    // Following the second while deleting would take keep2.mp4 with it.
    fs::create_symlink(outside / "keep.mp4", in() / "link.mp4");
    fs::create_symlink(outside / "dir", in() / "linkdir");
    put_file(ws.dub_input() / "d.mp4", "d");

    // A finished job is reset; the dub folder stays.
    rec.hold();
    ASSERT_EQ(body_of(post("/api/run")), R"({"ok": true})");
    rec.release();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(body_of(post("/api/reset", "{}")), R"({"ok": true})");
    EXPECT_TRUE(fs::is_directory(in()));
    EXPECT_TRUE(fs::is_empty(in()));
    // With no job running, a reset also clears the finished one, so its state goes back to idle.
    EXPECT_EQ(job::JOB.state(), "idle");
    EXPECT_EQ(files::read_text(outside / "keep.mp4"), "K");
    EXPECT_EQ(files::read_text(outside / "dir/keep2.mp4"), "K");
    EXPECT_TRUE(fs::exists(ws.dub_input() / "d.mp4"));

    // During a job: the job goes on untouched, the dub folder is emptied.
    rec.hold();
    // The job is held so that it is still running when the reset arrives. It has to be released
    // before waiting for idle, or the wait could not succeed.
    ASSERT_EQ(body_of(post("/api/analyze")), R"({"ok": true})");
    const J before = get_json("/api/status");
    EXPECT_EQ(body_of(post("/api/reset", R"({"mode": "dub"})")), R"({"ok": true})");
    EXPECT_TRUE(fs::is_empty(ws.dub_input()));
    const J after = get_json("/api/status");
    EXPECT_EQ(after["state"], "running");
    EXPECT_EQ(after["kind"], "analyze");
    rec.release();
    ASSERT_TRUE(wait_idle());

    // A missing folder is not created.
    fs::remove_all(in());
    EXPECT_EQ(body_of(post("/api/reset")), R"({"ok": true})");
    EXPECT_FALSE(fs::exists(in()));
}

// Folders the user linked elsewhere before the start (footage on another
// disk) are read as they are, announced at start, and never written or
// emptied by the page.
TEST_F(Material, FoldersLinkedAtStartAreReadNeverWritten) {
    TempDir footage{"footage"};
    TempDir videos{"videos"};
    put_file(footage / "clip.mp4", "C");
    put_file(footage / "sub/b.mp4", "B");
    put_file(videos / "v.mp4", "V");
    // The real folders must go first, since a link cannot be created under a name already taken.
    fs::remove_all(in());
    fs::remove_all(ws.output());
    fs::create_directory_symlink(footage.path(), in());
    fs::create_directory_symlink(videos.path(), ws.output());
    TempDir previews{"previews"};
    put_file(previews / "colin_en.mp3", "EN");
    fs::create_directory_symlink(previews.path(), prog / "voice_previews");
    // What counts as linked at start is settled when the server comes up, so the restart follows
    // once all three links are in place.
    restart();
    // Taken after the restart and before the first request, so that anything a route writes into
    // the linked folder shows up as a difference.
    const auto before = tree_state(footage.path(), {});

    EXPECT_EQ(names(get_json("/api/material")), (std::vector<std::string>{"clip.mp4", "sub/b.mp4"}));
    EXPECT_EQ(get_json("/api/outputs")["count"], 1);
    EXPECT_EQ(body_of(get("/api/output?name=v.mp4")), "V");
    // Upload, reset and pick are the routes that would change the folder. Each is refused with 409
    // and a text saying that the folder lies outside the workspace.
    for (const auto& a : {upload("x.mp4", "X"), post("/api/reset", "{}"), post("/api/pick", "{}")}) {
        EXPECT_EQ(status_of(a), 409) << a;
        EXPECT_NE(body_of(a).find("工作区外面"), std::string::npos) << a;
    }
    EXPECT_EQ(tree_state(footage.path(), {}), before) << "nothing written, not even the arrival index";
    // The dubbing folder stays the workspace's own and takes uploads.
    EXPECT_EQ(status_of(upload("d.mp4", "D", "X-Mode: dub\r\n")), 200);

    EXPECT_EQ(body_of(get("/voice_sample/colin_en.mp3")), "EN");

    // One note per linked folder, in the order material, output, voice previews. The dubbing
    // folder is not linked and adds none. The size is asserted first because the lines below index
    // into the list.
    const auto notes = server::folder_notes(srv->context());
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_NE(notes[0].find(footage.path().string()), std::string::npos) << notes[0];
    EXPECT_NE(notes[1].find(videos.path().string()), std::string::npos) << notes[1];
    EXPECT_NE(notes[2].find(previews.path().string()), std::string::npos) << notes[2];
    // Each says whose folder it leads out of.
    EXPECT_NE(notes[1].find("指向工作区外面的"), std::string::npos) << notes[1];
    EXPECT_NE(notes[2].find("指向程序文件夹外面的"), std::string::npos) << notes[2];
}

TEST_F(Material, ClaimsRacingResetsNeverLoseARunningJob) {
    routes::JobBodies quick;
    std::atomic<int> started{0}, lost{0};
    // Stands in for the real run body. It goes through the same job frame, so the claim, the
    // running state and the close are real, while the work itself is only a watch on the slot.
    quick.run = [&](const fs::path&, const fs::path&, const J&, const fs::path&, const fs::path&) {
        job::run_frame(job::JOB, job::Frame{.work = {}, .clear_analysis = false, .closing = "完成"}, [&] {
            ++started;
            // While the body runs, the slot must say so.
            for (int i = 0; i < 20; ++i) {
                // Each body looks 20 times at 200 microsecond steps, so it holds the slot for at
                // least 4 ms, time enough for a reset from the other thread to land in the middle.
                if (job::JOB.state() != "running") ++lost;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    };
    routes::set_job_bodies(quick);
    std::atomic<bool> stop{false};
    std::thread resets([&] {
        while (!stop) post("/api/reset");
    });
    // The answer to a run request is not checked, since it competes with the resets. The count of
    // started bodies below proves that the loop did exercise the race.
    for (int i = 0; i < 40; ++i) {
        post("/api/run");
        wait_idle();
    }
    stop = true;
    // The thread has to be joined before the test returns: it uses stop by reference, and
    // destroying a joinable std::thread ends the program.
    resets.join();
    EXPECT_GT(started.load(), 0);
    EXPECT_EQ(lost.load(), 0);
}

TEST_F(Material, PickThroughTheChooser) {
    struct Seen {
        fs::path into;
        std::string kind;
    };
    std::vector<Seen> seen;
    // Replaces the system dialog. It notes where it was sent and returns a fixed result, which the
    // route must pass on unchanged, keys in the same order.
    routes::set_picker([&](const fs::path& into, const std::string& kind, const say::Log& log) {
        seen.push_back({fs::canonical(into), kind});  // the folder it is handed, open or by name
        log("  拷 1 个素材进来…");
        return J{{"cancelled", false}, {"added", 1}, {"skipped", 0}, {"bytes", 3}, {"source", "/s"}};
    });
    struct Case {
        std::string body, kind;
        fs::path into;
    };
    // Only the exact word "files" asks for files; "FILES", a missing kind or an empty body means a
    // folder. The mode independently chooses which folder receives the copy.
    const std::vector<Case> cases = {
        {R"({"kind": "files"})", "files", in()},
        {R"({"kind": "FILES"})", "dir", in()},
        {R"({"kind": "dir"})", "dir", in()},
        {"", "dir", in()},
        {R"({"mode": "dub", "kind": "files"})", "files", ws.dub_input()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto a = post("/api/pick", c.body);
        EXPECT_EQ(status_of(a), 200);
        EXPECT_EQ(body_of(a), R"({"cancelled": false, "added": 1, "skipped": 0, "bytes": 3, "source": "/s"})");
        // An ASSERT, because back() on an empty vector is undefined if the picker was never
        // called.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().kind, c.kind);
        EXPECT_EQ(seen.back().into, fs::canonical(c.into));
    }
    // What the picker logs reaches the page through the job status log, even though no job was
    // started.
    EXPECT_EQ(get_json("/api/status")["log"].back(), "  拷 1 个素材进来…");
    // Valid JSON that is not an object gets no answer at all: the reply read back is empty, not an
    // error status.
    EXPECT_EQ(post("/api/pick", "[1]"), "");
    // A dialog that cannot open is reported as 503 with the message passed through, and the
    // fallback flag set so that the page can tell it from other errors.
    routes::set_picker([](const fs::path&, const std::string&, const say::Log&) -> J {
        throw pick::PickError("这台机器上打不开系统对话框：没有 zenity");
    });
    const auto a = post("/api/pick", "{}");
    EXPECT_EQ(status_of(a), 503);
    EXPECT_EQ(body_of(a), R"({"error": "这台机器上打不开系统对话框：没有 zenity", "fallback": true})");
}

TEST_F(Material, UploadChecksInOrder) {
    const std::string missing = R"({"error": "缺少 X-Filename"})";
    // One raw request per row, so that a header can be left out or malformed, which the upload
    // helper cannot do.
    struct Case {
        std::string head;  // headers after the request line
        std::string body;
        int status;
        std::string answer;
        std::string stored;  // relative to the material folder, "" when none
    };
    // A missing length counts as 0, "3 GiB" is not read as 3, and 2147483649, one byte above 2
    // GiB, is refused. Names are percent-decoded but a plus stays a plus, and backslashes become
    // slashes. Pieces lose outer blanks and trailing dots, so " a / ./b.mp4 " is stored as
    // a/b.mp4: a lone dot drops out, while ". ." is refused like "..". Eight pieces are accepted,
    // nine are not. Rows share one folder, so a/b.mp4 is written twice and the second body wins.
    const std::vector<Case> cases = {
        {"X-Filename: %20%20\r\nContent-Length: 3\r\n", "abc", 400, missing, ""},
        {"Content-Length: 3\r\n", "abc", 400, missing, ""},
        {"X-Filename: a.mp4\r\n", "", 400, R"({"error": "文件大小非法：0"})", ""},
        {"X-Filename: a.mp4\r\nContent-Length: -5\r\n", "", 400, R"({"error": "文件大小非法：-5"})", ""},
        {"X-Filename: a.mp4\r\nContent-Length: 2147483649\r\n", "", 400, R"({"error": "文件大小非法：2147483649"})",
         ""},
        {"X-Filename: a.mp4\r\nContent-Length: 3 GiB\r\n", "", 400, R"({"error": "Content-Length 不对"})", ""},
        {"X-Filename: ..%2Fx.mp4\r\nContent-Length: 3\r\n", "abc", 400, R"({"error": "路径不合法：../x.mp4"})", ""},
        {"X-Filename: %2Fx.mp4\r\nContent-Length: 3\r\n", "abc", 400, R"({"error": "路径不合法：/x.mp4"})", ""},
        {"X-Filename: C%3A%5Cx.mp4\r\nContent-Length: 3\r\n", "abc", 400, R"({"error": "路径不合法：C:\\x.mp4"})", ""},
        // Whatever a Linux name may hold is kept as it is.
        {"X-Filename: a%3Fb.mp4\r\nContent-Length: 3\r\n", "abc", 200, R"({"ok": true, "name": "a?b.mp4", "bytes": 3})",
         "a?b.mp4"},
        {"X-Filename: 2024-06-01%2012%3A30%3A05.mp4\r\nContent-Length: 1\r\n", "t", 200,
         R"({"ok": true, "name": "2024-06-01 12:30:05.mp4", "bytes": 1})", "2024-06-01 12:30:05.mp4"},
        {"X-Filename: %3Ca%3E%7C%22b%22*.mp4\r\nContent-Length: 1\r\n", "q", 200,
         R"({"ok": true, "name": "<a>|\"b\"*.mp4", "bytes": 1})", "<a>|\"b\"*.mp4"},
        // Names the system keeps for itself.
        {"X-Filename: .seen.json\r\nContent-Length: 2\r\n", "{}", 400,
         R"({"error": "「.seen.json」是系统自用的文件名，改个名字再传"})", ""},
        {"X-Filename: a/.~upload-1.part\r\nContent-Length: 1\r\n", "p", 400,
         R"({"error": "「.~upload-1.part」是系统自用的文件名，改个名字再传"})", ""},
        {"X-Filename: a/_b/c.mp4\r\nContent-Length: 1\r\n", "u", 400,
         R"({"error": "文件夹「_b」以 _ 开头，是系统自用的，改个名字再传"})", ""},
        {"X-Filename: 1/2/3/4/5/6/7/8/9.mp4\r\nContent-Length: 3\r\n", "abc", 400,
         R"({"error": "路径不合法：1/2/3/4/5/6/7/8/9.mp4"})", ""},
        {"X-Filename: 1/2/3/4/5/6/7/8.mp4\r\nContent-Length: 3\r\n", "abc", 200,
         R"({"ok": true, "name": "1/2/3/4/5/6/7/8.mp4", "bytes": 3})", "1/2/3/4/5/6/7/8.mp4"},
        {"X-Filename: a%5Cb.mp4\r\nContent-Length: 3\r\n", "abc", 200, R"({"ok": true, "name": "a/b.mp4", "bytes": 3})",
         "a/b.mp4"},
        {"X-Filename: %20a%20/%20./b.mp4%20\r\nContent-Length: 2\r\n", "xy", 200,
         R"({"ok": true, "name": "a/b.mp4", "bytes": 2})", "a/b.mp4"},
        {"X-Filename: clip.mp4.\r\nContent-Length: 1\r\n", "c", 200, R"({"ok": true, "name": "clip.mp4", "bytes": 1})",
         "clip.mp4"},
        {"X-Filename: %E8%A7%86%E9%A2%91+1.mp4\r\nContent-Length: 1\r\n", "v", 200,
         R"({"ok": true, "name": "视频+1.mp4", "bytes": 1})", "视频+1.mp4"},
        {"X-Filename: _x/a.mp4\r\nContent-Length: 1\r\n", "u", 400,
         R"({"error": "文件夹「_x」以 _ 开头，是系统自用的，改个名字再传"})", ""},
        {"X-Filename: _y.mp4\r\nContent-Length: 1\r\n", "u", 200, R"({"ok": true, "name": "_y.mp4", "bytes": 1})",
         "_y.mp4"},
        // A piece of dots and blanks trims to nothing: refused like "..".
        {"X-Filename: .%20./c1.mp4\r\nContent-Length: 1\r\n", "d", 400, R"({"error": "路径不合法：. ./c1.mp4"})", ""},
        {"X-Filename: a/.%20./c4.mp4\r\nContent-Length: 1\r\n", "d", 400, R"({"error": "路径不合法：a/. ./c4.mp4"})",
         ""},
        {"X-Filename: b/%20.%20/c5.mp4\r\nContent-Length: 1\r\n", "d", 200,
         R"({"ok": true, "name": "b/c5.mp4", "bytes": 1})", "b/c5.mp4"},
        {"X-Filename: .%20.%20./c6.mp4\r\nContent-Length: 1\r\n", "d", 400, R"({"error": "路径不合法：. . ./c6.mp4"})",
         ""},
        // What a Mac leaves beside the clips is passed over: answered, never stored.
        {"X-Filename: card/._GX01.MP4\r\nContent-Length: 1\r\n", "m", 200,
         R"({"ok": true, "name": "card/._GX01.MP4", "bytes": 0, "skipped": true})", ""},
        {"X-Filename: .Trashes/501/gone.mp4\r\nContent-Length: 1\r\n", "m", 200,
         R"({"ok": true, "name": ".Trashes/501/gone.mp4", "bytes": 0, "skipped": true})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        // The query string must not keep the route from matching, while a longer path or a
        // trailing slash, tried after the loop, is a different path and gives 404.
        const auto a = raw(port, "PUT /api/upload?q=1 HTTP/1.1\r\n" + c.head + "\r\n" + c.body);
        EXPECT_EQ(status_of(a), c.status);
        EXPECT_EQ(body_of(a), c.answer);
        // Read back at once, inside the loop, because a later row may replace the same file.
        if (!c.stored.empty()) {
            EXPECT_EQ(files::read_text(in() / c.stored), c.body);
        }
    }
    EXPECT_FALSE(fs::exists(in() / "card")) << "a hidden upload leaves nothing, not even its folder";
    EXPECT_FALSE(fs::exists(in() / ".Trashes"));
    EXPECT_EQ(status_of(raw(port, "PUT /api/uploads HTTP/1.1\r\nX-Filename: a\r\nContent-Length: 1\r\n\r\na")), 404);
    EXPECT_EQ(status_of(raw(port, "PUT /api/upload/ HTTP/1.1\r\nX-Filename: a\r\nContent-Length: 1\r\n\r\na")), 404);
    // A request the browser marks as coming from another site is refused although its name and
    // size are fine, and nothing is stored.
    EXPECT_EQ(status_of(upload("x.mp4", "1", "Sec-Fetch-Site: cross-site\r\n")), 403);
    EXPECT_FALSE(fs::exists(in() / "x.mp4"));
    // The listing never shows what lies under "_x", nor temporary files.
    for (const auto& n : names(get_json("/api/material"))) EXPECT_EQ(n.find("_x"), std::string::npos);
}

TEST_F(Material, UploadReplacesOnlyWhenComplete) {
    // Refused sizes are answered at once, without waiting for the body.
    const int fd = connect_to(port);
    // Announces 3 GiB (3221225472 bytes) and sends none of them. A server that waited for the body
    // before checking the size would leave the recv below blocked.
    const std::string head = "PUT /api/upload HTTP/1.1\r\nX-Filename: big.mp4\r\nContent-Length: 3221225472\r\n\r\n";
    ::send(fd, head.data(), head.size(), 0);
    char buf[512];
    // One read is enough here, since only the status line is looked at.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(status_of(std::string(buf, static_cast<size_t>(n))), 400);

    EXPECT_EQ(status_of(upload("clip.mp4", "OLD")), 200);
    // A frozen copy of the material shares the file.
    fs::create_directories(ws.work() / "_src");
    // Both names now share one inode. Writing the new upload into the existing file would change
    // the copy too, so the upload has to build a separate file and then move it over the name.
    fs::create_hard_link(in() / "clip.mp4", ws.work() / "_src" / "clip.mp4");
    // 10 announced, 4 sent, sending side closed.
    const auto a =
        raw(port, "PUT /api/upload HTTP/1.1\r\nX-Filename: clip.mp4\r\nContent-Length: 10\r\n\r\nNEW!", true);
    EXPECT_EQ(body_of(a), R"({"error": "上传中断"})");
    // The four bytes that did arrive never reach the final name, so an interrupted upload leaves
    // the earlier clip whole.
    EXPECT_EQ(files::read_text(in() / "clip.mp4"), "OLD");
    // A complete replacement takes the name; the frozen copy keeps its bytes.
    EXPECT_EQ(body_of(upload("clip.mp4", "NEWER")), R"({"ok": true, "name": "clip.mp4", "bytes": 5})");
    EXPECT_EQ(files::read_text(in() / "clip.mp4"), "NEWER");
    EXPECT_EQ(files::read_text(ws.work() / "_src" / "clip.mp4"), "OLD");
    // Looks after one interrupted and two completed uploads: no temporary file may be left from
    // either kind.
    for (const auto& e : fs::directory_iterator(in()))
        EXPECT_FALSE(routes::is_upload_temp(e.path().filename().string())) << e.path();
    // The dub folder is created when missing.
    fs::remove_all(ws.dub_input());
    EXPECT_EQ(status_of(upload("d.mp4", "d", "X-Mode: dub\r\n")), 200);
    EXPECT_EQ(files::read_text(ws.dub_input() / "d.mp4"), "d");
}

TEST_F(Material, HostileNamesStayInside) {
    TempDir outside{"outside"};
    // Marker texts placed where a name that climbs out or follows a link could reach them. If one
    // shows up in an answer, the request got out of its folder.
    put_file(outside / "x.mp4", "SECRET");
    put_file(outside / "dir/x.mp4", "SECRET");
    fs::create_directories(in());
    fs::create_symlink(outside / "x.mp4", in() / "linkfile.mp4");
    fs::create_symlink(outside / "dir", in() / "linkdir");
    put_file(prog / "voice_previews/colin_en.mp3", "EN");
    put_file(prog / "brand/logo.svg", "<svg/>");
    put_file(ws.root() / "x.mp4", "ROOT");
    // The material folder is left out of this snapshot because accepted names do land there;
    // everything else below the workspace root has to stay as it is.
    const auto before_root = tree_state(ws.root(), in());
    const auto before_out = tree_state(outside.path(), {});
    const auto names = hostile_names();
    // Guards against a short or empty list, with which the loop would pass without testing much.
    ASSERT_GE(names.size(), 100u);
    for (const auto& n : names) {
        SCOPED_TRACE(percent(n));
        const auto a = upload(percent(n), "PAYLOAD");
        // A strange name need not be refused. If it is accepted, the name in the answer must
        // resolve to a place below the material folder.
        if (status_of(a) == 200) {
            const J j = json::parse(body_of(a));
            // The weak form is needed because an accepted name may have no file behind it: names
            // passed over as hidden are answered with 200 but not stored. Links in the existing
            // part are still resolved.
            const auto p = fs::weakly_canonical(in() / j["name"].get<std::string>());
            const auto base = fs::canonical(in());
            // The slash after the base matters: without it a sibling folder whose name merely
            // begins with the same letters would count as inside.
            EXPECT_EQ(p.string().rfind(base.string() + "/", 0), 0u) << p;
        }
        for (const std::string prefix : {"/voice_sample/", "/brand/"}) {
            const auto g = get(prefix + percent(n));
            EXPECT_EQ(g.find("SECRET"), std::string::npos);
            EXPECT_EQ(g.find("ROOT"), std::string::npos);
            // Both folders hold a real file, so a 200 here would mean that an odd spelling was
            // mapped onto something that can be served.
            EXPECT_NE(status_of(g), 200);
        }
    }
    EXPECT_EQ(tree_state(ws.root(), in()), before_root);
    EXPECT_EQ(tree_state(outside.path(), {}), before_out);
    EXPECT_EQ(files::read_text(outside / "x.mp4"), "SECRET");
}

TEST_F(Material, PreflightCacheAndAdvice) {
    // Both values are shared with the server's threads, which run the checker, so they are atomic.
    std::atomic<int> checks{0};
    std::atomic<bool> failing{false};
    routes::set_checker([&](const std::vector<std::string>& files, const fs::path& work, const say::Log&) {
        ++checks;
        // Makes a check last long enough for the two simultaneous requests at the end to overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (failing) throw std::runtime_error("切不开");
        EXPECT_EQ(work, ws.work() / "preflight");
        return J{{"ok", true},  {"fatal", nullptr},        {"files", files.size()},  {"shots", 9},
                 {"usable", 8}, {"realistic_variants", 3}, {"blockers", J::array()}, {"warnings", J::array()}};
    });
    EXPECT_EQ(body_of(get("/api/preflight")), R"({"ok": false, "fatal": "还没有素材"})");
    put_file(in() / "notes.txt", "n");
    // Material is judged by files, not folder names: x.mp4 is only walked through, and the file
    // inside is judged by its own name. That makes two skipped files; ".mp4" counts as hidden and
    // is neither used nor named.
    put_file(in() / "x.mp4/inner.txt", "n");  // a folder that looks like a video
    put_file(in() / ".mp4", "n");
    // Files that are no material are named, hidden ones aside.
    const std::string skip = "跳过 2 个不是素材的文件：notes.txt、inner.txt（不是视频也不是图片）";
    EXPECT_EQ(body_of(get("/api/preflight")),
              R"({"ok": false, "fatal": "还没有素材", "warnings": [")" + skip + R"("]})");
    // Without material the route answers by itself and the checker is never called.
    EXPECT_EQ(checks.load(), 0);

    put_file(in() / "CLIP.MOV", "12");
    put_file(in() / "sub/dir/a.jpg", "1");
    // The count is no part of the cache key. Two counts share one check, and the advice is worked
    // out anew for each request and added as the last key.
    const J a3 = get_json("/api/preflight?count=3");
    const J a10 = get_json("/api/preflight?count=10");
    EXPECT_EQ(checks.load(), 1);
    EXPECT_EQ(a3["files"], 2);
    EXPECT_EQ(a3["warnings"], J::array({skip}));
    EXPECT_EQ(a3["advice"], preflight::advice(a3, 3));
    EXPECT_EQ(a10["advice"], preflight::advice(a10, 10));
    EXPECT_EQ(a3.back(), a3["advice"]);
    J no_advice = a3;
    no_advice.erase("advice");
    // An empty count means the default of 6, but an explicit 0 is taken as 0 and not replaced by
    // the default.
    EXPECT_EQ(get_json("/api/preflight?count=")["advice"], preflight::advice(no_advice, 6));
    EXPECT_EQ(get_json("/api/preflight?count=0")["advice"], preflight::advice(no_advice, 0));
    // A count that is not a whole number gets an empty reply and starts no check.
    EXPECT_EQ(get("/api/preflight?count=abc"), "");
    EXPECT_EQ(get("/api/preflight?count=2.5"), "");
    EXPECT_EQ(checks.load(), 1);
    // Touching or rewriting with the same size keeps the cache; A -> B -> A checks three times.
    put_file(in() / "CLIP.MOV", "34");
    get("/api/preflight");
    EXPECT_EQ(checks.load(), 1);
    // Two bytes become three, which is the second check; going back to two is the third. Only the
    // latest result is kept, so the first one cannot be found again.
    put_file(in() / "CLIP.MOV", "345");
    get("/api/preflight");
    put_file(in() / "CLIP.MOV", "34");
    get("/api/preflight");
    EXPECT_EQ(checks.load(), 3);
    // A failure is answered as skipped and keeps the old entry.
    failing = true;
    // A new file is needed to get past the cache; otherwise the failing checker would not be
    // asked.
    put_file(in() / "new.mp4", "1");
    EXPECT_EQ(body_of(get("/api/preflight")), R"({"ok": true, "skipped": "切不开"})");
    fs::remove(in() / "new.mp4");
    // Counted after the failed check. With new.mp4 gone the material matches the earlier entry
    // again, so the next request must not raise the number.
    const int n = checks.load();
    EXPECT_EQ(get_json("/api/preflight")["files"], 2);
    EXPECT_EQ(checks.load(), n);
    // Two requests at once for new material: one check.
    failing = false;
    // Another new file, so that neither of the two requests can be answered from the old entry and
    // the pair has to share a single fresh check.
    put_file(in() / "b.mp4", "1");
    std::thread t1([&] { get("/api/preflight"); });
    std::thread t2([&] { get("/api/preflight"); });
    t1.join();
    t2.join();
    EXPECT_EQ(checks.load(), n + 1);
}

// The check's tools are handed the files the listing opened beneath the
// pinned folder: a file, or the whole folder, exchanged with a link to an
// outside one while the check runs still reads as the listed file.
TEST_F(Material, PreflightToolsReadTheListedFiles) {
    TempDir outside{"outside"};
    put_file(outside / "a.mp4", "CANARY");
    // Has the same sub/a.mp4 below it as the material folder, so once the whole folder is
    // exchanged the listed path still exists and reads CANARY, not an error.
    put_file(outside / "dir/sub/a.mp4", "CANARY");
    put_file(in() / "sub/a.mp4", "OWN");
    struct Case {
        const char* name;
        fs::path swapped;  // exchanged with a link to `target` during the check
        fs::path target;
    };
    const std::vector<Case> cases = {
        {"file", in() / "sub/a.mp4", outside / "a.mp4"},
        {"folder", in(), outside / "dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        routes::clear_preflight_cache();
        // The link sits beside the path it will replace, which keeps both on one file system, as a
        // rename requires.
        const fs::path link = c.swapped.string() + ".swap";
        fs::create_symlink(c.target, link);
        auto exchange = [&] {
            // RENAME_EXCHANGE swaps the two names in one step, so neither is missing at any
            // moment. Calling it a second time puts both back.
            return ::renameat2(AT_FDCWD, c.swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
        };
        // The exchange happens inside the checker, after the route has listed the files and before
        // they are read, which is the moment this test is about.
        routes::set_checker([&](const std::vector<std::string>& files, const fs::path&, const say::Log&) {
            EXPECT_TRUE(exchange());
            J read = J::array();
            for (const auto& f : files) {
                // What a tool is given on its command line, and what our own source map keeps.
                read.push_back(files::read_bytes(ffmpeg::media_arg(f)));
                // The path a tool is handed may differ from the listed one, but looking up the
                // source must still give the listed path.
                EXPECT_EQ(understand::source_path_of(f), f);
            }
            // Puts the tree back before the route goes on, so that the link can be removed under
            // its .swap name below.
            exchange();
            return J{{"ok", true}, {"read", read}};
        });
        const J a = get_json("/api/preflight");
        EXPECT_EQ(a["read"], J::array({"OWN"})) << a;
        fs::remove(link);
        // The checker refers to locals of this round, so it has to be dropped before they go out
        // of scope.
        routes::set_checker({});
    }
}

// A link in the material folder is no material anywhere: the listing, the
// check and a run take the same files, and each names the link it left out.
TEST_F(Material, ListingPreflightAndRunAgreeOnALinkedClip) {
    struct Case {
        const char* name;
        bool own_clip;  // a real clip beside the link
    };
    for (const Case c : {Case{"beside a clip", true}, Case{"links only", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(in());
        put_file(in() / "clips/a.mp4", "A");
        fs::create_symlink(in() / "clips/a.mp4", in() / "link.mp4");
        // For the second round the clip moves out to the workspace root and the link is made again
        // to point there, leaving the folder with a link and no file of its own.
        if (!c.own_clip) {
            fs::rename(in() / "clips/a.mp4", ws.root() / "a.mp4");
            fs::remove(in() / "link.mp4");
            fs::create_symlink(ws.root() / "a.mp4", in() / "link.mp4");
        }
        routes::clear_preflight_cache();
        std::vector<std::string> checked;
        routes::set_checker([&](const std::vector<std::string>& files, const fs::path&, const say::Log&) {
            // Compared lexically, so that links are not resolved and the name seen is the one the
            // checker was given.
            for (const auto& f : files) checked.push_back(fs::path(f).lexically_relative(in()).string());
            return J{{"ok", true}, {"files", files.size()}, {"warnings", J::array()}};
        });
        const std::vector<std::string> want =
            c.own_clip ? std::vector<std::string>{"clips/a.mp4"} : std::vector<std::string>{};
        const std::string line = "跳过 1 个链接：link.mp4（素材文件夹里的链接不当素材用，把文件本身放进来）";

        const J listing = get_json("/api/material");
        EXPECT_EQ(names(listing), want);
        EXPECT_EQ(listing["skipped"], line);

        const J pf = get_json("/api/preflight");
        // With only a link present the checker is not called, so its list stays empty and the
        // answer carries the "no material" line instead.
        EXPECT_EQ(checked, want);
        if (!c.own_clip) {
            EXPECT_EQ(pf["fatal"], "还没有素材");
        }
        EXPECT_EQ(pf["warnings"], J::array({line})) << pf;

        // The third view: the collector is called directly and fills links as it goes. The wording
        // built from that list must equal the line in the two answers above.
        std::vector<std::string> links, run;
        for (const auto& f : jobs::material_under(in(), links)) run.push_back(f.rel.generic_string());
        EXPECT_EQ(run, want);
        EXPECT_EQ(jobs::link_line(links), line);
    }
}

// A Mac's card: a "._" companion beside every clip, trash and index folders.
// No road takes them as material, and none names them as skipped.
TEST_F(Material, HiddenFilesOfACardAreNoMaterialOnAnyRoad) {
    for (const char* n :
         {"GX010001.MP4", "._GX010001.MP4", "day2/GX010002.MP4", "day2/._GX010002.MP4", ".Trashes/501/deleted.mp4",
          ".Spotlight-V100/Store-V2/x.jpg", ".fseventsd/fsevents.txt", ".DS_Store"})
        put_file(in() / n, "x");
    std::vector<std::string> checked;
    routes::set_checker([&](const std::vector<std::string>& files, const fs::path&, const say::Log&) {
        for (const auto& f : files) checked.push_back(fs::path(f).lexically_relative(in()).string());
        return J{{"ok", true}, {"files", files.size()}, {"warnings", J::array()}};
    });
    // Case is ignored in this order, so "day2" comes before "GX010001.MP4".
    const std::vector<std::string> want{"day2/GX010002.MP4", "GX010001.MP4"};

    const J listing = get_json("/api/material");
    EXPECT_EQ(names(listing), want);
    EXPECT_EQ(listing["folders"], J::array({"day2"}));
    // Links are reported as left out, but hidden files are dropped without a word, so the key is
    // absent altogether.
    EXPECT_FALSE(listing.contains("skipped")) << listing;

    const J pf = get_json("/api/preflight");
    // Sorted here because the order in which the checker gets its files is not what is being
    // tested. Plain byte order puts the capital G first, hence the other order in the next line.
    std::sort(checked.begin(), checked.end());
    EXPECT_EQ(checked, (std::vector<std::string>{"GX010001.MP4", "day2/GX010002.MP4"}));
    EXPECT_EQ(pf["warnings"], J::array()) << pf;

    std::vector<std::string> links, run, picked;
    for (const auto& f : jobs::material_under(in(), links)) run.push_back(f.rel.generic_string());
    // The walk without a links list must pick the same files in the same order as the one a run
    // uses.
    for (const auto& f : jobs::media_under(in())) picked.push_back(f.rel.generic_string());
    EXPECT_EQ(run, want);
    EXPECT_EQ(picked, want);
}

// A link below the material folder: the picker writes nothing through it and
// says so in an answer, as an upload is refused. Found before the first copy
// nothing is copied; planted while copying, the files already in are counted.
TEST_F(Material, PickerAnswersOnALinkBelowTheFolder) {
    struct Case {
        bool planted_while_copying;
        std::string says;
    };
    const Case cases[] = {
        {false, "素材文件夹里的「sub」是个链接：网页不往那里写，也不删那里的东西，这次什么也没拷"},
        {true, "素材文件夹里的「sub」是个链接：网页不往那里写，也不删那里的东西，已经拷进来的 1 个留着，其余的没拷"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planted_while_copying);
        TempDir outside{"outside"};
        TempDir chosen{"chosen"};
        put_file(chosen / "a.mp4", "A");
        put_file(chosen / "sub/b.mp4", "B");
        fs::remove_all(in());
        fs::create_directories(in());
        // In the first case the link stands before the pick starts; in the second the log callback
        // plants it halfway through.
        if (!c.planted_while_copying) fs::create_directory_symlink(outside.path(), in() / "sub");
        plinvar::testing::FakeDesktop desk;
        desk.chosen = {chosen.path().string()};
        // Runs the real copying code; only the dialog is replaced, by a desktop that answers with
        // the chosen folder.
        routes::set_picker([&](const fs::path& into, const std::string& kind, const say::Log& log) {
            return pick::pick_into(
                into, kind,
                [&](const std::string& line) {
                    log(line);
                    // The log line serves as the signal that a.mp4 is in, so this depends on its
                    // exact text, indent included, and on a.mp4 being copied before sub/b.mp4.
                    // With other wording the link would never be planted.
                    if (c.planted_while_copying && line == "    + a.mp4")
                        fs::create_directory_symlink(outside.path(), in() / "sub");
                },
                &desk);
        });
        const auto a = post("/api/pick", R"({"kind": "dir"})");
        EXPECT_EQ(status_of(a), 409) << a;
        EXPECT_EQ(json::parse(body_of(a))["error"], c.says);
        EXPECT_TRUE(fs::is_empty(outside.path()));
        // Present only in the second case. In the first the link is found before copying starts,
        // although a.mp4 itself would not have gone through it.
        EXPECT_EQ(fs::exists(in() / "a.mp4"), c.planted_while_copying) << "nothing is copied before a refusal";
    }
}

// A work folder turned into a link after the start: the check is skipped
// with a line in the user's words, not the system's English.
TEST_F(Material, PreflightNamesALinkedWorkFolderPlainly) {
    TempDir outside{"outside"};
    put_file(in() / "a.mp4", "A");
    // Replaced while the server keeps running, with no restart, so this differs from a folder that
    // was already linked at start.
    fs::remove_all(ws.work());
    fs::create_directory_symlink(outside.path(), ws.work());
    // Would report success if its answer were used, so the skipped line below must come from the
    // route and not from the check.
    routes::set_checker([](const std::vector<std::string>&, const fs::path&, const say::Log&) {
        return J{{"ok", true}};
    });
    const J a = get_json("/api/preflight");
    EXPECT_EQ(a["skipped"], "中间产物文件夹在启动后换成了链接，检查不往那里写 —— 这次先不检查") << a;
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A material check asked for while a batch runs moves nothing of the batch's
// figure: its measuring, on the request's thread and on the workers it
// starts, is not the batch's work.
TEST_F(Material, APreflightDuringABatchLeavesTheBatchFigure) {
    // No checker is installed in this test, so the request measures real videos with the default
    // one.
    plinvar::testing::make_test_video(in() / "a.mp4", 3.0, "160x90");
    plinvar::testing::make_test_video(in() / "b.mp4", 3.0, "90x160");
    // The sink may be called from several threads, hence the lock around the list.
    struct Heard final : progress::Sink {
        std::mutex mu;
        std::vector<double> seen;
        void overall(double f) override {
            std::lock_guard lock(mu);
            seen.push_back(f);
        }
    } heard;
    progress::install(&heard);
    progress::band(0.2, 0.6, "成片_01.mp4 渲染");
    // A quarter of the way through the band from 0.2 to 0.6 gives 0.2 + 0.25 × 0.4 = 0.3, the
    // second value expected below. The first is the start of the band.
    progress::fraction(0.25);
    const double shown = progress::now().fraction;
    EXPECT_EQ(get_json("/api/preflight")["files"], 2);
    // Uninstalled before the list is read without its lock, and before the local sink goes out of
    // scope.
    progress::install(nullptr);
    // Exactly the two values sent by the test itself: a third would be the preflight's own
    // measuring leaking into the batch figure.
    EXPECT_EQ(heard.seen, (std::vector<double>{0.2, 0.3}));
    EXPECT_DOUBLE_EQ(progress::now().fraction, shown);
    // Progress is held outside the fixture, so the band set here would otherwise carry over into
    // later tests.
    progress::reset();
}
