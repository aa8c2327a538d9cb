/*
 * Starts jobs through the HTTP routes and follows them through /api/status, checking that one slot
 * is shared by every kind of job. For most tests the recorder `rec` takes the place of the job
 * bodies and notes the kind, folders and options it was given; hold() keeps a body running until
 * release(). A start is answered as soon as the slot is claimed, so a test has to call wait_idle()
 * before it reads the outcome or starts another job. Two tests swap the job bodies and one swaps
 * the thread launcher to reach the failure paths.
 */
#include <algorithm>
#include <atomic>

#include "app/routes.hpp"
#include "route_fixture.hpp"
#include "support/wait_limit.hpp"

using namespace plinvar;
using namespace plinvar::testing::rt;
using J = json::Value;

namespace {

// Says only that the job was started; a job that then fails has still been answered with this.
const std::string OK = R"({"ok": true})";
// Sent with status 409.
const std::string BUSY = R"({"error": "已经在跑了"})";

class JobRoutes : public RouteServer {};

}  // namespace

// Before any job has run the kind is already "run", and the fields that have no value yet are null
// instead of missing.
TEST_F(JobRoutes, IdleStatusIsExact) {
    EXPECT_EQ(body_of(get("/api/status?x=1")),
              R"({"state": "idle", "log": [], "report": null, "error": null, "elapsed": 0, "analysis": null, )"
              R"("kind": "run", "code_stale": false})");
}

TEST_F(JobRoutes, EachRouteHandsItsFoldersAndBodyUnchanged) {
    const fs::path r = ws.root();
    struct Case {
        // The kind is not always the last part of the path: template_scan runs as "scan" and
        // parse_refs as "refs".
        std::string path, kind, body;
        std::vector<fs::path> folders;
        J opts;
    };
    // Folders are compared in order, so two swapped ones fail. Options keep their JSON types: "8"
    // stays text, and false and 0 arrive as values instead of being taken for absent ones. An
    // empty body arrives as {}.
    const std::vector<Case> cases = {
        {"/api/run", "run", "", {r / "input_assets", r / "work", r / "output", r / "templates"}, J::object()},
        {"/api/run?x=1",
         "run",
         R"({"count": "8", "mode": "dub"})",
         {r / "input_assets", r / "work", r / "output", r / "templates"},
         J{{"count", "8"}, {"mode", "dub"}}},
        {"/api/analyze",
         "analyze",
         R"({"category": "家居"})",
         {r / "input_assets", r / "work"},
         J{{"category", "家居"}}},
        {"/api/dub", "dub", R"({"lang": "fr"})", {r / "dub_input", r / "work", r / "output"}, J{{"lang", "fr"}}},
        {"/api/template_scan", "scan", R"({"with_script": false})", {r / "templates"}, J{{"with_script", false}}},
        {"/api/parse_refs", "refs", R"({"sensitivity": 0})", {r / "templates"}, J{{"sensitivity", 0}}},
        // Not an object: handed over as it is; the body finds out.
        {"/api/run", "run", "[1, 2]", {r / "input_assets", r / "work", r / "output", r / "templates"}, J{1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        const size_t before = rec.calls().size();
        const auto a = post(c.path, c.body);
        EXPECT_EQ(status_of(a), 200);
        EXPECT_EQ(body_of(a), OK);
        // The slot stays taken until the body returns; without the wait the next row could be
        // refused with 409.
        ASSERT_TRUE(wait_idle());
        const auto calls = rec.calls();
        // Exactly one more call: the start ran its body once and no other.
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().kind, c.kind);
        EXPECT_EQ(calls.back().folders, c.folders);
        EXPECT_EQ(calls.back().opts, c.opts);
        const J st = get_json("/api/status");
        // A finished job leaves "done" behind, so wait_idle() means that nothing is running, not
        // that the state reads "idle".
        EXPECT_EQ(st["state"], "done");
        EXPECT_EQ(st["kind"], c.kind);
    }
}

TEST_F(JobRoutes, BusySlotRefusesEveryKindAndLeavesTheLog) {
    // Must come before the start, or the body could finish before the refusals are tried.
    rec.hold();
    EXPECT_EQ(body_of(post("/api/run")), OK);
    // Wait until the body has said its line.
    ASSERT_TRUE(plinvar::testing::wait_until([&] { return !rec.calls().empty(); }));
    const J before = get_json("/api/status");
    EXPECT_EQ(before["state"], "running");
    // The running kind is in the list too: a second run is refused like any other job.
    for (const std::string p : {"/api/run", "/api/dub", "/api/analyze", "/api/template_scan", "/api/parse_refs"}) {
        const auto a = post(p, R"({"x": 1})");
        EXPECT_EQ(status_of(a), 409) << p;
        EXPECT_EQ(body_of(a), BUSY) << p;
    }
    // A refused start may neither clear the running job's log nor add to it.
    EXPECT_EQ(get_json("/api/status")["log"], before["log"]);
    rec.release();
    ASSERT_TRUE(wait_idle());
    // One call in all: none of the five refused starts was queued for later.
    EXPECT_EQ(rec.calls().size(), 1u);
    // The finished job stays visible until the next claim, which empties the log.
    EXPECT_EQ(get_json("/api/status")["log"], (J{"开始 run", "完成"}));
    rec.hold();
    EXPECT_EQ(body_of(post("/api/dub")), OK);
    const J st = get_json("/api/status");
    EXPECT_EQ(st["kind"], "dub");
    // The new body may or may not have written its first line yet, so 0 and 1 are both right; the
    // two lines of the old job would make it fail.
    EXPECT_LE(st["log"].size(), 1u);
}

TEST_F(JobRoutes, ParallelStartsGiveOneOk) {
    // Keeps the winner in the slot until all eight have been answered. A body that ended early
    // would let a second start succeed.
    rec.hold();
    std::atomic<int> ok{0}, busy{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            // Odd threads ask for a run and even ones for an analysis, so the two kinds compete
            // for the same slot.
            const auto a = post(i % 2 ? "/api/run" : "/api/analyze");
            if (body_of(a) == OK) ++ok;
            if (status_of(a) == 409) ++busy;
        });
    // Every answer must be in before the counts are read and the body is released.
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(busy.load(), 7);
    rec.release();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(rec.calls().size(), 1u);
}

TEST_F(JobRoutes, RefusedOrBrokenRequestsLeaveTheSlotFree) {
    const std::string cl = "Content-Length: ";
    struct Case {
        std::string name, request;
        int status;  // 0: closed without an answer
        std::string body;
    };
    // Three blanks are not an empty body: they fail as JSON and the connection closes unanswered.
    // Paths match exactly, in case and in the trailing slash.
    const std::vector<Case> cases = {
        {"broken json", "POST /api/run HTTP/1.1\r\nContent-Length: 1\r\n\r\n{", 0, ""},
        {"blank body", "POST /api/run HTTP/1.1\r\nContent-Length: 3\r\n\r\n   ", 0, ""},
        {"trailing slash", "POST /api/run/ HTTP/1.1\r\n\r\n", 404, R"({"error": "not found"})"},
        {"other case", "POST /api/Run HTTP/1.1\r\n\r\n", 404, R"({"error": "not found"})"},
        {"cross-site", "POST /api/run HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", 403,
         R"({"error": "这个请求不是从Plinvar的页面发出来的，已拦下"})"},
        {"foreign origin", "POST /api/run HTTP/1.1\r\nOrigin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}", 403,
         R"({"error": "这个请求不是从Plinvar的页面发出来的，已拦下"})"},
        // Announced but never sent: refused before a byte is read.
        {"2 MiB", "POST /api/run HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n", 413, R"({"error": "请求内容太大"})"},
        {"negative", "POST /api/run HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400,
         R"({"error": "Content-Length 不对"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent as raw bytes because the rows need odd lengths, headers and bodies.
        const auto a = raw(port, c.request);
        EXPECT_EQ(status_of(a), c.status);
        EXPECT_EQ(body_of(a), c.body);
        // Checked after each row, as a slot claimed before the refusal would turn away every later
        // start.
        EXPECT_EQ(job::JOB.state(), "idle");
    }
    EXPECT_TRUE(rec.calls().empty());
    // A body cut short by the client still parses when what came is JSON;
    // nothing at all counts as {}.
    EXPECT_EQ(body_of(raw(port, "POST /api/run HTTP/1.1\r\nContent-Length: 50\r\n\r\n", true)), OK);
    ASSERT_TRUE(wait_idle());
    // Fifty bytes were announced and none came, which gives the same options as a POST without a
    // body.
    EXPECT_EQ(rec.calls().back().opts, J::object());
}

TEST_F(JobRoutes, ThreadThatCannotStartFreesTheSlot) {
    // Throws where a thread would be started, with the error std::thread reports when the system
    // has no resources left. By then the slot is claimed, so it has to be given back.
    routes::set_launcher([](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category()); });
    EXPECT_EQ(post("/api/run"), "");
    EXPECT_EQ(job::JOB.state(), "idle");
    // An empty launcher restores the normal start, and the job below proves that the slot can be
    // claimed again.
    routes::set_launcher({});
    EXPECT_EQ(body_of(post("/api/run")), OK);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(rec.calls().size(), 1u);
}

TEST_F(JobRoutes, MissingBodyEndsInError) {
    // The missing body is noticed only once the job runs, so the start is still answered with OK
    // and the failure appears in the status.
    routes::set_job_bodies({});
    EXPECT_EQ(body_of(post("/api/template_scan")), OK);
    ASSERT_TRUE(wait_idle());
    const J st = get_json("/api/status");
    EXPECT_EQ(st["state"], "error");
    EXPECT_EQ(st["kind"], "scan");
    EXPECT_EQ(st["error"], std::string(routes::NO_BODY_TEXT));
    EXPECT_EQ(st["log"].back(), "✗ " + std::string(routes::NO_BODY_TEXT));
}

// The dub run names files after `lang`: the real body refuses a value that is
// no language code before it writes anything.
TEST_F(JobRoutes, DubRefusesHostileLanguageCodes) {
    // The recorder is out of play from here on, so the checks rely on the status and on the
    // folders.
    routes::set_job_bodies(routes::installed_bodies());
    const fs::path r = ws.root();
    const auto listing = [](const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // directory_iterator gives no fixed order; sorting makes two listings comparable.
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto top = listing(r);
    const std::vector<std::string> hostile = {R"("../x")", R"("a/b")", R"("a\u0000b")",
                                              "\"" + std::string(300, 'e') + "\""};
    for (const auto& lang : hostile) {
        SCOPED_TRACE(lang);
        EXPECT_EQ(body_of(post("/api/dub", R"({"lang": )" + lang + "}")), OK);
        ASSERT_TRUE(wait_idle(std::chrono::seconds(30)));
        const J st = get_json("/api/status");
        EXPECT_EQ(st["state"], "error");
        EXPECT_EQ(st["kind"], "dub");
    }
    // A file named with "../x" from inside a work folder would show up here in the root, and one
    // named plainly would show up in output.
    EXPECT_EQ(listing(r), top);
    EXPECT_TRUE(fs::is_empty(r / "output"));
}
