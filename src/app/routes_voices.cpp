// The voice list and the preview recordings.
#include "app/routes.hpp"
#include "core/text.hpp"
#include "model/layout.hpp"
#include "services/voices.hpp"

namespace plinvar::routes::detail {

namespace {

void voices_route(server::Exchange& ex) {
    const std::string lang = text::strip(ex.req.param("lang").value_or("zh"));
    ex.json(json::Value{{"lang", lang},
                        {"rows", voices::to_json(voices::listing(lang, ex.ctx.opts.program_folder))}});
}

void sample_route(server::Exchange& ex) {
    const json::Value refused = {{"error", "no such sample"}};
    std::string name = ex.req.path.substr(std::string_view("/voice_sample/").size());
    if (name.size() >= 4 && text::lower(name.substr(name.size() - 4)) == ".mp3") name.resize(name.size() - 4);
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos) {
        ex.json(refused, 404);
        return;
    }
    const auto us = name.rfind('_');
    const std::string slug = us == std::string::npos ? name : name.substr(0, us);
    if (!voices::by_slug(slug)) {
        ex.json(refused, 404);
        return;
    }
    // The file must also resolve to a place directly inside the folder: no
    // link leads out of it.
    const fs::path dir = voices::sample_dir(ex.ctx.opts.program_folder);
    const auto p = server::contained(dir, dir / (name + ".mp3"));
    if (!p || p->parent_path() != absolute_resolved(dir)) {
        ex.json(json::Value{{"error", "not found"}}, 404);
        return;
    }
    ex.file(*p);
}

}  // namespace

void install_voices() {
    server::set_get("/api/voices", voices_route);
    server::set_get("/voice_sample/", sample_route);
}

}  // namespace plinvar::routes::detail
