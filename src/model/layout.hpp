#pragma once
// The workspace folders, the safe placing of files named from outside, and
// the industry/category reading of template-library paths.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace plinvar::layout {

namespace fs = std::filesystem;

inline constexpr std::string_view INPUT = "input_assets";
inline constexpr std::string_view DUB_INPUT = "dub_input";
inline constexpr std::string_view TEMPLATES = "templates";
inline constexpr std::string_view OUTPUT = "output";
inline constexpr std::string_view WORK = "work";
// Reserved; nothing creates or reads it. Names starting with "_" are internal.
inline constexpr std::string_view ARCHIVE = "_archive";

// One workspace root and the folders under it. The root is kept in normal
// form (repeated "/", "." parts and a trailing "/" dropped, ".." kept), never
// made absolute; a root of "." gives bare folder names.
class Workspace {
public:
    explicit Workspace(const fs::path& root = ".");

    const fs::path& root() const { return root_; }
    fs::path input() const { return join(INPUT); }
    fs::path dub_input() const { return join(DUB_INPUT); }
    fs::path templates() const { return join(TEMPLATES); }
    fs::path output() const { return join(OUTPUT); }
    fs::path work() const { return join(WORK); }
    fs::path archive() const { return join(ARCHIVE); }

    // Creates the five folders (and the root) in order; the first failure
    // (a link to a folder that is gone among them) propagates as
    // std::filesystem::filesystem_error. Not the archive.
    Workspace& ensure();
    // "素材 <input>  ·  模板 <templates>  ·  成片 <output>  ·  中间产物 <work>"
    std::string describe() const;

    bool operator==(const Workspace&) const = default;

private:
    fs::path join(std::string_view name) const;
    fs::path root_;
};

// The most components a safe relative path may have.
inline constexpr size_t MAX_REL_DEPTH = 8;
// Longest single component the file system takes, in bytes.
inline constexpr size_t MAX_COMPONENT_BYTES = 255;

using TextTable = std::array<std::pair<std::string_view, std::string_view>, 5>;

// Industry folder at the top of the library -> industry id, in this order.
inline constexpr TextTable INDUSTRY_DIRS{{
    {"建材", "building_materials"},
    {"装修", "renovation"},
    {"医美", "medical_beauty"},
    {"教育", "education"},
    {"运营方法", "operations"},
}};

constexpr TextTable reversed_pairs(const TextTable& t) {
    TextTable out{};
    for (size_t i = 0; i < t.size(); ++i) out[i] = {t[i].second, t[i].first};
    return out;
}
// Industry id -> industry folder name.
inline constexpr TextTable INDUSTRY_CN = reversed_pairs(INDUSTRY_DIRS);

std::optional<std::string_view> lookup(const TextTable& table, std::string_view key);

// Top-level library folder for material whose industry is not decided.
inline constexpr std::string_view UNSORTED = "待分类";
// Folders holding ad-script documents; not part of a category (except below UNSORTED).
inline constexpr std::string_view SCRIPTS_SUBDIR = "文案脚本";

// Cleans a relative path from outside into "a/b/c" form, or "" when refused:
// absolute, drive-prefixed, "..", control, bidi control or <>:"|?* characters, invalid
// UTF-8, nothing left, or more than MAX_REL_DEPTH parts.
// No value counts as the empty text.
std::string safe_rel(std::optional<std::string_view> raw);

// The absolute, link-resolved location of `rel` under `root`, or no value
// when `rel` is refused, names the root itself, has a component too long for
// the file system, or leads outside `root` (also through symbolic links,
// dangling ones included). Compared component by component.
std::optional<fs::path> resolve_under(const fs::path& root, std::string_view rel);

struct Classification {
    std::string industry;     // id from INDUSTRY_DIRS or ""
    std::string industry_cn;  // industry folder name or ""
    std::string category;     // folder names joined by "/" or ""

    bool operator==(const Classification&) const = default;
    // {"industry", "industry_cn", "category"} in that order.
    json::Value to_json() const;
};

// Industry and category of a library file from the folders it lies in;
// all empty for a file outside `root` or directly in it.
Classification classify_path(const fs::path& root, const fs::path& path);

}  // namespace plinvar::layout
