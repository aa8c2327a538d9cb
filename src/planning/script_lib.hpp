#pragma once
// Ad scripts as templates: Word script documents read into script blocks,
// their lines classified and cut into beats, and the beats turned into script
// specs (also from the recognised voice-over of an analysed reference ad);
// the library walk that loads every document, and the fitness verdict and
// summary row of a spec.
//
// A script spec is a JSON object (keys in insertion order) rather than a
// struct: its two producers give it different keys, the loader adds keys, and
// every consumer reads it by key.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/say.hpp"

namespace plinvar::script_lib {

namespace fs = std::filesystem;

// A script document or block that cannot be used; the message is Chinese.
struct ValueError : error::Error {
    using error::Error::Error;
    std::string kind() const override { return "ValueError"; }
};
// A document part the reader refuses or cannot decode (not a ZIP archive,
// broken or encrypted member, invalid UTF-8, malformed XML, a DOCTYPE).
struct DocxError : error::Error {
    using error::Error::Error;
};

inline constexpr int SPEC_VERSION = 1;
// Transitional WordprocessingML main namespace; the strict form is not read.
inline constexpr std::string_view W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr double CN_CHARS_PER_SEC = 4.0;
inline constexpr double MIN_LINE_SEC = 1.2;
inline constexpr double MAX_SHOT_SEC = 4.0;
inline constexpr double DEFAULT_TOTAL = 30.0;
inline constexpr std::size_t MIN_LINE_CHARS = 4;
// Largest main document part read, uncompressed.
inline constexpr std::uint64_t MAX_DOCX_XML = 33554432;
// A member inflating more than this many times its compressed size (once it
// is past a mebibyte) is a decompression bomb: the XML of a real document
// inflates some ten to fifty times, and deflate tops out near 1032.
inline constexpr std::uint64_t MAX_DOCX_RATIO = 400;
inline constexpr int MIN_SHOTS = 3;
inline constexpr double MIN_DUR = 8.0;
inline constexpr double MAX_DUR = 90.0;

using TextRow = std::pair<std::string_view, std::string_view>;

// Industry word in a file name -> industry id, in search order.
inline constexpr std::array<TextRow, 4> INDUSTRIES{{
    {"建材", "building_materials"},
    {"装修", "renovation"},
    {"医美", "medical_beauty"},
    {"教育", "education"},
}};
// Industry id -> its Chinese word ("" for an id not in INDUSTRIES).
std::string_view industry_cn(std::string_view industry);

// Keyword in a script's section and title -> hook angle, in search order.
inline constexpr std::array<TextRow, 17> ANGLE_HINTS{{
    {"痛点", "pain_direct"},
    {"扎心", "pain_direct"},
    {"共情", "pain_direct"},
    {"避坑", "counterintuit"},
    {"误区", "counterintuit"},
    {"清醒", "counterintuit"},
    {"反常", "counterintuit"},
    {"对比", "curiosity_gap"},
    {"逆袭", "curiosity_gap"},
    {"科普", "curiosity_gap"},
    {"认知", "curiosity_gap"},
    {"质感", "sensory"},
    {"实拍", "sensory"},
    {"真实", "sensory"},
    {"数字", "number_shock"},
    {"省钱", "number_shock"},
    {"报价", "number_shock"},
}};

// ---- document reader ----

// The non-empty paragraph texts of a .docx, in document order: run text,
// "\n" per break, " " per tab, no-break spaces made plain, ends trimmed.
// Throws ValueError (no main document part; part over MAX_DOCX_XML) or
// DocxError (anything else that makes the part unreadable).
std::vector<std::string> read_docx(const fs::path& path);

// One numbered script of a document.
struct Block {
    std::string section;        // last section heading before it, "" when none
    std::string title;          // heading text after clean-up, may be ""
    long long n = 0;            // number written in the heading
    std::optional<double> dur;  // seconds in brackets on the heading
    std::vector<std::string> body;

    bool operator==(const Block&) const = default;
};

// Cuts paragraph texts into script blocks at each script heading.
std::vector<Block> _blocks(const std::vector<std::string>& lines);
// True for real copy: long enough and no heading or instruction label.
bool _is_body(std::string_view line);

// ---- lines and beats ----

struct Tagged {
    std::string kind;  // "time", "caption", "voice", "shoot", "body", "meta"
    std::string text;
    bool operator==(const Tagged&) const = default;
};
// One tagged line per body line, in order.
std::vector<Tagged> classify(const std::vector<std::string>& body);

struct Beats {
    std::string shape;                         // "timecoded", "paired", "script"
    json::Value beats = json::Value::array();  // beat objects
    std::string hint;                          // shooting notes joined by " / "
};
Beats split_beats(const std::vector<std::string>& body);
json::Value _beats_timecoded(const std::vector<Tagged>& rows);
json::Value _beats_paired(const std::vector<Tagged>& rows);
json::Value _beats_script(const std::vector<Tagged>& rows);

// Ad role of beat i of n by position.
std::string _role_for(std::size_t i, std::size_t n);
// Hook angle from keywords in section + title; "pain_direct" when none.
std::string _angle(std::string_view section, std::string_view title);

// ---- script specs ----

// Durations (3 decimals) sharing `total` by reading time, each at least
// MIN_LINE_SEC while the total allows it.
std::vector<double> _spread(const json::Value& beats, double total);

// Beats longer than MAX_SHOT_SEC cut into equal pieces; pieces after the
// first are continuations without words. Walks the shorter of the two lists.
// A duration that is not finite throws std::invalid_argument.
std::pair<json::Value, std::vector<double>> split_long(const json::Value& beats, const std::vector<double>& durs);

// The spec of one script block, or nothing when it has fewer than 2 beats.
// `source` is the document's file name, `ordinal` the block's position.
std::optional<json::Value> to_spec(const Block& block, std::string_view source, std::string_view industry,
                                   int ordinal = 0);

// The spec of a reference ad's recognised voice-over, or nothing with fewer
// than two spoken sentences. Throws when a needed time is missing or not a
// number.
std::optional<json::Value> from_video_spec(const json::Value& vspec);

// ---- library ----

// The specs of one document, stamped with industry and category (from the
// folders below `root` when given, else from the file name). Reading errors
// pass to the caller; a block that cannot be built is dropped.
std::vector<json::Value> parse_doc(const fs::path& path, const std::optional<fs::path>& root = std::nullopt);

// Every document below `folder` (case-insensitive path order; "~$" and "_"
// files and "_" folders skipped; links not followed), parsed on a bounded
// pool. A document that fails costs one "[zorv] 跳过 " line; two documents
// yielding one file id cost a "⚠" line naming both. Lines go to `log`, or to
// standard output when it is empty.
std::vector<json::Value> load_all(const fs::path& folder, const say::Log& log = {}, std::size_t workers = 0);

struct [[nodiscard]] Fitness {
    bool ok = false;
    std::string why;  // empty exactly when ok
    bool operator==(const Fitness&) const = default;
};
// Whether a spec can serve as a template to clone, and why not.
Fitness fitness(const json::Value& spec);
// The row the template library lists for a spec.
json::Value summarize(const json::Value& spec);

}  // namespace plinvar::script_lib
