#pragma once
// The edit decision list of one variant: its clips and their settings,
// overlays, captions, voice-over and sound, output, validation and QC.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "model/models.hpp"
#include "model/models_shots.hpp"

namespace plinvar::models {

// The comment every finished video carries, so material that is one of the
// program's own renders can be told and refused.
inline constexpr std::string_view GENERATED_TAG = "zorv-generated-ad";

// ---- clips and their settings ----

// How the source picture is fitted into the output frame.
struct Reframe {
    std::string mode = "center";
    std::vector<double> focus{0.5, 0.5};  // x, y in 0..1 of the source
    double zoom = 1.0;
    std::string fill = "blur_bg";  // FILL_MODES
    std::vector<Box> avoid_boxes;

    bool operator==(const Reframe&) const = default;
};

struct Stabilize {
    bool on = false;
    int smoothing = 12;
    double crop_ratio = 0.06;

    bool operator==(const Stabilize&) const = default;
};

struct ClipAudio {
    bool use_source = false;
    double gain_db = 0.0;

    bool operator==(const ClipAudio&) const = default;
};

// How a clip enters from the one before it.
struct Transition {
    std::string type = "cut";  // TRANSITIONS
    double duration = 0.0;

    bool operator==(const Transition&) const = default;
};

// One timeline entry. Its in-point is the field in_, stored as "in" in EDL
// JSON.
struct Clip {
    int index = 0;
    std::string role;  // AD_ROLES
    std::string source_shot;
    std::string source_file;
    double in_ = 0.0;
    double out = 0.0;
    double timeline_start = 0.0;
    double speed = 1.0;
    Reframe reframe;
    ClipAudio audio;
    Transition transition_in;
    Stabilize stabilize;
    std::optional<std::string> reason;

    Clip(int index, std::string role, std::string source_shot, std::string source_file, double in, double out,
         double timeline_start);
    bool operator==(const Clip&) const = default;

    // The speed a clip plays at: a speed of 0 or less (unset) means 1.0.
    // Every step that turns source time into timeline time goes through it.
    double play_speed() const { return speed > 0.0 ? speed : 1.0; }
    // All three round to 3 decimals; no clamping (out < in gives negatives).
    double src_duration() const;
    // Source length over play_speed().
    double timeline_duration() const;
    // timeline_start + the rounded timeline_duration.
    double timeline_end() const;

private:
    Clip() = default;
    friend struct detail::Access;
};

// ---- overlays, captions, voice-over and sound ----

struct OverlayAsset {
    std::string origin = "vector_template";  // OVERLAY_ORIGINS
    std::optional<std::string> model;
    std::optional<std::string> prompt;
    std::optional<std::string> path;

    bool operator==(const OverlayAsset&) const = default;
};

// A graphic over the picture for a stretch of the timeline.
struct Overlay {
    std::string type;  // OVERLAY_TYPES
    double start = 0.0;
    double end = 0.0;
    std::string anchor = "top_right";
    std::vector<double> size{0.3, 0.12};     // fractions of frame width, height
    std::optional<std::vector<double>> box;  // censor patch: [l, t, r, b]
    std::optional<std::string> style;
    OverlayAsset asset;
    json::Value animate = json::Value::object();
    std::optional<std::string> reason;

    Overlay(std::string type, double start, double end);
    bool operator==(const Overlay&) const = default;

private:
    Overlay() = default;
    friend struct detail::Access;
};

struct Caption {
    std::string text;
    double start = 0.0;
    double end = 0.0;
    std::string style = "bold_bottom_safe";
    bool align_to_words = true;
    std::string lang = "en";
    std::string voice_text;

    Caption(std::string text, double start, double end);
    bool operator==(const Caption&) const = default;

    // The voiced text: voice_text when non-empty, else text; trimmed of
    // Unicode white space at both ends.
    std::string spoken() const;

private:
    Caption() = default;
    friend struct detail::Access;
};

// One synthesised spoken line.
struct VoiceOver {
    std::string text;
    double start = 0.0;
    double end = 0.0;
    std::string lang = "en";
    std::string voice = "default";
    double tempo = 1.0;
    std::string tts_model;
    std::optional<std::string> path;
    double gain_db = 0.0;

    VoiceOver(std::string text, double start, double end);
    bool operator==(const VoiceOver&) const = default;

private:
    VoiceOver() = default;
    friend struct detail::Access;
};

struct Sfx {
    std::string path;
    double at = 0.0;
    std::string kind;
    std::optional<std::string> license_id;
    double gain_db = -18.0;

    Sfx(std::string path, double at);
    bool operator==(const Sfx&) const = default;

private:
    Sfx() = default;
    friend struct detail::Access;
};

// The background music; no path means no music.
struct Music {
    std::optional<std::string> path;
    std::optional<std::string> license_id;
    double gain_db = -18.0;
    bool ducking = true;
    double fade_out = 1.5;

    bool operator==(const Music&) const = default;
};

// ---- edit decision list ----

struct Output {
    std::string aspect = "9:16";
    std::vector<int> resolution{1080, 1920};
    int fps = 30;
    double target_duration = 30.0;
    std::string platform = "tiktok";
    std::string market = "US";
    std::string language = "en";
    std::string market_mode = "cn";
    std::string category;

    bool operator==(const Output&) const = default;
};

struct Validation {
    bool passed = false;
    int attempts = 0;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    bool degraded = false;

    bool operator==(const Validation&) const = default;
};

struct QC {
    std::optional<double> tech_score;
    std::optional<double> ad_score;
    std::optional<double> overall;
    bool delivered = false;
    std::vector<json::Value> compliance_flags;  // {level, rule, detail, fix}
    std::optional<std::string> note;
    std::optional<std::string> biggest_problem;
    bool enforced = true;
    std::vector<json::Value> needs_copy_fix;  // {detail, fix}
    bool degraded_delivery = false;

    bool operator==(const QC&) const = default;
};

inline constexpr std::string_view EDL_VERSION = "1.1";

// The edit decision list of one variant.
struct EDL {
    std::string project_id;
    std::string variant_id;
    std::string template_id;
    std::string edl_version{EDL_VERSION};
    int version = 1;
    int brief_version = 1;
    Output output;
    std::vector<Clip> timeline;
    std::vector<Overlay> overlays;
    std::vector<Caption> captions;
    std::vector<VoiceOver> voiceover;
    Music music;
    std::vector<Sfx> sfx;
    json::Value branding = json::Value::object();
    Validation validation;
    QC qc;
    json::Value provenance = json::Value::object();  // free notes between stages

    EDL(std::string project_id, std::string variant_id, std::string template_id);
    bool operator==(const EDL&) const = default;

    // The largest clip timeline_end (0.0 without clips), 3 decimals.
    double duration() const;
    // Sets one note; a loaded `provenance` that is not an object is replaced.
    void set_provenance(const std::string& key, json::Value value);

    // Map form with each clip's in-point under "in" as the clip's last member.
    json::Value to_dict() const;
    std::string to_json(int indent = 2) const;
    // Strict loader: accepts "in" (preferred) or "in_", drops the clips'
    // derived keys, fails on any key that names no field at any level and on
    // a list member that is neither a list nor an empty object or text (null
    // fails); a missing, null or empty settings object gives defaults.
    // branding and provenance are kept as stored. Throws LoadError.
    static EDL from_dict(const json::Value& data);
    static EDL from_json(std::string_view text);

private:
    EDL() = default;
    friend struct detail::Access;
};

// Map forms (general rule; EDL::to_dict renames the clip in-point on top of
// this).
json::Value to_dict(const Reframe& r);
json::Value to_dict(const Stabilize& r);
json::Value to_dict(const ClipAudio& r);
json::Value to_dict(const Transition& r);
json::Value to_dict(const Clip& r);
json::Value to_dict(const OverlayAsset& r);
json::Value to_dict(const Overlay& r);
json::Value to_dict(const Caption& r);
json::Value to_dict(const VoiceOver& r);
json::Value to_dict(const Sfx& r);
json::Value to_dict(const Music& r);
json::Value to_dict(const Output& r);
json::Value to_dict(const Validation& r);
json::Value to_dict(const QC& r);
json::Value to_dict(const EDL& r);

}  // namespace plinvar::models
