#include "app/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <limits>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include "app/job.hpp"
#include "core/http.hpp"
#include "core/console.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "model/dist.hpp"

namespace plinvar::server {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---- connection I/O on the raw socket, every wait bounded ----

// Counts shared by the connections of one server.
struct Gauges {
    std::mutex mu;
    std::size_t bodies = 0;  // requests receiving a body now
};

class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() {
        if (body_slot_) {
            std::lock_guard lock(gauges->mu);
            --gauges->bodies;
        }
        ::close(fd_);
    }

    // One of the server's body slots for this request; false when all are taken.
    bool take_body_slot() {
        if (body_slot_ || !gauges) return true;
        std::lock_guard lock(gauges->mu);
        if (gauges->bodies >= max_bodies) return false;
        ++gauges->bodies;
        body_slot_ = true;
        return true;
    }

    // When the next body byte must have arrived: the average rate since the
    // body began may not fall below the minimum once the grace time is over.
    Clock::time_point body_deadline() {
        const auto now = Clock::now();
        if (!body_start_) body_start_ = now;
        auto due = *body_start_ + body_grace;
        if (body_min_rate > 0)
            due += std::chrono::milliseconds(static_cast<long long>(body_got * 1000 / body_min_rate));
        return std::min(due, now + io_timeout);
    }
    void body_arrived(std::size_t n) { body_got += n; }

    // Waits up to `limit` for bytes; throws ETIMEDOUT / the socket's error.
    std::size_t read_some(char* buf, std::size_t n, Clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) fail(ETIMEDOUT);
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) fail(errno);
            if (r == 0) continue;
            const ssize_t got = ::recv(fd_, buf, n, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got < 0) fail(errno);
            return static_cast<std::size_t>(got);
        }
    }

    void send_all(std::string_view data, std::chrono::milliseconds each) {
        while (!data.empty()) {
            pollfd p{fd_, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(each.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) fail(errno);
            if (r == 0) fail(ETIMEDOUT);
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) fail(errno);
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    std::string leftover;  // body bytes read together with the head
    std::chrono::milliseconds io_timeout{600000};
    std::chrono::milliseconds body_grace{20000};
    std::size_t body_min_rate = 0;
    Gauges* gauges = nullptr;
    std::size_t max_bodies = 0;

private:
    std::optional<Clock::time_point> body_start_;
    std::size_t body_got = 0;
    bool body_slot_ = false;

    [[noreturn]] static void fail(int err) { throw std::system_error(err, std::generic_category()); }
    int fd_;
};

// ---- small helpers ----

namespace {

std::string http_date() {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string reason(int code) {
    const auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(code)));
    return r.empty() ? std::string("Unknown") : std::string(r);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unquote_plus(std::string_view s) {
    std::string raw;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            raw.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            raw.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
            i += 2;
        } else {
            raw.push_back(c);
        }
    }
    return text::decode_lossy(raw);
}

}  // namespace

// ---- pure pieces ----

QueryMap parse_query(std::string_view query) {
    QueryMap out;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        start = end + 1;
        const auto eq = pair.find('=');
        if (pair.empty() || eq == std::string_view::npos || eq + 1 == pair.size()) continue;
        out[unquote_plus(pair.substr(0, eq))].push_back(unquote_plus(pair.substr(eq + 1)));
    }
    return out;
}

std::pair<std::string, std::string> split_target(std::string_view target) {
    std::string_view t = target;
    if (const auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
    std::string query;
    if (const auto q = t.find('?'); q != std::string_view::npos) {
        query = std::string(t.substr(q + 1));
        t = t.substr(0, q);
    }
    // Absolute form: "scheme://host/path".
    if (const auto sep = t.find("://"); sep != std::string_view::npos && t.substr(0, sep).find('/') == std::string_view::npos) {
        const auto slash = t.find('/', sep + 3);
        t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
    }
    return {std::string(t), query};
}

std::string plain_filename(std::string_view name) {
    std::string out;
    for (unsigned char c : name)
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') out.push_back(static_cast<char>(c));
    return out.empty() ? "video" : out;
}

std::string encoded_filename(std::string_view name) { return plinvar::http::escape(name); }

std::string mime_type(const fs::path& name) {
    static const std::map<std::string, std::string> table = {
        {".html", "text/html"},  {".htm", "text/html"},          {".js", "text/javascript"},
        {".css", "text/css"},    {".svg", "image/svg+xml"},      {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},                    {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"}, {".gif", "image/gif"},          {".webp", "image/webp"},
        {".mp3", "audio/mpeg"},  {".wav", "audio/x-wav"},        {".m4a", "audio/mp4"},
        {".mp4", "video/mp4"},   {".mov", "video/quicktime"},    {".webm", "video/webm"},
        {".json", "application/json"},                           {".txt", "text/plain"},
        {".xml", "text/xml"},    {".zip", "application/zip"},    {".pdf", "application/pdf"},
        {".csv", "text/csv"},    {".srt", "application/x-subrip"},
    };
    const std::string ext = text::lower(name.extension().string());
    const auto it = table.find(ext);
    return it == table.end() ? "application/octet-stream" : it->second;
}

std::string Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

bool Request::has_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return true;
    return false;
}

std::optional<std::string> Request::param(std::string_view key) const {
    const auto it = params.find(std::string(key));
    if (it == params.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

// ---- answers ----

Exchange::Exchange(const Request& r, Connection& conn, const Context& c) : req(r), ctx(c), conn_(conn) {}

void Exchange::begin(int code) {
    head_ = "HTTP/1.0 " + std::to_string(code) + " " + reason(code) + "\r\n";
    header("Server", std::string(SERVER_VERSION) + " Plinvar/" + version());
    header("Date", http_date());
}

void Exchange::header(std::string_view name, std::string_view value) {
    head_.append(name).append(": ").append(value).append("\r\n");
}

void Exchange::end_headers() {
    for (const auto& [name, value] : GUARD_HEADERS) header(name, value);
    head_ += "\r\n";
    conn_.send_all(head_, conn_.io_timeout);
    head_.clear();
}

void Exchange::write(std::string_view bytes) { conn_.send_all(bytes, conn_.io_timeout); }

void Exchange::json(const json::Value& obj, int code) {
    const std::string body = json::to_line(obj);  // before anything is sent
    begin(code);
    header("Content-Type", "application/json; charset=utf-8");
    header("Content-Length", std::to_string(body.size()));
    end_headers();
    write(body);
}

void Exchange::file(const fs::path& path, bool download) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        json(json::Value{{"error", "not found"}}, 404);
        return;
    }
    const std::string name = path.filename().string();
    const std::string ext = text::lower(path.extension().string());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "open " + path.string());
    begin(200);
    header("Content-Type", mime_type(path));
    if (ext == ".html" || ext == ".js" || ext == ".css") {
        header("Cache-Control", "no-store, must-revalidate");
        header("Pragma", "no-cache");
    }
    header("Content-Length", std::to_string(static_cast<long long>(st.st_size)));
    header("Accept-Ranges", "none");
    if (download)
        header("Content-Disposition",
               "attachment; filename=\"" + plain_filename(name) + "\"; filename*=UTF-8''" + encoded_filename(name));
    end_headers();
    std::vector<char> buf(1 << 20);
    for (;;) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = in.gcount();
        if (n <= 0) break;
        write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
}

std::string Exchange::read_body(std::size_t n) {
    std::string out;
    const std::size_t from_head = std::min(n, conn_.leftover.size());
    out = conn_.leftover.substr(0, from_head);
    conn_.leftover.erase(0, from_head);
    conn_.body_arrived(from_head);
    std::vector<char> buf(1 << 16);
    while (out.size() < n) {
        const auto got = conn_.read_some(buf.data(), std::min(buf.size(), n - out.size()), conn_.body_deadline());
        if (got == 0) break;
        conn_.body_arrived(got);
        out.append(buf.data(), got);
    }
    return out;
}

bool Exchange::take_body_slot() { return conn_.take_body_slot(); }

void Exchange::file_in(const fs::path& root, const fs::path& path, bool download) {
    const auto real = contained(root, path);
    if (!real) {
        json(json::Value{{"error", "not found"}}, 404);
        return;
    }
    file(*real, download);
}

std::optional<fs::path> contained(const fs::path& root, const fs::path& p) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) return std::nullopt;
    const fs::path real = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) return std::nullopt;
    auto b = base.begin();
    auto r = real.begin();
    for (; b != base.end(); ++b, ++r) {
        if (b->empty() && std::next(b) == base.end()) break;  // a trailing "/"
        if (r == real.end() || *b != *r) return std::nullopt;
    }
    for (; r != real.end(); ++r)
        if (!r->empty()) return real;
    return std::nullopt;
}

// ---- route tables ----

namespace {

struct Tables {
    std::mutex mu;
    std::map<std::string, Handler, std::less<>> get, post, put;
};
Tables& tables() {
    static Tables t;
    return t;
}

bool is_prefix_route(std::string_view p) { return p == "/brand/" || p == "/voice_sample/"; }

}  // namespace

void set_get(std::string_view path, Handler h) {
    std::lock_guard lock(tables().mu);
    tables().get[std::string(path)] = std::move(h);
}
void set_post(std::string_view path, Handler h) {
    std::lock_guard lock(tables().mu);
    tables().post[std::string(path)] = std::move(h);
}
void set_put(std::string_view path, Handler h) {
    std::lock_guard lock(tables().mu);
    tables().put[std::string(path)] = std::move(h);
}
void clear_routes() {
    std::lock_guard lock(tables().mu);
    tables().get.clear();
    tables().post.clear();
    tables().put.clear();
}

namespace {

Handler find_get(const std::string& path) {
    std::lock_guard lock(tables().mu);
    for (auto test : GET_ORDER) {
        const bool hit = is_prefix_route(test) ? path.rfind(test, 0) == 0
                                               : (path == test || (test == "/" && path == "/index.html"));
        if (!hit) continue;
        const auto it = tables().get.find(test);
        if (it != tables().get.end() && it->second) return it->second;
        return {};
    }
    return {};
}

Handler find_in(std::map<std::string, Handler, std::less<>>& table, const std::string& path) {
    std::lock_guard lock(tables().mu);
    const auto it = table.find(path);
    return it == table.end() ? Handler{} : it->second;
}

bool side_effect_get(std::string_view path) {
    for (auto p : SIDE_EFFECT_GETS)
        if (p == path) return true;
    return false;
}

// The page and its images.
void page_route(Exchange& ex) { ex.file_in(ex.ctx.opts.program_folder, ex.ctx.ui_dir / "app.html"); }

void brand_route(Exchange& ex) {
    const std::string name = ex.req.path.substr(std::string_view("/brand/").size());
    if (name != "logo.svg" && name != "logo--dark.svg") {
        ex.json(json::Value{{"error", "no"}}, 404);
        return;
    }
    const fs::path folder = ex.ctx.opts.program_folder;
    fs::path p = folder / "brand" / name;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) p = folder / "packaging" / "brand" / name;
    ex.file_in(folder, p);
}

// Routes every server has unless a route module registered its own: the page,
// its images, and a minimal environment answer that the single-instance probe
// of a second start recognises.
void ensure_default_routes() {
    std::lock_guard lock(tables().mu);
    auto& get = tables().get;
    auto def = [&](const char* path, Handler h) {
        if (!get.count(path) || !get[path]) get[path] = std::move(h);
    };
    def("/", page_route);
    def("/brand/", brand_route);
    def("/icon512.png", [](Exchange& ex) { ex.file_in(ex.ctx.opts.program_folder, ex.ctx.icon_png); });
    def("/favicon.ico", [](Exchange& ex) { ex.file_in(ex.ctx.opts.program_folder, ex.ctx.icon_file); });
    def("/api/env", [](Exchange& ex) {
        std::error_code ec;
        const fs::path root = fs::absolute(ex.ctx.opts.workspace.root(), ec);
        ex.json(json::Value{{"workspace", root.string()}});
    });
}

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
        if (colon != std::string::npos && colon < eol && iequals(std::string_view(buf).substr(line, colon - line), "Content-Length")) {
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
           (v == ECONNRESET || v == ECONNABORTED || v == EPIPE || v == ETIMEDOUT);
}

void report_error(const std::string& peer, const std::string& what) {
    console::print_err("----------------------------------------\n"
                       "Exception occurred during processing of request from " + peer + "\n" + what +
                       "\n----------------------------------------");
}

void do_get(Exchange& ex) {
    const Request& req = ex.req;
    if (side_effect_get(req.path)) {
        // As for writes, except that a typed-in address ("none") may pass.
        const std::string site = text::lower(text::strip(req.header("Sec-Fetch-Site")));
        if (site != "none" && !same_site_ok(req, ex.ctx.port)) {
            ex.json(json::Value{{"error", "forbidden"}}, 403);
            return;
        }
    }
    if (Handler h = find_get(req.path)) {
        h(ex);
        return;
    }
    ex.json(json::Value{{"error", "not found"}}, 404);
}

void csrf_block(Exchange& ex) { ex.json(json::Value{{"error", std::string(CSRF_TEXT)}}, 403); }

// A body in chunks would slip past the length checks: refused.
bool refuse_chunked(Exchange& ex) {
    if (!ex.req.has_header("Transfer-Encoding")) return false;
    ex.json(json::Value{{"error", std::string(CHUNKED_TEXT)}}, 411);
    return true;
}

bool refuse_busy(Exchange& ex) {
    if (ex.take_body_slot()) return false;
    ex.json(json::Value{{"error", std::string(BUSY_BODIES_TEXT)}}, 503);
    return true;
}

void do_post(Exchange& ex) {
    if (!same_site_ok(ex.req, ex.ctx.port)) {
        csrf_block(ex);
        return;
    }
    if (refuse_chunked(ex)) return;
    long long length = 0;
    if (ex.req.has_header("Content-Length")) {
        const auto n = num::parse_int(ex.req.header("Content-Length"));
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
    json::Value body = json::Value::object();
    if (length > 0) {
        if (refuse_busy(ex)) return;
        std::string raw = ex.read_body(static_cast<std::size_t>(length));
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

void do_put(Exchange& ex) {
    if (!same_site_ok(ex.req, ex.ctx.port)) {
        csrf_block(ex);
        return;
    }
    if (refuse_chunked(ex)) return;
    if (Handler h = find_in(tables().put, ex.req.path)) {
        if (refuse_busy(ex)) return;
        h(ex);
        return;
    }
    ex.json(json::Value{{"error", "not found"}}, 404);
}

}  // namespace

// ---- the server ----

struct Server::State {
    Context ctx;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    int wake = -1;
    std::mutex mu;
    std::condition_variable cv;
    std::size_t open = 0;
    std::map<std::string, std::size_t> per_peer;  // open connections by peer address
    // Connections still receiving their head, oldest first.
    struct Head {
        int fd;
        std::string peer;
        bool evicted = false;
    };
    std::list<Head> heads;
    Gauges gauges;
    bool running = false;
    bool stop = false;

    ~State() {
        if (wake >= 0) ::close(wake);
    }
};

namespace {

// A connection's place among those still sending their head; left when the
// head is complete (or the connection ends), always before its socket closes.
class HeadMark {
public:
    HeadMark(Server::State& st, std::list<Server::State::Head>::iterator it) : st_(st), it_(it) {}
    ~HeadMark() { done(); }
    void done() {
        std::lock_guard lock(st_.mu);
        if (on_) st_.heads.erase(it_);
        on_ = false;
    }

private:
    Server::State& st_;
    std::list<Server::State::Head>::iterator it_;
    bool on_ = true;
};

void serve_connection(const std::shared_ptr<Server::State>& st, int fd, std::string peer,
                      std::list<Server::State::Head>::iterator head) {
    const Context& ctx = st->ctx;
    Connection conn(fd);
    HeadMark mark(*st, head);
    conn.io_timeout = ctx.opts.io_timeout;
    conn.body_grace = ctx.opts.body_grace;
    conn.body_min_rate = ctx.opts.body_min_rate;
    conn.gauges = &st->gauges;
    conn.max_bodies = ctx.opts.max_bodies;
    try {
        // The head: within the head time-out and size limit.
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(ctx.opts.head_limit));
        parser.eager(false);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // bodies are read by the routes themselves
        const auto deadline = Clock::now() + ctx.opts.head_timeout;
        std::string buf;
        std::vector<char> chunk(4096);
        boost::beast::error_code ec;
        Request req;
        Exchange early(req, conn, ctx);
        bool whole_head = false;
        std::optional<std::string> length;
        while (!parser.is_header_done()) {
            const auto n = conn.read_some(chunk.data(), chunk.size(), deadline);
            if (n == 0) return;  // closed before a whole head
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
                if (ec) break;
                if (parser.is_header_done() || used == 0) break;
            }
            if (ec) {
                if (ec == http::error::header_limit)
                    early.json(json::Value{{"error", "request head too large"}}, 431);
                else
                    early.json(json::Value{{"error", "bad request"}}, 400);
                return;
            }
        }
        mark.done();
        conn.leftover = std::move(buf);
        const auto& msg = parser.get();
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        for (const auto& f : msg)
            if (!iequals(std::string_view(f.name_string().data(), f.name_string().size()), HIDDEN_LENGTH))
                req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        if (length) req.headers.emplace_back("Content-Length", *length);
        auto [path, query] = split_target(req.target);
        req.path = std::move(path);
        req.query = std::move(query);
        req.params = parse_query(req.query);

        Exchange ex(req, conn, ctx);
        std::size_t hosts = 0;
        for (const auto& [name, value] : req.headers) hosts += iequals(name, "Host");
        if (hosts > 1) {
            ex.json(json::Value{{"error", "bad request"}}, 400);
            return;
        }
        if (!host_ok(req, ctx.port)) {
            ex.json(json::Value{{"error", "bad host"}}, 403);
            return;
        }
        if (req.method == "GET")
            do_get(ex);
        else if (req.method == "POST")
            do_post(ex);
        else if (req.method == "PUT")
            do_put(ex);
        else
            ex.json(json::Value{{"error", "unsupported method (" + req.method + ")"}}, 501);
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
        Connection conn(fd);
        conn.io_timeout = std::chrono::milliseconds(100);
        Request req;
        Exchange ex(req, conn, ctx);
        ex.json(json::Value{{"error", "连接太多了，等一会儿再试"}}, 503);
        ::shutdown(fd, SHUT_WR);
    } catch (const std::exception&) {
    }
}

}  // namespace

Server::Server(unsigned short port, Options opts) : st_(std::make_shared<State>()) {
    ensure_default_routes();
    Context& c = st_->ctx;
    c.opts = std::move(opts);
    if (c.opts.program_folder.empty()) c.opts.program_folder = dist::bundle_root();
    const fs::path pf = c.opts.program_folder;
    std::error_code ec;
    c.ui_dir = pf / "demo";
    c.icon_file = fs::is_regular_file(pf / "app.ico", ec) ? pf / "app.ico" : pf / "packaging" / "app.ico";
    c.icon_png = fs::is_regular_file(pf / "icon512.png", ec) ? pf / "icon512.png" : pf / "packaging" / "icon512.png";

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
        if (fd < 0) continue;
        char ip[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
        const std::string peer = "('" + std::string(ip) + "', " + std::to_string(ntohs(addr.sin_port)) + ")";
        const std::string who = ip;
        bool full = false;
        std::list<State::Head>::iterator head;
        {
            // Accepting never pauses. At a cap the oldest connection still
            // sending its head (of that peer, at the peer's cap) is dropped
            // to make room, so a request that sends its head at once, like
            // the status poll, is always served; with none to drop, the
            // newcomer is turned away at once.
            std::lock_guard lock(st->mu);
            const bool peer_full = st->per_peer[who] >= st->ctx.opts.max_per_peer;
            full = peer_full || st->open >= st->ctx.opts.max_connections;
            if (full) {
                for (auto& h : st->heads) {
                    if (h.evicted || (peer_full && h.peer != who)) continue;
                    h.evicted = true;
                    ::shutdown(h.fd, SHUT_RDWR);
                    full = false;
                    break;
                }
            }
            if (!full) {
                ++st->open;
                ++st->per_peer[who];
                head = st->heads.insert(st->heads.end(), State::Head{fd, who});
            } else if (st->per_peer[who] == 0) {
                st->per_peer.erase(who);
            }
        }
        if (full) {
            turn_away(st->ctx, fd);
            continue;
        }
        std::thread([st, fd, peer, who, head] {
            serve_connection(st, fd, peer, head);
            std::lock_guard lock(st->mu);
            --st->open;
            if (--st->per_peer[who] == 0) st->per_peer.erase(who);
            st->cv.notify_all();
        }).detach();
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
