#include "model/dist.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace plinvar::dist {

namespace {

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool exists_any(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Folders of the executable search path. Empty and relative entries would
// mean the current folder, which must never supply a tool.
std::vector<fs::path> search_path() {
    std::string path;
    if (const char* v = std::getenv("PATH")) {
        path = v;
    } else {
        size_t n = confstr(_CS_PATH, nullptr, 0);
        if (n > 0) {
            std::string buf(n, '\0');
            confstr(_CS_PATH, buf.data(), n);
            path = buf.c_str();
        }
    }
    std::vector<fs::path> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        fs::path dir = path.substr(start, end - start);
        if (dir.is_absolute()) out.push_back(dir);
        start = end + 1;
    }
    return out;
}

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

bool frozen() { return PLINVAR_PACKAGED != 0; }

bool client_mode() {
    if (frozen()) return true;
    return env::trimmed("ZORV_CLIENT_MODE") == "1";
}

bool keys_allowed() { return !client_mode(); }

bool ships_reference_clips() { return !client_mode(); }

fs::path bundle_root() {
    std::error_code ec;
    if (frozen()) {
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            fs::path canon = fs::weakly_canonical(exe, ec);
            return (ec ? exe : canon).parent_path();
        }
        // No /proc: fall back to the current folder rather than fail.
        return fs::current_path(ec);
    }
    fs::path src = PLINVAR_SOURCE_DIR;
    fs::path canon = fs::weakly_canonical(src, ec);
    return ec ? src : canon;
}

std::string build_stamp(const fs::path& program_folder) {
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

std::string build_stamp() { return build_stamp(bundle_root()); }

std::optional<std::string> bundled_tool(std::string_view name, const fs::path& program_folder) {
    fs::path bin = program_folder / "bin";
    for (const fs::path& cand : {bin / (std::string(name) + ".exe"), bin / std::string(name)}) {
        if (exists_any(cand)) return cand.string();
    }
    return std::nullopt;
}

std::optional<std::string> bundled_tool(std::string_view name) {
    return bundled_tool(name, bundle_root());
}

std::optional<std::string> which(std::string_view name) {
    // A name with a folder part is not looked up on the search path.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    for (const fs::path& dir : search_path()) {
        fs::path cand = dir / std::string(name);
        if (is_executable_file(cand)) return cand.string();
    }
    return std::nullopt;
}

std::string tool(std::string_view name, const fs::path& program_folder) {
    if (auto b = bundled_tool(name, program_folder)) return *b;
    if (auto w = which(name)) return *w;
    return std::string(name);
}

std::string tool(std::string_view name) { return tool(name, bundle_root()); }

fs::path home_dir() {
    for (const char* var : {"USERPROFILE", "HOME"}) {
        std::string v = env::get(var);
        if (!v.empty()) return v;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return found->pw_dir;
    }
    // No home at all: the current folder keeps the result usable.
    return ".";
}

fs::path user_root() {
    std::string over = env::trimmed("ZORV_WORK_DIR");
    if (!over.empty()) {
        if (over == "~" || over.rfind("~/", 0) == 0) {
            // Text join, so "~//x" cannot turn into the absolute "/x".
            std::string home = home_dir().string();
            while (!home.empty() && home.back() == '/') home.pop_back();
            std::string joined = home + over.substr(1);
            return joined.empty() ? fs::path("/") : fs::path(joined);
        }
        return over;
    }
    const fs::path home = home_dir();
    fs::path docs = home;
    if (is_dir(home / "Documents")) docs = home / "Documents";
    else if (is_dir(home / "文档")) docs = home / "文档";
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
