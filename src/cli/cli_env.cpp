// The environment file and the collection of input media files.
#include <algorithm>
#include <cstdlib>
#include <set>

#include <unistd.h>

#include "cli/cli.hpp"
#include "core/console.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_paths.hpp"

// POSIX leaves this declaration to the program. present_secrets needs the whole array because
// getenv can only look up a name that is already known.
extern char** environ;

namespace plinvar::cli {

namespace {

// Carries its kind as text, so one type serves both the folder and the encoding failure in
// _load_env.
struct EnvFileError : error::Error {
    EnvFileError(std::string kind, const std::string& msg) : error::Error(msg), kind_(std::move(kind)) {}
    std::string kind() const override { return kind_; }
    std::string kind_;
};

// A variable set to empty text counts as present, so the file does not fill it either.
bool in_env(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

// The service an address variable belongs to: "RELAY_BASE_URL" -> "RELAY",
// "VOLC_TTS_V3_BASE_URL" -> "VOLC_TTS".
std::string service_of(std::string name) {
    // The name must end in "_URL", or the size would be cut wrongly or wrap around; _load_env
    // collects only such names. RELAY_BASE_URL becomes RELAY_BASE here and RELAY on the next line.
    name.resize(name.size() - 4);  // "_URL"
    if (name.ends_with("_BASE")) name.resize(name.size() - 5);
    // A protocol version ("_V3") addresses the same service.
    const size_t us = name.rfind("_V");
    // Cuts only when nothing but digits follows the last "_V": VOLC_TTS_V3 becomes VOLC_TTS, while
    // MY_VIDEO stays whole. The length test keeps out a name ending in a bare "_V", where the
    // digit search would find nothing to object to.
    if (us != std::string::npos && us + 2 < name.size() &&
        name.find_first_not_of("0123456789", us + 2) == std::string::npos)
        name.resize(us);
    return name;
}

// Keys sent to a service besides those named after it.
const std::map<std::string, std::vector<std::string>> kKeyAliases{
    {"ELEVENLABS", {"XI_API_KEY"}},
};

// The key and token variables of the real environment that travel with
// requests to the service of `url_var`.
std::vector<std::string> secrets_for(const std::string& url_var, const std::vector<std::string>& real_secrets) {
    const std::string svc = service_of(url_var);
    std::vector<std::string> out;
    for (const auto& k : real_secrets) {
        // The underscore is part of the prefix, so ARK matches ARK_API_KEY but not ARKX_API_KEY.
        bool match = k.rfind(svc + "_", 0) == 0;
        auto alias = kKeyAliases.find(svc);
        // Adds keys whose names do not start with the service: XI_API_KEY matches for ELEVENLABS.
        if (alias != kKeyAliases.end()) match = match || std::count(alias->second.begin(), alias->second.end(), k) > 0;
        if (match) out.push_back(k);
    }
    return out;
}

// Every non-empty *_KEY / *_TOKEN variable of the environment as it is now.
std::vector<std::string> present_secrets() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const size_t eq = entry.find('=');
        // An entry without "=" or with nothing after it is passed over: an empty key gives nothing
        // to warn about.
        if (eq == std::string::npos || eq + 1 == entry.size()) continue;
        std::string name = entry.substr(0, eq);
        if (name.ends_with("_KEY") || name.ends_with("_TOKEN")) out.push_back(name);
    }
    // Sorted so that the warnings do not depend on the order of the environment.
    std::sort(out.begin(), out.end());
    return out;
}

// Cuts at the first "#", quoted or not, then strips blanks, double quotes and single quotes in
// that order, so a value cannot contain "#". For example "abc" # note gives abc. Without a "#" the
// whole text is taken.
std::string value_of(std::string_view raw) {
    std::string v(raw.substr(0, raw.find('#')));
    v = text::strip(v);
    v = text::strip_chars(v, "\"");
    return text::strip_chars(v, "'");
}

}  // namespace

void _load_env(const std::string& path, const say::Log& warn) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    if (fs::is_directory(path, ec)) throw EnvFileError("IsADirectoryError", "是个文件夹，不是环境文件：" + path);
    std::string content = files::read_bytes(path);
    if (!text::is_valid_utf8(content)) throw EnvFileError("UnicodeDecodeError", "环境文件不是 UTF-8 文本：" + path);
    // A byte-order mark some editors write would otherwise stick to the first key.
    if (content.rfind("\xEF\xBB\xBF", 0) == 0) content.erase(0, 3);

    // Must be taken before the loop below sets anything. Later, keys from the file itself would
    // look like keys of the real environment and set off the warning.
    const std::vector<std::string> real_secrets = present_secrets();
    std::vector<std::string> urls_set;
    for (const auto& raw_line : text::splitlines(content)) {
        const std::string line = text::strip(raw_line);
        if (line.empty() || line[0] == '#') continue;
        // Only the first "=" separates, so A=b=c sets A to b=c; a line without one is ignored.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = text::strip(line.substr(0, eq));
        const std::string value = value_of(std::string_view(line).substr(eq + 1));
        // An empty name cannot be set; a NUL would cut the name short.
        if (key.empty() || key.find('\0') != std::string::npos || value.empty()) continue;
        // Because earlier lines are already in the environment, in_env also makes the first of two
        // lines with the same key win. An address the environment already had is not recorded
        // below, since the file's value is not used.
        if (value.find('\0') != std::string::npos || in_env(key)) continue;
        ::setenv(key.c_str(), value.c_str(), 0);
        if (key.ends_with("_URL")) urls_set.push_back(key);
    }
    const say::Log out = warn ? warn : printer();
    for (const auto& url : urls_set) {
        // One warning for each pair of address and key, so an address whose service has two keys
        // gives two lines.
        for (const auto& key : secrets_for(url, real_secrets)) {
            out("⚠ " + path + " 设置了 " + url + "，而 " + key +
                " 来自系统环境 —— 密钥会发到这个地址，确认是你自己的服务");
        }
    }
}

void print_skipped(const std::vector<fs::path>& skipped) {
    if (const std::string line = ffmpeg::skip_line(skipped); !line.empty()) console::print("⚠ " + line);
}

std::optional<std::vector<std::string>> material_files(const std::string& input) {
    // Has to come first: collect_files answers a folder it cannot open with an empty list, which
    // would read as no videos found.
    if (const std::string why = input_problem(input); !why.empty()) throw std::runtime_error(why);
    std::vector<fs::path> skipped;
    auto files = collect_files(input, &skipped);
    print_skipped(skipped);
    if (files.empty()) {
        console::print("在 " + input + " 里没找到视频文件");
        return std::nullopt;
    }
    return files;
}

std::string input_problem(const std::string& target, bool file_only) {
    std::error_code ec;
    // Links are followed, so a link is judged by what it points to and a dangling one counts as
    // not found.
    const fs::file_status st = fs::status(target, ec);
    // A folder on the way that may not be entered hides what lies below it:
    // that is no missing file.
    if (ec == std::errc::permission_denied) return "读不了 " + target + "：没有权限进它所在的文件夹";
    if (!fs::exists(st)) return "找不到 " + target + "：没有这个文件或文件夹";
    const bool folder = fs::is_directory(st);
    if (file_only && folder) return target + " 是文件夹，这里要给一个视频文件";
    if (!folder && !fs::is_regular_file(st)) return target + " 不是普通文件";
    // Listing a folder and reaching its files takes both read and search permission; a file needs
    // only read.
    if (::access(target.c_str(), folder ? R_OK | X_OK : R_OK) != 0) return "读不了 " + target + "：没有权限";
    return "";
}

std::vector<std::string> collect_files(const std::string& target, std::vector<fs::path>* skipped) {
    std::error_code ec;
    // A file named directly is taken whatever its suffix; the filters below apply only to the walk
    // through a folder.
    if (fs::is_regular_file(target, ec)) return {target};
    std::vector<fs::path> found;
    fs::recursive_directory_iterator it(target, fs::directory_options::skip_permission_denied, ec);
    if (ec) return {};
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A walk that fails midway ends there, and what was found so far is still returned.
        if (ec) break;
        const fs::path& p = it->path();
        // The suffix needs only the name; only candidates are looked at on disk.
        std::error_code fe;
        if (ffmpeg::is_hidden_name(p.filename().native())) {
            // Keeps the walk out of a hidden folder, so nothing below it is found or reported as
            // skipped. A linked folder is not entered anyway.
            if (it->is_directory(fe) && !it->is_symlink(fe)) it.disable_recursion_pending();
            continue;
        }
        if (ffmpeg::skip_reason(p)) {
            // Only regular files are reported, so a folder that has a skip reason does not appear
            // in the skip line.
            if (skipped && fs::is_regular_file(p, fe)) skipped->push_back(p);
            continue;
        }
        const std::string name = p.filename().string();
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        // The suffix is compared in lower case with its dot, so Clip.MP4 is looked up as .mp4.
        if (!ffmpeg::MEDIA_EXT.count(text::lower(name.substr(dot)))) continue;
        if (fs::is_regular_file(p, fe)) found.push_back(p);
    }
    // Compares lists of path parts instead of the whole text. As text a-1/x.mp4 would come before
    // a/x.mp4, because "-" sorts before "/"; by parts, a comes before a-1.
    auto key = [](const fs::path& p) {
        std::vector<std::string> parts;
        for (const auto& c : p) parts.push_back(text::lower(c.string()));
        return parts;
    };
    // Stable, so paths that differ only in case, and so have equal keys, stay in the order of the
    // walk.
    std::stable_sort(found.begin(), found.end(), [&](const fs::path& a, const fs::path& b) { return key(a) < key(b); });
    std::vector<std::string> out;
    for (const auto& p : found) out.push_back(p.string());
    if (skipped)
        std::stable_sort(skipped->begin(), skipped->end(),
                         [&](const fs::path& a, const fs::path& b) { return key(a) < key(b); });
    return out;
}

}  // namespace plinvar::cli
