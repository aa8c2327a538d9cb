// What the jobs produced: the finished videos, one of them, the work files
// of the last batch; and the built-in catalogues and parsed references.
#include <sys/stat.h>

#include <algorithm>

#include "app/job.hpp"
#include "app/routes.hpp"
#include "app/state.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "knowledge/categories.hpp"
#include "knowledge/templates.hpp"

namespace plinvar::routes {

namespace {

bool ends_with(std::string_view s, std::string_view e) {
    return s.size() >= e.size() && s.substr(s.size() - e.size()) == e;
}

json::Value read_index(const fs::path& out_dir) {
    const fs::path p = out_dir / state::OUT_INDEX;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return json::Value::object();
    try {
        const std::string bytes = files::read_bytes(p);
        if (!text::is_valid_utf8(bytes)) return json::Value::object();
        json::Value v = json::parse(bytes);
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
    const fs::path dir = ex.ctx.opts.workspace.output();
    const json::Value index = read_index(dir);
    const std::string filter = ex.req.param("kind").value_or("");
    struct Found {
        std::string name;
        fs::path path;
        long long sec, nsec;
        long long size;
    };
    std::vector<Found> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!ends_with(text::lower(name), ".mp4")) continue;
        struct stat st {};
        // Gone since the folder was read (a batch renaming a video): left out.
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back({name, it->path(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<long long>(st.st_size)});
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
    });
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
        row["rejected"] = ends_with(f.name, ".rejected.mp4");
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
    // One component that stays what it is when cleaned and resolves to a
    // file directly in the folder: no link leads out.
    const fs::path dir = ex.ctx.opts.workspace.output();
    if (layout::safe_rel(name) != name) return bad_name(ex);
    const auto p = server::contained(dir, dir / name);
    if (!p || p->parent_path() != detail::absolute_resolved(dir)) return bad_name(ex);
    ex.file(dir / name, ex.req.param("dl").has_value());
}

constexpr std::string_view WORK_FILES[] = {"report.json", "reshoot.json", "RESHOOT.txt",
                                           "profile.json", "matrix.json", "shot_manifest.json"};

void artifact_route(server::Exchange& ex) {
    const std::string name = ex.req.param("name").value_or("");
    if (std::find(std::begin(WORK_FILES), std::end(WORK_FILES), name) == std::end(WORK_FILES)) return bad_name(ex);
    const fs::path dir = job::JOB.work().value_or(ex.ctx.opts.workspace.work());
    ex.file_in(dir, dir / name);
}

// The analyses the reference-parsing job writes into the templates folder.
void references_route(server::Exchange& ex) {
    const fs::path templates = ex.ctx.opts.workspace.templates();
    const fs::path parsed = templates / "_parsed";
    std::vector<std::pair<std::string, fs::path>> entries;
    std::error_code ec;
    for (fs::directory_iterator it(parsed, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (ends_with(text::lower(name), ".json")) entries.emplace_back(text::lower(name), it->path());
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Value refs = json::Value::array();
    for (const auto& [key, p] : entries) {
        try {
            std::error_code e2;
            const auto real = server::contained(templates, p);
            if (!real || !fs::is_regular_file(*real, e2)) continue;
            const std::string bytes = files::read_bytes(*real);
            // A byte-order mark is text that is not JSON.
            if (!text::is_valid_utf8(bytes) || bytes.rfind("\xEF\xBB\xBF", 0) == 0) continue;
            refs.push_back(json::parse(bytes));
        } catch (const std::exception&) {
        }
    }
    ex.json(json::Value{{"references", std::move(refs)}, {"folder", detail::absolute_resolved(templates).string()}});
}

}  // namespace

namespace detail {

void install_outputs() {
    server::set_get("/api/outputs", outputs_route);
    server::set_get("/api/output", output_route);
    server::set_get("/api/artifact", artifact_route);
    server::set_get("/api/templates",
                    [](server::Exchange& ex) { ex.json(json::Value{{"templates", templates::all_shopping_lists()}}); });
    server::set_get("/api/categories",
                    [](server::Exchange& ex) { ex.json(json::Value{{"categories", categories::all_categories()}}); });
    server::set_get("/api/references", references_route);
}

}  // namespace detail

}  // namespace plinvar::routes
