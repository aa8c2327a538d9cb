// The page harness itself: it must see what goes wrong in a page, and leave
// nothing behind.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "app/browser_fixture.hpp"
#include "core/files.hpp"
#include "core/progress.hpp"
#include "model/models_shots.hpp"
#include "support/media_gen.hpp"
#include "support/standin_server.hpp"
#include "support/wait_limit.hpp"
#include "understanding/preflight.hpp"

namespace plinvar::testing::page {
namespace {

class HarnessTest : public PageTest {
protected:
    bool own_browser() const override { return true; }
    void build_program_folder() override {
        const fs::path page = prog.path() / "demo" / "app.html";
        fs::create_directories(page.parent_path());
        std::ofstream(page) << R"(<!doctype html><html><head><meta charset="utf-8"><title>Plinvar</title>
<link rel="icon" href="data:,"></head><body><h1 id="ws"></h1><input type="file" id="f" multiple><ul id="list"></ul>
<script>
document.getElementById('f').addEventListener('change', async e => {
  for (const file of e.target.files) {
    const r = await fetch('/api/upload', {method: 'PUT', headers: {'X-Filename': encodeURIComponent(file.name)}, body: file});
    const li = document.createElement('li');
    li.textContent = (await r.json()).name;
    document.getElementById('list').append(li);
  }
});
fetch('/api/env').then(r => r.json()).then(j => { document.getElementById('ws').textContent = j.workspace; });
</script></body></html>)";
    }
};

TEST_F(HarnessTest, SeesEveryKindOfFaultAndLeavesNothingBehind) {
    browser->navigate(base + "/");
    ASSERT_TRUE(browser->wait_for("document.getElementById('ws').textContent.length > 0")) << page_text();
    EXPECT_EQ(browser->eval("document.title"), "Plinvar");
    EXPECT_EQ(browser->eval("document.getElementById('ws').textContent"), fs::canonical(root.path()).string());

    // A file chosen in a file input reaches the page as a real choice would.
    browser->set_files("#f", {media().clip_a, media().clip_b});
    // An item is added only once the upload's JSON answer has been read, so two items mean both
    // uploads were answered before the files are compared.
    ASSERT_TRUE(browser->wait_for("document.querySelectorAll('#list li').length === 2")) << page_text();
    EXPECT_EQ(files::read_bytes(ws.input() / "地板_近景.mp4"), files::read_bytes(media().clip_a));
    EXPECT_TRUE(browser->problems().empty()) << join(browser->problems());

    struct Fault {
        const char* script;
        const char* seen;
    };
    // The closing 0 makes the script's value a plain number instead of a promise or timer id. The
    // last fetch catches its own rejection, so it does not also count as an unhandled one and the
    // tally stays at one fault per script.
    const Fault faults[] = {
        {"console.error('kaputt', 42)", "console.error: kaputt 42"},
        {"setTimeout(() => { throw new Error('boom'); }); 0", "boom"},
        {"Promise.reject(new Error('dropped')); 0", "dropped"},
        {"fetch('/api/nope'); 0", "HTTP 404 for GET"},
        {"fetch('http://127.0.0.1:9/').catch(() => 0); 0", "request failed"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.script);
        const auto before = browser->problems().size();
        browser->eval(f.script);
        // Faults arrive after eval returns, hence the polling. A timeout is not checked here: the
        // exact count below fails on none as well as on two.
        plinvar::testing::wait_until([&] { return browser->problems().size() != before; }, 5s, 20ms);
        const auto p = browser->problems();
        ASSERT_EQ(p.size(), before + 1) << join(p);
        EXPECT_NE(p.back().find(f.seen), std::string::npos) << p.back();
    }

    // An error answer the scenario expects is no fault: an unexpected one
    // after it is the only fault recorded (events arrive in order).
    const auto before = browser->problems().size();
    // Must be announced before the request that provokes it.
    browser->expect_http("/api/outputs/", 404);
    EXPECT_EQ(browser->eval("fetch('/api/outputs/').then(r => r.status)"), 404);
    browser->eval("fetch('/api/after').then(r => r.status)");
    plinvar::testing::wait_until([&] { return browser->problems().size() != before; }, 5s, 20ms);
    const auto seen = browser->problems();
    ASSERT_EQ(seen.size(), before + 1) << join(seen);
    EXPECT_NE(seen.back().find("/api/after"), std::string::npos) << seen.back();

    const fs::path shot = prog.path() / "shot.png";
    browser->screenshot(shot);
    // A PNG starts with the byte 0x89, then the letters PNG, so the check skips one byte.
    EXPECT_EQ(files::read_bytes(shot).substr(1, 3), "PNG");

    // Teardown ends chromium and removes its profile.
    const pid_t pid = browser->process();
    // Process and profile are noted now, as the browser cannot be asked once it is gone.
    const fs::path profile = browser->profile_dir();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(fs::exists(profile));
    own.reset();
    browser = nullptr;
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_EQ(::kill(pid, 0), -1);
    // Signal 0 delivers nothing and only tests for existence; a negative pid addresses the whole
    // process group, so a surviving child would show here.
    EXPECT_EQ(::kill(-pid, 0), -1);
}

}  // namespace
}  // namespace plinvar::testing::page
