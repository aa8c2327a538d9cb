// Updates, the installer, the product's web pages, opening folders, and
// quitting.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "app/beneath.hpp"
#include "app/desktop.hpp"
#include "app/job.hpp"
#include "app/routes.hpp"
#include "core/console.hpp"
#include "core/files.hpp"
#include "core/num.hpp"
#include "core/task.hpp"
#include "library/update.hpp"
#include "model/dist.hpp"

#ifndef PLINVAR_SITE_BASE_URL
#define PLINVAR_SITE_BASE_URL "https://plinvar.example"
#endif

namespace plinvar::routes {

namespace {

std::mutex g_desktop_mu;
std::shared_ptr<update::Updater> g_updater;
Stopper g_stopper;

update::Updater& the_updater() {
    std::lock_guard lock(g_desktop_mu);
    return g_updater ? *g_updater : update::updater();
}

void stop_server() {
    Stopper s;
    {
        std::lock_guard lock(g_desktop_mu);
        s = g_stopper;
    }
    if (s) {
        s();
        return;
    }
    if (auto srv = server::running()) srv->shutdown();
}

// The body's "what", or null when the body is empty or false-like; a body
// of another kind throws (the request ends without an answer).
json::Value what_of(const json::Value& body) {
    if (!json::truthy(body)) return json::Value();
    if (!body.is_object()) throw std::invalid_argument("body is not an object");
    const auto it = body.find("what");
    return it == body.end() ? json::Value() : *it;
}

// The text a value prints as.
std::string text_form(const json::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_null()) return "None";
    if (v.is_number_integer()) return json::to_line(v);
    if (v.is_number_float()) return num::repr(v.get<double>());
    return json::to_line(v);
}

std::string what_text(const json::Value& body, const char* fallback) {
    const json::Value w = what_of(body);
    return json::truthy(w) ? text_form(w) : std::string(fallback);
}

void answer(server::Exchange& ex, const json::Value& result) {
    const auto ok = result.find("ok");
    ex.json(result, ok != result.end() && ok->is_boolean() && ok->get<bool>() ? 200 : 400);
}

void update_post(server::Exchange& ex) {
    const std::string what = what_text(ex.body, "templates");
    auto& up = the_updater();
    if (what == "app") {
        json::Value r = up.download_app();
        const auto ok = r.find("ok");
        if (ok != r.end() && ok->is_boolean() && ok->get<bool>()) up.open_download_dir();
        answer(ex, r);
        return;
    }
    answer(ex, up.update_templates());
}

void install_post(server::Exchange& ex) {
    // Refused while a job runs; otherwise no job can start any more, since
    // it would die with the process.
    if (!job::JOB.close_if_idle()) {
        ex.json(json::Value{{"error", std::string(INSTALL_BUSY_TEXT)}}, 409);
        return;
    }
    json::Value r;
    try {
        r = the_updater().run_installer();
    } catch (...) {
        job::JOB.reopen();
        throw;
    }
    const auto ok = r.find("ok");
    if (ok == r.end() || !ok->is_boolean() || !ok->get<bool>()) {
        job::JOB.reopen();
        ex.json(r, 400);
        return;
    }
    console::print("（去装新版了，收工。）");
    task::detach([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        stop_server();
    });
    ex.json(r);
}

void open_site_post(server::Exchange& ex) {
    const std::string what = what_text(ex.body, "changelog");
    const auto url = site_link(what);
    if (!url) {
        ex.json(json::Value{{"error", "没有这个链接"}}, 400);
        return;
    }
    try {
        desktop::current().open_url(*url);
    } catch (const std::exception& e) {
        ex.json(json::Value{{"error", e.what()}}, 500);
        return;
    }
    ex.json(json::Value{{"ok", true}, {"url", *url}});
}

// The folders last handed to the opener, one per kind ("output", "input",
// "log"), held open: the opener and the file manager it starts reach the
// folder through its /proc name after the answer went out. A later reveal of
// the same kind replaces the descriptor in place (dup3), so that number never
// names anything but a verified folder and at most three stay open.
std::mutex g_reveal_mu;
std::map<std::string, int> g_revealed;

// The /proc name of the open folder `dir`, held under `kind`; nothing when
// /proc does not show it. Throws std::system_error.
std::optional<std::string> hold_for_opener(const std::string& kind, beneath::Fd dir) {
    std::lock_guard lock(g_reveal_mu);
    const auto it = g_revealed.find(kind);
    int held = -1;
    if (it == g_revealed.end()) {
        held = dir.release();
        g_revealed.emplace(kind, held);
    } else {
        held = it->second;
        if (::dup3(dir.get(), held, O_CLOEXEC) < 0) throw std::system_error(errno, std::generic_category(), "dup3");
    }
    const auto link = files::descriptor_link(held);
    // The trailing "/" lets whatever takes the name resolve it only as a folder.
    if (link) return *link + "/";
    return std::nullopt;
}

void reveal_post(server::Exchange& ex) {
    const std::string what = what_text(ex.body, "output");
    const std::string kind = what == "input" || what == "log" ? what : "output";
    const server::Folder* folder = kind == "input" ? &ex.ctx.input : &ex.ctx.output;
    const fs::path logs = dist::user_root() / "日志";
    const std::string shown = kind == "log" ? logs.string() : folder->path.string();
    std::optional<std::string> link;
    try {
        beneath::Fd dir;
        if (kind == "log") {
            fs::create_directories(logs);
            dir = beneath::open_dir(logs);
        } else {
            // A missing workspace folder is made beneath the workspace.
            if (!folder->outside) {
                const beneath::Fd root = ex.ctx.root.open();
                beneath::make_dirs(root.get(), folder->real.lexically_relative(ex.ctx.root.real).string());
            }
            dir = folder->open();
        }
        link = hold_for_opener(kind, std::move(dir));
    } catch (const std::system_error& e) {
        if (e.code().value() == ELOOP || e.code().value() == ENOTDIR) {
            ex.json(json::Value{{"error", "文件夹 " + (kind == "log" ? std::string("日志") : shown) +
                                              " 在启动后换成了链接，不打开"}},
                    500);
            return;
        }
        ex.json(json::Value{{"error", e.what()}}, 500);
        return;
    } catch (const std::exception& e) {
        ex.json(json::Value{{"error", e.what()}}, 500);
        return;
    }
    if (!link) {
        // A name looked up later could by then lead anywhere: the user opens it.
        ex.json(json::Value{{"error", "看不到 /proc，没法稳妥地把文件夹交给文件管理器 —— 请自己打开 " + shown}}, 500);
        return;
    }
    try {
        desktop::current().open_path(*link);
    } catch (const std::exception& e) {
        ex.json(json::Value{{"error", e.what()}}, 500);
        return;
    }
    ex.json(json::Value{{"ok", true}});
}

void quit_post(server::Exchange& ex) {
    if (!job::JOB.close_if_idle()) {
        ex.json(json::Value{{"error", std::string(QUIT_BUSY_TEXT)}}, 409);
        return;
    }
    console::print("（点了退出，收工。）");
    task::detach(stop_server);
    ex.json(json::Value{{"ok", true}});
}

}  // namespace

std::optional<std::string> site_link(std::string_view key) {
    static const std::string base = PLINVAR_SITE_BASE_URL;
    if (key == "changelog") return base + "/changelog";
    if (key == "tutorial") return base + "/tutorial";
    if (key == "app") return base + "/";
    return std::nullopt;
}

void set_updater(std::shared_ptr<update::Updater> updater) {
    std::lock_guard lock(g_desktop_mu);
    g_updater = std::move(updater);
}

void set_stopper(Stopper stopper) {
    std::lock_guard lock(g_desktop_mu);
    g_stopper = std::move(stopper);
}

namespace detail {

void install_desktop() {
    server::set_get({.path = "/api/update", .order = 8, .side_effect = true},
                    [](server::Exchange& ex) { ex.json(the_updater().check()); });
    server::set_post("/api/update", update_post);
    server::set_post("/api/install", install_post);
    server::set_post("/api/open_site", open_site_post);
    server::set_post("/api/reveal", reveal_post);
    server::set_post("/api/quit", quit_post);
}

}  // namespace detail

}  // namespace plinvar::routes
