// The model's edit reply turned into an EDL, with every value type-checked,
// and the composer pieces around it (stabilisation, the EDL wrapper).
#include <cmath>
#include <limits>
#include <map>

#include "compose/compose.hpp"
#include "core/num.hpp"
#include "model/models_aspects.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"

namespace plinvar::compose {

namespace {

using json::Value;

// Gives the Chinese type word for error messages. The last return takes whatever the tests above
// it did not, which for a parsed reply is an object.
std::string kind_of(const Value& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "布尔值";
    if (v.is_number()) return "数字";
    if (v.is_string()) return "文本";
    if (v.is_array()) return "列表";
    return "对象";
}

// Gives the type errors of this converter one shape: a list under "in" of the third clip reads
// "timeline[2].in 应为数字，实际是列表". Because it never returns, callers may use a parsed value right
// after the check without an else branch.
[[noreturn]] void fail(const std::string& where, const std::string& want, const Value& got) {
    throw ConversionError("模型给的 EDL 无法转换：" + where + " 应为" + want + "，实际是" + kind_of(got));
}

// absent, null, false, 0, "", [] and {}
bool falsy(const Value* v) { return !v || !json::truthy(*v); }

// The result points into the reply and is no copy, so the reply must stay alive and unchanged
// while it is used. A null pointer means the key is absent; a key holding JSON null gives a valid
// pointer to that null, and callers treat the two differently.
const Value* member(const Value& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A number, a text holding a decimal number, or a truth value; finite only.
double to_float(const Value& v, const std::string& where) {
    double x = 0.0;
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) {
        x = v.get<double>();
    } else if (v.is_string()) {
        auto p = num::parse_float(v.get<std::string>());
        if (!p) fail(where, "数字", v);
        x = *p;
    } else {
        fail(where, "数字", v);
    }
    // Tested after both branches, so a text that parses to infinity or NaN is refused just like a
    // number that is not finite.
    if (!std::isfinite(x)) throw ConversionError("模型给的 EDL 无法转换：" + where + " 不是有限的数字");
    return x;
}

// A number truncated toward zero, a text holding an integer, or a truth value.
int to_int(const Value& v, const std::string& where) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    double x = 0.0;
    if (v.is_number_integer() || v.is_number_float()) {
        // 2.9 becomes 2 and -2.9 becomes -2.
        x = std::trunc(v.get<double>());
    } else if (v.is_string()) {
        auto p = num::parse_int(v.get<std::string>());
        if (!p) fail(where, "整数", v);
        x = static_cast<double>(*p);
    } else {
        fail(where, "整数", v);
    }
    // Must come before the cast, since casting a double outside the int range is undefined. The
    // negated comparison refuses NaN too. The bound is symmetric: 2147483647 and -2147483647 pass,
    // -2147483648 does not.
    if (!(std::abs(x) <= std::numeric_limits<int>::max()))
        throw ConversionError("模型给的 EDL 无法转换：" + where + " 超出整数范围");
    return static_cast<int>(x);
}

// The default stands in for an absent key only. A key that is present but null, or holds a number,
// stops the conversion.
std::string text_or(const Value& obj, const char* key, const std::string& dflt, const std::string& where) {
    const Value* v = member(obj, key);
    if (!v) return dflt;
    if (!v->is_string()) fail(where + "." + key, "文本", *v);
    return v->get<std::string>();
}

// As with text_or, only an absent key gives the default, so null fails. A present value follows
// to_float, so true counts as 1.0.
double float_or(const Value& obj, const char* key, double dflt, const std::string& where) {
    const Value* v = member(obj, key);
    return v ? to_float(*v, where + "." + key) : dflt;
}

// A list of numbers (a point or a box).
std::vector<double> numbers(const Value& v, const std::string& where) {
    // Stricter than to_float: texts and truth values inside the list are refused. Any length
    // passes, an empty list included.
    if (!v.is_array()) fail(where, "数字列表", v);
    std::vector<double> out;
    for (size_t i = 0; i < v.size(); ++i) {
        const Value& x = v[i];
        if (!x.is_number() || !std::isfinite(x.get<double>())) fail(where + "[" + std::to_string(i) + "]", "数字", x);
        out.push_back(x.get<double>());
    }
    return out;
}

// An entry list of the reply: absent, "" and {} give none; more than `cap`
// entries are cut to `cap`.
std::vector<const Value*> entries(const Value& data, const char* key, size_t cap, const say::Log& log) {
    std::vector<const Value*> out;
    const Value* v = member(data, key);
    if (!v) return out;
    // Only these two empty forms count as no entries. Null, false or 0 goes on to the list check
    // and fails there.
    if ((v->is_string() && v->get<std::string>().empty()) || (v->is_object() && v->empty())) return out;
    if (!v->is_array()) fail(key, "列表", *v);
    for (const auto& e : *v) {
        // Tested before the push, so a list of exactly `cap` entries gives no warning. With a cap
        // of 3 and 5 entries, three are kept, and the fourth triggers the line, which reports the
        // full 5.
        if (out.size() == cap) {
            say::emit(log, "    ⚠ 模型给了", v->size(), "条", key, "，只取前", cap, "条");
            break;
        }
        // Stores the address of an element of `data`, so the returned list is usable only while
        // the reply lives.
        out.push_back(&e);
    }
    return out;
}

// A falsy value, {} included, gives the record's own defaults. For a filled object the defaults
// written here apply to missing mode and fill. A falsy focus, zoom or avoid_boxes is skipped,
// while a null mode or fill fails in text_or. Unknown keys are ignored here, unlike in audio_of
// and transition_of.
models::Reframe reframe_of(const Value* v, const std::string& where) {
    models::Reframe r;
    if (falsy(v)) return r;
    if (!v->is_object()) fail(where, "对象", *v);
    r.mode = text_or(*v, "mode", "center", where);
    const Value* focus = member(*v, "focus");
    if (!falsy(focus)) r.focus = numbers(*focus, where + ".focus");
    const Value* zoom = member(*v, "zoom");
    if (!falsy(zoom)) r.zoom = to_float(*zoom, where + ".zoom");
    r.fill = text_or(*v, "fill", "blur_bg", where);
    const Value* boxes = member(*v, "avoid_boxes");
    if (!falsy(boxes)) {
        if (!boxes->is_array()) fail(where + ".avoid_boxes", "列表", *boxes);
        for (size_t i = 0; i < boxes->size(); ++i)
            r.avoid_boxes.push_back(numbers((*boxes)[i], where + ".avoid_boxes[" + std::to_string(i) + "]"));
    }
    return r;
}

// A settings object whose keys must all name fields of the record.
void only_keys(const Value& v, std::initializer_list<const char*> keys, const std::string& where) {
    // One unknown key rejects the whole reply, so a misspelt "gain" is reported and not silently
    // dropped.
    for (const auto& [k, _] : v.items()) {
        bool known = false;
        for (const char* key : keys) known = known || k == key;
        if (!known) throw ConversionError("模型给的 EDL 无法转换：" + where + " 有无法识别的字段 \"" + k + "\"");
    }
}

// Types are exact here: use_source given as 1, or gain_db given as "3", fails where to_float would
// have converted it. A key that is absent keeps the record's default; a null one fails.
models::ClipAudio audio_of(const Value* v, const std::string& where) {
    models::ClipAudio a;
    if (falsy(v)) return a;
    if (!v->is_object()) fail(where, "对象", *v);
    only_keys(*v, {"use_source", "gain_db"}, where);
    if (const Value* u = member(*v, "use_source")) {
        if (!u->is_boolean()) fail(where + ".use_source", "布尔值", *u);
        a.use_source = u->get<bool>();
    }
    if (const Value* g = member(*v, "gain_db")) {
        if (!g->is_number() || !std::isfinite(g->get<double>())) fail(where + ".gain_db", "数字", *g);
        a.gain_db = g->get<double>();
    }
    return a;
}

// {"duration": 0.3} gives type "cut" with duration 0.3, and {} or null gives the default record.
// The duration must be a real number, not a text.
models::Transition transition_of(const Value* v, const std::string& where) {
    models::Transition t;
    if (falsy(v)) return t;
    if (!v->is_object()) fail(where, "对象", *v);
    only_keys(*v, {"type", "duration"}, where);
    t.type = text_or(*v, "type", "cut", where);
    if (const Value* d = member(*v, "duration")) {
        if (!d->is_number() || !std::isfinite(d->get<double>())) fail(where + ".duration", "数字", *d);
        t.duration = d->get<double>();
    }
    return t;
}

}  // namespace

// Converts clips first, then captions, then adds stabilisation and wraps the result. A value of
// the wrong type throws ConversionError, so the caller gets a whole EDL or none.
models::EDL _edl_from_model(const json::Value& data, const models::ShotManifest& manifest,
                            const models::Variant& variant, const say::Log& log) {
    if (!data.is_object()) fail("回复", "对象", data);
    std::map<std::string, std::string> source_of;
    // If two shots share an id, the later one's source is kept.
    for (const auto& s : manifest.shots) source_of[s.shot_id] = s.source;

    std::vector<models::Clip> clips;
    const auto clip_entries = entries(data, "timeline", MAX_REPLY_CLIPS, log);
    for (size_t pos = 0; pos < clip_entries.size(); ++pos) {
        const Value& e = *clip_entries[pos];
        const std::string where = "timeline[" + std::to_string(pos) + "]";
        if (!e.is_object()) fail(where, "对象", e);
        const Value* idx = member(e, "index");
        // Without an index of its own, a clip takes its position in the reply, counted from 0.
        const int index = idx ? to_int(*idx, where + ".index") : static_cast<int>(pos);
        const std::string role = text_or(e, "role", "broll", where);
        std::string shot;
        if (const Value* sv = member(e, "source_shot"); sv && !sv->is_null()) {
            if (!sv->is_string()) fail(where + ".source_shot", "文本", *sv);
            shot = sv->get<std::string>();
        }
        // The picture comes from the shot the clip names, whatever file the
        // model wrote beside it.
        auto known = source_of.find(shot);
        // An unknown shot id does not stop the conversion; the clip keeps the id and gets an empty
        // file name.
        const std::string file = known == source_of.end() ? "" : known->second;
        // The model's file name is only compared and logged, never stored in the clip. A value
        // that is not text is written out as JSON for that message.
        if (const Value* fv = member(e, "source_file"); !falsy(fv)) {
            const std::string given = fv->is_string() ? fv->get<std::string>() : json::to_line(*fv);
            if (given != file)
                say::emit(log, "    · 模型给的 source_file", "'" + given + "'", "与", shot, "的素材", "'" + file + "'",
                          "不符，按素材清单");
        }
        models::Clip c(index, role, shot, file, float_or(e, "in", 0.0, where), float_or(e, "out", 0.0, where),
                       float_or(e, "timeline_start", 0.0, where));
        const Value* speed = member(e, "speed");
        // An absent or null speed, or a JSON 0, becomes normal speed.
        c.speed = falsy(speed) ? 1.0 : to_float(*speed, where + ".speed");
        c.reframe = reframe_of(member(e, "reframe"), where + ".reframe");
        c.audio = audio_of(member(e, "audio"), where + ".audio");
        c.transition_in = transition_of(member(e, "transition_in"), where + ".transition_in");
        if (const Value* rv = member(e, "reason"); rv && !rv->is_null()) {
            if (!rv->is_string()) fail(where + ".reason", "文本", *rv);
            c.reason = rv->get<std::string>();
        }
        clips.push_back(std::move(c));
    }

    std::vector<models::Caption> caps;
    const auto cap_entries = entries(data, "captions", MAX_REPLY_CAPTIONS, log);
    for (size_t pos = 0; pos < cap_entries.size(); ++pos) {
        const Value& e = *cap_entries[pos];
        const std::string where = "captions[" + std::to_string(pos) + "]";
        if (!e.is_object()) fail(where, "对象", e);
        models::Caption cap(text_or(e, "text", "", where), float_or(e, "start", 0.0, where),
                            float_or(e, "end", 0.0, where));
        cap.style = text_or(e, "style", "bold_bottom_safe", where);
        // The language comes from the variant; a language in the reply is not read.
        cap.lang = variant.language;
        caps.push_back(std::move(cap));
    }

    // Needs the finished clips, since it finds each shot by the clip's source_shot, and must run
    // before _wrap takes the list over by move.
    apply_stabilization(clips, manifest);
    return _wrap(std::move(clips), std::move(caps), manifest, variant);
}

void apply_stabilization(std::vector<models::Clip>& clips, const models::ShotManifest& manifest) {
    for (auto& c : clips) {
        const models::Shot* shot = manifest.by_id(c.source_shot);
        // Clips with an unknown shot or a still picture keep the stabilize setting they already
        // have.
        if (!shot || shot->is_still) continue;
        const double shake = shot->quality.shake.value_or(0.0);
        // Written as a negation so that a NaN shake is skipped as well.
        if (!(shake >= SHAKE_THRESHOLD)) continue;
        // Strength grows with shake up to a cap: 0.5 gives smoothing 20 and crop 0.08, and from
        // 1.0 on both stay at 30 and 0.12. The cast drops any fraction of the smoothing.
        c.stabilize = models::Stabilize{.on = true,
                                        .smoothing = static_cast<int>(std::min(30.0, 10 + 20 * shake)),
                                        .crop_ratio = std::min(0.12, 0.04 + 0.08 * shake)};
    }
}

models::EDL _wrap(std::vector<models::Clip> clips, std::vector<models::Caption> caps,
                  const models::ShotManifest& manifest, const models::Variant& variant) {
    models::EDL e(manifest.project_id, variant.variant_id, variant.template_id);
    e.output.aspect = variant.aspect;
    // An aspect missing from the table takes the size of the table's first entry, while
    // output.aspect keeps the variant's own text.
    const models::AspectSize size = models::find_aspect(variant.aspect).value_or(models::ASPECTS[0]);
    e.output.resolution = {size.width, size.height};
    e.output.target_duration = variant.target_duration;
    e.output.platform = variant.platform;
    e.output.market = variant.market;
    e.output.market_mode = variant.market_mode;
    e.output.category = variant.category;
    e.output.language = variant.language;
    e.timeline = std::move(clips);
    e.captions = std::move(caps);
    // attach_audio later reads "pace" from here to choose the music tempo.
    e.provenance = json::Value{{"hook_angle", variant.hook_angle}, {"pace", variant.pace}};
    return e;
}

}  // namespace plinvar::compose
