#pragma once
// Shots and the shot manifest.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "model/models.hpp"

namespace plinvar::models {

// One timed word of a transcript.
struct Word {
    std::string w;
    double start = 0.0;
    double end = 0.0;

    Word(std::string w, double start, double end);
    bool operator==(const Word&) const = default;

private:
    Word() = default;
    friend struct detail::Access;
};

// Measured technical quality of one shot; unmeasured values hold nothing.
struct Quality {
    std::optional<double> sharpness;
    std::optional<std::string> exposure;  // "over", "under", "good"
    std::optional<double> shake;
    double black_ratio = 0.0;
    double freeze_ratio = 0.0;
    bool shallow_dof = false;

    bool operator==(const Quality&) const = default;
};

// [x1, y1, x2, y2] as fractions of the frame.
using Box = std::vector<double>;

// One analysed stretch of one source file.
struct Shot {
    std::string shot_id;  // "S001"
    std::string source;   // display label of the source file
    double start = 0.0;
    double end = 0.0;
    std::optional<std::string> shot_size;    // SHOT_SIZES
    std::optional<std::string> camera_move;  // CAMERA_MOVES
    std::vector<std::string> subject;
    std::optional<bool> has_face;
    int face_count = 0;
    std::optional<bool> has_product;
    std::optional<double> product_visible_pct;
    std::optional<bool> logo_legible;
    bool usable = true;
    Quality quality;
    std::vector<std::string> defects;      // DEFECTS
    std::vector<std::string> cn_elements;  // CN_ELEMENTS
    std::vector<Box> cn_element_boxes;     // one per cn_elements entry
    std::vector<std::string> contact_info;
    std::vector<std::string> other_brands;
    std::optional<std::string> valid_until;
    bool overlay_text = false;
    int contact_checked = 0;
    std::optional<std::string> caption;
    std::optional<std::string> mood;
    std::vector<std::string> ad_role_fit;  // AD_ROLES
    std::optional<double> hook_score;
    bool has_speech = false;
    std::optional<std::string> language;
    std::optional<std::string> transcript;
    std::vector<Word> words;
    bool audio_usable = false;
    std::vector<std::string> similar_to;
    std::optional<double> confidence;
    int pass_level = 0;
    bool is_still = false;

    Shot(std::string shot_id, std::string source, double start, double end);
    bool operator==(const Shot&) const = default;

    // end - start, 3 decimals.
    double duration() const;
    // Every word start and end, 3 decimals, ascending, no repeats (NaN left out).
    std::vector<double> word_boundaries() const;

    json::Value to_dict() const;
    std::string to_json(int indent = 2) const;
    // General loader (unknown keys ignored).
    static Shot from_dict(const json::Value& data);
    static Shot from_json(std::string_view text);

private:
    Shot() = default;
    friend struct detail::Access;
};

// The strict shot loader used for manifests: every key but "quality" and
// "duration" must name a Shot field; "duration" is dropped; an absent, null
// or empty quality gives defaults. Throws LoadError.
Shot _shot_from_dict(const json::Value& data);

// All shots of one batch, in the order they were numbered.
struct ShotManifest {
    std::string project_id;
    std::vector<Shot> shots;

    explicit ShotManifest(std::string project_id, std::vector<Shot> shots = {});
    bool operator==(const ShotManifest&) const = default;

    // The queries hand out the manifest's own shots (not copies); the
    // pointers stay valid until `shots` is resized.
    // First shot with this id, or nullptr.
    Shot* by_id(std::string_view shot_id);
    const Shot* by_id(std::string_view shot_id) const;
    // Shots marked usable and without defects, in order.
    std::vector<Shot*> usable();
    std::vector<const Shot*> usable() const;
    // usable() shots whose ad_role_fit holds `role`.
    std::vector<Shot*> with_role(std::string_view role);
    std::vector<const Shot*> with_role(std::string_view role) const;

    json::Value to_dict() const;
    std::string to_json(int indent = 2) const;
    // Requires "project_id"; "shots" absent gives none, otherwise it must be
    // a list of shot objects (strict shot loader). Other top-level keys are
    // ignored. Throws LoadError.
    static ShotManifest from_dict(const json::Value& data);
    static ShotManifest from_json(std::string_view text);

private:
    ShotManifest() = default;
    friend struct detail::Access;
};

// Map forms (general rule).
json::Value to_dict(const Word& r);
json::Value to_dict(const Quality& r);
json::Value to_dict(const Shot& r);
json::Value to_dict(const ShotManifest& r);

}  // namespace plinvar::models
