/*
 * Keeps small JSON state files in the user's folders: interface preferences, when each input was
 * first seen, and what was put out. An update holds a lock for the file's path, opens the folder,
 * reads the old JSON through that descriptor, changes it in memory and writes the whole file back.
 * For preferences and arrivals an unusable file counts as empty; the output index is instead left
 * alone when its content can't be parsed. Failed writes are reported on the console and not
 * thrown, so bookkeeping does not stop the real work. A writer set with set_writer replaces the
 * normal atomic write for all of them.
 */
#include "app/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/beneath.hpp"
#include "core/console.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace plinvar::state {

namespace {

// Guards g_writer only; the files have their own locks from file_lock.
std::mutex g_writer_mu;
Writer g_writer;

// Writes `name` in the open folder `dir` (named `p` for messages).
void write_file(int dir, const fs::path& p, std::string_view text) {
    // The writer is copied under the lock and called outside it, so a slow writer does not hold up
    // others and may itself call set_writer. It gets the full path, not the open folder.
    Writer w;
    {
        std::lock_guard lock(g_writer_mu);
        w = g_writer;
    }
    if (w)
        w(p, text);
    else
        beneath::write_atomic(dir, p.filename().string(), text, 0666);
}

// One lock per file so overlapping read-modify-write cycles lose nothing.
std::mutex& file_lock(const fs::path& p) {
    // The key is the absolute, normalised path, so "a/../b" and "b" share one lock. Entries are
    // never erased and each mutex lives on the heap, so the returned reference stays valid after
    // mu is released and while the map grows. The locks work between threads of this process, not
    // between processes.
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    const std::string key = fs::absolute(p, ec).lexically_normal().string();
    std::lock_guard lock(mu);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// Seconds since the epoch by the wall clock, because the values are stored and compared again in
// later runs; a steady clock may start anew.
double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The folder a route keeps a state file in, reached without links (the
// routes pass folders pinned as real paths); nothing when it is missing.
std::optional<beneath::Fd> state_dir(const fs::path& folder, beneath::Reach reach = beneath::Reach::no_links) {
    // A folder that can't be opened becomes an empty optional, which read_json passes on as no
    // value and write_hidden_at as false, so callers need no check of their own.
    try {
        return beneath::open_dir(folder, reach);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// The JSON value of `name` in `dir`; nothing when it is missing, a link,
// unreadable, too large, not UTF-8 or not JSON.
std::optional<json::Value> read_json(const std::optional<beneath::Fd>& dir, std::string_view name, std::size_t limit) {
    if (!dir) return std::nullopt;
    const auto bytes = beneath::read_file(dir->get(), name, limit);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    try {
        return json::parse(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Applied both on reading and on merging, so a key taken off the list vanishes from the file at
// the next save.
bool allowed_key(const std::string& k) {
    for (auto a : UI_STATE_KEYS)
        if (a == k) return true;
    return false;
}

// Takes no lock itself: merge_ui_state calls it while holding the file's lock, and locking that
// again would hang.
json::Value read_ui_unlocked(const std::optional<beneath::Fd>& dir) {
    json::Value out = json::Value::object();
    // Larger than the limit: never written by the merge, so no state.
    auto v = read_json(dir, UI_STATE, UI_STATE_MAX);
    if (!v || !v->is_object()) return out;
    for (auto it = v->begin(); it != v->end(); ++it)
        if (allowed_key(it.key())) out[it.key()] = it.value();
    return out;
}

// Writes `text` into `dir` and leaves it hidden; false on any error.
bool write_hidden_at(const std::optional<beneath::Fd>& dir, const fs::path& p, std::string_view text) {
    try {
        if (!dir) return false;
        unhide(p);
        write_file(dir->get(), p, text);
        hide(p);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Both are empty, so the calls around the write in write_hidden_at have no effect. That order,
// unhide, write, hide, matters once they do something.
void hide(const fs::path&) {}
void unhide(const fs::path&) {}

// Follows links in the folder path, unlike the state functions that use state_dir's default. A
// bare name such as "a.json" has no parent and is written to the current folder.
bool write_hidden(const fs::path& p, std::string_view text) {
    return write_hidden_at(state_dir(p.parent_path().empty() ? fs::path(".") : p.parent_path(), beneath::Reach::follow),
                           p, text);
}

// Reads without the file lock, so during a merge it may still return the state from before it.
json::Value read_ui_state(const fs::path& root) { return read_ui_unlocked(state_dir(root)); }

// Keys not in the patch keep their values. The merged state is returned even if it could not be
// saved, so the page goes on with what the user chose.
json::Value merge_ui_state(const fs::path& root, const json::Value& patch) {
    if (json::truthy(patch) && !patch.is_object()) throw std::invalid_argument("界面偏好必须是一个 JSON 对象");
    const fs::path path = root / UI_STATE;
    std::lock_guard lock(file_lock(path));
    const auto dir = state_dir(root);
    json::Value cur = read_ui_unlocked(dir);
    if (json::truthy(patch)) {
        for (auto it = patch.begin(); it != patch.end(); ++it) {
            if (!allowed_key(it.key())) continue;
            // A text that is too long is skipped by itself; the old value stays and the other keys
            // are still merged.
            if (it.value().is_string() && text::length(it.value().get_ref<const std::string&>()) > UI_TEXT_MAX)
                continue;
            cur[it.key()] = it.value();
        }
    }
    const std::string text = json::to_line(cur);
    // A file above the limit would be rejected by the next read and all preferences would be lost,
    // so the merge is dropped and the stored state returned.
    if (text.size() > UI_STATE_MAX) return read_ui_unlocked(dir);
    if (!write_hidden_at(dir, path, text)) console::print("[zorv] 界面偏好没存上（不影响干活）：" + path.string());
    return cur;
}

// Gives each name the time it was first seen with its present size, in the order of the list. The
// index holds [time, size] per name. With "a.mp4" stored as [100, 5000], a listing of 5000 bytes
// returns 100, while 6000 bytes means a new file and returns now.
std::vector<std::pair<std::string, double>> arrivals(const fs::path& folder,
                                                     const std::vector<std::pair<std::string, long long>>& names,
                                                     const Clock& clock, bool store) {
    const fs::path path = folder / SEEN_INDEX;
    std::lock_guard lock(file_lock(path));
    const auto dir = state_dir(folder);
    json::Value stored = json::Value::object();
    if (auto v = read_json(dir, SEEN_INDEX, SEEN_INDEX_MAX); v && v->is_object()) stored = std::move(*v);
    // The clock is read once, so all names new in this call get the same time.
    const double now = clock ? clock() : wall_now();

    std::vector<std::pair<std::string, double>> out;
    out.reserve(names.size());
    bool changed = false;
    for (const auto& [name, size] : names) {
        auto it = stored.find(name);
        bool known = false;
        double seen = now;
        // An entry of any other shape counts as unknown and is renewed; without these tests
        // get<double> would throw on it.
        if (it != stored.end() && it->is_array() && it->size() == 2 && (*it)[0].is_number() && (*it)[1].is_number()) {
            const double t = (*it)[0].get<double>();
            const double s = (*it)[1].get<double>();
            // NaN and infinity are ruled out first, because converting them to an integer is
            // undefined.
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
    // The index is built from the present list alone, so names that have gone drop out, and one
    // that returns later counts as new.
    for (size_t i = 0; i < names.size(); ++i)
        index[names[i].first] = json::Value::array({out[i].second, names[i].second});
    // changed tells of new or altered names only; the size comparison catches removals. With three
    // stored and two of them listed, nothing is changed but 2 differs from 3, so the index is
    // written. An unchanged listing costs no write.
    if (store && (changed || index.size() != stored.size())) {
        if (!write_hidden_at(dir, path, json::to_line(index)))
            console::print("[zorv] 素材到达索引没写上（「上次留下的」会判不准）：" + path.string());
    }
    return out;
}

void note_output(const fs::path& out_dir, const std::string& name, std::string_view kind, const json::Value& extra,
                 const Clock& clock) {
    const fs::path path = out_dir / OUT_INDEX;
    try {
        std::lock_guard lock(file_lock(path));
        // The job's own output folder, wherever the user put it; the index in
        // it is never reached through a link.
        const beneath::Fd dir = beneath::open_dir(out_dir, beneath::Reach::follow);
        json::Value idx = json::Value::object();
        beneath::Fd f;
        struct stat st {};
        // Without an index file the entry starts a new one. O_NONBLOCK keeps a pipe under that
        // name from blocking the open.
        if (beneath::open_at(dir.get(), OUT_INDEX, O_RDONLY | O_NONBLOCK, f) == 0 && ::fstat(f.get(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            const auto bytes = beneath::read_all(f.get(), OUT_INDEX_MAX);
            // An existing index that can't be used throws before the write, so it is left as it is
            // and this entry goes unrecorded instead of replacing all the earlier ones.
            if (!bytes) throw std::runtime_error(path.string() + " 读不出来");
            if (!text::is_valid_utf8(*bytes)) throw std::runtime_error(path.string() + " 不是 UTF-8 文本");
            json::Value v = json::parse(*bytes);
            if (json::truthy(v)) {
                if (!v.is_object()) throw std::runtime_error(path.string() + " 不是 JSON 对象");
                idx = std::move(v);
            }
        }
        json::Value entry = json::Value::object();
        entry["kind"] = std::string(kind);
        // Whole seconds, rounded down: 100.9 is stored as 100.
        entry["at"] = static_cast<long long>(std::floor(clock ? clock() : wall_now()));
        // extra is copied in last, so a "kind" or "at" in it replaces the value set above.
        if (extra.is_object())
            for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = it.value();
        // One entry per name: an output made again under the same name replaces its earlier entry.
        idx[name] = std::move(entry);
        write_file(dir.get(), path, json::to_text(idx, 1));
    } catch (const std::exception& e) {
        console::print(std::string("[zorv] 成片索引没记上（不影响出片）：") + e.what());
    }
}

// An empty writer brings back the normal atomic write. A write that has already copied the old
// writer still finishes with it.
void set_writer(Writer writer) {
    std::lock_guard lock(g_writer_mu);
    g_writer = std::move(writer);
}

}  // namespace plinvar::state
