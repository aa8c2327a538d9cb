/*
 * Works out from the environment, the file system and the account database whether this runs as a
 * client and which folders to use. client_mode is the shared switch: keys_allowed and
 * ships_reference_clips are its negation, and default_workspace uses it to choose between
 * user_root and the current folder. user_root builds on home_dir twice, to expand a leading "~"
 * and to find the documents folder. The functions keep no state between calls, so their order does
 * not matter.
 */
#include "model/dist.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"

namespace plinvar::dist {

namespace {

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

bool client_mode() {
    // Tested before the variable, so ZORV_CLIENT_MODE can turn client mode on in a development run
    // but cannot turn it off in a frozen build.
    if (proc::frozen()) return true;
    return env::trimmed("ZORV_CLIENT_MODE") == "1";
}

bool keys_allowed() { return !client_mode(); }

bool ships_reference_clips() { return !client_mode(); }

std::string build_stamp(const fs::path& program_folder) {
    // The first candidate that parses to an object settles the answer, even without a usable
    // "built"; the second place is then not looked at.
    for (const fs::path& cand :
         {program_folder / "build_stamp.json", program_folder / "packaging" / "build_stamp.json"}) {
        std::error_code ec;
        if (!fs::is_regular_file(cand, ec)) continue;
        json::Value doc;
        try {
            const std::string content = files::read_bytes(cand);
            // Plain UTF-8 only: stray bytes make the file unreadable (not patched
            // into U+FFFD), and a byte-order mark makes it unreadable as JSON.
            if (!text::is_valid_utf8(content) || content.starts_with("\xEF\xBB\xBF")) continue;
            doc = json::parse(content);
        } catch (const std::exception&) {
            continue;  // unreadable or not JSON: try the next place
        }
        if (!doc.is_object()) continue;
        auto it = doc.find("built");
        if (it == doc.end() || !json::truthy(*it)) return "未知";
        std::string text = it->is_string() ? it->get<std::string>() : json::to_line(*it);
        return text.empty() ? "未知" : text;
    }
    return "开发机";
}

std::string build_stamp() { return build_stamp(proc::bundle_root()); }

fs::path home_dir() {
    for (const char* var : {"USERPROFILE", "HOME"}) {
        std::string v = env::get(var);
        if (!v.empty()) return v;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // getpwuid_r also returns 0 when no entry matches, leaving `found` null, so both are tested.
    // pw_dir points into `buf`; the returned path copies it before `buf` goes away.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return found->pw_dir;
    }
    // No home at all: the current folder keeps the result usable.
    return ".";
}

fs::path user_root() {
    std::string over = env::trimmed("ZORV_WORK_DIR");
    if (!over.empty()) {
        // "~name" is not expanded and stays a plain folder name.
        if (over == "~" || over.rfind("~/", 0) == 0) {
            // Text join, so "~//x" cannot turn into the absolute "/x".
            std::string home = home_dir().string();
            while (!home.empty() && home.back() == '/') home.pop_back();
            // A home of "/" has been stripped to "" by now, so "~/x" gives "/x" and a lone "~"
            // gives "", which stands for the root.
            std::string joined = home + over.substr(1);
            return joined.empty() ? fs::path("/") : fs::path(joined);
        }
        return over;
    }
    const fs::path home = home_dir();
    fs::path docs = home;
    if (is_dir(home / "Documents"))
        docs = home / "Documents";
    else if (is_dir(home / "文档"))
        docs = home / "文档";
    for (std::string_view legacy : LEGACY_WORK_DIR_NAMES) {
        fs::path p = docs / std::string(legacy);
        if (is_dir(p)) return p;
    }
    return docs / std::string(WORK_DIR_NAME);
}

std::string default_workspace(std::optional<std::string_view> cli_value) {
    if (cli_value && !cli_value->empty() && *cli_value != ".") return std::string(*cli_value);
    return client_mode() ? user_root().string() : std::string(".");
}

}  // namespace plinvar::dist
