/*
 * Checks the routes over the template library: the listing, the original clip, the pending videos
 * and the lines of a script. Entries come from two sources that the listing merges: videos with a
 * stored spec below the templates folder, written by clip(), and the template pack file beside
 * that folder, written by pack(). The tests build one or both on disk, send GET requests and
 * compare rows, order and refusals. Two plain tests at the end of the namespace call the path and
 * index rules directly, without a server. The last test moves a video after its spec was stored
 * and looks at what the requests write back.
 */
#include "core/files.hpp"
#include "core/text.hpp"
#include "library/library.hpp"
#include "route_fixture.hpp"
#include "support/scoped_env.hpp"

using namespace plinvar;
using namespace plinvar::testing::rt;
using plinvar::testing::ScopedEnv;
using plinvar::testing::TempDir;
using J = json::Value;

namespace {

// Fifty and thirty-nine characters of spoken script (no platform name at the end).
const std::string FIFTY =
    "我们家的面霜真的好用我们家的面霜真的好用我们家的面霜真的好用我们家的面霜真的好用我们家的面霜真的好用";
// The same ten characters repeated, with the last one left off. FIFTY is long enough for two
// scripts to be compared as duplicates, this one is not.
const std::string THIRTY_NINE = "我们家的面霜真的好用我们家的面霜真的好用我们家的面霜真的好用我们家的面霜真的好";

// Gives the tests a library on disk, and a switch environment that does not depend on the shell
// they run in.
class LibraryRoutes : public RouteServer {
protected:
    void SetUp() override {
        // Cleared before the server starts, since a value left in the outer environment would
        // change which rows are open or refused.
        env.unset("ZORV_CLIENT_MODE").unset("ZORV_OPEN_SCRIPT_TEMPLATES");
        RouteServer::SetUp();
    }
    void TearDown() override {
        // The loader set in ClipOnlyFromInsideTheLibrary holds references to that test's locals,
        // so it must not stay in place for later tests.
        routes::set_spec_loader({});
        RouteServer::TearDown();
    }
    fs::path lib() const { return ws.templates(); }

    // A library video with its stored spec at its own place; returns its id.
    std::string clip(const std::string& rel, const std::string& bytes, const J& extra = J::object()) {
        const fs::path p = lib() / rel;
        put_file(p, bytes);
        // The id is taken from the file, so the bytes must be on disk first. PendingAndCopiesApart
        // expects a copy with equal bytes to carry the id of the first file.
        const std::string id = library::file_id(p);
        J spec = {{"spec_version", library::SPEC_VERSION},
                  {"file_id", id},
                  {"path", p.string()},
                  {"name", p.stem().string()}};
        // Copied last, so a test can also override one of the basic fields above.
        for (const auto& [k, v] : extra.items()) spec[k] = v;
        // The folder is missing in a new or emptied library; if it exists already, this does
        // nothing.
        fs::create_directories(lib() / library::SPEC_DIR);
        library::write_spec(library::spec_file(lib(), id), spec);
        return id;
    }
    // The template pack in the workspace root (the library's parent).
    void pack(const J& video, const J& script = J::array()) {
        // Writes the whole file each time, so a second call replaces the first pack instead of
        // adding to it.
        put_file(root.path() / "template_pack.json", json::to_line(J{{"video", video}, {"script", script}}));
    }
    void empty_library() {
        fs::remove_all(lib());
        // The pack lies beside the library, so clearing the library folder does not remove it.
        fs::remove(root.path() / "template_pack.json");
        fs::create_directories(lib());
    }
    // Keeps the order of the answer, which is what the ordering tests compare.
    static std::vector<std::string> names(const J& listing) {
        std::vector<std::string> v;
        for (const auto& r : listing["templates"]) v.push_back(r["name"]);
        return v;
    }
    // Gives the first row with this name, or nullptr. The pointer leads into `listing`, so the
    // caller must keep that value alive and not pass a temporary.
    static const J* row(const J& listing, const std::string& name) {
        for (const auto& r : listing["templates"])
            if (r["name"] == name) return &r;
        return nullptr;
    }

    // Clips: accepted, accepted with a warning, refused; scripts accepted and
    // refused by their own check.
    void order_pack() {
        // The digit at the end of a clip's name is its shot count, which makes the expected orders
        // readable.
        auto v = [](const char* name, double d, int shots, double conf) {
            return J{{"file_id", std::string("p_") + name},
                     {"name", name},
                     {"duration", d},
                     {"shot_count", shots},
                     {"shot_confidence", conf}};
        };
        // Scripts get no shot confidence but do get one script line.
        auto s = [](const char* name, int shots) {
            return J{{"file_id", std::string("p_") + name},
                     {"name", name},
                     {"duration", 30.0},
                     {"shot_count", shots},
                     {"script", J::array({J{{"text", "一句"}}})}};
        };
        // warn2 differs from ok2 only in its confidence, 0.3 against 0.9. refused5 has a shot
        // count between those of ok2 and ok7, so its 3 seconds are what rule it out.
        pack(J::array({v("refused5", 3.0, 5, 0.9), v("ok2", 20.0, 2, 0.9), v("ok7", 20.0, 7, 0.9),
                       v("warn2", 20.0, 2, 0.3), v("refused9", 120.0, 9, 0.9)}),
             J::array({s("s_bad1", 1), s("s_ok12", 12)}));
    }

    ScopedEnv env;
};

// With neither specs nor a pack, the answer still has all its keys, with zeros and empty lists.
TEST_F(LibraryRoutes, EmptyLibraryListsNothing) {
    EXPECT_EQ(
        body_of(get("/api/template_lib?x=1")),
        R"({"templates": [], "usable": 0, "n_video": 0, "n_script": 0, "facets": [], "n_unsorted": 0, "dups": []})");
}

TEST_F(LibraryRoutes, ScriptSwitch) {
    order_pack();
    struct Case {
        std::optional<std::string> value;
        bool open;
    };
    // Only a 1 opens the scripts, with blanks or a line break around it allowed. Words such as
    // "true" and "yes" leave them closed.
    const std::vector<Case> cases = {
        {std::nullopt, false}, {"", false}, {"0", false}, {"true", false},
        {"yes", false},        {"1", true}, {" 1", true}, {"1\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<absent>"));
        // The server keeps running through all rows, so the switch has to be read for each
        // listing.
        if (c.value)
            env.set("ZORV_OPEN_SCRIPT_TEMPLATES", *c.value);
        else
            env.unset("ZORV_OPEN_SCRIPT_TEMPLATES");
        const J l = get_json("/api/template_lib");
        // Usable are ok2, ok7 and warn2, which makes 3; opening the scripts adds s_ok12 but not
        // s_bad1. The two counts below include refused and locked rows as well.
        EXPECT_EQ(l["usable"], c.open ? 4 : 3);
        EXPECT_EQ(l["n_video"], 5);
        EXPECT_EQ(l["n_script"], 2);
        for (const auto& r : l["templates"]) {
            if (r["kind"] == "video" || c.open) {
                EXPECT_FALSE(r.contains("locked")) << r["name"];
                continue;
            }
            EXPECT_EQ(r["can_clone"], false);
            // The lock replaces the row's own verdict, so s_bad1 and s_ok12 give the same reason
            // while scripts are closed.
            EXPECT_EQ(r["why_not"], "已收录，暂不开放选用");
            EXPECT_EQ(std::prev(r.end()).key(), "locked");  // added after the summary's keys
            EXPECT_EQ(r["locked"], true);
        }
        const J* ok = row(l, "s_ok12");
        ASSERT_NE(ok, nullptr);
        if (c.open) {
            // The lock is laid over the row only for the answer: once open, the script's own
            // verdict shows again.
            EXPECT_EQ((*ok)["can_clone"], true);
            EXPECT_EQ((*ok)["why_not"], "");
        }
    }
}

TEST_F(LibraryRoutes, DisplayOrder) {
    order_pack();
    // Closed: every script row is locked and sorts after every clip row;
    // accepted clips (a warning included) first, more shots first, ties in
    // catalogue order.
    EXPECT_EQ(names(get_json("/api/template_lib")),
              (std::vector<std::string>{"ok7", "ok2", "warn2", "refused9", "refused5", "s_ok12", "s_bad1"}));
    env.set("ZORV_OPEN_SCRIPT_TEMPLATES", "1");
    // Open: an accepted script before refused clips, but after accepted
    // clips with fewer shots.
    const J open = get_json("/api/template_lib");
    EXPECT_EQ(names(open),
              (std::vector<std::string>{"ok7", "ok2", "warn2", "s_ok12", "refused9", "refused5", "s_bad1"}));
    // A warning uses the same field as a refusal, so text in why_not does not mean the clip is
    // refused; can_clone decides that.
    const J* warn = row(open, "warn2");
    ASSERT_NE(warn, nullptr);
    EXPECT_EQ((*warn)["can_clone"], true);
    EXPECT_NE((*warn)["why_not"], "");
}

TEST_F(LibraryRoutes, FacetsInCodePointOrder) {
    J rows = J::array();
    int i = 0;
    // The input order differs from the expected one, so a listing that kept it would fail. The
    // last entry has no industry.
    for (const char* cn : {"教育", "医美", "医美", "运营方法", "建材", "装修", ""}) {
        const std::string n = std::to_string(i++);
        rows.push_back(J{{"file_id", "f" + n}, {"name", "n" + n}, {"industry_cn", cn}});
    }
    pack(rows);
    const J l = get_json("/api/template_lib");
    // The largest count comes first. Equal counts follow code points: 建 U+5EFA, 教 U+6559, 装
    // U+88C5, 运 U+8FD0. Sorting by pronunciation would put 运营方法 before 装修.
    const J want = J::array({
        J{{"cn", "医美"}, {"n", 2}, {"cats", J::array()}},
        J{{"cn", "建材"}, {"n", 1}, {"cats", J::array()}},
        J{{"cn", "教育"}, {"n", 1}, {"cats", J::array()}},
        J{{"cn", "装修"}, {"n", 1}, {"cats", J::array()}},
        J{{"cn", "运营方法"}, {"n", 1}, {"cats", J::array()}},
    });
    EXPECT_EQ(l["facets"], want);
    // The row without an industry forms no facet and is counted only here.
    EXPECT_EQ(l["n_unsorted"], 1);

    rows = J::array();
    i = 0;
    // 瓷砖 comes first and occurs twice, yet it is listed once and after 地板, so categories are
    // sorted by name and not by count. The row without a category still counts towards n = 4.
    for (const char* cat : {"瓷砖", "地板", "瓷砖", ""}) {
        const std::string n = std::to_string(i++);
        rows.push_back(J{{"file_id", "c" + n}, {"name", "m" + n}, {"industry_cn", "建材"}, {"category", cat}});
    }
    pack(rows);
    EXPECT_EQ(get_json("/api/template_lib")["facets"],
              J::array({J{{"cn", "建材"}, {"n", 4}, {"cats", J::array({"地板", "瓷砖"})}}}));
}

TEST_F(LibraryRoutes, DuplicatesAmongLibraryClips) {
    struct Case {
        double d1, d2;
        std::string script;
        bool dup;
    };
    // The first row is the duplicate and each other row changes one thing: a gap of 4 seconds
    // instead of 2, or a script that is too short to judge by.
    const std::vector<Case> cases = {
        {30.0, 32.0, FIFTY, true},
        {30.0, 34.0, FIFTY, false},
        {30.0, 32.0, THIRTY_NINE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.d2) + " " + std::to_string(c.script.size()));
        // Both clips of the previous row would otherwise still be listed.
        empty_library();
        const J line = J::array({J{{"text", c.script}}});
        // The bytes differ from the second clip's, so these are two entries with their own ids and
        // not one file stored twice.
        clip("a/first.mp4", "small", J{{"duration", c.d1}, {"script", line}});
        // The larger file is the one to keep.
        clip("b/second.mp4", "larger bytes", J{{"duration", c.d2}, {"script", line}});
        const J l = get_json("/api/template_lib");
        // A duplicate is only reported; both clips keep their rows.
        EXPECT_EQ(l["n_video"], 2);
        if (c.dup) {
            // The scripts are identical, hence a similarity of 1.0. The 12-byte file is kept over
            // the 5-byte one although it was written later.
            EXPECT_EQ(l["dups"], J::array({J{{"keep", "second"}, {"drop", "first"}, {"sim", 1.0}}}));
        } else {
            EXPECT_EQ(l["dups"], J::array());
        }
    }
}

TEST_F(LibraryRoutes, LongNamesAndPackEntries) {
    const std::string stem = "这是一个名字特别特别长的参考广告视频文件名字一共三十个字的了";  // 30 code points
    const J line = J::array({J{{"text", FIFTY}}});
    // The id is needed for the pack below, where one entry has to stand for this same video.
    const std::string id = clip("医美/" + stem + ".mp4", "library clip bytes", J{{"duration", 30.0}, {"script", line}});
    pack(J::array({
        J{{"file_id", id}, {"name", "pack-same"}, {"duration", 30.0}, {"script", line}},
        J{{"file_id", "p_new"}, {"name", "pack-new"}, {"duration", 31.0}, {"script", line}},
    }));
    const J l = get_json("/api/template_lib");
    // The pack's copy of the library clip gives no row of its own.
    EXPECT_EQ(names(l), (std::vector<std::string>{text::left(stem, 28), "pack-new"}));
    // One library clip and one pack entry; the entry that shares the clip's id is not counted
    // twice.
    EXPECT_EQ(l["n_video"], 2);
    // The pair carries the full name, not the shortened one from the row. Here the library clip is
    // kept and the pack entry is the one to drop.
    EXPECT_EQ(l["dups"], J::array({J{{"keep", stem}, {"drop", "pack-new"}, {"sim", 1.0}}}));
}

TEST_F(LibraryRoutes, ClipRefusedInClientMode) {
    const std::string id = clip("a/b/c.mp4", "video");
    env.set("ZORV_CLIENT_MODE", "1");
    // A known id and no id at all get the same 403, so the mode is checked before the id is looked
    // up; otherwise the second would be a 404.
    for (const auto& target : {"/api/template_video?id=" + id, std::string("/api/template_video")}) {
        const std::string a = get(target);
        EXPECT_EQ(status_of(a), 403) << target;
        EXPECT_EQ(body_of(a), R"({"error": "装机版不提供参考片原片"})");
    }
}

TEST_F(LibraryRoutes, ClipFromTheLibrary) {
    const std::string id = clip("医美/面部/c.mp4", "video bytes");
    // The script is put in the pack so that its id exists in the catalogue and still must not lead
    // to a clip.
    pack(J::array(), J::array({J{{"file_id", "doc_script"}, {"name", "稿"}}}));
    const std::string a = get("/api/template_video?id=" + id);
    EXPECT_EQ(status_of(a), 200);
    EXPECT_EQ(body_of(a), "video bytes");
    EXPECT_EQ(header_of(a, "Content-Type"), "video/mp4");
    EXPECT_EQ(header_of(a, "Content-Disposition"), "");

    // Only stored specs count: a script entry's id is unknown here.
    for (const std::string q : {"?id=doc_script", "?id=nope", "", "?id="}) {
        const std::string miss = get("/api/template_video" + q);
        EXPECT_EQ(status_of(miss), 404) << q;
        EXPECT_EQ(body_of(miss), R"({"error": "not found"})");
    }
    // The spec is still stored, but an entry without its video is answered like an unknown id.
    fs::remove(lib() / "医美/面部/c.mp4");
    EXPECT_EQ(status_of(get("/api/template_video?id=" + id)), 404);
}

TEST_F(LibraryRoutes, ClipOnlyFromInsideTheLibrary) {
    TempDir outside{"outside"};
    put_file(outside / "x.mp4", "secret");
    // The folder's name starts with the library's name, so a comparison of plain text prefixes
    // would let it through.
    put_file(root.path() / "templates2/x.mp4", "sibling");
    put_file(lib() / "a/b/in.mp4", "inside");
    // Two ways out by link: the file itself, and a folder on the way to it. Both paths look as if
    // they were inside the library.
    fs::create_symlink(outside / "x.mp4", lib() / "link.mp4");
    fs::create_directory_symlink(outside.path(), lib() / "dirlink");
    const std::string L = lib().string();
    struct Case {
        std::string path;
        int status;
        std::string body;  // "" for the file itself
    };
    // The place is judged after ".." and links are resolved, so a/../a/b/in.mp4 is served. The
    // library folder itself and an empty path are refused, and a file that is inside but gone
    // gives 404 instead of 403.
    const std::vector<Case> cases = {
        {L + "/a/b/in.mp4", 200, ""},
        {L + "/a/../a/b/in.mp4", 200, ""},
        {(outside / "x.mp4").string(), 403, R"({"error": "forbidden"})"},
        {root.path().string() + "/templates2/x.mp4", 403, R"({"error": "forbidden"})"},
        {L + "/link.mp4", 403, R"({"error": "forbidden"})"},
        {L + "/dirlink/x.mp4", 403, R"({"error": "forbidden"})"},
        {L + "/../templates2/x.mp4", 403, R"({"error": "forbidden"})"},
        {L, 403, R"({"error": "forbidden"})"},
        {"", 403, R"({"error": "forbidden"})"},
        {L + "/a/gone.mp4", 404, R"({"error": "not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Replaces the stored specs so that a spec can carry any path. The last entry repeats id1
        // with a good path: if the route went on searching after a refusal, it would answer 200.
        routes::set_spec_loader([&](const fs::path& r) {
            EXPECT_EQ(r, lib());
            // The first spec with the id decides.
            return std::vector<J>{J{{"file_id", "other"}, {"path", L + "/a/b/in.mp4"}},
                                  J{{"file_id", "id1"}, {"path", c.path}},
                                  J{{"file_id", "id1"}, {"path", L + "/a/b/in.mp4"}}};
        });
        const std::string a = get("/api/template_video?id=id1");
        EXPECT_EQ(status_of(a), c.status);
        EXPECT_EQ(body_of(a), c.body.empty() ? "inside" : c.body);
    }
}

TEST_F(LibraryRoutes, PendingAndCopiesApart) {
    clip("a/one.mp4", "first video");
    clip("a/two.mp4", "second video");
    // Videos that have a spec are neither pending nor copies.
    EXPECT_EQ(body_of(get("/api/template_pending")), R"({"pending": [], "dups": []})");

    // Has the bytes of a/one.mp4 under another name, so it has to be reported as a copy and not as
    // new.
    put_file(lib() / "b/copy.mp4", "first video");
    put_file(lib() / "b/new.mp4", "brand new");
    const J p = get_json("/api/template_pending");
    ASSERT_EQ(p["pending"].size(), 1u);
    ASSERT_EQ(p["dups"].size(), 1u);
    // Paths are given relative to the library, with the folder in front.
    EXPECT_EQ(p["pending"][0]["rel"], "b/new.mp4");
    EXPECT_EQ(p["pending"][0]["dup_of"], "");
    EXPECT_EQ(p["dups"][0]["rel"], "b/copy.mp4");
    // Names the entry that is already stored, by its name and not by its path.
    EXPECT_EQ(p["dups"][0]["dup_of"], "one");
    EXPECT_EQ(p["dups"][0]["file_id"], library::file_id(lib() / "a/one.mp4"));
}

TEST_F(LibraryRoutes, ScriptLines) {
    // Slot indexes count from 0 and go through slot_index: "1" marks the second line and 3.9 is
    // cut to 3. An empty question falls back to the kind, a null kind gives "", and index 9 lies
    // past the five lines and is ignored.
    pack(J::array(),
         J::array({
             J{{"file_id", "full"},
               {"name", "稿子"},
               {"duration", 12.5},
               {"must_ask", J::array({"价格多少"})},
               {"script", J::array({
                              J{{"voice_text", "说的"}, {"text", "显示"}, {"start", 0.123456789}, {"end", 1.987654321}},
                              J{{"text", "只有字"}, {"start", 1}, {"end", 2}},
                              J{{"start", 2}},
                              J{{"voice_text", ""}, {"text", "t3"}},
                              J{{"voice_text", "v4"}},
                          })},
               {"fact_slots", J::array({
                                  J{{"index", 2}, {"ask", ""}, {"kind", "price"}},
                                  J{{"index", "1"}, {"kind", "spec"}},
                                  J{{"index", 3.9}, {"ask", "问三"}},
                                  J{{"ask", "无号"}},
                                  J{{"index", 9}, {"ask", "过界"}},
                                  J{{"index", 0}, {"ask", ""}, {"kind", nullptr}},
                              })}},
             J{{"file_id", "a b"}, {"must_ask", nullptr}},
             J{{"file_id", "noslots"}, {"script", J::array({J{{"text", "x"}}, J{{"text", "y"}}})}},
         }));
    const std::string full = body_of(get("/api/template_script?id=full"));
    // The spoken text falls back to the text on screen when it is missing or empty, but not the
    // other way round: "v4" leaves the screen text empty. Times that are missing come out as null.
    EXPECT_EQ(
        json::parse(full),
        J({{"file_id", "full"},
           {"name", "稿子"},
           {"duration", 12.5},
           {"lines",
            J::array({
                J{{"text", "说的"}, {"screen", "显示"}, {"start", 0.123456789}, {"end", 1.987654321}, {"slot", ""}},
                J{{"text", "只有字"}, {"screen", "只有字"}, {"start", 1}, {"end", 2}, {"slot", "spec"}},
                J{{"text", ""}, {"screen", ""}, {"start", 2}, {"end", nullptr}, {"slot", "price"}},
                J{{"text", "t3"}, {"screen", "t3"}, {"start", nullptr}, {"end", nullptr}, {"slot", "问三"}},
                J{{"text", "v4"}, {"screen", ""}, {"start", nullptr}, {"end", nullptr}, {"slot", ""}},
            })},
           {"must_ask", J::array({"价格多少"})}}));
    EXPECT_NE(full.find("0.123456789"), std::string::npos);  // passed on unrounded

    // The "+" stands for a blank in the id. Absent fields come out as null, while the two lists
    // are empty even where must_ask is null.
    EXPECT_EQ(body_of(get("/api/template_script?id=a+b")),
              R"({"file_id": "a b", "name": null, "duration": null, "lines": [], "must_ask": []})");
    // An entry without any slots still has the slot field on its lines.
    const J ns = get_json("/api/template_script?id=noslots");
    EXPECT_EQ(ns["lines"][0]["slot"], "");
    EXPECT_EQ(ns["lines"][1]["slot"], "");

    // The id must match exactly: neither capitals nor a trailing blank are forgiven.
    for (const std::string q : {"?id=nope", "", "?id=FULL", "?id=full%20"}) {
        const std::string a = get("/api/template_script" + q);
        EXPECT_EQ(status_of(a), 404) << q;
        EXPECT_EQ(body_of(a), R"({"error": "not found"})");
    }
}

TEST_F(LibraryRoutes, LaterSlotForTheSameLineWins) {
    const J price = J{{"index", 2}, {"ask", ""}, {"kind", "price"}};
    const J asked = J{{"index", 2}, {"ask", "报个价"}, {"kind", "price"}};
    struct Case {
        J slots;
        std::string want;
    };
    // The later entry replaces the earlier one whole. In the third row the question is lost to the
    // bare kind, and in the last row 2.5 is cut to 2 and its missing fields clear the slot.
    const std::vector<Case> cases = {
        {J::array({price}), "price"},
        {J::array({price, asked}), "报个价"},
        {J::array({asked, price}), "price"},
        {J::array({asked, J{{"index", 2.5}}}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::to_line(c.slots));
        pack(J::array(), J::array({J{{"file_id", "s"},
                                     {"script", J::array({J{{"text", "a"}}, J{{"text", "b"}}, J{{"text", "c"}}})},
                                     {"fact_slots", c.slots}}}));
        const J s = get_json("/api/template_script?id=s");
        // Index 2 is the third of the three lines.
        EXPECT_EQ(s["lines"][2]["slot"], c.want);
    }
}

TEST_F(LibraryRoutes, UnreadableSlotEndsTheRequestUnanswered) {
    // The first two have an index that cannot be read as an integer, the third an entry that is
    // not an object, the fourth no list at all. One bad slot costs the whole answer; it is not
    // skipped.
    for (const J& slots : {J::array({J{{"index", "二"}}}), J::array({J{{"index", nullptr}}}), J::array({"not a map"}),
                           J("not a list")}) {
        SCOPED_TRACE(json::to_line(slots));
        pack(J::array(),
             J::array({J{{"file_id", "s"}, {"script", J::array({J{{"text", "a"}}})}, {"fact_slots", slots}}}));
        EXPECT_EQ(get("/api/template_script?id=s"), "");
    }
    EXPECT_EQ(status_of(get("/api/template_lib")), 200);  // the server goes on
}

TEST_F(LibraryRoutes, CrossSitePagesAreRefused) {
    // No entry with the id "x" exists, so a 403 instead of a 404 shows that the origin is checked
    // before the lookup.
    for (const std::string p :
         {"/api/template_lib", "/api/template_pending", "/api/template_video?id=x", "/api/template_script?id=x"}) {
        const std::string a = get(p, "Sec-Fetch-Site: cross-site\r\n");
        EXPECT_EQ(status_of(a), 403) << p;
        EXPECT_EQ(body_of(a), R"({"error": "forbidden"})");
    }
    EXPECT_EQ(status_of(get("/api/template_lib", "Sec-Fetch-Site: same-origin\r\n")), 200);
}

TEST(LibraryRouteRules, InsideByWholeComponents) {
    struct Case {
        std::string root, p;
        bool inside;
    };
    // The folder is not inside itself, and a slash at the end of either path changes nothing.
    // /w/templates2 and /w/templatesa.mp4 share the leading text but not the component, so they
    // are outside.
    const std::vector<Case> cases = {
        {"/w/templates", "/w/templates/a.mp4", true},
        {"/w/templates", "/w/templates/a/b/c.mp4", true},
        {"/w/templates/", "/w/templates/a.mp4", true},
        {"/w/templates", "/w/templates", false},
        {"/w/templates", "/w/templates/", false},
        {"/w/templates", "/w/templates2/a.mp4", false},
        {"/w/templates", "/w/templatesa.mp4", false},
        {"/w/templates", "/w/a.mp4", false},
        {"/w/templates", "/", false},
        {"/", "/a", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(routes::detail::strictly_inside(c.root, c.p), c.inside) << c.root << " " << c.p;
}

TEST(LibraryRouteRules, SlotIndexReadsLikeAnInteger) {
    struct Case {
        J v;
        long long want;
    };
    // Numbers are cut towards zero: -2.9 gives -2, not -3. Text may have blanks around it, a plus
    // sign, single underscores between digits, and full-width digits.
    const std::vector<Case> cases = {
        {2, 2},     {-1, -1},  {2.9, 2},    {-2.9, -2}, {true, 1}, {false, 0},
        {" 3 ", 3}, {"+4", 4}, {"1_0", 10}, {"-0", 0},  {"３", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(routes::detail::slot_index(c.v), c.want) << json::to_line(c.v);
    // The text "2.5" is refused although the number 2.5 would be cut to 2. The exception is what
    // leaves a script request with such an index unanswered.
    for (const J& bad : {J("2.5"), J(""), J("1__0"), J(nullptr), J::array(), J::object()})
        EXPECT_THROW(routes::detail::slot_index(bad), std::invalid_argument) << json::to_line(bad);
}

}  // namespace

// A GET that finds a spec's video moved stores the new place beneath the
// library it pinned; with the spec folder a link to an outside folder it
// writes nothing there, still answering with the moved video.
TEST_F(LibraryRoutes, MovedVideoSpecRewrittenOnlyBeneathTheLibrary) {
    struct Case {
        const char* name;
        bool linked_specs;
    };
    for (const Case c : {Case{"own folder", false}, Case{"linked spec folder", true}}) {
        SCOPED_TRACE(c.name);
        empty_library();
        TempDir outside{"outside-specs"};
        // The spec is stored with the old place; the move below leaves its path out of date while
        // the bytes, and so the id, stay the same.
        const std::string id = clip("a/moved.mp4", std::string("video ") + c.name);
        fs::create_directories(lib() / "b");
        fs::rename(lib() / "a/moved.mp4", lib() / "b/moved.mp4");
        if (c.linked_specs) {
            // The folder is moved before the link takes its name, so the spec remains reachable
            // through the old path.
            fs::rename(lib() / library::SPEC_DIR, outside / "specs");
            fs::create_directory_symlink(outside / "specs", lib() / library::SPEC_DIR);
        }
        // In the linked case the file is read at its real place, so a write through the link would
        // show.
        const fs::path stored = c.linked_specs ? outside / "specs" / (id + ".json") : library::spec_file(lib(), id);
        const std::string before = files::read_bytes(stored);
        // All three routes are tried, since any of them could write the new place back. The script
        // id is unknown, so its answer is a 404.
        for (const char* target : {"/api/template_lib", "/api/template_pending", "/api/template_script?id=x"})
            EXPECT_EQ(status_of(get(target)), target == std::string("/api/template_script?id=x") ? 404 : 200);
        // Fetched after the other requests and before the spec is read again, so the comparison
        // covers this listing too.
        const J listing = get_json("/api/template_lib");
        const std::string after = files::read_bytes(stored);
        if (c.linked_specs) {
            // Read only beneath the library: a linked spec folder is neither read nor written.
            EXPECT_EQ(row(listing, "moved"), nullptr);
            EXPECT_EQ(after, before) << "written through the link";
        } else {
            ASSERT_NE(row(listing, "moved"), nullptr);
            // The absolute new path must be in the stored file itself, not just in the answer.
            EXPECT_NE(after.find((lib() / "b/moved.mp4").string()), std::string::npos) << after;
        }
    }
}
