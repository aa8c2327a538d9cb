#pragma once
// Names from outside that try to leave a folder, shared by the routes that
// take a file name from the page. Every name is given decoded (raw bytes);
// `percent` encodes it for a header or a request target. The fixture folder
// holds "linkfile.mp4" and "linkdir", links that point out of it.
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include <filesystem>

#include "core/http.hpp"

namespace plinvar::testing {

inline std::vector<std::string> hostile_names() {
    const std::string nul("\0", 1);
    const std::vector<std::string> base = {
        "..",
        "../x.mp4",
        "../../x.mp4",
        "a/../../x.mp4",
        "a/./../../x.mp4",
        "....//x.mp4",
        "./../x.mp4",
        "/x.mp4",
        "/etc/passwd",
        "//x.mp4",
        "\\x.mp4",
        "..\\x.mp4",
        "a\\..\\..\\x.mp4",
        "C:\\x.mp4",
        "C:x.mp4",
        "c:/x.mp4",
        "x" + nul + ".mp4",
        nul,
        "../x" + nul + ".mp4",
        "%00",
        "%2e%2e/x.mp4",
        "%2e%2e%2fx.mp4",
        "..%2fx.mp4",
        "..%5cx.mp4",
        "%5c..%5cx.mp4",
        "．．/x.mp4",
        "．．／x.mp4",
        "..／x.mp4",
        "∕..∕x.mp4",
        "..∕x.mp4",
        "..⧵x.mp4",
        "\xC0\xAE\xC0\xAE/x.mp4",
        "\xC0\xAF..\xC0\xAFx.mp4",
        "\xE0\x80\xAE\xE0\x80\xAE/x.mp4",
        "..\xC0\xAFx.mp4",
        "a/b/c/d/e/f/g/h/i.mp4",
        "a/b/c/d/e/f/g/h/i/j.mp4",
        std::string(256, 'a') + ".mp4",
        "a/" + std::string(300, 'b'),
        "linkfile.mp4",
        "linkdir/x.mp4",
        "linkdir/../../x.mp4",
        "a\nb.mp4",
        "a\rb.mp4",
        "a\x01.mp4",
        "a|b.mp4",
        "a?b.mp4",
        "a*b.mp4",
        "a<b>.mp4",
        "a\"b.mp4",
        "a:b.mp4",
        " ",
        "...",
        ". . .",
        "~/x.mp4",
        "$HOME/x.mp4",
        "_/../../x.mp4",
        "_x/../../x.mp4",
    };
    std::vector<std::string> out;
    for (const auto& b : base) {
        out.push_back(b);
        out.push_back("sub/" + b);
    }
    return out;
}

inline std::string percent(const std::string& raw) { return plinvar::http::escape(raw); }

// Everything below `root` except what lies below `skip`: path -> (kind, size, mtime ns).
using TreeState = std::map<std::string, std::tuple<int, long long, long long>>;
inline TreeState tree_state(const std::filesystem::path& root, const std::filesystem::path& skip) {
    TreeState out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto p = it->path();
        if (p == skip) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        out[p.string()] = {static_cast<int>(st.st_mode), static_cast<long long>(st.st_size),
                           static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return out;
}

}  // namespace plinvar::testing
