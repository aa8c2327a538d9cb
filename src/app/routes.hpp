#pragma once
// The routes of the web page: job starts and status, environment and
// interface state, voices, material, uploads, preflight, outputs and the
// archive, catalogues, the template library and the desktop actions.
// install() puts them into the server's dispatch tables. What a route calls
// outside the server (job bodies, the native picker, the preflight check,
// the clock) goes through replaceable hooks so tests can stand in for it.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/server.hpp"
#include "core/json.hpp"
#include "core/say.hpp"

namespace plinvar::routes {

namespace fs = std::filesystem;

// Registers every route of this module in the server's tables.
void install();

// ---- job bodies ----

// The work a job route starts, each running inside job::run_frame on the
// job's thread (no error may leave it). A missing body ends the job in
// "error" at once, so the slot is never left running.
struct JobBodies {
    std::function<void(const fs::path& material, const fs::path& work, const json::Value& opts,
                       const fs::path& out_dir, const fs::path& templates)>
        run;
    std::function<void(const fs::path& material, const fs::path& work, const json::Value& opts)> analyze;
    std::function<void(const fs::path& material, const fs::path& work, const json::Value& opts,
                       const fs::path& out_dir)>
        dub;
    std::function<void(const fs::path& root, const json::Value& opts)> scan;
    std::function<void(const fs::path& folder, const json::Value& opts)> refs;
};
// Replaces the whole table (the program installs the real bodies at start).
void set_job_bodies(JobBodies bodies);
JobBodies job_bodies();

// Starts a job thread; throws when no thread can be started. Default:
// job::launch (a detached thread).
using Launcher = std::function<void(std::function<void()>)>;
void set_launcher(Launcher launcher);

// Texts of the job routes.
inline constexpr std::string_view BUSY_TEXT = "已经在跑了";
inline constexpr std::string_view NO_BODY_TEXT = "这一版还没有装上这项功能";

// The material folder the page means: exactly "dub" picks the folder of
// videos to re-voice, anything else the material folder.
fs::path mat_dir(const layout::Workspace& ws, std::string_view mode);

// ---- helpers shared by the route files ----
namespace detail {

// A JSON text rendered elsewhere, sent as _json would send it.
void send_json_text(server::Exchange& ex, const std::string& text, int code = 200);
// The workspace root made absolute with links resolved (as far as it exists).
fs::path absolute_resolved(const fs::path& p);

void install_jobs();
void install_env();
void install_voices();

}  // namespace detail

}  // namespace plinvar::routes
