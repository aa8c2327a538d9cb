// Clients that trickle or stall: the caps, the slow-reader and slow-body
// rules, descriptors running short, and serving going on meanwhile.
#include "app/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "core/files.hpp"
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
        // The readers' buffers fill at once, the server's side of each one
        // after: only then does it wait on them, and until one does a
        // newcomer at the cap is told 503 and nobody is evicted (on a busy
        // machine that can outlast the check above).
        const auto status_poll = [&] {
            return status_of(raw(srv.port(), "GET /api/status HTTP/1.0\r\n\r\n", false, std::chrono::seconds(10)));
        };
        ASSERT_TRUE(plinvar::testing::wait_until([&] { return status_poll() == 200; }, std::chrono::seconds(20),
                                                 std::chrono::milliseconds(50)))
            << "no stalled reader made room";
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(status_poll(), 200) << "poll " << i;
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
    o.body_min_rate = 0;  // no upload counts as trickling: none gives way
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

namespace {

// A desktop's low soft limit of open files.
constexpr rlim_t LOW_FILES = 256;

// The program's start raises a low soft limit to the hard one.
void expect_start_raises_the_soft_limit(const rlimit& was) {
    if (was.rlim_max == RLIM_INFINITY) return;
    rlimit low = was;
    low.rlim_cur = LOW_FILES;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(server::raise_descriptor_limit(), was.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &was);
}

// The page, the icon and a download to ask for.
void put_page_icon_and_download(const TempDir& prog) {
    put_file(prog / "demo/app.html", "<html>");
    put_file(prog / "icon512.png", "png");
    put_file(prog / "empty.txt", "");
    stand_in_routes();
}

// The forked server's side: it starts under the low limit, tells its port and
// caps through `ready`, and serves short of descriptors until it is killed.
[[noreturn]] void serve_short_of_descriptors(const fs::path& prog, const rlimit& was, const int ready[2]) {
    try {
        ::close(ready[0]);
        rlimit low = was;
        low.rlim_cur = LOW_FILES;
        ::setrlimit(RLIMIT_NOFILE, &low);
        server::Options o;
        o.program_folder = prog;
        o.send_grace = std::chrono::seconds(300);  // the readers hold on
        server::Server srv(0, o);
        const unsigned msg[3] = {srv.port(), static_cast<unsigned>(srv.context().opts.max_connections),
                                 static_cast<unsigned>(srv.context().opts.max_per_peer)};
        low.rlim_cur = LOW_FILES / 2;  // short of descriptors well before the caps
        ::setrlimit(RLIMIT_NOFILE, &low);
        if (::write(ready[1], msg, sizeof msg) != sizeof msg) ::_exit(3);
        srv.run();
    } catch (...) {
        ::_exit(4);
    }
    ::_exit(0);
}

// The server in a child process, so its descriptor limit can be lowered
// under it.
struct ForkedServer {
    pid_t child = -1;
    unsigned short port = 0;
    std::size_t caps = 0;  // connections in all
    unsigned per_peer = 0;

    void start(const fs::path& prog, const rlimit& was) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        std::fflush(nullptr);
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) serve_short_of_descriptors(prog, was, ready);
        ::close(ready[1]);
        unsigned msg[3] = {};
        ASSERT_EQ(::read(ready[0], msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
        ::close(ready[0]);
        port = static_cast<unsigned short>(msg[0]);
        caps = msg[1];
        per_peer = msg[2];
    }

    std::set<int> open_fds() const {
        std::set<int> fds;
        std::error_code ec;
        for (fs::directory_iterator it("/proc/" + std::to_string(child) + "/fd", ec), end; !ec && it != end;
             it.increment(ec))
            fds.insert(std::stoi(it->path().filename().string()));
        return fds;
    }

    // Kills the server; it must have run until then.
    void stop() const {
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the server ran until it was stopped (exit " << WEXITSTATUS(status) << ")";
    }
};

// Slow readers up to the caps, once each has something to read (the start of
// the file, a 503, or the end).
std::vector<int> readers_up_to_the_caps(const ForkedServer& srv) {
    std::vector<int> readers;
    for (std::size_t i = 0; i < srv.caps; ++i) readers.push_back(stalled_reader(srv.port, "/big"));
    EXPECT_TRUE(plinvar::testing::wait_until(
        [&] { return std::ranges::all_of(readers, [](int fd) { return answered(fd, std::chrono::milliseconds(0)); }); },
        std::chrono::seconds(20)));
    return readers;
}

// How many readers a shortage at accept evicted, and so how much room the
// rest leave, turns on thread timing. So before each request the server is
// left two descriptors: room for the request's socket and folder, not its
// file. A new descriptor takes the lowest free number and the limit bounds
// that number, so the limit goes to the third free one. It first waits for
// what the last answer (or an evicted reader) held to be given back.
struct LeaveTwoDescriptors {
    const ForkedServer& srv;
    const std::size_t held = srv.open_fds().size();

    void operator()() const {
        EXPECT_TRUE(plinvar::testing::wait_until([&] { return srv.open_fds().size() <= held; }))
            << "the server still holds " << srv.open_fds().size() << " descriptors, not " << held;
        const auto fds = srv.open_fds();
        int third = 0;
        for (int free = 0;; ++third)
            if (!fds.contains(third) && ++free == 3) break;
        rlimit now{};
        ASSERT_EQ(::prlimit(srv.child, RLIMIT_NOFILE, nullptr, &now), 0);
        now.rlim_cur = static_cast<rlim_t>(third);
        ASSERT_EQ(::prlimit(srv.child, RLIMIT_NOFILE, &now, nullptr), 0);
    }
};

// One request short of descriptors: served or busy, never anything else.
// True when it was busy.
bool busy_never_missing(unsigned short port, const char* target) {
    const int code =
        status_of(raw(port, std::string("GET ") + target + " HTTP/1.0\r\n\r\n", false, std::chrono::seconds(10)));
    EXPECT_TRUE(code == 200 || code == 503) << target << " answered " << code;
    return code == 503;
}

// Rounds of the page, the icon and a download, each with two descriptors
// left; how many were answered busy.
int busy_answers_short_of_descriptors(const ForkedServer& srv) {
    const LeaveTwoDescriptors leave_two{srv};
    int busy = 0;
    for (int round = 0; round < 10; ++round)
        for (const char* target : {"/", "/icon512.png", "/api/output?name=empty.txt&dl=1"}) {
            leave_two();
            busy += busy_never_missing(srv.port, target);
        }
    return busy;
}

// With the readers gone the page is served again.
void expect_the_page_served_again(unsigned short port) {
    EXPECT_TRUE(plinvar::testing::wait_until(
        [&] { return status_of(raw(port, "GET / HTTP/1.0\r\n\r\n", false, std::chrono::seconds(10))) == 200; },
        std::chrono::seconds(20), std::chrono::milliseconds(100)));
}

}  // namespace

// Under a desktop's low soft limit of open files, the caps fit within it;
// and when the server runs short of descriptors anyway (the limit lowered
// again under it), slow readers up to the caps leave the page, the icon and
// downloads answered 200 or 503, never "not found", and serving goes on.
TEST(Server, ShortOfDescriptorsThePageIsBusyNeverMissing) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a forked server cannot start threads under ThreadSanitizer";
#endif
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks probe memory through a pipe: with the
    // descriptors gone they call a sound exception object broken and halt.
    GTEST_SKIP() << "the sanitizer's own checks need the descriptors the test takes away";
#endif
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    if (was.rlim_max < LOW_FILES) GTEST_SKIP() << "hard limit below " << LOW_FILES;
    ASSERT_NO_FATAL_FAILURE(expect_start_raises_the_soft_limit(was));
    TempDir prog("prog");
    put_page_icon_and_download(prog);
    BigFile big(prog.path());
    ForkedServer srv;
    ASSERT_NO_FATAL_FAILURE(srv.start(prog.path(), was));
    EXPECT_LE(srv.caps * 2 + 64, LOW_FILES) << "two descriptors a connection fit under the limit";
    EXPECT_LE(srv.per_peer, srv.caps);

    const std::vector<int> readers = readers_up_to_the_caps(srv);
    const int busy = busy_answers_short_of_descriptors(srv);
    EXPECT_GT(busy, 0) << "every request was served: the server was never short of descriptors";
    for (int fd : readers) ::close(fd);
    expect_the_page_served_again(srv.port);
    srv.stop();
    server::clear_routes();
}
