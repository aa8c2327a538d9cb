// Template checks against a shot manifest: eligibility, match records and
// shooting lists.
#include <algorithm>

#include "knowledge/template_fits.hpp"
#include "knowledge/templates.hpp"
#include "model/models_shots.hpp"

namespace plinvar::templates {

namespace {

using Shots = std::vector<const models::Shot*>;

// The reference points into t, so the record must outlive its use; callers hold the TemplatePtr
// meanwhile. The error text is just the key name.
const json::Value& required_key(const Template& t, const char* key) {
    auto it = t.find(key);
    if (it == t.end()) throw LookupError(key);
    return *it;
}

// Values of another type go through json::to_line, so a name or role that is not a string still
// yields text.
std::string text_of(const json::Value& v) { return v.is_string() ? v.get<std::string>() : json::to_line(v); }

std::string name_of(const Template& t) { return text_of(required_key(t, "name")); }

// A missing list and one that is not an array fail alike, so callers can loop over the result
// directly. Freeform templates need the key too, since match_record and shopping_list read it for
// them as well.
const json::Value& beats_of(const Template& t) {
    const json::Value& b = required_key(t, "beats");
    if (!b.is_array()) throw LookupError("beats");
    return b;
}

std::string role_of(const json::Value& beat) {
    if (!beat.is_object()) throw LookupError("role");
    return text_of(required_key(beat, "role"));
}

// Absent and null both become empty text. In a beat, "need" is this kind of explanatory text; the
// count is in min_shots.
std::string optional_text(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? std::string() : text_of(*it);
}

// got/total to the nearest hundredth of the exact quotient, exact ties to the
// even hundredth. Rounding the double instead would misplace ties such as
// 1/40, whose binary value lies just above 0.025.
double hundredths(long long got, long long total) {
    // Moving the sign to got lets the remainder tests below assume a positive total. Total must
    // not be zero; match_record replaces 0 with 1 first.
    if (total < 0) got = -got, total = -total;
    // For 2 of 3, 200 / 3 is 66 remainder 2, and twice 2 exceeds 3, so the result is 0.67.
    long long q = got * 100 / total, r = got * 100 % total;
    // C++ division truncates toward zero: -1 of 3 gives -33 remainder -1, which becomes -34
    // remainder 2 and then rounds up to -0.33.
    if (r < 0) r += total, --q;  // floor division for odd negative minimums
    // On an exact tie only an odd q moves: 1 of 8 is 12 remainder 4 and stays 0.12, while 3 of 8
    // is 37 remainder 4 and becomes 0.38.
    if (2 * r > total || (2 * r == total && q % 2 != 0)) ++q;
    return static_cast<double>(q) / 100.0;
}

bool fits(const models::Shot* s, std::string_view role) {
    return std::find(s->ad_role_fit.begin(), s->ad_role_fit.end(), role) != s->ad_role_fit.end();
}

// Counts are independent per role: no shot is reserved, so a shot with two roles is counted for
// both.
int count_fitting(const Shots& shots, std::string_view role) {
    return static_cast<int>(std::count_if(shots.begin(), shots.end(), [&](const auto* s) { return fits(s, role); }));
}

// A still image counts as a close-up whatever its size label.
bool is_closeup(const models::Shot* s) {
    // The optional size is tested before it is read; a moving shot without a size label is no
    // close-up.
    return s->is_still || (s->shot_size && (*s->shot_size == "close_up" || *s->shot_size == "extreme_close_up"));
}

// Stops at the first failure, so the reason names one shortfall even if there are several;
// unmet_requirements collects the rest. A new requirement has to be added to both functions.
Eligibility check(const Template& t, const Shots& usable) {
    const int n = static_cast<int>(usable.size());
    const int need = shot_minimum(t);
    // shot_minimum takes the larger figure: a declared 3 with beats adding up to 4 requires 4
    // shots. Freeform and cloned templates have to pass this too.
    if (n < need)
        return {false,
                "可用镜头只有 " + std::to_string(n) + " 个，" + name_of(t) + " 需要 " + std::to_string(need) + " 个"};

    // has_face is optional, and an unknown value counts as no face.
    if (requirement_on(t, "has_face_shot") &&
        std::none_of(usable.begin(), usable.end(), [](const auto* s) { return s->has_face.value_or(false); }))
        return {false, "没有任何带人脸的可用镜头，" + name_of(t) + " 的 hook 无解"};

    // One shot must have both speech and usable audio; speech in one shot and clean sound in
    // another do not combine.
    if (requirement_on(t, "has_speech") &&
        std::none_of(usable.begin(), usable.end(), [](const auto* s) { return s->has_speech && s->audio_usable; }))
        return {false, "没有可用的口播素材，" + name_of(t) + " 无法成立"};

    if (requirement_on(t, "needs_closeup")) {
        const auto closeups = std::count_if(usable.begin(), usable.end(), is_closeup);
        // The threshold of 2 is repeated in unmet_requirements and in the EXTRA sentence, so the
        // three have to change together.
        if (closeups < 2)
            return {false, "细节特写只有 " + std::to_string(closeups) + " 个，" + name_of(t) +
                               " 的证据段撑不起来（无口播广告全靠特写讲卖点）"};
    }

    // Both roles must be present, but one shot tagged with both satisfies the test.
    if (requirement_on(t, "needs_contrast") &&
        (count_fitting(usable, "pain") == 0 || count_fitting(usable, "proof") == 0))
        return {false, "缺少「问题场景」或「证据」镜头，" + name_of(t) + " 无法构成对比"};

    // Freeform and cloned templates need not fill every beat.
    if (flag_on(t, "freeform") || flag_on(t, "clone")) return {true, "ok"};

    // Each beat is compared with the whole pool for its role, so two beats of one role that ask
    // for 1 each both pass on a single shot. The total is guarded separately by the count test at
    // the top.
    for (const auto& beat : beats_of(t)) {
        const std::string role = role_of(beat);
        const int pool = count_fitting(usable, role);
        const int min = beat_min_shots(beat);
        if (pool < min)
            return {false, "beat「" + role + "」只有 " + std::to_string(pool) + " 个候选镜头，需要 " +
                               std::to_string(min) + " 个"};
    }
    return {true, "ok"};
}

// how_to_shoot is left empty but present, so a reader can treat these entries like those in
// missing.
json::Value shortfall(std::string_view requirement, const std::string& label, long long have, long long need) {
    json::Value m = json::Value::object();
    m["requirement"] = std::string(requirement);
    m["label"] = label;
    m["have"] = have;
    m["need"] = need;
    m["how_to_shoot"] = "";
    return m;
}

// Every requirement beyond the beats that the usable shots fail, so that a
// list of what is missing names all of it, not just the short beats.
json::Value unmet_requirements(const Template& t, const Shots& usable) {
    // Repeats the tests of check without returning early, using the same conditions so that both
    // agree on what failed.
    json::Value out = json::Value::array();
    const int n = static_cast<int>(usable.size());
    if (const int need = shot_minimum(t); n < need) out.push_back(shortfall("usable_shots", "可用镜头", n, need));
    if (requirement_on(t, "has_face_shot") &&
        std::none_of(usable.begin(), usable.end(), [](const auto* s) { return s->has_face.value_or(false); }))
        out.push_back(shortfall("has_face_shot", "带人脸的镜头", 0, 1));
    if (requirement_on(t, "has_speech") &&
        std::none_of(usable.begin(), usable.end(), [](const auto* s) { return s->has_speech && s->audio_usable; }))
        out.push_back(shortfall("has_speech", "真人口播素材", 0, 1));
    if (requirement_on(t, "needs_closeup")) {
        const auto closeups = std::count_if(usable.begin(), usable.end(), is_closeup);
        if (closeups < 2) out.push_back(shortfall("needs_closeup", "细节特写", closeups, 2));
    }
    if (requirement_on(t, "needs_contrast")) {
        for (const char* role : {"pain", "proof"}) {
            if (count_fitting(usable, role) > 0) continue;
            // A beat of the same role already names it.
            bool beat_names_it = false;
            // A beat with a minimum of 0 can never be short and so never shows up in missing; it
            // does not count as naming the role, and the entry is added here.
            for (const auto& beat : beats_of(t))
                if (role_of(beat) == role && beat_min_shots(beat) > 0) beat_names_it = true;
            if (!beat_names_it) out.push_back(shortfall("needs_contrast", role_cn(role), 0, 1));
        }
    }
    return out;
}

json::Value match_record(const models::ShotManifest& manifest, std::string_view id) {
    const TemplatePtr t = get(id);
    // The verdict, the beat counts and the unmet list share this one selection, so they describe
    // the same footage.
    const Shots usable = manifest.usable();
    const Eligibility verdict = check(*t, usable);

    json::Value have = json::Value::object();
    json::Value missing = json::Value::array();
    // Beats needing 1 and 2 with 3 and 1 fitting shots are credited 1 + 1 out of 3, a score of
    // 0.67.
    int total = 0, got_total = 0;
    for (const auto& beat : beats_of(*t)) {
        const std::string role = role_of(beat);
        const int need = beat_min_shots(beat);
        const int got = count_fitting(usable, role);
        // Keyed by role, so beats sharing a role write the same number to one key.
        have[role] = got;
        total += need;
        // A beat is credited at most what it asks for: surplus elsewhere makes up nothing.
        got_total += std::min(got, need);
        if (got < need) {
            json::Value m = json::Value::object();
            m["role"] = role;
            m["label"] = role_cn(role);
            m["have"] = got;
            m["need"] = need;
            m["how_to_shoot"] = role_howto(role);
            m["why"] = optional_text(beat, "need");
            missing.push_back(std::move(m));
        }
    }
    // Without beats, or with minimums of 0 throughout, got_total is 0 as well, so the score
    // becomes 0 instead of a division by zero.
    if (total == 0) total = 1;

    json::Value rec = json::Value::object();
    rec["template_id"] = std::string(id);
    rec["name"] = name_of(*t);
    // ok can be true while missing has entries and the score is low: check skips the beats of
    // freeform and cloned templates, but the loop above does not.
    rec["ok"] = verdict.ok;
    rec["reason"] = verdict.reason;
    rec["score"] = hundredths(got_total, total);
    rec["have"] = std::move(have);
    rec["missing"] = std::move(missing);
    rec["unmet"] = verdict.ok ? json::Value::array() : unmet_requirements(*t, usable);
    return rec;
}

}  // namespace

Eligibility eligible(const models::ShotManifest& manifest, std::string_view id) {
    const TemplatePtr t = get(id);
    return check(*t, manifest.usable());
}

json::Value match(const models::ShotManifest& manifest, std::string_view id) { return match_record(manifest, id); }

json::Value match_all(const models::ShotManifest& manifest, const std::vector<std::string>& only) {
    // Ids repeated in only are kept and produce repeated records.
    const std::vector<std::string> wanted = only.empty() ? ids() : only;
    std::vector<json::Value> recs;
    // Testing contains first makes an unknown id drop out; get would throw and lose the whole
    // list.
    for (const auto& id : wanted)
        if (contains(id)) recs.push_back(match_record(manifest, id));
    std::stable_sort(recs.begin(), recs.end(), [](const json::Value& a, const json::Value& b) {
        const double sa = a["score"].get<double>(), sb = b["score"].get<double>();
        // Exact comparison of doubles works because hundredths builds each score as a whole number
        // divided by 100.0, so equal hundredths are identical values. Records equal in score and
        // name keep their incoming order.
        if (sa != sb) return sa > sb;
        // UTF-8 byte order is code-point order.
        return a["name"].get<std::string>() < b["name"].get<std::string>();
    });
    json::Value out = json::Value::array();
    for (auto& r : recs) out.push_back(std::move(r));
    return out;
}

// Needs no manifest: it describes what to film before any footage exists. An unknown id throws
// from get.
json::Value shopping_list(std::string_view id) {
    const TemplatePtr t = get(id);
    json::Value items = json::Value::array();
    for (const auto& beat : beats_of(*t)) {
        const std::string role = role_of(beat);
        json::Value item = json::Value::object();
        item["role"] = role;
        item["label"] = role_cn(role);
        item["min_shots"] = beat_min_shots(beat);
        item["need"] = optional_text(beat, "need");
        item["how_to_shoot"] = role_howto(role);
        items.push_back(std::move(item));
    }

    // The order here sets the order of the sentences in extra.
    static constexpr std::pair<const char*, const char*> EXTRA[] = {
        {"needs_closeup", "至少 2 个细节特写 —— 无口播广告全靠特写讲卖点"},
        {"needs_contrast", "必须同时有「问题场景」和「细节证据」，否则构不成对比"},
        {"has_face_shot", "需要带人脸的镜头"},
        {"has_speech", "需要真人说话的素材（本工具不合成口播）"},
    };
    json::Value extra = json::Value::array();
    for (const auto& [key, sentence] : EXTRA)
        if (requirement_on(*t, key)) extra.push_back(sentence);

    json::Value rec = json::Value::object();
    rec["template_id"] = std::string(id);
    rec["name"] = name_of(*t);
    // Empty for a template without a row in TEMPLATE_FITS, such as one registered under a new id.
    rec["fits"] = std::string(template_fits::fits_for(id));
    auto range = t->find("duration_range");
    // The key is written even when the template has no range, with null as its value.
    rec["duration_range"] = range == t->end() ? json::Value(nullptr) : *range;
    // This is the declared figure; check applies shot_minimum, which is higher when the beats add
    // up to more.
    rec["min_usable_shots"] = declared_min_usable_shots(*t);
    rec["needs_presenter"] = flag_on(*t, "needs_presenter");
    rec["freeform"] = flag_on(*t, "freeform");
    rec["items"] = std::move(items);
    rec["extra"] = std::move(extra);
    return rec;
}

json::Value all_shopping_lists() {
    std::vector<Entry> rows = table();
    std::stable_sort(rows.begin(), rows.end(), [](const Entry& a, const Entry& b) {
        const bool pa = flag_on(*a.tmpl, "needs_presenter"), pb = flag_on(*b.tmpl, "needs_presenter");
        // When the flags differ, a goes first exactly if it needs no presenter. Equal flags fall
        // through to the declared minimum, and the stable sort leaves full ties in table order.
        if (pa != pb) return !pa;
        return declared_min_usable_shots(*a.tmpl) < declared_min_usable_shots(*b.tmpl);
    });
    json::Value out = json::Value::array();
    for (const auto& e : rows) out.push_back(shopping_list(e.id));
    return out;
}

}  // namespace plinvar::templates
