#pragma once
// What one batch makes: the product profile inferred from the footage, the
// fit of each edit template for the product, and the variant matrix.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/say.hpp"
#include "model/models_aspects.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"

namespace plinvar::ark {
class ArkClient;
}

namespace plinvar::plan {

// ---- product profile ----

extern const std::string PROFILE_SYS;
extern const std::string PROFILE_SCHEMA;
// The user's own text is cut to this many code points.
inline constexpr std::size_t MAX_USER_TEXT = 4000;

// Asks the default model what the usable shots (and the user's text, which
// outranks the footage) are selling. No client: the placeholder profile.
// Errors of the model call, and a reply that is not an object, raise
// ark::ArkError.
models::ProductProfile build_profile(ark::ArkClient* client, const models::ShotManifest& manifest,
                                     const std::optional<std::string>& product_url_text = std::nullopt,
                                     const say::Log& log = say::print_line);

// ---- template fit ----

extern const std::string FIT_SYS;
extern const std::string FIT_SCHEMA;
inline constexpr double FIT_THRESHOLD = 6;  // of 10: a template the model rates lower is dropped

struct Fit {
    double fit = 10;
    std::string why;
    bool operator==(const Fit&) const = default;
};

// Scores each candidate 0..10 for the product on the cheaper model. Fails
// open: no client, a failed request, an unreadable reply or a template the
// reply leaves out (or gives an unreadable row) all pass with 10. Unknown
// candidate ids raise the template table's lookup error before any request.
std::map<std::string, Fit> rank_templates(ark::ArkClient* client, const models::ProductProfile& profile,
                                          const std::vector<std::string>& candidates,
                                          const say::Log& log = say::print_line);

// ---- variant matrix ----

// A template the planner does not use, and why.
struct Dropped {
    std::string template_id;
    std::string name;
    std::string reason;
    bool operator==(const Dropped&) const = default;
    json::Value to_json() const;
};

struct MatrixOptions {
    std::string platform = "tiktok";
    std::vector<std::string> platforms;  // empty: `platform` alone
    std::string market = "US";
    std::vector<std::string> languages;     // empty: {"en"}
    std::vector<std::string> aspects;       // empty: {"9:16"}
    std::vector<std::string> hook_angles;   // empty: every hook angle
    std::vector<std::string> template_ids;  // empty: the trial cut in quick mode, else the presenter-free set
    std::vector<std::string> paces;         // empty: {"medium", "slow"}
    std::vector<std::string> pinned;        // the user's picks: first, never ranked
    std::vector<std::string> once;          // at most once per platform, aspect and language
    std::map<std::string, std::string> template_aspect;  // template -> its one aspect
    std::vector<models::SourceSize> source_sizes;        // empty: no aspect check
    int max_variants = 24;
    bool quick = false;
    // Platform -> wanted count; values may be numbers, numeric text or null.
    json::Value quota = json::Value::object();
    ark::ArkClient* client = nullptr;
    std::optional<models::ProductProfile> profile;
    std::string market_mode = "cn";
    std::string category;
    bool reroll = false;
    say::Log log = say::print_line;
};

struct Matrix {
    std::vector<models::Variant> variants;
    std::vector<Dropped> dropped;
    // {"variants": [...], "dropped": [...]}, the content of matrix.json.
    json::Value to_json() const;
};

// The aspect decision for the source sizes (models::aspects_for).
models::AspectDecision templates_aspects_for(const std::vector<models::SourceSize>& sizes);

// Plans the variants of one batch. Unknown template ids raise the template
// table's lookup error; a quota value that is no whole number raises
// std::invalid_argument; an unknown pace std::out_of_range.
Matrix plan_matrix(const models::ShotManifest& manifest, MatrixOptions opt = {});

// Writes matrix.json (indent 2, non-ASCII kept) atomically.
void write_matrix(const std::filesystem::path& path, const Matrix& matrix);

}  // namespace plinvar::plan
