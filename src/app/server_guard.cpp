// Who may talk to the server: the Host check of every request and the
// same-site guard of writes.
#include <stdexcept>

#include "app/server.hpp"
#include "core/text.hpp"

namespace plinvar::server {

namespace {

struct Url {
    std::string scheme;
    std::string host;  // lower case, IPv6 without brackets
    std::optional<long> port;
    bool port_bad = false;
};

// Throws std::invalid_argument for unbalanced brackets in the authority.
Url parse_url(std::string_view s) {
    Url u;
    const auto colon = s.find(':');
    // A colon is the end of a scheme only if it stands before "//"; in "//host:80/" it belongs to
    // the port and the scheme stays empty.
    const auto slashes = s.find("//");
    if (colon != std::string_view::npos && (slashes == std::string_view::npos || colon < slashes))
        u.scheme = text::lower(s.substr(0, colon));
    // Without "//" there is no host. The Origin value "null" ends here, and own_origin then
    // refuses it.
    if (slashes == std::string_view::npos) return u;
    std::string_view rest = s.substr(slashes + 2);
    const auto end = rest.find_first_of("/?#");
    std::string_view netloc = rest.substr(0, end);
    const bool open = netloc.find('[') != std::string_view::npos;
    const bool close = netloc.find(']') != std::string_view::npos;
    if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
    if (const auto at = netloc.rfind('@'); at != std::string_view::npos) netloc = netloc.substr(at + 1);
    std::string_view port_text;
    bool has_port = false;
    if (!netloc.empty() && netloc.front() == '[') {
        // rb is always found: the front is '[' and the balance check above demanded a ']'. For
        // "[::1]:80" rb is 4, so the three characters "::1" are the host.
        const auto rb = netloc.find(']');
        u.host = text::lower(netloc.substr(1, rb - 1));
        const auto after = netloc.substr(rb + 1);
        if (!after.empty() && after.front() == ':') {
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        const auto c = netloc.find(':');
        u.host = text::lower(netloc.substr(0, c));
        if (c != std::string_view::npos) {
            has_port = true;
            port_text = netloc.substr(c + 1);
        }
    }
    if (has_port && !port_text.empty()) {
        long v = 0;
        for (char ch : port_text) {
            // Testing v before the multiplication keeps it small however many digits follow, so it
            // cannot overflow.
            if (ch < '0' || ch > '9' || v > 65535) {
                u.port_bad = true;
                break;
            }
            v = v * 10 + (ch - '0');
        }
        // Catches a value that passes the limit with its last digit: "70000" is 7000 before that
        // digit and 70000 after the loop.
        if (v > 65535) u.port_bad = true;
        if (!u.port_bad) u.port = v;
    }
    return u;
}

bool local_host(const std::string& host) {
    for (auto h : LOCAL_ORIGINS)
        if (h == host) return true;
    return false;
}

// The server's own origin: http, a loopback host, this port (implicit only on 80).
bool own_origin(const Url& u, unsigned short port) {
    if (u.scheme != "http" || !local_host(u.host) || u.port_bad) return false;
    if (!u.port) return port == 80;
    return *u.port == port;
}

}  // namespace

bool host_ok(const Request& req, unsigned short port) {
    if (!req.has_header("Host")) return true;
    const std::string host = text::lower(text::strip(req.header("Host")));
    const std::string p = std::to_string(port);
    for (std::string_view h : {"127.0.0.1", "localhost", "[::1]"}) {
        if (host == std::string(h) + ":" + p) return true;
        if (port == 80 && host == h) return true;
    }
    return false;
}

// Sec-Fetch-Site can only refuse; "same-origin" still goes on to the next tests. Then Origin
// decides if present, else Referer. A request with none of the three passes, which lets in clients
// that are not browsers.
bool same_site_ok(const Request& req, unsigned short port) {
    const std::string site = text::lower(text::strip(req.header("Sec-Fetch-Site")));
    if (!site.empty() && site != "same-origin") return false;
    const std::string origin = text::strip(req.header("Origin"));
    if (!origin.empty()) return own_origin(parse_url(origin), port);
    const std::string referer = text::strip(req.header("Referer"));
    if (!referer.empty()) {
        try {
            return own_origin(parse_url(referer), port);
        } catch (const std::invalid_argument&) {
            return false;
        }
    }
    return true;
}

}  // namespace plinvar::server
