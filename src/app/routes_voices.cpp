// The voice list and the preview recordings.
#include <cerrno>

#include "app/beneath.hpp"
#include "app/routes.hpp"
#include "core/text.hpp"
#include "model/layout.hpp"
#include "services/voices.hpp"

namespace plinvar::routes::detail {

namespace {

void voices_route(server::Exchange& ex) {
    const std::string lang = text::strip(ex.req.param("lang").value_or("zh"));
    ex.json(json::Value{{"lang", lang}, {"rows", voices::to_json(voices::listing(lang, ex.ctx.opts.program_folder))}});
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
    // The preview folder pinned at start (a link that stood there then is
    // followed, as announced), or its packaging copy when there is none; a
    // link that took its place later leads nowhere.
    try {
        ex.ctx.voice_previews.open();
    } catch (const std::system_error& e) {
        if (e.code().value() == ENOENT) {
            ex.file(ex.ctx.program, "packaging/voice_previews/" + name + ".mp3");
            return;
        }
        ex.json(json::Value{{"error", "not found"}}, 404);
        return;
    }
    ex.file(ex.ctx.voice_previews, name + ".mp3");
}

}  // namespace

void install_voices() {
    server::set_get({.path = "/api/voices", .order = 3}, voices_route);
    server::set_get({.path = "/voice_sample/", .order = 4, .prefix = true}, sample_route);
}

}  // namespace plinvar::routes::detail
