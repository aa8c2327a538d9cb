#include "app/pick.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "core/files.hpp"
#include "media/ffmpeg.hpp"

namespace plinvar::pick {

namespace {

// A chosen text as the system writes paths: repeated and trailing "/" and
// "." parts dropped ("." for nothing left).
std::string native(const std::string& raw) {
    const bool absolute = !raw.empty() && raw[0] == '/';
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i <= raw.size(); ++i) {
        if (i == raw.size() || raw[i] == '/') {
            if (!cur.empty() && cur != ".") parts.push_back(cur);
            cur.clear();
        } else {
            cur += raw[i];
        }
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    return out.empty() ? "." : out;
}

std::string last_name(const std::string& native_path) {
    if (native_path == "/" || native_path == ".") return "";
    const auto slash = native_path.rfind('/');
    return slash == std::string::npos ? native_path : native_path.substr(slash + 1);
}

std::string parent_of(const std::string& native_path) {
    if (native_path == "/") return "/";
    const auto slash = native_path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : native_path.substr(0, slash);
}

json::Value result(bool cancelled, long long added, long long skipped, long long bytes, const std::string& source) {
    json::Value r = json::Value::object();
    r["cancelled"] = cancelled;
    r["added"] = added;
    r["skipped"] = skipped;
    r["bytes"] = bytes;
    r["source"] = source;
    return r;
}

}  // namespace

std::vector<std::string> dialog(const std::string& kind, const std::string& title, desktop::Desktop& desk) {
    try {
        if (kind == "dir") {
            auto chosen = desk.choose(desktop::ChooseKind::folder, title, {});
            if (chosen.empty() || chosen.front().empty()) return {};
            return {chosen.front()};
        }
        std::vector<std::string> patterns;
        for (const auto& ext : ffmpeg::MEDIA_EXT) patterns.push_back("*" + ext);  // a std::set: code-point order
        // "*" is every file here; a pattern with a dot would hide names without one.
        return desk.choose(desktop::ChooseKind::files, title, {{"视频和图片", patterns}, {"所有文件", {"*"}}});
    } catch (const desktop::Unavailable& e) {
        throw PickError(std::string("这台机器上打不开系统对话框：") + e.what());
    }
}

long long copy_in(const fs::path& src, const fs::path& rel, const fs::path& into, const say::Log& log) {
    const fs::path target = into / rel;
    std::error_code ec;
    if (fs::exists(target, ec) && fs::file_size(target) == fs::file_size(src)) return 0;
    fs::create_directories(target.parent_path());
    const fs::path tmp = files::part_sibling(target);
    try {
        fs::copy_file(src, tmp, fs::copy_options::overwrite_existing);
        fs::permissions(tmp, fs::status(src).permissions());
        if (::utimensat(AT_FDCWD, tmp.c_str(), nullptr, 0) != 0)
            throw std::system_error(errno, std::generic_category(), "utimensat");
        fs::rename(tmp, target);
    } catch (...) {
        fs::remove(tmp, ec);
        throw;
    }
    if (log) log("    + " + rel.string());
    return static_cast<long long>(fs::file_size(target));
}

json::Value pick_into(const fs::path& into, const std::string& kind, const say::Log& log, desktop::Desktop* desk) {
    desktop::Desktop& d = desk ? *desk : desktop::current();
    const std::vector<std::string> chosen = dialog(kind, kind == "dir" ? "选择素材文件夹" : "选择素材文件", d);
    if (chosen.empty()) return result(true, 0, 0, 0, "");
    fs::create_directories(into);
    long long added = 0, skipped = 0, bytes = 0;
    auto count = [&](long long n) {
        if (n != 0) {
            ++added;
            bytes += n;
        } else {
            ++skipped;
        }
    };
    if (kind == "dir") {
        const fs::path folder(chosen.front());
        const std::string shown = native(chosen.front());
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) throw PickError("不是一个文件夹：" + shown);
        // Listed whole before the first copy: files copied now are never listed again.
        const std::vector<jobs::Found> files = media_under(folder);
        if (files.empty()) {
            json::Value r = result(false, 0, 0, 0, shown);
            r["note"] = NO_MEDIA_NOTE;
            return r;
        }
        if (log) log("  从「" + last_name(shown) + "」拷 " + std::to_string(files.size()) + " 个素材进来…");
        for (const auto& f : files) count(copy_in(f.path, f.rel, into, log));
        return result(false, added, skipped, bytes, chosen.front());
    }
    if (log) log("  拷 " + std::to_string(chosen.size()) + " 个素材进来…");
    for (const auto& c : chosen) {
        const fs::path file(c);
        if (!jobs::is_media_name(file.filename().string())) {
            ++skipped;
            continue;
        }
        count(copy_in(file, file.filename(), into, log));
    }
    return result(false, added, skipped, bytes, parent_of(native(chosen.front())));
}

}  // namespace plinvar::pick
