#pragma once
// The fixed catalogue of synthetic voices offered for voice-overs and dubbing.
// The page names voices by slug; speech synthesis takes the engine voice id.
// Everything here is constant or recomputed per call, so any thread may call
// it without a lock. Entries handed out are the catalogue's own records.
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace plinvar::voices {

namespace fs = std::filesystem;

struct Voice {
    std::string_view id;    // engine voice id, unique
    std::string_view slug;  // lower-case letters and digits, unique, never "_"
    std::string_view name;
    std::string_view gender;                  // "男" or "女"
    std::span<const std::string_view> langs;  // two-letter codes, in order
    std::string_view tag;                     // may be empty
    std::string_view engine;                  // "eleven" or "volc"; descriptive only
    bool is_default = false;                  // set on exactly one entry

    bool speaks(std::string_view lang) const {
        for (std::string_view l : langs)
            if (l == lang) return true;
        return false;
    }
};

namespace detail {
inline constexpr std::array<std::string_view, 3> ZH_EN_ES{"zh", "en", "es"};
inline constexpr std::array<std::string_view, 1> ZH{"zh"};
inline constexpr std::array<std::string_view, 2> EN_ES{"en", "es"};
}  // namespace detail

// Catalogue order is the order of every listing.
inline constexpr std::array<Voice, 18> CATALOGUE{{
    {"FtMzl3pkEsN0nOELg2Cj", "colin", "Colin", "男", detail::ZH_EN_ES, "双语 · 默认", "eleven", true},
    {"zh_female_vv_uranus_bigtts", "vv", "vv", "女", detail::ZH, "", "volc"},
    {"zh_female_xiaohe_uranus_bigtts", "xiaohe", "小何", "女", detail::ZH, "", "volc"},
    {"zh_female_cancan_uranus_bigtts", "cancan", "灿灿", "女", detail::ZH, "", "volc"},
    {"zh_female_sophie_uranus_bigtts", "sophie", "Sophie", "女", detail::ZH, "", "volc"},
    {"zh_female_shuangkuaisisi_uranus_bigtts", "sisi", "爽快思思", "女", detail::ZH, "", "volc"},
    {"zh_female_meilinvyou_uranus_bigtts", "meilinvyou", "魅力女友", "女", detail::ZH, "", "volc"},
    {"zh_male_liufei_uranus_bigtts", "liufei", "刘飞", "男", detail::ZH, "", "volc"},
    {"zh_male_wennuanahu_uranus_bigtts", "wennuanahu", "温暖阿虎", "男", detail::ZH, "", "volc"},
    {"zh_male_yangguangqingnian_uranus_bigtts", "yangguang", "阳光青年", "男", detail::ZH, "", "volc"},
    {"zh_male_ruyayichen_uranus_bigtts", "ruyayichen", "儒雅逸辰", "男", detail::ZH, "", "volc"},
    {"zh_male_shaonianzixin_uranus_bigtts", "shaonian", "少年子辛", "男", detail::ZH, "", "volc"},
    {"zh_male_taocheng_uranus_bigtts", "taocheng", "陶城", "男", detail::ZH, "", "volc"},
    {"zh_male_dayi_uranus_bigtts", "dayi", "大义", "男", detail::ZH, "", "volc"},
    {"zh_male_m191_uranus_bigtts", "m191", "M191", "男", detail::ZH, "", "volc"},
    {"zh_male_sunwukong_uranus_bigtts", "sunwukong", "孙悟空", "男", detail::ZH, "角色音", "volc"},
    {"FGY2WhTYpPnrIDTdsKH5", "laura", "Laura", "女", detail::EN_ES, "多语种 · 没实拍验过", "eleven"},
    {"TX3LPaxmHKxFdv7VOQHJ", "liam", "Liam", "男", detail::EN_ES, "多语种 · 没实拍验过", "eleven"},
}};

// Folder of the preview recordings (`<slug>_<lang>.mp3`).
inline constexpr std::string_view SAMPLE_DIR_NAME = "voice_previews";

// "voice_previews" in the program folder when that is an existing folder,
// else "packaging/voice_previews" there, unchecked. Recomputed on every call.
// The overloads without a folder use proc::bundle_root().
fs::path sample_dir();
fs::path sample_dir(const fs::path& program_folder);

// Exact, case-sensitive match; nullptr when none.
const Voice* by_slug(std::string_view slug);
const Voice* by_id(std::string_view vid);

// Slugs to engine ids: each trimmed, unknown or empty ones skipped, each id once
// in order of first appearance.
std::vector<std::string> resolve(const std::vector<std::string>& slugs);
// The page's JSON list; null or a non-list gives the empty list, and elements
// that are not texts never match a slug.
std::vector<std::string> resolve(const json::Value& slugs);

std::string default_id();

// Absent or blank -> "zh"; else trimmed, lower-cased, first two characters.
std::string language_code(std::optional<std::string_view> lang);

// The entries speaking the (normalised) language, in catalogue order.
std::vector<const Voice*> for_language(std::optional<std::string_view> lang);

struct ListingRow {
    std::string slug;
    std::string name;
    std::string gender;
    std::string tag;
    std::optional<std::string> sample;  // preview base name without ".mp3"
    bool is_default = false;
};

// One row per voice of the language, with the first preview recording found
// (the language itself, then "en", then "zh"; "zh" then "en" for Chinese).
std::vector<ListingRow> listing(std::optional<std::string_view> lang = std::nullopt);
std::vector<ListingRow> listing(std::optional<std::string_view> lang, const fs::path& program_folder);

// {"slug", "name", "gender", "tag", "sample" (null when none), "default"}.
json::Value to_json(const ListingRow& row);
json::Value to_json(const std::vector<ListingRow>& rows);

// A preview file name split into its validated parts.
struct PreviewName {
    const Voice* voice = nullptr;
    std::string lang;  // two lower-case ASCII letters

    std::string file_name() const;  // rebuilt from the parts, never the raw input
};

// The one check for outside preview names: the whole name must be
// `<slug>_<xx>.mp3` with a catalogue slug and two lower-case letters.
std::optional<PreviewName> parse_preview_name(std::string_view file_name);

// The existing regular preview file for a valid name, its path built from the
// validated parts inside sample_dir(); nullopt otherwise.
std::optional<fs::path> preview_file(std::string_view file_name);
std::optional<fs::path> preview_file(std::string_view file_name, const fs::path& program_folder);

}  // namespace plinvar::voices
