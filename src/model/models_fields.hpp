/*
 * Turns each record type into a compile-time list of field descriptors, so generic code can write,
 * load and check records without a hand-written routine for each one. The helpers req and opt
 * build the descriptors, a Table specialization gathers them into a tuple, and for_each_field
 * passes them one by one to a callback. Access supplies the empty record that such a callback can
 * fill, Record tells types with a table from plain values, and names_field tests a stored key. The
 * tables are constants, so no state is shared. A member added to a struct without a row here still
 * compiles, but nothing driven by the tables will write it, load it or recognise its key.
 */
#pragma once
// The field table of every record: each field's JSON name, its member and
// whether it is required, in declaration order (the JSON key order). The map
// forms and the loaders are driven by them.
#include <tuple>

#include "model/models.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"

namespace plinvar::models::detail {

// Several records, such as Clip, Overlay and EDL, keep their default constructor private and name
// this struct as a friend. That lets loaders start from an empty record while other code has to go
// through the public constructor with its mandatory arguments.
struct Access {
    // The result holds only default values, even in required fields: a blank Clip has index 0, an
    // empty role and speed 1.0. Whoever calls this must fill or reject the required fields before
    // handing the record on.
    template <class R>
    static R blank() {
        // The expression has to stand inside Access, because friendship covers this struct's own
        // members and not the callers of blank.
        return R{};
    }
};

// M differs from field to field, so each descriptor may have its own type. This is why a table is
// a tuple and not an array, and why code visiting it must be generic.
template <class R, class M>
struct FieldDesc {
    // Points at a string literal from the table, so it stays valid for the whole run and needs no
    // owner.
    const char* name;
    // Used as record.*member, which reads the field from a const record and can assign it in a
    // mutable one.
    M R::*member;
    // Concerns a missing key only. Whether a stored null is acceptable depends on M being a
    // std::optional, so the two properties must be considered separately for each field.
    bool required;
};

// R and M are both deduced from the member pointer, so a row cannot disagree with the type of its
// member. The name is not checked against the member, however, and a misspelt one compiles.
template <class R, class M>
constexpr FieldDesc<R, M> req(const char* name, M R::*member) {
    return {name, member, true};
}
// For a field that may be missing from the stored map; it then keeps the default member value that
// blank gave it.
template <class R, class M>
constexpr FieldDesc<R, M> opt(const char* name, M R::*member) {
    return {name, member, false};
}

// One table per record: name, member and whether it is required, in
// declaration order (which is also the JSON key order).
template <class R>
struct Table;

template <>
struct Table<Word> {
    // A static constexpr member is implicitly inline, so the header can be included in many
    // translation units without duplicate definitions. The tuple's type is deduced from the rows
    // and changes whenever a row is added.
    static constexpr auto fields = std::tuple{req("w", &Word::w), req("start", &Word::start), req("end", &Word::end)};
};

template <>
struct Table<Quality> {
    // With no required row, an empty object is enough to load this record, and each absent measure
    // keeps its default.
    static constexpr auto fields = std::tuple{opt("sharpness", &Quality::sharpness),
                                              opt("exposure", &Quality::exposure),
                                              opt("shake", &Quality::shake),
                                              opt("black_ratio", &Quality::black_ratio),
                                              opt("freeze_ratio", &Quality::freeze_ratio),
                                              opt("shallow_dof", &Quality::shallow_dof)};
};

template <>
struct Table<Shot> {
    // Only the identity and time range of a shot are required. Keep later additions optional if
    // maps stored earlier must still load, since a new req row would make those maps fail.
    static constexpr auto fields = std::tuple{req("shot_id", &Shot::shot_id),
                                              req("source", &Shot::source),
                                              req("start", &Shot::start),
                                              req("end", &Shot::end),
                                              opt("shot_size", &Shot::shot_size),
                                              opt("camera_move", &Shot::camera_move),
                                              opt("subject", &Shot::subject),
                                              opt("has_face", &Shot::has_face),
                                              opt("face_count", &Shot::face_count),
                                              opt("has_product", &Shot::has_product),
                                              opt("product_visible_pct", &Shot::product_visible_pct),
                                              opt("logo_legible", &Shot::logo_legible),
                                              opt("usable", &Shot::usable),
                                              opt("quality", &Shot::quality),
                                              opt("defects", &Shot::defects),
                                              opt("cn_elements", &Shot::cn_elements),
                                              opt("cn_element_boxes", &Shot::cn_element_boxes),
                                              opt("contact_info", &Shot::contact_info),
                                              opt("other_brands", &Shot::other_brands),
                                              opt("valid_until", &Shot::valid_until),
                                              opt("overlay_text", &Shot::overlay_text),
                                              opt("contact_checked", &Shot::contact_checked),
                                              opt("caption", &Shot::caption),
                                              opt("mood", &Shot::mood),
                                              opt("ad_role_fit", &Shot::ad_role_fit),
                                              opt("hook_score", &Shot::hook_score),
                                              opt("has_speech", &Shot::has_speech),
                                              opt("language", &Shot::language),
                                              opt("transcript", &Shot::transcript),
                                              opt("words", &Shot::words),
                                              opt("audio_usable", &Shot::audio_usable),
                                              opt("similar_to", &Shot::similar_to),
                                              opt("confidence", &Shot::confidence),
                                              opt("pass_level", &Shot::pass_level),
                                              opt("is_still", &Shot::is_still)};
};

template <>
struct Table<ShotManifest> {
    // A manifest without a "shots" key is accepted, whereas one without "project_id" is not.
    static constexpr auto fields =
        std::tuple{req("project_id", &ShotManifest::project_id), opt("shots", &ShotManifest::shots)};
};

template <>
struct Table<ProductProfile> {
    static constexpr auto fields = std::tuple{opt("category", &ProductProfile::category),
                                              opt("product_name", &ProductProfile::product_name),
                                              opt("selling_points", &ProductProfile::selling_points),
                                              opt("pain_points", &ProductProfile::pain_points),
                                              opt("target_audience", &ProductProfile::target_audience),
                                              opt("use_scenarios", &ProductProfile::use_scenarios),
                                              opt("price_band", &ProductProfile::price_band),
                                              opt("brand_name", &ProductProfile::brand_name),
                                              opt("evidence", &ProductProfile::evidence),
                                              opt("confirmed_by_user", &ProductProfile::confirmed_by_user)};
};

template <>
struct Table<Variant> {
    // The three required rows come first; everything after them can be left out of a stored
    // variant.
    static constexpr auto fields = std::tuple{req("variant_id", &Variant::variant_id),
                                              req("hook_angle", &Variant::hook_angle),
                                              req("template_id", &Variant::template_id),
                                              opt("aspect", &Variant::aspect),
                                              opt("language", &Variant::language),
                                              opt("pace", &Variant::pace),
                                              opt("platform", &Variant::platform),
                                              opt("market", &Variant::market),
                                              opt("target_duration", &Variant::target_duration),
                                              opt("status", &Variant::status),
                                              opt("drop_reason", &Variant::drop_reason),
                                              opt("base_id", &Variant::base_id),
                                              opt("market_mode", &Variant::market_mode),
                                              opt("category", &Variant::category)};
};

template <>
struct Table<Reframe> {
    // Box has no table among these, so elements of avoid_boxes cannot be walked with
    // for_each_field the way a Reframe can.
    static constexpr auto fields =
        std::tuple{opt("mode", &Reframe::mode), opt("focus", &Reframe::focus), opt("zoom", &Reframe::zoom),
                   opt("fill", &Reframe::fill), opt("avoid_boxes", &Reframe::avoid_boxes)};
};

template <>
struct Table<Stabilize> {
    static constexpr auto fields = std::tuple{opt("on", &Stabilize::on), opt("smoothing", &Stabilize::smoothing),
                                              opt("crop_ratio", &Stabilize::crop_ratio)};
};

template <>
struct Table<ClipAudio> {
    static constexpr auto fields =
        std::tuple{opt("use_source", &ClipAudio::use_source), opt("gain_db", &ClipAudio::gain_db)};
};

template <>
struct Table<Transition> {
    static constexpr auto fields = std::tuple{opt("type", &Transition::type), opt("duration", &Transition::duration)};
};

template <>
struct Table<Clip> {
    // The required rows match the parameters of Clip's public constructor. The name here is "in_",
    // so names_field<Clip>("in") is false, and code that reads or writes the EDL's "in" must
    // translate the key itself. Derived values such as timeline_end have no row and therefore
    // never reach the map form.
    static constexpr auto fields = std::tuple{req("index", &Clip::index),
                                              req("role", &Clip::role),
                                              req("source_shot", &Clip::source_shot),
                                              req("source_file", &Clip::source_file),
                                              req("in_", &Clip::in_),
                                              req("out", &Clip::out),
                                              req("timeline_start", &Clip::timeline_start),
                                              opt("speed", &Clip::speed),
                                              opt("reframe", &Clip::reframe),
                                              opt("audio", &Clip::audio),
                                              opt("transition_in", &Clip::transition_in),
                                              opt("stabilize", &Clip::stabilize),
                                              opt("reason", &Clip::reason)};
};

template <>
struct Table<OverlayAsset> {
    // The last three members are std::optional, so they may be null as well as missing; origin may
    // be missing but not null.
    static constexpr auto fields = std::tuple{opt("origin", &OverlayAsset::origin), opt("model", &OverlayAsset::model),
                                              opt("prompt", &OverlayAsset::prompt), opt("path", &OverlayAsset::path)};
};

template <>
struct Table<Overlay> {
    // Both size and box are opt rows, yet they differ on null: box is a std::optional and can hold
    // none, while size is a plain vector that falls back to 0.3 by 0.12 only when its key is
    // absent.
    static constexpr auto fields =
        std::tuple{req("type", &Overlay::type),     req("start", &Overlay::start), req("end", &Overlay::end),
                   opt("anchor", &Overlay::anchor), opt("size", &Overlay::size),   opt("box", &Overlay::box),
                   opt("style", &Overlay::style),   opt("asset", &Overlay::asset), opt("animate", &Overlay::animate),
                   opt("reason", &Overlay::reason)};
};

template <>
struct Table<Caption> {
    // An absent voice_text stays an empty string, which Caption::spoken takes as the signal to use
    // text instead.
    static constexpr auto fields = std::tuple{req("text", &Caption::text),
                                              req("start", &Caption::start),
                                              req("end", &Caption::end),
                                              opt("style", &Caption::style),
                                              opt("align_to_words", &Caption::align_to_words),
                                              opt("lang", &Caption::lang),
                                              opt("voice_text", &Caption::voice_text)};
};

template <>
struct Table<VoiceOver> {
    // Text, start and end mirror the public constructor; a line stored with just these plays with
    // tempo 1.0 and gain 0.0.
    static constexpr auto fields = std::tuple{
        req("text", &VoiceOver::text),           req("start", &VoiceOver::start), req("end", &VoiceOver::end),
        opt("lang", &VoiceOver::lang),           opt("voice", &VoiceOver::voice), opt("tempo", &VoiceOver::tempo),
        opt("tts_model", &VoiceOver::tts_model), opt("path", &VoiceOver::path),   opt("gain_db", &VoiceOver::gain_db)};
};

template <>
struct Table<Sfx> {
    // License_id can be null, but kind cannot: its "no value" is the empty string.
    static constexpr auto fields = std::tuple{req("path", &Sfx::path), req("at", &Sfx::at), opt("kind", &Sfx::kind),
                                              opt("license_id", &Sfx::license_id), opt("gain_db", &Sfx::gain_db)};
};

template <>
struct Table<Music> {
    // An empty object gives a record without a path, though gain, ducking and fade-out still carry
    // their defaults.
    static constexpr auto fields =
        std::tuple{opt("path", &Music::path), opt("license_id", &Music::license_id), opt("gain_db", &Music::gain_db),
                   opt("ducking", &Music::ducking), opt("fade_out", &Music::fade_out)};
};

template <>
struct Table<Output> {
    // Aspect and resolution are independent rows, so a map holding only aspect "16:9" keeps the
    // default resolution of 1080 by 1920; store both together. Target_duration is a real and also
    // takes a stored integer such as 30, while fps must be an integer.
    static constexpr auto fields =
        std::tuple{opt("aspect", &Output::aspect),     opt("resolution", &Output::resolution),
                   opt("fps", &Output::fps),           opt("target_duration", &Output::target_duration),
                   opt("platform", &Output::platform), opt("market", &Output::market),
                   opt("language", &Output::language), opt("market_mode", &Output::market_mode),
                   opt("category", &Output::category)};
};

template <>
struct Table<Validation> {
    // Since passed defaults to false, a record stored without it reads as not validated.
    static constexpr auto fields = std::tuple{
        opt("passed", &Validation::passed), opt("attempts", &Validation::attempts), opt("errors", &Validation::errors),
        opt("warnings", &Validation::warnings), opt("degraded", &Validation::degraded)};
};

template <>
struct Table<QC> {
    // The three scores are std::optional so that "not scored" stays distinct from a score of 0.
    // Among the flags, enforced is the one that defaults to true, so leaving out its key does not
    // switch it off.
    static constexpr auto fields = std::tuple{opt("tech_score", &QC::tech_score),
                                              opt("ad_score", &QC::ad_score),
                                              opt("overall", &QC::overall),
                                              opt("delivered", &QC::delivered),
                                              opt("compliance_flags", &QC::compliance_flags),
                                              opt("note", &QC::note),
                                              opt("biggest_problem", &QC::biggest_problem),
                                              opt("enforced", &QC::enforced),
                                              opt("needs_copy_fix", &QC::needs_copy_fix),
                                              opt("degraded_delivery", &QC::degraded_delivery)};
};

template <>
struct Table<EDL> {
    // Rows such as output, timeline and qc lead to types with tables of their own, so a walk can
    // descend from here through the whole document. Branding and provenance are raw JSON values
    // with no table, which leaves their inner keys unchecked. The method duration has no row, so
    // "duration" does not count as a known key.
    static constexpr auto fields = std::tuple{req("project_id", &EDL::project_id),
                                              req("variant_id", &EDL::variant_id),
                                              req("template_id", &EDL::template_id),
                                              opt("edl_version", &EDL::edl_version),
                                              opt("version", &EDL::version),
                                              opt("brief_version", &EDL::brief_version),
                                              opt("output", &EDL::output),
                                              opt("timeline", &EDL::timeline),
                                              opt("overlays", &EDL::overlays),
                                              opt("captions", &EDL::captions),
                                              opt("voiceover", &EDL::voiceover),
                                              opt("music", &EDL::music),
                                              opt("sfx", &EDL::sfx),
                                              opt("branding", &EDL::branding),
                                              opt("validation", &EDL::validation),
                                              opt("qc", &EDL::qc),
                                              opt("provenance", &EDL::provenance)};
};

// Table is only declared in general, so for a type without a specialization the expression is
// ill-formed and the concept is false: true for Clip, false for std::string. A specialization must
// be visible before the concept is first tested for its type, or the answer may be wrong.
template <class T>
concept Record = requires {
    Table<T>::fields;
};

// The callback must accept every descriptor type of the record, which in practice means a lambda
// with an auto parameter. Its return value is ignored, so it cannot stop the walk early except by
// throwing.
template <class R, class F>
void for_each_field(F&& f) {
    // The comma fold calls f strictly from left to right, which carries the table order over to
    // the output: for Sfx, path, at, kind, license_id, gain_db. F is called as an lvalue and not
    // forwarded, because it is used again for the next field.
    std::apply([&](const auto&... d) { (f(d), ...); }, Table<R>::fields);
}

// Compares the full key, case included: for Word, "end" matches on the third row, while "End" and
// an empty key match none. Only the record's own level is checked, so nested objects need a call
// with their own type.
template <class R>
bool names_field(const std::string& key) {
    bool found = false;
    // The walk has no early exit, so found must be kept once set; without the "found ||" part, a
    // later row would overwrite a match with false.
    for_each_field<R>([&](const auto& d) { found = found || key == d.name; });
    return found;
}

}  // namespace plinvar::models::detail
