#pragma once
// The page in a real headless chromium against the real server with every
// route: a temporary workspace and program folder (the page and its images
// copied from the source tree, a generated voice preview), stand-in job
// bodies that say lines, report progress and deliver a short playable video
// with its index entry, the real picker on the fake desktop layer, a canned
// material check, an updater without a service and no model provider.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop.hpp"
#include "app/job.hpp"
#include "app/pick.hpp"
#include "app/routes.hpp"
#include "app/server.hpp"
#include "app/state.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "knowledge/categories.hpp"
#include "library/update.hpp"
#include "model/models_shots.hpp"
#include "services/voices.hpp"
#include "support/browser.hpp"
#include "support/fake_desktop.hpp"
#include "support/gate.hpp"
#include "support/media_gen.hpp"
#include "support/scoped_env.hpp"
#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_limit.hpp"

#ifndef PLINVAR_BROWSER_SHOTS
// A relative path, so the pictures land below the working directory of the test program unless the
// build defines another place.
#define PLINVAR_BROWSER_SHOTS "browser-shots"
#endif

namespace plinvar::testing::page {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a stand-in job body was started with.
struct Started {
    // The name a body passes to started(): "run", "analyze", "dub", "scan" or "refs".
    std::string kind;
    json::Value opts;
};

// Job bodies that behave like the real ones as the page sees them: lines,
// a progress figure, a delivered video with its index entry. A held body
// waits (after its first line) until release().
class StandIns {
public:
    // Must be set before a run starts, because the run body copies from it; SetUp points it at
    // media().delivered.
    fs::path video;  // the clip a run delivers

    // The returned functions keep a pointer to this object. They must be taken out of the routes
    // before it goes away, which TearDown does with set_job_bodies({}).
    routes::JobBodies bodies() {
        routes::JobBodies b;
        b.run = [this](const fs::path&, const fs::path& work, const json::Value& o, const fs::path& out,
                       const fs::path&) {
            job::run_frame(job::JOB, job::Frame{.work = work, .closing = "完成"}, [&] {
                // Comes first in the body, so a held run stops here, before any progress figure or
                // file exists.
                started("run", o);
                // The figures go 0, 1/3, 2/3, and 1.0 follows after the report is set. The three
                // pauses keep the job running for at least 180 ms, long enough for the steps in
                // between to be seen.
                for (long i = 0; i < 3; ++i) {
                    job::JOB.overall(static_cast<double>(i) / 3.0);
                    job::JOB.say("  第", i + 1, "步 —— 替身在干活");
                    std::this_thread::sleep_for(60ms);
                }
                const std::string name = "替身成片_01.mp4";
                fs::create_directories(out);
                // The name is the same for each run, so a second run into the same folder must
                // overwrite; without the option copy_file would throw.
                fs::copy_file(video, out / name, fs::copy_options::overwrite_existing);
                state::note_output(out, name, "make",
                                   json::Value{{"template", "tpl_a"}, {"batch", 1700000000}, {"prompt", "替身"}});
                // "file" holds the full path here, while the index entry above was given the
                // folder and the name separately.
                json::Value report{
                    {"project_id", "ui"},
                    {"delivered", 1},
                    {"deliverables",
                     json::Value::array(
                         {json::Value{{"variant_id", "v1"}, {"file", (out / name).string()}, {"template", "tpl_a"}}})}};
                fs::create_directories(work);
                // The text is written before the report is moved into the job; after the move its
                // content can no longer be relied on.
                files::write_atomic(work / "report.json", json::to_text(report));
                files::write_atomic(work / "RESHOOT.txt", "下一批多拍两个特写。\n");
                job::JOB.set_report(std::move(report));
                job::JOB.overall(1.0);
            });
        };
        b.analyze = [this](const fs::path&, const fs::path& work, const json::Value& o) {
            job::run_frame(job::JOB, job::Frame{.work = work, .clear_analysis = true, .closing = "分析完成"}, [&] {
                started("analyze", o);
                // Options that are not an object count as having no category, so no key is looked
                // up in them.
                const std::string cat = o.is_object() ? o.value("category", "") : "";
                // The coverage comes from the real categories code, fed with a manifest to which
                // no shots are added.
                job::JOB.set_analysis(categories::coverage(models::ShotManifest("ui"), cat));
            });
        };
        b.dub = [this](const fs::path&, const fs::path& work, const json::Value& o, const fs::path&) {
            job::run_frame(job::JOB, job::Frame{.work = work, .closing = "完成"}, [&] { started("dub", o); });
        };
        b.scan = [this](const fs::path&, const json::Value& o) {
            job::run_frame(job::JOB, job::Frame{.closing = "模板扫描完成", .close_before_done = true},
                           [&] { started("scan", o); });
        };
        b.refs = [this](const fs::path&, const json::Value& o) {
            job::run_frame(job::JOB, job::Frame{.closing = "参考片拆解完成"}, [&] { started("refs", o); });
        };
        return b;
    }
    // Works on a body that has not yet reached the gate in started(), so call it before the job is
    // started; a body already past that point runs on to its end.
    void hold() { gate_.hold(); }
    void release() { gate_.release(); }
    // Hands out a copy made under the lock, so the caller can go through it while a body adds
    // another entry.
    std::vector<Started> calls() {
        std::lock_guard l(mu_);
        return calls_;
    }
    // Searches from the newest entry back: after run, dub, run it gives the third call for "run".
    // A kind that was never started gives nullopt.
    std::optional<Started> last(const std::string& kind) {
        std::lock_guard l(mu_);
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
            if (it->kind == kind) return *it;
        return std::nullopt;
    }

private:
    void started(const std::string& kind, const json::Value& opts) {
        job::JOB.say("开始", kind, "—— 测试替身");
        {
            // The lock ends before the gate. Held across it, a waiting body would block calls()
            // and last(), which a test uses to look at the held job.
            std::lock_guard l(mu_);
            calls_.push_back({kind, opts});
        }
        gate_.pass();
    }
    std::mutex mu_;
    testing::Gate gate_;
    std::vector<Started> calls_;
};

// Shows nothing: the update routes answer without a service.
class NoShell : public update::PlatformShell {
public:
    void show_folder(const fs::path&) override {}
};

// Any state but "running" counts as idle, so a failed job ends the wait just as a finished one
// does.
inline bool wait_job_idle(std::chrono::milliseconds limit = 10s) {
    return plinvar::testing::wait_until([] { return job::JOB.state() != "running"; }, limit, 5ms);
}

// Media made once per test program.
struct Media {
    TempDir dir{"page-media"};
    fs::path clip_a, clip_b, picked_dir, voice_mp3, delivered;
};

class PageTest : public ::testing::Test {
protected:
    // The search runs once, on the first call; an empty result is kept too and makes each later
    // test skip.
    static std::optional<fs::path>& chromium() {
        static std::optional<fs::path> c = find_chromium();
        return c;
    }
    static Media& media() {
        // The first call builds the files and later calls get the same object. If the building
        // throws, the static stays unset, so the next call tries again.
        static Media* m = [] {
            auto* md = new Media;
            // One ffmpeg run: the delivered video (H.264 with its index up
            // front, so the page's <video> reads its metadata from the first
            // bytes) and the voice preview.
            md->delivered = md->dir / "delivered.mp4";
            md->voice_mp3 = md->dir / "voice.mp3";
            // One command with two inputs and two outputs. The options in front of an output name
            // apply to that output alone, which is why -map and -t appear twice: 1 s of picture
            // and tone for the video, 0.6 s of tone for the voice.
            run_ffmpeg({"-f",
                        "lavfi",
                        "-i",
                        "testsrc2=size=160x90:rate=25",
                        "-f",
                        "lavfi",
                        "-i",
                        "sine=frequency=440:sample_rate=48000",
                        "-map",
                        "0:v",
                        "-map",
                        "1:a",
                        "-t",
                        "1",
                        "-c:v",
                        "libx264",
                        "-profile:v",
                        "baseline",
                        "-pix_fmt",
                        "yuv420p",
                        "-c:a",
                        "aac",
                        "-movflags",
                        "+faststart",
                        md->delivered.string(),
                        "-map",
                        "1:a",
                        "-t",
                        "0.6",
                        "-ar",
                        "24000",
                        "-c:a",
                        "libmp3lame",
                        "-b:a",
                        "32k",
                        md->voice_mp3.string()},
                       md->delivered);
            // The helper is handed just the video as its result, so the second output gets a check
            // of its own.
            if (!fs::is_regular_file(md->voice_mp3)) throw std::runtime_error("no voice sample made");
            md->clip_a = md->dir / "地板_近景.mp4";
            fs::copy_file(md->delivered, md->clip_a);
            // Other bytes, still a valid file: an empty "free" box appended.
            md->clip_b = md->dir / "b-roll.mp4";
            files::write_atomic(md->clip_b, files::read_bytes(md->delivered) + std::string("\0\0\0\x08free", 8));
            // SetUp makes this folder the fake desktop's answer to the picker, so it needs a clip
            // inside.
            md->picked_dir = md->dir / "挑选";
            fs::create_directories(md->picked_dir);
            fs::copy_file(md->clip_b, md->picked_dir / "挑来的.mp4");
            return md;
        }();
        return *m;
    }

    void SetUp() override {
        if (!chromium())
            GTEST_SKIP() << "chromium is not installed (make test installs the Debian package `chromium`); "
                            "the page is not tested in a browser";
        // Settings from the shell that starts the tests would otherwise reach the code under test,
        // and a provider key there could change what the page shows.
        env.unset("ZORV_PROVIDER").unset("ARK_API_KEY").unset("RELAY_API_KEY").unset("ZORV_HOSTED_TOKEN");
        env.unset("ZORV_UPDATE_URL").unset("ZORV_OPEN_SCRIPT_TEMPLATES");
        // The job is global, so a body left from an earlier test has to end before the reset, or
        // it would go on writing into the fresh state.
        wait_job_idle();
        job::JOB.reopen();
        job::JOB.reset();

        stand.video = media().delivered;
        server::clear_routes();
        routes::install();
        routes::set_job_bodies(stand.bodies());
        routes::set_launcher({});
        routes::clear_preflight_cache();
        // Answers with a copy of `checked`, so a test steers the result by changing that member
        // before the page asks. The number of files is stored for the test to compare.
        routes::set_checker([this](const std::vector<std::string>& files, const fs::path&, const say::Log&) {
            checked_files.store(files.size());
            return checked;
        });
        desk = std::make_shared<FakeDesktop>();
        // The real pick_into runs against this desktop, so `chosen` plays the part of what the
        // user selected.
        desk->chosen = {media().picked_dir.string()};
        desktop::install(desk);
        routes::set_picker([this](const fs::path& into, const std::string& kind, const say::Log& log) {
            return pick::pick_into(into, kind, log, desk.get());
        });
        routes::set_updater(std::make_shared<update::Updater>(update::Settings{}, std::make_shared<NoShell>()));
        routes::set_stopper([] {});

        ws.ensure();
        build_program_folder();
        server::Options o;
        o.program_folder = prog.path();
        o.workspace = ws;
        // Port 0 lets the system pick a free one. The real number is read back from the server, so
        // the base address can be built only after this line.
        srv = std::make_unique<server::Server>(0, o);
        base = "http://127.0.0.1:" + std::to_string(srv->port());
        // The thread uses the server through `this`, so it must be joined before the fixture is
        // destroyed; a std::thread that is still joinable then would end the whole program.
        loop = std::thread([this] { srv->run(); });

        if (own_browser()) {
            own = std::make_unique<Browser>(Browser::Options{.executable = *chromium()});
            browser = own.get();
        } else {
            // One chromium serves every scenario of the program: it starts slowly.
            auto& shared = shared_browser();
            // A chromium that died in an earlier test is dropped here and the branch below starts
            // another; a live one just gets a new page.
            if (shared && !shared->alive()) shared.reset();
            if (shared)
                shared->new_page();
            else
                shared = std::make_unique<Browser>(Browser::Options{.executable = *chromium()});
            browser = shared.get();
        }
    }
    // gtest calls this after the last test of a suite. A later suite finds the pointer empty, and
    // its first SetUp starts a browser again.
    static void TearDownTestSuite() { shared_browser().reset(); }
    static std::unique_ptr<Browser>& shared_browser() {
        static std::unique_ptr<Browser> b;
        return b;
    }
    // A scenario that ends chromium itself has its own.
    virtual bool own_browser() const { return false; }

    // gtest also calls this after a skip in SetUp, when there is no browser, server or thread yet;
    // the null and joinable checks are for that case.
    void TearDown() override {
        // Taken while the browser and the server still run, because save_screens clicks through
        // the page.
        if (browser && HasFailure()) save_screens();
        if (browser) {
            const auto p = browser->problems();
            // An EXPECT lets the teardown go on. An ASSERT would return here and leave the server
            // thread unjoined.
            EXPECT_TRUE(p.empty()) << "the page misbehaved:\n" << join(p);
        }
        own.reset();
        browser = nullptr;
        // The gate opens before the wait: a body still held would stay "running" and use up the
        // full 10 s limit.
        stand.release();
        wait_job_idle();
        if (srv) srv->shutdown();
        if (loop.joinable()) loop.join();
        // From here on the server no longer runs, so no request can meet a hook that is half taken
        // down.
        routes::set_job_bodies({});
        routes::set_checker({});
        routes::set_picker({});
        routes::set_updater({});
        routes::set_stopper({});
        routes::clear_preflight_cache();
        desktop::install(nullptr);
        job::JOB.reopen();
        job::JOB.reset();
    }

    // The program folder as a build delivers it: the page, logos, icons and
    // release notes from the source tree, and a preview for every voice.
    virtual void build_program_folder() {
        const fs::path src = ::testing::source_dir();
        for (const char* item : {"demo/app.html", "brand", "icon512.png", "app.ico", "CHANGELOG.json", "packaging"}) {
            std::error_code ec;
            // Items the source tree does not have are passed over, so the folder may hold fewer
            // than listed here.
            if (!fs::exists(src / item, ec)) continue;
            // The path below the source tree is kept: "demo/app.html" needs the folder "demo" made
            // first.
            fs::create_directories((prog.path() / item).parent_path());
            fs::copy(src / item, prog.path() / item,
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }
        const fs::path previews = prog.path() / voices::SAMPLE_DIR_NAME;
        fs::create_directories(previews);
        // The same sample is copied for each pair of voice and language, under the name slug,
        // underscore, language.
        for (const auto& v : voices::CATALOGUE)
            for (std::string_view lang : v.langs)
                fs::copy_file(media().voice_mp3, previews / (std::string(v.slug) + "_" + std::string(lang) + ".mp3"),
                              fs::copy_options::overwrite_existing);
    }

    // One screenshot of what is shown now, and one per panel (the page's
    // nav-* buttons show them), for the failure report.
    void save_screens() {
        const fs::path dir = fs::path(PLINVAR_BROWSER_SHOTS) /
                             (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A failure in here is printed and swallowed, so it neither hides the test's own failure
        // nor stops the rest of TearDown.
        try {
            std::error_code ec;
            // The folder is named after the test and emptied first, so pictures of an earlier run
            // do not mix with the new ones.
            fs::remove_all(dir, ec);
            browser->screenshot(dir / "00-now.png");
            const json::Value panels =
                browser->eval("[...document.querySelectorAll('button[id^=\"nav-\"]')].map(e => e.id)");
            int n = 1;
            for (const auto& p : panels) {
                const std::string name = p.get<std::string>();
                // dump() turns the id into a quoted and escaped literal that can stand in the
                // script as it is.
                browser->eval("(() => { const e = document.getElementById(" + json::Value(name).dump() +
                              "); if (e) e.click(); })()");
                std::this_thread::sleep_for(150ms);
                const std::string num = (n < 10 ? "0" : "") + std::to_string(n) + "-";
                ++n;
                std::string safe;
                // Drops "nav-", which the selector above guarantees, and replaces what is not a
                // letter or digit: a first panel "nav-a-b" becomes "01-a_b.png". The cast is
                // needed because isalnum is undefined for negative char values.
                for (char c : name.substr(4)) safe += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                browser->screenshot(dir / (num + safe + ".png"));
            }
            std::cerr << "screenshots in " << dir << "\n";
        } catch (const std::exception& e) {
            std::cerr << "screenshots failed: " << e.what() << "\n";
        }
    }

    static std::string join(const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& l : lines) out += "  " + l + "\n";
        return out;
    }

    // The page's visible text, for a failure message.
    std::string page_text() {
        // An error becomes the returned text, because this is called while a failure message is
        // being put together and must not throw there.
        try {
            const json::Value t = browser->eval("document.body ? document.body.innerText : ''");
            std::string s = t.is_string() ? t.get<std::string>() : t.dump();
            return s.size() > 3000 ? s.substr(0, 3000) + "…" : s;
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // The figures agree with each other: 5 shots are 4 usable and 1 scrapped. Change it before the
    // check is requested, as the checker copies it when called.
    json::Value checked = json::Value{{"ok", true},
                                      {"fatal", nullptr},
                                      {"files", 2},
                                      {"shots", 5},
                                      {"usable", 4},
                                      {"scrapped", 1},
                                      {"usable_seconds", 7.5},
                                      {"stills", 0},
                                      {"vertical", 0},
                                      {"realistic_variants", 3},
                                      {"blockers", json::Value::array()},
                                      {"blocked_templates", json::Value::array()},
                                      {"warnings", json::Value::array({"画面偏暗"})}};
    // Atomic because the checker stores it while the test thread may be reading it.
    std::atomic<std::size_t> checked_files{0};

    ScopedEnv env;
    TempDir root{"page-ws"};
    TempDir prog{"page-prog"};
    // Built from root.path(), so `root` has to stay declared above it.
    layout::Workspace ws{root.path()};
    StandIns stand;
    std::shared_ptr<FakeDesktop> desk;
    std::unique_ptr<server::Server> srv;
    std::thread loop;
    std::string base;
    std::unique_ptr<Browser> own;
    // Points to `own` or to the shared browser and owns neither. It stays null when SetUp skips,
    // which TearDown relies on.
    Browser* browser = nullptr;
};

}  // namespace plinvar::testing::page
