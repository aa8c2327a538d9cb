// The application page driven in a real headless chromium against the real
// server: what a user does, panel by panel, and what reaches the server.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "app/browser_fixture.hpp"
#include "compose/compose_listing.hpp"
#include "core/files.hpp"
#include "core/progress.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "support/media_gen.hpp"
#include "support/standin_server.hpp"
#include "support/wait_limit.hpp"
#include "understanding/preflight.hpp"

namespace plinvar::testing::page {
namespace {

// ---- the page ----

// A JavaScript string literal of `s`.
std::string js(const std::string& s) { return json::Value(s).dump(); }

// Objects compared as objects (key order aside), lists in order.
bool same_object(const json::Value& a, const json::Value& b) {
    // The plain nlohmann::json type keeps its keys sorted, so parsing both sides again removes any
    // difference in key order.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// This is a macro because ASSERT_TRUE has to return from the test itself. In a helper function it
// would end just the helper and the test would go on.
#define WAIT(expr) \
    ASSERT_TRUE(browser->wait_for(expr)) << "waited in vain for: " << (expr) << "\n--- page:\n" << page_text()

class AppPage : public PageTest {
protected:
    void open() {
        browser->step("open");
        browser->navigate(base + "/");
        // Navigation alone does not tell that the page's script has finished starting, so the
        // page's own ready mark is awaited before anything is clicked.
        ASSERT_TRUE(browser->wait_for("document.body.dataset.ready === '1'")) << page_text();
    }
    void click(const std::string& sel) {
        // A selector without a match throws in the page, so a renamed element is not passed over
        // in silence. js() quotes the selector, so quotes inside it survive. e.click() also works
        // on an element that is out of view.
        browser->eval("(() => { const e = document.querySelector(" + js(sel) + "); if (!e) throw new Error('no ' + " +
                      js(sel) + "); e.click(); })()");
    }
    // A form value set as by the user: the field gets its input and change events.
    void set_value(const std::string& sel, const std::string& value) {
        browser->eval("(() => { const e = document.querySelector(" + js(sel) + "); if (!e) throw new Error('no ' + " +
                      js(sel) + "); e.value = " + js(value) +
                      "; e.dispatchEvent(new Event('input', {bubbles: true}));"
                      " e.dispatchEvent(new Event('change', {bubbles: true})); })()");
    }
    void check(const std::string& sel, bool on) {
        // Clicks only when the box is not yet in the wanted state, so a repeated call changes
        // nothing. A real click also fires the events that setting checked from a script would
        // not.
        browser->eval("(() => { const e = document.querySelector(" + js(sel) + "); if (!e) throw new Error('no ' + " +
                      js(sel) + "); if (e.checked !== " + (on ? "true" : "false") + ") e.click(); })()");
    }
    std::string text(const std::string& sel) {
        // A missing element gives undefined, which is no string, so the result is empty and not an
        // error.
        const json::Value v = browser->eval("(document.querySelector(" + js(sel) + ") || {}).textContent");
        return v.is_string() ? v.get<std::string>() : "";
    }
    // The real rows of a list (placeholder rows left out) by their data-name.
    std::string has_row(const std::string& list, const std::string& name) {
        // This returns a JavaScript expression, not an answer, so it can be handed to WAIT and
        // joined with "&&". Names are compared as data and not built into a selector, so quotes or
        // markup in them do no harm.
        return "[...document.querySelectorAll(" + js(list + " li") + ")].some(li => li.dataset.name === " + js(name) +
               ")";
    }
    std::string visible(const std::string& sel) {
        // An element inside a hidden parent has no client rectangles, so this also notices what
        // the hidden attribute of the element itself does not show.
        return "(e => !!e && !e.hidden && e.getClientRects().length > 0)(document.querySelector(" + js(sel) + "))";
    }
    // Waits for the stand-in body of `kind` to have been started `n` times.
    bool started(const std::string& kind, std::chrono::milliseconds limit = 10s) {
        // The count is fixed at 1, so one earlier call of the same kind is enough. A check that
        // nothing started makes sense only before the first start of that kind.
        const std::size_t n = 1;
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::size_t c = 0;
            for (const auto& s : stand.calls()) c += s.kind == kind;
            if (c >= n) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
    }
    std::string done(const std::string& kind) {
        // The kind is compared too, so the finished state left by an earlier job of another kind
        // does not end the wait.
        return "(s => s.dataset.state === 'done' && s.dataset.kind === " + js(kind) +
               ")(document.querySelector('#status'))";
    }
    // A template pack in the library folder: one clip that can be cloned,
    // with a two-line script.
    void put_template_pack() {
        // The id tpl_floor is what the tests use in their selectors. The two script lines follow
        // each other without a gap, from 0 to 2 and from 2 to 5 seconds, and chars matches their
        // lengths of 5 and 9 characters.
        const json::Value pack{
            {"version", "test"},
            {"video",
             json::Value::array({json::Value{
                 {"file_id", "tpl_floor"},
                 {"name", "地板泡水实验"},
                 {"industry", "home"},
                 {"industry_cn", "家装"},
                 {"category", "flooring"},
                 {"duration", 20.0},
                 {"shot_count", 5},
                 {"shot_confidence", 0.9},
                 {"one_line", "泡一夜不变形"},
                 {"must_ask", json::Value::array({"价格多少"})},
                 {"script",
                  json::Value::array(
                      {json::Value{{"text", "地板怕水？"}, {"start", 0.0}, {"end", 2.0}, {"chars", 5}},
                       json::Value{{"text", "这款泡一夜都不变形"}, {"start", 2.0}, {"end", 5.0}, {"chars", 9}}})}}})},
            {"script", json::Value::array()}};
        // Both tests that use the pack write it before they open the page.
        files::write_atomic(ws.templates() / "template_pack.json", pack.dump());
    }
};

TEST_F(AppPage, MaterialArrivesByUploadAndPickIsCheckedAndCleared) {
    // A file name that is markup must stay text.
    const std::string hostile = "<img src=x onerror=alert(1)>.mp4";
    // The file is put straight into the input folder, so the name reaches the page through the
    // material listing and not through an upload.
    fs::copy_file(media().clip_b, ws.input() / hostile);
    open();

    browser->step("load");
    EXPECT_EQ(browser->eval("document.title"), "Plinvar");
    EXPECT_TRUE(browser->eval(visible("#tour")).get<bool>()) << "a first run shows the tour";
    click("#tour-skip");
    click("#nav-env");
    // The path is made canonical because the temporary folder may be reached through a link.
    WAIT("document.querySelector('#env-workspace').textContent === " + js(fs::canonical(root.path()).string()));
    EXPECT_NE(text("#env-build").find("开发机"), std::string::npos) << text("#env-build");
    const json::Value changes = json::parse(files::read_bytes(prog.path() / "CHANGELOG.json"));
    EXPECT_EQ(browser->eval("document.querySelectorAll('#changelog-list > li').length"), changes.size());

    browser->step("hostile name");
    click("#nav-material");
    WAIT(has_row("#material-list", hostile));
    EXPECT_EQ(browser->eval("[...document.querySelectorAll('#material-list li')].find(li => li.dataset.name === " +
                            js(hostile) + ").querySelector('.name').textContent"),
              hostile);
    // Had the name been read as markup, an image element would exist now. Its alert would also add
    // a dialog, which the count at the end of the test would catch.
    EXPECT_EQ(browser->eval("document.querySelectorAll('img[src=\"x\"], #material-list img').length"), 0);

    browser->step("upload");
    browser->set_files("#upload-input", {media().clip_a, media().clip_b});
    WAIT("document.querySelectorAll('#upload-list li.done').length === 2");
    // The maximum must be above 0, because an untouched bar with value 0 and maximum 0 would also
    // look full.
    EXPECT_EQ(browser->eval("[...document.querySelectorAll('#upload-list li')].map(li => "
                            "[li.dataset.name, li.querySelector('progress').value === li.querySelector('progress').max "
                            "&& li.querySelector('progress').max > 0, li.querySelector('.pct').textContent])"),
              json::parse(R"([["地板_近景.mp4", true, "100%"], ["b-roll.mp4", true, "100%"]])"));
    WAIT(has_row("#material-list", "地板_近景.mp4") + " && " + has_row("#material-list", "b-roll.mp4"));
    // The files are compared byte for byte, so a cut or reordered upload shows even though the row
    // says 100%.
    EXPECT_EQ(files::read_bytes(ws.input() / "地板_近景.mp4"), files::read_bytes(media().clip_a));
    EXPECT_EQ(files::read_bytes(ws.input() / "b-roll.mp4"), files::read_bytes(media().clip_b));

    browser->step("pick");
    click("#pick-dir-btn");
    WAIT(has_row("#material-list", "挑来的.mp4"));
    EXPECT_FALSE(browser->eval("document.querySelector('#pick-msg').classList.contains('err')").get<bool>());
    EXPECT_TRUE(fs::is_regular_file(ws.input() / "挑来的.mp4"));
    // Without a desktop the page says so and points to the upload instead.
    desk->chooser_unavailable = true;
    // The failure is announced before the click that causes it, so that this 503 is taken as part
    // of the scenario.
    browser->expect_http("/api/pick", 503);
    click("#pick-files-btn");
    WAIT("document.querySelector('#pick-msg').classList.contains('err')");
    EXPECT_NE(text("#pick-msg").find("没有图形界面"), std::string::npos) << text("#pick-msg");
    EXPECT_NE(text("#pick-msg").find("改用上传"), std::string::npos) << text("#pick-msg");
    EXPECT_TRUE(browser->eval("document.querySelector('#drop-zone').classList.contains('fallback')").get<bool>());
    std::vector<std::string> kinds;
    for (const auto& c : desk->calls())
        if (c.what == "choose") kinds.push_back(c.args.at(0));
    // Both buttons reached the desktop chooser, the second one too although it failed. The refusal
    // therefore comes from the chooser and not from a check made earlier.
    EXPECT_EQ(kinds, (std::vector<std::string>{"folder", "files"}));

    browser->step("preflight");
    click("#nav-run");
    set_value("#run-count", "6");
    click("#pf-btn");
    // The expected headline is computed with preflight::advice for the same count of 6, so the
    // test does not repeat its wording.
    WAIT("document.querySelector('#pf-headline').textContent === " +
         js(preflight::advice(checked, 6)["headline"].get<std::string>()));
    // The four are the file with the hostile name, the two uploads and the picked one.
    EXPECT_EQ(checked_files.load(), 4u) << "the check sees every material file";
    WAIT(visible("#pf-suggest-btn"));
    EXPECT_EQ(text("#pf-suggest-btn"), "改成 3 条");
    click("#pf-suggest-btn");
    // The button only fills in the form. The suggested number has to arrive in the count field,
    // where the next run would read it.
    EXPECT_EQ(browser->eval("document.querySelector('#run-count').value"), "3");

    browser->step("reset");
    click("#nav-material");
    click("#reset-btn");
    WAIT("document.querySelectorAll('#material-list li:not(.empty)').length === 0");
    EXPECT_TRUE(fs::is_empty(ws.input()));
    const auto dialogs = browser->dialogs();
    // The single dialog is the confirmation of the reset. An alert from the hostile name would
    // have made it two.
    ASSERT_EQ(dialogs.size(), 1u) << "only the reset asks, and no markup ran an alert";
    EXPECT_EQ(dialogs[0].type, "confirm");
}

TEST_F(AppPage, RunOptionsReachTheJobAndEveryJobStartsFromItsForm) {
    env.set("ELEVENLABS_API_KEY", "xi-test");  // a speech service: voices to pick
    put_template_pack();
    // One clip goes to the material and another to the dub folder, so the run and the dub each
    // find their own input.
    fs::copy_file(media().clip_a, ws.input() / "a.mp4");
    fs::create_directories(ws.dub_input());
    fs::copy_file(media().clip_a, ws.dub_input() / "旧片.mp4");
    open();
    click("#tour-skip");

    browser->step("run options");
    click("#nav-run");
    // The spaces are there on purpose: the job must receive the prompt trimmed.
    set_value("#run-prompt", "  护手霜 ");
    set_value("#run-mode", "intl");
    set_value("#run-market", "GB");
    // Shorts is added to the platform already chosen. The options then carry the list of both,
    // while the single platform field stays at tiktok. The aspects below behave the same way.
    check("#plat-shorts", true);
    check("#aspect-16-9", true);
    set_value("#run-count", "3");
    // The options are loaded after the page opens. Setting a select to a value it does not offer
    // yet would leave it empty, so the option is awaited first.
    WAIT("document.querySelector('#run-category option[value=\"tiles\"]')");
    set_value("#run-category", "tiles");
    WAIT("document.querySelector('#run-voices input.voice-pick[value=\"laura\"]')");
    // Laura is ticked before colin, but the job is expected to get colin first, so the order of
    // the clicks does not decide the order of the voices.
    check("#run-voices input.voice-pick[value=\"laura\"]", true);
    check("#run-voices input.voice-pick[value=\"colin\"]", true);
    WAIT("document.querySelector('#clone-list li[data-id=\"tpl_floor\"] input.clone-pick:not([disabled])')");
    check("#clone-list li[data-id=\"tpl_floor\"] input.clone-pick", true);
    click("#clone-list li[data-id=\"tpl_floor\"] button.script-btn");
    WAIT("document.querySelectorAll('#script-lines textarea.script-line').length === 2");
    // data-k counts from 0, so this is the second line. The first stays untouched, yet the job
    // must get both, as a clone script is sent whole.
    set_value("#script-lines textarea.script-line[data-k=\"1\"]", "这款泡三天都不变形");
    click("#script-save");
    check("#run-quick", true);
    check("#run-reroll", true);

    // Held before the click so that the run cannot finish early. The options can then be read and
    // a second start meets a job still under way.
    stand.hold();
    click("#run-btn");
    ASSERT_TRUE(started("run"));
    // The language is expected as "en" although the test never sets it, so the page has to supply
    // it along with the other choices.
    const json::Value want = json::parse(R"({
        "prompt": "护手霜", "market_mode": "intl", "market": "GB", "platform": "tiktok",
        "platforms": ["tiktok", "shorts"], "language": "en", "aspect": "9:16", "aspects": ["9:16", "16:9"],
        "count": 3, "category": "tiles", "voices": ["colin", "laura"], "clone_from": ["tpl_floor"],
        "clone_scripts": {"tpl_floor": ["地板怕水？", "这款泡三天都不变形"]}, "quick": true, "reroll": true})");
    EXPECT_TRUE(same_object(stand.last("run")->opts, want)) << stand.last("run")->opts.dump();

    browser->step("second start");
    WAIT("document.querySelector('#status').dataset.state === 'running'");
    EXPECT_TRUE(browser->eval("document.querySelector('#status-bar').classList.contains('indeterminate')").get<bool>())
        << "no figure yet: the bar cannot know how far";
    browser->expect_http("/api/analyze", 409);
    click("#analyze-btn");
    WAIT("document.querySelector('#job-msg').dataset.code === '409'");
    EXPECT_EQ(text("#job-msg"), "已经在跑了");
    // A short limit is enough here because the page has already shown the refusal. This has to
    // come before the accepted analysis below, whose call would count as well.
    EXPECT_FALSE(started("analyze", 300ms)) << "a refused start runs nothing";

    browser->step("run to the end");
    stand.release();
    WAIT(done("run"));
    WAIT("document.querySelector('#status-bar').dataset.pct === '100'");
    EXPECT_TRUE(browser->eval("document.querySelector('#status-bar').classList.contains('done')").get<bool>());
    // The page's log has to match the job's line by line, so a line lost or doubled on its way to
    // the page shows here.
    json::Value server_log = json::Value::array();
    for (const auto& l : job::JOB.lines()) server_log.push_back(l);
    EXPECT_EQ(browser->eval("[...document.querySelectorAll('#status-log .line')].map(d => d.textContent)"), server_log);
    EXPECT_EQ(server_log.back(), "完成");

    browser->step("analyze");
    click("#analyze-btn");
    WAIT(done("analyze"));
    // The form still holds all the run options, but an analysis gets just the three it uses.
    EXPECT_TRUE(same_object(stand.last("analyze")->opts,
                            json::parse(R"({"prompt": "护手霜", "market_mode": "intl", "category": "tiles"})")))
        << stand.last("analyze")->opts.dump();
    // The expected table comes from the same coverage function with a manifest that holds nothing
    // but its name, so the test does not depend on how many items the category has.
    const json::Value cover = categories::coverage(models::ShotManifest("ui"), "tiles");
    WAIT("document.querySelectorAll('#coverage-table tbody tr').length === " + std::to_string(cover["items"].size()));
    EXPECT_TRUE(browser
                    ->eval("document.querySelector('#coverage-table tbody tr td').textContent.startsWith(" +
                           js(cover["items"][0]["label"].get<std::string>()) + ")")
                    .get<bool>());

    browser->step("dub");
    click("#nav-dub");
    // The file list and the voice list load separately, and each value is set only after its own
    // option exists.
    WAIT("document.querySelector('#dub-file option[value=\"旧片.mp4\"]')");
    set_value("#dub-file", "旧片.mp4");
    set_value("#dub-src-lang", "eng");
    WAIT("document.querySelector('#dub-voice option[value=\"laura\"]')");
    set_value("#dub-voice", "laura");
    check("#dub-no-music", true);
    click("#dub-btn");
    WAIT(done("dub"));
    EXPECT_TRUE(same_object(stand.last("dub")->opts, json::parse(R"({"file": "旧片.mp4", "lang": "en",
        "src_lang": "eng", "voice": "laura", "no_music": true})")))
        << stand.last("dub")->opts.dump();

    browser->step("template scan and references");
    click("#nav-library");
    check("#scan-with-script", false);
    click("#scan-btn");
    WAIT(done("scan"));
    // The unticked box must be sent as an explicit false. A missing option would mean true to the
    // scan.
    EXPECT_TRUE(same_object(stand.last("scan")->opts, json::parse(R"({"with_script": false})")))
        << stand.last("scan")->opts.dump();
    set_value("#refs-sensitivity", "0.3");
    click("#refs-btn");
    WAIT(done("refs"));
    // The field holds text, but the job must get the number 0.3. The comparison tells "0.3" and
    // 0.3 apart.
    EXPECT_TRUE(same_object(stand.last("refs")->opts, json::parse(R"({"sensitivity": 0.3})")))
        << stand.last("refs")->opts.dump();

    browser->step("outputs");
    const std::string made = "替身成片_01.mp4";
    click("#nav-outputs");
    WAIT(has_row("#out-list", made));
    click("#out-list li[data-name=\"" + made + "\"] button.play");
    // A readyState of 1 or more means that the browser has read the metadata, so the length is
    // known and the file is a video it can open.
    WAIT("(v => v.readyState >= 1 && v.duration > 0.5)(document.querySelector('#out-player'))");
    // Fetched from inside the page with the link's own address, so the test covers the address the
    // page builds as well as the answer of the server.
    const json::Value dl =
        browser->eval("(async () => { const a = document.querySelector('#out-list li[data-name=\"" + made +
                      "\"] a.dl');"
                      " const r = await fetch(a.href); const b = await r.arrayBuffer();"
                      " return [a.hasAttribute('download'), r.status, r.headers.get('content-disposition') || '', "
                      "b.byteLength]; })()");
    EXPECT_EQ(dl[0], true);
    EXPECT_EQ(dl[1], 200);
    EXPECT_EQ(dl[2].get<std::string>().rfind("attachment", 0), 0u) << dl[2];
    EXPECT_EQ(dl[3], fs::file_size(ws.output() / made));
    // The archive is decoded as text just to search it. That works because a zip file begins with
    // "PK" and stores the names of its entries uncompressed.
    const json::Value zip = browser->eval(
        "(async () => { const r = await fetch(document.querySelector('#zip-link').href);"
        " const t = new TextDecoder().decode(await r.arrayBuffer());"
        " return [r.status, r.headers.get('content-type'), t.slice(0, 2), t.includes(" +
        js(made) +
        "),"
        " t.includes('下一批可以更好.txt')]; })()");
    EXPECT_EQ(zip, json::parse(R"([200, "application/zip", "PK", true, true])"));
    // The batch's work files are one click away.
    const json::Value report = browser->eval(
        "(async () => { const a = [...document.querySelectorAll('#artifact-links a')]"
        ".find(a => new URL(a.href).searchParams.get('name') === 'report.json');"
        " const r = await fetch(a.href); return [r.status, await r.json()]; })()");
    EXPECT_EQ(report[0], 200);
    EXPECT_TRUE(same_object(report[1], json::parse(files::read_bytes(ws.work() / "report.json")))) << report[1].dump();
}

// After a run the start note gives way to the state line, and the rows of
// the edit listing stay whole in the narrow log panel.
TEST_F(AppPage, AFinishedRunLeavesNoStartNoteAndTableRowsStayWhole) {
    // Starts from the fixture's set and replaces the run alone, so the other kinds of job behave
    // as in the rest of the tests.
    routes::JobBodies bodies = stand.bodies();
    bodies.run = [](const fs::path&, const fs::path& work, const json::Value&, const fs::path&, const fs::path&) {
        job::run_frame(job::JOB, job::Frame{.work = work, .closing = "完成"}, [&] {
            models::EDL e("p", "V001", "t");
            // The long source names are what would make a row wrap in the narrow panel.
            e.timeline = {models::Clip(0, "hook", "S001", "地板_近景_第一段很长的素材文件名.mp4", 0.0, 2.5, 0.0),
                          models::Clip(1, "cta", "S002", "b-roll_横拍_第二段素材.mp4", 1.0, 3.0, 2.5)};
            compose::log_edl(e, nullptr, job::JOB.logger());
        });
    };
    // The changed set has no effect until it is installed, so this comes before the click that
    // starts the run.
    routes::set_job_bodies(bodies);
    fs::copy_file(media().clip_a, ws.input() / "a.mp4");
    open();
    click("#tour-skip");
    click("#nav-run");
    click("#run-btn");
    WAIT(done("run"));
    WAIT("document.querySelector('#job-msg').textContent === ''");
    const json::Value rows = browser->eval(
        "[...document.querySelectorAll('#status-log .line')].filter(d => d.textContent.includes('取 '))"
        ".map(d => [d.textContent, d.classList.contains('row'),"
        " d.getBoundingClientRect().height <= 1.6 * parseFloat(getComputedStyle(d).lineHeight)])");
    // The exact count also keeps the loop below from passing with no rows to look at.
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    for (const auto& r : rows) {
        EXPECT_TRUE(r[1].get<bool>()) << r[0];
        EXPECT_TRUE(r[2].get<bool>()) << "wrapped: " << r[0];
    }
}

TEST_F(AppPage, LibraryVoicePreviewAndThemeAcrossReload) {
    env.set("ELEVENLABS_API_KEY", "xi-test");  // a speech service: voices to hear
    put_template_pack();
    open();
    click("#tour-skip");

    browser->step("template library");
    click("#nav-library");
    WAIT("document.querySelectorAll('#lib-list li[data-id]').length === 1");
    EXPECT_EQ(text("#lib-list li[data-id=\"tpl_floor\"] .name"), "地板泡水实验");
    WAIT("[...document.querySelectorAll('#lib-facets button')].some(b => b.dataset.cn === '家装')");

    browser->step("voice preview");
    click("#nav-run");
    // The button exists before it can be used, so the wait asks for one that is not disabled.
    WAIT("document.querySelector('#run-voices button.voice-play[data-slug=\"colin\"]:not([disabled])')");
    click("#run-voices button.voice-play[data-slug=\"colin\"]");
    WAIT(
        "(a => a.currentSrc.endsWith('/voice_sample/colin_zh.mp3') && a.readyState >= 1 && a.duration > 0.3)"
        "(document.querySelector('#voice-audio'))");

    browser->step("theme");
    EXPECT_EQ(browser->eval("document.documentElement.dataset.theme"), "light");
    click("#theme-btn");
    EXPECT_EQ(browser->eval("document.documentElement.dataset.theme"), "dark");
    WAIT("document.querySelector('#logo').getAttribute('src') === 'brand/logo--dark.svg'");
    // complete is also true for an image that failed to load. A width above 0 shows that the dark
    // logo really arrived.
    WAIT("document.querySelector('#logo').complete && document.querySelector('#logo').naturalWidth > 0");
    // Kept by the server, not by the browser: the reload reads it back.
    const auto end = std::chrono::steady_clock::now() + 5s;
    // The page saves the theme in the background. A reload before it is stored would read the old
    // one back, so the stored state is polled first.
    while (state::read_ui_state(root.path()).value("theme", "") != "dark" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    browser->reload();
    ASSERT_TRUE(browser->wait_for("document.body.dataset.ready === '1'")) << page_text();
    EXPECT_EQ(browser->eval("document.documentElement.dataset.theme"), "dark");
    EXPECT_EQ(browser->eval("document.querySelector('#logo').getAttribute('src')"), "brand/logo--dark.svg");
    // The run panel was opened last, for the voice preview, so that is the one to come back.
    EXPECT_EQ(browser->eval("document.body.dataset.panel"), "run") << "the panel in use is kept too";
    EXPECT_FALSE(browser->eval(visible("#tour")).get<bool>()) << "the tour shows once";
}

TEST_F(AppPage, AVoiceListAskedBeforeTheEnvironmentWasKnownDoesNotComeBack) {
    // No speech service. The page asks for voices before it knows that; the
    // answer is held until the environment has ruled voices out, then sent late.
    struct Gate {
        // Guards the three fields below, which the server's thread and the test both use.
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        int asked = 0, answered = 0;
    };
    // Shared with the route handler, which keeps its own reference, so the gate lives on even if a
    // late request arrives after the test body has ended.
    const auto gate = std::make_shared<Gate>();
    server::set_get({.path = "/api/voices", .order = 3}, [gate](server::Exchange& ex) {
        const json::Value colin = json::parse(R"([{"slug": "colin", "name": "Colin", "sample": ""}])");
        // A request without a language counts as "zh" and is held like the run panel's.
        if (ex.req.param("lang").value_or("zh") != "zh") {  // the dub panel's list: not held
            ex.json(json::Value{{"rows", colin}});
            return;
        }
        std::unique_lock lock(gate->mu);
        ++gate->asked;
        // The time limit frees the server's thread even when the test fails before it opens the
        // gate.
        gate->cv.wait_for(lock, 30s, [&] { return gate->open; });
        // Unlocked before the answer is written, so that a slow write does not keep the test
        // waiting for the mutex. The answer is counted only afterwards, so answered == 1 means
        // that ex.json has returned.
        lock.unlock();
        ex.json(json::Value{{"lang", "zh"}, {"rows", colin}});
        std::lock_guard done(gate->mu);
        ++gate->answered;
    });
    open();
    click("#tour-skip");
    click("#nav-run");
    // The empty row shows that the page now knows there are no voices. Opening the gate earlier
    // would not test a late answer.
    WAIT("document.querySelector('#run-voices li.empty') !== null");
    {
        std::lock_guard lock(gate->mu);
        // Without this check the test could pass with no early request at all, and so without the
        // situation it is about.
        ASSERT_EQ(gate->asked, 1) << "the page asked before it knew";
        gate->open = true;
    }
    gate->cv.notify_all();
    plinvar::testing::wait_until(
        [&] {
            std::lock_guard lock(gate->mu);
            return gate->answered == 1;
        },
        30s, 20ms);
    // One more round trip: by its end the late answer has reached the page.
    const json::Value after = browser->eval(
        "(async () => { await fetch('api/ui_state'); await new Promise(r => setTimeout(r, 100));"
        " return [document.querySelector('#run-voices li.empty') !== null,"
        " document.querySelectorAll('#run-voices input.voice-pick').length]; })()");
    // The late answer offers colin, but the row for "no voices" has to stay and no voice may
    // appear to pick.
    EXPECT_EQ(after, json::parse("[true, 0]")) << page_text();
}

TEST_F(AppPage, AnotherPageCannotFrameTheApp) {
    // The page itself is served; every other GET route counts a call.
    const auto pages = std::make_shared<std::atomic<int>>(0);
    // Counted on the server's side, where the browser's refusal cannot hide a call. The counters
    // are shared and atomic because the handlers run outside the test's thread.
    const auto calls = std::make_shared<std::atomic<int>>(0);
    for (const auto& route : server::get_routes()) {
        if (route.path == "/") {
            // Passing the route itself keeps its path and order, so the new handler takes the
            // place of the old one.
            server::set_get(route, [pages](server::Exchange& ex) {
                ++*pages;
                ex.file(ex.ctx.program, "demo/app.html");
            });
        } else {
            server::set_get(route, [calls](server::Exchange& ex) {
                ++*calls;
                ex.json(json::Value{{"error", "no"}}, 404);
            });
        }
    }
    // A page of another loopback origin that frames the app almost invisibly.
    StandinServer other;
    // This server has the same host but another port, and the port is part of an origin, so the
    // page counts as foreign to the app.
    other.set_handler([this](const Recorded&) {
        return text_reply(
            "<!doctype html><html><body><p id=\"outer\">外面的页面</p>"
            "<iframe id=\"f\" src=\"" +
                base +
                "/\" style=\"opacity:0.05\" width=\"800\" height=\"600\">"
                "</iframe></body></html>",
            200, "text/html; charset=utf-8");
    });
    browser->navigate(other.url() + "/");
    ASSERT_TRUE(browser->wait_for("document.getElementById('outer') !== null")) << page_text();
    plinvar::testing::wait_until([&] { return pages->load() != 0; }, 10s, 20ms);
    // This comes before the check for zero calls, which would prove nothing if the frame had never
    // asked for the page.
    ASSERT_GE(pages->load(), 1) << "the frame asked for the page";
    // Chromium reports its refusal to show the page in the frame; once it
    // has, no document of the app can run there.
    const auto refused = [&] {
        for (const auto& line : browser->problems())
            if (line.find("frame-ancestors") != std::string::npos || line.find("X-Frame-Options") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(plinvar::testing::wait_until(refused, 10s, 20ms)) << join(browser->problems());
    // A page that runs asks the server for its data, so no call to another route means that its
    // script did not start.
    EXPECT_EQ(calls->load(), 0) << "the framed page ran";
    // The frame holds no document of the app.
    const json::Value tree = browser->call("Page.getFrameTree");
    const auto& kids = tree["frameTree"]["childFrames"];
    ASSERT_EQ(kids.size(), 1u) << tree.dump();
    const auto& frame = kids[0]["frame"];
    // The frame still exists after the refusal, so the test looks at what it shows: it must not
    // have the app's address.
    EXPECT_NE(frame.value("url", ""), base + "/") << frame.dump();
    // The outer page's server ends with this test: leave the page first, or a
    // late request of it (its icon, say) meets a closed port on a busy machine.
    browser->navigate("about:blank");
    // Chromium reports the refusal on the console: that is the scenario, not a fault.
    browser->forget();
}

// Ends a scenario that runs the server the `ui` command starts: the job is
// let go and ends, then the server stops and its thread is joined.
struct StopSharedStart {
    testing::Gate& gate;
    std::thread& ui;
    std::atomic<bool>& ended;
    Browser* page;
    ~StopSharedStart() {
        // The gate has to open first. A job still held there would never end, and the wait for an
        // idle job would not return.
        gate.release();
        // Leave the page first: a late refresh of it must not meet a closing server.
        try {
            // A destructor must not let an exception out, so a browser that no longer answers is
            // ignored and the server is still stopped.
            if (page) page->navigate("about:blank");
        } catch (...) {
        }
        wait_job_idle();
        // Repeated because the server may not be up yet when this begins: running() is then null
        // and a single shutdown would miss it. The loop ends when the thread reports that serve is
        // over.
        while (!ended) {
            if (auto s = server::running()) s->shutdown();
            std::this_thread::sleep_for(10ms);
        }
        // A std::thread destroyed without a join would end the whole test program.
        ui.join();
    }
};

TEST_F(AppPage, ProgressReachesThePageUnderTheSharedStart) {
    // The fixture's server gives way to the start the `ui` command uses;
    // no progress sink is installed beforehand.
    srv->shutdown();
    loop.join();
    // Cleared so that the figures can reach the page only through a sink that the shared start
    // installs itself.
    progress::install(nullptr);
    fs::copy_file(media().clip_a, ws.input() / "a.mp4");
    testing::Gate gate;
    // Held before the run can start, so the job is sure to stop halfway, where its figure can be
    // seen.
    gate.hold();
    routes::JobBodies bodies = stand.bodies();
    // Reports only through the process-wide progress figure, as the stages do.
    bodies.run = [&gate](const fs::path&, const fs::path& work, const json::Value&, const fs::path&, const fs::path&) {
        job::run_frame(job::JOB, job::Frame{.work = work, .closing = "完成"}, [&] {
            job::JOB.say("替身开跑");
            // Up to the gate this reports one step of four and a half more, so the figure rests
            // somewhere strictly between 0 and 100. The steps after the gate bring it to the end.
            progress::band(0.0, 1.0);
            progress::steps(0, 4);
            progress::steps(1, 4);
            progress::fraction(0.5);
            gate.pass();
            for (long i = 2; i <= 4; ++i) progress::steps(i, 4);
        });
    };
    routes::set_job_bodies(bodies);
    TempDir user{"page-user"};
    server::ServeHooks hooks;
    hooks.server.program_folder = prog.path();
    hooks.catch_sigint = false;
    hooks.user_root = user.path();
    // Set by the server's thread and read while stopping, hence atomic.
    std::atomic<bool> ended{false};
    std::thread ui([&] {
        try {
            // Port 0 lets the system choose a free one. The real number is read from the running
            // server below.
            server::serve(root.path().string(), 0, false, hooks);
        } catch (const std::exception& e) {
            // An exception that leaves a thread ends the program, so it is turned into a test
            // failure here. The flag below is then still set, and the stop loop can finish.
            ADD_FAILURE() << "the server did not start: " << e.what();
        }
        ended = true;
    });
    // Whatever happens below, the job ends and the server stops before the test does.
    const StopSharedStart stop{gate, ui, ended, browser};
    plinvar::testing::wait_until([] { return server::running() != nullptr; }, 10s);
    ASSERT_TRUE(server::running());
    base = "http://127.0.0.1:" + std::to_string(server::running()->port());

    open();
    click("#tour-skip");
    click("#nav-run");
    // The observer is in place before the click, so no change is missed between two polls of the
    // test. The value shown at that moment is recorded first.
    browser->eval(
        "(() => { const bar = document.querySelector('#status-bar'); window.seenPct = [bar.dataset.pct];"
        " new MutationObserver(() => window.seenPct.push(bar.dataset.pct))"
        ".observe(bar, {attributes: true, attributeFilter: ['data-pct']}); })()");
    click("#run-btn");
    WAIT("(p => p !== '' && Number(p) > 0 && Number(p) < 100)(document.querySelector('#status-bar').dataset.pct)");
    EXPECT_FALSE(
        browser->eval("document.querySelector('#status-bar').classList.contains('indeterminate')").get<bool>());
    gate.release();
    WAIT(done("run"));
    WAIT("document.querySelector('#status-bar').dataset.pct === '100'");
    std::vector<double> seen;
    for (const auto& p : browser->eval("window.seenPct"))
        if (p.is_string() && !p.get<std::string>().empty()) seen.push_back(std::stod(p.get<std::string>()));
    // At least the start, the halfway figure and the end must have been seen.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "the bar never goes back";
}

// Passes the figure on to the job and notes, for each, the work under way.
class BandWatch final : public progress::Sink {
public:
    // The object registers itself, and the destructor clears the entry so that no later figure
    // reaches a dead object.
    BandWatch() { progress::install(this); }
    ~BandWatch() override { progress::install(nullptr); }
    void overall(double f) override {
        // This watch takes the place of the sink that feeds the job, so it has to pass each figure
        // on or the bar on the page would stand still.
        job::JOB.overall(f);
        // Reports may come from more than one thread, so the list is guarded both here and where
        // it is read.
        std::lock_guard lock(mu_);
        seen_.emplace_back(progress::now().label, f);
    }
    // The distinct figures heard while the label matched.
    std::set<double> during(const std::function<bool(const std::string&)>& label) {
        std::lock_guard lock(mu_);
        // A set drops repeated figures, so its size tells how many different values were reported
        // and not how many reports came in.
        std::set<double> out;
        for (const auto& [l, f] : seen_)
            if (label(l)) out.insert(f);
        return out;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, double>> seen_;
};

TEST_F(AppPage, RealRunMovesTheBarOverTheWholeBatch) {
    // A few short clips and the real batch, without any key.
    int n = 0;
    // Three different generated pictures give the analysis distinct clips. They are short and tiny
    // to keep the real batch quick.
    for (const char* src : {"testsrc2", "mandelbrot", "testsrc"}) {
        VideoOptions o;
        o.source = src;
        make_test_video(ws.input() / ("clip" + std::to_string(n++) + ".mp4"), 3.0, "90x160", o);
    }
    routes::JobBodies bodies = stand.bodies();
    // Just the run is the real one; the other kinds of job stay as the fixture provides them.
    bodies.run = routes::installed_bodies().run;
    routes::set_job_bodies(bodies);
    // In place before the run starts, since figures reported earlier would be missed.
    BandWatch watch;

    open();
    click("#tour-skip");
    click("#nav-run");
    set_value("#run-count", "1");
    check("#run-quick", true);
    // No speech service: no voice offered to pick or to hear.
    WAIT("document.querySelector('#run-voices li.empty') !== null");
    EXPECT_EQ(browser->eval("document.querySelectorAll('#run-voices button.voice-play').length").get<int>(), 0);
    // Every change of the bar: its value, whether the job had ended, and the log's last line.
    browser->eval(
        "(() => { const bar = document.querySelector('#status-bar'); window.seenPct = [];"
        " new MutationObserver(() => window.seenPct.push([bar.dataset.pct,"
        " document.querySelector('#status').dataset.state]))"
        ".observe(bar, {attributes: true, attributeFilter: ['data-pct', 'class']}); })()");
    click("#run-btn");
    // A real batch analyses and renders video, so it gets a far longer limit than the other waits.
    ASSERT_TRUE(browser->wait_for(done("run"), 600s)) << page_text();
    WAIT("document.querySelector('#status-bar').dataset.pct === '100'");

    std::vector<double> values;
    for (const auto& rec : browser->eval("window.seenPct")) {
        const std::string pct = rec[0].is_string() ? rec[0].get<std::string>() : "";
        // The bar has no figure while the progress is unknown. Such records are left out, as they
        // have no place in the order.
        if (pct.empty()) continue;
        values.push_back(std::stod(pct));
        if (values.back() == 100) {
            // The state was recorded together with the figure, so a bar that is full before the
            // job has ended is caught even if it lasts for a moment.
            EXPECT_EQ(rec[1], "done") << "100 only once the job has ended";
        }
    }
    ASSERT_GE(values.size(), 4u);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << ::testing::PrintToString(values);
    EXPECT_EQ(values.back(), 100);
    // Repeats do not count here: four different values rule out a bar that jumps from 0 to 100.
    EXPECT_GE(std::set<double>(values.begin(), values.end()).size(), 4u) << ::testing::PrintToString(values);
    // The figure moved inside the analysis and inside the check, not only between them.
    EXPECT_GE(watch.during([](const std::string& l) { return l == "分析素材"; }).size(), 3u);
    // The labels of the check and of the rendering carry a name in front, so only their endings
    // are compared.
    EXPECT_GE(watch.during([](const std::string& l) { return l.ends_with(" 质检"); }).size(), 3u);
    EXPECT_GE(watch.during([](const std::string& l) { return l.ends_with(" 渲染"); }).size(), 2u);

    // What the page's log says of a run without keys: no line that misleads.
    const std::vector<std::string> misleading = {"配音服务还没接通", "BGM 生成失败", "（0 条）",
                                                 "不过滤（宁可",     "仅供冒烟测试", "--no-model",
                                                 "ad=None",          "% 缺",         "够 "};
    for (const auto& line : job::JOB.lines())
        for (const auto& bad : misleading) EXPECT_EQ(line.find(bad), std::string::npos) << line;
}
}  // namespace
}  // namespace plinvar::testing::page
