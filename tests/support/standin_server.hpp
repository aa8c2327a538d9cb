#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) that stands in for a
// web service in tests: it records every request and answers from a script.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace plinvar::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    enum class Drop {
        none,
        before_answer,  // read the request, then close without a word
        mid_answer,     // send the status line and half the body, then close
    };
    int status = 200;
    Headers headers;  // Content-Length is added by the server
    std::string body;
    std::chrono::milliseconds delay{0};  // wait this long before answering
    Drop drop = Drop::none;
    bool chunked = false;  // chunked transfer coding instead of Content-Length
    // > 0: the body goes out in `pieces` parts with this pause before each
    // (a slow but steady answer).
    std::chrono::milliseconds pace{0};
    int pieces = 4;
};

// Common replies.
Reply json_reply(const json::Value& body, int status = 200);
Reply text_reply(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");

struct Recorded {
    std::string method;
    std::string path;   // target up to "?"
    std::string query;  // after "?", without it; empty when none
    Headers headers;    // in arrival order
    std::string body;
    // First header of that name (case-insensitive); empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    json::Value json() const;  // body parsed; throws on bad JSON
};

class StandinServer {
public:
    StandinServer();
    ~StandinServer();
    StandinServer(const StandinServer&) = delete;
    StandinServer& operator=(const StandinServer&) = delete;

    unsigned short port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:PORT", no trailing slash

    // Scripted replies are used in order, one per request.
    void push(Reply reply);
    // When the script is empty: the handler, if any, else the fallback
    // (by default 500 with a note that the script ran out).
    void set_handler(std::function<Reply(const Recorded&)> handler);
    void set_fallback(Reply reply);

    std::vector<Recorded> requests() const;
    size_t request_count() const;
    Recorded last() const;  // throws when nothing was received

    // Stop listening now; later connections are refused. The destructor does it too.
    void stop();

private:
    void accept_loop();
    void serve(int fd);
    Reply next_reply(const Recorded& rec);
    bool wait_or_stop(std::chrono::milliseconds d);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::deque<Reply> script_;
    std::function<Reply(const Recorded&)> handler_;
    Reply fallback_;
    std::vector<Recorded> log_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace plinvar::testing
