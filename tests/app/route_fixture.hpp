#pragma once
// A real server on an ephemeral port with this module's routes, a temporary
// workspace and program folder, raw-socket requests, and job bodies that
// record their calls and can be held running.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/job.hpp"
#include "app/routes.hpp"
#include "app/server.hpp"
#include "core/json.hpp"
#include "support/gate.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_limit.hpp"

namespace plinvar::testing {

namespace rt {

namespace fs = std::filesystem;
using plinvar::testing::put_file;

// A connection to the server; with `rcvbuf`, one whose receive buffer is that
// small (set before connecting, so the window is small from the start).
inline int connect_to(unsigned short port, int rcvbuf = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the bytes, then reads until the server closes ("" when it closed
// without an answer); with a limit, a read that waits longer gives up.
inline std::string raw(unsigned short port, const std::string& request, bool half_close = false,
                       std::chrono::milliseconds limit = {}) {
    const int fd = connect_to(port);
    if (fd < 0) return "<refused>";
    if (limit.count() > 0) {
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

inline std::string body_of(const std::string& answer) {
    const auto p = answer.find("\r\n\r\n");
    return p == std::string::npos ? "" : answer.substr(p + 4);
}
inline int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }
inline std::string header_of(const std::string& answer, const std::string& name) {
    const auto end = answer.find("\r\n\r\n");
    const std::string key = "\r\n" + name + ": ";
    const auto p = answer.find(key);
    if (p == std::string::npos || p > end) return "";
    const auto e = answer.find("\r\n", p + key.size());
    return answer.substr(p + key.size(), e - p - key.size());
}

// One recorded call of a job body.
struct Call {
    std::string kind;
    std::vector<fs::path> folders;
    json::Value opts;
};

// Job bodies that record their calls; while `hold` is set they stay running
// until release().
class Recorder {
public:
    routes::JobBodies bodies() {
        routes::JobBodies b;
        b.run = [this](const fs::path& m, const fs::path& w, const json::Value& o, const fs::path& out,
                       const fs::path& t) {
            body("run", {m, w, out, t}, o);
        };
        b.analyze = [this](const fs::path& m, const fs::path& w, const json::Value& o) { body("analyze", {m, w}, o); };
        b.dub = [this](const fs::path& m, const fs::path& w, const json::Value& o, const fs::path& out) {
            body("dub", {m, w, out}, o);
        };
        b.scan = [this](const fs::path& r, const json::Value& o) { body("scan", {r}, o); };
        b.refs = [this](const fs::path& f, const json::Value& o) { body("refs", {f}, o); };
        return b;
    }
    void hold() { gate_.hold(); }
    void release() { gate_.release(); }
    std::vector<Call> calls() {
        std::lock_guard l(mu_);
        return calls_;
    }

private:
    void body(const std::string& kind, std::vector<fs::path> folders, const json::Value& opts) {
        job::run_frame(job::JOB, job::Frame{.work = {}, .clear_analysis = false, .closing = "完成"}, [&] {
            job::JOB.say("开始", kind);
            {
                std::lock_guard l(mu_);
                calls_.push_back(Call{kind, std::move(folders), opts});
            }
            gate_.pass();
        });
    }
    std::mutex mu_;
    testing::Gate gate_;
    std::vector<Call> calls_;
};

// Waits until the job is no longer running (bounded, by the machine's load).
inline bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return plinvar::testing::wait_until([] { return job::JOB.state() != "running"; }, limit,
                                        std::chrono::milliseconds(2));
}

class RouteServer : public ::testing::Test {
protected:
    void SetUp() override {
        // A job an earlier test of this process left behind is ended here.
        wait_idle();
        job::JOB.reopen();
        job::JOB.reset();
        server::clear_routes();
        routes::install();
        routes::set_job_bodies(rec.bodies());
        routes::set_launcher({});
        ws.ensure();
        start();
    }
    void start() {
        server::Options o;
        o.program_folder = prog.path();
        o.workspace = ws;
        if (tune) tune(o);
        srv = std::make_unique<server::Server>(0, o);
        port = srv->port();
        loop = std::thread([this] { srv->run(); });
    }
    // A new start, which pins the folders as they are now.
    void restart() {
        srv->shutdown();
        loop.join();
        srv.reset();
        start();
    }
    void TearDown() override {
        rec.release();
        wait_idle();
        if (srv) srv->shutdown();
        if (loop.joinable()) loop.join();
        routes::set_job_bodies({});
        routes::set_launcher({});
        job::JOB.reopen();
        job::JOB.reset();
    }
    std::string get(const std::string& target, const std::string& extra = "") {
        return raw(port,
                   "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n");
    }
    std::string post(const std::string& target, const std::string& body = "", const std::string& headers = "") {
        return raw(port, "POST " + target + " HTTP/1.1\r\n" + headers +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    json::Value get_json(const std::string& target) { return json::parse(body_of(get(target))); }

    TempDir root{"ws"};
    TempDir prog{"prog"};
    layout::Workspace ws{root.path()};
    Recorder rec;
    std::function<void(server::Options&)> tune;  // set before SetUp to change the server's options
    std::unique_ptr<server::Server> srv;
    unsigned short port = 0;
    std::thread loop;
};

}  // namespace rt

}  // namespace plinvar::testing
