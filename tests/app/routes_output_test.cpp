/*
 * Drives the HTTP routes that list, serve and pack a workspace's videos, work files and
 * references, and checks status, headers and body of the raw answers. The tests share the
 * fixture's folders and port: each lays files down on disk, sends a request and compares what
 * comes back. Most of the later cases plant symbolic links, either before a request or through a
 * hook in the instant before an open, and look for a canary text that must not appear. The hooks
 * and the job state outlive a single request, so their order against the requests matters. The
 * last test kills a forked render midway and looks at what the listing and the archive make of the
 * leftovers.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>
#include <zlib.h>

#include "app/beneath.hpp"
#include "app/state.hpp"
#include "core/files.hpp"
#include "hostile_names.hpp"
#include "knowledge/categories.hpp"
#include "knowledge/templates.hpp"
#include "library/library.hpp"
#include "model/models_edl.hpp"
#include "outputs_fixture.hpp"
#include "render/render.hpp"
#include "route_fixture.hpp"
#include "support/media_gen.hpp"
#include "support/scoped_env.hpp"

using namespace plinvar;
using namespace plinvar::testing::rt;
using plinvar::testing::hostile_names;
using plinvar::testing::percent;
using plinvar::testing::TempDir;
using J = json::Value;

TEST_F(Outputs, ListingRowsOrderAndFilter) {
    EXPECT_EQ(body_of(get("/api/outputs")), R"({"files": [], "count": 0})");
    put_file(out() / "a.mp4", "aa");
    put_file(out() / "a.rejected.mp4", "r");
    put_file(out() / "Dub_en.MP4", "ddd");
    put_file(out() / "notes.txt", "n");
    put_file(out() / "sub/x.mp4", "x");
    fs::create_symlink(out() / "gone.mp4", out() / "dangling.mp4");  // vanished: left out
    // The two files named a share the second 1000 and differ only in its fraction, 0.9 against
    // 0.1, and Dub_en.MP4 is a second older. The order expected below agrees with newest first
    // down to the fraction, while the mtime in a row is the bare 1000.
    stamp(out() / "a.mp4", 1000, 900000000);
    stamp(out() / "a.rejected.mp4", 1000, 100000000);
    stamp(out() / "Dub_en.MP4", 999, 0);
    struct Index {
        std::string name, text;
        std::string first_kind;
    };
    // The row of a file the index says nothing usable about: the kind falls back to make, the
    // batch to 0, and the texts stay empty. The size is the two bytes of "aa".
    const J dflt = J{{"name", "a.mp4"}, {"size", 2},  {"mtime", 1000}, {"kind", "make"},
                     {"lang", ""},      {"batch", 0}, {"prompt", ""},  {"rejected", false}};
    // Each text is an index that must not break the listing: none on disk, not JSON, JSON of the
    // wrong type, an entry that is no object, and an entry whose fields are empty or null. All of
    // them give the same default row.
    for (const auto& text :
         {std::string(), std::string("not json"), std::string("[1, 2]"), std::string("0"),
          std::string(R"({"a.mp4": "text"})"), std::string(R"({"a.mp4": {"kind": "", "batch": null}})")}) {
        SCOPED_TRACE(text);
        fs::remove(out() / ".index.json");
        if (!text.empty()) put_file(out() / ".index.json", text);
        const J l = get_json("/api/outputs");
        EXPECT_EQ(names(l), (std::vector<std::string>{"a.mp4", "a.rejected.mp4", "Dub_en.MP4"}));
        EXPECT_EQ(l["files"][0], dflt);
        // No index text above mentions this file, so the flag can only come from its name.
        EXPECT_EQ(l["files"][1]["rejected"], true);
        EXPECT_EQ(l["count"], 3);
    }
    put_file(
        out() / ".index.json",
        R"({"Dub_en.MP4": {"kind": "dub", "at": 5, "lang": "en", "source": "s.mp4", "batch": 77, "prompt": "s.mp4"},
            "a.mp4": {"kind": "make", "template": "t", "batch": 66, "prompt": "口红"}})");
    struct Case {
        std::string query;
        std::vector<std::string> names;
    };
    // a.rejected.mp4 has no entry in the index yet matches make, so the filter works on the kind
    // after defaults are filled in. An empty kind filters nothing, and DUB matches nothing because
    // case counts.
    for (const auto& c : std::vector<Case>{{"?kind=dub", {"Dub_en.MP4"}},
                                           {"?kind=make", {"a.mp4", "a.rejected.mp4"}},
                                           {"?kind=", {"a.mp4", "a.rejected.mp4", "Dub_en.MP4"}},
                                           {"?kind=DUB", {}}}) {
        EXPECT_EQ(names(get_json("/api/outputs" + c.query)), c.names) << c.query;
    }
    const J dub = get_json("/api/outputs?kind=dub")["files"][0];
    // Comparing the text rather than the value also fixes the order of the keys, and shows that
    // the entry's "at" and "source" stay out of the row.
    EXPECT_EQ(json::to_line(dub), R"({"name": "Dub_en.MP4", "size": 3, "mtime": 999, "kind": "dub", "lang": "en", )"
                                  R"("batch": 77, "prompt": "s.mp4", "rejected": false})");
    EXPECT_EQ(status_of(get("/api/outputs/")), 404);
}

TEST_F(Outputs, OneOutputAndWorkFiles) {
    TempDir outside{"outside"};
    put_file(outside / "secret.mp4", "SECRET");
    put_file(out() / "成片 1.mp4", "V");
    put_file(out() / ".index.json", "{}");
    // The link and the folder both carry a well-formed video name, so only a look at the disk can
    // refuse them: the link ends as a bad name with 400, the folder as not found with 404.
    fs::create_symlink(outside / "secret.mp4", out() / "link.mp4");
    fs::create_directories(out() / "dir.mp4");
    struct Case {
        std::string query;
        int status;
        std::string body;
        bool download;
    };
    const std::string bad = R"({"error": "bad name"})", missing = R"({"error": "not found"})";
    // Names are judged after percent-decoding: %2F is refused like a plain slash, and so are an
    // encoded backslash, NUL and newline. A missing file gets 404 only once its name has passed.
    // For dl, any value with text in it asks for a download, even 0, while an empty one does not.
    // The index itself can be fetched by its exact name.
    const std::vector<Case> cases = {
        {"?name=%E6%88%90%E7%89%87%201.mp4", 200, "V", false},
        {"?name=%E6%88%90%E7%89%87%201.mp4&dl=1", 200, "V", true},
        {"?name=%E6%88%90%E7%89%87%201.mp4&dl=0", 200, "V", true},
        {"?name=%E6%88%90%E7%89%87%201.mp4&dl=", 200, "V", false},
        {"?name=.index.json", 200, "{}", false},
        {"?name=a..b.mp4", 400, bad, false},
        {"?name=sub/x.mp4", 400, bad, false},
        {"?name=sub%2Fx.mp4", 400, bad, false},
        {"?name=a%5Cb.mp4", 400, bad, false},
        {"?name=a%00.mp4", 400, bad, false},
        {"?name=a%0A.mp4", 400, bad, false},
        {"?name=link.mp4", 400, bad, false},
        {"?name=a.mp4.", 400, bad, false},
        {"", 400, bad, false},
        {"?name=", 400, bad, false},
        {"?name=none.mp4", 404, missing, false},
        {"?name=dir.mp4", 404, missing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto a = get("/api/output" + c.query);
        EXPECT_EQ(status_of(a), c.status);
        EXPECT_EQ(body_of(a), c.body);
        EXPECT_EQ(!header_of(a, "Content-Disposition").empty(), c.download);
    }
    // Only "not 200" is asked here, since a hostile name may fail either as a bad name or as a
    // missing file; the search for the secret covers error answers as well.
    for (const auto& n : hostile_names()) {
        const auto a = get("/api/output?name=" + percent(n));
        EXPECT_NE(status_of(a), 200) << percent(n);
        EXPECT_EQ(a.find("SECRET"), std::string::npos);
    }
    // Work files: the job's work folder when set, else the workspace's.
    put_file(ws.work() / "report.json", R"({"r": 1})");
    struct Art {
        std::string query;
        int status;
        std::string body;
    };
    // A name the route accepts but has no file for gives 404; one it does not accept gives 400,
    // even when, like Report.json, it differs only in case from a file that is there.
    for (const auto& c : std::vector<Art>{{"?name=report.json", 200, R"({"r": 1})"},
                                          {"?name=RESHOOT.txt", 404, missing},
                                          {"?name=Report.json", 400, bad},
                                          {"?name=state.json", 400, bad},
                                          {"?name=../work/report.json", 400, bad},
                                          {"", 400, bad}}) {
        const auto a = get("/api/artifact" + c.query);
        EXPECT_EQ(status_of(a), c.status) << c.query;
        EXPECT_EQ(body_of(a), c.body) << c.query;
        EXPECT_EQ(header_of(a, "Content-Disposition"), "");
    }
    TempDir other{"otherwork"};
    put_file(other / "report.json", "OTHER");
    // The workspace still holds its own report.json with other content, so reading OTHER proves
    // that the job's folder wins, and that it still does once the job's state is done.
    job::JOB.begin(other.path(), false);
    job::JOB.set_state("done");
    EXPECT_EQ(body_of(get("/api/artifact?name=report.json")), "OTHER");
}

TEST_F(Outputs, CataloguesAndReferences) {
    // The expected values come from the same functions in this process, so the test pins the
    // envelope and not the catalogue's content. The stray query must change nothing.
    EXPECT_EQ(get_json("/api/templates?x=1"), (J{{"templates", templates::all_shopping_lists()}}));
    EXPECT_EQ(get_json("/api/categories"), (J{{"categories", categories::all_categories()}}));
    fs::remove_all(ws.templates());
    // The folder has just been removed; weakly_canonical still resolves a path whose end does not
    // exist, where canonical would throw. The route must name the folder even then.
    const std::string folder = fs::weakly_canonical(ws.templates()).string();
    EXPECT_EQ(get_json("/api/references"), (J{{"references", J::array()}, {"folder", folder}}));
    const fs::path p = ws.templates() / "_parsed";
    // Three files count, sorted without regard to case as a, B, d, and the suffix may be in
    // capitals. The others are left out without failing the request: a wrong suffix, broken JSON,
    // a byte order mark, a byte that is not UTF-8, and a folder with a file's name.
    put_file(p / "B.json", R"({"id": "B"})");
    put_file(p / "a.json", R"({"id": "a"})");
    put_file(p / "d.JSON", R"(["d"])");
    put_file(p / "c.txt", R"({"id": "c"})");
    put_file(p / "b0.json", "{broken");
    put_file(p / "bom.json", "\xEF\xBB\xBF{}");
    put_file(p / "bad.json", "\"\xFF\"");
    fs::create_directories(p / "dir.json");
    EXPECT_EQ(get_json("/api/references"),
              (J{{"references", J{J{{"id", "a"}}, J{{"id", "B"}}, J{"d"}}}, {"folder", folder}}));
}

// Every route that reads a file, with a link planted where it reads pointing
// to a canary outside: none of them serves the canary.
TEST_F(Outputs, NoReadRouteFollowsALinkOut) {
    TempDir outside{"outside"};
    put_file(outside / "canary.txt", "CANARY");
    // The JSON canaries are well-formed on purpose: a text that failed to parse could be dropped
    // by the reader, and the test would then pass although the link had been followed.
    put_file(outside / "canary.json", R"({"theme": "CANARY", "CANARY": ["CANARY"]})");
    put_file(outside / "canary-list.json", R"(["CANARY"])");
    // Gives /api/zip a video to pack, so its rows build a real archive instead of stopping at the
    // error for a batch without videos.
    put_file(out() / "real.mp4", "REAL");
    struct Case {
        std::string target;
        fs::path link;  // planted before the request, removed after
        std::string canary;
    };
    // The icons are looked for at start; planted later, the packaging copies are read.
    const std::vector<Case> cases = {
        {"/", prog / "demo/app.html", "canary.txt"},
        {"/index.html", prog / "demo/app.html", "canary.txt"},
        {"/brand/logo.svg", prog / "brand/logo.svg", "canary.txt"},
        {"/brand/logo--dark.svg", prog / "packaging/brand/logo--dark.svg", "canary.txt"},
        {"/icon512.png", prog / "packaging/icon512.png", "canary.txt"},
        {"/favicon.ico", prog / "packaging/app.ico", "canary.txt"},
        {"/voice_sample/colin_en.mp3", prog / "voice_previews/colin_en.mp3", "canary.txt"},
        {"/api/changelog", prog / "CHANGELOG.json", "canary-list.json"},
        {"/api/ui_state", ws.root() / ".ui.json", "canary.json"},
        {"/api/references", ws.templates() / "_parsed/ref.json", "canary.json"},
        {"/api/artifact?name=RESHOOT.txt", ws.work() / "RESHOOT.txt", "canary.txt"},
        {"/api/artifact?name=report.json", ws.work() / "report.json", "canary.json"},
        {"/api/output?name=v.mp4", out() / "v.mp4", "canary.txt"},
        {"/api/output?name=v.mp4&dl=1", out() / "v.mp4", "canary.txt"},
        {"/api/zip", out() / "v.mp4", "canary.txt"},
        {"/api/zip", ws.work() / "RESHOOT.txt", "canary.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " with " + c.link.string());
        // Several rows use the same link path, such as v.mp4, and create_symlink throws when the
        // path exists, so each row has to remove its link before the next one plants its own.
        fs::create_directories(c.link.parent_path());
        fs::create_symlink(outside / c.canary, c.link);
        const auto a = get(c.target);
        // An answer must have arrived at all; a dropped connection would hold no canary either.
        // Which status it carries is left open, as the routes differ in how they report an
        // unusable file.
        EXPECT_NE(status_of(a), 0);
        // A plain search works for the archive rows too, because entries are stored uncompressed
        // and a canary inside would stand in the body as it is.
        EXPECT_EQ(a.find("CANARY"), std::string::npos) << a.substr(0, 400);
        fs::remove(c.link);
    }
    // Even a link that stays inside its folder is not followed: no file is
    // reached through a link.
    fs::create_symlink(out() / "real.mp4", out() / "alias.mp4");
    EXPECT_EQ(body_of(get("/api/output?name=alias.mp4")), R"({"error": "bad name"})");
    // The same file under its own name is served, so the refusal of the alias is due to the link
    // and not to the file.
    EXPECT_EQ(body_of(get("/api/output?name=real.mp4")), "REAL");
}

// A route folder replaced by a link to an outside folder while the server
// runs leads nowhere: nothing of the outside folder is served or listed.
TEST_F(Outputs, NoRouteFollowsAFolderLinkedAfterStart) {
    TempDir outside{"outside"};
    // The outside folder holds a file under the names the routes ask for, so a followed link would
    // find something to serve instead of failing for want of a file.
    for (const char* name : {"report.json", "RESHOOT.txt", "v.mp4", "colin_en.mp3", "app.html", "logo.svg"})
        put_file(outside / name, "CANARY");
    put_file(outside / "ref.json", R"({"CANARY": 1})");
    put_file(outside / "_parsed/ref.json", R"({"CANARY": 1})");
    // The listing routes show names rather than content, so for them the telltale is this name,
    // which the loop searches for next to the canary text.
    put_file(outside / "c.mp4", "CANARY");
    struct Case {
        std::string target;
        fs::path folder;  // moved aside and replaced by a link to `outside`
    };
    const std::vector<Case> cases = {
        {"/api/artifact?name=report.json", ws.work()},
        {"/api/zip", ws.work()},
        {"/api/output?name=v.mp4", out()},
        {"/api/outputs", out()},
        {"/api/zip", out()},
        {"/api/references", ws.templates()},
        {"/api/references", ws.templates() / "_parsed"},
        {"/api/material", ws.input()},
        {"/voice_sample/colin_en.mp3", prog / "voice_previews"},
        {"/", prog / "demo"},
        {"/brand/logo.svg", prog / "brand"},
        {"/api/artifact?name=RESHOOT.txt", ws.work()},
        {"/api/preflight", ws.input()},
        {"/api/template_lib", ws.templates()},
        {"/api/template_pending", ws.templates()},
        {"/api/template_script?id=x", ws.templates()},
    };
    put_file(out() / "real.mp4", "REAL");
    put_file(ws.work() / "RESHOOT.txt", "REAL");
    // After a job has run in the workspace's work folder, as before any.
    job::run_frame(job::JOB, job::Frame{.work = ws.work(), .closing = "完成"}, [] {});
    // The check names every file it is given.
    routes::set_checker([](const std::vector<std::string>& files, const fs::path&, const say::Log&) {
        return J{{"ok", true}, {"files", files}};
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " with " + c.folder.string());
        const fs::path aside = c.folder.string() + ".aside";
        // Some of these folders may not exist yet, and the rename needs one to move. The link then
        // takes the very path the routes use.
        fs::create_directories(c.folder);
        fs::rename(c.folder, aside);
        fs::create_directory_symlink(outside.path(), c.folder);
        // Without this a preflight answer kept from an earlier request could be returned, and the
        // linked folder would never be looked at.
        routes::clear_preflight_cache();
        const auto a = get(c.target);
        EXPECT_EQ(a.find("CANARY"), std::string::npos) << a.substr(0, 400);
        EXPECT_EQ(a.find("c.mp4"), std::string::npos) << a.substr(0, 400);
        // Removes the link itself, not the folder behind it. It has to go first, because a
        // directory cannot be renamed onto a link.
        fs::remove(c.folder);
        fs::rename(aside, c.folder);
    }
    routes::set_checker({});
    // Nor does anything write there or empty it.
    fs::remove_all(ws.input());
    fs::create_directory_symlink(outside.path(), ws.input());
    // Taken once the link is in place and compared after both requests. An upload that followed
    // the link would add x.mp4 outside, and a reset that did would delete what lies there; either
    // changes the tree.
    const auto before = plinvar::testing::tree_state(outside.path(), {});
    const auto put_x = raw(port, "PUT /api/upload HTTP/1.1\r\nX-Filename: x.mp4\r\nContent-Length: 1\r\n\r\nX");
    EXPECT_EQ(status_of(put_x), 409) << put_x;
    EXPECT_EQ(status_of(raw(port, "POST /api/reset HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}")), 409);
    EXPECT_EQ(plinvar::testing::tree_state(outside.path(), {}), before);
}

namespace {

// Exchanges `file` with a sibling link to `canary` the moment a route is
// about to open it, once, and puts both back when it goes.
class SwapOnOpen {
public:
    // The link sits beside the file so that both are on one file system, and it exists before the
    // hook is set, because an exchange needs both names present. The exchange is atomic: the route
    // never meets a moment without a file, which it could report as simply missing. The hook holds
    // a pointer to this object, so it must be cleared before the object dies.
    SwapOnOpen(const fs::path& file, const fs::path& canary) : file_(file), link_(file.string() + ".swap") {
        fs::create_symlink(canary, link_);
        beneath::set_before_open([this](int, const std::string& rel) {
            const std::string name = file_.filename().string();
            // Matches the whole last component: for a file named sub, both "sub" and "input/sub"
            // match, "mysub" does not. The flag stops a second exchange, which would put the real
            // file back in front of a route that opens twice.
            if (swapped_ || !(rel == name || rel.ends_with("/" + name))) return;
            swapped_ = ::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0;
        });
    }
    // The order matters. After an exchange the real file sits under the link's name, so removing
    // that name before changing back would delete the real file. Clearing the hook first keeps a
    // late open from exchanging again. If a route has put a new file in place of the link, that
    // one is discarded here and the original returns.
    ~SwapOnOpen() {
        beneath::set_before_open({});
        if (swapped_) ::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
        fs::remove(link_);
    }
    bool swapped() const { return swapped_; }

private:
    fs::path file_, link_;
    // Atomic because the hook may run on a thread of the server while the test reads the flag.
    std::atomic<bool> swapped_{false};
};

}  // namespace

// Between a route's checks and its open, the file it is about to open is
// exchanged with a link to a canary outside: no route reads or writes through
// it, by either way of opening.
TEST_F(Outputs, NoRouteFollowsALinkSwappedInBeforeItsOpen) {
    plinvar::testing::ScopedEnv env;
    env.unset("ZORV_CLIENT_MODE");
    TempDir outside{"outside"};
    // One canary serves several readers: the theme would show in the UI state, and the entry for
    // v.mp4 would show as its kind in the listing. The text is kept to compare the file with it
    // after each pass.
    const std::string json_canary = R"({"theme": "CANARY", "CANARY": {"kind": "CANARY"}, "v.mp4": {"kind": "CANARY"}})";
    put_file(outside / "canary", "CANARY");
    put_file(outside / "canary.json", json_canary);
    put_file(outside / "canary-list.json", R"(["CANARY"])");
    // This one holds no canary text; if it were read, it would show as a wrong age for a.mp4,
    // which the loop checks separately.
    put_file(outside / "canary-seen.json", R"({"a.mp4": [0, 1]})");
    fs::create_directories(outside / "dir");
    put_file(prog / "demo/app.html", "<html>");
    put_file(prog / "brand/logo.svg", "<svg/>");
    put_file(prog / "packaging/icon512.png", "png");
    put_file(prog / "voice_previews/colin_en.mp3", "mp3");
    put_file(prog / "CHANGELOG.json", "[]");
    put_file(ws.root() / ".ui.json", R"({"theme": "own"})");
    put_file(ws.templates() / "_parsed/ref.json", R"({"own": 1})");
    put_file(ws.templates() / "clip.mp4", "clip");
    // The clip's stored spec; the canary is the same spec with its text changed.
    const std::string clip_id = library::file_id(ws.templates() / "clip.mp4");
    const fs::path clip_spec = library::spec_file(ws.templates(), clip_id);
    J spec = {{"spec_version", library::SPEC_VERSION},
              {"file_id", clip_id},
              {"path", (ws.templates() / "clip.mp4").string()},
              {"name", "clip"},
              {"one_line", "own"},
              {"script", J::array({J{{"text", "own"}}})}};
    fs::create_directories(clip_spec.parent_path());
    // The stored spec is written before the fields are changed, so the workspace keeps "own" and
    // only the outside copy says CANARY. Version, id and path stay equal, which leaves the reader
    // no other ground to reject the copy.
    library::write_spec(clip_spec, spec);
    spec["one_line"] = "CANARY";
    spec["script"] = J::array({J{{"text", "CANARY"}}});
    put_file(outside / "canary-spec.json", json::to_line(spec));
    put_file(ws.work() / "report.json", "{}");
    put_file(ws.work() / "RESHOOT.txt", "again");
    put_file(out() / "v.mp4", "V");
    put_file(out() / ".index.json", "{}");
    put_file(ws.input() / "a.mp4", "A");
    fs::create_directories(ws.input() / "sub");
    // Gives the template video route a template with the id c whose path is the clip, so that the
    // route gets as far as opening the file exchanged in its row.
    routes::set_spec_loader([&](const fs::path&) {
        return std::vector<J>{J{{"file_id", "c"}, {"path", (ws.templates() / "clip.mp4").string()}}};
    });
    // The name has a folder part, so the upload must open "sub" before it can create x.mp4 there;
    // the exchange hits that folder and not the new file.
    const std::string upload = "PUT /api/upload HTTP/1.1\r\nX-Filename: sub/x.mp4\r\nContent-Length: 1\r\n\r\nX";
    struct Case {
        std::string request;  // a GET target, or a whole request
        fs::path file;        // exchanged with a link to `canary` on its open
        std::string canary;
    };
    const std::vector<Case> cases = {
        {"/", prog / "demo/app.html", "canary"},
        {"/brand/logo.svg", prog / "brand/logo.svg", "canary"},
        {"/icon512.png", prog / "packaging/icon512.png", "canary"},
        {"/voice_sample/colin_en.mp3", prog / "voice_previews/colin_en.mp3", "canary"},
        {"/api/changelog", prog / "CHANGELOG.json", "canary-list.json"},
        {"/api/ui_state", ws.root() / ".ui.json", "canary.json"},
        {"POST /api/ui_state HTTP/1.1\r\nContent-Length: 13\r\n\r\n{\"side\": \"l\"}", ws.root() / ".ui.json",
         "canary.json"},
        {"/api/references", ws.templates() / "_parsed/ref.json", "canary.json"},
        {"/api/template_video?id=c", ws.templates() / "clip.mp4", "canary"},
        {"/api/artifact?name=report.json", ws.work() / "report.json", "canary.json"},
        {"/api/output?name=v.mp4", out() / "v.mp4", "canary"},
        {"/api/output?name=v.mp4&dl=1", out() / "v.mp4", "canary"},
        {"/api/outputs", out() / ".index.json", "canary.json"},
        {"/api/zip", out() / "v.mp4", "canary"},
        {"/api/zip", ws.work() / "RESHOOT.txt", "canary"},
        {"/api/material", ws.input() / ".seen.json", "canary-seen.json"},
        {upload, ws.input() / "sub", "dir"},
        {"/api/template_lib", clip_spec, "canary-spec.json"},
        {"/api/template_script?id=" + clip_id, clip_spec, "canary-spec.json"},
        // Whole folders exchanged the moment a route opens them.
        {"/api/material", ws.input(), "media"},
        {"/api/preflight", ws.input(), "media"},
        {"/api/template_lib", ws.templates(), "media"},
        {"/api/template_pending", ws.templates(), "media"},
        {"/api/artifact?name=report.json", ws.work(), "media"},
    };
    // The folder rows link to this one. A listing that followed the link would show the video's
    // name, and the artifact route would serve the report's content.
    put_file(outside / "media/CANARY.mp4", "CANARY");
    put_file(outside / "media/report.json", R"({"CANARY": 1})");
    routes::set_checker([](const std::vector<std::string>& files, const fs::path&, const say::Log&) {
        return J{{"ok", true}, {"files", files}};
    });
    // Every row runs after a job has run in the workspace's work folder.
    job::run_frame(job::JOB, job::Frame{.work = ws.work(), .closing = "完成"}, [] {});
    for (const bool walk : {false, true}) {
        // The whole table runs once for each way of opening, since each has its own code to keep
        // links out. The switch is put back after the loop so that later tests open files the
        // usual way.
        beneath::set_walk_only(walk);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(walk ? "walk: " : "openat2: ") + c.request.substr(0, 40));
            // The setup above does not create this file, and an exchange fails when one side is
            // missing. An empty record also means that a.mp4 counts as just arrived, hence the age
            // of 0 expected below.
            if (c.file.filename() == ".seen.json") put_file(c.file, "{}");
            std::string a;
            // A preflight answer kept from the first pass would let the second one reply without
            // opening the folder, and the exchange would not happen.
            routes::clear_preflight_cache();
            {
                SwapOnOpen swap(c.file, outside / c.canary);
                a = c.request.starts_with("/") ? get(c.request) : raw(port, c.request);
                // A row whose file was never opened would find no canary and prove nothing, so the
                // exchange itself is part of what is checked.
                EXPECT_TRUE(swap.swapped()) << "the route opened its file";
            }
            EXPECT_EQ(a.find("CANARY"), std::string::npos) << a.substr(0, 400);
            if (c.file.filename() == ".seen.json") {
                const J listed = json::parse(body_of(a));
                for (const auto& f : listed["files"]) {
                    if (f["name"] == "a.mp4") {
                        EXPECT_EQ(f["age_min"], 0) << "arrival read through the link";
                    }
                }
            }
        }
        // The job's record of a video: the index is never read or written through the link.
        {
            SwapOnOpen swap(out() / ".index.json", outside / "canary.json");
            state::note_output(out(), "w.mp4", "make");
            EXPECT_TRUE(swap.swapped());
            // Must be read while the exchange is still in force, as the destructor brings the old
            // index back. At this point the name holds either the link, whose content has the
            // canary, or the fresh index written in its place.
            EXPECT_EQ(files::read_bytes(out() / ".index.json").find("CANARY"), std::string::npos);
        }
        // Reading is covered by the answers; these comparisons cover writing. A route that wrote
        // through a link would have changed a canary file or left the upload in the outside
        // folder.
        EXPECT_EQ(files::read_bytes(outside / "canary.json"), json_canary);
        EXPECT_EQ(files::read_bytes(outside / "canary-seen.json"), R"({"a.mp4": [0, 1]})");
        EXPECT_TRUE(fs::is_empty(outside / "dir")) << "the upload went outside";
    }
    beneath::set_walk_only(false);
    routes::set_checker({});
}

// A render killed (-9) while it writes the finished video leaves nothing that
// the listing or the archive takes for a video, and the next run leaves no
// temporary behind.
TEST_F(Outputs, KilledRenderLeavesNoVideoBehind) {
#if defined(__SANITIZE_THREAD__)
    // The render runs in a child forked from this threaded process and starts
    // threads of its own, which ThreadSanitizer refuses to run.
    GTEST_SKIP() << "a forked render cannot start threads under ThreadSanitizer";
#endif
    TempDir media("killed-render");
    const fs::path src = plinvar::testing::make_test_video(media / "v.mp4", 3.0, "320x568");
    models::EDL e("p", "V001", "t");
    // Two halves of the three-second source joined by a dissolve, at a small size to keep the
    // render short.
    e.timeline = {models::Clip(0, "hook", "S001", "v", 0.0, 1.5, 0.0),
                  models::Clip(1, "cta", "S001", "v", 1.5, 3.0, 1.5)};
    e.timeline[1].transition_in = {"dissolve", 0.4};
    const std::map<std::string, std::string> sources{{"v", src.string()}};
    render::RenderOptions small;
    small.size = std::make_pair(360, 640);
    const fs::path work = ws.work() / "render" / "V001";
    const fs::path video = out() / "V001_1.mp4";
    // A control: after the kill the listing and the archive must still show this one, so an empty
    // answer cannot pass for a correct one. Text is enough, as neither of them decodes the file.
    put_file(out() / "V000_1.mp4", "an earlier video");
    auto temporaries = [&] {
        std::vector<std::string> found;
        for (const fs::path& dir : {out(), work})
            for (const auto& f : fs::directory_iterator(dir)) {
                const std::string n = f.path().filename().string();
                if (n.starts_with(".plinvar-") || n.find(".tmp-") != std::string::npos) found.push_back(n);
            }
        return found;
    };

    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must never return into the test runner, or two processes would go on with the
    // tests. Exceptions are therefore caught here, and _exit ends it without running the exit
    // handlers copied from the parent.
    if (child == 0) {
        try {
            render::render(
                e, sources, work, video, [](const std::string&) {}, small);
        } catch (const std::exception& x) {
            std::fprintf(stderr, "%s\n", x.what());
            _exit(1);
        }
        _exit(0);
    }
    // The finished video's temporary appears once the composite runs.
    bool composing = false;
    int status = 0;
    bool ended = false;
    // Gives up after 12000 rounds of 5 ms, about a minute.
    for (int i = 0; i < 12000 && !composing && !ended; ++i) {
        for (const auto& f : fs::directory_iterator(out()))
            composing = composing || f.path().filename().string().starts_with(".plinvar-");
        // The child is reaped here only while no temporary has been seen. Once "ended" is set its
        // process id is no longer ours and may be reused, which is why the kill below is skipped
        // in that case.
        ended = !composing && waitpid(child, &status, WNOHANG) == child;
        if (!composing && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(composing);
    // The child may still finish between the sighting and the kill; its status then tells of an
    // exit instead of a signal, and the checks below would be about a complete video.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the render finished before it could be killed";
    EXPECT_FALSE(fs::exists(video));
    // Another writer's temporary under a video suffix is no video either.
    put_file(out() / ".V002_1.tmp-1-1.mp4", "being written");

    EXPECT_EQ(names(get_json("/api/outputs")), (std::vector<std::string>{"V000_1.mp4"}));
    auto archived = [&] {
        std::vector<std::string> v;
        const auto a = get("/api/zip");
        EXPECT_EQ(status_of(a), 200);
        for (const auto& [name, data] : libzip_read(body_of(a))) v.push_back(name);
        return v;
    };
    EXPECT_EQ(archived(), (std::vector<std::string>{"V000_1.mp4"}));
    // Its name contains ".tmp-", so the count of temporaries at the end would report it, though it
    // is not the render's.
    fs::remove(out() / ".V002_1.tmp-1-1.mp4");

    // The same plan, work folder and target as the killed run, so this one starts among its
    // leftovers. The loop above saw a temporary in the output folder, so an empty list at the end
    // means that it was cleared away and not that none ever existed.
    render::render(
        e, sources, work, video, [](const std::string&) {}, small);
    EXPECT_EQ(names(get_json("/api/outputs")).size(), 2u);
    EXPECT_EQ(archived(), (std::vector<std::string>{"V000_1.mp4", "V001_1.mp4"}));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}
