// The template library as the page sees it: the catalogue listing, one
// reference clip, the videos still to analyse and one entry's script.
// Nothing is cached: every request reads the library afresh.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "app/beneath.hpp"
#include "app/routes.hpp"
#include "core/env.hpp"
#include "core/files.hpp"
#include "core/num.hpp"
#include "library/library.hpp"
#include "model/dist.hpp"

namespace plinvar::routes {

namespace {

std::mutex& loader_mu() {
    static std::mutex mu;
    return mu;
}
SpecLoader& loader_slot() {
    static SpecLoader loader;
    return loader;
}

std::vector<json::Value> stored_specs(const fs::path& root) {
    SpecLoader loader;
    {
        std::lock_guard lock(loader_mu());
        loader = loader_slot();
    }
    return loader ? loader(root) : library::load_all(root);
}

// Every file the library reads is opened beneath the pinned templates folder,
// on the descriptor taken at the start, following no link. Its listings go
// by name, so the read counts only while that name reaches the pinned folder
// with no link on the way, before and after; nothing otherwise. A spec the
// read relocates is stored beneath the pinned folder (never in one outside
// the workspace), not wherever its name leads.
template <class Read>
auto read_library(const server::Folder& folder, Read read) -> std::optional<decltype(read(folder.path))> {
    auto reachable = [&] {
        try {
            folder.open();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    };
    const library::ScopedSpecStore store([&folder](const fs::path& file, const json::Value& spec) {
        if (folder.outside) return;
        try {
            const beneath::Fd dir = folder.open();
            const beneath::Fd specs = beneath::open_at(dir.get(), library::SPEC_DIR, O_PATH | O_DIRECTORY);
            beneath::write_atomic(specs.get(), file.filename().string(), library::spec_text(spec));
        } catch (const std::system_error&) {
            // Bookkeeping only: the next read relocates it again.
        }
    });
    beneath::Fd dir;
    try {
        dir = folder.open();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    const files::ReadsBeneath reads({folder.real, folder.path}, [fd = dir.get()](const std::string& rel) {
        beneath::Fd f;
        // Non-blocking, so a pipe planted under the name cannot hold the open.
        if (const int err = beneath::open_at(fd, rel, O_RDONLY | O_NONBLOCK, f)) return -err;
        return f.release();
    });
    try {
        auto got = read(folder.path);
        if (!reachable()) return std::nullopt;
        return got;
    } catch (const fs::filesystem_error&) {
        // A file gone in the middle of the read (a link swapped in and out
        // meanwhile, or one being moved): nothing rather than no answer.
        return std::nullopt;
    }
}

std::vector<json::Value> catalog_of(const server::Context& ctx) {
    return read_library(ctx.templates,
                        [&](const fs::path& root) { return library::load_catalog(root, ctx.opts.program_folder); })
        .value_or(std::vector<json::Value>{});
}

bool truthy_member(const json::Value& obj, const char* key) { return json::truthy(json::field(obj, key)); }

// A non-empty text, or "" (empty, absent or not a text).
std::string text_member(const json::Value& obj, const char* key) {
    const auto& v = json::field(obj, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

inline constexpr std::string_view LOCKED_TEXT = "已收录，暂不开放选用";
inline constexpr std::string_view CLIENT_CLIP_TEXT = "装机版不提供参考片原片";

bool script_templates_open() { return env::trimmed("ZORV_OPEN_SCRIPT_TEMPLATES") == "1"; }

// `shots` for sorting; anything but a finite number counts 0.
double shots_of(const json::Value& row) {
    const auto& v = json::field(row, "shots");
    if (!v.is_number()) return 0.0;
    const double x = v.get<double>();
    return std::isfinite(x) ? x : 0.0;
}

void template_lib_route(server::Exchange& ex) {
    if (!ex.take_heavy_slot()) return;
    const std::vector<json::Value> catalog = catalog_of(ex.ctx);

    std::vector<json::Value> rows;
    rows.reserve(catalog.size());
    for (const auto& entry : catalog) rows.push_back(library::summarize_any(entry));

    if (!script_templates_open()) {
        for (auto& row : rows) {
            if (json::field(row, "kind") == "video") continue;
            row["can_clone"] = false;
            row["why_not"] = LOCKED_TEXT;
            row["locked"] = true;
        }
    }

    std::stable_sort(rows.begin(), rows.end(), [](const json::Value& a, const json::Value& b) {
        const auto key = [](const json::Value& r) {
            return std::make_tuple(truthy_member(r, "locked"), !truthy_member(r, "can_clone"),
                                   json::field(r, "kind") != "video", -shots_of(r));
        };
        return key(a) < key(b);
    });

    long long usable = 0, n_video = 0, n_script = 0, n_unsorted = 0;
    // Code-point order is the byte order of UTF-8 text.
    std::map<std::string, std::pair<long long, std::set<std::string>>> by_cn;
    for (const auto& row : rows) {
        if (truthy_member(row, "can_clone")) ++usable;
        if (json::field(row, "kind") == "video") ++n_video;
        if (json::field(row, "kind") == "script") ++n_script;
        const std::string cn = text_member(row, "industry_cn");
        if (cn.empty()) {
            ++n_unsorted;
            continue;
        }
        auto& facet = by_cn[cn];
        ++facet.first;
        if (std::string cat = text_member(row, "category"); !cat.empty()) facet.second.insert(std::move(cat));
    }
    json::Value facets = json::Value::array();
    for (const auto& [cn, facet] : by_cn) {
        json::Value f = json::Value::object();
        f["cn"] = cn;
        f["n"] = facet.first;
        f["cats"] = json::Value::array();
        for (const auto& c : facet.second) f["cats"].push_back(c);
        facets.push_back(std::move(f));
    }

    std::vector<json::Value> clips;
    for (const auto& entry : catalog)
        if (json::field(entry, "kind") == "video") clips.push_back(entry);
    json::Value dups = json::Value::array();
    for (const auto& d : library::find_duplicates(clips)) {
        json::Value pair = json::Value::object();
        pair["keep"] = json::field(clips[d.keep], "name");
        pair["drop"] = json::field(clips[d.drop], "name");
        pair["sim"] = d.sim;
        dups.push_back(std::move(pair));
    }

    json::Value templates = json::Value::array();
    for (auto& row : rows) templates.push_back(std::move(row));
    json::Value out = json::Value::object();
    out["templates"] = std::move(templates);
    out["usable"] = usable;
    out["n_video"] = n_video;
    out["n_script"] = n_script;
    out["facets"] = std::move(facets);
    out["n_unsorted"] = n_unsorted;
    out["dups"] = std::move(dups);
    ex.json(out);
}

void template_video_route(server::Exchange& ex) {
    if (!ex.take_heavy_slot()) return;
    if (!dist::ships_reference_clips()) {
        ex.json(json::Value{{"error", std::string(CLIENT_CLIP_TEXT)}}, 403);
        return;
    }
    const std::string id = ex.req.param("id").value_or("");
    const server::Folder& library = ex.ctx.templates;
    for (const auto& spec : read_library(library, stored_specs).value_or(std::vector<json::Value>{})) {
        if (json::field(spec, "file_id") != id) continue;
        // Whatever a stored spec names, only files inside the library go out,
        // opened there without following a link.
        const std::string named = text_member(spec, "path");
        const fs::path p = fs::absolute(named.empty() ? fs::path(".") : fs::path(named)).lexically_normal();
        std::optional<std::string> rel;
        for (const fs::path& base : {library.real, fs::absolute(library.path).lexically_normal()})
            if (!rel && detail::strictly_inside(base, p)) rel = p.lexically_relative(base).generic_string();
        beneath::Fd dir, f;
        struct stat st {};
        int err = rel ? 0 : EXDEV;
        if (!err) {
            try {
                dir = library.open();
                err = beneath::open_at(dir.get(), *rel, O_RDONLY | O_NONBLOCK, f);
            } catch (const std::system_error& e) {
                err = e.code().value();
            }
        }
        if (err == EXDEV || err == ELOOP) {
            ex.json(json::Value{{"error", "forbidden"}}, 403);
            return;
        }
        if (err || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            ex.json(json::Value{{"error", "not found"}}, 404);
            return;
        }
        ex.send_file(f.get(), p.filename().string());
        return;
    }
    ex.json(json::Value{{"error", "not found"}}, 404);
}

void template_pending_route(server::Exchange& ex) {
    if (!ex.take_heavy_slot()) return;
    const server::Folder& lib = ex.ctx.templates;
    auto all = read_library(lib, [](const fs::path& root) {
                   return library::pending(root);
               }).value_or(std::vector<json::Value>{});
    // Only videos that lie beneath the pinned folder, reached with no link:
    // one listed through a link swapped in during the read is left out.
    beneath::Fd dir;
    try {
        dir = lib.open();
    } catch (const std::system_error&) {
        all.clear();
    }
    std::erase_if(all, [&](const json::Value& v) {
        const std::string rel = text_member(v, "rel");
        beneath::Fd f;
        return rel.empty() || beneath::open_at(dir.get(), rel, O_PATH, f) != 0;
    });
    json::Value fresh = json::Value::array();
    json::Value copies = json::Value::array();
    for (const auto& v : all)
        if (!truthy_member(v, "dup_of")) fresh.push_back(v);
    for (const auto& v : all)
        if (truthy_member(v, "dup_of")) copies.push_back(v);
    ex.json(json::Value{{"pending", std::move(fresh)}, {"dups", std::move(copies)}});
}

// A list value of an entry: empty values give no elements, anything else
// that is not a list fails the request.
const json::Value& list_member(const json::Value& entry, const char* key) {
    static const json::Value empty = json::Value::array();
    const auto& v = json::field(entry, key);
    if (!json::truthy(v)) return empty;
    if (!v.is_array()) throw std::invalid_argument(std::string(key) + " is not a list");
    return v;
}

void template_script_route(server::Exchange& ex) {
    if (!ex.take_heavy_slot()) return;
    const std::string id = ex.req.param("id").value_or("");
    const auto catalog = catalog_of(ex.ctx);
    const auto hit = std::find_if(catalog.begin(), catalog.end(),
                                  [&](const json::Value& e) { return json::field(e, "file_id") == id; });
    if (hit == catalog.end()) {
        ex.json(json::Value{{"error", "not found"}}, 404);
        return;
    }
    const json::Value& entry = *hit;

    std::map<long long, json::Value> slots;
    for (const auto& slot : list_member(entry, "fact_slots")) {
        if (!slot.is_object()) throw std::invalid_argument("fact slot is not a map");
        const auto it = slot.find("index");
        const long long key = it == slot.end() ? -1 : detail::slot_index(*it);
        slots[key] = truthy_member(slot, "ask") ? slot.at("ask") : json::field(slot, "kind");
    }

    json::Value lines = json::Value::array();
    long long n = 0;
    for (const auto& line : list_member(entry, "script")) {
        if (!line.is_object()) throw std::invalid_argument("script line is not a map");
        json::Value out = json::Value::object();
        out["text"] = truthy_member(line, "voice_text") ? line.at("voice_text")
                      : truthy_member(line, "text")     ? line.at("text")
                                                        : json::Value("");
        out["screen"] = truthy_member(line, "text") ? line.at("text") : json::Value("");
        out["start"] = json::field(line, "start");
        out["end"] = json::field(line, "end");
        const auto s = slots.find(n++);
        out["slot"] = s != slots.end() && json::truthy(s->second) ? s->second : json::Value("");
        lines.push_back(std::move(out));
    }

    json::Value out = json::Value::object();
    out["file_id"] = id;
    out["name"] = json::field(entry, "name");
    out["duration"] = json::field(entry, "duration");
    out["lines"] = std::move(lines);
    out["must_ask"] = truthy_member(entry, "must_ask") ? entry.at("must_ask") : json::Value::array();
    ex.json(out);
}

}  // namespace

void set_spec_loader(SpecLoader loader) {
    std::lock_guard lock(loader_mu());
    loader_slot() = std::move(loader);
}

namespace detail {

bool strictly_inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        // A trailing "/" of the root adds an empty last component.
        if (r->empty() && std::next(r) == root.end()) break;
        if (q == p.end() || *r != *q) return false;
    }
    for (; q != p.end(); ++q)
        if (!q->empty()) return true;
    return false;
}

long long slot_index(const json::Value& v) {
    if (auto i = json::to_int(v)) return *i;
    // Numbers past the range still compare as huge ones do.
    if (v.is_number_unsigned()) return std::numeric_limits<long long>::max();
    if (v.is_number_float() && std::isfinite(v.get<double>()))
        return v.get<double>() < 0 ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    throw std::invalid_argument(v.is_number_float() ? "slot index is not a finite number"
                                                    : "slot index is not an integer");
}

void install_library() {
    server::set_get({.path = "/api/template_lib", .order = 19, .side_effect = true}, template_lib_route);
    server::set_get({.path = "/api/template_video", .order = 16, .side_effect = true}, template_video_route);
    server::set_get({.path = "/api/template_pending", .order = 17, .side_effect = true}, template_pending_route);
    server::set_get({.path = "/api/template_script", .order = 18, .side_effect = true}, template_script_route);
}

}  // namespace detail

}  // namespace plinvar::routes
