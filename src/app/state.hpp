#pragma once
// The server's small state files: the page's interface preferences
// (.ui.json in the workspace root), the material arrival index (.seen.json in
// a material folder) and the output index (.index.json in an output folder).
// All are bookkeeping: a failed write prints one "[zorv] " line and work goes on.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace plinvar::state {

namespace fs = std::filesystem;

inline constexpr std::string_view UI_STATE = ".ui.json";
inline constexpr std::size_t UI_STATE_MAX = 4096;  // bytes; a larger file or patch is not taken
inline constexpr std::string_view UI_STATE_KEYS[] = {"theme", "side", "tour_seen"};
inline constexpr std::size_t UI_TEXT_MAX = 64;  // code points of one text value
inline constexpr std::string_view SEEN_INDEX = ".seen.json";
inline constexpr std::string_view OUT_INDEX = ".index.json";
// Indexes larger than these are not read (the page gets no labels, the
// arrival times start afresh) rather than held whole in memory.
inline constexpr std::size_t SEEN_INDEX_MAX = 64u << 20;
inline constexpr std::size_t OUT_INDEX_MAX = 64u << 20;

// Hiding is a Windows file attribute; on Linux the dot-named files are hidden
// already, so these do nothing.
void hide(const fs::path& p);
void unhide(const fs::path& p);
// Writes `text` atomically and leaves the file hidden; false on any error.
bool write_hidden(const fs::path& p, std::string_view text);

// The stored preferences (allowed keys only, in stored order); {} when the
// file is missing or unusable. `root` is reached without links.
json::Value read_ui_state(const fs::path& root);
// Stores the allowed members of `patch` over the stored preferences and
// returns the result. A patch that is neither empty nor an object throws
// std::invalid_argument before anything is written.
json::Value merge_ui_state(const fs::path& root, const json::Value& patch);

// Seconds since the epoch; tests replace it.
using Clock = std::function<double()>;

// First-seen time of every listed file (name, size), in the list's order,
// keeping the time of a file whose size did not change since it was first
// listed; the index is rewritten only when something arrived, changed or left
// (never when `store` is false). The folder and the index are reached
// without links, as the routes pin their folders.
std::vector<std::pair<std::string, double>> arrivals(const fs::path& folder,
                                                     const std::vector<std::pair<std::string, long long>>& names,
                                                     const Clock& clock = {}, bool store = true);

// Records one finished video in the output index: `kind`, `at`, then `extra`'s
// members (an extra `kind` or `at` replaces that value). The job's output
// folder is taken as the file system resolves it; the index in it is never
// read or written through a link. Never throws.
void note_output(const fs::path& out_dir, const std::string& name, std::string_view kind,
                 const json::Value& extra = json::Value::object(), const Clock& clock = {});

// Tests inject write failures; the default writes atomically.
using Writer = std::function<void(const fs::path&, std::string_view)>;
void set_writer(Writer writer);

}  // namespace plinvar::state
