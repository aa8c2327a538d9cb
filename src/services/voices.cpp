/*
 * Looks up voices in a fixed catalogue, turns slugs into ids, lists the voices for a language and
 * finds their preview recordings. Lookups return pointers into CATALOGUE, which callers must not
 * free. A language is normalised once by language_code, then matched against the voices, and
 * listing adds to each match a sample found on disk. preview_file works the other way, from a
 * requested file name through parse_preview_name to a path built from the catalogue entry.
 */
#include "services/voices.hpp"

#include <algorithm>
#include <system_error>

#include "core/proc.hpp"
#include "core/text.hpp"

namespace plinvar::voices {

// The fallback folder is returned without a check that it exists, so callers test the files
// themselves. The error_code overload makes an unreadable path count as no directory instead of
// throwing.
fs::path sample_dir(const fs::path& program_folder) {
    fs::path direct = program_folder / SAMPLE_DIR_NAME;
    std::error_code ec;
    if (fs::is_directory(direct, ec)) return direct;
    return program_folder / "packaging" / SAMPLE_DIR_NAME;
}

fs::path sample_dir() { return sample_dir(proc::bundle_root()); }

// The comparison is exact; trimming is left to the caller, as add_resolved does. Null means no
// such slug.
const Voice* by_slug(std::string_view slug) {
    for (const Voice& v : CATALOGUE)
        if (v.slug == slug) return &v;
    return nullptr;
}

const Voice* by_id(std::string_view vid) {
    for (const Voice& v : CATALOGUE)
        if (v.id == vid) return &v;
    return nullptr;
}

namespace {

// Unknown slugs are dropped silently and a repeated id is kept once, at its first position, so the
// result can be shorter than the input or empty.
void add_resolved(std::vector<std::string>& ids, std::string_view raw) {
    const Voice* v = by_slug(text::strip(raw));
    if (!v) return;
    if (std::find(ids.begin(), ids.end(), v->id) == ids.end()) ids.emplace_back(v->id);
}

bool regular_file_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A plain range test does not depend on the locale and also accepts negative char values, which
// std::islower does not.
bool is_lower_ascii(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

std::vector<std::string> resolve(const std::vector<std::string>& slugs) {
    std::vector<std::string> ids;
    for (const std::string& s : slugs) add_resolved(ids, s);
    return ids;
}

std::vector<std::string> resolve(const json::Value& slugs) {
    std::vector<std::string> ids;
    if (!slugs.is_array()) return ids;
    // Only texts can spell a slug; other values would never match one.
    for (const json::Value& s : slugs)
        if (s.is_string()) add_resolved(ids, s.get_ref<const std::string&>());
    return ids;
}

std::string default_id() {
    for (const Voice& v : CATALOGUE)
        if (v.is_default) return std::string(v.id);
    return {};
}

// "EN-us" gives "en". The second test for emptiness catches input made of blanks, which is not
// empty until stripped.
std::string language_code(std::optional<std::string_view> lang) {
    if (!lang || lang->empty()) return "zh";
    std::string code = text::left(text::lower(text::strip(*lang)), 2);
    return code.empty() ? "zh" : code;
}

namespace {

// Takes an already normalised code: normalising twice can change it ("a b" -> "a " -> "a").
std::vector<const Voice*> speakers_of(std::string_view code) {
    std::vector<const Voice*> out;
    for (const Voice& v : CATALOGUE)
        if (v.speaks(code)) out.push_back(&v);
    return out;
}

}  // namespace

std::vector<const Voice*> for_language(std::optional<std::string_view> lang) {
    return speakers_of(language_code(lang));
}

std::vector<ListingRow> listing(std::optional<std::string_view> lang, const fs::path& program_folder) {
    std::string code = language_code(lang);
    fs::path dir = sample_dir(program_folder);
    // Order of preference for the sample: "ja" tries ja, en, zh. For "en" the second try repeats
    // the first, which changes nothing.
    std::vector<std::string> candidates =
        code == "zh" ? std::vector<std::string>{"zh", "en"} : std::vector<std::string>{code, "en", "zh"};

    std::vector<ListingRow> rows;
    for (const Voice* v : speakers_of(code)) {
        // Values are matched by position, so their order must follow the fields of ListingRow. The
        // sample starts empty, and a voice without a recording is still listed.
        ListingRow row{std::string(v->slug), std::string(v->name), std::string(v->gender),
                       std::string(v->tag),  std::nullopt,         v->is_default};
        for (const std::string& c : candidates) {
            std::string base = row.slug + "_" + c;
            if (regular_file_at(dir / (base + ".mp3"))) {
                // Stores the name without ".mp3", which must be added back before it is given to
                // preview_file.
                row.sample = std::move(base);
                break;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<ListingRow> listing(std::optional<std::string_view> lang) { return listing(lang, proc::bundle_root()); }

json::Value to_json(const ListingRow& row) {
    json::Value o = json::Value::object();
    o["slug"] = row.slug;
    o["name"] = row.name;
    o["gender"] = row.gender;
    o["tag"] = row.tag;
    // Written as null when absent, so the key is present in every row.
    o["sample"] = row.sample ? json::Value(*row.sample) : json::Value(nullptr);
    o["default"] = row.is_default;
    return o;
}

json::Value to_json(const std::vector<ListingRow>& rows) {
    json::Value a = json::Value::array();
    for (const ListingRow& r : rows) a.push_back(to_json(r));
    return a;
}

std::string PreviewName::file_name() const { return std::string(voice->slug) + "_" + lang + ".mp3"; }

std::optional<PreviewName> parse_preview_name(std::string_view name) {
    constexpr std::string_view ext = ".mp3";
    // Shortest valid form: one slug character, "_", two letters, ".mp3".
    if (name.size() < 1 + 1 + 2 + ext.size() || !name.ends_with(ext)) return std::nullopt;
    // For "abc_zh.mp3" the stem is "abc_zh", the language "zh" and the slug "abc". The length
    // check above leaves at least four characters here, so the indexes below stay in range.
    std::string_view stem = name.substr(0, name.size() - ext.size());
    std::string_view lang = stem.substr(stem.size() - 2);
    if (stem[stem.size() - 3] != '_' || !is_lower_ascii(lang[0]) || !is_lower_ascii(lang[1])) return std::nullopt;
    // Slugs never hold "_", so the slug is exactly what precedes it.
    const Voice* v = by_slug(stem.substr(0, stem.size() - 3));
    if (!v) return std::nullopt;
    return PreviewName{v, std::string(lang)};
}

std::optional<fs::path> preview_file(std::string_view file_name, const fs::path& program_folder) {
    std::optional<PreviewName> parsed = parse_preview_name(file_name);
    if (!parsed) return std::nullopt;
    // The path is built from a catalogue slug and two checked letters, not from the caller's text,
    // so separators or ".." in the request cannot reach it.
    fs::path p = sample_dir(program_folder) / parsed->file_name();
    if (!regular_file_at(p)) return std::nullopt;
    return p;
}

std::optional<fs::path> preview_file(std::string_view file_name) {
    return preview_file(file_name, proc::bundle_root());
}

}  // namespace plinvar::voices
