// The five job routes and the status the page polls.
#include <mutex>
#include <stdexcept>

#include "app/job.hpp"
#include "app/jobs.hpp"
#include "app/routes.hpp"
#include "app/server.hpp"

namespace plinvar::routes {

namespace {

// Each POST handler copies one job body out of the shared table, packs it with its paths and the
// request body into a closure, and passes that to start_job. That claims the single job slot,
// launches the closure and answers without waiting for the result, which the page gets by polling
// the status route. g_mu guards the table and the launcher; both are copied out under it and
// called after it is released, so a long job never blocks a setter.
std::mutex g_mu;
JobBodies g_bodies = installed_bodies();
Launcher g_launcher;

// An empty g_launcher means job::launch, so set_launcher with an empty function restores the
// default.
Launcher launcher() {
    std::lock_guard lock(g_mu);
    return g_launcher ? g_launcher : Launcher(job::launch);
}

// A body that is not installed ends the job in "error" instead of leaving
// the slot running for good.
void missing_body() { throw std::runtime_error(std::string(NO_BODY_TEXT)); }

// Claims the slot, then hands `work` to a new thread and answers at once.
// Nothing is checked before the claim: the job reports bad input itself.
void start_job(server::Exchange& ex, std::string_view kind, std::function<void()> work) {
    // The claim tests and takes the slot in one call: of two requests arriving together, one goes
    // on and the other gets 409.
    if (!job::JOB.claim(kind)) {
        ex.json(json::Value{{"error", std::string(BUSY_TEXT)}}, 409);
        return;
    }
    try {
        launcher()(std::move(work));
    } catch (...) {
        // No thread: free the slot, then end the request without an answer.
        job::JOB.reset();
        throw;
    }
    // Kept outside the try: by now the work may be running, and a failed answer must not reset the
    // slot beneath it.
    ex.json(json::Value{{"ok", true}});
}

void run_missing() { job::run_frame(job::JOB, job::Frame{}, missing_body); }

}  // namespace

JobBodies installed_bodies() {
    JobBodies b;
    b.run = [](const fs::path& material, const fs::path& work, const json::Value& opts, const fs::path& out_dir,
               const fs::path& templates) { jobs::run_pipeline(job::JOB, material, work, opts, out_dir, templates); };
    b.analyze = [](const fs::path& material, const fs::path& work, const json::Value& opts) {
        jobs::run_analyze(job::JOB, material, work, opts);
    };
    // Unlike its neighbours, this body is not handed job::JOB here.
    b.dub = [](const fs::path& material, const fs::path& work, const json::Value& opts, const fs::path& out_dir) {
        server::_run_dub(material, work, opts, out_dir);
    };
    b.scan = [](const fs::path& root, const json::Value& opts) { jobs::scan_templates(job::JOB, root, opts); };
    b.refs = [](const fs::path& folder, const json::Value& opts) { jobs::parse_references(job::JOB, folder, opts); };
    return b;
}

// Replaces the whole table, so a member left empty makes its route end in run_missing. A job
// already started keeps the body it copied.
void set_job_bodies(JobBodies bodies) {
    std::lock_guard lock(g_mu);
    g_bodies = std::move(bodies);
}

JobBodies job_bodies() {
    std::lock_guard lock(g_mu);
    return g_bodies;
}

void set_launcher(Launcher l) {
    std::lock_guard lock(g_mu);
    g_launcher = std::move(l);
}

namespace detail {

void install_jobs() {
    server::set_post("/api/parse_refs", [](server::Exchange& ex) {
        const auto b = job_bodies().refs;
        const fs::path folder = ex.ctx.opts.workspace.templates();
        // Everything is captured by value because the work can outlive the request and its
        // Exchange. An empty body is noticed only here, after the claim, so run_missing has to
        // finish the job.
        start_job(ex, "refs", [b, folder, opts = ex.body] {
            if (b) {
                b(folder, opts);
            } else {
                run_missing();
            }
        });
    });
    server::set_post("/api/template_scan", [](server::Exchange& ex) {
        const auto b = job_bodies().scan;
        const fs::path root = ex.ctx.opts.workspace.templates();
        start_job(ex, "scan", [b, root, opts = ex.body] {
            if (b) {
                b(root, opts);
            } else {
                run_missing();
            }
        });
    });
    server::set_post("/api/analyze", [](server::Exchange& ex) {
        const auto b = job_bodies().analyze;
        const auto& ws = ex.ctx.opts.workspace;
        // The init captures take the paths now; the reference `ws` itself does not enter the
        // closure.
        start_job(ex, "analyze", [b, in = ws.input(), work = ws.work(), opts = ex.body] {
            if (b) {
                b(in, work, opts);
            } else {
                run_missing();
            }
        });
    });
    server::set_post("/api/dub", [](server::Exchange& ex) {
        const auto b = job_bodies().dub;
        const auto& ws = ex.ctx.opts.workspace;
        // Dubbing reads from dub_input(), not the input() folder that analyze and run use.
        start_job(ex, "dub", [b, in = ws.dub_input(), work = ws.work(), out = ws.output(), opts = ex.body] {
            if (b) {
                b(in, work, opts, out);
            } else {
                run_missing();
            }
        });
    });
    server::set_post("/api/run", [](server::Exchange& ex) {
        const auto b = job_bodies().run;
        const auto& ws = ex.ctx.opts.workspace;
        start_job(ex, "run",
                  [b, in = ws.input(), work = ws.work(), out = ws.output(), tpl = ws.templates(), opts = ex.body] {
                      if (b) {
                          // The output folder comes before the templates folder, matching the
                          // parameter order in installed_bodies.
                          b(in, work, opts, out, tpl);
                      } else {
                          run_missing();
                      }
                  });
    });
    server::set_get({.path = "/api/status", .order = 7},
                    [](server::Exchange& ex) { send_json_text(ex, job::JOB.status_text(server::code_stale())); });
}

}  // namespace detail

}  // namespace plinvar::routes
