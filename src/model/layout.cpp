/*
 * Names a workspace's folders and decides where a path from outside may land. Placement takes two
 * steps: safe_rel cleans or refuses the text without touching the disk, then resolve_under
 * resolves the links of both target and root and compares the results. classify_path compares
 * through the same resolve_links, then reads industry and category from the folders in between.
 * Workspace stands apart: it keeps its root as written apart from normal form, and ensure is the
 * one function here that creates anything.
 */
#include "model/layout.hpp"

#include <sys/stat.h>

#include <deque>
#include <system_error>
#include <vector>

#include "core/text.hpp"

namespace plinvar::layout {

namespace {

// Works on the text alone: "a//./b/" becomes "a/b", and "" becomes ".". A ".." stays, because
// removing it together with the part before it would change the target when that part is a link.
// Workspace equality compares this form, so "a" and "a/" count as the same root.
fs::path normal_form(const fs::path& p) {
    const std::string& s = p.native();
    const bool absolute = !s.empty() && s.front() == '/';
    std::string out = absolute ? "/" : "";
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find('/', start);
        if (end == std::string::npos) end = s.size();
        std::string_view part(s.data() + start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/') out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out.empty() ? fs::path(".") : fs::path(out);
}

// Makes `input` absolute and resolves every symbolic link in it, including a
// dangling last one (it is followed to where a write would land). Parts that
// do not exist are kept as written. A link loop raises filesystem_error.
std::vector<std::string> resolve_links(const fs::path& input) {
    // An empty path means the current folder, as it does everywhere else.
    const fs::path abs = fs::absolute(input.empty() ? fs::path(".") : input);
    std::deque<std::string> todo;
    for (const auto& c : abs.relative_path()) todo.push_back(c.string());
    std::vector<std::string> done;
    int hops = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.front());
        todo.pop_front();
        if (c.empty() || c == ".") continue;
        // Links before this point are already replaced, so ".." leaves the real parent folder; at
        // the root it does nothing.
        if (c == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(std::move(c));
        std::string cur;
        for (const auto& d : done) cur += "/" + d;
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        if (++hops > 40) {
            throw fs::filesystem_error("too many levels of symbolic links", fs::path(cur),
                                       std::make_error_code(std::errc::too_many_symbolic_link_levels));
        }
        const fs::path target = fs::read_symlink(cur);
        // The link's own name goes, since a relative target starts from the folder holding the
        // link; an absolute one starts over from the root.
        done.pop_back();
        if (target.is_absolute()) done.clear();
        std::vector<std::string> parts;
        for (const auto& t : target.relative_path()) parts.push_back(t.string());
        todo.insert(todo.begin(), parts.begin(), parts.end());
    }
    return done;
}

fs::path to_path(const std::vector<std::string>& parts) {
    fs::path p = "/";
    for (const auto& s : parts) p /= s;
    return p;
}

// True when `base` is `full` or one of its ancestors, whole components only.
bool starts_with(const std::vector<std::string>& full, const std::vector<std::string>& base) {
    if (base.size() > full.size()) return false;
    for (size_t i = 0; i < base.size(); ++i) {
        if (full[i] != base[i]) return false;
    }
    return true;
}

std::string join_names(const std::vector<std::string>& names, size_t from, bool skip_scripts) {
    std::string out;
    for (size_t i = from; i < names.size(); ++i) {
        if (skip_scripts && names[i] == SCRIPTS_SUBDIR) continue;
        if (!out.empty()) out += '/';
        out += names[i];
    }
    return out;
}

}  // namespace

// ---- workspace ----

Workspace::Workspace(const fs::path& root) : root_(normal_form(root)) {}

fs::path Workspace::join(std::string_view name) const {
    if (root_ == ".") return fs::path(name);
    return root_ / name;
}

Workspace& Workspace::ensure() {
    for (const fs::path& dir : {input(), dub_input(), templates(), output(), work()}) {
        // A link whose target is gone is no folder of that name: said as what it is.
        std::error_code ec;
        // symlink_status looks at the link itself, exists at its target. A target that is merely
        // missing leaves `ec` clear; other failures, such as a link loop, set it and are left to
        // create_directories to report.
        if (fs::is_symlink(fs::symlink_status(dir, ec)) && !fs::exists(dir, ec) && !ec)
            throw fs::filesystem_error("链接指向的 " + fs::read_symlink(dir, ec).string() + " 已经不在了", dir,
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        fs::create_directories(dir);
    }
    return *this;
}

std::string Workspace::describe() const {
    return "素材 " + input().string() + "  ·  模板 " + templates().string() + "  ·  成片 " + output().string() +
           "  ·  中间产物 " + work().string();
}

// ---- safe relative paths ----

std::optional<std::string_view> lookup(const TextTable& table, std::string_view key) {
    for (const auto& [k, v] : table) {
        if (k == key) return v;
    }
    return std::nullopt;
}

std::string safe_rel(std::optional<std::string_view> raw_in) {
    const std::string_view raw = raw_in.value_or(std::string_view());
    // Names from outside must be text; stray bytes would reach the disk as is.
    if (!text::is_valid_utf8(raw)) return "";
    // Done before the checks below, so "\x" is refused as absolute and "a\..\b" as containing
    // "..".
    const std::string s = text::replace_all(raw, "\\", "/");
    if (!s.empty() && s.front() == '/') return "";
    const std::u32string cps = text::to_u32(s);
    if (cps.size() >= 2 && cps[1] == U':') return "";

    std::vector<std::string> kept;
    for (const std::string& raw_piece : text::split(s, "/")) {
        std::string piece = text::strip(raw_piece);
        if (piece.empty() || piece == ".") continue;
        // Pieces of dots alone, such as ".." or "...", refuse the whole path instead of being
        // dropped.
        if (piece.find_first_not_of('.') == std::string::npos) return "";
        // Trailing dots and spaces are cut, so "clip. ." becomes "clip". A piece like ". ." passes
        // the test above but has nothing left here, and is refused.
        size_t end = piece.find_last_not_of(". ");
        if (end == std::string::npos) return "";
        piece.resize(end + 1);
        for (char32_t c : text::to_u32(piece)) {
            if (text::is_name_hazard(c) || std::u32string_view(U"<>:\"|?*").find(c) != std::u32string_view::npos)
                return "";
        }
        kept.push_back(std::move(piece));
    }
    if (kept.empty() || kept.size() > MAX_REL_DEPTH) return "";
    return text::join(kept, "/");
}

std::optional<fs::path> resolve_under(const fs::path& root, std::string_view rel) {
    const std::string clean = safe_rel(rel);
    if (clean.empty()) return std::nullopt;
    for (const std::string& piece : text::split(clean, "/")) {
        // Bytes, not characters: at three UTF-8 bytes each, 85 Chinese characters fit and 86 do
        // not.
        if (piece.size() > MAX_COMPONENT_BYTES) return std::nullopt;
    }
    try {
        const auto dest = resolve_links(root / clean);
        const auto base = resolve_links(root);
        // The root is resolved too, or a root reached through a link would not match its own
        // files. The size test refuses a link below the root that points back to the root itself.
        if (dest.size() <= base.size() || !starts_with(dest, base)) return std::nullopt;
        return to_path(dest);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;  // link loops and the like: refuse rather than guess
    }
}

// ---- library classification ----

json::Value Classification::to_json() const {
    json::Value v = json::Value::object();
    v["industry"] = industry;
    v["industry_cn"] = industry_cn;
    v["category"] = category;
    return v;
}

// Unlike resolve_under, this lets the filesystem_error of a link loop through to the caller.
Classification classify_path(const fs::path& root, const fs::path& path) {
    const auto full = resolve_links(path);
    const auto base = resolve_links(root);
    // Beyond the root there must be at least one folder and the file name: with root /lib,
    // /lib/a.mp4 has 2 parts and gives an empty result, /lib/建材/a.mp4 has 3 and goes on.
    if (!starts_with(full, base) || full.size() <= base.size() + 1) return {};

    std::vector<std::string> names;  // folders between root and file
    for (size_t i = base.size(); i + 1 < full.size(); ++i) {
        // Internal folders are skipped at any depth, so below the root _x/建材/a.mp4 still has 建材 as
        // its head. front() needs a non-empty name, which resolve_links ensures by dropping empty
        // parts.
        if (full[i].front() != '_') names.push_back(full[i]);
    }
    if (names.empty()) return {};

    const std::string& head = names.front();
    if (auto id = lookup(INDUSTRY_DIRS, head)) {
        return {std::string(*id), head, join_names(names, 1, true)};
    }
    if (head == UNSORTED) return {"", "", join_names(names, 1, false)};
    // An unknown top folder is no industry but stays as the first part of the category.
    return {"", "", join_names(names, 0, true)};
}

}  // namespace plinvar::layout
