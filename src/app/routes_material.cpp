// What lies in the material folder, emptying it, and filling it through the
// native chooser.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <unordered_map>

#include "app/beneath.hpp"
#include "app/job.hpp"
#include "app/pick.hpp"
#include "app/routes.hpp"
#include "app/state.hpp"
#include "core/text.hpp"

namespace plinvar::routes {

namespace {

std::mutex g_material_mu;
Clock g_clock;
Picker g_picker = [](const fs::path& into, const std::string& kind, const say::Log& log) {
    return pick::pick_into(into, kind, log);
};

json::Value listing(const server::Folder& material) {
    json::Value files = json::Value::array();
    const fs::path& folder = material.real;
    // Gone, or a link took its place since the start: nothing to list.
    beneath::Fd dir;
    try {
        dir = material.open();
    } catch (const std::system_error&) {
        return json::Value{{"files", files}, {"count", 0}, {"folders", json::Value::array()}};
    }
    std::set<std::string> folders;
    std::vector<std::pair<std::string, long long>> pairs;
    std::vector<std::string> links;  // no run takes them either: named
    // Walked on the open folder, no link followed: what a link swapped in
    // meanwhile leads to is never listed.
    for (const auto& e : walk_sorted(dir.get(), folder)) {
        bool internal = false;
        for (std::size_t i = 0; i + 1 < e.parts.size(); ++i)
            if (e.parts[i].starts_with("_")) internal = true;
        const std::string& fname = e.parts.back();
        if (e.link && !internal && jobs::is_media_name(fname)) links.push_back(text::join(e.parts, "/"));
        if (!e.file) continue;
        if (internal || fname == state::SEEN_INDEX || is_upload_temp(fname)) continue;
        if (e.parts.size() > 1) folders.insert(e.parts.front());
        const std::string name = text::join(e.parts, "/");
        const auto dot = fname.rfind('.');
        std::string ext;
        if (dot != std::string::npos && dot != 0 && dot + 1 != fname.size()) ext = text::lower(fname.substr(dot));
        json::Value f = json::Value::object();
        f["name"] = name;
        f["bytes"] = e.size;
        f["mtime"] = e.mtime;
        f["image"] = ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
        files.push_back(std::move(f));
        pairs.emplace_back(name, e.size);
    }
    // A folder outside the workspace is only read: its arrival times are not stored there.
    const auto seen = state::arrivals(
        folder, pairs, [] { return now(); }, !material.outside);
    std::unordered_map<std::string, double> first;
    for (const auto& [n, t] : seen) first[n] = t;
    const double t = now();
    for (auto& f : files) {
        const auto it = first.find(f["name"].get<std::string>());
        const double since = t - (it == first.end() ? t : it->second);
        f["age_min"] = static_cast<long long>(std::trunc(since / 60.0));
    }
    json::Value names = json::Value::array();
    for (const auto& n : folders) names.push_back(n);  // std::set of UTF-8: code-point order
    const auto count = files.size();
    json::Value out{{"files", std::move(files)}, {"count", count}, {"folders", std::move(names)}};
    if (!links.empty()) out["skipped"] = jobs::link_line(links);
    return out;
}

void reset_route(server::Exchange& ex) {
    // Tested and reset in one step: a job claimed meanwhile is never reset.
    job::JOB.reset_if_not_running();
    const server::Folder& folder = detail::material_folder(ex.ctx, ex.body);
    if (detail::refuse_outside(ex, folder)) return;
    beneath::Fd dir;
    try {
        dir = folder.open();
    } catch (const std::system_error& e) {
        // A link that took the folder's place since the start is not followed.
        if (e.code().value() == ELOOP || e.code().value() == ENOTDIR) {
            detail::refuse_outside(ex, folder, true);
            return;
        }
        if (e.code().value() != ENOENT) throw;
    }
    for (const auto& name : dir ? beneath::entries(dir.get()) : std::vector<std::string>{}) {
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            beneath::remove_tree_quietly(dir.get(), name);
            continue;
        }
        // A file (or link) that cannot go stops here, without an answer.
        if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            if (errno == EISDIR) {  // became a folder meanwhile
                beneath::remove_tree_quietly(dir.get(), name);
                continue;
            }
            throw fs::filesystem_error("remove", folder.real / name, std::error_code(errno, std::generic_category()));
        }
    }
    ex.json(json::Value{{"ok", true}});
}

void pick_route(server::Exchange& ex) {
    if (!ex.body.is_object()) throw std::invalid_argument("body is not an object");
    const auto k = ex.body.find("kind");
    const std::string kind = k != ex.body.end() && k->is_string() && k->get<std::string>() == "files" ? "files" : "dir";
    const server::Folder& folder = detail::material_folder(ex.ctx, ex.body);
    if (detail::refuse_outside(ex, folder)) return;
    if (!ex.take_heavy_slot()) return;
    // The picker copies into the folder it was handed by name: handed the
    // open folder itself, it stays there even if a link takes the folder's
    // place while the chooser is open. A missing folder is made here,
    // beneath the workspace.
    beneath::Fd dir;
    try {
        const beneath::Fd root = ex.ctx.root.open();
        dir = beneath::make_dirs(root.get(), folder.real.lexically_relative(ex.ctx.root.real).string());
    } catch (const std::system_error& e) {
        if (e.code().value() != ELOOP && e.code().value() != ENOTDIR) throw;
        detail::refuse_outside(ex, folder, true);
        return;
    }
    const fs::path into = "/proc/self/fd/" + std::to_string(dir.get());
    Picker picker;
    {
        std::lock_guard lock(g_material_mu);
        picker = g_picker;
    }
    try {
        if (!picker) throw pick::PickError("这台机器上打不开系统对话框：这一版还没有装上选择素材的功能");
        ex.json(picker(into, kind, job::JOB.logger()));
    } catch (const pick::PickError& e) {
        ex.json(json::Value{{"error", e.what()}, {"fallback", true}}, 503);
    } catch (const pick::LinkInTheWay& e) {
        ex.json(json::Value{{"error", e.what()}}, 409);  // as an upload through a link is refused
    }
}

}  // namespace

void set_clock(Clock clock) {
    std::lock_guard lock(g_material_mu);
    g_clock = std::move(clock);
}

double now() {
    Clock c;
    {
        std::lock_guard lock(g_material_mu);
        c = g_clock;
    }
    if (c) return c();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void set_picker(Picker picker) {
    std::lock_guard lock(g_material_mu);
    g_picker = std::move(picker);
}

bool is_upload_temp(std::string_view file_name) {
    return file_name.starts_with(UPLOAD_TEMP_PREFIX) && file_name.ends_with(".part");
}

namespace detail {

const server::Folder& material_folder(const server::Context& ctx, const json::Value& opts) {
    return mat_dir_opts(ctx.opts.workspace, opts) == ctx.opts.workspace.dub_input() ? ctx.dub_input : ctx.input;
}

bool refuse_outside(server::Exchange& ex, const server::Folder& folder, bool now_a_link) {
    if (!folder.outside && !now_a_link) return false;
    const std::string where = now_a_link
                                  ? "素材文件夹 " + folder.path.string() + " 在启动后换成了链接"
                                  : "素材文件夹 " + folder.path.string() + " 指向工作区外面的 " + folder.real.string();
    ex.json(json::Value{{"error", where + "：网页不往那里写，也不删那里的东西"}}, 409);
    return true;
}

void install_material() {
    // The listing writes the arrival index.
    server::set_get({.path = "/api/material", .order = 15, .side_effect = true},
                    [](server::Exchange& ex) { ex.json(listing(ex.ctx.material(ex.req.param("mode").value_or("")))); });
    server::set_post("/api/reset", reset_route);
    server::set_post("/api/pick", pick_route);
}

}  // namespace detail

}  // namespace plinvar::routes
