/*
 * Gives each test a live server on a background thread and plain helpers that send it raw HTTP
 * requests. Starting it refills the route tables, points the options at a temporary folder and
 * runs the accept loop until teardown. Tests needing other options stop and join the loop, then
 * start again.
 */
#pragma once
// The server on a port of its own with stand-in routes beside the page
// routes, shared by the server tests.
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "app/server.hpp"
#include "route_fixture.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::testing::served {

using plinvar::testing::TempDir;
using plinvar::testing::rt::put_file;
using plinvar::testing::rt::raw;
using J = json::Value;

// Routes the tests use beside the page routes (the tables are shared by the
// whole test program, so each test puts them back).
inline void stand_in_routes() {
    server::clear_routes();
    server::set_get({.path = "/api/env", .order = 11}, [](server::Exchange& ex) {
        ex.json(J{{"workspace", "工作区"}});
    });
    server::set_get({.path = "/api/preflight", .order = 12, .side_effect = true}, [](server::Exchange& ex) {
        ex.json(J{{"ok", true}});
    });
    server::set_get({.path = "/api/status", .order = 7}, [](server::Exchange& ex) {
        J q = J::object();
        for (const auto& [k, v] : ex.req.params) q[k] = v;
        ex.json(q);
    });
    server::set_get({.path = "/api/output", .order = 23}, [](server::Exchange& ex) {
        // A missing name is passed on as an empty string, and dl counts by being present, whatever
        // its value.
        ex.file(ex.ctx.program, ex.req.param("name").value_or(""), ex.req.param("dl").has_value());
    });
    server::set_get({.path = "/api/artifact", .order = 24},
                    [](server::Exchange&) { throw std::runtime_error("route broke"); });
    // Echoes the body as JSON: {"side": "l"} comes back under "got".
    server::set_post("/api/quit", [](server::Exchange& ex) { ex.json(J{{"ok", true}, {"got", ex.body}}); });
}

class Served : public ::testing::Test {
protected:
    void start(server::Options o = {}) {
        stand_in_routes();
        o.program_folder = prog.path();
        // Port 0 lets the system pick a free port, so the real one is read back from the server.
        srv = std::make_unique<server::Server>(0, o);
        port = srv->port();
        // The previous loop must be joined before this: assigning over a joinable thread ends the
        // program.
        loop = std::thread([this] { srv->run(); });
    }
    void SetUp() override {
        put_file(prog / "demo/app.html", "<html>");
        put_file(prog / "packaging/brand/logo--dark.svg", "<svg/>");
        put_file(prog / "brand/logo.svg", "<svg main/>");
        put_file(prog / "empty.txt", "");
        start();
    }
    void TearDown() override {
        srv->shutdown();
        loop.join();
    }
    std::string get(const std::string& target, const std::string& extra = "") {
        // Each line in extra must end in CRLF, since the CRLF after it closes the head.
        return raw(port,
                   "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n");
    }
    std::string post(const std::string& target, const std::string& headers, const std::string& body = "") {
        return raw(port, "POST " + target + " HTTP/1.1\r\n" + headers +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // Declared first, so the folder is destroyed after the server that serves from it.
    TempDir prog{"prog"};
    std::unique_ptr<server::Server> srv;
    unsigned short port = 0;
    std::thread loop;
};

}  // namespace plinvar::testing::served
