// Template pack, catalogue, clone fitness and summary rows.
#include <cmath>
#include <set>
#include <system_error>

#include "core/files.hpp"
#include "core/num.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "library/library.hpp"
#include "planning/script_lib.hpp"

namespace plinvar::library {

namespace {

// Gathers the templates a library can offer, and judges or condenses one of them at a time.
// load_catalog joins stored script entries, voice-over entries derived from video specs, the video
// specs themselves and, last, pack entries whose id is not taken yet. The *_any functions look at
// an entry's kind and send scripts to script_lib and everything else to the video versions here.
// Small readers turn a value of the wrong type into zero, an empty text or an empty list, so the
// summary code can use it without further checks.
double number_or_zero(const json::Value& v) {
    if (!v.is_number()) return 0.0;
    const double x = v.get<double>();
    return std::isfinite(x) ? x : 0.0;
}

json::Value text_or_empty(const json::Value& v) { return v.is_string() ? v : json::Value(""); }
json::Value list_or_empty(const json::Value& v) { return v.is_array() ? v : json::Value::array(); }

// An absent, oversized, unparsable or non-object pack gives nullopt in each case, so a caller
// cannot tell them apart. The size is checked before reading, which keeps an oversized file out of
// memory.
std::optional<json::Value> read_pack(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    const auto size = fs::file_size(file, ec);
    if (ec || size > MAX_PACK_BYTES) return std::nullopt;
    try {
        auto v = json::parse(files::read_text(file));
        if (v.is_object()) return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

std::vector<fs::path> pack_places(const fs::path& root, const fs::path& program_folder) {
    // Trailing slashes go first because parent_path of "data/lib/" is "data/lib", not "data". A
    // bare "lib" has an empty parent, which becomes the current folder.
    std::string text = root.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    fs::path parent = fs::path(text).parent_path();
    if (parent.empty()) parent = ".";
    return {root, parent, program_folder};
}

std::vector<fs::path> pack_places(const fs::path& root) { return pack_places(root, proc::bundle_root()); }

std::vector<json::Value> load_pack(const fs::path& root) { return load_pack(root, proc::bundle_root()); }

std::vector<json::Value> load_pack(const fs::path& root, const fs::path& program_folder) {
    std::vector<json::Value> out;
    for (const auto& place : pack_places(root, program_folder)) {
        const auto pack = read_pack(place / PACK_NAME);
        if (!pack) continue;
        for (const char* list : {"video", "script"}) {
            const auto& items = json::field(*pack, list);
            if (!items.is_array()) continue;
            for (const auto& item : items) {
                if (!item.is_object()) continue;
                json::Value entry = item;
                // The list name only fills a gap: an entry that states its own kind keeps it,
                // whichever list it sits in.
                if (!entry.contains("kind")) entry["kind"] = list;
                entry["from_pack"] = true;
                out.push_back(std::move(entry));
            }
        }
    }
    return out;
}

std::vector<json::Value> load_catalog(const fs::path& root) { return load_catalog(root, proc::bundle_root()); }

std::vector<json::Value> load_catalog(const fs::path& root, const fs::path& program_folder) {
    std::vector<json::Value> videos, voiceovers;
    for (auto& spec : load_all(root)) {
        if (!spec.contains("kind")) spec["kind"] = "video";
        try {
            // Must run before spec is moved into videos below. The kind is already filled in at
            // this point, so from_video_spec sees it.
            auto vo = script_lib::from_video_spec(spec);
            if (vo && vo->is_object() && !vo->empty()) voiceovers.push_back(std::move(*vo));
        } catch (const std::exception&) {
            // a malformed script makes no voice-over entry; the video stays
        }
        videos.push_back(std::move(spec));
    }
    std::vector<json::Value> out = script_lib::load_all(root);
    for (auto& v : voiceovers) out.push_back(std::move(v));
    for (auto& v : videos) out.push_back(std::move(v));

    std::set<json::Value> ids;
    // Ids are collected from the complete local list before the pack is read, so a stored entry
    // wins over a pack entry with the same id.
    for (const auto& e : out) ids.insert(json::field(e, "file_id"));
    for (auto& e : load_pack(root, program_folder))
        if (!ids.count(json::field(e, "file_id"))) out.push_back(std::move(e));
    return out;
}

// The first check that hits decides. A duration, shot count or confidence that is not a finite
// number counts as 0.
Verdict clone_fitness(const json::Value& spec) {
    const double d = number_or_zero(json::field(spec, "duration"));
    const double n = number_or_zero(json::field(spec, "shot_count"));
    const double c = number_or_zero(json::field(spec, "shot_confidence"));
    // Rounded for the messages only. The limits are tested against the unrounded duration, so a
    // clip slightly over a limit may be reported with the limit's own number.
    const std::string D = std::to_string(num::round_int(d));
    if (d > CLONE_MAX_SECONDS) return {false, D + " 秒太长了，这是长视频不是广告"};
    if (d < CLONE_MIN_SECONDS) return {false, "只有 " + D + " 秒，撑不起一条广告的结构"};
    if (n < static_cast<double>(CLONE_MIN_SHOTS)) return {false, "一个镜头都没拆出来"};
    // Low confidence does not refuse the clip: ok stays true and the reason carries a warning.
    if (c < CLONE_LOW_CONFIDENCE)
        return {true, "镜头切分的把握不大（" + num::repr(c) + "），节奏可能对不上，出来先看一眼"};
    return {true, ""};
}

json::Value summarize(const json::Value& spec) {
    json::Value kinds = json::Value::object();
    const auto& transitions = json::field(spec, "transitions");
    if (transitions.is_array()) {
        // Counting starts at index 1, so the first shot's entry is left out: ["cut", "cut",
        // "fade", "cut"] gives cut 2 and fade 1.
        for (std::size_t i = 1; i < transitions.size(); ++i) {
            if (!transitions[i].is_string()) continue;
            const auto& k = transitions[i].get_ref<const std::string&>();
            kinds[k] = kinds.value(k, 0) + 1;
        }
    }
    const auto& script = json::field(spec, "script");
    std::size_t lines = 0;
    long long chars = 0;
    double real_chars = 0.0;
    bool any_real = false;
    if (script.is_array()) {
        lines = script.size();
        for (const auto& line : script) {
            const auto& c = json::field(line, "chars");
            // Integers and floats are summed apart so that the total stays an integer unless some
            // line holds a float: 12 and 8 give 20, 12 and 8.5 give 20.5.
            if (c.is_number_integer())
                chars += c.get<long long>();
            else if (c.is_number_float())
                real_chars += number_or_zero(c), any_real = true;
        }
    }
    const auto& path = json::field(spec, "path");
    // The file stem comes first, shortened by text::left. The stored name is used only when there
    // is no path text or its stem is empty.
    std::string name = path.is_string() ? text::left(fs::path(path.get<std::string>()).stem().string(), 28) : "";
    if (name.empty()) name = text_or_empty(json::field(spec, "name")).get<std::string>();
    const auto& marks = json::field(spec, "sfx_marks");
    const Verdict v = clone_fitness(spec);

    json::Value row = json::Value::object();
    row["file_id"] = json::field(spec, "file_id");
    row["industry"] = text_or_empty(json::field(spec, "industry"));
    row["industry_cn"] = text_or_empty(json::field(spec, "industry_cn"));
    row["category"] = text_or_empty(json::field(spec, "category"));
    row["name"] = name;
    row["duration"] = json::field(spec, "duration");
    row["aspect"] = json::field(spec, "aspect");
    row["shots"] = json::field(spec, "shot_count");
    row["confidence"] = json::field(spec, "shot_confidence");
    row["pace"] = json::field(spec, "pace");
    row["hook_type"] = json::field(spec, "hook_type");
    row["one_line"] = json::field(spec, "one_line");
    row["transitions"] = std::move(kinds);
    row["lines"] = lines;
    if (any_real)
        row["chars"] = static_cast<double>(chars) + real_chars;
    else
        row["chars"] = chars;
    row["sfx"] = marks.is_array() ? marks.size() : 0;
    row["presenter_slots"] = list_or_empty(json::field(spec, "presenter_slots"));
    row["must_ask"] = list_or_empty(json::field(spec, "must_ask"));
    row["fits_platforms"] = list_or_empty(json::field(spec, "fits_platforms"));
    row["can_clone"] = v.ok;
    // May be filled while can_clone is true, so readers must take the decision from can_clone and
    // not from an empty reason.
    row["why_not"] = v.reason;
    return row;
}

namespace {
// Any other kind, or none, is handled as a video.
bool is_script(const json::Value& spec) { return json::field(spec, "kind") == "script"; }
}  // namespace

Verdict fitness_any(const json::Value& spec) {
    if (!is_script(spec)) return clone_fitness(spec);
    const auto f = script_lib::fitness(spec);
    return {f.ok, f.why};
}

json::Value summarize_any(const json::Value& spec) {
    if (is_script(spec)) return script_lib::summarize(spec);
    // summarize sets no kind itself, so it is added here to let a reader of mixed rows tell them
    // apart.
    json::Value row = summarize(spec);
    row["kind"] = "video";
    return row;
}

}  // namespace plinvar::library
