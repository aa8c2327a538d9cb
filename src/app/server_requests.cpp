// The route tables and what one request is handed to.
#include "app/server_detail.hpp"

#include <sys/stat.h>
#include <map>

#include "core/console.hpp"
#include "core/http.hpp"
#include "core/num.hpp"
#include "core/text.hpp"

namespace plinvar::server {

// ---- route tables ----

namespace {

// mu guards all three tables. GET routes are a sorted list because prefixes can overlap and the
// order decides; POST and PUT paths match exactly, so a map is enough.
struct Tables {
    std::mutex mu;
    std::vector<std::pair<GetRoute, Handler>> get;  // in dispatch order
    std::map<std::string, Handler, std::less<>> post, put;
};
// Built on first use, so routes may be registered from static initialisers in any order.
Tables& tables() {
    static Tables t;
    return t;
}

}  // namespace

// A path registered again at its old order replaces its handler in place, so a module can override
// a route. The same path at another order, or two paths at one order, throws, since dispatch would
// then depend on who registered first.
void set_get(const GetRoute& route, Handler h) {
    std::lock_guard lock(tables().mu);
    auto& get = tables().get;
    for (auto& [r, handler] : get) {
        if (r.path == route.path) {
            if (r.order != route.order)
                throw std::logic_error("GET " + route.path + " registered at order " + std::to_string(r.order) +
                                       " and " + std::to_string(route.order));
            r = route;
            handler = std::move(h);
            return;
        }
        if (r.order == route.order)
            throw std::logic_error("GET " + route.path + " and " + r.path + " share order " +
                                   std::to_string(route.order));
    }
    // Inserting before the first larger order keeps the list sorted: with 1, 2 and 5 present, 4
    // goes before 5.
    const auto at = std::find_if(get.begin(), get.end(), [&](const auto& e) { return e.first.order > route.order; });
    get.emplace(at, route, std::move(h));
}
void set_post(std::string_view path, Handler h) {
    std::lock_guard lock(tables().mu);
    tables().post[std::string(path)] = std::move(h);
}
void set_put(std::string_view path, Handler h) {
    std::lock_guard lock(tables().mu);
    tables().put[std::string(path)] = std::move(h);
}
// Returns a copy, so the caller can walk it without the lock. ensure_default_routes needs this,
// because it calls set_get meanwhile and that locks the same non-recursive mutex.
std::vector<GetRoute> get_routes() {
    std::lock_guard lock(tables().mu);
    std::vector<GetRoute> out;
    for (const auto& [r, h] : tables().get) out.push_back(r);
    return out;
}
void clear_routes() {
    std::lock_guard lock(tables().mu);
    tables().get.clear();
    tables().post.clear();
    tables().put.clear();
}

namespace {

// The first GET route whose test the path passes.
std::optional<std::pair<GetRoute, Handler>> find_get(const std::string& path) {
    // The handler is copied out under the lock and run after it is released. A slow request
    // therefore blocks nobody, and a route replaced or cleared meanwhile does not pull the handler
    // away from it.
    std::lock_guard lock(tables().mu);
    for (const auto& [r, h] : tables().get) {
        const bool hit =
            r.prefix ? path.starts_with(r.path) : (path == r.path || (r.path == "/" && path == "/index.html"));
        // An entry with an empty handler is passed over, and a later matching route can still
        // answer.
        if (hit && h) return std::make_pair(r, h);
    }
    return std::nullopt;
}

// An empty Handler means no such route; do_post and do_put test for that.
Handler find_in(std::map<std::string, Handler, std::less<>>& table, const std::string& path) {
    std::lock_guard lock(tables().mu);
    const auto it = table.find(path);
    return it == table.end() ? Handler{} : it->second;
}

// The page and its images, all below the program folder.
void page_route(Exchange& ex) { ex.file(ex.ctx.program, "demo/app.html"); }

}  // namespace

bool regular_at(const Folder& folder, std::string_view rel) {
    try {
        const beneath::Fd dir = folder.open();
        beneath::Fd f;
        struct stat st {};
        // O_PATH only locates the file, so the test needs no read permission on it and cannot wait
        // on a pipe.
        return beneath::open_at(dir.get(), rel, O_PATH, f) == 0 && ::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode);
    } catch (const std::system_error&) {
        return false;
    }
}

namespace {

void brand_route(Exchange& ex) {
    const std::string name = ex.req.path.substr(std::string_view("/brand/").size());
    // Only these two exact names go on, so nothing else from the request path ends up in a file
    // path.
    if (name != "logo.svg" && name != "logo--dark.svg") {
        ex.json(json::Value{{"error", "no"}}, 404);
        return;
    }
    const std::string main = "brand/" + name;
    // The copy in brand/ is preferred, then the one in packaging/brand/; if neither exists, file
    // answers 404.
    ex.file(ex.ctx.program, regular_at(ex.ctx.program, main) ? main : "packaging/" + main);
}

}  // namespace

// Routes every server has unless a route module registered its own: the page,
// its images, and a minimal environment answer that the single-instance probe
// of a second start recognises.
void ensure_default_routes() {
    // Run this after the modules have registered. Defaults are skipped by path alone, so a module
    // route with another path at a default's order makes set_get throw.
    const auto have = get_routes();
    auto def = [&](GetRoute r, Handler h) {
        for (const auto& g : have)
            if (g.path == r.path) return;
        set_get(r, std::move(h));
    };
    def({.path = "/", .order = 1}, page_route);
    def({.path = "/brand/", .order = 2, .prefix = true}, brand_route);
    def({.path = "/icon512.png", .order = 5}, [](Exchange& ex) { ex.file(ex.ctx.program, ex.ctx.icon_png); });
    def({.path = "/favicon.ico", .order = 6}, [](Exchange& ex) { ex.file(ex.ctx.program, ex.ctx.icon_file); });
    def({.path = "/api/env", .order = 11}, [](Exchange& ex) {
        ex.json(json::Value{{"workspace", ex.ctx.root.real.string()}});
    });
}

namespace {

void do_get(Exchange& ex) {
    const Request& req = ex.req;
    const auto route = find_get(req.path);
    if (!route) {
        ex.json(json::Value{{"error", "not found"}}, 404);
        return;
    }
    // Ordinary GET routes answer without the same-site test; only those marked side_effect are
    // held to it.
    if (route->first.side_effect) {
        // As for writes, except that a typed-in address ("none") may pass.
        const std::string site = text::lower(text::strip(req.header("Sec-Fetch-Site")));
        if (site != "none" && !same_site_ok(req, ex.ctx.port)) {
            ex.json(json::Value{{"error", "forbidden"}}, 403);
            return;
        }
    }
    route->second(ex);
}

void csrf_block(Exchange& ex) { ex.json(json::Value{{"error", std::string(CSRF_TEXT)}}, 403); }

// A body in chunks would slip past the length checks: refused.
bool refuse_chunked(Exchange& ex) {
    if (!ex.req.has_header("Transfer-Encoding")) return false;
    ex.json(json::Value{{"error", std::string(CHUNKED_TEXT)}}, 411);
    return true;
}

// The checks run from cheap to costly, and the size is settled before a byte of body is read. The
// body is read and parsed before the route is looked up, so a POST to an unknown path gets its 404
// only after that.
void do_post(Exchange& ex) {
    if (!same_site_ok(ex.req, ex.ctx.port)) {
        csrf_block(ex);
        return;
    }
    if (refuse_chunked(ex)) return;
    // Without a Content-Length the body counts as empty, and the handler gets an empty object.
    long long length = 0;
    if (ex.req.has_header("Content-Length")) {
        const auto n = num::parse_int(ex.req.header("Content-Length"));
        // Negative lengths must be refused here, since the value is cast to unsigned types below.
        if (!n || *n < 0) {
            ex.json(json::Value{{"error", "Content-Length 不对"}}, 400);
            return;
        }
        length = *n;
    }
    if (static_cast<unsigned long long>(length) > ex.ctx.opts.max_json_body) {
        ex.json(json::Value{{"error", "请求内容太大"}}, 413);
        return;
    }
    // Small bodies take no upload slot: the page's own requests never wait
    // behind uploads, and their minimum rate and the connection caps bound them.
    json::Value body = json::Value::object();
    if (length > 0) {
        std::string raw = ex.read_body(static_cast<std::size_t>(length));
        // A length was announced but no byte came; this is treated like an empty body, as an empty
        // text would not parse.
        if (raw.empty()) raw = "{}";
        body = json::parse(raw);  // invalid JSON: no answer
    }
    if (Handler h = find_in(tables().post, ex.req.path)) {
        ex.body = std::move(body);
        h(ex);
        return;
    }
    ex.json(json::Value{{"error", "not found"}}, 404);
}

// Unlike do_post, this neither reads the body nor looks at Content-Length; both are left to the
// handler.
void do_put(Exchange& ex) {
    if (!same_site_ok(ex.req, ex.ctx.port)) {
        csrf_block(ex);
        return;
    }
    if (refuse_chunked(ex)) return;
    if (Handler h = find_in(tables().put, ex.req.path)) {
        // The slot is asked for only once a route is found, so requests to unknown paths don't use
        // up upload slots.
        if (!ex.take_upload_slot()) {
            ex.json(json::Value{{"error", std::string(BUSY_UPLOADS_TEXT)}}, 503);
            return;
        }
        h(ex);
        return;
    }
    ex.json(json::Value{{"error", "not found"}}, 404);
}

}  // namespace

// Methods are compared exactly, since HTTP method names are case-sensitive. HEAD is not served as
// a GET but gets the 501 like other methods.
void dispatch(Exchange& ex) {
    if (ex.req.method == "GET")
        do_get(ex);
    else if (ex.req.method == "POST")
        do_post(ex);
    else if (ex.req.method == "PUT")
        do_put(ex);
    else
        ex.json(json::Value{{"error", "unsupported method (" + ex.req.method + ")"}}, 501);
}

}  // namespace plinvar::server
