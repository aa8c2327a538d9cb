#pragma once
// The routes of the web page: job starts and status, environment and
// interface state, voices, material, uploads, preflight, outputs and the
// archive, catalogues, the template library and the desktop actions.
// install() puts them into the server's dispatch tables. What a route calls
// outside the server (job bodies, the native picker, the preflight check,
// the clock) goes through replaceable hooks so tests can stand in for it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/jobs.hpp"
#include "app/server.hpp"
#include "core/json.hpp"
#include "core/say.hpp"

namespace plinvar::update {
class Updater;
}

namespace plinvar::routes {

namespace fs = std::filesystem;

// Registers every route of this module in the server's tables.
void install();

// ---- job bodies ----

// The work a job route starts, each running inside job::run_frame on the
// job's thread (no error may leave it). A missing body ends the job in
// "error" at once, so the slot is never left running.
struct JobBodies {
    std::function<void(const fs::path& material, const fs::path& work, const json::Value& opts, const fs::path& out_dir,
                       const fs::path& templates)>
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
// The bodies this build has; the table starts with them.
JobBodies installed_bodies();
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
// The same from a request body: its "mode" member, or the body itself when
// it is no object.
fs::path mat_dir_opts(const layout::Workspace& ws, const json::Value& opts);

// ---- material ----

// Seconds since the epoch for arrival ages; tests replace it.
using Clock = std::function<double()>;
void set_clock(Clock clock);
double now();

// The native picker: copies the chosen media into `into` ("dir" or "files")
// and returns the pick result; throws pick::PickError when no chooser can
// be shown. Until one is installed every pick answers that way.
using Picker = std::function<json::Value(const fs::path& into, const std::string& kind, const say::Log& log)>;
void set_picker(Picker picker);

// Uploads are received under this prefix and ".part" in the target folder,
// then renamed; such files are never listed, collected or packed.
inline constexpr std::string_view UPLOAD_TEMP_PREFIX = ".~upload-";
bool is_upload_temp(std::string_view file_name);

inline constexpr long long MAX_UPLOAD = 2147483648LL;  // 2 GiB, the largest file one upload may carry

// The material walk the page's listing shares with the picker and the jobs.
using WalkEntry = jobs::WalkEntry;
inline std::vector<WalkEntry> walk_sorted(const fs::path& root) { return jobs::walk_sorted(root); }
inline std::vector<WalkEntry> walk_sorted(int dirfd, const fs::path& root) { return jobs::walk_sorted(dirfd, root); }

// ---- preflight ----

using Checker =
    std::function<json::Value(const std::vector<std::string>& files, const fs::path& work_dir, const say::Log& log)>;
// Default: preflight::preflight with the real media tools.
void set_checker(Checker checker);
// Forgets the cached check (tests).
void clear_preflight_cache();

// ---- updates and desktop actions ----

inline constexpr std::string_view INSTALL_BUSY_TEXT = "正在跑批 —— 装新版要先关掉软件，跑完这一批再装";
inline constexpr std::string_view QUIT_BUSY_TEXT = "正在跑批，跑完再退出；或者直接关掉窗口，它会在后台跑完";

// The product's pages ("changelog", "tutorial", "app"), under the build
// setting PLINVAR_SITE_BASE_URL; nothing for any other key.
std::optional<std::string> site_link(std::string_view key);
// The updater the routes use (default: update::updater()).
void set_updater(std::shared_ptr<update::Updater> updater);
// Stops the server for quit and install (default: the running server's shutdown).
using Stopper = std::function<void()>;
void set_stopper(Stopper stopper);

// ---- the template library ----

// Where the clip route looks ids up (default: library::load_all). Tests
// stand in specs that name any path.
using SpecLoader = std::function<std::vector<json::Value>(const fs::path& root)>;
void set_spec_loader(SpecLoader loader);

// ---- the batch download ----
namespace zip {

struct Entry {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};
// A stored entry's local header: UTF-8 flag, the earliest DOS date, CRC and
// sizes in the header (no data descriptor), ZIP64 sizes from `limit` on.
std::string local_header(const Entry& e, std::uint64_t offset, std::uint64_t limit);
// Central directory and end records for entries at `offsets`.
std::string central(const std::vector<Entry>& entries, const std::vector<std::uint64_t>& offsets,
                    std::uint64_t cd_offset, std::uint64_t limit);
// Sizes, offsets and counts from this value on use the ZIP64 fields; tests
// lower it, 0 restores 0xFFFFFFFF.
void set_zip64_limit(std::uint64_t limit);
// Tests act between the two passes over the files.
void set_between_passes(std::function<void()> hook);

}  // namespace zip

// ---- helpers shared by the route files ----
namespace detail {

// A JSON text rendered elsewhere, sent as _json would send it.
void send_json_text(server::Exchange& ex, const std::string& text, int code = 200);
// The workspace root made absolute with links resolved (as far as it exists).
fs::path absolute_resolved(const fs::path& p);

void install_jobs();
void install_env();
void install_voices();
void install_material();
void install_upload();
void install_preflight();
void install_outputs();
void install_zip();
void install_desktop();
void install_library();

// The material folder a POST body's mode names.
const server::Folder& material_folder(const server::Context& ctx, const json::Value& opts);
// Answers 409 and returns true when `folder` leads out of the workspace (or
// a link took its place since the start): routes never write or delete there.
bool refuse_outside(server::Exchange& ex, const server::Folder& folder, bool now_a_link = false);

// True when `p` lies below `root` at any depth, compared by whole
// components (both already absolute and resolved): neither `root` itself nor
// a sibling whose name merely begins with root's name.
bool strictly_inside(const fs::path& root, const fs::path& p);
// A fact slot's `index` read as a whole number: booleans as 0/1, fractions
// cut toward zero, texts holding an integer; anything else throws
// std::invalid_argument.
long long slot_index(const json::Value& v);

}  // namespace detail

}  // namespace plinvar::routes
