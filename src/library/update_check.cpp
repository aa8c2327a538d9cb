// Updater settings, version rules, the address rule and the update check.
#include <curl/curl.h>

#include <cmath>
#include <limits>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "library/library.hpp"
#include "library/update.hpp"
#include "library/update_internal.hpp"
#include "model/dist.hpp"

#ifndef PLINVAR_UPDATE_BASE_URL
#define PLINVAR_UPDATE_BASE_URL ""
#endif

namespace plinvar::update {

namespace detail {

// Lets a manifest or pack give its version as something other than a string: the number 2 becomes
// "2", true becomes "True", and lists or objects become one line of JSON.
std::string text_form(const json::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return num::repr(v.get<double>());
    if (v.is_null()) return "None";
    return json::to_line(v);
}

// Falsy values give empty text here, so a null version reads as missing and not as the word
// "None".
std::string text_or_empty(const json::Value& v) { return json::truthy(v) ? text_form(v) : std::string(); }

// A missing key and a value that is no object both read as null, so callers can chain lookups
// without checking first.
json::Value member(const json::Value& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? json::Value() : *it;
}

std::optional<UrlParts> split_url(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return std::nullopt;
    const std::string s(url);
    // The flag lets schemes unknown to libcurl parse too; judging the scheme is left to safe_url.
    if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    auto get = [&](CURLUPart which, std::string& out) {
        char* v = nullptr;
        if (curl_url_get(u.get(), which, &v, 0) != CURLUE_OK || !v) return false;
        out = v;
        // libcurl allocates the string, so it is copied first and then released with curl_free.
        curl_free(v);
        return true;
    };
    if (!get(CURLUPART_SCHEME, parts.scheme)) return std::nullopt;
    if (!get(CURLUPART_HOST, parts.host)) parts.host.clear();
    if (!get(CURLUPART_PATH, parts.path)) parts.path.clear();
    parts.scheme = text::lower(parts.scheme);
    parts.host = text::lower(parts.host);
    // libcurl returns an IPv6 host in brackets; "[::1]" becomes "::1", the form safe_url compares
    // with.
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    return parts;
}

http::Request get_request(const Settings& s, const std::string& url) {
    http::Request r;
    r.method = "GET";
    r.url = url;
    r.headers = {{"User-Agent", std::string(USER_AGENT)}};
    // Rounded up so that a tiny positive setting does not become zero: 0.0004 s gives 1 ms.
    r.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(s.net_timeout * 1000.0)));
    r.max_redirects = MAX_REDIRECTS;
    return r;
}

std::string status_error(long status) { return "更新服务回答 HTTP " + std::to_string(status); }

}  // namespace detail

using namespace detail;

// ---- settings ----

Settings Settings::from_env() {
    Settings s;
    // A variable that is set but empty still counts as set: the address stays empty and the
    // built-in base is not used.
    if (const char* url = std::getenv("ZORV_UPDATE_URL")) {
        s.manifest_url = url;
    } else {
        const std::string base = PLINVAR_UPDATE_BASE_URL;
        if (!base.empty()) s.manifest_url = base + std::string(MANIFEST_PATH);
    }
    const std::string timeout = env::get("ZORV_UPDATE_TIMEOUT", "10");
    auto t = num::parse_float(timeout);
    if (!t || !std::isfinite(*t) || *t <= 0) {
        // The problem is stored, not thrown, so reading the settings succeeds and ensure() reports
        // it on use. Reading stops at the first bad value, leaving the later ones at their
        // defaults.
        s.error = "ZORV_UPDATE_TIMEOUT 不是有效的秒数：" + timeout;
        return s;
    }
    s.net_timeout = *t;
    const std::string mb = env::get("ZORV_UPDATE_MAX_MB", "1024");
    auto m = num::parse_int(mb);
    // The upper bound keeps the multiplication by MIB below from overflowing: the largest accepted
    // value is 8796093022207. Zero is accepted.
    if (!m || *m < 0 || *m > std::numeric_limits<int64_t>::max() / MIB) {
        s.error = "ZORV_UPDATE_MAX_MB 不是有效的整数：" + mb;
        return s;
    }
    s.max_bytes = *m * MIB;
    return s;
}

void Settings::ensure() const {
    if (!error.empty()) throw UpdateError(error);
}

// ---- versions and addresses ----

std::string current_app_version() { return version(); }

std::string current_pack_version() {
    const fs::path path = dist::user_root() / std::string(library::PACK_NAME);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return "随包";
    try {
        const std::string raw = files::read_bytes(path);
        if (!text::is_valid_utf8(raw)) return "自定义";
        const json::Value pack = json::parse(raw);
        if (!pack.is_object()) return "自定义";
        const json::Value v = member(pack, "version");
        if (!json::truthy(v)) return "自定义";
        return text_form(v);
    } catch (const std::exception&) {
        // Also covers a file that disappears or becomes unreadable after the check above, so a
        // damaged pack never stops the update check.
        return "自定义";
    }
}

std::optional<std::vector<long long>> ver(const json::Value& v) {
    const std::string t = text::strip(text_or_empty(v));
    const std::vector<std::string> parts = text::split(t, ".");
    // Empty text and a leading dot such as ".1" end here.
    if (parts.empty() || parts.front().empty()) return std::nullopt;
    std::vector<long long> out;
    for (const std::string& p : parts) {
        auto n = num::parse_int(p);
        // One unreadable part rejects the whole version: "1.0-beta" gives nothing, not {1}.
        // should_offer then falls back to comparing text.
        if (!n) return std::nullopt;
        out.push_back(*n);
    }
    return out;
}

bool should_offer(const json::Value& entry, const std::string& cur) {
    if (!entry.is_object()) return false;
    const std::string remote = text_or_empty(member(entry, "version"));
    if (remote.empty()) return false;
    const json::Value url = member(entry, "url");
    if (!url.is_string() || url.get<std::string>().empty()) return false;
    // An entry without a digest is never offered, because a download could not be verified against
    // it.
    if (!json::truthy(member(entry, "sha256"))) return false;
    auto rv = ver(remote);
    auto lv = ver(cur);
    // Comparing numbers puts 1.10 above 1.9, which text order would reverse. "1.0.0" counts as
    // newer than "1.0", since the longer list wins when the rest is equal.
    if (rv && lv) return *rv > *lv;  // lexicographic: a prefix is the smaller
    // When either side is not dotted numbers there is no order, so any difference is an offer: an
    // installed "自定义" against a remote "1.0.3" gives true.
    return remote != cur;
}

bool safe_url(std::string_view url) {
    auto parts = split_url(url);
    if (!parts || parts->host.empty()) return false;
    if (parts->scheme == "https") return true;
    // Plain http needs an exact match of the whole host, so "localhost.example.com" is refused.
    // The comparison relies on split_url having lowercased the host and removed its brackets.
    return parts->scheme == "http" &&
           (parts->host == "127.0.0.1" || parts->host == "::1" || parts->host == "localhost");
}

// ---- the check ----

json::Value Updater::get_json(const std::string& url) const {
    settings_.ensure();
    if (url.empty()) throw UpdateError("没有配置更新服务地址");
    if (!safe_url(url)) throw UpdateError("更新地址必须是 https");
    http::Request req = get_request(settings_, url);
    req.max_answer_bytes = static_cast<size_t>(MANIFEST_CAP);
    // The timeout covers single steps, so a server that trickles bytes could hold the check for
    // long; this limits the whole exchange, to 30 s with the default of 10.
    req.deadline = 3 * req.timeout;
    http::Response resp;
    try {
        resp = http::send(req);
    } catch (const http::HttpError& e) {
        if (e.kind == http::Failure::too_large) throw UpdateError("更新清单大得不正常（超过 1 MiB）");
        throw UpdateError(std::string("连不上更新服务：") + e.what());
    }
    // Tested before the body is looked at, so an error page is reported by its status and not as
    // broken JSON.
    if (!resp.ok()) throw UpdateError(status_error(resp.status));
    if (!text::is_valid_utf8(resp.body)) throw UpdateError("更新清单不是合法的 UTF-8 文本");
    // Parsing empty text would fail; an empty object instead means online with nothing to offer.
    if (resp.body.empty()) return json::Value::object();
    try {
        return json::parse(resp.body);
    } catch (const json::ParseError& e) {
        throw UpdateError(std::string("更新清单不是合法的 JSON：") + e.what());
    }
}

namespace {

// A display count: numbers cut toward zero, digit text read; nothing when unreadable.
std::optional<long long> whole(const json::Value& v) {
    // A missing, null or empty count reads as 0 and does not block the offer.
    if (!json::truthy(v)) return 0;
    if (v.is_boolean()) return 1;
    if (v.is_number_integer())
        return v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX ? std::nullopt
                                                                       : std::optional<long long>(v.get<long long>());
    if (v.is_number_float()) {
        double d = std::trunc(v.get<double>());
        // The bound lies just under the int64 maximum of about 9.22e18, so the cast below cannot
        // overflow. Within it 12.9 becomes 12 and -3.7 becomes -3.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (v.is_string()) return num::parse_int(v.get<std::string>());
    return std::nullopt;
}

std::optional<json::Value> offer(const json::Value& entry, const char* count_key) {
    auto count = whole(member(entry, count_key));
    // An unreadable count withdraws the whole offer, even though should_offer accepted the entry.
    if (!count) return std::nullopt;
    json::Value o = json::Value::object();
    o["version"] = text_form(member(entry, "version"));
    const json::Value notes = member(entry, "notes");
    o["notes"] = json::truthy(notes) ? notes : json::Value("");
    o[count_key] = *count;
    o["url"] = member(entry, "url");
    return o;
}

}  // namespace

CheckResult Updater::check_with_entries() const {
    // Stands outside the try, so a bad setting throws to the caller and is not reported as being
    // offline.
    settings_.ensure();
    const std::string cur_app = current_app_version();
    const std::string cur_pack = current_pack_version();
    CheckResult r;
    r.answer = json::Value::object();
    r.answer["app_version"] = cur_app;
    r.answer["pack_version"] = cur_pack;
    r.answer["app"] = nullptr;
    r.answer["templates"] = nullptr;
    r.answer["offline"] = false;
    r.answer["error"] = "";

    json::Value manifest;
    try {
        manifest = get_json(settings_.manifest_url);
        // Thrown inside the try on purpose of sharing its handler: a manifest that is a list, for
        // instance, gives the same offline answer as a failed fetch.
        if (!manifest.is_object()) throw UpdateError("更新清单不是 JSON 对象");
    } catch (const std::exception& e) {
        r.answer["offline"] = true;
        r.answer["error"] = e.what();
        return r;
    }
    // The references tie each row to its installed version and to the field of r that it fills, so
    // assigning to kept writes straight into the result.
    struct Kind {
        const char* key;
        const char* count_key;
        const std::string& cur;
        json::Value& kept;
    };
    for (const Kind& k :
         {Kind{"app", "size", cur_app, r.app_entry}, Kind{"templates", "count", cur_pack, r.templates_entry}}) {
        const json::Value entry = member(manifest, k.key);
        if (!should_offer(entry, k.cur)) continue;
        if (auto o = offer(entry, k.count_key)) {
            r.answer[k.key] = std::move(*o);
            // Set only together with the answer, so an entry is non-null exactly when the page
            // sees an offer of that kind. It keeps the sha256, which the offer leaves out.
            k.kept = entry;
        }
    }
    return r;
}

json::Value Updater::check() const { return check_with_entries().answer; }

}  // namespace plinvar::update
