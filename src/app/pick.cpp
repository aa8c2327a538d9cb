/*
 * Lets the user choose media and copies it into a target folder. A folder pick is listed and
 * checked for links on the way before anything is written, then copied file by file with its
 * subfolders; a file pick lands flat in the target. Each copy goes through descriptors opened
 * below the target and a temporary file that is renamed at the end, so an unfinished copy never
 * carries the final name. A copy returns its byte count, from which the added, skipped and byte
 * totals are kept.
 */
#include "app/pick.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <system_error>

#include "app/beneath.hpp"
#include "core/files.hpp"
#include "media/ffmpeg_paths.hpp"

namespace plinvar::pick {

namespace {

// A chosen text as the system writes paths: repeated and trailing "/" and
// "." parts dropped ("." for nothing left).
std::string native(const std::string& raw) {
    // "/a//b/./c/" becomes "/a/b/c" and "" becomes ".". A ".." part is kept, since dropping it
    // could change the meaning where links are involved.
    const bool absolute = !raw.empty() && raw[0] == '/';
    std::vector<std::string> parts;
    std::string cur;
    // Runs one step past the end so that the last part is stored without a closing "/".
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
    // Neither the root nor "." has a name of its own to show.
    if (native_path == "/" || native_path == ".") return "";
    const auto slash = native_path.rfind('/');
    return slash == std::string::npos ? native_path : native_path.substr(slash + 1);
}

std::string parent_of(const std::string& native_path) {
    if (native_path == "/") return "/";
    const auto slash = native_path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a" gives "/", "/a/b" gives "/a", and a bare "a" gives "." above.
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

// The first folder on the way to `rel` below `into` that is a link or no
// folder, as a path below `into`; empty when the way is clear (a missing
// folder is made by the copy).
std::string blocked_way(const fs::path& into, const fs::path& rel) {
    // The target itself may be reached through a link; only the parts below it are held to the
    // rule.
    beneath::Fd dir = beneath::open_dir(into, beneath::Reach::follow);
    fs::path so_far;
    // For "a/b/c.mp4" this checks "a", then "a/b"; the file name itself is not looked at.
    for (const auto& part : rel.parent_path()) {
        so_far /= part;
        struct stat st {};
        if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
        if (!S_ISDIR(st.st_mode)) return so_far.string();
        // Going down by descriptor looks the next part up in the folder just opened, not along a
        // path that may have changed.
        dir = beneath::open_at(dir.get(), part.string(), O_PATH | O_DIRECTORY);
    }
    return "";
}

}  // namespace

std::vector<std::string> dialog(const std::string& kind, const std::string& title, desktop::Desktop& desk) {
    try {
        if (kind == "dir") {
            auto chosen = desk.choose(desktop::ChooseKind::folder, title, {});
            // An empty first entry is treated like a cancelled dialog.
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
    // Every folder below `into` is made and entered without following a
    // link, as uploads are: a link there never leads the copy elsewhere.
    const beneath::Fd base = beneath::open_dir(into, beneath::Reach::follow);
    const std::string leaf = rel.filename().string();
    beneath::Fd dir;
    try {
        dir = beneath::make_dirs(base.get(), rel.parent_path().string());
    } catch (const std::system_error& e) {
        // A link planted on the way since the check.
        if (e.code().value() == ELOOP || e.code().value() == ENOTDIR) throw LinkInTheWay(rel.parent_path().string());
        throw;
    }
    if (leaf.empty() || leaf == "." || leaf == "..")
        throw std::system_error(EINVAL, std::generic_category(), "copy " + rel.string());
    // O_NONBLOCK keeps the open from hanging on a named pipe; the S_ISREG check below then refuses
    // whatever is no regular file.
    const int in_fd = ::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in_fd < 0) throw std::system_error(errno, std::generic_category(), "open " + src.string());
    const beneath::Fd in(in_fd);
    struct stat from {
    }, there{};
    if (::fstat(in.get(), &from) != 0) throw std::system_error(errno, std::generic_category(), "stat " + src.string());
    if (!S_ISREG(from.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "copy " + src.string());
    // Only name and size are compared, not content: a file of equal size is left as it is, one of
    // another size is replaced.
    if (::fstatat(dir.get(), leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode) &&
        there.st_size == from.st_size)
        return 0;
    std::string tmp;
    int out_fd = -1;
    // O_EXCL never opens an existing file, so a taken name leads to another try, up to 100. Any
    // other error ends the copy at once.
    for (int attempt = 0; attempt < 100 && out_fd < 0; ++attempt) {
        tmp = files::part_sibling(fs::path(leaf)).filename().string();
        out_fd = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out_fd < 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category(), "copy " + leaf);
    }
    if (out_fd < 0) throw std::system_error(EEXIST, std::generic_category(), "copy " + leaf);
    const beneath::Fd out(out_fd);
    // From here on a failure removes the temporary file before the error is passed on.
    try {
        char buf[1 << 16];
        long long copied = 0;
        for (;;) {
            const ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + src.string());
            if (n == 0) break;
            // A write may take less than asked: of 65536 bytes read, 40000 may go out first and
            // the remaining 25536 on the next turn.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) throw std::system_error(errno, std::generic_category(), "write " + leaf);
                done += w;
            }
            copied += n;
        }
        // Mode and times are set before the rename, so the file is complete when it appears under
        // its final name. Both names are in the same folder, so the rename stays within it and
        // replaces the target in one step.
        if (::fchmod(out.get(), from.st_mode & 07777) != 0 || ::futimens(out.get(), nullptr) != 0 ||
            ::renameat(dir.get(), tmp.c_str(), dir.get(), leaf.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "copy " + leaf);
        if (log) log("    + " + rel.string());
        return copied;
    } catch (...) {
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        throw;
    }
}

json::Value pick_into(const fs::path& into, const std::string& kind, const say::Log& log, desktop::Desktop* desk) {
    desktop::Desktop& d = desk ? *desk : desktop::current();
    const std::vector<std::string> chosen = dialog(kind, kind == "dir" ? "选择素材文件夹" : "选择素材文件", d);
    // Returned before the target folder is made, so a cancelled pick leaves nothing behind.
    if (chosen.empty()) return result(true, 0, 0, 0, "");
    fs::create_directories(into);
    long long added = 0, skipped = 0, bytes = 0;
    // Zero is what copy_in returns for a file already there.
    auto count = [&](long long n) {
        if (n != 0) {
            ++added;
            bytes += n;
        } else {
            ++skipped;
        }
    };
    // A link planted while copying: the message counts what is already in.
    auto copy = [&](const fs::path& src, const fs::path& rel) {
        try {
            count(copy_in(src, rel, into, log));
        } catch (const LinkInTheWay& e) {
            // With nothing added yet, the original text "nothing copied" is still true. After 3
            // added files the error is rebuilt to say that 3 stay; skipped ones are not in that
            // number.
            if (added == 0) throw;
            throw LinkInTheWay(e.rel(), added);
        }
    };
    if (kind == "dir") {
        const fs::path folder(chosen.front());
        const std::string shown = native(chosen.front());
        std::error_code ec;
        // The error_code form turns a folder that cannot be examined into the same PickError
        // instead of a filesystem exception.
        if (!fs::is_directory(folder, ec)) throw PickError("不是一个文件夹：" + shown);
        // Listed whole before the first copy: files copied now are never listed again.
        const std::vector<jobs::Found> files = media_under(folder);
        // Not a cancel: the page gets zero counts and a note saying why.
        if (files.empty()) {
            json::Value r = result(false, 0, 0, 0, shown);
            r["note"] = NO_MEDIA_NOTE;
            return r;
        }
        // Checked before the first copy: a link on the way stops the pick whole.
        for (const auto& f : files)
            if (std::string way = blocked_way(into, f.rel); !way.empty()) throw LinkInTheWay(way);
        if (log) log("  从「" + last_name(shown) + "」拷 " + std::to_string(files.size()) + " 个素材进来…");
        for (const auto& f : files) copy(f.path, f.rel);
        return result(false, added, skipped, bytes, chosen.front());
    }
    if (log) log("  拷 " + std::to_string(chosen.size()) + " 个素材进来…");
    for (const auto& c : chosen) {
        const fs::path file(c);
        // The chooser also offers all files, so other kinds can arrive here; they count as skipped
        // and the rest go on.
        if (!jobs::is_media_name(file.filename().string())) {
            ++skipped;
            continue;
        }
        // Only the file name is kept, so no subfolder is needed and the check for links on the way
        // does not apply.
        copy(file, file.filename());
    }
    // Names the folder of the first chosen file: "/home/a/x.mp4" gives "/home/a".
    return result(false, added, skipped, bytes, parent_of(native(chosen.front())));
}

}  // namespace plinvar::pick
