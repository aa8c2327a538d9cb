// What the page learns about the installation, its interface preferences and
// the release notes.
#include "app/routes.hpp"
#include "app/state.hpp"
#include "core/files.hpp"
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
    out["workspace"] = absolute_resolved(ex.ctx.opts.workspace.root()).string();
    out["client"] = dist::client_mode();
    out["build"] = dist::build_stamp(ex.ctx.opts.program_folder);
    ex.json(out);
}

json::Value read_changelog(const fs::path& program_folder) {
    std::error_code ec;
    fs::path root = program_folder;
    if (!fs::is_regular_file(root / "CHANGELOG.json", ec)) root = dist::bundle_root();
    const auto p = server::contained(root, root / "CHANGELOG.json");
    if (!p) return json::Value::array();
    try {
        json::Value v = json::parse(files::read_text(*p));
        if (v.is_array()) return v;
    } catch (const std::exception&) {
    }
    return json::Value::array();
}

}  // namespace

void install_env() {
    server::set_get("/api/env", env_route);
    server::set_get("/api/ui_state", [](server::Exchange& ex) {
        const fs::path root = ex.ctx.opts.workspace.root();
        // A preferences file that is a link out of the workspace counts as none.
        ex.json(server::contained(root, root / state::UI_STATE) ? state::read_ui_state(root) : json::Value::object());
    });
    server::set_post("/api/ui_state", [](server::Exchange& ex) {
        const json::Value patch = json::truthy(ex.body) ? ex.body : json::Value::object();
        // A patch that is not an object throws: the request ends unanswered.
        ex.json(state::merge_ui_state(ex.ctx.opts.workspace.root(), patch));
    });
    server::set_get("/api/changelog", [](server::Exchange& ex) {
        ex.json(json::Value{{"items", read_changelog(ex.ctx.opts.program_folder)}});
    });
}

}  // namespace plinvar::routes::detail
