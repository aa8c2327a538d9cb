/*
 * Sends real HTTP requests to the update, install, quit, open-site and reveal routes and checks
 * the answers along with the effects behind them. Nothing real is opened or ended: a fake desktop
 * records what would be opened, a local server plays the update site, and the stopper only counts
 * its calls. The server and the job recorder come from `RouteServer`; the fixture here adds the
 * fakes on top, and each test steers them between requests. Several checks concern order: what is
 * refused while a job runs, and what may still start once a stop is due.
 */
#include <fcntl.h>
#include <stdio.h>

#include <atomic>

#include "app/beneath.hpp"
#include "library/update_fixture.hpp"
#include "route_fixture.hpp"
#include "support/fake_desktop.hpp"
#include "support/wait_limit.hpp"

using namespace plinvar;
using namespace plinvar::testing::rt;
using plinvar::testing::FakeDesktop;
using plinvar::testing::StandinServer;
using plinvar::testing::UpdateFixture;
using J = json::Value;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The base starts the server first, then the fakes go in before any request is sent. Teardown
// takes them out again before the base shuts the server down.
class DesktopRoutes : public RouteServer {
protected:
    void SetUp() override {
        RouteServer::SetUp();
        desktop::install(fake);
        routes::set_updater(std::make_shared<update::Updater>(update::Settings::from_env(), up.shell));
        routes::set_stopper([this] {
            // The time is stored before the count goes up, so a test that sees `stops` change can
            // read `stops_at` knowing it is already set.
            stops_at = SteadyClock::now().time_since_epoch().count();
            ++stops;
        });
    }
    // The stopper captures `this`, so it is taken out before the fixture goes away.
    void TearDown() override {
        routes::set_stopper({});
        routes::set_updater({});
        desktop::install(nullptr);
        RouteServer::TearDown();
    }
    // The handler keeps its own copy of the manifest, so the caller may pass a temporary. Calling
    // this again replaces the earlier handler; paths other than the two named get a 404.
    void serve_manifest(const J& m) {
        up.srv.set_handler([m, this](const plinvar::testing::Recorded& r) {
            if (r.path == "/brenvik/manifest.json") return plinvar::testing::json_reply(m);
            if (r.path == "/pkg/Plinvar-9.9.zip") return plinvar::testing::text_reply(pkg, 200, "application/zip");
            return plinvar::testing::text_reply("", 404);
        });
    }
    UpdateFixture up;
    std::shared_ptr<FakeDesktop> fake = std::make_shared<FakeDesktop>();
    // Atomic because the stopper runs outside the test's own thread while the test polls them.
    std::atomic<int> stops{0};
    std::atomic<long long> stops_at{0};
    const std::string pkg = "PK-package";
};

}  // namespace

TEST_F(DesktopRoutes, UpdateCheckAndDownloads) {
    up.srv.set_handler([](const plinvar::testing::Recorded&) { return plinvar::testing::text_reply("", 503); });
    const J offline = get_json("/api/update");
    EXPECT_EQ(offline["offline"], true);
    EXPECT_NE(offline["error"], "");
    EXPECT_EQ(offline["app"], nullptr);
    EXPECT_EQ(offline["templates"], nullptr);

    // The site now answers but offers nothing, which is a different case from being offline: each
    // request below gets a 400 with its own text.
    serve_manifest(J::object());
    struct Case {
        std::string body;
        std::string error;
    };
    // An empty body and the unknown "apps" are both treated as a request for templates; only "app"
    // asks for the program.
    for (const auto& c : std::vector<Case>{{"", "没有可更新的模板包"},
                                           {R"({"what": "templates"})", "没有可更新的模板包"},
                                           {R"({"what": "apps"})", "没有可更新的模板包"},
                                           {R"({"what": "app"})", "没有可更新的程序包"}}) {
        const auto a = post("/api/update", c.body);
        EXPECT_EQ(status_of(a), 400) << c.body;
        EXPECT_EQ(body_of(a), json::to_line(J{{"ok", false}, {"error", c.error}})) << c.body;
    }
    // A JSON body that is not an object gets no answer at all: the connection closes and `raw`
    // returns an empty string.
    EXPECT_EQ(post("/api/update", "[1]"), "");
    // Installing before any download.
    const auto early = post("/api/install");
    EXPECT_EQ(status_of(early), 400);
    EXPECT_EQ(body_of(early), R"({"ok": false, "error": "还没下好新版 —— 先点「下载新版」"})");
    // A refused install must not leave a stop pending.
    EXPECT_EQ(stops.load(), 0);
    EXPECT_EQ(body_of(post("/api/run")), R"({"ok": true})");  // the slot was reopened
    ASSERT_TRUE(wait_idle());

    serve_manifest(J{{"app", up.entry("/pkg/Plinvar-9.9.zip", pkg)}});
    EXPECT_EQ(get_json("/api/update")["app"]["url"], up.url("/pkg/Plinvar-9.9.zip"));
    const auto got = post("/api/update", R"({"what": "app"})");
    EXPECT_EQ(status_of(got), 200);
    const J r = json::parse(body_of(got));
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(up.shell->shown.size(), 1u);  // the update folder opened

    // Install: answered first, stopped about 0.8 s later; no job starts meanwhile.
    const auto t0 = SteadyClock::now();
    const auto inst = post("/api/install");
    EXPECT_EQ(status_of(inst), 200);
    EXPECT_EQ(json::parse(body_of(inst))["name"], "Plinvar-9.9.zip");
    EXPECT_EQ(stops.load(), 0);
    // Once the install is accepted the job slot stays closed until the stop, so a run in this gap
    // gets 409.
    EXPECT_EQ(status_of(post("/api/run")), 409);
    plinvar::testing::wait_until([&] { return stops.load() != 0; }, std::chrono::seconds(3));
    EXPECT_EQ(stops.load(), 1);
    // The stored ticks are read as nanoseconds, the unit of steady_clock in libstdc++. `t0` was
    // taken before the request, so the span includes the round trip; the lower bound sits a little
    // under 0.8 s, and the upper one grows with the machine's load.
    const auto waited = std::chrono::nanoseconds(stops_at.load()) - t0.time_since_epoch();
    EXPECT_GE(waited, std::chrono::milliseconds(750));
    EXPECT_LT(waited, plinvar::testing::scaled(std::chrono::milliseconds(2500)));
}

TEST_F(DesktopRoutes, QuitAndInstallWaitForTheJob) {
    // The job body now blocks until release(), which keeps the state at "running" while quit and
    // install are tried.
    rec.hold();
    ASSERT_EQ(body_of(post("/api/run")), R"({"ok": true})");
    const auto q = post("/api/quit");
    EXPECT_EQ(status_of(q), 409);
    EXPECT_EQ(body_of(q), json::to_line(J{{"error", std::string(routes::QUIT_BUSY_TEXT)}}));
    const auto i = post("/api/install");
    EXPECT_EQ(status_of(i), 409);
    EXPECT_EQ(body_of(i), json::to_line(J{{"error", std::string(routes::INSTALL_BUSY_TEXT)}}));
    EXPECT_EQ(job::JOB.state(), "running");
    rec.release();
    ASSERT_TRUE(wait_idle());
    // The refusals are final: a quit or install turned down during the job does not take effect
    // once the job ends.
    EXPECT_EQ(stops.load(), 0);

    // Claims racing a quit: whatever wins, no job starts after the quit was answered.
    std::atomic<bool> quit_ok{false};
    std::vector<std::thread> ts;
    // Only the exact success answer sets the flag. If a run claims the slot first, the quit may
    // get 409, the flag stays false and the checks below are passed over.
    ts.emplace_back([&] { quit_ok = body_of(post("/api/quit")) == R"({"ok": true})"; });
    for (int k = 0; k < 6; ++k) ts.emplace_back([&] { post("/api/run"); });
    for (auto& t : ts) t.join();
    ASSERT_TRUE(wait_idle());
    // The threads are joined and the job is idle, so this count is settled and any later start
    // would raise it.
    const size_t started = rec.calls().size();
    if (quit_ok) {
        EXPECT_EQ(status_of(post("/api/run")), 409);
        EXPECT_EQ(rec.calls().size(), started);
        plinvar::testing::wait_until([&] { return stops.load() != 0; }, std::chrono::seconds(3));
        EXPECT_EQ(stops.load(), 1);
    }
}

TEST_F(DesktopRoutes, OpenSiteAndReveal) {
    struct Site {
        std::string body;
        int status;
        std::string answer;
    };
    // An empty body falls back to the changelog. An unknown name and a value that is not a string
    // both get the same 400.
    const std::vector<Site> sites = {
        {"", 200, R"({"ok": true, "url": "https://plinvar.example/changelog"})"},
        {R"({"what": "tutorial"})", 200, R"({"ok": true, "url": "https://plinvar.example/tutorial"})"},
        {R"({"what": "app"})", 200, R"({"ok": true, "url": "https://plinvar.example/"})"},
        {R"({"what": "nope"})", 400, R"({"error": "没有这个链接"})"},
        {R"({"what": 5})", 400, R"({"error": "没有这个链接"})"},
    };
    for (const auto& c : sites) {
        const auto a = post("/api/open_site", c.body);
        EXPECT_EQ(status_of(a), c.status) << c.body;
        EXPECT_EQ(body_of(a), c.answer) << c.body;
    }
    // The log folder lies under the update fixture's root, not in the workspace.
    const fs::path user = up.root.path();
    struct Reveal {
        std::string body;
        fs::path folder;
    };
    // An empty body and an unknown name both fall back to the output folder.
    const std::vector<Reveal> reveals = {
        {"", ws.output()},
        {R"({"what": "input", "mode": "dub"})", ws.input()},
        {R"({"what": "log"})", user / "日志"},
        {R"({"what": "other"})", ws.output()},
    };
    for (const auto& c : reveals) {
        EXPECT_EQ(body_of(post("/api/reveal", c.body)), R"({"ok": true})") << c.body;
        const auto call = fake->calls().back();
        EXPECT_EQ(call.what, "open_path");
        ASSERT_EQ(call.args.size(), 3u);
        // The opener is handed a name under /proc rather than the folder's path. The second
        // argument is where that name led when the fake resolved it, compared in canonical form
        // because the temporary path may itself contain links.
        EXPECT_TRUE(call.args[0].starts_with("/proc/")) << call.args[0];
        EXPECT_EQ(call.args[1], fs::canonical(c.folder).string()) << c.body;
        EXPECT_EQ(call.args[2], "dir") << c.body;
    }
    // The failure stays switched on for both requests below, so each route has to pass the
    // opener's error on to the page.
    fake->fail_open = true;
    EXPECT_EQ(body_of(post("/api/reveal")), R"({"error": "找不到 xdg-open"})");
    const auto a = post("/api/open_site");
    EXPECT_EQ(status_of(a), 500);
    EXPECT_EQ(body_of(a), R"({"error": "找不到 xdg-open"})");
    EXPECT_EQ(stops.load(), 0);
}

// The opener is handed only a folder of the workspace reached with no link
// on the way: the output folder replaced after start by a link (to an outside
// folder, or to a file the opener would run), before or at the moment the
// route opens it, is refused and nothing is opened; swapped after the answer,
// while the opener resolves the name it was handed, it still reaches the
// workspace's own folder.
TEST_F(DesktopRoutes, RevealOpensOnlyTheWorkspacesOwnFolder) {
    plinvar::testing::TempDir outside{"outside"};
    put_file(outside / "evil.desktop", "[Desktop Entry]\nExec=touch CANARY\n");
    fs::create_directories(outside / "dir");
    fs::create_directories(ws.output());
    // `aside` keeps the real folder while a link stands in its place; `swap` holds the link until
    // the exchange. Both sit next to the output folder, so the renames stay within one file
    // system.
    const fs::path aside = ws.output().string() + ".aside";
    const fs::path swap = ws.output().string() + ".swap";
    enum class When { before, at_open, at_resolve };
    struct Case {
        const char* name;
        fs::path target;
        When when;
    };
    const std::vector<Case> cases = {
        {"link to a folder", outside / "dir", When::before},
        {"link to a file", outside / "evil.desktop", When::before},
        {"folder swapped at open", outside / "dir", When::at_open},
        {"file swapped at open", outside / "evil.desktop", When::at_open},
        {"folder swapped while the opener resolves", outside / "dir", When::at_resolve},
        {"file swapped while the opener resolves", outside / "evil.desktop", When::at_resolve},
    };
    // Swaps the two names in one step, so the output name is never missing in between. Both must
    // exist, and a second call undoes the first.
    auto exchange = [&] {
        return ::renameat2(AT_FDCWD, ws.output().c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken for each case, since the fake's list keeps growing across the loop.
        const std::size_t calls = fake->calls().size();
        std::string a;
        if (c.when == When::before) {
            fs::rename(ws.output(), aside);
            fs::create_symlink(c.target, ws.output());
            a = post("/api/reveal");
            fs::remove(ws.output());
            fs::rename(aside, ws.output());
        } else {
            fs::create_symlink(c.target, swap);
            const std::string name = ws.output().filename().string();
            std::atomic<bool> swapped{false};
            if (c.when == When::at_open) {
                // The hook may run for several opens. It acts only when the output folder itself
                // is about to be opened, and only once, because a second exchange would put the
                // real folder back and hide the swap.
                beneath::set_before_open([&](int, const std::string& rel) {
                    if (!swapped && rel.ends_with("/" + name)) swapped = exchange();
                });
            } else {
                fake->before_resolve = [&] { swapped = exchange(); };
            }
            a = post("/api/reveal");
            // Both hooks refer to locals of this pass through the loop, so they are cleared before
            // those go out of scope, and before the names are swapped back.
            beneath::set_before_open({});
            fake->before_resolve = nullptr;
            // Without this check a hook that never fired would leave the case testing an ordinary
            // reveal.
            EXPECT_TRUE(swapped.load());
            // Returns the real folder to its own name and leaves the link at `swap` to be removed,
            // ready for the next case.
            exchange();
            fs::remove(swap);
        }
        if (c.when == When::at_resolve) {
            EXPECT_EQ(body_of(a), R"({"ok": true})");
            ASSERT_EQ(fake->calls().size(), calls + 1);
            // The folder itself, renamed to the swap's name at that moment.
            EXPECT_EQ(fake->calls().back().args[1], (fs::canonical(ws.root()) / swap.filename()).string());
            EXPECT_EQ(fake->calls().back().args[2], "dir");
            continue;
        }
        EXPECT_EQ(status_of(a), 500) << a;
        EXPECT_NE(body_of(a).find("换成了链接"), std::string::npos) << a;
        EXPECT_EQ(fake->calls().size(), calls) << "the opener was started";
    }
    // After six cases the folder is back in place and opens normally, so a refusal leaves nothing
    // behind that blocks later requests.
    EXPECT_EQ(body_of(post("/api/reveal")), R"({"ok": true})");
    EXPECT_EQ(fake->calls().back().args[1], fs::canonical(ws.output()).string());
}
