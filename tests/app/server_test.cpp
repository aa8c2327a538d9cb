#include "app/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "core/files.hpp"
#include "core/version.hpp"
#include "route_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_limit.hpp"

using namespace plinvar;
using plinvar::testing::TempDir;
namespace fs = std::filesystem;
using J = json::Value;
using plinvar::testing::rt::body_of;
using plinvar::testing::rt::connect_to;
using plinvar::testing::rt::put_file;
using plinvar::testing::rt::raw;
using plinvar::testing::rt::status_of;

namespace {

constexpr std::string_view GUARDS =
    "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\n";

// The answer with the Date value blanked.
std::string undated(const std::string& answer) {
    return std::regex_replace(answer, std::regex("Date: [^\r]*\r\n"), "Date: X\r\n");
}

// Routes the tests use beside the page routes (the tables are shared by the
// whole test program, so each test puts them back).
void stand_in_routes() {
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
        ex.file(ex.ctx.program, ex.req.param("name").value_or(""), ex.req.param("dl").has_value());
    });
    server::set_get({.path = "/api/artifact", .order = 24},
                    [](server::Exchange&) { throw std::runtime_error("route broke"); });
    server::set_post("/api/quit", [](server::Exchange& ex) { ex.json(J{{"ok", true}, {"got", ex.body}}); });
}

class Served : public ::testing::Test {
protected:
    void start(server::Options o = {}) {
        stand_in_routes();
        o.program_folder = prog.path();
        srv = std::make_unique<server::Server>(0, o);
        port = srv->port();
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
        return raw(port,
                   "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n");
    }
    std::string post(const std::string& target, const std::string& headers, const std::string& body = "") {
        return raw(port, "POST " + target + " HTTP/1.1\r\n" + headers +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    TempDir prog{"prog"};
    std::unique_ptr<server::Server> srv;
    unsigned short port = 0;
    std::thread loop;
};

}  // namespace

TEST_F(Served, PageHeadersInOrder) {
    const std::string server_line = "Server: zorv/0.1 Plinvar/" + std::string(version()) + "\r\n";
    EXPECT_EQ(undated(get("/?x=1")),
              "HTTP/1.0 200 OK\r\n" + server_line +
                  "Date: X\r\nContent-Type: text/html\r\nCache-Control: no-store, must-revalidate\r\n"
                  "Pragma: no-cache\r\nContent-Length: 6\r\nAccept-Ranges: none\r\n" +
                  std::string(GUARDS) + "\r\n<html>");
    EXPECT_TRUE(std::regex_search(get("/"), std::regex("\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                                       "\\d\\d:\\d\\d:\\d\\d GMT\r\n")));
    // JSON: Content-Length counts bytes of the Chinese text.
    EXPECT_EQ(undated(get("/api/env")), "HTTP/1.0 200 OK\r\n" + server_line +
                                            "Date: X\r\nContent-Type: application/json; charset=utf-8\r\n"
                                            "Content-Length: 26\r\n" +
                                            std::string(GUARDS) + "\r\n{\"workspace\": \"工作区\"}");
}

TEST_F(Served, NoAnswerCanBeFramedOrSniffed) {
    const std::vector<std::string> requests = {
        "GET / HTTP/1.0\r\n\r\n",
        "GET /brand/logo.svg HTTP/1.0\r\n\r\n",
        "GET /nope HTTP/1.0\r\n\r\n",
        "GET / HTTP/1.0\r\nHost: evil.example\r\n\r\n",
        "POST /api/quit HTTP/1.0\r\nOrigin: http://evil.example\r\n\r\n",
        "HEAD / HTTP/1.0\r\n\r\n",
        "garbage\r\n\r\n",
        "POST /api/quit HTTP/1.0\r\nContent-Length: 99999999\r\n\r\n",
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r);
        const auto a = raw(port, r);
        ASSERT_NE(status_of(a), 0);
        EXPECT_NE(a.find(std::string(GUARDS) + "\r\n"), std::string::npos) << a;
    }
}

TEST_F(Served, OddRequestsGetAClearRefusal) {
    const std::string p = std::to_string(port);
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
    struct Case {
        std::string request;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"POST /api/quit HTTP/1.1\r\n" + chunked, 411, R"({"error": "请求要带 Content-Length（不收分块传输的内容）"})"},
        {"PUT /api/upload HTTP/1.1\r\nX-Filename: a.mp4\r\n" + chunked, 411,
         R"({"error": "请求要带 Content-Length（不收分块传输的内容）"})"},
        {"GET /api/env HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 400,
         R"({"error": "bad request"})"},
        {"GET /api/env HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n\r\n", 400,
         R"({"error": "bad request"})"},
        {"POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nhost: evil.example\r\nContent-Length: 2\r\n\r\n{}",
         400, R"({"error": "bad request"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto a = raw(port, c.request);
        EXPECT_EQ(status_of(a), c.status);
        EXPECT_EQ(body_of(a), c.body);
    }
}

TEST_F(Served, GetPaths) {
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/index.html?a=b", 200, "<html>"},
        {"/Index.html", 404, R"({"error": "not found"})"},
        {"/index.html/", 404, R"({"error": "not found"})"},
        {"/api/Status", 404, R"({"error": "not found"})"},
        {"/api/status/", 404, R"({"error": "not found"})"},
        {"/brand/logo.svg", 200, "<svg main/>"},
        {"/brand/logo--dark.svg", 200, "<svg/>"},
        {"/brand/", 404, R"({"error": "no"})"},
        {"/brand/../demo/app.html", 404, R"({"error": "no"})"},
        {"/brand/icon.png", 404, R"({"error": "no"})"},
        {"/icon512.png", 404, R"({"error": "not found"})"},
        {"/demo/app.html", 404, R"({"error": "not found"})"},
        {"/api/templates", 404, R"({"error": "not found"})"},  // no route filled yet
        {"/api/output?name=empty.txt", 200, ""},
        {"/api/output?name=demo", 404, R"({"error": "not found"})"},
        {"http://127.0.0.1/api/env", 200, R"({"workspace": "工作区"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto a = get(c.target);
        EXPECT_EQ(status_of(a), c.status);
        EXPECT_EQ(body_of(a), c.body);
    }
    EXPECT_NE(get("/brand/logo--dark.svg").find("Content-Type: image/svg+xml\r\n"), std::string::npos);
    EXPECT_NE(get("/api/output?name=empty.txt").find("Content-Length: 0\r\n"), std::string::npos);
    // Range is ignored: the whole file with 200.
    const auto ranged = get("/", "Range: bytes=2-3\r\n");
    EXPECT_EQ(status_of(ranged), 200);
    EXPECT_EQ(body_of(ranged), "<html>");
}

TEST_F(Served, OtherMethodsAndBrokenRequests) {
    for (const std::string m : {"HEAD", "OPTIONS", "DELETE"}) {
        const auto a = raw(port, m + " / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(status_of(a), 501) << m;
        EXPECT_EQ(a.find("<html>"), std::string::npos);
    }
    EXPECT_EQ(status_of(raw(port, "garbage\r\n\r\n")), 400);
    // A failing route: connection closed without an answer, the server goes on.
    EXPECT_EQ(get("/api/artifact"), "");
    EXPECT_EQ(status_of(get("/")), 200);
}

TEST_F(Served, QueryParsingReachesRoutes) {
    EXPECT_EQ(body_of(get("/api/status?x=1&x=2&dl&e=&sp=a+b%20c&cn=%E4%B8%AD&bad=%FF%41&pct=%2")),
              R"({"bad": ["�A"], "cn": ["中"], "pct": ["%2"], "sp": ["a b c"], "x": ["1", "2"]})");
}

TEST(Query, Parsing) {
    struct Case {
        std::string q;
        server::QueryMap want;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"dl", {}},
        {"dl=", {}},
        {"dl=1", {{"dl", {"1"}}}},
        {"a=1=2", {{"a", {"1=2"}}}},
        {"x=1&x=2", {{"x", {"1", "2"}}}},
        {"a%20b=c+d", {{"a b", {"c d"}}}},
        {"&&k=v&", {{"k", {"v"}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(server::parse_query(c.q), c.want) << c.q;
    EXPECT_EQ(server::split_target("/p?q=1#frag"), (std::pair<std::string, std::string>{"/p", "q=1"}));
    EXPECT_EQ(server::split_target("http://h:1/a/b?c"), (std::pair<std::string, std::string>{"/a/b", "c"}));
}

TEST(Download, FileNames) {
    struct Case {
        std::string name, plain, encoded;
    };
    const std::vector<Case> cases = {
        {"成片.mp4", ".mp4", "%E6%88%90%E7%89%87.mp4"}, {"a b+c.mp4", "a b+c.mp4", "a%20b%2Bc.mp4"},
        {"成片", "video", "%E6%88%90%E7%89%87"},        {"q\"x\\y\n.mp4", "qxy.mp4", "q%22x%5Cy%0A.mp4"},
        {"a/b~_-.MP4", "a/b~_-.MP4", "a%2Fb~_-.MP4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server::plain_filename(c.name), c.plain) << c.name;
        EXPECT_EQ(server::encoded_filename(c.name), c.encoded) << c.name;
    }
    struct Mime {
        std::string name, type;
    };
    for (const auto& m : std::vector<Mime>{{"a.HTML", "text/html"},
                                           {"x.js", "text/javascript"},
                                           {"x.ico", "image/vnd.microsoft.icon"},
                                           {"v.mov", "video/quicktime"},
                                           {"v.webm", "video/webm"},
                                           {"a.mp3", "audio/mpeg"},
                                           {"x.json", "application/json"},
                                           {"noext", "application/octet-stream"},
                                           {"a.xyz", "application/octet-stream"}})
        EXPECT_EQ(server::mime_type(m.name), m.type) << m.name;
}

TEST_F(Served, DownloadHeader) {
    put_file(prog / "成片 1.mp4", "v");
    const auto a = get("/api/output?name=%E6%88%90%E7%89%87%201.mp4&dl=1");
    EXPECT_NE(
        a.find("Content-Type: video/mp4\r\nContent-Length: 1\r\nAccept-Ranges: none\r\n"
               "Content-Disposition: attachment; filename=\" 1.mp4\"; filename*=UTF-8''%E6%88%90%E7%89%87%201.mp4\r\n" +
               std::string(GUARDS) + "\r\nv"),
        std::string::npos)
        << a;
}

TEST_F(Served, HostCheck) {
    const std::string p = std::to_string(port);
    struct Case {
        std::string host_line;
        int status;
    };
    const std::vector<Case> cases = {
        {"", 200},
        {"Host: 127.0.0.1:" + p + "\r\n", 200},
        {"Host: LocalHost:" + p + "\r\n", 200},
        {"Host: [::1]:" + p + "\r\n", 200},
        {"Host: 127.0.0.1\r\n", 403},
        {"Host: 127.0.0.1:1\r\n", 403},
        {"Host: evil.example:" + p + "\r\n", 403},
        {"Host: 127.0.0.1.evil.example:" + p + "\r\n", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_line);
        const auto a = raw(port, "GET /api/env HTTP/1.1\r\n" + c.host_line + "\r\n");
        EXPECT_EQ(status_of(a), c.status);
        if (c.status == 403) {
            EXPECT_EQ(body_of(a), R"({"error": "bad host"})");
        }
    }
    EXPECT_EQ(status_of(post("/api/quit", "Host: evil:" + p + "\r\n")), 403);
}

TEST_F(Served, SameSiteGuard) {
    const std::string p = std::to_string(port);
    const std::string refused = R"({"error": "这个请求不是从Plinvar的页面发出来的，已拦下"})";
    struct Case {
        std::string headers;
        int status;  // 0: no answer
    };
    const std::vector<Case> cases = {
        {"", 200},
        {"Sec-Fetch-Site: same-origin\r\n", 200},
        {"Sec-Fetch-Site:  Same-Origin \r\n", 200},
        {"Sec-Fetch-Site: same-site\r\n", 403},
        {"Sec-Fetch-Site: none\r\n", 403},
        {"Sec-Fetch-Site: cross-site\r\nOrigin: http://127.0.0.1:" + p + "\r\n", 403},
        {"Origin: http://127.0.0.1:" + p + "\r\n", 200},
        {"Origin: http://LOCALHOST:" + p + "\r\n", 200},
        {"Origin: http://[::1]:" + p + "\r\n", 200},
        {"Origin: http://localhost:1\r\n", 403},
        {"Origin: https://localhost:" + p + "\r\n", 403},
        {"Origin: http://localhost\r\n", 403},
        {"Origin: null\r\n", 403},
        {"Origin: http://127.0.0.1.evil.example:" + p + "\r\n", 403},
        {"Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.example\r\n", 403},
        {"Sec-Fetch-Site:   \r\nOrigin:   \r\n", 200},
        {"Referer: http://127.0.0.1:" + p + "/index.html\r\n", 200},
        {"Referer: http://evil.example/\r\n", 403},
        {"Origin: http://[::1:" + p + "\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        const auto a = post("/api/quit", c.headers, "{}");
        EXPECT_EQ(status_of(a), c.status);
        if (c.status == 403) {
            EXPECT_EQ(body_of(a), refused);
        }
    }
    // Refused before the path or the body is looked at.
    EXPECT_EQ(status_of(post("/no/such", "Origin: http://evil.example\r\n", "{")), 403);
    EXPECT_EQ(status_of(raw(
                  port, "PUT /api/upload HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 999999999\r\n\r\n")),
              403);
    EXPECT_EQ(status_of(post("/no/such", "", "{}")), 404);
}

TEST_F(Served, PostBodies) {
    EXPECT_EQ(body_of(post("/api/quit", "", "")), R"({"ok": true, "got": {}})");
    EXPECT_EQ(body_of(post("/api/quit", "", R"({"a": [1, "中"]})")), R"({"ok": true, "got": {"a": [1, "中"]}})");
    EXPECT_EQ(post("/api/quit", "", "{"), "");
    // A length that is not a number never reaches a route.
    EXPECT_EQ(status_of(raw(port, "POST /api/quit HTTP/1.1\r\nContent-Length: x\r\n\r\n")), 400);
}

TEST_F(Served, SideEffectGetsRefuseOtherSites) {
    struct Case {
        std::string site;
        int status;
    };
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    for (const auto& c : std::vector<Case>{{"", 200},
                                           {"Sec-Fetch-Site: same-origin\r\n", 200},
                                           {"Sec-Fetch-Site: none\r\n", 200},
                                           {"Sec-Fetch-Site: cross-site\r\n", 403},
                                           {"Sec-Fetch-Site: same-site\r\n", 403},
                                           {"Sec-Fetch-Site: same-origin\r\nReferer: " + own + "/\r\n", 200},
                                           {"Referer: http://127.0.0.1:1/\r\n", 403},
                                           {"Origin: http://localhost:1\r\n", 403}}) {
        const auto a = get("/api/preflight", c.site);
        EXPECT_EQ(status_of(a), c.status) << c.site;
        if (c.status == 403) {
            EXPECT_EQ(body_of(a), R"({"error": "forbidden"})");
        }
    }
    // Other GETs stay unguarded.
    EXPECT_EQ(status_of(get("/api/env", "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n")), 200);
}

// A route carries its order, prefix and guard where it is registered: a new
// one is answered at once, and a clash of orders is refused at registration.
TEST_F(Served, RegistrationCarriesOrderPrefixAndGuard) {
    server::set_get({.path = "/api/new_thing", .order = 30}, [](server::Exchange& ex) { ex.json(J{{"ok", 1}}); });
    server::set_get({.path = "/api/new_write", .order = 31, .side_effect = true}, [](server::Exchange& ex) {
        ex.json(J{{"ok", 2}});
    });
    server::set_get({.path = "/x/", .order = 32, .prefix = true}, [](server::Exchange& ex) { ex.json(J{{"ok", 3}}); });
    EXPECT_EQ(body_of(get("/api/new_thing")), R"({"ok": 1})");
    EXPECT_EQ(body_of(get("/x/a/b")), R"({"ok": 3})");
    EXPECT_EQ(status_of(get("/x")), 404);
    EXPECT_EQ(status_of(get("/api/new_write", "Sec-Fetch-Site: cross-site\r\n")), 403);
    EXPECT_EQ(status_of(get("/api/new_write", "Sec-Fetch-Site: same-origin\r\n")), 200);
    EXPECT_EQ(status_of(get("/api/new_thing", "Sec-Fetch-Site: cross-site\r\n")), 200);

    EXPECT_THROW(server::set_get({.path = "/api/other", .order = 30}, {}), std::logic_error);
    EXPECT_THROW(server::set_get({.path = "/api/new_thing", .order = 33}, {}), std::logic_error);
    int last = 0;
    for (const auto& r : server::get_routes()) {
        EXPECT_LT(last, r.order) << r.path;
        last = r.order;
    }
}

TEST_F(Served, ClientResetMidAnswerIsSilent) {
    put_file(prog / "big.bin", std::string(8 << 20, 'x'));
    // The stand-in file route, counting the answers that have ended.
    const auto ended = std::make_shared<std::atomic<int>>(0);
    server::set_get({.path = "/api/output", .order = 23}, [ended](server::Exchange& ex) {
        struct Count {
            std::atomic<int>& n;
            ~Count() { ++n; }
        } count{*ended};
        ex.file(ex.ctx.program, ex.req.param("name").value_or(""), ex.req.param("dl").has_value());
    });
    // Standard error goes to a file for the length of the test.
    TempDir d("err");
    const int saved = ::dup(2);
    const int f = ::open((d / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(f, 2);
    for (int i = 0; i < 3; ++i) {
        const int fd = connect_to(port);
        const std::string req = "GET /api/output?name=big.bin HTTP/1.0\r\n\r\n";
        ::send(fd, req.data(), req.size(), 0);
        char buf[1000];
        ::recv(fd, buf, sizeof buf, 0);
        linger l{1, 0};  // close with a reset
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
    }
    // Every reset answer has ended (and said whatever it would).
    ASSERT_TRUE(plinvar::testing::wait_until([&] { return ended->load() == 3; }));
    EXPECT_EQ(status_of(get("/")), 200);
    get("/api/artifact");  // an ordinary route error is reported
    plinvar::testing::wait_until(
        [&] { return files::read_bytes(d / "err.txt").find("route broke") != std::string::npos; });
    ::dup2(saved, 2);
    ::close(saved);
    ::close(f);
    const std::string err = files::read_bytes(d / "err.txt");
    EXPECT_EQ(err.find("Broken pipe"), std::string::npos) << err;
    EXPECT_EQ(err.find("reset"), std::string::npos) << err;
    EXPECT_NE(err.find("RuntimeError: route broke"), std::string::npos) << err;
}

TEST(Server, BindsAloneAndRebindsAfterShutdown) {
    TempDir prog("prog");
    server::Options o;
    o.program_folder = prog.path();
    auto first = std::make_unique<server::Server>(0, o);
    const unsigned short port = first->port();
    std::thread loop([&] { first->run(); });
    EXPECT_THROW(server::Server(port, o), std::system_error);
    // A connection in TIME_WAIT must not keep the port from being bound again.
    EXPECT_EQ(status_of(raw(port, "GET /x HTTP/1.0\r\n\r\n")), 404);
    first->shutdown();
    loop.join();
    first.reset();
    server::Server again(port, o);
    EXPECT_EQ(again.port(), port);
}

TEST(Server, SlowClientsAreDroppedAndServingGoesOn) {
    // Either cap, in all or per peer (every test client is 127.0.0.1).
    for (const bool per_peer : {false, true}) {
        SCOPED_TRACE(per_peer ? "per peer" : "in all");
        TempDir prog("prog");
        put_file(prog / "demo/app.html", "<html>");
        server::Options o;
        o.program_folder = prog.path();
        (per_peer ? o.max_per_peer : o.max_connections) = 2;
        o.head_timeout = std::chrono::milliseconds(400);
        server::Server srv(0, o);
        std::thread loop([&] { srv.run(); });
        const int slow1 = connect_to(srv.port());
        const int slow2 = connect_to(srv.port());
        ::send(slow2, "GET / HT", 8, 0);  // a head that never ends
        // At the cap the oldest unfinished head makes room at once.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(status_of(raw(srv.port(), "GET / HTTP/1.0\r\n\r\n")), 200);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, plinvar::testing::scaled(std::chrono::seconds(5)));
        char c;
        EXPECT_EQ(::recv(slow1, &c, 1, 0), 0);  // dropped without an answer
        EXPECT_EQ(::recv(slow2, &c, 1, 0), 0);  // its head ran out of time
        ::close(slow1);
        ::close(slow2);
        srv.shutdown();
        loop.join();
    }
}

namespace {

// A GET of a big file from a client that never reads (a small receive buffer,
// so the server's sends stall at once).
int stalled_reader(unsigned short port, const std::string& target) {
    const int fd = connect_to(port, 2048);
    const std::string req = "GET " + target + " HTTP/1.0\r\n\r\n";
    if (fd >= 0) ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return fd;
}

// Serves the program folder's big.bin and counts the answers that broke off
// (a count of its own, which threads of an earlier server never reach).
struct BigFile {
    explicit BigFile(const fs::path& prog) {
        put_file(prog / "big.bin", std::string(16 << 20, 'b'));
        server::set_get({.path = "/big", .order = 40}, [n = broken, s = started](server::Exchange& ex) {
            ++*s;
            try {
                ex.file(ex.ctx.program, "big.bin");
            } catch (const std::system_error&) {
                ++*n;
                throw;
            }
        });
    }
    bool wait_broken(int n, std::chrono::seconds limit) const {
        return plinvar::testing::wait_until([&] { return broken->load() >= n; }, limit, std::chrono::milliseconds(20));
    }
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> broken = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

// An answer its client does not take is cut off once the minimum rate is
// missed after the grace time, long before the I/O time-out.
TEST_F(Served, AReaderThatNeverReadsIsCutOff) {
    srv->shutdown();
    loop.join();
    server::Options o;
    o.send_grace = std::chrono::milliseconds(300);
    o.send_min_rate = 1024;
    start(o);
    BigFile big(prog.path());
    const int fd = stalled_reader(port, "/big");
    EXPECT_TRUE(big.wait_broken(1, std::chrono::seconds(30)));
    // What it gets when it reads at last is the start of the file, then the end.
    std::uint64_t got = 0;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::uint64_t>(n);
    EXPECT_LT(got, 16u << 20);
    ::close(fd);
    // One that reads is served whole.
    EXPECT_EQ(body_of(get("/big")).size(), 16u << 20);
}

// At either cap the connection that waits longest on its client makes room:
// a stalled reader is evicted so the status poll and the page are answered,
// and no more of them than that.
TEST(Server, StalledReadersGiveWayAtTheCaps) {
    for (const bool per_peer : {false, true}) {
        SCOPED_TRACE(per_peer ? "per peer" : "in all");
        TempDir prog("prog");
        put_file(prog / "demo/app.html", "<html>");
        stand_in_routes();
        BigFile big(prog.path());
        server::Options o;
        o.program_folder = prog.path();
        (per_peer ? o.max_per_peer : o.max_connections) = 6;
        o.send_grace = std::chrono::seconds(300);  // only eviction ends them here
        server::Server srv(0, o);
        std::thread loop([&] { srv.run(); });
        std::vector<int> readers;
        for (int i = 0; i < 6; ++i) readers.push_back(stalled_reader(srv.port(), "/big"));
        // Each reader holds its connection once its answer has filled the
        // socket: what it has queued stops growing, the server waits on it.
        ASSERT_TRUE(plinvar::testing::wait_until([&] { return big.started->load() == 6; }));
        const auto queued = [&] {
            std::vector<int> n;
            for (int fd : readers) {
                int q = 0;
                ::ioctl(fd, FIONREAD, &q);
                n.push_back(q);
            }
            return n;
        };
        ASSERT_TRUE(plinvar::testing::wait_until([&] {
            const auto before = queued();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return std::ranges::none_of(before, [](int q) { return q == 0; }) && queued() == before;
        }));
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(status_of(raw(srv.port(), "GET /api/status HTTP/1.0\r\n\r\n", false, std::chrono::seconds(10))),
                      200)
                << "poll " << i;
            EXPECT_EQ(status_of(raw(srv.port(), "GET / HTTP/1.0\r\n\r\n", false, std::chrono::seconds(10))), 200)
                << "page " << i;
        }
        EXPECT_TRUE(big.wait_broken(1, std::chrono::seconds(10)));
        // Every answer read to its end: then none can still break off.
        int cut_short = 0;
        for (int fd : readers) {
            const timeval limit{static_cast<time_t>(plinvar::testing::scaled(std::chrono::seconds(30)).count() / 1000),
                                0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::uint64_t got = 0;
            char buf[65536];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::uint64_t>(n);
            cut_short += got < (16u << 20);
        }
        EXPECT_EQ(cut_short, 1);
        EXPECT_EQ(big.broken->load(), 1) << "one reader made room; the others are still served";
        for (int fd : readers) ::close(fd);
        srv.shutdown();
        loop.join();
    }
    server::clear_routes();
}

namespace {

// A GET that gives up after `limit`.
std::string get_within(unsigned short port, const std::string& target, std::chrono::milliseconds limit) {
    return raw(port, "GET " + target + " HTTP/1.0\r\n\r\n", false, limit);
}

// True when the server said or closed something on `fd` within `limit`.
bool answered(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// An upload whose head and first body byte arrive, and then nothing more.
int trickling_upload(unsigned short port) {
    const int fd = connect_to(port);
    const std::string req = "PUT /api/upload HTTP/1.1\r\nContent-Length: 1000000\r\n\r\nx";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return fd;
}

class SlowBodies : public Served {
protected:
    void SetUp() override { put_file(prog / "demo/app.html", "<html>"); }
    void serve(server::Options o) {
        start(o);
        // Reads what the upload announces, as the real route does.
        server::set_put("/api/upload", [](server::Exchange& ex) {
            const auto n = std::stoll(ex.req.header("Content-Length"));
            const std::string got = ex.read_body(static_cast<std::size_t>(n));
            ex.json(J{{"bytes", got.size()}});
        });
    }
};

}  // namespace

TEST_F(SlowBodies, StatusIsAnsweredWhileSlowUploadsAreHeld) {
    server::Options o;
    o.max_uploads = 4;
    o.body_grace = std::chrono::seconds(120);  // held for the whole test
    serve(o);
    std::vector<int> slow;
    for (int i = 0; i < 12; ++i) slow.push_back(trickling_upload(port));
    // Beyond the body slots uploads are turned away at once (503, or closed).
    const auto count_answered = [&] {
        std::size_t n = 0;
        for (int fd : slow) n += answered(fd, std::chrono::milliseconds(0));
        return n;
    };
    plinvar::testing::wait_until([&] { return count_answered() >= 8; }, std::chrono::seconds(15),
                                 std::chrono::milliseconds(20));
    std::vector<int> held;
    for (int fd : slow) {
        if (!answered(fd, std::chrono::milliseconds(0))) {
            held.push_back(fd);
            continue;
        }
        std::string a;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) a.append(buf, static_cast<size_t>(n));
        if (!a.empty()) {
            EXPECT_EQ(status_of(a), 503) << a;
            EXPECT_EQ(body_of(a), json::to_line(J{{"error", std::string(server::BUSY_UPLOADS_TEXT)}})) << a;
        }
    }
    EXPECT_EQ(held.size(), 4u);
    // The page and its status poll are answered all the while.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(status_of(get_within(port, "/api/status", std::chrono::seconds(10))), 200) << "poll " << i;
        EXPECT_EQ(status_of(get_within(port, "/", std::chrono::seconds(10))), 200) << "page " << i;
    }
    for (int fd : held) EXPECT_FALSE(answered(fd, std::chrono::milliseconds(0))) << "the slow uploads are still held";
    for (int fd : slow) ::close(fd);
}

// The page's own JSON writes take no upload slot: with every slot held by a
// slow upload they are answered at once.
TEST_F(SlowBodies, PageWritesAnswerWhileEveryUploadSlotIsHeld) {
    server::Options o;
    o.max_uploads = 3;
    o.body_grace = std::chrono::seconds(120);
    serve(o);
    // Uploads one after another until one is turned away: the others hold every slot.
    std::vector<int> held;
    std::string busy;
    for (int i = 0; i < 8 && busy.empty(); ++i) {
        const int fd = trickling_upload(port);
        if (!answered(fd, std::chrono::seconds(1))) {
            held.push_back(fd);
            continue;
        }
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) busy.append(buf, static_cast<size_t>(n));
        ::close(fd);
    }
    ASSERT_EQ(status_of(busy), 503) << busy;
    ASSERT_EQ(held.size(), 3u);
    for (int i = 0; i < 5; ++i) {
        const auto a = raw(port, "POST /api/quit HTTP/1.1\r\nContent-Length: 13\r\n\r\n{\"side\": \"l\"}", false,
                           std::chrono::seconds(10));
        EXPECT_EQ(body_of(a), R"({"ok": true, "got": {"side": "l"}})") << a;
    }
    for (int fd : held) EXPECT_FALSE(answered(fd, std::chrono::milliseconds(0))) << "the uploads are still held";
    for (int fd : held) ::close(fd);
}

// An upload's minimum rate grows with its announced size: one that keeps well
// above the base rate but could never finish within the window is cut off.
TEST_F(SlowBodies, ALargeUploadMustEndWithinItsWindow) {
    server::Options o;
    o.body_grace = std::chrono::milliseconds(200);
    o.upload_window = std::chrono::milliseconds(800);
    serve(o);
    server::set_put("/api/upload", [](server::Exchange& ex) {
        ex.expect_upload(10'000'000);
        ex.json(J{{"bytes", ex.read_body(10'000'000).size()}});
    });
    const int fd = connect_to(port);
    const std::string head = "PUT /api/upload HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // 8 KiB every 20 ms: eight times the base rate, a quarter hour for the whole.
    const std::string piece(8192, 'u');
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    while (!cut && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        cut = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0 || answered(fd, std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(cut) << "the upload was still being read after 20 s";
    ::close(fd);
}

TEST_F(SlowBodies, ATricklingBodyIsCutOff) {
    server::Options o;
    o.body_grace = std::chrono::milliseconds(300);
    o.body_min_rate = 1024;
    serve(o);
    const int fd = trickling_upload(port);
    ASSERT_TRUE(answered(fd, std::chrono::seconds(20)));
    char c;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0) << "closed without an answer";
    ::close(fd);
    // A body that keeps pace is read whole.
    const std::string body(200000, 'y');
    const auto a = raw(port, "PUT /api/upload HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + body);
    EXPECT_EQ(body_of(a), R"({"bytes": 200000})");
}
