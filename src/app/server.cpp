#include "app/server.hpp"

#include "app/server_detail.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>

#include "app/job.hpp"
#include "core/console.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/num.hpp"
#include "core/proc.hpp"
#include "core/progress.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "core/version.hpp"

namespace plinvar::server {

namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

// ---- one request ----

// The routes read Content-Length themselves (a sign, blanks, a refusal of
// their own), so the HTTP parser never sees it: every Content-Length line of
// the head is renamed. Returns the first value.
constexpr std::string_view HIDDEN_LENGTH = "X-Zorv-Hidden-Length";

std::optional<std::string> hide_length(std::string& buf, std::size_t head_end) {
    std::optional<std::string> first;
    std::size_t pos = buf.find("\r\n");
    while (pos != std::string::npos && pos < head_end) {
        const std::size_t line = pos + 2;
        const std::size_t eol = buf.find("\r\n", line);
        const std::size_t colon = buf.find(':', line);
        if (colon != std::string::npos && colon < eol &&
            text::iequals(std::string_view(buf).substr(line, colon - line), "Content-Length")) {
            if (!first) first = text::strip(std::string_view(buf).substr(colon + 1, eol - colon - 1));
            buf.replace(line, colon - line, HIDDEN_LENGTH);
            head_end = buf.find("\r\n\r\n", line);
            pos = buf.find("\r\n", line);
            continue;
        }
        pos = eol;
    }
    return first;
}

bool client_gone(const std::system_error& e) {
    const int v = e.code().value();
    return e.code().category() == std::generic_category() &&
           (v == ECONNRESET || v == ECONNABORTED || v == EPIPE || v == ETIMEDOUT || v == ENOTCONN);
}

void report_error(const std::string& peer, const std::string& what) {
    console::print_err(
        "----------------------------------------\n"
        "Exception occurred during processing of request from " +
        peer + "\n" + what + "\n----------------------------------------");
}

}  // namespace

// ---- the server ----

struct Server::State {
    Context ctx;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    int wake = -1;
    // Held to be given up when accept finds no descriptor: the newcomer is
    // then taken, told 503 and closed, instead of waiting in the queue while
    // the accept loop spins.
    int spare = -1;
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::size_t> per_peer;  // open connections by peer address
    std::list<Mark> conns;                        // every open connection
    Gauges gauges;
    bool running = false;
    bool stop = false;

    ~State() {
        if (wake >= 0) ::close(wake);
        if (spare >= 0) ::close(spare);
    }
};

namespace {

// A connection's place among the open ones, and its counts: given up when
// the connection ends, always before its socket closes.
class Registration {
public:
    Registration(Server::State& st, std::list<Mark>::iterator it) : st_(st), it_(it) {}
    ~Registration() {
        std::lock_guard lock(st_.mu);
        if (--st_.per_peer[it_->peer] == 0) st_.per_peer.erase(it_->peer);
        st_.conns.erase(it_);
        st_.cv.notify_all();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    Server::State& st_;
    std::list<Mark>::iterator it_;
};

// Reads the request head within the head time-out and size limit and parses
// it; nothing when the client closed first or the head was refused (then
// answered here).
std::optional<Request> read_request(Connection& conn, const Context& ctx) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(ctx.opts.head_limit));
    parser.eager(false);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // bodies are read by the routes themselves
    const auto deadline = Clock::now() + ctx.opts.head_timeout;
    std::string buf;
    std::vector<char> chunk(4096);
    boost::beast::error_code ec;
    bool whole_head = false;
    std::optional<std::string> length;
    while (!parser.is_header_done()) {
        const auto n = conn.read_some(chunk.data(), chunk.size(), deadline);
        if (n == 0) return std::nullopt;  // closed before a whole head
        buf.append(chunk.data(), n);
        if (!whole_head) {
            const auto end = buf.find("\r\n\r\n");
            if (end == std::string::npos && buf.size() <= ctx.opts.head_limit) continue;
            if (end != std::string::npos) length = hide_length(buf, end);
            whole_head = true;
        }
        for (;;) {
            const auto used = parser.put(asio::buffer(buf.data(), buf.size()), ec);
            buf.erase(0, used);
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (ec || parser.is_header_done() || used == 0) break;
        }
        if (ec) {
            const Request none;
            Exchange early(none, conn, ctx);
            if (ec == http::error::header_limit)
                early.json(json::Value{{"error", "request head too large"}}, 431);
            else
                early.json(json::Value{{"error", "bad request"}}, 400);
            return std::nullopt;
        }
    }
    conn.leftover = std::move(buf);
    const auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg)
        if (!text::iequals(std::string_view(f.name_string().data(), f.name_string().size()), HIDDEN_LENGTH))
            req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (length) req.headers.emplace_back("Content-Length", *length);
    auto [path, query] = split_target(req.target);
    req.path = std::move(path);
    req.query = std::move(query);
    req.params = parse_query(req.query);
    return req;
}

// Only one Host, and that one naming this server; refused here otherwise.
bool host_admitted(Exchange& ex) {
    std::size_t hosts = 0;
    for (const auto& [name, value] : ex.req.headers) hosts += text::iequals(name, "Host");
    if (hosts > 1) {
        ex.json(json::Value{{"error", "bad request"}}, 400);
        return false;
    }
    if (!host_ok(ex.req, ex.ctx.port)) {
        ex.json(json::Value{{"error", "bad host"}}, 403);
        return false;
    }
    return true;
}

// The route's answer; when no descriptor could be had, a 503 that says so
// (never "not found") unless the answer had begun.
void dispatch_or_busy(Exchange& ex) {
    try {
        dispatch(ex);
        return;
    } catch (const OutOfDescriptors&) {
        if (ex.answered()) throw;
    } catch (const std::system_error& e) {
        const bool short_of =
            e.code() == std::errc::too_many_files_open || e.code() == std::errc::too_many_files_open_in_system;
        if (ex.answered() || !short_of) throw;
    }
    ex.json(json::Value{{"error", std::string(NO_DESCRIPTORS_TEXT)}}, 503);
}

// One connection, one request: read the head, admit the host, dispatch.
// An error that leaves a route ends the connection; only errors other than
// a client going away are reported.
void serve_connection(const std::shared_ptr<Server::State>& st, int fd, const std::string& peer,
                      std::list<Mark>::iterator mark) {
    const Context& ctx = st->ctx;
    // A request's work (a material check, a listing) is not the running
    // job's: it must not move the job's figure nor stand on its stall list.
    const progress::OffFigure aside;
    Connection conn(fd, ctx.opts, &st->gauges, &*mark);
    Registration registration(*st, mark);  // ends before the socket closes
    try {
        const auto req = read_request(conn, ctx);
        if (!req) return;
        Exchange ex(*req, conn, ctx);
        if (!host_admitted(ex)) return;
        dispatch_or_busy(ex);
    } catch (const std::system_error& e) {
        if (!client_gone(e)) report_error(peer, job::error_text(std::current_exception()));
    } catch (...) {
        report_error(peer, job::error_text(std::current_exception()));
    }
}

// A short 503 without reading the request; the socket's empty send buffer
// takes it at once, and nothing here waits on the client.
void turn_away(const Context& ctx, int fd) {
    try {
        Options quick = ctx.opts;
        quick.io_timeout = std::chrono::milliseconds(100);
        Connection conn(fd, quick, nullptr, nullptr);
        const Request none;
        Exchange ex(none, conn, ctx);
        ex.json(json::Value{{"error", "连接太多了，等一会儿再试"}}, 503);
        ::shutdown(fd, SHUT_WR);
    } catch (const std::exception&) {
    }
}

// A connection admitted but never served gives its place back.
void forget(Server::State& st, std::list<Mark>::iterator mark) {
    std::lock_guard lock(st.mu);
    if (--st.per_peer[mark->peer] == 0) st.per_peer.erase(mark->peer);
    st.conns.erase(mark);
    st.cv.notify_all();
}

// At a cap, the connection that has waited longest on its client without
// progress (of `peer` when only that peer is at its cap) is shut down to make
// room. False when every connection is busy on the server's side.
bool evict_one(Server::State& st, const std::string& peer, bool peer_only) {
    Mark* victim = nullptr;
    long long since = std::numeric_limits<long long>::max();
    for (auto& m : st.conns) {
        if (m.evicted || (peer_only && m.peer != peer)) continue;
        const long long w = m.waiting.load();
        if (w != 0 && w < since) {
            since = w;
            victim = &m;
        }
    }
    if (!victim) return false;
    victim->evicted = true;
    ::shutdown(victim->fd, SHUT_RDWR);
    return true;
}

// With no descriptor left for accept: the connection that has waited
// longest on its client makes room, as at the caps, and the newcomer is
// accepted on the next turn; with none to evict, the spare descriptor makes
// room for the newcomer, which is told 503 and closed at once.
void no_descriptor_for_accept(Server::State& st) {
    bool evicted = false;
    {
        std::lock_guard lock(st.mu);
        evicted = evict_one(st, {}, false);
    }
    if (evicted) {
        ::poll(nullptr, 0, 5);  // the evicted connection closes its descriptors
        return;
    }
    if (st.spare >= 0) {
        ::close(st.spare);
        st.spare = -1;
    }
    const int fd = ::accept4(st.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) turn_away(st.ctx, fd);
    st.spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Still none (the whole system is short): wait a moment rather than spin.
    if (fd < 0) ::poll(nullptr, 0, 10);
}

// Each open connection may hold two descriptors (its socket and the file it
// sends): the caps are kept within the soft limit of open files, leaving
// room for the rest of the program (tools' pipes, the log, heavy work).
void fit_caps(Options& o) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
    const auto limit = static_cast<std::size_t>(rl.rlim_cur);
    const std::size_t reserve = std::max<std::size_t>(64, limit / 8);
    const std::size_t room = limit > reserve + 16 ? (limit - reserve) / 2 : 8;
    if (o.max_connections <= room) return;
    o.max_per_peer = std::clamp<std::size_t>(o.max_per_peer * room / o.max_connections, 1, room);
    o.max_connections = room;
}

}  // namespace

std::size_t raise_descriptor_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit want = rl;
        // An unlimited hard limit still stops at the kernel's own ceiling.
        if (want.rlim_max == RLIM_INFINITY)
            want.rlim_cur = 1 << 20;
        else
            want.rlim_cur = want.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
    }
    return rl.rlim_cur == RLIM_INFINITY ? std::size_t(-1) : static_cast<std::size_t>(rl.rlim_cur);
}

Server::Server(unsigned short port, Options opts) : st_(std::make_shared<State>()) {
    ensure_default_routes();
    Context& c = st_->ctx;
    c.opts = std::move(opts);
    fit_caps(c.opts);
    if (c.opts.program_folder.empty()) c.opts.program_folder = proc::bundle_root();
    const auto& ws = c.opts.workspace;
    c.root = pin(ws.root(), files::real_absolute(ws.root()));
    const fs::path root_real = c.root.real;
    c.input = pin(ws.input(), root_real);
    c.dub_input = pin(ws.dub_input(), root_real);
    c.templates = pin(ws.templates(), root_real);
    c.output = pin(ws.output(), root_real);
    c.work = pin(ws.work(), root_real);
    c.program = pin(c.opts.program_folder, files::real_absolute(c.opts.program_folder));
    c.voice_previews = pin(c.opts.program_folder / "voice_previews", c.program.real);
    c.icon_file = regular_at(c.program, "app.ico") ? "app.ico" : "packaging/app.ico";
    c.icon_png = regular_at(c.program, "icon512.png") ? "icon512.png" : "packaging/icon512.png";

    auto& acc = st_->acceptor;
    const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    boost::system::error_code bec;
    auto check = [&](const char* what) {
        if (bec) throw std::system_error(bec.value(), std::generic_category(), what);
    };
    acc.open(ep.protocol(), bec);
    check("socket");
    // On Linux this only allows binding over connections in TIME_WAIT; a live
    // listener still holds the port alone. SO_REUSEPORT is never set.
    acc.set_option(asio::socket_base::reuse_address(true), bec);
    check("setsockopt");
    acc.bind(ep, bec);
    check("bind");
    acc.listen(asio::socket_base::max_listen_connections, bec);
    check("listen");
    c.port = acc.local_endpoint().port();
    st_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st_->wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    st_->spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Server::~Server() {
    shutdown();
    boost::system::error_code ec;
    st_->acceptor.close(ec);
}

unsigned short Server::port() const { return st_->ctx.port; }
const Context& Server::context() const { return st_->ctx; }

void Server::run() {
    auto st = st_;
    {
        std::lock_guard lock(st->mu);
        if (st->stop) return;
        st->running = true;
    }
    const int lfd = st->acceptor.native_handle();
    for (;;) {
        {
            std::lock_guard lock(st->mu);
            if (st->stop) break;
        }
        pollfd p[2] = {{lfd, POLLIN, 0}, {st->wake, POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (p[1].revents) {
            std::lock_guard lock(st->mu);
            if (st->stop) break;
            continue;
        }
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        const int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0 && out_of_descriptors(errno)) no_descriptor_for_accept(*st);
        if (fd < 0) continue;
        char ip[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
        const std::string peer = "('" + std::string(ip) + "', " + std::to_string(ntohs(addr.sin_port)) + ")";
        const std::string who = ip;
        std::list<Mark>::iterator mark;
        bool admitted = false;
        {
            // Accepting never pauses: at a cap a stalled connection makes
            // room, so a request that sends its head and reads its answer at
            // once, like the status poll, is always served.
            std::lock_guard lock(st->mu);
            const auto& o = st->ctx.opts;
            std::size_t of_peer = st->per_peer[who], all = st->conns.size();
            // A connection already evicted has given up its place.
            if (of_peer >= o.max_per_peer || all >= o.max_connections)
                for (const auto& m : st->conns)
                    if (m.evicted) {
                        --all;
                        of_peer -= m.peer == who;
                    }
            const bool peer_full = of_peer >= o.max_per_peer;
            const bool all_full = all >= o.max_connections;
            admitted = (!peer_full && !all_full) || evict_one(*st, who, peer_full);
            if (admitted) {
                ++st->per_peer[who];
                mark = st->conns.emplace(st->conns.end(), fd, who);
                mark->waiting = ticks(Clock::now());  // its head is awaited
            } else if (st->per_peer[who] == 0) {
                st->per_peer.erase(who);
            }
        }
        if (!admitted) {
            turn_away(st->ctx, fd);
            continue;
        }
        try {
            task::detach([st, fd, peer, mark] { serve_connection(st, fd, peer, mark); });
        } catch (const task::StartError&) {
            // No thread to be had: the newcomer is told so, and the loop goes on.
            forget(*st, mark);
            turn_away(st->ctx, fd);
        }
    }
    std::lock_guard lock(st->mu);
    st->running = false;
    st->cv.notify_all();
}

void Server::shutdown() {
    auto st = st_;
    std::unique_lock lock(st->mu);
    st->stop = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(st->wake, &one, sizeof one);
    st->cv.notify_all();
    st->cv.wait(lock, [&] { return !st->running; });
}

}  // namespace plinvar::server
