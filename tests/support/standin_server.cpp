/*
 * Plays a web service over real sockets: one thread accepts connections and gives each one it
 * keeps a worker thread, which reads a single request, logs it, sends the chosen reply and closes.
 * Replies come from the script first, then the handler, then the fallback. The script, the log,
 * the thread list, the open descriptors and the stop flag are shared between threads and guarded
 * by mu_. Shutdown sets the flag, wakes whatever may be blocked, then joins the acceptor before
 * the workers.
 */
#include "support/standin_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <stdexcept>

#include "core/text.hpp"

namespace plinvar::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

Reply json_reply(const json::Value& body, int status) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = json::to_line(body);
    return r;
}

Reply text_reply(std::string body, int status, std::string content_type) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(content_type)}};
    r.body = std::move(body);
    return r;
}

std::string Recorded::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (text::iequals(k, name)) return v;
    return {};
}

bool Recorded::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return text::iequals(h.first, name); });
}

json::Value Recorded::json() const { return json::parse(body); }

struct StandinServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
};

StandinServer::StandinServer() : impl_(std::make_unique<Impl>()) {
    fallback_ = text_reply("stand-in server: no scripted reply left", 500);
    // Port 0 lets the system pick a free port, which is read back after the bind. Listening starts
    // before the thread does, so a client may connect as soon as the constructor returns.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    acceptor_ = std::thread([this] { accept_loop(); });
}

StandinServer::~StandinServer() { stop(); }

std::string StandinServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StandinServer::push(Reply reply) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(reply));
}

void StandinServer::set_handler(std::function<Reply(const Recorded&)> handler) {
    std::lock_guard lk(mu_);
    handler_ = std::move(handler);
}

void StandinServer::set_fallback(Reply reply) {
    std::lock_guard lk(mu_);
    fallback_ = std::move(reply);
}

std::vector<Recorded> StandinServer::requests() const {
    std::lock_guard lk(mu_);
    return log_;
}

size_t StandinServer::request_count() const {
    std::lock_guard lk(mu_);
    return log_.size();
}

Recorded StandinServer::last() const {
    std::lock_guard lk(mu_);
    if (log_.empty()) throw std::logic_error("stand-in server received no request");
    return log_.back();
}

// A second call returns at once, so an explicit stop followed by the destructor is fine. The flag
// is set under the lock that accept_loop also takes: a connection is either registered before it
// and shut down here, or turned away after it.
void StandinServer::stop() {
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        stopping_ = true;
        // Unblock workers stuck reading from a client that went quiet.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Ends the pauses in wait_or_stop, so a reply with a long delay does not hold up the joins.
    cv_.notify_all();
    // Wake the blocking accept with a connection of our own.
    try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    } catch (...) {
    }
    if (acceptor_.joinable()) acceptor_.join();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    // The threads are joined without the lock, because serve() takes it once more on its way out
    // and would otherwise deadlock. The acceptor is already joined, so no new worker can appear
    // after the swap.
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(mu_);
        workers.swap(workers_);
    }
    for (auto& w : workers)
        if (w.joinable()) w.join();
}

void StandinServer::accept_loop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket sock(impl_->io);
        impl_->acceptor.accept(sock, ec);
        // Held from the check of the flag until the worker is listed, so stop() never misses a
        // descriptor or a thread.
        std::lock_guard lk(mu_);
        if (stopping_) return;
        if (ec) continue;
        // The plain descriptor leaves this io_context, and the worker wraps it in a socket with a
        // context of its own.
        int fd = sock.release(ec);
        if (ec) continue;
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

// True when the whole time has passed, false when the server is stopping. The predicate covers
// both a spurious wake-up and a stop that came before the wait.
bool StandinServer::wait_or_stop(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, d, [this] { return stopping_; });
}

// The request is logged before the reply is chosen, so a test sees it even when the connection is
// then dropped.
Reply StandinServer::next_reply(const Recorded& rec) {
    std::function<Reply(const Recorded&)> handler;
    {
        std::lock_guard lk(mu_);
        log_.push_back(rec);
        if (!script_.empty()) {
            Reply r = std::move(script_.front());
            script_.pop_front();
            return r;
        }
        if (!handler_) return fallback_;
        // Copied so that it runs without the lock: a handler may call push() or requests() on this
        // server, and several workers may be inside it at once.
        handler = handler_;
    }
    return handler(rec);
}

void StandinServer::serve(int fd) {
    asio::io_context io;
    tcp::socket sock(io);
    boost::system::error_code ec;
    sock.assign(tcp::v4(), fd, ec);
    try {
        beast::flat_buffer buf;
        bhttp::request_parser<bhttp::string_body> parser;
        // A parser rather than a plain request, so that the limits can be raised for large
        // uploads: 256 MiB of body and 1 MiB of headers.
        parser.body_limit(256u << 20);
        parser.header_limit(1u << 20);
        bhttp::read(sock, buf, parser);
        auto& req = parser.get();

        Recorded rec;
        rec.method = std::string(req.method_string());
        std::string target(req.target());
        auto q = target.find('?');
        rec.path = target.substr(0, q);
        if (q != std::string::npos) rec.query = target.substr(q + 1);
        for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        rec.body = req.body();

        Reply reply = next_reply(rec);
        if (reply.delay.count() > 0 && !wait_or_stop(reply.delay)) throw std::runtime_error("stopping");
        if (reply.drop == Reply::Drop::before_answer) throw std::runtime_error("dropped");

        if (reply.drop == Reply::Drop::mid_answer) {
            // The promised length is always more than what is sent: a 10-byte body announces 110
            // bytes and delivers 5, so the client sees the answer cut short.
            std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                               " X\r\nContent-Length: " + std::to_string(reply.body.size() + 100) +
                               "\r\nConnection: close\r\n\r\n" + reply.body.substr(0, reply.body.size() / 2);
            asio::write(sock, asio::buffer(head));
            throw std::runtime_error("dropped");
        }

        if (reply.pace.count() > 0) {
            std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
            for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
            asio::write(sock, asio::buffer(head));
            size_t n = static_cast<size_t>(std::max(1, reply.pieces));
            // Rounded up so that no more than `pieces` parts are sent: 10 bytes in 4 pieces gives
            // steps of 3, sent as 3, 3, 3 and 1. The minimum of 1 keeps the step from being zero
            // for an empty body.
            size_t step = std::max<size_t>(1, (reply.body.size() + n - 1) / n);
            for (size_t at = 0; at < reply.body.size(); at += step) {
                if (!wait_or_stop(reply.pace)) throw std::runtime_error("stopping");
                asio::write(sock, asio::buffer(reply.body.data() + at, std::min(step, reply.body.size() - at)));
            }
        } else {
            bhttp::response<bhttp::string_body> res;
            res.version(11);
            res.result(static_cast<unsigned>(reply.status));
            for (const auto& [k, v] : reply.headers) res.insert(k, v);
            res.keep_alive(false);
            res.body() = std::move(reply.body);
            if (reply.chunked)
                res.chunked(true);
            else
                res.prepare_payload();
            bhttp::write(sock, res);
        }
    } catch (...) {
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
    // The descriptor leaves the list and is closed under one lock. Otherwise stop() could shut
    // down a number the system had already given to another file or socket.
    std::lock_guard lk(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    sock.close(ec);
}

}  // namespace plinvar::testing
