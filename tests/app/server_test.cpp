/*
 * Sends real requests to a running local server and compares its answers with exact text: status,
 * header order and body. The Served fixture supplies the port, a program folder and the get and
 * post helpers, while raw sends bytes as given for malformed or unusual requests. Routes live in a
 * table that server::set_get extends, so a test can register a handler and request it at once. Two
 * plain tests call the query, file name and type functions directly. A status of 0 stands for a
 * connection closed without an answer.
 */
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
#include "served_fixture.hpp"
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

using plinvar::testing::served::Served;
using plinvar::testing::served::stand_in_routes;

namespace {

// Each line ends in CRLF. Tests that append one more "\r\n" therefore also demand that these three
// are the last headers before the body.
constexpr std::string_view GUARDS =
    "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\n";

// The answer with the Date value blanked.
std::string undated(const std::string& answer) {
    // The pattern stops at the carriage return, so it takes up one header line and leaves the next
    // ones alone.
    return std::regex_replace(answer, std::regex("Date: [^\r]*\r\n"), "Date: X\r\n");
}

}  // namespace

TEST_F(Served, PageHeadersInOrder) {
    const std::string server_line = "Server: zorv/0.1 Plinvar/" + std::string(version()) + "\r\n";
    // Comparing the whole answer pins the order of the headers as well as their values.
    // Content-Length 6 is the length of <html>.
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
    // Ends the header block itself, so it has to come last in a request. One 2-byte chunk is
    // followed by the zero-length closing chunk.
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
    struct Case {
        std::string request;
        int status;
        std::string body;
    };
    // A repeated Host header gets 400 even if both values are identical and acceptable. The last
    // case spells the second one host, which shows that header names are matched without regard to
    // case. A foreign second Host also gives 400, not the 403 of the host check.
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
    // Paths are matched exactly, so another letter case or a trailing slash gives 404. Refusals
    // under /brand/ say "no" and unrouted paths say "not found"; the answer to
    // /brand/../demo/app.html therefore shows that the dots are not resolved before the route is
    // chosen.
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
    // Honouring the range would give 206 and the two bytes tm, positions 2 and 3 of <html>.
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
    // dl and e vanish because they have no value. %FF is not valid UTF-8 and becomes the
    // replacement character, followed by A from %41, while the incomplete %2 stays as written. The
    // answer lists the names sorted, not in request order.
    EXPECT_EQ(body_of(get("/api/status?x=1&x=2&dl&e=&sp=a+b%20c&cn=%E4%B8%AD&bad=%FF%41&pct=%2")),
              R"({"bad": ["�A"], "cn": ["中"], "pct": ["%2"], "sp": ["a b c"], "x": ["1", "2"]})");
}

TEST(Query, Parsing) {
    struct Case {
        std::string q;
        server::QueryMap want;
    };
    // A pair is split at its first equals sign, so a=1=2 gives the value 1=2. Names are decoded
    // like values, and empty pieces between ampersands are skipped. A name without a value leaves
    // no entry, so a route sees dl and dl= as absent.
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
    // The plain form drops non-ASCII characters, quotes, backslashes and newlines, since it goes
    // inside a quoted header value. If nothing is left the name becomes video, but a bare .mp4 is
    // kept. The encoded form works on UTF-8 bytes: 成 becomes %E6%88%90, a space %20 and a plus
    // sign %2B.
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
    // The plain name loses its two Chinese characters and begins with the space that followed
    // them, while filename* carries the full name. The final v is the one-byte file.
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
    // Both kinds of header have to pass: a good Origin does not rescue cross-site, nor same-origin
    // a foreign Origin. Values are trimmed, case is ignored and blank values count as absent. An
    // Origin must match in scheme, host and port, so https or a missing port is refused. A Referer
    // is checked when it comes alone. The last case, with its unclosed bracket, ends without an
    // answer.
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
    // Without the foreign Origin the same path gives 404, so the 403 above came from the guard and
    // not from the lookup.
    EXPECT_EQ(status_of(post("/no/such", "", "{}")), 404);
}

TEST_F(Served, PostBodies) {
    // An empty body counts as an empty object. A body that does not parse, such as the lone brace
    // below, closes the connection without an answer.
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
    // Unlike the POST guard, this one lets Sec-Fetch-Site: none through, which browsers send when
    // the user opens an address directly. A foreign Referer or Origin is enough for a refusal
    // without Sec-Fetch-Site.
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
    // The trailing slash is part of the prefix, so /x/a/b matches and /x does not.
    server::set_get({.path = "/x/", .order = 32, .prefix = true}, [](server::Exchange& ex) { ex.json(J{{"ok", 3}}); });
    EXPECT_EQ(body_of(get("/api/new_thing")), R"({"ok": 1})");
    EXPECT_EQ(body_of(get("/x/a/b")), R"({"ok": 3})");
    EXPECT_EQ(status_of(get("/x")), 404);
    EXPECT_EQ(status_of(get("/api/new_write", "Sec-Fetch-Site: cross-site\r\n")), 403);
    EXPECT_EQ(status_of(get("/api/new_write", "Sec-Fetch-Site: same-origin\r\n")), 200);
    EXPECT_EQ(status_of(get("/api/new_thing", "Sec-Fetch-Site: cross-site\r\n")), 200);

    // Order 30 belongs to /api/new_thing, so another path may not claim it. The next check turns
    // this round: a path registered under 30 may not come back under 33.
    EXPECT_THROW(server::set_get({.path = "/api/other", .order = 30}, {}), std::logic_error);
    EXPECT_THROW(server::set_get({.path = "/api/new_thing", .order = 33}, {}), std::logic_error);
    int last = 0;
    for (const auto& r : server::get_routes()) {
        EXPECT_LT(last, r.order) << r.path;
        last = r.order;
    }
}

TEST_F(Served, ClientResetMidAnswerIsSilent) {
    // With 8 MiB against at most 1000 bytes read, most of the answer is still undelivered when the
    // client resets the connection.
    put_file(prog / "big.bin", std::string(8 << 20, 'x'));
    // The stand-in file route, counting the answers that have ended.
    const auto ended = std::make_shared<std::atomic<int>>(0);
    // Registering a known path again under its own order replaces the handler instead of throwing.
    // The handler holds its own shared pointer to the counter, which stays valid even if the
    // handler outlives the test body.
    server::set_get({.path = "/api/output", .order = 23}, [ended](server::Exchange& ex) {
        // Counting in a destructor also covers an answer that ends with an exception thrown out of
        // ex.file.
        struct Count {
            std::atomic<int>& n;
            ~Count() { ++n; }
        } count{*ended};
        ex.file(ex.ctx.program, ex.req.param("name").value_or(""), ex.req.param("dl").has_value());
    });
    // Standard error goes to a file for the length of the test.
    TempDir d("err");
    // The server runs in this process, so redirecting descriptor 2 catches its messages too. The
    // duplicate is kept to put the original back afterwards.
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
    // The client may see the connection close before the message is written, so the file is polled
    // while the redirection still stands. The last expectation covers a wait that runs out.
    plinvar::testing::wait_until(
        [&] { return files::read_bytes(d / "err.txt").find("route broke") != std::string::npos; });
    ::dup2(saved, 2);
    ::close(saved);
    ::close(f);
    const std::string err = files::read_bytes(d / "err.txt");
    EXPECT_EQ(err.find("Broken pipe"), std::string::npos) << err;
    EXPECT_EQ(err.find("reset"), std::string::npos) << err;
    // Finding the ordinary error proves that the capture worked, so the silence about the resets
    // means something.
    EXPECT_NE(err.find("RuntimeError: route broke"), std::string::npos) << err;
}
