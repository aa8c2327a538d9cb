// How far the material goes: the model-free check, cached by the material's
// names and sizes, and the advice for the wanted number of videos.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <tuple>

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

constexpr const char* WORK_LINKED_TEXT = "中间产物文件夹在启动后换成了链接，检查不往那里写 —— 这次先不检查";

std::mutex g_hook_mu;
Checker g_checker;

// One entry: the last signature checked successfully and its result.
std::mutex g_cache_mu;
std::string g_sig;
std::shared_ptr<const json::Value> g_result;
// Checks run one at a time: two never share work/preflight. A turn is a
// flag under a plain lock, waited for on a condition (a timed mutex's timed
// lock is not seen by ThreadSanitizer, which then calls its unlock a fault).
std::mutex g_turn_mu;
std::condition_variable g_turn_free;
bool g_turn_taken = false;

class Turn {
public:
    Turn() = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
        {
            std::lock_guard lock(g_turn_mu);
            g_turn_taken = false;
        }
        g_turn_free.notify_one();
    }
};

struct Listed {
    std::vector<std::string> files;  // full paths, code-point order
    std::vector<std::string> rels;   // the same below the folder
    std::string sig;                 // names and sizes
    std::vector<fs::path> skipped;   // the files that are no material, for the skip line
    std::vector<std::string> links;  // media-named links, left out as every run leaves them out
};

std::string signature(const std::vector<std::string>& files, const std::vector<long long>& sizes) {
    std::string text;
    for (std::size_t i = 0; i < files.size(); ++i)
        text += (i ? "|" : "") + fs::path(files[i]).filename().string() + ":" + std::to_string(sizes[i]);
    return hash::sha256_hex(text).substr(0, 16);
}

// The media below the pinned material folder, walked on its descriptor with
// no link followed. Nothing is opened here: a request that waits for the
// check holds no descriptor per file. Nothing when a link took the folder's
// place.
Listed material_list(const server::Folder& folder) {
    Listed out;
    beneath::Fd dir;
    try {
        dir = folder.open();
    } catch (const std::system_error&) {
        return out;
    }
    std::vector<std::tuple<std::string, std::string, long long>> found;  // path, rel, size
    for (const auto& e : walk_sorted(dir.get(), folder.real)) {
        if (e.file && ffmpeg::skip_reason(e.path)) out.skipped.push_back(e.path);
        if (!jobs::is_media_name(e.parts.back())) continue;
        if (e.link) out.links.push_back(text::join(e.parts, "/"));
        if (e.file) found.emplace_back(e.path.string(), text::join(e.parts, "/"), e.size);
    }
    // Full path text, code-point order.
    std::sort(found.begin(), found.end());
    std::vector<long long> sizes;
    for (auto& [path, rel, size] : found) {
        out.files.push_back(path);
        out.rels.push_back(rel);
        sizes.push_back(size);
    }
    out.sig = signature(out.files, sizes);
    return out;
}

// The listed files opened now, for the check that is about to run: the
// tools are handed these descriptors, never the names. A file gone or no
// longer a regular file meanwhile is left out; the signature is taken again
// from what was opened. Throws std::system_error EMFILE when descriptors ran out.
struct Held {
    std::vector<std::string> files;
    std::vector<beneath::Fd> fds;
    std::string sig;
};
Held open_listed(const server::Folder& folder, const Listed& listed) {
    Held out;
    beneath::Fd dir;
    try {
        dir = folder.open();
    } catch (const std::system_error&) {
        return out;  // gone, or a link took its place: nothing to check
    }
    std::vector<long long> sizes;
    for (std::size_t i = 0; i < listed.files.size(); ++i) {
        beneath::Fd f;
        // Non-blocking, so a pipe planted under the name cannot hold the open.
        if (const int err = beneath::open_at(dir.get(), listed.rels[i], O_RDONLY | O_NONBLOCK, f)) {
            if (err == EMFILE || err == ENFILE) throw std::system_error(err, std::generic_category());
            continue;
        }
        struct stat st {};
        if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.files.push_back(listed.files[i]);
        out.fds.push_back(std::move(f));
        sizes.push_back(static_cast<long long>(st.st_size));
    }
    out.sig = signature(out.files, sizes);
    return out;
}

std::shared_ptr<const json::Value> cached(const std::string& sig) {
    std::lock_guard lock(g_cache_mu);
    return g_sig == sig ? g_result : nullptr;
}

// Waits its turn for the one check; a request whose client left meanwhile
// gives up its place (and its heavy slot) instead of checking for nobody.
std::unique_ptr<Turn> wait_turn(server::Exchange& ex) {
    std::unique_lock lock(g_turn_mu);
    while (!g_turn_free.wait_for(lock, std::chrono::milliseconds(200), [] { return !g_turn_taken; }))
        if (ex.client_gone()) throw std::system_error(ECONNRESET, std::generic_category(), "preflight waiter left");
    g_turn_taken = true;
    return std::make_unique<Turn>();
}

// Runs the check on the held files; the answer when it cannot run.
json::Value run_check(server::Exchange& ex, const Held& held) {
    Checker checker;
    {
        std::lock_guard lock(g_hook_mu);
        checker = g_checker;
    }
    // Its measures go below the pinned work folder, and only while no link
    // stands on the way there.
    try {
        if (!ex.ctx.work.outside)
            beneath::make_dirs(ex.ctx.root.open().get(),
                               ex.ctx.work.real.lexically_relative(ex.ctx.root.real).string());
        ex.ctx.work.open();
    } catch (const std::system_error& e) {
        if (e.code().value() != ELOOP && e.code().value() != ENOTDIR) throw;
        throw std::runtime_error(WORK_LINKED_TEXT);
    }
    ffmpeg::PinnedInputs pinned;
    for (std::size_t i = 0; i < held.files.size(); ++i)
        if (!pinned.add(held.files[i], held.fds[i].get())) throw std::runtime_error(NO_PROC_TEXT);
    // The pins are this request's: its own thread and the workers it starts.
    const ffmpeg::PinnedInputs::Use use(pinned);
    const fs::path work = ex.ctx.work.real / "preflight";
    return checker ? checker(held.files, work, [](const std::string&) {})
                   : preflight::preflight(held.files, work, [](const std::string&) {});
}

// The cached result for the material, checked now when there is none;
// nothing after answering why the check was skipped.
std::shared_ptr<const json::Value> result_for(server::Exchange& ex, const Listed& listed) {
    if (auto hit = cached(listed.sig)) return hit;
    const auto turn = wait_turn(ex);
    if (auto hit = cached(listed.sig)) return hit;  // another request checked it meanwhile
    json::Value pf;
    std::string sig;
    try {
        const Held held = open_listed(ex.ctx.input, listed);
        if (held.files.empty()) throw std::runtime_error("素材在检查前被挪走了 —— 这次先不检查");
        sig = held.sig;
        pf = run_check(ex, held);
    } catch (const server::OutOfDescriptors&) {
        ex.json(json::Value{{"ok", true}, {"skipped", TOO_MANY_FILES_TEXT}});
        return nullptr;
    } catch (const std::exception& e) {
        const auto* sys = dynamic_cast<const std::system_error*>(&e);
        const bool short_of = sys && server::out_of_descriptors(sys->code().value());
        ex.json(json::Value{{"ok", true}, {"skipped", std::string(short_of ? TOO_MANY_FILES_TEXT : e.what())}});
        return nullptr;
    }
    auto result = std::make_shared<const json::Value>(std::move(pf));
    std::lock_guard lock(g_cache_mu);
    g_sig = sig;
    g_result = result;
    return result;
}

void preflight_route(server::Exchange& ex) {
    if (!ex.take_heavy_slot()) return;
    const Listed listed = material_list(ex.ctx.input);
    // The files left out are named whatever the check says.
    std::vector<std::string> lines;
    if (std::string skip = ffmpeg::skip_line(listed.skipped); !skip.empty()) lines.push_back(std::move(skip));
    if (std::string links = jobs::link_line(listed.links); !links.empty()) lines.push_back(std::move(links));
    if (listed.files.empty()) {
        json::Value none{{"ok", false}, {"fatal", "还没有素材"}};
        if (!lines.empty()) none["warnings"] = json::Value(lines);
        ex.json(none);
        return;
    }
    const std::shared_ptr<const json::Value> result = result_for(ex, listed);
    if (!result) return;
    json::Value copy = *result;  // the cache never gains `advice` or the skip lines
    if (!lines.empty()) {
        json::Value warnings(lines);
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
