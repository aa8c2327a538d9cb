// Library store: content ids, spec file names and their stored form, the
// video list and the location keys of a spec.
#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "library/library.hpp"
#include "media/ffmpeg_paths.hpp"
#include "model/layout.hpp"

namespace plinvar::library {

// Whatever standard exception the hashing throws leaves here as FileError with the same message,
// so callers have one type to catch.
std::string file_id(const fs::path& path) {
    try {
        return hash::content_id(path.string());
    } catch (const std::exception& e) {
        throw files::FileError(e.what());
    }
}

// Exactly 16 lowercase hex digits; "0123456789ABCDEF" is refused for its capitals.
bool valid_file_id(std::string_view id) {
    if (id.size() != 16) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path spec_in(const fs::path& spec_dir, std::string_view id) {
    std::string name(id);
    // The check must come before the id becomes a file name: a valid id holds no slash or dot, so
    // the result sits directly in spec_dir, while "../a" throws.
    if (!valid_file_id(id)) throw std::invalid_argument("不是内容编号：" + name);
    name.append(".json");
    return spec_dir / name;
}

fs::path spec_file(const fs::path& root, std::string_view id) { return spec_in(root / SPEC_DIR, id); }

std::string spec_text(const json::Value& spec) { return json::to_text(spec, 1); }

void write_spec(const fs::path& file, const json::Value& spec) { files::write_atomic(file, spec_text(spec)); }

namespace {

bool internal_name(const std::string& name) { return !name.empty() && name.front() == '_'; }

bool media_name(const fs::path& p) { return ffmpeg::MEDIA_EXT.count(ffmpeg::suffix_of(p)) > 0; }

}  // namespace

std::vector<fs::path> _videos(const fs::path& root) {
    // Every component of the root counts, not just the last: "/data/_old/ads" gives an empty list.
    for (const auto& part : root)
        if (internal_name(part.string())) return {};
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return {};
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return {};

    std::vector<std::pair<std::vector<std::string>, fs::path>> found;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        // A failed step ends the walk, but the videos found so far are still sorted and returned.
        if (ec) break;
        const fs::path& p = it->path();
        // Hidden names (a card's "._" companions, ".Trashes") are no reference ads either.
        if (internal_name(p.filename().string()) || ffmpeg::is_hidden_name(p.filename().string())) {
            // Without this the walk would still descend into the skipped folder and list its
            // videos. Links to folders need no such call, since the iterator does not follow them
            // by default.
            if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
            ec.clear();
            continue;
        }
        // Ordinary folders also leave here, yet the walk still enters them.
        if (!it->is_regular_file(ec) || !media_name(p)) {
            ec.clear();
            continue;
        }
        // Sorting by lowercased components keeps a folder together: "a/z.mp4" comes before "a
        // b/c.mp4", whereas plain text would put the space before the slash.
        std::vector<std::string> key;
        for (const auto& part : p.lexically_relative(root)) key.push_back(text::lower(part.string()));
        found.emplace_back(std::move(key), p);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        // Paths that differ only in case have equal keys; the native path settles their order, so
        // it does not depend on the order of the walk.
        return a.second.native() < b.second.native();
    });
    std::vector<fs::path> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// Rewrites the five location keys in place and leaves the others alone. The result is true when
// one was missing or differed, which tells the caller that the spec no longer matches its earlier
// content.
bool _refresh_location(json::Value& spec, const fs::path& path, const fs::path& root) {
    const auto where = layout::classify_path(root, path);
    const std::pair<const char*, std::string> wanted[] = {
        {"path", path.string()},      {"name", path.stem().string()},
        {"industry", where.industry}, {"industry_cn", where.industry_cn},
        {"category", where.category},
    };
    bool changed = false;
    for (const auto& [key, value] : wanted) {
        auto it = spec.find(key);
        if (it == spec.end() || *it != json::Value(value)) changed = true;
        spec[key] = value;
    }
    return changed;
}

bool live_video(const fs::path& root, const std::string& path) {
    // A NUL inside the text would cut the path short in system calls, so another file than the one
    // named could be tested.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    std::error_code ec;
    const fs::path p(path);
    // Both sides are made absolute with links and ".." resolved, so the comparison below is
    // between real places.
    const auto base = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) return false;
    const auto full = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) return false;
    const fs::path rel = full.lexically_relative(base);
    // With root "/ads", the path "/ads-old/a.mp4" becomes "../ads-old/a.mp4" and is refused, where
    // a plain prefix test would let it pass. "." is the root itself.
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return false;
    const auto placed = layout::resolve_under(root, rel.generic_string());
    if (!placed) return false;
    // Both names need a media suffix: a link "a.mp4" that leads to "b.txt" fails on its target.
    return fs::is_regular_file(*placed, ec) && media_name(*placed) && media_name(p);
}

}  // namespace plinvar::library
