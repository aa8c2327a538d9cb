// GET /api/status polled at 200 requests a second while a stand-in batch
// keeps logging into an already long log. Prints the latency percentiles of
// the poll (aim: p99 well under 5 ms).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/job.hpp"
#include "app/routes.hpp"
#include "app/server.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
using Clock = std::chrono::steady_clock;

namespace {

// Sends one request over a new connection and returns the number of bytes received, headers
// included, or 0 when the connection fails. It relies on the server closing the connection after
// its answer, as that is what ends the read loop.
std::size_t fetch(unsigned short port, const std::string& req) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::size_t got = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means the server has closed the connection, a negative value an error; both end the
        // reading.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got;
}

// Takes its own copy to sort, so the caller's order stays. The position is rounded down: for 1000
// values p99 is 0.99 * 999 = 989.01, so index 989. The list must not be empty, because size() - 1
// would wrap round.
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1));
    return v[i];
}

}  // namespace

int main() {
    testing::TempDir root{"bench-status"};
    routes::install();
    server::Options o;
    o.program_folder = root.path();
    o.workspace = layout::Workspace(root.path());
    // Port 0 lets the system pick a free port; the requests ask srv.port() for the one it got.
    server::Server srv(0, o);
    std::thread loop([&] { srv.run(); });
    // The batch's lines stay off the console while it runs.
    std::fflush(stdout);
    // Keeps the real standard output, so that it can be put back before the results are printed.
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);

    // The stand-in batch: 5000 lines already, then 50 lines a second.
    job::JOB.claim("run");
    job::JOB.begin(std::nullopt, false);
    for (int i = 0; i < 5000; ++i) job::JOB.say("  ② 第", i, "个镜头：切分、测光、抖动、黑场 —— 可用");
    std::atomic<bool> stop{false};
    std::thread batch([&] {
        int i = 0;
        // Logs from its own thread while the server answers, so the polls meet a log that is still
        // growing.
        while (!stop) {
            job::JOB.say("  ③ 变体", i++, "渲染中 · 片段 3/7");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    const std::string req = "GET /api/status HTTP/1.0\r\n\r\n";
    std::vector<double> ms;
    std::size_t bytes = 0;
    const auto period = std::chrono::microseconds(5000);  // 200 a second
    // Due times advance by a fixed step, not from the end of the last answer. If a poll due at 0
    // ms takes 8 ms, the next, due at 5, starts at 8 and the third is back on time at 10.
    auto next = Clock::now();
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::sleep_until(next);
        next += period;
        const auto t0 = Clock::now();
        bytes = fetch(srv.port(), req);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // The route's own work, without the connection: the status text.
    std::vector<double> build_ms;
    for (int i = 0; i < 200; ++i) {
        const auto t0 = Clock::now();
        const std::string text = job::JOB.status_text(server::code_stale());
        build_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (text.empty()) std::abort();
    }
    // An empty server's round trip, for comparison: a 404 answer.
    std::vector<double> base_ms;
    // The batch is still logging here, so these round trips run under the same load as the polls.
    for (int i = 0; i < 200; ++i) {
        const auto t0 = Clock::now();
        fetch(srv.port(), "GET /nothing HTTP/1.0\r\n\r\n");
        base_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // The batch ends first, so the log no longer grows when its lines are counted. The server must
    // be told to shut down before the join, which waits for run() to return.
    stop = true;
    batch.join();
    srv.shutdown();
    loop.join();
    ::dup2(saved, 1);
    std::printf("status poll at 200/s, log of %zu lines (%zu bytes per answer), %zu polls\n", job::JOB.lines().size(),
                bytes, ms.size());
    std::printf("  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", pct(ms, 50), pct(ms, 99), pct(ms, 100));
    std::printf("  status text alone: p50 %.3f ms  p99 %.3f ms\n", pct(build_ms, 50), pct(build_ms, 99));
    std::printf("  404 round trip:    p50 %.3f ms  p99 %.3f ms\n", pct(base_ms, 50), pct(base_ms, 99));
    std::fflush(stdout);
    // Ends the process without running destructors or flushing the output buffers, which is why
    // the fflush above has to come first.
    std::_Exit(0);
}
