/*
 * Holds what the route files share: choosing the material folder from a request's mode, sending
 * ready-made JSON text, and resolving paths. It also has the one call that registers every group
 * of routes.
 */
#include "app/routes.hpp"

#include "core/files.hpp"

namespace plinvar::routes {

fs::path mat_dir(const layout::Workspace& ws, std::string_view mode) {
    return mode == "dub" ? ws.dub_input() : ws.input();
}

fs::path mat_dir_opts(const layout::Workspace& ws, const json::Value& opts) {
    if (opts.is_object()) {
        const auto it = opts.find("mode");
        // A missing mode, or one that is no text, becomes an empty text and so means the ordinary
        // input folder.
        return mat_dir(ws, it != opts.end() && it->is_string() ? it->get<std::string>() : std::string());
    }
    return mat_dir(ws, opts.is_string() ? opts.get<std::string>() : std::string());
}

namespace detail {

void send_json_text(server::Exchange& ex, const std::string& text, int code) {
    ex.begin(code);
    ex.header("Content-Type", "application/json; charset=utf-8");
    // size() counts bytes, not characters, which is what this header needs for UTF-8 text.
    ex.header("Content-Length", std::to_string(text.size()));
    ex.end_headers();
    ex.write(text);
}

fs::path absolute_resolved(const fs::path& p) { return files::real_absolute(p); }

}  // namespace detail

void install() {
    detail::install_jobs();
    detail::install_env();
    detail::install_voices();
    detail::install_material();
    detail::install_upload();
    detail::install_preflight();
    detail::install_outputs();
    detail::install_zip();
    detail::install_desktop();
    detail::install_library();
}

}  // namespace plinvar::routes
