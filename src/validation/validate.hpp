#pragma once
// The EDL validator: sixteen numbered rules run in a fixed order over one
// edit, repairs in place where a rule may repair, and a report of findings.
// The platform tables it checks against (length limits, safe bands,
// single-shot caps) are market's, shared with the captions and the planner.
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "model/market.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::validate {

// ---- findings and the report ----

inline constexpr std::string_view ERROR = "error";
inline constexpr std::string_view WARNING = "warning";
inline constexpr std::string_view FIXED = "fixed";

// One finding: a rule number (1..16), a level ("error", "warning", "fixed"),
// a Chinese message and, for a finding about one clip, that clip's `index`
// field (not its list position).
struct Issue {
    int rule = 0;
    std::string level;
    std::string message;
    std::optional<int> clip_index;

    Issue(int rule, std::string level, std::string message, std::optional<int> clip_index = std::nullopt);
    bool operator==(const Issue&) const = default;

    // "R07 FIXED [clip #2]: message" (the clip marker only with a clip index).
    std::string text() const;
};

// The findings of one run, in the order found. The views are computed on
// every call and hand out fresh lists.
struct Report {
    std::vector<Issue> issues;

    explicit Report(std::vector<Issue> issues);

    std::vector<Issue> errors() const;
    std::vector<Issue> warnings() const;
    std::vector<Issue> fixes() const;
    // No errors (warnings and repairs do not count).
    bool passed() const;
    // An error of a hard rule (HARD_RULES): retrying the model is pointless.
    bool hard_violation() const;
    // Text forms of the errors joined by "\n"; empty without errors.
    std::string feedback() const;
};

// ---- shared tolerances ----

// Seconds treated as "the same time" (bounds, starts, snapping, caption ends).
inline constexpr double EPS = 0.02;
// Allowed relative deviation of the total length from the target.
inline constexpr double DURATION_TOLERANCE = 0.1;
// Shortest clip the length repair's cut may leave, seconds.
inline constexpr double MIN_CLIP_LEN = 0.6;
// Largest distance over which a cut point snaps to a word boundary, seconds.
inline constexpr double WORD_SNAP_TOLERANCE = 0.08;
// Own footage only, no generated picture, licensed music only.
inline constexpr std::array<int, 3> HARD_RULES{11, 12, 13};

// ---- the run ----

struct Options {
    // Repair in place what may be repaired.
    bool autofix = true;
    // When given, the music's licence id must be one of these.
    std::optional<std::set<std::string>> licensed_music;
    // The edit template's beats (a JSON list of objects with "role").
    std::optional<json::Value> template_beats;
};

// Checks `edl` against the manifest and the platform tables and returns
// every finding in order. Never throws for a broken rule or an odd value
// (NaN, a short box, a provenance that is not a map): those are findings or
// are passed over. With autofix the edl is repaired in place.
Report validate(models::EDL& edl, const models::ShotManifest& manifest, const Options& options = {});

// Share of box b's area lying inside box a (0.0 without overlap or for a box
// of fewer than four numbers). Not symmetric.
double _overlap(const std::vector<double>& a, const std::vector<double>& b);

// ---- internals shared by the parts of the run ----
namespace detail {

// Working values of one run.
struct Run {
    models::EDL& edl;
    const models::ShotManifest& manifest;
    const Options& opt;
    bool autofix = true;
    std::vector<Issue> issues;
    const market::PlatformSpec* spec = nullptr;
    std::map<std::string, double> src_dur;  // source label -> longest shot end
    double total = 0.0;                     // length after the length rule's repair

    void add(int rule, std::string_view level, std::string message, std::optional<int> clip_index = std::nullopt);
    // True when this run has a finding of that rule and level.
    bool has(int rule, std::string_view level) const;
};

// Value texts as messages show them.
std::string num(double x);                                     // 5.0, 0.35, nan
std::string fixed(double x, int digits);                       // 2.02
std::string quote_name(std::string_view s);                    // 'name'
std::string num_list(const std::vector<double>& xs);           // [0.2, 0.5]
std::string name_list(const std::vector<std::string>& names);  // ['a', 'b']
std::string int_list(const std::vector<int>& xs);              // [0, 3]

// Whether provenance holds a true clone_exact (any other shape counts false).
bool clone_exact(const models::EDL& edl);
// Clips stably ordered by timeline_start; NaN starts go last.
std::vector<models::Clip*> by_start(models::EDL& edl);

// The steps, in run order.
void source_rules(Run& r);     // steps 1-4: rules 11, 12 (fill), 13, 1
void continuity(Run& r);       // step 5: rule 2 gaps and overlaps
void length_fit(Run& r);       // step 6: rule 3
void shot_use(Run& r);         // steps 7-10: rules 4, 5, 6, 7
void captions(Run& r);         // step 11: rule 8
void length_cap(Run& r);       // step 12: rule 16 cap
void hook(Run& r);             // step 13: rule 15
void cn_elements(Run& r);      // step 14: rule 14
void framing(Run& r);          // step 15: rule 9
void beats_and_roles(Run& r);  // step 16: rule 10
void overlays(Run& r);         // step 17: rule 12 overlays
void transitions(Run& r);      // steps 18-20: rules 2, 16, 2
void aspect(Run& r);           // step 21: rule 3

}  // namespace detail

}  // namespace plinvar::validate
