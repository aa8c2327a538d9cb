// How far the material goes: the model-free check, cached by the material's
// names and sizes, and the advice for the wanted number of videos.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "app/beneath.hpp"
#include "app/routes.hpp"
#include "core/hash.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_paths.hpp"
#include "understanding/preflight.hpp"

namespace plinvar::routes {

namespace {

constexpr const char* NO_PROC_TEXT = "看不到 /proc，没法让检查工具只读列出来的素材 —— 这次先不检查";
constexpr const char* TOO_MANY_FILES_TEXT = "素材文件太多，一次打不开这么多 —— 这次先不检查";

std::mutex g_hook_mu;
Checker g_checker;

// One entry: the last signature checked successfully and its result.
std::mutex g_cache_mu;
std::string g_sig;
std::shared_ptr<const json::Value> g_result;
// Checks run one at a time: two never share work/preflight.
std::mutex g_check_mu;

struct Listed {
    std::vector<std::string> files;  // full paths, code-point order
    std::vector<beneath::Fd> held;   // each file, open, in the same order
    std::string sig;                 // names and sizes
    int error = 0;                   // why a file could not be held open
    std::vector<fs::path> skipped;   // the other files, for the skip line
};

// The media below the pinned material folder, walked on its descriptor with
// no link followed, each file opened there and held: the tools are handed
// those descriptors, never the names. Nothing when a link took the folder's
// place; a file gone meanwhile is left out.
Listed material_list(const server::Folder& folder) {
    Listed out;
    beneath::Fd dir;
    try {
        dir = folder.open();
    } catch (const std::system_error&) {
        return out;
    }
    struct Item {
        std::string path;
        long long size;
        beneath::Fd fd;
    };
    std::vector<Item> found;
    for (const auto& e : walk_sorted(dir.get(), folder.real)) {
        if (e.file && ffmpeg::skip_reason(e.path)) out.skipped.push_back(e.path);
        if (!jobs::is_media_name(e.parts.back()) || !e.file) continue;
        std::string rel;
        for (const auto& p : e.parts) rel += (rel.empty() ? "" : "/") + p;
        beneath::Fd f;
        // Non-blocking, so a pipe planted under the name cannot hold the open.
        if (const int err = beneath::open_at(dir.get(), rel, O_RDONLY | O_NONBLOCK, f)) {
            if (err == EMFILE || err == ENFILE) {
                out.error = err;
                return out;
            }
            continue;
        }
        struct stat st {};
        if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back({e.path.string(), static_cast<long long>(st.st_size), std::move(f)});
    }
    // Full path text, code-point order.
    std::sort(found.begin(), found.end(), [](const Item& x, const Item& y) { return x.path < y.path; });
    std::string text;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i) text += "|";
        text += fs::path(found[i].path).filename().string() + ":" + std::to_string(found[i].size);
        out.files.push_back(found[i].path);
        out.held.push_back(std::move(found[i].fd));
    }
    out.sig = hash::sha256_hex(text).substr(0, 16);
    return out;
}

std::shared_ptr<const json::Value> cached(const std::string& sig) {
    std::lock_guard lock(g_cache_mu);
    return g_sig == sig ? g_result : nullptr;
}

void preflight_route(server::Exchange& ex) {
    if (!ex.take_heavy_slot()) return;
    const Listed listed = material_list(ex.ctx.input);
    const auto& files = listed.files;
    if (listed.error) {
        ex.json(json::Value{{"ok", true}, {"skipped", TOO_MANY_FILES_TEXT}});
        return;
    }
    // The files left out are named whatever the check says.
    const std::string skip = ffmpeg::skip_line(listed.skipped);
    if (files.empty()) {
        json::Value none{{"ok", false}, {"fatal", "还没有素材"}};
        if (!skip.empty()) none["warnings"] = json::Value::array({skip});
        ex.json(none);
        return;
    }
    const std::string& sig = listed.sig;
    std::shared_ptr<const json::Value> result = cached(sig);
    if (!result) {
        std::lock_guard check(g_check_mu);
        result = cached(sig);  // another request may have checked it meanwhile
        if (!result) {
            Checker checker;
            {
                std::lock_guard lock(g_hook_mu);
                checker = g_checker;
            }
            json::Value pf;
            try {
                // Its measures go below the pinned work folder, and only while
                // no link stands on the way there.
                if (!ex.ctx.work.outside)
                    beneath::make_dirs(ex.ctx.root.open().get(),
                                       ex.ctx.work.real.lexically_relative(ex.ctx.root.real).string());
                ex.ctx.work.open();
                ffmpeg::PinnedInputs pinned;
                for (std::size_t i = 0; i < files.size(); ++i)
                    if (!pinned.add(files[i], listed.held[i].get())) throw std::runtime_error(NO_PROC_TEXT);
                const fs::path work = ex.ctx.work.real / "preflight";
                pf = checker ? checker(files, work, [](const std::string&) {})
                             : preflight::preflight(files, work, [](const std::string&) {});
            } catch (const std::exception& e) {
                ex.json(json::Value{{"ok", true}, {"skipped", e.what()}});
                return;
            }
            result = std::make_shared<const json::Value>(std::move(pf));
            std::lock_guard lock(g_cache_mu);
            g_sig = sig;
            g_result = result;
        }
    }
    json::Value copy = *result;  // the cache never gains `advice` or the skip line
    if (!skip.empty()) {
        json::Value warnings = json::Value::array({skip});
        if (const auto w = copy.find("warnings"); w != copy.end() && w->is_array())
            for (const auto& line : *w) warnings.push_back(line);
        copy["warnings"] = std::move(warnings);
    }
    const auto wanted = num::parse_int(ex.req.param("count").value_or("6"));
    if (!wanted) throw std::invalid_argument("count is not a whole number");
    copy["advice"] = preflight::advice(copy, *wanted);
    ex.json(copy);
}

}  // namespace

void set_checker(Checker checker) {
    std::lock_guard lock(g_hook_mu);
    g_checker = std::move(checker);
}

void clear_preflight_cache() {
    std::lock_guard lock(g_cache_mu);
    g_sig.clear();
    g_result.reset();
}

namespace detail {

void install_preflight() {
    server::set_get({.path = "/api/preflight", .order = 12, .side_effect = true}, preflight_route);
}

}  // namespace detail

}  // namespace plinvar::routes
