#pragma once
// The records every stage exchanges, with their JSON form, the closed
// vocabularies and the output aspects.
//
// Records are plain structs with public fields in their JSON key order.
// Records that cannot exist without some fields take those in their
// constructor; the others are aggregates (designated initializers work).
// Every record compares field by field with ==. Derived values are methods
// and never written.
#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace plinvar::models {

// ---- record base and JSON form ----

namespace detail {
struct Access;  // the loaders build records field by field through this
}

// A stored value that does not fit its record: a missing required field, a
// key that names no field (strict loaders), or a value of the wrong JSON
// type. `where` is the path of the record ("EDL.timeline[2]"), `field` the
// offending key.
struct LoadError : error::Error {
    LoadError(std::string where, std::string field, const std::string& problem);
    std::string where;
    std::string field;
};

// Each record type below has an overload of
//     json::Value to_dict(const R&);
// giving its map form: every field in declaration order under its own name,
// nested records as objects. Copies everything; changing the map leaves the
// record alone.
//
// The general loader: builds R from the members of `data` that name its
// fields and ignores other keys; missing keys give defaults, missing
// required fields fail naming them; null gives no record. Stored values must
// have the field's JSON type (an integer is accepted for a real); null is
// accepted only in optional fields. Throws LoadError.
template <class R>
std::optional<R> _from_dict(const json::Value& data);

// ---- shots and the shot manifest ----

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

// ---- product profile and variant ----

// The advertised product; texts hold nothing until filled.
struct ProductProfile {
    std::optional<std::string> category;
    std::optional<std::string> product_name;
    std::vector<std::string> selling_points;
    std::vector<std::string> pain_points;
    std::optional<std::string> target_audience;
    std::vector<std::string> use_scenarios;
    std::optional<std::string> price_band;  // "low", "mid", "premium"
    std::optional<std::string> brand_name;
    std::vector<json::Value> evidence;  // {"claim": ..., "from": ...}
    bool confirmed_by_user = false;

    bool operator==(const ProductProfile&) const = default;

    json::Value to_dict() const;
    std::string to_json(int indent = 2) const;
    static ProductProfile from_dict(const json::Value& data);
    static ProductProfile from_json(std::string_view text);
};

// Status values of a variant, in the order a batch moves through them
// ("dropped" may end it at any step).
inline constexpr std::array<std::string_view, 5> VARIANT_STATUSES{
    "planned", "composed", "rendered", "qc_passed", "dropped"};

// One planned output video.
struct Variant {
    std::string variant_id;  // "V001"
    std::string hook_angle;
    std::string template_id;
    std::string aspect = "9:16";
    std::string language = "en";
    std::string pace = "medium";
    std::string platform = "tiktok";
    std::string market = "US";
    double target_duration = 30.0;
    std::string status = "planned";  // VARIANT_STATUSES
    std::optional<std::string> drop_reason;
    std::string base_id;  // see compute_base_id
    std::string market_mode = "cn";
    std::string category;

    Variant(std::string variant_id, std::string hook_angle, std::string template_id);
    bool operator==(const Variant&) const = default;

    // The key shared by variants that differ only in aspect or language:
    // platform|template_id|hook_angle|pace. Does not set base_id.
    std::string compute_base_id() const;

    json::Value to_dict() const;
    std::string to_json(int indent = 2) const;
    static Variant from_dict(const json::Value& data);
    static Variant from_json(std::string_view text);

private:
    Variant() = default;
    friend struct detail::Access;
};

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

    Clip(int index, std::string role, std::string source_shot, std::string source_file,
         double in, double out, double timeline_start);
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
    std::vector<double> size{0.3, 0.12};  // fractions of frame width, height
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

// Map forms of every record (general rule; EDL::to_dict renames the clip
// in-point on top of this).
json::Value to_dict(const Word& r);
json::Value to_dict(const Quality& r);
json::Value to_dict(const Shot& r);
json::Value to_dict(const ShotManifest& r);
json::Value to_dict(const ProductProfile& r);
json::Value to_dict(const Variant& r);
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

// ---- vocabularies and transition limits ----

inline constexpr std::array<std::string_view, 5> SHOT_SIZES{
    "extreme_wide", "wide", "medium", "close_up", "extreme_close_up"};

inline constexpr std::array<std::string_view, 8> CAMERA_MOVES{
    "static", "pan", "tilt", "push", "pull", "handheld", "gimbal", "unknown"};

// Any of these makes a shot unusable. "unmeasured": the measuring run
// decoded no frame of the span, so nothing vouches for its picture;
// "damaged": the decoder reported errors in its pictures.
inline constexpr std::array<std::string_view, 12> DEFECTS{
    "blur", "overexposed", "underexposed", "shake", "blooper",
    "bystander", "watermark", "black", "freeze", "too_short", "unmeasured", "damaged"};

// Marks of footage made for the domestic Chinese market.
inline constexpr std::array<std::string_view, 7> CN_ELEMENTS{
    "cn_text_on_pack", "qr_code", "wechat_id", "rmb_price",
    "douyin_watermark", "xiaohongshu_watermark", "cn_speech"};

inline constexpr std::array<std::string_view, 6> AD_ROLES{
    "hook", "pain", "benefit", "proof", "cta", "broll"};

// The only ways a frame may be filled; never with generated picture.
inline constexpr std::array<std::string_view, 4> FILL_MODES{
    "blur_bg", "crop_only", "color_bar", "document"};

inline constexpr std::array<std::string_view, 11> OVERLAY_TYPES{
    "sticker", "price_tag", "badge", "rating_card", "comparison_table", "endcard",
    "opening_card", "cutout_outline", "arrow", "progress_bar", "censor_patch"};

inline constexpr std::array<std::string_view, 3> OVERLAY_ORIGINS{
    "vector_template", "seedream", "user_upload"};

// Every kind but "cut" is a non-cut transition.
inline constexpr std::array<std::string_view, 14> TRANSITIONS{
    "cut", "fade", "dissolve", "fadeblack", "fadewhite", "whip", "zoomin",
    "smoothup", "smoothleft", "slideup", "slideleft", "circleopen", "wipeleft", "hblur"};

// Transition kind -> ffmpeg xfade name; "cut" has no entry (hard cut).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 13> XFADE_MAP{{
    {"fade", "fade"},
    {"dissolve", "fade"},
    {"fadeblack", "fadeblack"},
    {"fadewhite", "fadewhite"},
    {"smoothleft", "smoothleft"},
    {"smoothup", "smoothup"},
    {"whip", "smoothleft"},
    {"slideleft", "smoothleft"},
    {"slideup", "smoothup"},
    {"wipeleft", "smoothleft"},
    {"circleopen", "circleopen"},
    {"hblur", "hblur"},
    {"zoomin", "zoomin"},
}};

// Largest number of non-cut transitions per platform; "_default" for the rest.
inline constexpr std::array<std::pair<std::string_view, int>, 7> MAX_NON_CUT_TRANSITIONS{{
    {"douyin", 5},
    {"kuaishou", 5},
    {"xiaohongshu", 3},
    {"tiktok", 5},
    {"reels", 4},
    {"shorts", 4},
    {"_default", 3},
}};

// Exact membership in one of the vocabularies above.
template <std::size_t N>
constexpr bool in_vocab(const std::array<std::string_view, N>& vocab, std::string_view value) {
    for (auto v : vocab) {
        if (v == value) return true;
    }
    return false;
}

// The xfade name drawing this transition kind; nothing for "cut" or an
// unknown kind (both join with a hard cut).
std::optional<std::string_view> xfade_name(std::string_view transition_type);

// Limit of non-cut transitions for a platform key (exact, case-sensitive);
// the "_default" row for any other key.
int max_transitions(std::string_view platform);

// ---- output aspects and crop loss ----

// The comment every finished video carries, so material that is one of the
// program's own renders can be told and refused.
inline constexpr std::string_view GENERATED_TAG = "zorv-generated-ad";

// Output size of an aspect in pixels.
struct AspectSize {
    std::string_view name;
    int width = 0;
    int height = 0;
};

// The aspects the system renders, in the order that lists and tie-breaks follow.
inline constexpr std::array<AspectSize, 5> ASPECTS{{
    {"9:16", 1080, 1920},
    {"3:4", 1080, 1440},
    {"1:1", 1080, 1080},
    {"4:5", 1080, 1350},
    {"16:9", 1920, 1080},
}};

// A source can fill an aspect when its crop loss is at most this (inclusive).
inline constexpr double MAX_CROP_LOSS = 0.22;
// An aspect is supported when at least this many source files can fill it.
inline constexpr int MIN_SOURCES_FOR_ASPECT = 8;

// Table entry of an aspect name; nothing for a name not in the table.
std::optional<AspectSize> find_aspect(std::string_view name);
// Size of an aspect; an unknown name gets the "9:16" entry (1080 x 1920).
AspectSize aspect_size(std::string_view name);
// Width / height of the aspect's size (unknown names give 0.5625).
double aspect_ratio(std::string_view name);
// Fraction (0..1) of a source picture that a centred crop to the aspect removes;
// 0.0 for a source without a size.
double crop_loss(int src_w, int src_h, std::string_view aspect);

// Displayed picture size of one material file; 0 in either stands for "no picture".
struct SourceSize {
    int width = 0;
    int height = 0;
};

struct AspectDecision {
    std::vector<std::string> supported;                          // never empty, table order
    std::vector<std::pair<std::string, std::string>> rejected;  // (aspect, Chinese reason), table order
};

// Which aspects a batch of footage (one size per file) can fill without ruining the framing.
AspectDecision aspects_for(const std::vector<SourceSize>& sources);

}  // namespace plinvar::models
