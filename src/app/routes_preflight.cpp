// How far the material goes: the model-free check, cached by the material's
// names and sizes, and the advice for the wanted number of videos.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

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

std::vector<std::string> material_list(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : walk_sorted(folder)) {
        if (!jobs::is_media_name(e.parts.back()) || !e.file) continue;
        out.push_back(e.path.string());
    }
    std::sort(out.begin(), out.end());  // full path text, code-point order
    return out;
}

std::string signature(const std::vector<std::string>& files) {
    std::string text;
    for (std::size_t i = 0; i < files.size(); ++i) {
        struct stat st {};
        if (::stat(files[i].c_str(), &st) != 0)  // gone since the listing: no answer
            throw fs::filesystem_error("stat", files[i], std::error_code(errno, std::generic_category()));
        if (i) text += "|";
        text += fs::path(files[i]).filename().string() + ":" + std::to_string(static_cast<long long>(st.st_size));
    }
    return hash::sha256_hex(text).substr(0, 16);
}

std::shared_ptr<const json::Value> cached(const std::string& sig) {
    std::lock_guard lock(g_cache_mu);
    return g_sig == sig ? g_result : nullptr;
}

void preflight_route(server::Exchange& ex) {
    const auto& ws = ex.ctx.opts.workspace;
    const auto files = material_list(ws.input());
    if (files.empty()) {
        ex.json(json::Value{{"ok", false}, {"fatal", "还没有素材"}});
        return;
    }
    const std::string sig = signature(files);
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
                pf = checker ? checker(files, ws.work() / "preflight", [](const std::string&) {})
                             : preflight::preflight(files, ws.work() / "preflight", [](const std::string&) {});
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
