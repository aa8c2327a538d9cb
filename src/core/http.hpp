#pragma once
// Blocking HTTP client (libcurl) shared by every web-service client.
// One request = one fresh connection; redirects are not followed unless a
// request asks (then to https only); only http and https are spoken. The caller maps failures to its own error type.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace plinvar::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t JSON_ANSWER_CAP = 32u << 20;   // 32 MiB
inline constexpr size_t AUDIO_ANSWER_CAP = 64u << 20;  // 64 MiB

// One part of a multipart/form-data body.
struct MimePart {
    std::string name;
    std::string data;          // bytes, sent unchanged
    std::string filename;      // empty: a plain field
    std::string content_type;  // empty: none sent (curl's default for files)
};

struct Request {
    std::string method = "POST";  // GET, POST, or any other verb
    std::string url;
    Headers headers;   // sent in this order
    std::string body;  // raw body (Content-Type comes from `headers`)
    // Non-empty: the body is this file, streamed from disk as it is sent
    // (`body` ignored), so a large upload is never held in memory.
    std::string body_file;
    std::vector<MimePart> parts;  // non-empty: multipart/form-data, `body` ignored
    // Applies to connecting and to every wait for data, not to the exchange as
    // a whole: the transfer is dropped when no byte moves for this long.
    std::chrono::milliseconds timeout{std::chrono::seconds(180)};
    size_t max_answer_bytes = JSON_ANSWER_CAP;
    // The request carries a key or credential (headers or body). Such a request
    // is refused over plain http unless the host is a loopback address. An
    // "Authorization" header marks the request as secret on its own.
    bool secret = false;

    // > 0: follow up to this many redirects, each only to an https address.
    int max_redirects = 0;
    // > 0: the whole exchange (connect, redirects, every byte) must end within
    // this, however steadily the data trickles in.
    std::chrono::milliseconds deadline{0};
    // Set: the body of a 2xx answer goes here piece by piece, as it arrives,
    // instead of into Response::body, and `max_answer_bytes` does not apply to
    // it (the receiver keeps its own limit). The body of any other status is
    // still collected into Response::body. Returning false stops the transfer;
    // send() then throws HttpError(Failure::other).
    std::function<bool(std::string_view)> on_piece;
};

struct Response {
    long status = 0;
    std::string body;
    Headers headers;  // of the final answer, names as the server sent them
    // First header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    bool ok() const { return status >= 200 && status < 300; }
};

enum class Failure {
    could_not_connect,  // not delivered: name resolution, refused, TLS, time-out while connecting or sending
    timed_out,          // delivered, but the answer stalled past the time-out
    too_large,          // the answer grew past max_answer_bytes
    insecure,           // a secret would travel over plain http to a non-loopback host
    other,              // anything else (connection dropped mid-answer, bad URL, ...)
};

// A request that got no HTTP answer. Error statuses are NOT failures: they
// come back as a Response with that status.
struct HttpError : error::Error {
    HttpError(Failure kind, const std::string& message) : error::Error(message), kind(kind) {}
    Failure kind;
};

// Short English name of a failure kind ("ConnectError", "Timeout", ...).
const char* failure_name(Failure kind);

// Send one request and read the whole answer. Throws HttpError.
Response send(const Request& request);

// True when a secret may be sent to `url`: https, or http to 127.0.0.0/8,
// ::1 or "localhost". Anything that does not parse as an http(s) URL is false.
bool secret_allowed(std::string_view url);

// The address as it may be shown: user information ("user:pass@") replaced
// by "***@", so a password in a configured address never reaches a message.
std::string redact_url(std::string_view url);

// Percent-encode for a query value or path segment: every byte but the RFC
// 3986 unreserved ones (ASCII letters and digits, "-", ".", "_", "~") and
// those in `keep` ("/" for a whole path) becomes %XX.
std::string escape(std::string_view text, std::string_view keep = "");

// Undo percent-encoding: each valid %XX becomes its byte, a "%" without two
// hex digits stays as it is. "+" becomes a space only with `plus_as_space`
// (form and query values). The bytes come back as decoded, UTF-8 or not.
std::string unescape(std::string_view text, bool plus_as_space = false);

}  // namespace plinvar::http
