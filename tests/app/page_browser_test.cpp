// The application page driven in a real headless chromium against the real
// server: what a user does, panel by panel, and what reaches the server.
#include <signal.h>

#include <cerrno>
#include <fstream>

#include "app/browser_fixture.hpp"
#include "core/files.hpp"

namespace plinvar::testing::page {
namespace {

// ---- the harness itself: it must see what goes wrong in a page ----

class HarnessTest : public PageTest {
protected:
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
    ASSERT_TRUE(browser->wait_for("document.querySelectorAll('#list li').length === 2")) << page_text();
    EXPECT_EQ(files::read_bytes(ws.input() / "地板_近景.mp4"), files::read_bytes(media().clip_a));
    EXPECT_TRUE(browser->problems().empty()) << join(browser->problems());

    struct Fault {
        const char* script;
        const char* seen;
    };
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
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (browser->problems().size() == before && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        const auto p = browser->problems();
        ASSERT_EQ(p.size(), before + 1) << join(p);
        EXPECT_NE(p.back().find(f.seen), std::string::npos) << p.back();
    }

    // An error answer the scenario expects is no fault.
    const auto before = browser->problems().size();
    browser->expect_http("/api/outputs/", 404);
    EXPECT_EQ(browser->eval("fetch('/api/outputs/').then(r => r.status)"), 404);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(browser->problems().size(), before) << join(browser->problems());

    const fs::path shot = prog.path() / "shot.png";
    browser->screenshot(shot);
    EXPECT_EQ(files::read_bytes(shot).substr(1, 3), "PNG");

    // Teardown ends chromium and removes its profile.
    const pid_t pid = browser->process();
    const fs::path profile = browser->profile_dir();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(fs::exists(profile));
    browser.reset();
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(::kill(-pid, 0), -1);
}

}  // namespace
}  // namespace plinvar::testing::page
