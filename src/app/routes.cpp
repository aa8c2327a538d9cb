#include "app/routes.hpp"

namespace plinvar::routes {

fs::path mat_dir(const layout::Workspace& ws, std::string_view mode) {
    return mode == "dub" ? ws.dub_input() : ws.input();
}

namespace detail {

void send_json_text(server::Exchange& ex, const std::string& text, int code) {
    ex.begin(code);
    ex.header("Content-Type", "application/json; charset=utf-8");
    ex.header("Content-Length", std::to_string(text.size()));
    ex.end_headers();
    ex.write(text);
}

fs::path absolute_resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path r = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : r;
}

}  // namespace detail

void install() {
    detail::install_jobs();
    detail::install_env();
    detail::install_voices();
}

}  // namespace plinvar::routes
