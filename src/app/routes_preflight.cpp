// How far the material goes: the model-free check, cached by the material's
// names and sizes, and the advice for the wanted number of videos.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "app/beneath.hpp"
#include "app/routes.hpp"
#include "core/hash.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg.hpp"
#include "understanding/preflight.hpp"

namespace plinvar::routes {

namespace {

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
    std::string sig;                 // names and sizes
};

// The media below the pinned material folder, walked on its descriptor with
// no link followed; nothing when a link took the folder's place.
Listed material_list(const server::Folder& folder) {
    Listed out;
    beneath::Fd dir;
    try {
        dir = folder.open();
    } catch (const std::system_error&) {
        return out;
    }
    std::vector<std::pair<std::string, long long>> found;
    for (const auto& e : walk_sorted(dir.get(), folder.real))
        if (jobs::is_media_name(e.parts.back()) && e.file) found.emplace_back(e.path.string(), e.size);
    std::sort(found.begin(), found.end());  // full path text, code-point order
    std::string text;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i) text += "|";
        text += fs::path(found[i].first).filename().string() + ":" + std::to_string(found[i].second);
        out.files.push_back(found[i].first);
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
    auto none = [&] { ex.json(json::Value{{"ok", false}, {"fatal", "还没有素材"}}); };
    if (files.empty()) return none();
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
                const fs::path work = ex.ctx.work.real / "preflight";
                pf = checker ? checker(files, work, [](const std::string&) {})
                             : preflight::preflight(files, work, [](const std::string&) {});
            } catch (const std::exception& e) {
                ex.json(json::Value{{"ok", true}, {"skipped", e.what()}});
                return;
            }
            // The tools open the files by name: a link that took the folder's
            // place meanwhile makes the result no result of this folder.
            try {
                ex.ctx.input.open();
            } catch (const std::system_error&) {
                return none();
            }
            result = std::make_shared<const json::Value>(std::move(pf));
            std::lock_guard lock(g_cache_mu);
            g_sig = sig;
            g_result = result;
        }
    }
    json::Value copy = *result;  // the cache never gains `advice`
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

void install_preflight() { server::set_get({.path = "/api/preflight", .order = 12, .side_effect = true}, preflight_route); }

}  // namespace detail

}  // namespace plinvar::routes
