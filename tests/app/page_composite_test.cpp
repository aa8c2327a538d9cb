// The page's bar during a video's composite: the one long run of a render
// moves the figure on the way, not only once it has ended.
#include <algorithm>
#include <mutex>
#include <set>

#include "app/browser_fixture.hpp"
#include "core/progress.hpp"
#include "support/media_gen.hpp"

namespace plinvar::testing::page {
namespace {

std::string js(const std::string& s) { return json::Value(s).dump(); }

#define WAIT(expr) \
    ASSERT_TRUE(browser->wait_for(expr)) << "waited in vain for: " << (expr) << "\n--- page:\n" << page_text()

// Passes the figure on to the job and keeps those heard while the finished
// video was being written: once the sound is mixed, the final run writes a
// hidden temporary beside it, in the work folder (the output folder holds
// checked videos only).
class CompositeWatch final : public progress::Sink {
public:
    explicit CompositeWatch(fs::path work) : work_(std::move(work)) { progress::install(this); }
    ~CompositeWatch() override { progress::install(nullptr); }
    void overall(double f) override {
        job::JOB.overall(f);
        if (!composing()) return;
        std::lock_guard lock(mu_);
        during_.push_back(f);
    }
    std::vector<double> during() {
        std::lock_guard lock(mu_);
        return during_;
    }

private:
    bool composing() const {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(work_, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename() != "audio.wav") continue;
            for (fs::directory_iterator d(it->path().parent_path(), ec), none; !ec && d != none; d.increment(ec)) {
                const std::string n = d->path().filename().string();
                if (n.starts_with(".") && n.ends_with(".part")) return true;
            }
        }
        return false;
    }
    fs::path work_;
    std::mutex mu_;
    std::vector<double> during_;
};

class CompositePage : public PageTest {
protected:
    void click(const std::string& sel) {
        browser->eval("(() => { const e = document.querySelector(" + js(sel) + "); if (!e) throw new Error('no ' + " +
                      js(sel) + "); e.click(); })()");
    }
};

TEST_F(CompositePage, TheBarMovesWhileAVideoIsComposited) {
    int n = 0;
    // Footage enough for a video whose full-size composite takes seconds.
    for (const char* src : {"testsrc2", "mandelbrot", "testsrc"}) {
        VideoOptions o;
        o.source = src;
        make_test_video(ws.input() / ("clip" + std::to_string(n++) + ".mp4"), 8.0, "180x320", o);
    }
    routes::JobBodies bodies = stand.bodies();
    bodies.run = routes::installed_bodies().run;
    routes::set_job_bodies(bodies);
    CompositeWatch watch(ws.work());

    browser->navigate(base + "/");
    WAIT("document.body.dataset.ready === '1'");
    click("#tour-skip");
    click("#nav-run");
    browser->eval(
        "(() => { const e = document.querySelector('#run-count'); e.value = '1';"
        " e.dispatchEvent(new Event('input', {bubbles: true}));"
        " e.dispatchEvent(new Event('change', {bubbles: true})); })()");
    browser->eval("(() => { const e = document.querySelector('#run-quick'); if (!e.checked) e.click(); })()");
    browser->eval(
        "(() => { const bar = document.querySelector('#status-bar'); window.seenPct = [];"
        " new MutationObserver(() => window.seenPct.push(bar.dataset.pct))"
        ".observe(bar, {attributes: true, attributeFilter: ['data-pct']}); })()");
    click("#run-btn");
    ASSERT_TRUE(browser->wait_for(
        "(s => s.dataset.state === 'done' && s.dataset.kind === 'run')(document.querySelector('#status'))", 600s))
        << page_text();

    const std::vector<double> during = watch.during();
    ASSERT_FALSE(during.empty()) << "no composite was seen";
    const std::set<double> figures(during.begin(), during.end());
    EXPECT_GE(figures.size(), 3u) << "the composite moved the figure on the way: " << ::testing::PrintToString(during);
    // The page showed the bar between the composite's first and last figures.
    const double lo = 100.0 * *figures.begin(), hi = 100.0 * *figures.rbegin();
    std::set<double> shown;
    for (const auto& p : browser->eval("window.seenPct")) {
        if (!p.is_string() || p.get<std::string>().empty()) continue;
        const double v = std::stod(p.get<std::string>());
        if (v >= lo - 0.05 && v <= hi + 0.05) shown.insert(v);
    }
    EXPECT_GE(shown.size(), 2u) << "the page's bar moved during the composite: " << lo << ".." << hi << " "
                                << browser->eval("window.seenPct").dump();
}

}  // namespace
}  // namespace plinvar::testing::page
