// What the page learns about the installation, its interface preferences and
// the release notes.
#include "app/beneath.hpp"
#include "app/routes.hpp"
#include "app/state.hpp"
#include "core/files.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "model/dist.hpp"
#include "services/audio.hpp"
#include "services/provider.hpp"

namespace plinvar::routes::detail {

namespace {

void env_route(server::Exchange& ex) {
    const std::string provider = provider::resolve_provider();
    json::Value out = json::Value::object();
    out["provider"] = provider;
    out["ready"] = provider != "none";
    out["audio"] = audio::available();
    out["voice"] = audio::available() ? json::Value(text::left(audio::DEFAULT_VOICE(), 8)) : json::Value();
    out["workspace"] = ex.ctx.root.real.string();
    out["client"] = dist::client_mode();
    out["build"] = dist::build_stamp(ex.ctx.opts.program_folder);
    ex.json(out);
}

// A release-notes file larger than this is no list the page can show.
constexpr std::size_t CHANGELOG_MAX = 16u << 20;

std::optional<std::string> changelog_in(const fs::path& folder) {
    try {
        const beneath::Fd dir = server::pin(folder, folder).open();
        return beneath::read_file(dir.get(), "CHANGELOG.json", CHANGELOG_MAX);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

json::Value read_changelog(const server::Folder& program) {
    auto bytes = changelog_in(program.real);
    if (!bytes) bytes = changelog_in(proc::bundle_root());
    if (!bytes) return json::Value::array();
    try {
        json::Value v = json::parse(text::decode_lossy(*bytes));
        if (v.is_array()) return v;
    } catch (const std::exception&) {
    }
    return json::Value::array();
}

}  // namespace

void install_env() {
    server::set_get({.path = "/api/env", .order = 11}, env_route);
    // A preferences file that is a link counts as none, and is replaced, not
    // followed, by the next merge.
    server::set_get({.path = "/api/ui_state", .order = 9},
                    [](server::Exchange& ex) { ex.json(state::read_ui_state(ex.ctx.root.real)); });
    server::set_post("/api/ui_state", [](server::Exchange& ex) {
        const json::Value patch = json::truthy(ex.body) ? ex.body : json::Value::object();
        // A patch that is not an object throws: the request ends unanswered.
        ex.json(state::merge_ui_state(ex.ctx.root.real, patch));
    });
    server::set_get({.path = "/api/changelog", .order = 10}, [](server::Exchange& ex) {
        ex.json(json::Value{{"items", read_changelog(ex.ctx.program)}});
    });
}

}  // namespace plinvar::routes::detail
