// Heavy work and uploads cannot take the whole server: a few run at once,
// the rest are told so at once, and status and the page are always answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "app/server_detail.hpp"
#include "core/files.hpp"
#include "route_fixture.hpp"

using namespace plinvar;
using namespace plinvar::testing::rt;
using J = json::Value;

namespace {

class Busy : public RouteServer {
protected:
    Busy() {
        tune = [](server::Options& o) {
            o.max_heavy = 4;
            o.max_heavy_per_peer = 3;
            o.max_uploads = 2;
            o.upload_grace = std::chrono::milliseconds(0);
        };
    }
    void TearDown() override {
        gate.release();
        routes::set_checker({});
        routes::clear_preflight_cache();
        RouteServer::TearDown();
    }
    // Waits (bounded) until `done` holds.
    static bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }
    plinvar::testing::Gate gate;
};

}  // namespace

TEST_F(Busy, ManyHeavyRequestsFromOnePeerLeaveStatusAndPageAnswered) {
    put_file(prog / "demo/app.html", "<html>page</html>");
    put_file(ws.input() / "a.mp4", "A");
    routes::clear_preflight_cache();
    gate.hold();
    routes::set_checker([&](const std::vector<std::string>&, const fs::path&, const say::Log&) {
        gate.pass();
        return J{{"ok", true}};
    });
    constexpr int N = 40;
    std::vector<std::string> answers(N);
    std::atomic<int> answered{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < N; ++i)
        ts.emplace_back([&, i] {
            answers[i] = get("/api/preflight");
            ++answered;
        });
    // All but the peer's three held are answered at once, not queued.
    EXPECT_TRUE(eventually([&] { return answered.load() >= N - 3; }));
    EXPECT_EQ(answered.load(), N - 3);
    const std::string busy = json::to_line(J{{"error", std::string(server::BUSY_HEAVY_TEXT)}});
    struct Case {
        std::string request;  // a GET target, or a whole request
        int status;
    };
    const std::vector<Case> cases = {
        {"/api/status", 200},
        {"/", 200},
        {"/api/material", 200},
        {"/api/zip", 503},
        {"/api/template_lib", 503},
        {"/api/template_pending", 503},
        {"POST /api/pick HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 30));
        const auto a = c.request.starts_with("/") ? get(c.request) : raw(port, c.request);
        EXPECT_EQ(status_of(a), c.status) << a.substr(0, 300);
        if (c.status == 503) {
            EXPECT_EQ(body_of(a), busy);
        }
    }
    gate.release();
    for (auto& t : ts) t.join();
    int ok = 0, turned = 0;
    for (const auto& a : answers) {
        ok += status_of(a) == 200;
        turned += status_of(a) == 503 && body_of(a) == busy;
    }
    EXPECT_EQ(ok, 3);
    EXPECT_EQ(turned, N - 3);
    // Slots come back with their connections.
    EXPECT_EQ(status_of(get("/api/preflight")), 200);
}

TEST_F(Busy, TricklingUploadsGiveWayToThePagesSmallOne) {
    int fds[2];
    for (int k = 0; k < 2; ++k) {
        fds[k] = connect_to(port);
        const std::string head = "PUT /api/upload HTTP/1.1\r\nX-Filename: slow" + std::to_string(k) +
                                 ".mp4\r\nContent-Length: 600000\r\n\r\nx";
        ::send(fds[k], head.data(), head.size(), MSG_NOSIGNAL);
    }
    // Both hold their slot once their temporary exists.
    EXPECT_TRUE(eventually([&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(ws.input()))
            n += routes::is_upload_temp(e.path().filename().string());
        return n == 2;
    }));
    const auto a = raw(port, "PUT /api/upload HTTP/1.1\r\nX-Filename: small.mp4\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(status_of(a), 200) << a;
    EXPECT_EQ(files::read_bytes(ws.input() / "small.mp4"), "abc");
    // Exactly one trickling upload was cut to make room.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    EXPECT_EQ(::poll(p, 2, 10000), 1);
    for (int fd : fds) ::close(fd);
}

// A connection leaves the open list before its socket closes, so the heavy
// slot it gives back afterwards must not read the entry that is gone. The
// peer name is longer than a string keeps in place: a read of the freed entry
// loses the name and the slot.
TEST(ConnectionSlots, HeavySlotComesBackAfterTheOpenEntryIsGone) {
    const server::Options opts;
    server::Gauges gauges;
    {
        auto mark = std::make_unique<server::Mark>(-1, "[::ffff:127.0.0.1]:54321/" + std::string(40, 'p'));
        server::Connection conn(::socket(AF_UNIX, SOCK_STREAM, 0), opts, &gauges, mark.get());
        ASSERT_TRUE(conn.take_heavy_slot());
        EXPECT_EQ(gauges.heavy, 1u);
        mark.reset();
    }
    EXPECT_EQ(gauges.heavy, 0u);
    EXPECT_TRUE(gauges.heavy_of.empty());
}

namespace {

// A connection from another loopback address (another peer to the server).
int connect_from(const char* ip, unsigned short port, int rcvbuf = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &me.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends a request on `fd` and reads the whole answer.
std::string ask(int fd, const std::string& request) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace

// The heavy slot covers making the archive; sending it is a download like
// any other. Zips read at a trickle from the page's own address hold no
// slot: the template library is answered for that address and another.
TEST_F(Busy, TricklingZipReadersHoldNoHeavySlot) {
    put_file(ws.output() / "a.mp4", std::string(4 << 20, 'a'));
    std::vector<int> readers;
    for (int i = 0; i < 3; ++i) {  // the peer's every heavy slot
        const int fd = connect_to(port, 2048);
        ASSERT_GE(fd, 0);
        const std::string req = "GET /api/zip HTTP/1.0\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        readers.push_back(fd);
    }
    // Each has its archive made once its head arrives.
    for (int fd : readers) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);
    }
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(ip);
        const int fd = connect_from(ip, port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(status_of(ask(fd, "GET /api/template_lib HTTP/1.0\r\n\r\n")), 200);
    }
    // The slow readers are still served whole.
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(readers[0], buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(status_of(got), 200);
    EXPECT_GT(got.size(), 4u << 20);
    for (int fd : readers) ::close(fd);
}

// Uploads that trickle, taken again and again inside the grace, cannot
// hold every slot: once every slot is young, the slowest trickler gives way.
TEST_F(Busy, TricklingUploadsRetakenInsideTheGraceGiveWay) {
    tune = [](server::Options& o) {
        o.max_uploads = 2;
        o.upload_grace = std::chrono::seconds(30);
    };
    restart();
    auto trickle = [&](int k) {
        const int fd = connect_to(port);
        const std::string head = "PUT /api/upload HTTP/1.1\r\nX-Filename: slow" + std::to_string(k) +
                                 ".mp4\r\nContent-Length: 600000\r\n\r\nx";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        return fd;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int fds[2] = {trickle(0), trickle(1)};  // taken again: young every time
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        const auto a = raw(port, "PUT /api/upload HTTP/1.1\r\nX-Filename: page" + std::to_string(round) +
                                     ".mp4\r\nContent-Length: 3\r\n\r\nabc");
        EXPECT_EQ(status_of(a), 200) << a;
        for (int fd : fds) ::close(fd);
    }
    EXPECT_EQ(files::read_bytes(ws.input() / "page1.mp4"), "abc");
}

// A request waiting its turn for the one check holds no descriptor per clip,
// and one whose client has left gives its place up before the check.
TEST_F(Busy, PreflightWaitersHoldNoFilesAndLeaveWithTheirClients) {
    for (int i = 0; i < 40; ++i) put_file(ws.input() / ("c" + std::to_string(i) + ".mp4"), "clip");
    routes::clear_preflight_cache();
    gate.hold();
    std::atomic<int> checks{0};
    routes::set_checker([&](const std::vector<std::string>&, const fs::path&, const say::Log&) {
        ++checks;
        gate.pass();
        return J{{"ok", true}};
    });
    auto open_fds = [] {
        return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
    };
    // The first check runs and holds its 40 clips.
    std::thread first([&] { EXPECT_EQ(status_of(get("/api/preflight")), 200); });
    ASSERT_TRUE(eventually([&] { return checks.load() == 1; }));
    const int during = open_fds();
    // A new clip: the waiters ask about other material than the running check.
    put_file(ws.input() / "new.mp4", "clip");
    // Waiters whose clients stop sending at once: each takes its first turn
    // at the lock before it looks at its client, then leaves and the
    // connection closes. Descriptors are watched all the while.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const int fd = connect_to(port);
        const std::string req = "GET /api/preflight HTTP/1.0\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        int most = 0;
        pollfd p{fd, POLLIN, 0};
        const bool left = plinvar::testing::wait_until(
            [&] {
                most = std::max(most, open_fds());
                return ::poll(&p, 1, 0) == 1;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(1));
        char c;
        EXPECT_TRUE(left && ::recv(fd, &c, 1, 0) == 0)
            << "the waiter did not leave: its connection stayed open, or was answered";
        EXPECT_LT(most, during + 20) << "a waiter opens nothing per clip";
        ::close(fd);
    }
    gate.release();
    first.join();
    EXPECT_EQ(checks.load(), 1) << "the waiters left before their turn";
}
