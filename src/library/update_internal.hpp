#pragma once
// Helpers shared by the updater's source files; not part of its interface.
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/json.hpp"
#include "library/update.hpp"

namespace plinvar::update::detail {

// Python-like text form of a JSON value (3 -> "3", 3.5 -> "3.5", "x" -> "x").
std::string text_form(const json::Value& v);
// The text form, or "" when the value is null, false, zero or empty.
std::string text_or_empty(const json::Value& v);
// obj[key], or null when obj is not an object or lacks the key.
json::Value member(const json::Value& obj, const char* key);

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, IPv6 without brackets; "" when none
    std::string path;    // still percent-encoded, without query
};
std::optional<UrlParts> split_url(std::string_view url);

// A GET with the updater's agent, time-out and redirect rule.
http::Request get_request(const Settings& s, const std::string& url);
std::string status_error(long status);

}  // namespace plinvar::update::detail
