// The server's answers: dates and reasons, queries and targets, file
// names and types, and what an exchange writes and reads.
#include "app/server_detail.hpp"

#include <sys/stat.h>

#include <boost/beast/http/status.hpp>

#include <ctime>

#include "core/files.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "core/version.hpp"

namespace plinvar::server {

namespace http = boost::beast::http;

// ---- small helpers ----

namespace {

// The day and month names come from fixed tables, not strftime, so the process locale cannot alter
// a date that HTTP wants in English. The tables follow struct tm: tm_wday counts from Sunday as 0,
// tm_mon from January as 0, and tm_year from 1900, hence the 1900 added below.
std::string http_date() {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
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

}  // namespace

// ---- pure pieces ----

QueryMap parse_query(std::string_view query) {
    QueryMap out;
    std::size_t start = 0;
    // The test is <= so that an empty query still runs one harmless turn; at the last pair end is
    // query.size(), so start becomes size + 1 and the loop stops. For "a=1&b=&a=2" the result is a
    // with the values "1" and "2", and no b.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        start = end + 1;
        const auto eq = pair.find('=');
        // Pairs without '=' or with nothing after it are dropped, so a key that is in the map has
        // at least one value and that value was not empty in the query.
        if (pair.empty() || eq == std::string_view::npos || eq + 1 == pair.size()) continue;
        // Unescaping comes after the split, so an escaped "%26" or "%3D" inside a value stays data
        // instead of cutting the pair.
        out[text::decode_lossy(plinvar::http::unescape(pair.substr(0, eq), true))].push_back(
            text::decode_lossy(plinvar::http::unescape(pair.substr(eq + 1), true)));
    }
    return out;
}

std::pair<std::string, std::string> split_target(std::string_view target) {
    std::string_view t = target;
    // The fragment goes first, so a '?' behind a '#' cannot start a query.
    if (const auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
    std::string query;
    if (const auto q = t.find('?'); q != std::string_view::npos) {
        query = std::string(t.substr(q + 1));
        t = t.substr(0, q);
    }
    // Absolute form: "scheme://host/path".
    if (const auto sep = t.find("://");
        sep != std::string_view::npos && t.substr(0, sep).find('/') == std::string_view::npos) {
        const auto slash = t.find('/', sep + 3);
        t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
    }
    return {std::string(t), query};
}

// The fallback name for clients that don't read filename*. A quote or backslash would end or
// escape the quoted header value and a line break would end the header, so only other printable
// ASCII is kept: "片a.mp4" becomes "a.mp4", and a name with nothing left becomes "video".
std::string plain_filename(std::string_view name) {
    std::string out;
    for (unsigned char c : name)
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') out.push_back(static_cast<char>(c));
    return out.empty() ? "video" : out;
}

std::string encoded_filename(std::string_view name) { return plinvar::http::escape(name); }

// Decides by the last extension in lower case, so "A.JPG" is image/jpeg. The content is not looked
// at, and an extension outside the table gives application/octet-stream.
std::string mime_type(const fs::path& name) {
    static const std::map<std::string, std::string> table = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/x-wav"},
        {".m4a", "audio/mp4"},
        {".mp4", "video/mp4"},
        {".mov", "video/quicktime"},
        {".webm", "video/webm"},
        {".json", "application/json"},
        {".txt", "text/plain"},
        {".xml", "text/xml"},
        {".zip", "application/zip"},
        {".pdf", "application/pdf"},
        {".csv", "text/csv"},
        {".srt", "application/x-subrip"},
    };
    const std::string ext = text::lower(name.extension().string());
    const auto it = table.find(ext);
    return it == table.end() ? "application/octet-stream" : it->second;
}

// The first match wins, whatever its letter case. A missing header and an empty one both return an
// empty string; where the difference matters, use has_header, as host_ok does.
std::string Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (text::iequals(k, name)) return v;
    return {};
}

bool Request::has_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (text::iequals(k, name)) return true;
    return false;
}

// For a repeated key only the first value is returned; the others stay in params.
std::optional<std::string> Request::param(std::string_view key) const {
    const auto it = params.find(std::string(key));
    if (it == params.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

// ---- answers ----

Exchange::Exchange(const Request& r, Connection& conn, const Context& c) : req(r), ctx(c), conn_(conn) {}

// Starts a new head in memory. The order is begin, then header as often as needed, then
// end_headers, then write; nothing reaches the connection before end_headers.
void Exchange::begin(int code) {
    head_ = "HTTP/1.0 " + std::to_string(code) + " " + reason(code) + "\r\n";
    std::string server(SERVER_VERSION);
    server += " Plinvar/";
    server += version();
    header("Server", server);
    header("Date", http_date());
}

// Name and value are appended as they are, so a caller must keep line breaks out of both;
// plain_filename does that for download names.
void Exchange::header(std::string_view name, std::string_view value) {
    head_.append(name).append(": ").append(value).append("\r\n");
}

// The head leaves only through here, so the guard headers are on every answer built with begin.
// answered_ is set before the send and therefore holds even if send_all throws halfway.
void Exchange::end_headers() {
    for (const auto& [name, value] : GUARD_HEADERS) header(name, value);
    head_ += "\r\n";
    answered_ = true;
    conn_.send_all(head_);
    head_.clear();
}

void Exchange::write(std::string_view bytes) { conn_.send_all(bytes); }

// The length is that of the serialised bytes, not of characters, so Chinese text is announced
// correctly.
void Exchange::json(const json::Value& obj, int code) {
    const std::string body = json::to_line(obj);  // before anything is sent
    begin(code);
    header("Content-Type", "application/json; charset=utf-8");
    header("Content-Length", std::to_string(body.size()));
    end_headers();
    write(body);
}

// Opens the folder anew on each call and gives the caller the descriptor. Running out of
// descriptors gets its own exception, so callers can tell a busy process from a missing folder.
beneath::Fd Folder::open() const {
    try {
        return beneath::open_dir(real, beneath::Reach::no_links);
    } catch (const std::system_error& e) {
        if (out_of_descriptors(e.code().value())) throw OutOfDescriptors();
        throw;
    }
}

// Compares real paths, so a link inside the root that leads elsewhere counts as outside; root_real
// must already be resolved. With root /w, /w/out gives "out" and is inside, while /data/out gives
// "../data/out" and is outside. No relative path at all also counts as outside.
Folder pin(const fs::path& p, const fs::path& root_real) {
    Folder f;
    f.path = p;
    f.real = files::real_absolute(p);
    const fs::path rel = f.real.lexically_relative(root_real);
    f.outside = rel.empty() || *rel.begin() == "..";
    return f;
}

// Returns 0 or an errno value; out is set only on success.
int open_regular(const Folder& folder, std::string_view rel, beneath::Fd& out) {
    beneath::Fd dir, f;
    try {
        dir = folder.open();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    // Non-blocking, so a pipe planted under the name cannot hold the open.
    if (const int err = beneath::open_at(dir.get(), rel, O_RDONLY | O_NONBLOCK, f)) {
        if (out_of_descriptors(err)) throw OutOfDescriptors();
        return err;
    }
    struct stat st {};
    // The check is made on the open descriptor, not on the name, so the file checked is the file
    // later sent even if the name is replaced in between.
    if (::fstat(f.get(), &st) != 0) return errno;
    // EISDIR stands for anything that is not a regular file, pipes and devices included.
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
    // Only the last component serves for the type and the download name: "brand/logo.svg" is sent
    // as "logo.svg".
    const auto slash = rel.rfind('/');
    send_file(f.get(), slash == std::string_view::npos ? rel : rel.substr(slash + 1), download);
}

// Sends from the descriptor's current position and leaves closing it to the caller. The 200 head
// goes out before the first read, so a read error can only be thrown, no longer turned into an
// error answer.
void Exchange::send_file(int fd, std::string_view name, bool download) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
    const std::string ext = text::lower(fs::path(name).extension().string());
    begin(200);
    header("Content-Type", mime_type(fs::path(name)));
    // With no-store the browser fetches page, script and style again on each load, so a changed
    // file shows at once.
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
        // A signal interrupted the read before any byte came; it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
        // The file was shortened while being sent; without this break the loop would never end.
        if (n == 0) break;
        write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        left -= static_cast<std::uint64_t>(n);
    }
}

// Takes first what arrived together with the head, then reads the socket. With n = 100 and 30
// bytes in leftover, at most 70 more are read. The result is shorter than n when the peer stops
// early, so callers that need the whole body must compare the size.
std::string Exchange::read_body(std::size_t n) {
    std::string out;
    const std::size_t from_head = std::min(n, conn_.leftover.size());
    out = conn_.leftover.substr(0, from_head);
    conn_.leftover.erase(0, from_head);
    conn_.body_arrived(from_head);
    std::vector<char> buf(1 << 16);
    while (out.size() < n) {
        // The request is capped at what is still missing, so bytes after this body are not
        // consumed. The deadline is asked for again on each turn, after body_arrived has counted
        // the bytes before it.
        const auto got = conn_.read_some(buf.data(), std::min(buf.size(), n - out.size()), conn_.body_deadline());
        if (got == 0) break;
        conn_.body_arrived(got);
        out.append(buf.data(), got);
    }
    return out;
}

void Exchange::expect_upload(std::uint64_t total) { conn_.expect_upload(total); }

bool Exchange::take_upload_slot() { return conn_.take_upload_slot(); }

void Exchange::release_heavy_slot() { conn_.release_heavy_slot(); }

bool Exchange::client_gone() { return conn_.peer_closed(); }

// On refusal the 503 has already been sent, so a caller that gets false must return without
// answering again. take_upload_slot sends nothing itself.
bool Exchange::take_heavy_slot() {
    if (conn_.take_heavy_slot()) return true;
    json(json::Value{{"error", std::string(BUSY_HEAVY_TEXT)}}, 503);
    return false;
}

}  // namespace plinvar::server
