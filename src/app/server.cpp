#include "app/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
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

#include <algorithm>
#include <atomic>
#include <limits>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

#include "app/job.hpp"
#include "core/http.hpp"
#include "core/console.hpp"
#include "core/files.hpp"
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
    std::size_t uploads = 0;  // uploads receiving their body now
};

// A connection's entry among the open ones: what eviction looks at. It
// leaves the list before its socket closes, so an eviction never reaches a
// socket number that was given out again.
struct Mark {
    Mark(int f, std::string p) : fd(f), peer(std::move(p)) {}
    int fd;
    std::string peer;
    // Since when (steady-clock nanoseconds) the connection waits on its client
    // without progress; 0 while the server itself works for it (a route
    // reading files, the chooser open on the desktop), which is never evicted.
    std::atomic<long long> waiting{0};
    bool evicted = false;  // under the server's lock
};

namespace {

long long ticks(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int wait_ms(Clock::time_point due) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 1 << 30));
}

}  // namespace

class Connection {
public:
    Connection(int fd, const Options& o, Gauges* gauges, Mark* mark)
        : opts_(o), gauges_(gauges), mark_(mark), fd_(fd) {}
    ~Connection() {
        if (upload_slot_) {
            std::lock_guard lock(gauges_->mu);
            --gauges_->uploads;
        }
        ::close(fd_);
    }

    const Options& opts() const { return opts_; }

    bool take_upload_slot() {
        if (upload_slot_ || !gauges_) return true;
        std::lock_guard lock(gauges_->mu);
        if (gauges_->uploads >= opts_.max_uploads) return false;
        ++gauges_->uploads;
        upload_slot_ = true;
        return true;
    }

    // An upload's rate grows with its size, so it ends within the window.
    void expect_upload(std::uint64_t total) {
        const auto window = static_cast<std::uint64_t>(std::max<long long>(opts_.upload_window.count(), 1));
        body_rate_ = std::max<std::uint64_t>(opts_.body_min_rate, total * 1000 / window);
    }

    // When the next body byte must have arrived: the average rate since the
    // body began may not fall below the minimum once the grace time is over.
    Clock::time_point body_deadline() {
        const auto now = Clock::now();
        if (!body_start_) body_start_ = now;
        auto due = *body_start_ + opts_.body_grace;
        const std::uint64_t rate = body_rate_ ? body_rate_ : opts_.body_min_rate;
        if (rate > 0) due += std::chrono::milliseconds(static_cast<long long>(body_got_ * 1000 / rate));
        return std::min(due, now + opts_.io_timeout);
    }
    void body_arrived(std::size_t n) { body_got_ += n; }

    // Waits up to `deadline` for bytes; throws ETIMEDOUT / the socket's error.
    // 0 when the client closed its side.
    std::size_t read_some(char* buf, std::size_t n, Clock::time_point deadline) {
        for (;;) {
            if (Clock::now() >= deadline) fail(ETIMEDOUT);
            waiting_on_client();
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, wait_ms(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) fail(errno);
            if (r == 0) continue;
            const ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got < 0) fail(errno);
            progressed();
            return static_cast<std::size_t>(got);
        }
    }

    // Sends everything, or throws: ETIMEDOUT when the client takes the answer
    // below the minimum rate after the grace time, or when one wait outlasts
    // the I/O time-out.
    void send_all(std::string_view data) {
        auto wait_start = Clock::now();
        while (!data.empty()) {
            const auto due = std::min(send_due(), wait_start + opts_.io_timeout);
            if (Clock::now() >= due) fail(ETIMEDOUT);
            waiting_on_client();
            pollfd p{fd_, POLLOUT, 0};
            const int r = ::poll(&p, 1, wait_ms(due));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) fail(errno);
            if (r == 0) continue;  // decided above with fresh numbers
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) fail(errno);
            progressed();
            sent_ += static_cast<std::uint64_t>(n);
            data.remove_prefix(static_cast<std::size_t>(n));
            wait_start = Clock::now();
        }
    }

    std::string leftover;  // body bytes read together with the head

private:
    void waiting_on_client() {
        if (!mark_) return;
        long long none = 0;
        mark_->waiting.compare_exchange_strong(none, ticks(Clock::now()));
    }
    void progressed() {
        if (mark_) mark_->waiting = 0;
    }

    // The answer's deadline by the bytes its client has acknowledged so far
    // (what left the send queue), not the bytes queued for it.
    Clock::time_point send_due() {
        const auto now = Clock::now();
        if (!send_start_) send_start_ = now;
        if (opts_.send_min_rate == 0) return Clock::time_point::max();
        int queued = 0;
        if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
        const std::uint64_t taken = sent_ > static_cast<std::uint64_t>(queued) ? sent_ - queued : 0;
        return *send_start_ + opts_.send_grace +
               std::chrono::milliseconds(static_cast<long long>(taken * 1000 / opts_.send_min_rate));
    }

    [[noreturn]] static void fail(int err) { throw std::system_error(err, std::generic_category()); }

    const Options& opts_;
    Gauges* gauges_;
    Mark* mark_;
    int fd_;
    std::optional<Clock::time_point> body_start_, send_start_;
    std::uint64_t body_got_ = 0, body_rate_ = 0, sent_ = 0;
    bool upload_slot_ = false;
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
    conn_.send_all(head_);
    head_.clear();
}

void Exchange::write(std::string_view bytes) { conn_.send_all(bytes); }

void Exchange::json(const json::Value& obj, int code) {
    const std::string body = json::to_line(obj);  // before anything is sent
    begin(code);
    header("Content-Type", "application/json; charset=utf-8");
    header("Content-Length", std::to_string(body.size()));
    end_headers();
    write(body);
}

beneath::Fd Folder::open() const { return beneath::open_dir(real, beneath::Reach::no_links); }

Folder pin(const fs::path& p, const fs::path& root_real) {
    Folder f;
    f.path = p;
    f.real = files::real_absolute(p);
    const fs::path rel = f.real.lexically_relative(root_real);
    f.outside = rel.empty() || *rel.begin() == "..";
    return f;
}

int open_regular(const Folder& folder, std::string_view rel, beneath::Fd& out) {
    beneath::Fd dir, f;
    try {
        dir = folder.open();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    // Non-blocking, so a pipe planted under the name cannot hold the open.
    if (const int err = beneath::open_at(dir.get(), rel, O_RDONLY | O_NONBLOCK, f)) return err;
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EISDIR;
    out = std::move(f);
    return 0;
}

void Exchange::file(const Folder& folder, std::string_view rel, bool download) {
    beneath::Fd f;
    if (open_regular(folder, rel, f) != 0) {
        json(json::Value{{"error", "not found"}}, 404);
        return;
    }
    const auto slash = rel.rfind('/');
    send_file(f.get(), slash == std::string_view::npos ? rel : rel.substr(slash + 1), download);
}

void Exchange::send_file(int fd, std::string_view name, bool download) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
    const std::string ext = text::lower(fs::path(name).extension().string());
    begin(200);
    header("Content-Type", mime_type(fs::path(name)));
    if (ext == ".html" || ext == ".js" || ext == ".css") {
        header("Cache-Control", "no-store, must-revalidate");
        header("Pragma", "no-cache");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    header("Content-Length", std::to_string(size));
    header("Accept-Ranges", "none");
    if (download)
        header("Content-Disposition",
               "attachment; filename=\"" + plain_filename(name) + "\"; filename*=UTF-8''" + encoded_filename(name));
    end_headers();
    // Never more than announced, even when the file grows meanwhile.
    std::vector<char> buf(1 << 20);
    std::uint64_t left = size;
    while (left > 0) {
        const ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (n == 0) break;
        write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        left -= static_cast<std::uint64_t>(n);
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

void Exchange::expect_upload(std::uint64_t total) { conn_.expect_upload(total); }

bool Exchange::take_upload_slot() { return conn_.take_upload_slot(); }

// ---- route tables ----

namespace {

struct Tables {
    std::mutex mu;
    std::vector<std::pair<GetRoute, Handler>> get;  // in dispatch order
    std::map<std::string, Handler, std::less<>> post, put;
};
Tables& tables() {
    static Tables t;
    return t;
}

}  // namespace

void set_get(const GetRoute& route, Handler h) {
    std::lock_guard lock(tables().mu);
    auto& get = tables().get;
    for (auto& [r, handler] : get) {
        if (r.path == route.path) {
            if (r.order != route.order)
                throw std::logic_error("GET " + route.path + " registered at order " + std::to_string(r.order) +
                                       " and " + std::to_string(route.order));
            r = route;
            handler = std::move(h);
            return;
        }
        if (r.order == route.order)
            throw std::logic_error("GET " + route.path + " and " + r.path + " share order " +
                                   std::to_string(route.order));
    }
    const auto at = std::find_if(get.begin(), get.end(), [&](const auto& e) { return e.first.order > route.order; });
    get.emplace(at, route, std::move(h));
}
void set_post(std::string_view path, Handler h) {
    std::lock_guard lock(tables().mu);
    tables().post[std::string(path)] = std::move(h);
}
void set_put(std::string_view path, Handler h) {
    std::lock_guard lock(tables().mu);
    tables().put[std::string(path)] = std::move(h);
}
std::vector<GetRoute> get_routes() {
    std::lock_guard lock(tables().mu);
    std::vector<GetRoute> out;
    for (const auto& [r, h] : tables().get) out.push_back(r);
    return out;
}
void clear_routes() {
    std::lock_guard lock(tables().mu);
    tables().get.clear();
    tables().post.clear();
    tables().put.clear();
}

namespace {

// The first GET route whose test the path passes.
std::optional<std::pair<GetRoute, Handler>> find_get(const std::string& path) {
    std::lock_guard lock(tables().mu);
    for (const auto& [r, h] : tables().get) {
        const bool hit = r.prefix ? path.starts_with(r.path) : (path == r.path || (r.path == "/" && path == "/index.html"));
        if (hit && h) return std::make_pair(r, h);
    }
    return std::nullopt;
}

Handler find_in(std::map<std::string, Handler, std::less<>>& table, const std::string& path) {
    std::lock_guard lock(tables().mu);
    const auto it = table.find(path);
    return it == table.end() ? Handler{} : it->second;
}

// The page and its images, all below the program folder.
void page_route(Exchange& ex) { ex.file(ex.ctx.program, "demo/app.html"); }

bool regular_at(const Folder& folder, std::string_view rel) {
    try {
        const beneath::Fd dir = folder.open();
        beneath::Fd f;
        struct stat st {};
        return beneath::open_at(dir.get(), rel, O_PATH, f) == 0 && ::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode);
    } catch (const std::system_error&) {
        return false;
    }
}

void brand_route(Exchange& ex) {
    const std::string name = ex.req.path.substr(std::string_view("/brand/").size());
    if (name != "logo.svg" && name != "logo--dark.svg") {
        ex.json(json::Value{{"error", "no"}}, 404);
        return;
    }
    const std::string main = "brand/" + name;
    ex.file(ex.ctx.program, regular_at(ex.ctx.program, main) ? main : "packaging/" + main);
}

// Routes every server has unless a route module registered its own: the page,
// its images, and a minimal environment answer that the single-instance probe
// of a second start recognises.
void ensure_default_routes() {
    const auto have = get_routes();
    auto def = [&](GetRoute r, Handler h) {
        for (const auto& g : have)
            if (g.path == r.path) return;
        set_get(r, std::move(h));
    };
    def({.path = "/", .order = 1}, page_route);
    def({.path = "/brand/", .order = 2, .prefix = true}, brand_route);
    def({.path = "/icon512.png", .order = 5}, [](Exchange& ex) { ex.file(ex.ctx.program, ex.ctx.icon_png); });
    def({.path = "/favicon.ico", .order = 6}, [](Exchange& ex) { ex.file(ex.ctx.program, ex.ctx.icon_file); });
    def({.path = "/api/env", .order = 11},
        [](Exchange& ex) { ex.json(json::Value{{"workspace", ex.ctx.root.real.string()}}); });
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
           (v == ECONNRESET || v == ECONNABORTED || v == EPIPE || v == ETIMEDOUT || v == ENOTCONN);
}

void report_error(const std::string& peer, const std::string& what) {
    console::print_err("----------------------------------------\n"
                       "Exception occurred during processing of request from " + peer + "\n" + what +
                       "\n----------------------------------------");
}

void do_get(Exchange& ex) {
    const Request& req = ex.req;
    const auto route = find_get(req.path);
    if (!route) {
        ex.json(json::Value{{"error", "not found"}}, 404);
        return;
    }
    if (route->first.side_effect) {
        // As for writes, except that a typed-in address ("none") may pass.
        const std::string site = text::lower(text::strip(req.header("Sec-Fetch-Site")));
        if (site != "none" && !same_site_ok(req, ex.ctx.port)) {
            ex.json(json::Value{{"error", "forbidden"}}, 403);
            return;
        }
    }
    route->second(ex);
}

void csrf_block(Exchange& ex) { ex.json(json::Value{{"error", std::string(CSRF_TEXT)}}, 403); }

// A body in chunks would slip past the length checks: refused.
bool refuse_chunked(Exchange& ex) {
    if (!ex.req.has_header("Transfer-Encoding")) return false;
    ex.json(json::Value{{"error", std::string(CHUNKED_TEXT)}}, 411);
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
    // Small bodies take no upload slot: the page's own requests never wait
    // behind uploads, and their minimum rate and the connection caps bound them.
    json::Value body = json::Value::object();
    if (length > 0) {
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
        if (!ex.take_upload_slot()) {
            ex.json(json::Value{{"error", std::string(BUSY_UPLOADS_TEXT)}}, 503);
            return;
        }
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
    std::map<std::string, std::size_t> per_peer;  // open connections by peer address
    std::list<Mark> conns;                        // every open connection
    Gauges gauges;
    bool running = false;
    bool stop = false;

    ~State() {
        if (wake >= 0) ::close(wake);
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
        if (!iequals(std::string_view(f.name_string().data(), f.name_string().size()), HIDDEN_LENGTH))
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
    for (const auto& [name, value] : ex.req.headers) hosts += iequals(name, "Host");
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

void dispatch(Exchange& ex) {
    if (ex.req.method == "GET")
        do_get(ex);
    else if (ex.req.method == "POST")
        do_post(ex);
    else if (ex.req.method == "PUT")
        do_put(ex);
    else
        ex.json(json::Value{{"error", "unsupported method (" + ex.req.method + ")"}}, 501);
}

// One connection, one request: read the head, admit the host, dispatch.
// An error that leaves a route ends the connection; only errors other than
// a client going away are reported.
void serve_connection(const std::shared_ptr<Server::State>& st, int fd, const std::string& peer,
                      std::list<Mark>::iterator mark) {
    const Context& ctx = st->ctx;
    Connection conn(fd, ctx.opts, &st->gauges, &*mark);
    Registration registration(*st, mark);  // ends before the socket closes
    try {
        const auto req = read_request(conn, ctx);
        if (!req) return;
        Exchange ex(*req, conn, ctx);
        if (!host_admitted(ex)) return;
        dispatch(ex);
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

}  // namespace

Server::Server(unsigned short port, Options opts) : st_(std::make_shared<State>()) {
    ensure_default_routes();
    Context& c = st_->ctx;
    c.opts = std::move(opts);
    if (c.opts.program_folder.empty()) c.opts.program_folder = dist::bundle_root();
    const auto& ws = c.opts.workspace;
    c.root = pin(ws.root(), files::real_absolute(ws.root()));
    const fs::path root_real = c.root.real;
    c.input = pin(ws.input(), root_real);
    c.dub_input = pin(ws.dub_input(), root_real);
    c.templates = pin(ws.templates(), root_real);
    c.output = pin(ws.output(), root_real);
    c.work = pin(ws.work(), root_real);
    c.program = pin(c.opts.program_folder, files::real_absolute(c.opts.program_folder));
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
        std::thread([st, fd, peer, mark] { serve_connection(st, fd, peer, mark); }).detach();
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
