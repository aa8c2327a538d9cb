// What the jobs produced: the finished videos, one of them, the work files
// of the last batch; and the built-in catalogues and parsed references.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "app/beneath.hpp"
#include "app/job.hpp"
#include "app/routes.hpp"
#include "app/state.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "knowledge/categories.hpp"
#include "knowledge/templates.hpp"

namespace plinvar::routes {

namespace {

// A stored analysis larger than this is no analysis the job wrote.
constexpr std::size_t REFERENCE_MAX = 16u << 20;

// The output index beside the videos; empty when it is missing, unusable
// or reached through a link.
json::Value read_index(int out_fd) {
    const auto bytes = beneath::read_file(out_fd, state::OUT_INDEX, state::OUT_INDEX_MAX);
    if (!bytes || !text::is_valid_utf8(*bytes)) return json::Value::object();
    try {
        json::Value v = json::parse(*bytes);
        // Another shape than an object counts as empty.
        return v.is_object() ? v : json::Value::object();
    } catch (const std::exception&) {
        return json::Value::object();
    }
}

// The record's value, or `fallback` when absent or false-like.
json::Value or_default(const json::Value& rec, const char* key, json::Value fallback) {
    const auto it = rec.find(key);
    return it != rec.end() && json::truthy(*it) ? *it : fallback;
}

void outputs_route(server::Exchange& ex) {
    beneath::Fd dir;
    try {
        dir = ex.ctx.output.open();
    } catch (const std::system_error&) {
    }
    const json::Value index = dir ? read_index(dir.get()) : json::Value::object();
    const std::string filter = ex.req.param("kind").value_or("");
    struct Found {
        std::string name;
        long long sec, nsec;
        long long size;
    };
    std::vector<Found> found;
    for (const auto& name : dir ? beneath::entries(dir.get()) : std::vector<std::string>{}) {
        if (!text::lower(name).ends_with(".mp4") || files::is_temporary_name(name)) continue;
        struct stat st {};
        // Gone since the folder was read (a batch renaming a video), or a
        // link: left out.
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back({name, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<long long>(st.st_size)});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec; });
    json::Value rows = json::Value::array();
    for (const auto& f : found) {
        const auto r = index.find(f.name);
        const json::Value rec = r != index.end() && r->is_object() ? *r : json::Value::object();
        const json::Value kind = or_default(rec, "kind", "make");
        if (!filter.empty() && !(kind.is_string() && kind.get<std::string>() == filter)) continue;
        json::Value row = json::Value::object();
        row["name"] = f.name;
        row["size"] = f.size;
        row["mtime"] = f.sec;
        row["kind"] = kind;
        row["lang"] = or_default(rec, "lang", "");
        row["batch"] = or_default(rec, "batch", 0);
        row["prompt"] = or_default(rec, "prompt", "");
        row["rejected"] = f.name.ends_with(".rejected.mp4");
        rows.push_back(std::move(row));
    }
    const auto count = rows.size();
    ex.json(json::Value{{"files", std::move(rows)}, {"count", count}});
}

void bad_name(server::Exchange& ex) { ex.json(json::Value{{"error", "bad name"}}, 400); }

void output_route(server::Exchange& ex) {
    const std::string name = ex.req.param("name").value_or("");
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos)
        return bad_name(ex);
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return bad_name(ex);
    // One component that stays what it is when cleaned; opened directly in
    // the folder, never through a link.
    if (layout::safe_rel(name) != name) return bad_name(ex);
    beneath::Fd f;
    if (const int err = server::open_regular(ex.ctx.output, name, f)) {
        // A link there (to anywhere) is a name this route does not serve.
        if (err == ELOOP) return bad_name(ex);
        ex.json(json::Value{{"error", "not found"}}, 404);
        return;
    }
    ex.send_file(f.get(), name, ex.req.param("dl").has_value());
}

constexpr std::string_view WORK_FILES[] = {"report.json",  "reshoot.json", "RESHOOT.txt",
                                           "profile.json", "matrix.json",  "shot_manifest.json"};

void artifact_route(server::Exchange& ex) {
    const std::string name = ex.req.param("name").value_or("");
    if (std::find(std::begin(WORK_FILES), std::end(WORK_FILES), name) == std::end(WORK_FILES)) return bad_name(ex);
    // The jobs work in the workspace's work folder: named so, it is the
    // folder pinned at start, never what stands under that name now. Another
    // one a job names is reached by its real path, without links.
    const auto job_work = job::JOB.work();
    auto same = [](const fs::path& a, const fs::path& b) {
        return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
    };
    if (!job_work || same(*job_work, ex.ctx.work.path) || same(*job_work, ex.ctx.work.real))
        return ex.file(ex.ctx.work, name);
    server::Folder other;
    other.real = files::real_absolute(*job_work);
    ex.file(other, name);
}

// The analyses the reference-parsing job writes into the templates folder.
void references_route(server::Exchange& ex) {
    json::Value refs = json::Value::array();
    beneath::Fd templates, parsed;
    try {
        templates = ex.ctx.templates.open();
    } catch (const std::system_error&) {
    }
    if (templates) beneath::open_at(templates.get(), "_parsed", O_PATH | O_DIRECTORY, parsed);
    std::vector<std::pair<std::string, std::string>> names;  // (lower-cased, name)
    for (const auto& name : parsed ? beneath::entries(parsed.get()) : std::vector<std::string>{})
        if (text::lower(name).ends_with(".json")) names.emplace_back(text::lower(name), name);
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, name] : names) {
        const auto bytes = beneath::read_file(parsed.get(), name, REFERENCE_MAX);
        // A byte-order mark is text that is not JSON.
        if (!bytes || !text::is_valid_utf8(*bytes) || bytes->rfind("\xEF\xBB\xBF", 0) == 0) continue;
        try {
            refs.push_back(json::parse(*bytes));
        } catch (const std::exception&) {
        }
    }
    ex.json(json::Value{{"references", std::move(refs)}, {"folder", ex.ctx.templates.real.string()}});
}

}  // namespace

namespace detail {

void install_outputs() {
    server::set_get({.path = "/api/outputs", .order = 22}, outputs_route);
    server::set_get({.path = "/api/output", .order = 23}, output_route);
    server::set_get({.path = "/api/artifact", .order = 24}, artifact_route);
    server::set_get({.path = "/api/templates", .order = 20}, [](server::Exchange& ex) {
        ex.json(json::Value{{"templates", templates::all_shopping_lists()}});
    });
    server::set_get({.path = "/api/categories", .order = 14}, [](server::Exchange& ex) {
        ex.json(json::Value{{"categories", categories::all_categories()}});
    });
    server::set_get({.path = "/api/references", .order = 13}, references_route);
}

}  // namespace detail

}  // namespace plinvar::routes
