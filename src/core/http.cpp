/*
 * Sends one HTTP request through libcurl and returns the answer, or throws an error whose kind
 * tells how far the exchange got. A send validates the address and headers, sets up a new curl
 * handle, attaches headers and body, then drives the transfer in its own loop. The curl callbacks
 * and that loop share one Transfer record, in which they note progress and why they stopped; the
 * failure step reads those notes before curl's own code. Any HTTP status counts as an answer, so a
 * 404 is returned and not thrown. URL helpers for escaping, redacting and deciding where a secret
 * may go sit alongside.
 */
#include "core/http.hpp"
#include "core/interrupt.hpp"
#include "core/text.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdio>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace plinvar::http {

namespace {

void global_init() {
    // curl's global setup must not run twice at once, so the first caller does it and concurrent
    // callers wait for it to finish.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
    std::string scheme, host;
};

// Parses with curl's own URL parser, so the checks made on scheme and host agree with where curl
// will connect. No flags are given, so an address without a scheme, such as "example.com/x", is
// rejected and not guessed at. Nothing is returned when either part is missing.
std::optional<UrlParts> split_url(std::string_view url) {
    global_init();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return std::nullopt;
    std::string s(url);
    if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    for (auto [which, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
        char* v = nullptr;
        if (curl_url_get(u.get(), which, &v, 0) != CURLUE_OK || !v) return std::nullopt;
        *out = v;
        // curl_url_get hands out a string the caller owns, so it is released once copied.
        curl_free(v);
    }
    // Lower-cased so callers can compare with plain "http" and "https".
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return parts;
}

bool is_loopback_host(std::string host) {
    if (text::iequals(host, "localhost") || text::iequals(host, "localhost.")) return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        // The URL parser keeps the brackets around an IPv6 host, but inet_pton does not accept
        // them.
        host = host.substr(1, host.size() - 2);
        in6_addr a6{};
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
        in6_addr lo = IN6ADDR_LOOPBACK_INIT;
        return std::equal(std::begin(a6.s6_addr), std::end(a6.s6_addr), std::begin(lo.s6_addr));
    }
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
    return (ntohl(a4.s_addr) >> 24) == 127;
}

// State of one transfer, reached by the callbacks through their user pointer and by the loop
// directly. The flags record why this side ended it, since curl's result code alone cannot tell a
// stall from an interrupt. The callback and the loop each keep their own byte total (last_bytes,
// loop_bytes) to detect movement, but both push forward the same last_move.
struct Transfer {
    const Request* req = nullptr;
    CURL* handle = nullptr;
    Response resp;
    bool too_large = false;
    bool stalled = false;
    bool stopped = false;        // the receiver refused a piece
    bool over_deadline = false;  // the whole exchange ran past Request::deadline
    bool interrupted = false;    // Ctrl-C
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    curl_off_t last_bytes = 0;  // the stall clock starts with the request, not the first callback
    curl_off_t loop_bytes = 0;
    curl_off_t up_now = 0, up_total = 0;
    std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
};

// Receives the answer's body. With a receiver set, pieces of a 2xx answer go straight to it and
// are not stored; the body of any other status is collected in the response, so the caller can
// still read an error message.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->req->on_piece) {
        long status = 0;
        // Asked from the handle because the response's own status is filled in only after the
        // transfer has ended.
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status < 300) {
            t->last_move = std::chrono::steady_clock::now();
            // Returning fewer bytes than were offered makes curl end the transfer with a write
            // error; the flag lets raise_failure name the true reason.
            if (!t->req->on_piece(std::string_view(data, len))) {
                t->stopped = true;
                return 0;
            }
            return len;
        }
    }
    // Checked before appending, so the stored body never exceeds the limit: with a limit of 10 and
    // 8 bytes held, a piece of 3 is refused and the 8 stay.
    if (t->resp.body.size() + len > t->req->max_answer_bytes) {
        t->too_large = true;
        return 0;  // makes curl stop with a write error
    }
    t->resp.body.append(data, len);
    t->last_move = std::chrono::steady_clock::now();
    return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    t->last_move = std::chrono::steady_clock::now();
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A new status line starts a new answer (after 100 Continue, for one).
    if (line.substr(0, 5) == "HTTP/") {
        // After a redirect or an interim answer only the headers of the latest answer remain.
        t->resp.headers.clear();
        return len;
    }
    auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is skipped here.
    if (colon == std::string_view::npos) return len;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated names are kept as separate entries in arrival order; Response::header gives the
    // first.
    t->resp.headers.emplace_back(std::string(name), std::string(value));
    return len;
}

// Stall watch: the time-out counts from the last byte moved in either direction.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    (void)dltotal;
    auto* t = static_cast<Transfer*>(user);
    t->up_now = ulnow;
    t->up_total = ultotal;
    auto now = std::chrono::steady_clock::now();
    // Any difference counts as movement, also a total that drops because curl started counting
    // anew.
    if (dlnow + ulnow != t->last_bytes) {
        t->last_bytes = dlnow + ulnow;
        t->last_move = now;
        return 0;
    }
    if (now - t->last_move >= t->req->timeout) {
        t->stalled = true;
        // A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which raise_failure
        // reads together with the stalled flag.
        return 1;
    }
    return 0;
}

// Runs the transfer on a multi handle of its own so the stall watch is checked
// on every wake-up and the wait never outlasts the time-out, whenever (or
// however rarely) curl calls the progress function.
CURLcode perform(CURL* c, Transfer& t) {
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> m(curl_multi_init(), curl_multi_cleanup);
    if (!m || curl_multi_add_handle(m.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode rc = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m.get(), &running) != CURLM_OK) {
            rc = CURLE_RECV_ERROR;
            break;
        }
        if (!running) {
            int left = 0;
            // Stands as the result if curl has finished but left no completion message for this
            // handle.
            rc = CURLE_RECV_ERROR;
            while (CURLMsg* msg = curl_multi_info_read(m.get(), &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
            break;
        }
        curl_off_t up = 0, down = 0;
        curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &down);
        if (up + down != t.loop_bytes) {
            t.loop_bytes = up + down;
            t.last_move = std::chrono::steady_clock::now();
        }
        // Looked at on each round, and since a wait lasts at most 100 ms, an interrupt is noticed
        // soon even on a silent connection.
        if (interrupt::requested()) {
            t.interrupted = true;
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        auto now = std::chrono::steady_clock::now();
        auto idle = now - t.last_move;
        if (idle >= t.req->timeout) {
            t.stalled = true;
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // The cast drops fractions, so 1 ms is added to avoid waking just before the limit. With a
        // time-out of 30000 ms and 12000.5 ms idle, 17999 + 1 = 18000 ms are left.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.req->timeout - idle).count() + 1;
        // A deadline of zero or less means no limit on the whole exchange. Unlike the stall
        // time-out, moving bytes do not extend it.
        if (t.req->deadline.count() > 0) {
            auto spent = now - t.started;
            if (spent >= t.req->deadline) {
                t.over_deadline = true;
                rc = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            left = std::min<long long>(
                left, std::chrono::duration_cast<std::chrono::milliseconds>(t.req->deadline - spent).count() + 1);
        }
        // At least 1 ms, so the loop does not spin, and at most 100 ms, so interrupts and limits
        // are looked at regularly.
        curl_multi_poll(m.get(), nullptr, 0, static_cast<int>(std::clamp<long long>(left, 1, 100)), nullptr);
    }
    // Every way out of the loop comes through here, because the easy handle must be detached
    // before the multi handle is cleaned up. The easy handle stays usable, and raise_failure and
    // send still query it.
    curl_multi_remove_handle(m.get(), c);
    return rc;
}

// RFC 9110 token characters: anything else in a name could split the header.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

// A CR or LF in a value would start a header (or a body) of the value's choosing.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// For messages: control characters would split a log line.
std::string printable(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// Picks the result codes for trouble with resolving, connecting, TLS or sending, which are
// reported as could_not_connect. Errors while receiving are left out, since the server may already
// have acted on the request.
bool not_delivered_code(CURLcode c) {
    switch (c) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SEND_ERROR:
        case CURLE_SEND_FAIL_REWIND:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Header names are compared without regard to case, and the first match wins.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (text::iequals(k, name)) return v;
    return std::nullopt;
}

const char* failure_name(Failure kind) {
    switch (kind) {
        case Failure::could_not_connect:
            return "ConnectError";
        case Failure::timed_out:
            return "Timeout";
        case Failure::too_large:
            return "AnswerTooLarge";
        case Failure::insecure:
            return "InsecureTransport";
        case Failure::other:
            break;
    }
    return "NetworkError";
}

bool secret_allowed(std::string_view url) {
    auto parts = split_url(url);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    return parts->scheme == "http" && is_loopback_host(parts->host);
}

// Percent-encodes byte by byte, so a UTF-8 "é" becomes "%C3%A9". Characters in `keep` pass
// unchanged; with "/" in it, a path keeps its separators. A '%' not in `keep` is encoded too, so
// text that is already escaped gets escaped again.
std::string escape(std::string_view text, std::string_view keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // The range test keeps isalnum to ASCII, as a locale could count higher bytes as letters.
        const bool unreserved = (c < 0x80 && std::isalnum(c)) || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Decodes in a single pass, so "%2520" becomes "%20" and not a space. A '%' without two hex digits
// after it is copied as it stands: "100%" and "%zz" come back unchanged. '+' turns into a space
// only on request, as form data needs it.
std::string unescape(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_as_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips the two digits; the loop's own step passes the '%'.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

size_t read_file_piece(char* buffer, size_t size, size_t count, void* file) {
    const size_t got = std::fread(buffer, 1, size * count, static_cast<FILE*>(file));
    // Zero tells curl the data has ended, so a read error must return the abort code or it would
    // pass for the end of the file. Bytes read before an error are delivered first, and the next
    // call then aborts.
    return got == 0 && std::ferror(static_cast<FILE*>(file)) ? CURL_READFUNC_ABORT : got;
}

// The address and every header are checked before anything is sent.
UrlParts checked_target(const Request& req) {
    auto parts = split_url(req.url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
        throw HttpError(Failure::other, "not an http(s) address: " + printable(redact_url(req.url)));
    // An Authorization header counts as a secret even when the caller did not mark the request as
    // one.
    bool secret = req.secret;
    for (const auto& h : req.headers)
        if (text::iequals(h.first, "Authorization")) secret = true;
    if (secret && parts->scheme != "https" && !is_loopback_host(parts->host))
        throw HttpError(Failure::insecure, "refusing to send a key over plain http to " + parts->host + "; use https");

    // Header values often come from settings (keys, tokens): never echo them.
    for (const auto& [k, v] : req.headers) {
        if (!valid_header_name(k)) throw HttpError(Failure::other, "refusing a header with an invalid name");
        if (!valid_header_value(v))
            throw HttpError(Failure::other, "refusing header " + k + ": its value holds a line break or NUL");
    }
    // curl escapes part names and file names itself, but not the media type.
    for (const auto& p : req.parts)
        if (!valid_header_value(p.content_type))
            throw HttpError(Failure::other, "refusing a form part whose media type holds a line break or NUL");
    return *parts;
}

void set_transfer_options(CURL* c, Transfer& t, const UrlParts& target, char* errbuf) {
    const Request& req = *t.req;
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    // Limits curl to the schemes checked_target accepts.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (req.max_redirects > 0) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
        // Redirects are followed only to https, even when the first address was plain http on this
        // machine.
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    // Keeps curl from using signals for its time-outs, which would be unsuitable in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // A fresh connection per request: nothing is shared between attempts.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    // Switches off any proxy, including one from the environment, which would otherwise receive
    // requests meant for this machine.
    if (is_loopback_host(target.host)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

    // At least 1 ms, because curl reads 0 as its own default connect time-out and not as "at
    // once".
    long timeout_ms = static_cast<long>(std::max<long long>(1, req.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // curl calls the progress function only when this is switched off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    // Lets curl refuse an answer by its declared length before the body is read; on_body still
    // counts the bytes for answers that declare none. With a receiver set this is not applied,
    // since a streamed body may be larger than what would be kept in memory.
    if (!req.on_piece) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_answer_bytes));
}

// What curl reads from while the transfer runs; freed after it.
struct Attached {
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr, curl_slist_free_all};
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime{nullptr, curl_mime_free};
    // An empty unique_ptr does not call its deleter, so fclose never sees a null pointer when
    // there is no body file.
    std::unique_ptr<FILE, decltype(&std::fclose)> upload{nullptr, std::fclose};
};

void attach_headers(CURL* c, const Request& req, Attached& held) {
    struct curl_slist* list = nullptr;
    bool has_expect = false;
    for (const auto& [k, v] : req.headers) {
        if (text::iequals(k, "Expect")) has_expect = true;
        // curl takes "Name:" with nothing after it as an order to drop the header; "Name;" is its
        // form for sending one with an empty value.
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        list = curl_slist_append(list, line.c_str());
    }
    // No "Expect: 100-continue" pause before large bodies.
    if (!has_expect) list = curl_slist_append(list, "Expect:");
    // curl keeps the pointer and does not copy the list, so the holder must outlive the transfer.
    held.headers.reset(list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
}

// The first source that applies wins: form parts, then a body file, then the method with the
// in-memory body. Parts or a file are therefore sent whatever the method says, while GET and HEAD
// otherwise go out without a body.
void attach_body(CURL* c, const Request& req, Attached& held) {
    if (!req.parts.empty()) {
        held.mime.reset(curl_mime_init(c));
        for (const auto& p : req.parts) {
            curl_mimepart* part = curl_mime_addpart(held.mime.get());
            curl_mime_name(part, p.name.c_str());
            // Passed with its size, so part data may contain NUL bytes; curl makes its own copy.
            curl_mime_data(part, p.data.data(), p.data.size());
            if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
            if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, held.mime.get());
        // The form option implies POST. Another method replaces only the verb, and the body is
        // sent the same way.
        if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (!req.body_file.empty()) {
        held.upload.reset(std::fopen(req.body_file.c_str(), "rb"));
        struct stat st {};
        // Checked on the opened file, so the announced size belongs to the very file being read. A
        // folder or a pipe is refused, as neither has a usable length.
        if (!held.upload || ::fstat(fileno(held.upload.get()), &st) != 0 || !S_ISREG(st.st_mode))
            throw HttpError(Failure::other, "cannot read the body file " + req.body_file);
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, read_file_piece);
        curl_easy_setopt(c, CURLOPT_READDATA, held.upload.get());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
        if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        // Tells curl to expect no body, so it does not wait for the one a HEAD answer's length may
        // announce.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The explicit size lets the body hold NUL bytes, where curl would otherwise measure it
        // with strlen. The data itself is not copied, so the request must stay unchanged until the
        // transfer ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
}

// Names why a transfer ended without an answer.
[[noreturn]] void raise_failure(CURL* c, const Transfer& t, CURLcode rc, const char* errbuf) {
    const Request& req = *t.req;
    if (t.interrupted) throw interrupt::Interrupted{};
    // The error buffer holds the more exact message when curl wrote one; otherwise the general
    // text for the code is used.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // The flags set on this side are tested before the result code, which for these cases says
    // only that a write failed or a callback aborted.
    if (t.stopped) throw HttpError(Failure::other, "transfer stopped by the receiver");
    if (t.over_deadline) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", static_cast<double>(req.deadline.count()) / 1000.0);
        throw HttpError(Failure::timed_out, std::string("the exchange took longer than ") + buf + " s");
    }
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        throw HttpError(Failure::too_large, "answer larger than " + std::to_string(req.max_answer_bytes) + " bytes");

    curl_off_t ready = 0;
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &ready);
    // The pre-transfer time stays 0 until the connection is ready to carry the request. With 400
    // of 1000 body bytes sent this is false, and a stall is reported as could_not_connect; once
    // all are sent, the same stall is timed_out. A request without a body has 0 of 0 left, so only
    // the connection counts.
    bool sent_all = ready > 0 && t.up_now >= t.up_total;
    if (rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && t.stalled)) {
        double secs = static_cast<double>(req.timeout.count()) / 1000.0;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", secs);
        if (!sent_all)
            throw HttpError(Failure::could_not_connect,
                            std::string("timed out after ") + buf + " s while connecting or sending");
        throw HttpError(Failure::timed_out, std::string("no answer data for ") + buf + " s");
    }
    if (not_delivered_code(rc)) throw HttpError(Failure::could_not_connect, detail);
    throw HttpError(Failure::other, detail);
}

}  // namespace

std::string redact_url(std::string_view url) {
    const size_t scheme = url.find("://");
    const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of("/?#", from);
    // The search ends where the host part ends, so an '@' in the path or query is not taken for
    // the separator. The last '@' is used, so one inside the password is masked as well.
    const size_t at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < from) return std::string(url);
    return std::string(url.substr(0, from)) + "***" + std::string(url.substr(at));
}

Response send(const Request& req) {
    interrupt::check();
    global_init();
    // Done before a handle exists, so a refused request opens no connection.
    const UrlParts target = checked_target(req);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) throw HttpError(Failure::other, "curl_easy_init failed");
    CURL* c = h.get();

    Transfer t;
    t.req = &req;
    t.handle = c;
    char errbuf[CURL_ERROR_SIZE] = {0};
    set_transfer_options(c, t, target, errbuf);
    // Holds the header list, form and file until the transfer is over; it must stay in scope
    // across perform.
    Attached held;
    attach_headers(c, req, held);
    attach_body(c, req, held);

    CURLcode rc = perform(c, t);
    // raise_failure does not return, so below this line there is a complete answer.
    if (rc != CURLE_OK) raise_failure(c, t, rc, errbuf);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.resp.status);
    // The response is a member of a local, which is not moved implicitly; without the explicit
    // move the whole body would be copied.
    return std::move(t.resp);
}

}  // namespace plinvar::http
