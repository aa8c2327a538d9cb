// The map form and the loaders of every record, driven by the field tables.
#include <climits>
#include <tuple>
#include <type_traits>

#include "model/models.hpp"
#include "model/models_edl.hpp"
#include "model/models_fields.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"

namespace plinvar::models {

// The base class is initialised before the members, so where_ is still whole when the message is
// built and is moved only afterwards. With an empty where_ the message is the bare problem.
// EDL::from_dict strips this exact prefix, so the two must change together.
LoadError::LoadError(std::string where_, std::string field_, const std::string& problem)
    : error::Error(where_.empty() ? problem : where_ + "：" + problem),
      where(std::move(where_)),
      field(std::move(field_)) {}

namespace detail {

// ---- writing ----

json::Value write(const std::string& v) { return v; }
json::Value write(double v) { return v; }
json::Value write(int v) { return static_cast<long long>(v); }
json::Value write(bool v) { return v; }
json::Value write(const json::Value& v) { return v; }
// Declared ahead because the writers nest: a record holds lists of records, whose writer must find
// this overload. Argument lookup for a record searches plinvar::models and not detail, so only
// overloads declared above the call are found.
template <Record R>
json::Value write(const R& r);
template <class X>
json::Value write(const std::optional<X>& v);
template <class X>
json::Value write(const std::vector<X>& v);

template <class X>
json::Value write(const std::optional<X>& v) {
    // An empty optional is written as an explicit null, so its key stays in the output, and
    // reading that null back empties the optional again.
    return v ? write(*v) : json::Value(nullptr);
}

template <class X>
json::Value write(const std::vector<X>& v) {
    // Starting from array() makes an empty vector come out as [] and not as null.
    json::Value out = json::Value::array();
    for (const auto& x : v) out.push_back(write(x));
    return out;
}

template <Record R>
json::Value write(const R& r) {
    json::Value out = json::Value::object();
    // The field table supplies each name and member pointer, and the member's type picks the write
    // overload. Fields holding their defaults are written too.
    for_each_field<R>([&](const auto& d) { out[d.name] = write(r.*(d.member)); });
    return out;
}

// ---- reading ----

// Strict loaders fail on keys that name no field and treat a missing, null
// or empty settings object as defaults; the general loader ignores unknown
// keys.
struct Ctx {
    // Path of the object being read, such as "ShotManifest.shots[2]". The key inside that object
    // travels separately, and child() joins the two on the way down.
    std::string where;
    // Handed on unchanged to nested records, so one load is strict or general all the way down.
    bool strict = false;
};

// Names the kind of a value for error messages. Signed and unsigned integers share one name
// because the difference is only one of storage.
std::string kind_of(const json::Value& v) {
    switch (v.type()) {
        case json::Value::value_t::null:
            return "null";
        case json::Value::value_t::boolean:
            return "布尔值";
        case json::Value::value_t::number_integer:
        case json::Value::value_t::number_unsigned:
            return "整数";
        case json::Value::value_t::number_float:
            return "小数";
        case json::Value::value_t::string:
            return "文本";
        case json::Value::value_t::array:
            return "列表";
        case json::Value::value_t::object:
            return "对象";
        default:
            return "未知类型";
    }
}

// Reports against the enclosing object: c.where is its path and key becomes the error's field,
// index included, as in "words[3]".
[[noreturn]] void wrong_type(const json::Value& v, const Ctx& c, const std::string& key, const char* expected) {
    throw LoadError(c.where, key, "字段 \"" + key + "\" 应为" + expected + "，实际是" + kind_of(v));
}

// Builds the path of a nested value. "EDL" with "timeline[0]" gives "EDL.timeline[0]", a key that
// starts with a bracket is attached without a dot, and an empty path yields the key alone.
std::string child(const Ctx& c, const std::string& key) {
    if (!key.empty() && key.front() == '[') return c.where + key;
    return c.where.empty() ? key : c.where + "." + key;
}

void read(const json::Value& v, std::string& out, const Ctx& c, const std::string& key) {
    if (!v.is_string()) wrong_type(v, c, key, "文本");
    out = v.get<std::string>();
}

void read(const json::Value& v, double& out, const Ctx& c, const std::string& key) {
    // Integers pass as well, so 3 loads as 3.0. Booleans and numeric text do not.
    if (!v.is_number()) wrong_type(v, c, key, "数字");
    out = v.get<double>();
}

void read(const json::Value& v, int& out, const Ctx& c, const std::string& key) {
    // Unsigned values must be handled first, because is_number_integer() is true for them too.
    // Read as long long, 18446744073709551615 would turn into -1 and pass the range check below.
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(INT_MAX))
            throw LoadError(c.where, key, "字段 \"" + key + "\" 超出整数范围");
        out = static_cast<int>(u);
        return;
    }
    // A number stored as floating point fails here even when it is whole, so 3.0 is not accepted
    // for an int field.
    if (!v.is_number_integer()) wrong_type(v, c, key, "整数");
    auto i = v.get<long long>();
    // Compared while still long long, since the narrowing cast would hide an overflow. -2147483648
    // passes and -2147483649 throws.
    if (i < INT_MIN || i > INT_MAX) throw LoadError(c.where, key, "字段 \"" + key + "\" 超出整数范围");
    out = static_cast<int>(i);
}

void read(const json::Value& v, bool& out, const Ctx& c, const std::string& key) {
    // There is no conversion from numbers, so 0 and 1 are rejected.
    if (!v.is_boolean()) wrong_type(v, c, key, "布尔值");
    out = v.get<bool>();
}

// A free map field: any members, kept as stored.
void read(const json::Value& v, json::Value& out, const Ctx& c, const std::string& key) {
    if (!v.is_object()) wrong_type(v, c, key, "对象");
    out = v;
}

// A plain list whose entries are kept as stored.
void read(const json::Value& v, std::vector<json::Value>& out, const Ctx& c, const std::string& key) {
    if (!v.is_array()) wrong_type(v, c, key, "列表");
    // Entries are not checked, so mixed types and nulls inside the list survive.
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
// load and the record overloads of read call each other: load reads each field, and a field that
// holds a record leads back to load.
template <Record R>
R load(const json::Value& obj, const Ctx& c);

template <class X>
void read(const json::Value& v, std::optional<X>& out, const Ctx& c, const std::string& key) {
    // Null empties the optional, whereas an absent key never gets here and leaves the record's
    // default in place. Any other value must satisfy the reader of the inner type.
    if (v.is_null()) {
        out.reset();
        return;
    }
    X x{};
    read(v, x, c, key);
    out = std::move(x);
}

// Reads lists whose entries are not records, including lists of lists: the third number of the
// second box is reported as "cn_element_boxes[1][2]". Unlike the record list reader, it accepts no
// null or other empty value in place of a list.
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
    // Assigned only after every entry has been read, so a bad entry throws with out unchanged.
    out = std::move(items);
}

// A nested record. Strict loaders take a missing, null or empty value
// (also false, 0, "") as the record's defaults.
template <Record R>
void read(const json::Value& v, R& out, const Ctx& c, const std::string& key) {
    // Problems inside the nested record are reported under the longer path, for example
    // "Shot.quality", while a wrong type for the record itself is reported against the parent.
    Ctx sub{child(c, key), c.strict};
    // Tested before emptiness, so an empty object also goes through load and its required fields
    // are still checked.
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

// Chosen over the plain vector reader because its Record constraint is the narrower one. Each
// entry gets its own path, so an error inside the third shot is placed at "shots[2]" below the
// parent.
template <Record R>
void read(const json::Value& v, std::vector<R>& out, const Ctx& c, const std::string& key) {
    if (v.is_array()) {
        std::vector<R> items;
        items.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            const std::string ikey = key + "[" + std::to_string(i) + "]";
            // Even a null entry fails here, in both modes: the leniency for empty values covers
            // the list as a whole and not its entries.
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

// Works in a fixed order: object check, unknown keys when strict, required keys, then the values.
// A misspelt required key in strict mode is therefore reported as unknown before it can be
// reported as missing.
template <Record R>
R load(const json::Value& obj, const Ctx& c) {
    if (!obj.is_object()) throw LoadError(c.where, "", "应为对象，实际是" + kind_of(obj));
    if (c.strict) {
        for (const auto& [k, v] : obj.items()) {
            (void)v;
            if (!names_field<R>(k)) throw LoadError(c.where, k, "有无法识别的字段 \"" + k + "\"");
        }
    }
    // Collected first so that one error names all missing fields, such as "start"、"end". The
    // error's field holds the first of them in table order.
    std::vector<std::string> missing;
    for_each_field<R>([&](const auto& d) {
        // Only presence counts here. A required key holding null passes this test and is judged by
        // the reader for its type.
        if (d.required && !obj.contains(d.name)) missing.emplace_back(d.name);
    });
    if (!missing.empty()) {
        std::string names;
        for (const auto& m : missing) names += (names.empty() ? "\"" : "、\"") + m + "\"";
        throw LoadError(c.where, missing.front(), "缺少必填字段 " + names);
    }
    // Records such as Shot and Word keep their default constructor private and befriend Access, so
    // a blank one has to come from there. Keys absent from the input leave its values untouched;
    // Shot::usable, for instance, stays true.
    R r = Access::blank<R>();
    for_each_field<R>([&](const auto& d) {
        auto it = obj.find(d.name);
        if (it != obj.end()) read(*it, r.*(d.member), c, d.name);
    });
    return r;
}

template <Record R>
std::optional<R> general(const json::Value& data, const char* root) {
    // Only null means "no record". Any other value that is not an object throws from load.
    if (data.is_null()) return std::nullopt;
    return load<R>(data, Ctx{root, false});
}

// Left undefined on purpose of lookup: only types specialised by the macro below have a name, and
// _from_dict does not compile for others.
template <class R>
struct RecordName;

template <Record R>
R general_required(const json::Value& data, const char* root) {
    // The result is a plain R that cannot express absence, so null is an error here where
    // general() returns nullopt.
    if (data.is_null()) throw LoadError(root, "", "应为对象，实际是null");
    return load<R>(data, Ctx{root, false});
}

}  // namespace detail

// ---- public map forms and loaders ----

template <class R>
std::optional<R> _from_dict(const json::Value& data) {
    return detail::general<R>(data, detail::RecordName<R>::value);
}

// The specialisation must precede the instantiation, which reads its value. #R turns the type name
// into the root of error paths, such as "Shot". The template body lives in this source file, so
// the explicit instantiation is what lets other source files link against it.
#define PLINVAR_RECORD_IO(R)                     \
    namespace detail {                           \
    template <>                                  \
    struct RecordName<R> {                       \
        static constexpr const char* value = #R; \
    };                                           \
    }                                            \
    template std::optional<R> _from_dict<R>(const json::Value& data);

// A new record needs a line here as well as a to_dict overload below.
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
// Goes through the member function because a plain write would leave the clips' in-point under
// "in_".
json::Value to_dict(const EDL& r) { return r.to_dict(); }

// ---- shots ----

json::Value Shot::to_dict() const { return detail::write(*this); }
std::string Shot::to_json(int indent) const { return json::to_text(to_dict(), indent); }
// Here a null quality is an error, unlike in _shot_from_dict, because only strict mode turns empty
// values into default records.
Shot Shot::from_dict(const json::Value& data) { return detail::general_required<Shot>(data, "Shot"); }
Shot Shot::from_json(std::string_view text) { return from_dict(json::parse(text)); }

namespace {

Shot shot_from_dict_at(const json::Value& data, std::string where) {
    if (!data.is_object()) throw LoadError(where, "", "应为对象，实际是" + detail::kind_of(data));
    // The caller's value stays as it was; only the copy loses its key.
    json::Value copy = data;
    copy.erase("duration");  // derived, never a field
    // Looked up after the erase, which may invalidate iterators. A text id is added to the path,
    // giving "Shot（S001）"; an id of another type is left for load to report.
    auto id = copy.find("shot_id");
    if (id != copy.end() && id->is_string()) where += "（" + id->get<std::string>() + "）";
    return detail::load<Shot>(copy, detail::Ctx{where, true});
}

}  // namespace

Shot _shot_from_dict(const json::Value& data) { return shot_from_dict_at(data, "Shot"); }

json::Value ShotManifest::to_dict() const { return detail::write(*this); }
std::string ShotManifest::to_json(int indent) const { return json::to_text(to_dict(), indent); }

// Walks the top level by hand because strictness is inherited downwards: load could not ignore
// extra top-level keys and still be strict about each shot.
ShotManifest ShotManifest::from_dict(const json::Value& data) {
    const std::string root = "ShotManifest";
    if (!data.is_object()) throw LoadError(root, "", "应为对象，实际是" + detail::kind_of(data));
    auto pid = data.find("project_id");
    if (pid == data.end()) throw LoadError(root, "project_id", "缺少必填字段 \"project_id\"");
    ShotManifest m{""};
    detail::read(*pid, m.project_id, detail::Ctx{root, true}, "project_id");
    auto shots = data.find("shots");
    if (shots == data.end()) return m;
    // Only an absent "shots" means an empty manifest. Null fails here, as does any other value
    // that is not a list.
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
ProductProfile ProductProfile::from_json(std::string_view text) { return from_dict(json::parse(text)); }

json::Value Variant::to_dict() const { return detail::write(*this); }
std::string Variant::to_json(int indent) const { return json::to_text(to_dict(), indent); }
Variant Variant::from_dict(const json::Value& data) { return detail::general_required<Variant>(data, "Variant"); }
Variant Variant::from_json(std::string_view text) { return from_dict(json::parse(text)); }

// ---- edit decision list ----

json::Value EDL::to_dict() const {
    json::Value out = detail::write(*this);
    for (auto& clip : out["timeline"]) {
        // Copied out first, because the erase destroys the stored value.
        json::Value in = clip["in_"];
        clip.erase("in_");
        clip["in"] = std::move(in);  // appended: the last member of the clip
    }
    return out;
}

std::string EDL::to_json(int indent) const { return json::to_text(to_dict(), indent); }

// Translates the file's clip keys into field names on a copy, then runs the strict loader, and
// translates errors about "in_" back.
EDL EDL::from_dict(const json::Value& data) {
    const std::string root = "EDL";
    if (!data.is_object()) throw LoadError(root, "", "应为对象，实际是" + detail::kind_of(data));
    json::Value copy = data;
    auto timeline = copy.find("timeline");
    // A missing timeline or one of another type is left to load, which decides whether it is
    // acceptable.
    if (timeline != copy.end() && timeline->is_array()) {
        for (std::size_t i = 0; i < timeline->size(); ++i) {
            json::Value& clip = (*timeline)[i];
            if (!clip.is_object()) continue;  // the loader below names it
            auto in = clip.find("in");
            // When a clip has both keys, "in" wins and overwrites "in_". A clip with only "in_" is
            // accepted as it stands.
            if (in != clip.end()) {
                json::Value point = *in;
                clip.erase("in");
                clip["in_"] = std::move(point);
            } else if (!clip.contains("in_")) {
                throw LoadError(root + ".timeline[" + std::to_string(i) + "]", "in", "缺少必填字段 \"in\"");
            }
            // These are computed by Clip, and the strict loader would reject them as unknown keys.
            // Erasing an absent key does nothing.
            for (const char* derived : {"src_duration", "timeline_duration", "timeline_end"}) clip.erase(derived);
        }
    }
    try {
        return detail::load<EDL>(copy, detail::Ctx{root, true});
    } catch (const LoadError& e) {
        if (e.field != "in_") throw;
        // The file's own name for the in-point is "in".
        std::string msg = e.what();
        const std::string prefix = e.where + "：";
        // The LoadError built below adds the path again, so without this cut it would appear twice
        // in the message.
        if (msg.rfind(prefix, 0) == 0) msg.erase(0, prefix.size());
        // The replacement does not contain the searched text, so the loop ends. The 5 is the
        // length of "in_" with both quotes.
        for (auto pos = msg.find("\"in_\""); pos != std::string::npos; pos = msg.find("\"in_\""))
            msg.replace(pos, 5, "\"in\"");
        throw LoadError(e.where, "in", msg);
    }
}

EDL EDL::from_json(std::string_view text) { return from_dict(json::parse(text)); }

}  // namespace plinvar::models
