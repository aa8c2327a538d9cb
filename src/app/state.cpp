#include "app/state.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/console.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace plinvar::state {

namespace {

std::mutex g_writer_mu;
Writer g_writer;

void write_file(const fs::path& p, std::string_view text) {
    Writer w;
    {
        std::lock_guard lock(g_writer_mu);
        w = g_writer;
    }
    if (w)
        w(p, text);
    else
        files::write_atomic(p, text);
}

// One lock per file so overlapping read-modify-write cycles lose nothing.
std::mutex& file_lock(const fs::path& p) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    const std::string key = fs::absolute(p, ec).lexically_normal().string();
    std::lock_guard lock(mu);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The file's JSON value; nothing when it is missing, unreadable, not UTF-8 or not JSON.
std::optional<json::Value> read_json(const fs::path& p) {
    try {
        const std::string bytes = files::read_bytes(p);
        if (!text::is_valid_utf8(bytes)) return std::nullopt;
        return json::parse(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool allowed_key(const std::string& k) {
    for (auto a : UI_STATE_KEYS)
        if (a == k) return true;
    return false;
}

json::Value read_ui_unlocked(const fs::path& root) {
    json::Value out = json::Value::object();
    auto v = read_json(root / UI_STATE);
    if (!v || !v->is_object()) return out;
    for (auto it = v->begin(); it != v->end(); ++it)
        if (allowed_key(it.key())) out[it.key()] = it.value();
    return out;
}

}  // namespace

void hide(const fs::path&) {}
void unhide(const fs::path&) {}

bool write_hidden(const fs::path& p, std::string_view text) {
    try {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(p, ec))) unhide(p);
        write_file(p, text);
        hide(p);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

json::Value read_ui_state(const fs::path& root) { return read_ui_unlocked(root); }

json::Value merge_ui_state(const fs::path& root, const json::Value& patch) {
    if (json::truthy(patch) && !patch.is_object())
        throw std::invalid_argument("界面偏好必须是一个 JSON 对象");
    const fs::path path = root / UI_STATE;
    std::lock_guard lock(file_lock(path));
    json::Value cur = read_ui_unlocked(root);
    if (json::truthy(patch)) {
        for (auto it = patch.begin(); it != patch.end(); ++it) {
            if (!allowed_key(it.key())) continue;
            if (it.value().is_string() && text::length(it.value().get_ref<const std::string&>()) > UI_TEXT_MAX)
                continue;
            cur[it.key()] = it.value();
        }
    }
    const std::string text = json::to_line(cur);
    if (text.size() > UI_STATE_MAX) return read_ui_unlocked(root);
    if (!write_hidden(path, text)) console::print("[zorv] 界面偏好没存上（不影响干活）：" + path.string());
    return cur;
}

std::vector<std::pair<std::string, double>> arrivals(const fs::path& folder,
                                                     const std::vector<std::pair<std::string, long long>>& names,
                                                     const Clock& clock) {
    const fs::path path = folder / SEEN_INDEX;
    std::lock_guard lock(file_lock(path));
    json::Value stored = json::Value::object();
    if (auto v = read_json(path); v && v->is_object()) stored = std::move(*v);
    const double now = clock ? clock() : wall_now();

    std::vector<std::pair<std::string, double>> out;
    out.reserve(names.size());
    bool changed = false;
    for (const auto& [name, size] : names) {
        auto it = stored.find(name);
        bool known = false;
        double seen = now;
        if (it != stored.end() && it->is_array() && it->size() == 2 && (*it)[0].is_number() &&
            (*it)[1].is_number()) {
            const double t = (*it)[0].get<double>();
            const double s = (*it)[1].get<double>();
            if (std::isfinite(t) && std::isfinite(s) && static_cast<long long>(std::trunc(s)) == size) {
                known = true;
                seen = t;
            }
        }
        if (!known) changed = true;
        out.emplace_back(name, seen);
    }
    // Names repeated in the list collapse into one member.
    json::Value index = json::Value::object();
    for (size_t i = 0; i < names.size(); ++i) index[names[i].first] = json::Value::array({out[i].second, names[i].second});
    if (changed || index.size() != stored.size()) {
        if (!write_hidden(path, json::to_line(index)))
            console::print("[zorv] 素材到达索引没写上（「上次留下的」会判不准）：" + path.string());
    }
    return out;
}

void note_output(const fs::path& out_dir, const std::string& name, std::string_view kind, const json::Value& extra,
                 const Clock& clock) {
    const fs::path path = out_dir / OUT_INDEX;
    try {
        std::lock_guard lock(file_lock(path));
        json::Value idx = json::Value::object();
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) {
            const std::string bytes = files::read_bytes(path);
            if (!text::is_valid_utf8(bytes)) throw std::runtime_error(path.string() + " 不是 UTF-8 文本");
            json::Value v = json::parse(bytes);
            if (json::truthy(v)) {
                if (!v.is_object()) throw std::runtime_error(path.string() + " 不是 JSON 对象");
                idx = std::move(v);
            }
        }
        json::Value entry = json::Value::object();
        entry["kind"] = std::string(kind);
        entry["at"] = static_cast<long long>(std::floor(clock ? clock() : wall_now()));
        if (extra.is_object())
            for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = it.value();
        idx[name] = std::move(entry);
        write_file(path, json::to_text(idx, 1));
    } catch (const std::exception& e) {
        console::print(std::string("[zorv] 成片索引没记上（不影响出片）：") + e.what());
    }
}

void set_writer(Writer writer) {
    std::lock_guard lock(g_writer_mu);
    g_writer = std::move(writer);
}

}  // namespace plinvar::state
