// Filing of loose library videos and the list of videos not yet analysed.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <system_error>

#include "core/files.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "library/library.hpp"
#include "model/layout.hpp"

namespace plinvar::library {

namespace {

// Files loose videos from the library's top folder into industry and category folders, and lists
// videos that still need analysis. autofile builds the target from suggest_dir and suggest_name,
// which pass guessed text through _clean, checks that it lies inside the library, and moves the
// clip without replacing an existing file. It updates the spec in memory only after the move, and
// storing it is left to the caller. pending works separately, matching content ids of the clips on
// disk against the loaded specs.
constexpr std::u32string_view BAD_NAME = U"<>:\"/\\|?*";
// Cut from the two ends only; inside a name these characters stay, so " -A-B. " becomes "A-B".
constexpr std::u32string_view STRIP_SET = U" .-_｜|、";

std::string text_field(const json::Value& spec, const char* key) {
    auto it = spec.find(key);
    return it != spec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long whole_seconds(const json::Value& spec) {
    const auto& d = json::field(spec, "duration");
    if (!d.is_number()) return 0;
    const double x = d.get<double>();
    if (!std::isfinite(x)) return 0;
    return num::round_int(x);
}

}  // namespace

// Hazardous characters are dropped before the ends are trimmed, so a separator that they hid is
// trimmed too. An empty result is possible and callers supply their own fallback.
std::string _clean(std::optional<std::string_view> x, std::size_t limit) {
    if (!x || x->empty()) return "";
    std::u32string kept;
    for (char32_t c : text::to_u32(*x))
        if (!text::is_name_hazard(c) && BAD_NAME.find(c) == std::u32string_view::npos) kept.push_back(c);
    std::size_t from = 0, to = kept.size();
    while (from < to && STRIP_SET.find(kept[from]) != std::u32string_view::npos) ++from;
    while (to > from && STRIP_SET.find(kept[to - 1]) != std::u32string_view::npos) --to;
    // The limit counts code points, not bytes, so a multi-byte character is never split.
    return text::from_u32(std::u32string_view(kept).substr(from, std::min(limit, to - from)));
}

std::string _clean(const json::Value& x, std::size_t limit) {
    if (!x.is_string()) return "";
    return _clean(std::optional<std::string_view>(x.get_ref<const std::string&>()), limit);
}

std::string suggest_name(const json::Value& spec) {
    const std::string product = _clean(json::field(spec, "product_guess"), 14);
    const std::string angle = _clean(json::field(spec, "angle_guess"), 14);
    const std::string tail = "-" + std::to_string(whole_seconds(spec)) + "s";
    // Product "Serum", angle "Night" and 31 seconds give "Serum-Night-31s". Without a product the
    // angle is ignored and the file's own stem is used.
    if (!product.empty()) return product + (angle.empty() ? "" : "-" + angle) + tail;
    const std::string stem = fs::path(text_field(spec, "path")).stem().string();
    std::string base = _clean(std::optional<std::string_view>(stem), 24);
    if (base.empty()) base = "未命名";
    return base + tail;
}

fs::path suggest_dir(const json::Value& spec, const fs::path& root) {
    const std::string industry = _clean(json::field(spec, "industry_guess"), 8);
    const std::string category = _clean(json::field(spec, "category_guess"), 12);
    // Only a listed industry gets its own folder. Otherwise the clip goes under the unsorted
    // folder, where a known category is still kept.
    if (layout::lookup(layout::INDUSTRY_DIRS, industry))
        return root / industry / (category.empty() ? "待归类品类" : category);
    return root / std::string(layout::UNSORTED) / (category.empty() ? "未识别" : category);
}

// False means only that the target name is taken; every other failure throws. The flag makes the
// check and the move one step, so a file that appears in between is not overwritten.
bool _move_noreplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EEXIST) return false;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        // The file system lacks the flag: a hard link refuses an existing name too.
        if (::link(from.c_str(), to.c_str()) == 0) {
            if (::unlink(from.c_str()) == 0) return true;
            // The source could not be removed, so the new link is taken back and the clip keeps
            // its old name alone. The error is saved first because the second unlink may change
            // errno.
            err = errno;
            ::unlink(to.c_str());
        } else if (errno == EEXIST) {
            return false;
        } else {
            err = errno;
        }
    }
    throw fs::filesystem_error("移动文件失败", from, to, std::error_code(err, std::generic_category()));
}

// An empty result means nothing was moved. A dry run returns the target it would use, without
// touching the disk or the spec.
std::optional<fs::path> autofile(json::Value& spec, const fs::path& root, const say::Log& log, bool dry) {
    const fs::path clip(text_field(spec, "path"));
    std::error_code ec;
    if (clip.empty() || !fs::is_regular_file(clip, ec)) return std::nullopt;
    const auto base = fs::weakly_canonical(fs::absolute(root));
    // Both sides are resolved first, so links and ".." parts cannot disguise where the clip really
    // lies.
    const auto rel = fs::weakly_canonical(fs::absolute(clip)).lexically_relative(base);
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
    if (std::distance(rel.begin(), rel.end()) > 1) return std::nullopt;  // already in a sub-folder

    const fs::path target = suggest_dir(spec, root) / (suggest_name(spec) + text::lower(clip.extension().string()));
    const std::string target_rel = target.lexically_relative(root).generic_string();
    // The parts are cleaned already; this also refuses a folder linked out of the library.
    if (!layout::resolve_under(root, target_rel)) throw files::FileError("归类目标不在模板库里：" + target_rel);
    if (fs::exists(fs::symlink_status(target, ec)) && fs::equivalent(target, clip, ec)) return std::nullopt;
    // symlink_status does not follow links, so even a broken link counts as a taken name.
    if (fs::exists(fs::symlink_status(target, ec))) {
        say::emit(log, "    · 目标已存在，留在原处：" + target.filename().string());
        return std::nullopt;
    }
    if (dry) {
        say::emit(log, "    → " + target_rel);
        return target;
    }
    fs::create_directories(target.parent_path());
    // The name may have been taken since the check above, so this refusal is handled the same way.
    if (!_move_noreplace(clip, target)) {
        say::emit(log, "    · 目标已存在，留在原处：" + target.filename().string());
        return std::nullopt;
    }
    _refresh_location(spec, target, root);
    say::emit(log, "    → 归入 " + target.parent_path().lexically_relative(root).generic_string() + "/ 并改名 " +
                       target.stem().string());
    return target;
}

std::vector<json::Value> pending(const fs::path& root) {
    std::map<std::string, json::Value> known;
    for (auto& spec : load_all(root)) {
        // The id must be read before spec is moved into the map.
        const std::string id = text_field(spec, "file_id");
        known[id] = std::move(spec);
    }

    std::vector<json::Value> out;
    for (const auto& clip : _videos(root)) {
        std::string id;
        try {
            id = file_id(clip);
        } catch (const files::FileError&) {
            // An unreadable clip is left out and the listing goes on.
            continue;
        }
        auto hit = known.find(id);
        std::error_code ec;
        if (hit != known.end()) {
            const auto stored = fs::weakly_canonical(fs::absolute(text_field(hit->second, "path")), ec);
            std::error_code ec2;
            const auto here = fs::weakly_canonical(fs::absolute(clip), ec2);
            // Known content at its recorded place is done. The same content elsewhere is still
            // listed, with dup_of naming the known spec. load_all has already pointed specs of
            // moved videos at a live copy.
            if (!ec && !ec2 && stored == here) continue;
        }
        const auto size = fs::file_size(clip);
        json::Value row = json::Value::object();
        row["path"] = clip.string();
        row["name"] = clip.filename().string();
        row["rel"] = clip.lexically_relative(root).generic_string();
        // Decimal megabytes with one digit: 12345678 bytes give 12.3.
        row["mb"] = num::round_to(static_cast<double>(size) / 1000000.0, 1);
        row["file_id"] = id;
        row["dup_of"] = hit != known.end() ? text_field(hit->second, "name") : std::string();
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace plinvar::library
