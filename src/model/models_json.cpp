// Field tables of every record and the map form / loaders they drive.
#include <climits>
#include <tuple>
#include <type_traits>

#include "model/models.hpp"

namespace plinvar::models {

LoadError::LoadError(std::string where_, std::string field_, const std::string& problem)
    : error::Error(where_.empty() ? problem : where_ + "：" + problem),
      where(std::move(where_)),
      field(std::move(field_)) {}

namespace detail {

struct Access {
    template <class R>
    static R blank() {
        return R{};
    }
};

template <class R, class M>
struct FieldDesc {
    const char* name;
    M R::*member;
    bool required;
};

template <class R, class M>
constexpr FieldDesc<R, M> req(const char* name, M R::*member) {
    return {name, member, true};
}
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
    static constexpr auto fields = std::tuple{
        req("w", &Word::w), req("start", &Word::start), req("end", &Word::end)};
};

template <>
struct Table<Quality> {
    static constexpr auto fields = std::tuple{
        opt("sharpness", &Quality::sharpness),       opt("exposure", &Quality::exposure),
        opt("shake", &Quality::shake),               opt("black_ratio", &Quality::black_ratio),
        opt("freeze_ratio", &Quality::freeze_ratio), opt("shallow_dof", &Quality::shallow_dof)};
};

template <>
struct Table<Shot> {
    static constexpr auto fields = std::tuple{
        req("shot_id", &Shot::shot_id),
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
    static constexpr auto fields = std::tuple{
        req("project_id", &ShotManifest::project_id), opt("shots", &ShotManifest::shots)};
};

template <>
struct Table<ProductProfile> {
    static constexpr auto fields = std::tuple{
        opt("category", &ProductProfile::category),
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
    static constexpr auto fields = std::tuple{
        req("variant_id", &Variant::variant_id),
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
    static constexpr auto fields = std::tuple{
        opt("mode", &Reframe::mode), opt("focus", &Reframe::focus), opt("zoom", &Reframe::zoom),
        opt("fill", &Reframe::fill), opt("avoid_boxes", &Reframe::avoid_boxes)};
};

template <>
struct Table<Stabilize> {
    static constexpr auto fields = std::tuple{
        opt("on", &Stabilize::on), opt("smoothing", &Stabilize::smoothing),
        opt("crop_ratio", &Stabilize::crop_ratio)};
};

template <>
struct Table<ClipAudio> {
    static constexpr auto fields = std::tuple{
        opt("use_source", &ClipAudio::use_source), opt("gain_db", &ClipAudio::gain_db)};
};

template <>
struct Table<Transition> {
    static constexpr auto fields = std::tuple{
        opt("type", &Transition::type), opt("duration", &Transition::duration)};
};

template <>
struct Table<Clip> {
    static constexpr auto fields = std::tuple{
        req("index", &Clip::index),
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
    static constexpr auto fields = std::tuple{
        opt("origin", &OverlayAsset::origin), opt("model", &OverlayAsset::model),
        opt("prompt", &OverlayAsset::prompt), opt("path", &OverlayAsset::path)};
};

template <>
struct Table<Overlay> {
    static constexpr auto fields = std::tuple{
        req("type", &Overlay::type),     req("start", &Overlay::start),
        req("end", &Overlay::end),       opt("anchor", &Overlay::anchor),
        opt("size", &Overlay::size),     opt("box", &Overlay::box),
        opt("style", &Overlay::style),   opt("asset", &Overlay::asset),
        opt("animate", &Overlay::animate), opt("reason", &Overlay::reason)};
};

template <>
struct Table<Caption> {
    static constexpr auto fields = std::tuple{
        req("text", &Caption::text),
        req("start", &Caption::start),
        req("end", &Caption::end),
        opt("style", &Caption::style),
        opt("align_to_words", &Caption::align_to_words),
        opt("lang", &Caption::lang),
        opt("voice_text", &Caption::voice_text)};
};

template <>
struct Table<VoiceOver> {
    static constexpr auto fields = std::tuple{
        req("text", &VoiceOver::text),   req("start", &VoiceOver::start),
        req("end", &VoiceOver::end),     opt("lang", &VoiceOver::lang),
        opt("voice", &VoiceOver::voice), opt("tempo", &VoiceOver::tempo),
        opt("tts_model", &VoiceOver::tts_model), opt("path", &VoiceOver::path),
        opt("gain_db", &VoiceOver::gain_db)};
};

template <>
struct Table<Sfx> {
    static constexpr auto fields = std::tuple{
        req("path", &Sfx::path), req("at", &Sfx::at), opt("kind", &Sfx::kind),
        opt("license_id", &Sfx::license_id), opt("gain_db", &Sfx::gain_db)};
};

template <>
struct Table<Music> {
    static constexpr auto fields = std::tuple{
        opt("path", &Music::path), opt("license_id", &Music::license_id),
        opt("gain_db", &Music::gain_db), opt("ducking", &Music::ducking),
        opt("fade_out", &Music::fade_out)};
};

template <>
struct Table<Output> {
    static constexpr auto fields = std::tuple{
        opt("aspect", &Output::aspect),
        opt("resolution", &Output::resolution),
        opt("fps", &Output::fps),
        opt("target_duration", &Output::target_duration),
        opt("platform", &Output::platform),
        opt("market", &Output::market),
        opt("language", &Output::language),
        opt("market_mode", &Output::market_mode),
        opt("category", &Output::category)};
};

template <>
struct Table<Validation> {
    static constexpr auto fields = std::tuple{
        opt("passed", &Validation::passed), opt("attempts", &Validation::attempts),
        opt("errors", &Validation::errors), opt("warnings", &Validation::warnings),
        opt("degraded", &Validation::degraded)};
};

template <>
struct Table<QC> {
    static constexpr auto fields = std::tuple{
        opt("tech_score", &QC::tech_score),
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
    static constexpr auto fields = std::tuple{
        req("project_id", &EDL::project_id),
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

template <class T>
concept Record = requires { Table<T>::fields; };

template <class R, class F>
void for_each_field(F&& f) {
    std::apply([&](const auto&... d) { (f(d), ...); }, Table<R>::fields);
}

template <class R>
bool names_field(const std::string& key) {
    bool found = false;
    for_each_field<R>([&](const auto& d) { found = found || key == d.name; });
    return found;
}

// ---- writing ----

json::Value write(const std::string& v) { return v; }
json::Value write(double v) { return v; }
json::Value write(int v) { return static_cast<long long>(v); }
json::Value write(bool v) { return v; }
json::Value write(const json::Value& v) { return v; }
template <Record R>
json::Value write(const R& r);
template <class X>
json::Value write(const std::optional<X>& v);
template <class X>
json::Value write(const std::vector<X>& v);

template <class X>
json::Value write(const std::optional<X>& v) {
    return v ? write(*v) : json::Value(nullptr);
}

template <class X>
json::Value write(const std::vector<X>& v) {
    json::Value out = json::Value::array();
    for (const auto& x : v) out.push_back(write(x));
    return out;
}

template <Record R>
json::Value write(const R& r) {
    json::Value out = json::Value::object();
    for_each_field<R>([&](const auto& d) { out[d.name] = write(r.*(d.member)); });
    return out;
}

// ---- reading ----

// Strict loaders fail on keys that name no field and treat a missing, null
// or empty settings object as defaults; the general loader ignores unknown
// keys.
struct Ctx {
    std::string where;
    bool strict = false;
};

std::string kind_of(const json::Value& v) {
    switch (v.type()) {
        case json::Value::value_t::null: return "null";
        case json::Value::value_t::boolean: return "布尔值";
        case json::Value::value_t::number_integer:
        case json::Value::value_t::number_unsigned: return "整数";
        case json::Value::value_t::number_float: return "小数";
        case json::Value::value_t::string: return "文本";
        case json::Value::value_t::array: return "列表";
        case json::Value::value_t::object: return "对象";
        default: return "未知类型";
    }
}

[[noreturn]] void wrong_type(const json::Value& v, const Ctx& c, const std::string& key,
                             const char* expected) {
    throw LoadError(c.where, key,
                    "字段 \"" + key + "\" 应为" + expected + "，实际是" + kind_of(v));
}

std::string child(const Ctx& c, const std::string& key) {
    if (!key.empty() && key.front() == '[') return c.where + key;
    return c.where.empty() ? key : c.where + "." + key;
}

void read(const json::Value& v, std::string& out, const Ctx& c, const std::string& key) {
    if (!v.is_string()) wrong_type(v, c, key, "文本");
    out = v.get<std::string>();
}

void read(const json::Value& v, double& out, const Ctx& c, const std::string& key) {
    if (!v.is_number()) wrong_type(v, c, key, "数字");
    out = v.get<double>();
}

void read(const json::Value& v, int& out, const Ctx& c, const std::string& key) {
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(INT_MAX))
            throw LoadError(c.where, key, "字段 \"" + key + "\" 超出整数范围");
        out = static_cast<int>(u);
        return;
    }
    if (!v.is_number_integer()) wrong_type(v, c, key, "整数");
    auto i = v.get<long long>();
    if (i < INT_MIN || i > INT_MAX)
        throw LoadError(c.where, key, "字段 \"" + key + "\" 超出整数范围");
    out = static_cast<int>(i);
}

void read(const json::Value& v, bool& out, const Ctx& c, const std::string& key) {
    if (!v.is_boolean()) wrong_type(v, c, key, "布尔值");
    out = v.get<bool>();
}

// A free map field: any members, kept as stored.
void read(const json::Value& v, json::Value& out, const Ctx& c, const std::string& key) {
    if (!v.is_object()) wrong_type(v, c, key, "对象");
    out = v;
}

// A plain list whose entries are kept as stored.
void read(const json::Value& v, std::vector<json::Value>& out, const Ctx& c,
          const std::string& key) {
    if (!v.is_array()) wrong_type(v, c, key, "列表");
    out.assign(v.begin(), v.end());
}

template <class X>
void read(const json::Value& v, std::optional<X>& out, const Ctx& c, const std::string& key);
template <class X>
void read(const json::Value& v, std::vector<X>& out, const Ctx& c, const std::string& key);
template <Record R>
void read(const json::Value& v, R& out, const Ctx& c, const std::string& key);
template <Record R>
void read(const json::Value& v, std::vector<R>& out, const Ctx& c, const std::string& key);
template <Record R>
R load(const json::Value& obj, const Ctx& c);

template <class X>
void read(const json::Value& v, std::optional<X>& out, const Ctx& c, const std::string& key) {
    if (v.is_null()) {
        out.reset();
        return;
    }
    X x{};
    read(v, x, c, key);
    out = std::move(x);
}

template <class X>
void read(const json::Value& v, std::vector<X>& out, const Ctx& c, const std::string& key) {
    if (!v.is_array()) wrong_type(v, c, key, "列表");
    std::vector<X> items;
    items.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        X x{};
        read(v[i], x, c, key + "[" + std::to_string(i) + "]");
        items.push_back(std::move(x));
    }
    out = std::move(items);
}

// A nested record. Strict loaders take a missing, null or empty value
// (also false, 0, "") as the record's defaults.
template <Record R>
void read(const json::Value& v, R& out, const Ctx& c, const std::string& key) {
    Ctx sub{child(c, key), c.strict};
    if (v.is_object()) {
        out = load<R>(v, sub);
    } else if (c.strict && !json::truthy(v)) {
        out = Access::blank<R>();
    } else {
        wrong_type(v, c, key, "对象");
    }
}

// A list of records. The general loader takes null and any other empty value
// as an empty list. Strict loaders take only an empty object or an empty text
// as one: null, false, 0 and every other non-list fail.
bool empty_list_value(const json::Value& v, bool strict) {
    if (!strict) return !json::truthy(v);
    return (v.is_object() || v.is_string()) && !json::truthy(v);
}

template <Record R>
void read(const json::Value& v, std::vector<R>& out, const Ctx& c, const std::string& key) {
    if (v.is_array()) {
        std::vector<R> items;
        items.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            const std::string ikey = key + "[" + std::to_string(i) + "]";
            if (!v[i].is_object()) wrong_type(v[i], c, ikey, "对象");
            items.push_back(load<R>(v[i], Ctx{child(c, ikey), c.strict}));
        }
        out = std::move(items);
    } else if (empty_list_value(v, c.strict)) {
        out.clear();
    } else {
        wrong_type(v, c, key, "列表");
    }
}

template <Record R>
R load(const json::Value& obj, const Ctx& c) {
    if (!obj.is_object())
        throw LoadError(c.where, "", "应为对象，实际是" + kind_of(obj));
    if (c.strict) {
        for (const auto& [k, v] : obj.items()) {
            (void)v;
            if (!names_field<R>(k)) throw LoadError(c.where, k, "有无法识别的字段 \"" + k + "\"");
        }
    }
    std::vector<std::string> missing;
    for_each_field<R>([&](const auto& d) {
        if (d.required && !obj.contains(d.name)) missing.emplace_back(d.name);
    });
    if (!missing.empty()) {
        std::string names;
        for (const auto& m : missing) names += (names.empty() ? "\"" : "、\"") + m + "\"";
        throw LoadError(c.where, missing.front(), "缺少必填字段 " + names);
    }
    R r = Access::blank<R>();
    for_each_field<R>([&](const auto& d) {
        auto it = obj.find(d.name);
        if (it != obj.end()) read(*it, r.*(d.member), c, d.name);
    });
    return r;
}

template <Record R>
std::optional<R> general(const json::Value& data, const char* root) {
    if (data.is_null()) return std::nullopt;
    return load<R>(data, Ctx{root, false});
}

template <class R>
struct RecordName;

template <Record R>
R general_required(const json::Value& data, const char* root) {
    if (data.is_null()) throw LoadError(root, "", "应为对象，实际是null");
    return load<R>(data, Ctx{root, false});
}

}  // namespace detail

// ---- public map forms and loaders ----

template <class R>
std::optional<R> _from_dict(const json::Value& data) {
    return detail::general<R>(data, detail::RecordName<R>::value);
}

#define PLINVAR_RECORD_IO(R)                                          \
    namespace detail {                                                \
    template <>                                                       \
    struct RecordName<R> {                                            \
        static constexpr const char* value = #R;                      \
    };                                                                \
    }                                                                 \
    template std::optional<R> _from_dict<R>(const json::Value& data);

PLINVAR_RECORD_IO(Word)
PLINVAR_RECORD_IO(Quality)
PLINVAR_RECORD_IO(Shot)
PLINVAR_RECORD_IO(ShotManifest)
PLINVAR_RECORD_IO(ProductProfile)
PLINVAR_RECORD_IO(Variant)
PLINVAR_RECORD_IO(Reframe)
PLINVAR_RECORD_IO(Stabilize)
PLINVAR_RECORD_IO(ClipAudio)
PLINVAR_RECORD_IO(Transition)
PLINVAR_RECORD_IO(Clip)
PLINVAR_RECORD_IO(OverlayAsset)
PLINVAR_RECORD_IO(Overlay)
PLINVAR_RECORD_IO(Caption)
PLINVAR_RECORD_IO(VoiceOver)
PLINVAR_RECORD_IO(Sfx)
PLINVAR_RECORD_IO(Music)
PLINVAR_RECORD_IO(Output)
PLINVAR_RECORD_IO(Validation)
PLINVAR_RECORD_IO(QC)
PLINVAR_RECORD_IO(EDL)
#undef PLINVAR_RECORD_IO

json::Value to_dict(const Word& r) { return detail::write(r); }
json::Value to_dict(const Quality& r) { return detail::write(r); }
json::Value to_dict(const Shot& r) { return detail::write(r); }
json::Value to_dict(const ShotManifest& r) { return detail::write(r); }
json::Value to_dict(const ProductProfile& r) { return detail::write(r); }
json::Value to_dict(const Variant& r) { return detail::write(r); }
json::Value to_dict(const Reframe& r) { return detail::write(r); }
json::Value to_dict(const Stabilize& r) { return detail::write(r); }
json::Value to_dict(const ClipAudio& r) { return detail::write(r); }
json::Value to_dict(const Transition& r) { return detail::write(r); }
json::Value to_dict(const Clip& r) { return detail::write(r); }
json::Value to_dict(const OverlayAsset& r) { return detail::write(r); }
json::Value to_dict(const Overlay& r) { return detail::write(r); }
json::Value to_dict(const Caption& r) { return detail::write(r); }
json::Value to_dict(const VoiceOver& r) { return detail::write(r); }
json::Value to_dict(const Sfx& r) { return detail::write(r); }
json::Value to_dict(const Music& r) { return detail::write(r); }
json::Value to_dict(const Output& r) { return detail::write(r); }
json::Value to_dict(const Validation& r) { return detail::write(r); }
json::Value to_dict(const QC& r) { return detail::write(r); }
json::Value to_dict(const EDL& r) { return r.to_dict(); }

// ---- shots ----

json::Value Shot::to_dict() const { return detail::write(*this); }
std::string Shot::to_json(int indent) const { return json::to_text(to_dict(), indent); }
Shot Shot::from_dict(const json::Value& data) {
    return detail::general_required<Shot>(data, "Shot");
}
Shot Shot::from_json(std::string_view text) { return from_dict(json::parse(text)); }

namespace {

Shot shot_from_dict_at(const json::Value& data, std::string where) {
    if (!data.is_object()) throw LoadError(where, "", "应为对象，实际是" + detail::kind_of(data));
    json::Value copy = data;
    copy.erase("duration");  // derived, never a field
    auto id = copy.find("shot_id");
    if (id != copy.end() && id->is_string()) where += "（" + id->get<std::string>() + "）";
    return detail::load<Shot>(copy, detail::Ctx{where, true});
}

}  // namespace

Shot _shot_from_dict(const json::Value& data) { return shot_from_dict_at(data, "Shot"); }

json::Value ShotManifest::to_dict() const { return detail::write(*this); }
std::string ShotManifest::to_json(int indent) const { return json::to_text(to_dict(), indent); }

ShotManifest ShotManifest::from_dict(const json::Value& data) {
    const std::string root = "ShotManifest";
    if (!data.is_object())
        throw LoadError(root, "", "应为对象，实际是" + detail::kind_of(data));
    auto pid = data.find("project_id");
    if (pid == data.end()) throw LoadError(root, "project_id", "缺少必填字段 \"project_id\"");
    ShotManifest m{""};
    detail::read(*pid, m.project_id, detail::Ctx{root, true}, "project_id");
    auto shots = data.find("shots");
    if (shots == data.end()) return m;
    if (!shots->is_array()) detail::wrong_type(*shots, detail::Ctx{root, true}, "shots", "列表");
    m.shots.reserve(shots->size());
    for (std::size_t i = 0; i < shots->size(); ++i)
        m.shots.push_back(shot_from_dict_at((*shots)[i], root + ".shots[" + std::to_string(i) + "]"));
    return m;
}

ShotManifest ShotManifest::from_json(std::string_view text) { return from_dict(json::parse(text)); }

// ---- product profile and variant ----

json::Value ProductProfile::to_dict() const { return detail::write(*this); }
std::string ProductProfile::to_json(int indent) const { return json::to_text(to_dict(), indent); }
ProductProfile ProductProfile::from_dict(const json::Value& data) {
    return detail::general_required<ProductProfile>(data, "ProductProfile");
}
ProductProfile ProductProfile::from_json(std::string_view text) {
    return from_dict(json::parse(text));
}

json::Value Variant::to_dict() const { return detail::write(*this); }
std::string Variant::to_json(int indent) const { return json::to_text(to_dict(), indent); }
Variant Variant::from_dict(const json::Value& data) {
    return detail::general_required<Variant>(data, "Variant");
}
Variant Variant::from_json(std::string_view text) { return from_dict(json::parse(text)); }

// ---- edit decision list ----

json::Value EDL::to_dict() const {
    json::Value out = detail::write(*this);
    for (auto& clip : out["timeline"]) {
        json::Value in = clip["in_"];
        clip.erase("in_");
        clip["in"] = std::move(in);  // appended: the last member of the clip
    }
    return out;
}

std::string EDL::to_json(int indent) const { return json::to_text(to_dict(), indent); }

EDL EDL::from_dict(const json::Value& data) {
    const std::string root = "EDL";
    if (!data.is_object())
        throw LoadError(root, "", "应为对象，实际是" + detail::kind_of(data));
    json::Value copy = data;
    auto timeline = copy.find("timeline");
    if (timeline != copy.end() && timeline->is_array()) {
        for (std::size_t i = 0; i < timeline->size(); ++i) {
            json::Value& clip = (*timeline)[i];
            if (!clip.is_object()) continue;  // the loader below names it
            auto in = clip.find("in");
            if (in != clip.end()) {
                json::Value point = *in;
                clip.erase("in");
                clip["in_"] = std::move(point);
            } else if (!clip.contains("in_")) {
                throw LoadError(root + ".timeline[" + std::to_string(i) + "]", "in",
                                "缺少必填字段 \"in\"");
            }
            for (const char* derived : {"src_duration", "timeline_duration", "timeline_end"})
                clip.erase(derived);
        }
    }
    try {
        return detail::load<EDL>(copy, detail::Ctx{root, true});
    } catch (const LoadError& e) {
        if (e.field != "in_") throw;
        // The file's own name for the in-point is "in".
        std::string msg = e.what();
        const std::string prefix = e.where + "：";
        if (msg.rfind(prefix, 0) == 0) msg.erase(0, prefix.size());
        for (auto pos = msg.find("\"in_\""); pos != std::string::npos; pos = msg.find("\"in_\""))
            msg.replace(pos, 5, "\"in\"");
        throw LoadError(e.where, "in", msg);
    }
}

EDL EDL::from_json(std::string_view text) { return from_dict(json::parse(text)); }

}  // namespace plinvar::models
