// A reference spec as an edit template with a clone section, and the match of
// a reference's roles against the user's usable shots.
#include <algorithm>

#include "core/num.hpp"
#include "core/regex.hpp"
#include "model/models_shots.hpp"
#include "reference/reference.hpp"

namespace plinvar::reference {

namespace {

// Null means that obj is not an object or lacks the key. A member whose value is JSON null still
// gives a pointer, so callers test for that separately. The pointer leads into obj and lasts only
// as long as obj does.
const json::Value* member(const json::Value& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// The value, or `fallback` when absent, null or empty.
json::Value or_default(const json::Value& obj, const char* key, const json::Value& fallback) {
    const json::Value* v = member(obj, key);
    return v && json::truthy(*v) ? *v : fallback;
}

// True only for a string of exactly 16 lower-case hex digits; a null pointer is simply false. The
// pattern is compiled on first use and kept.
bool is_content_id(const json::Value* v) {
    static const regex::Regex hex16("[0-9a-f]{16}");
    return v && v->is_string() && hex16.fullmatch(v->get<std::string>()).has_value();
}

}  // namespace

// Turns each reference beat into a template beat and puts the reference's measured values into
// `clone`. Missing members get defaults, so a sparse spec still gives a complete template.
json::Value to_template(const json::Value& ref) {
    const json::Value* dur = member(ref, "duration");
    const bool has_duration = dur && dur->is_number();
    // Used only for the range below. A missing or non-numeric duration counts as 20 seconds,
    // giving 17.6 to 22.4; anything under 3 is raised to 3.
    const double d = std::max(has_duration ? dur->get<double>() : 20.0, 3.0);
    const json::Value transitions = or_default(ref, "transitions", json::Value::array());
    const json::Value* beats_in = member(ref, "beats");

    json::Value beats = json::Value::array();
    if (beats_in && beats_in->is_array()) {
        for (std::size_t i = 0; i < beats_in->size(); ++i) {
            const json::Value& b = (*beats_in)[i];
            const std::string role = text_of(or_default(b, "role", "benefit"));
            // Absent or null seconds both mean the default length, so "None"
            // never reaches a need text.
            const json::Value* s = member(b, "seconds");
            const json::Value seconds = s && !s->is_null() ? *s : json::Value(2);
            const json::Value* p = member(b, "presenter");
            // Only a real boolean true counts; a string or a number in this member is read as no
            // presenter.
            const bool presenter = p && p->is_boolean() && p->get<bool>();
            std::string need;
            // The reference's own reason is preferred. Without one the text is built from role and
            // length: role "hook" with no seconds gives "hook 位，约 2 秒".
            if (const json::Value* why = member(b, "why"); why && json::truthy(*why))
                need = text_of(*why);
            else
                need = role + " 位，约 " + text_of(seconds) + " 秒";
            if (presenter) need += "（原片是真人出镜，这里换产品镜头）";
            json::Value tb = json::Value::object();
            tb["role"] = role;
            tb["sec"] = json::Value::array({0, 0});
            tb["min_shots"] = 1;
            tb["need"] = need;
            tb["seconds"] = seconds;
            // Transitions pair with beats by position. If the list is shorter than the beats, or
            // is not a list, the remaining beats enter with a plain cut.
            tb["transition_in"] =
                transitions.is_array() && i < transitions.size() ? transitions[i] : json::Value("cut");
            tb["was_presenter"] = presenter;
            tb["copy_style"] = "跟着参考片的节奏走，文案自己写";
            beats.push_back(tb);
        }
    }
    if (beats.empty()) {
        // A template always has at least one beat, so a reference without usable beats gets a
        // single opening one.
        beats.push_back(json::Value{{"role", "hook"},
                                    {"sec", json::Value::array({0, 0})},
                                    {"min_shots", 1},
                                    {"need", "开场"},
                                    {"copy_style", ""}});
    }

    const json::Value* file_id = member(ref, "file_id");
    // The id is chosen in a fixed order: a content id first, then the reference's own template_id,
    // then any other file_id or "unknown". For a content id only the first 12 digits follow the
    // prefix, so 0123456789abcdef contributes 0123456789ab.
    std::string tid;
    if (is_content_id(file_id)) {
        // A library video: the same id its clone EDLs carry, unique per content.
        tid = std::string(REF_PREFIX) + file_id->get<std::string>().substr(0, 12);
    } else if (const json::Value* t = member(ref, "template_id"); t && json::truthy(*t)) {
        tid = text_of(*t);
    } else {
        tid = std::string(REF_PREFIX) + (file_id && json::truthy(*file_id) ? text_of(*file_id) : "unknown");
    }

    json::Value out = json::Value::object();
    out["template_id"] = tid;
    out["name"] = or_default(ref, "name", "未命名模板");
    out["needs_presenter"] = false;
    const json::Value* plats = member(ref, "fits_platforms");
    // Unlike or_default, this replaces only an absent member; an empty or null value is handed on
    // as it is.
    out["platforms"] = plats ? *plats : json::Value::array();
    out["duration_range"] = json::Value::array({num::round_to(d * 0.88, 1), num::round_to(d * 1.12, 1)});
    // One fewer than the beats but never below 3: six beats ask for 5 shots, a single beat for 3.
    // The size is made signed before the subtraction.
    out["requires"] =
        json::Value{{"min_usable_shots", std::max<long long>(3, static_cast<long long>(beats.size()) - 1)}};
    const json::Value* pace = member(ref, "pace");
    out["pace_curve"] = pace ? *pace : json::Value("medium");
    out["beats"] = beats;
    const json::Value* src = member(ref, "source_file");
    out["from_reference"] = src ? *src : json::Value("");
    json::Value clone = json::Value::object();
    clone["durations"] = or_default(ref, "durations", json::Value::array());
    clone["transitions"] = transitions;
    clone["script"] = or_default(ref, "script", json::Value::array());
    clone["sfx_marks"] = or_default(ref, "sfx_marks", json::Value::array());
    clone["presenter_slots"] = or_default(ref, "presenter_slots", json::Value::array());
    // The duration as the reference gave it, or null, not the defaulted and raised value behind
    // duration_range.
    clone["total"] = dur ? *dur : json::Value(nullptr);
    const json::Value* hook = member(ref, "hook_type");
    clone["hook_type"] = hook ? *hook : json::Value("");
    out["clone"] = clone;
    return out;
}

// Compares, role by role, how many beats ask for a role with how many usable shots fit it, then
// weighs the total number of shots separately.
json::Value match_report(const json::Value& ref, const models::ShotManifest& manifest) {
    const auto usable = manifest.usable();
    // The number is the count of beats that ask for the role. A list of pairs is searched instead
    // of a map so that gaps are reported in the order of the video.
    std::vector<std::pair<std::string, long long>> roles;  // first-appearance order
    if (const json::Value* beats = member(ref, "beats"); beats && beats->is_array()) {
        for (const auto& b : *beats) {
            const json::Value* r = member(b, "role");
            // A beat without a role is left out here, while to_template gives it the role
            // "benefit".
            if (!r || !json::truthy(*r) || !r->is_string()) continue;
            const std::string role = r->get<std::string>();
            auto it = std::find_if(roles.begin(), roles.end(), [&](const auto& x) { return x.first == role; });
            if (it == roles.end())
                roles.emplace_back(role, 1);
            else
                ++it->second;
        }
    }
    json::Value gaps = json::Value::array();
    for (const auto& [role, need] : roles) {
        // Shots are counted, not assigned: one that fits two roles counts for both. Two hook beats
        // and one fitting shot give a gap with have 1 and need 2.
        long long have = 0;
        for (const auto* s : usable)
            if (std::find(s->ad_role_fit.begin(), s->ad_role_fit.end(), role) != s->ad_role_fit.end()) ++have;
        if (have < need) gaps.push_back(json::Value{{"role", role}, {"have", have}, {"need", need}});
    }
    const json::Value* tid = member(ref, "template_id");
    const json::Value* sc = member(ref, "shot_count");
    // Without a numeric shot_count the need is 0, so the count test below always passes and only
    // the gaps decide.
    const json::Value needed = sc && sc->is_number() ? *sc : json::Value(0);
    const long long have_n = static_cast<long long>(usable.size());
    json::Value out = json::Value::object();
    out["template_id"] = tid ? *tid : json::Value(nullptr);
    out["shots_needed"] = needed;
    out["shots_have"] = have_n;
    out["gaps"] = gaps;
    // Six tenths of the reference's shots are enough when no role has a gap: for 10 needed, 6 pass
    // and 5 do not.
    out["ok"] = gaps.empty() && static_cast<double>(have_n) >= needed.get<double>() * 0.6;
    return out;
}

}  // namespace plinvar::reference
