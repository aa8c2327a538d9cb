// Library loading: the stored specs back from disk, following moved videos.
#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "core/carry.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "library/library.hpp"
#include "model/layout.hpp"

namespace plinvar::library {

namespace {

// Where this thread stores a moved video's spec; null for write_spec. It
// travels with the threads this one starts.
const SpecStore* t_store() { return static_cast<const SpecStore*>(carry::current().spec_store.get()); }

// Content id -> one live video. Copies outside the unsorted folder win, then
// the smallest path text (code-point order).
std::map<std::string, fs::path> live_index(const fs::path& root) {
    std::vector<std::pair<bool, fs::path>> order;
    for (auto& v : _videos(root)) {
        bool unsorted = false;
        for (const auto& part : v)
            if (part.string() == layout::UNSORTED) unsorted = true;
        order.emplace_back(unsorted, std::move(v));
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return !a.first;
        return a.second.string() < b.second.string();
    });
    std::map<std::string, fs::path> index;
    for (const auto& [unsorted, v] : order) {
        // A link out of the library is no library video to hand back.
        if (!live_video(root, v.string())) continue;
        std::string id;
        try {
            id = file_id(v);
        } catch (const files::FileError&) {
            continue;  // deleted or unreadable in the meantime
        }
        index.emplace(std::move(id), v);
    }
    return index;
}

std::optional<json::Value> read_spec(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size > MAX_SPEC_BYTES) return std::nullopt;
    try {
        auto v = json::parse(files::read_text(file));
        if (!v.is_object()) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool current_version(const json::Value& spec) {
    auto it = spec.find("spec_version");
    return it != spec.end() && it->is_number() && it->get<double>() == SPEC_VERSION;
}

std::string field_text(const json::Value& spec, const char* key) {
    auto it = spec.find(key);
    return it != spec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<json::Value> load_all(const fs::path& root) {
    const fs::path dir = root / SPEC_DIR;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return {};

    std::vector<std::pair<std::string, fs::path>> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;
        files.emplace_back(text::lower(name), it->path());
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second.native() < b.second.native();
    });

    std::map<std::string, fs::path> index;  // built at the first spec that needs it
    std::vector<json::Value> out;
    for (const auto& [key, file] : files) {
        auto spec = read_spec(file);
        if (!spec || !current_version(*spec)) continue;
        if (live_video(root, field_text(*spec, "path"))) {
            out.push_back(std::move(*spec));
            continue;
        }
        if (index.empty()) index = live_index(root);
        auto hit = index.find(field_text(*spec, "file_id"));
        if (hit == index.end()) continue;
        if (_refresh_location(*spec, hit->second, root)) {
            if (const SpecStore* store = t_store(); store && *store)
                (*store)(file, *spec);
            else
                write_spec(file, *spec);
        }
        out.push_back(std::move(*spec));
    }
    return out;
}

ScopedSpecStore::ScopedSpecStore(SpecStore store)
    : set_(&carry::Context::spec_store, std::make_shared<const SpecStore>(std::move(store))) {}

}  // namespace plinvar::library
