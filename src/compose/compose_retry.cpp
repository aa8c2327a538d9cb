// Composition with validation retries and the model-free fallback cut.
#include <algorithm>
#include <cmath>
#include <exception>

#include "compose/compose.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "knowledge/templates.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"

namespace plinvar::compose {

// Tries a model for a limited number of attempts to get a validated edit, and builds one by rule
// when that yields nothing. compose_with_retry runs the composer, validates the result and hands
// the validator's feedback to the next attempt; a pass returns at once and a hard-rule error ends
// the loop early. Otherwise conservative_edl shares the target length out over the template's
// beats, picks shots for each, fits the takes to the target and spreads the brief's captions over
// the length really reached. The fallback is validated with the same options and may still fail,
// so callers must read the returned report.
const std::string FALLBACK_REASON = "保守剪法：模型三次未通过校验，按模板均分可用镜头";

namespace {

using json::Value;

double r3(double x) { return num::round_to(x, 3); }
double r2(double x) { return num::round_to(x, 2); }

bool has(const std::vector<std::string>& xs, std::string_view x) {
    return std::find(xs.begin(), xs.end(), x) != xs.end();
}

std::vector<std::string> texts(const std::vector<validate::Issue>& issues) {
    std::vector<std::string> out;
    out.reserve(issues.size());
    for (const auto& i : issues) out.push_back(i.text());
    return out;
}

// The closing line of a Chinese ad (0.2 s after the last body line, 2.8 s
// long) needs this much picture after the body captions.
constexpr double CLOSING_ROOM = 3.0;

// Compares only the start of the tag after trimming and lower-casing, so "zh", "zh-CN" and " ZH"
// all match.
bool chinese(std::string_view lang) { return text::lower(text::strip(lang)).rfind("zh", 0) == 0; }

// The brief's caption texts in order, empty ones left out.
std::vector<std::string> brief_lines(const Value& brief) {
    // A brief without usable beats gives an empty list, not an error; the fallback cut then has no
    // captions.
    std::vector<std::string> out;
    if (!brief.is_object()) return out;
    auto it = brief.find("beats");
    if (it == brief.end() || !it->is_array()) return out;
    for (const auto& b : *it) {
        if (!b.is_object()) continue;
        auto c = b.find("caption");
        if (c == b.end() || !c->is_string()) continue;
        std::string t = c->get<std::string>();
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

// One planned take. The shot pointer is borrowed from the manifest, and planned is the take's part
// of its beat in seconds, before the shot's own length limits it.
struct Entry {
    std::string role;
    const models::Shot* shot;
    double planned;
};

}  // namespace

// Sums the code points of the id and hook angle, so the same variant picks the same shots on each
// run while other variants can start elsewhere. "A1" with an empty angle gives (65 + 49) % 7 = 2.
int _fallback_offset(const models::Variant& variant) {
    long long sum = 0;
    for (char32_t cp : text::to_u32(variant.variant_id + variant.hook_angle)) sum += cp;
    return static_cast<int>(sum % 7);
}

// Takes and durations run in parallel, and a take without a duration gets no room to grow. Several
// passes are needed because the 0.4 s floor puts back time that scaling removed: 0.5 and 3.5 for a
// target of 2 become 0.4 and 1.75, then 0.4 and about 1.63, which is close enough.
std::vector<double> _fit_takes(std::vector<double> takes, const std::vector<double>& durations, double total) {
    // Grow into the room the shots have left, or scale down with a floor of
    // 0.4 s per take, until the sum is within 0.05 s of the target.
    for (int pass = 0; pass < 6; ++pass) {
        double sum = 0.0;
        for (double t : takes) sum += t;
        const double diff = total - sum;
        if (std::abs(diff) < 0.05) break;
        if (diff > 0) {
            std::vector<double> room;
            double avail = 0.0;
            for (size_t j = 0; j < takes.size(); ++j) {
                room.push_back(std::max(0.0, (j < durations.size() ? durations[j] : 0.0) - takes[j]));
                avail += room.back();
            }
            // With no room left the cut stays shorter than the target; leaving here also avoids
            // dividing by zero.
            if (avail < 0.05) break;
            // Each take grows in proportion to its own room. When the gap is larger than all the
            // room together, takes pass their shot's length, which is why conservative_edl caps
            // them again.
            for (size_t j = 0; j < takes.size(); ++j) takes[j] += diff * room[j] / avail;
        } else {
            const double scale = total / std::max(sum, 0.000001);
            for (double& t : takes) t = std::max(0.4, t * scale);
        }
    }
    return takes;
}

std::vector<models::Caption> _spread_captions(const std::vector<std::string>& lines, double total_cut,
                                              const std::string& language) {
    // Lines spread evenly with 0.2 s clear on each side. A Chinese ad later
    // gets its closing line after them, so the body keeps room for it.
    std::vector<models::Caption> caps;
    // The negated test also turns away a NaN length.
    if (lines.empty() || !(total_cut > 0.6)) return caps;
    double body = total_cut;
    // Room for the closing line is given up when it would leave the body 0.6 s or less. A 15 s
    // Chinese cut with three lines has a 12 s body and 4 s slots, so the captions run 0.2-3.8,
    // 4.2-7.8 and 8.2-11.8.
    if (chinese(language) && total_cut - CLOSING_ROOM > 0.6) body = total_cut - CLOSING_ROOM;
    const double slot = body / static_cast<double>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const double start = r2(static_cast<double>(i) * slot + 0.2);
        const double end = r2(std::min(static_cast<double>(i + 1) * slot - 0.2, body));
        // Lines with too little time are dropped, not squeezed: ten lines in 6 s leave 0.2 s each,
        // so none is shown.
        if (end - start < 0.4) continue;
        models::Caption cap(lines[i], start, end);
        cap.lang = language;
        caps.push_back(std::move(cap));
    }
    return caps;
}

// Works beat by beat in template order; used carries the shots already taken from one beat to the
// next. The takes are fitted only after all beats are planned, since the gap to the target is not
// known before.
models::EDL conservative_edl(const models::ShotManifest& manifest, const models::Variant& variant,
                             const json::Value& brief, const std::string& reason) {
    const Value beats = templates::beats(variant.template_id);
    const double total = variant.target_duration;
    double span = 0.0;
    for (const auto& b : beats) span += b.at("sec").at(1).get<double>() - b.at("sec").at(0).get<double>();
    // Beats without any length would otherwise cause a division by zero below; each then plans
    // zero seconds and _fit_takes grows the takes.
    if (span == 0.0) span = total;
    const double avg_shot = templates::pace_seconds(variant.pace);
    const int offset = _fallback_offset(variant);

    const std::vector<const models::Shot*> usable = manifest.usable();
    std::vector<std::string> used;
    std::vector<Entry> plan;
    const size_t n_beats = beats.size();
    for (size_t i = 0; i < n_beats; ++i) {
        const Value& beat = beats.at(i);
        const std::string role = beat.at("role").get<std::string>();
        // Beat lengths are scaled from the template to the target: a 3 s beat in a 15 s template
        // gets 6 s of a 30 s cut.
        const double share = (beat.at("sec").at(1).get<double>() - beat.at("sec").at(0).get<double>()) / span * total;
        const size_t beats_left = n_beats - i - 1;

        std::vector<const models::Shot*> pool;
        for (const models::Shot* s : usable) {
            if (!has(s->ad_role_fit, role) || has(used, s->shot_id)) continue;
            if (std::any_of(s->similar_to.begin(), s->similar_to.end(),
                            [&](const std::string& id) { return has(used, id); }))
                continue;
            pool.push_back(s);
        }
        // When no fresh shot fits the role, any unused shot will do, even one similar to a shot
        // already in the cut.
        if (pool.empty())
            for (const models::Shot* s : usable)
                if (!has(used, s->shot_id)) pool.push_back(s);
        // All usable shots are taken, so the beat is skipped and its time is left for _fit_takes
        // to spread over the others.
        if (pool.empty()) continue;

        const bool hook = role == "hook";
        // An opening shot should show the product, a pain or a benefit; the wider pool stays when
        // none does.
        if (hook) {
            std::vector<const models::Shot*> on_topic;
            for (const models::Shot* s : pool)
                if (s->has_product.value_or(false) || has(s->ad_role_fit, "pain") || has(s->ad_role_fit, "benefit"))
                    on_topic.push_back(s);
            if (!on_topic.empty()) pool = std::move(on_topic);
        }
        // The scores are negated so that the best comes first, with a missing score counted as 0.
        // Outside the hook the first key is 0 for both shots, so sharpness alone decides, and ties
        // keep the manifest's order.
        std::stable_sort(pool.begin(), pool.end(), [hook](const models::Shot* a, const models::Shot* b) {
            const double ha = hook ? -a->hook_score.value_or(0.0) : 0.0;
            const double hb = hook ? -b->hook_score.value_or(0.0) : 0.0;
            if (ha != hb) return ha < hb;
            return -a->quality.sharpness.value_or(0.0) < -b->quality.sharpness.value_or(0.0);
        });
        if (pool.size() > 1) {
            // Rotating after the sort lets variants open on different shots. Offset 5 on beat 1
            // with four shots gives 6 % 4 = 2, so the third-ranked shot leads.
            const size_t k = (static_cast<size_t>(offset) + i) % pool.size();
            std::rotate(pool.begin(), pool.begin() + static_cast<long>(k), pool.end());
        }
        // Holds back one shot for each later beat where the pool allows it: five shots with three
        // beats to come leave two for this one. The result never exceeds the pool size, which
        // keeps the indexing below in range.
        const long long headroom =
            std::max<long long>(1, static_cast<long long>(pool.size()) - static_cast<long long>(beats_left));
        const long long wanted = std::max<long long>(1, static_cast<long long>(std::floor(share / avg_shot)));
        const long long n = std::min(headroom, wanted);
        for (long long j = 0; j < n; ++j) {
            used.push_back(pool[static_cast<size_t>(j)]->shot_id);
            plan.push_back({role, pool[static_cast<size_t>(j)], share / static_cast<double>(n)});
        }
    }

    // Reached when the template has no beats or the manifest no usable shots; the EDL then has
    // neither clips nor captions.
    if (plan.empty()) return _wrap({}, {}, manifest, variant);

    std::vector<double> takes, durations;
    for (const auto& e : plan) {
        takes.push_back(std::min(e.planned, e.shot->duration()));
        durations.push_back(e.shot->duration());
    }
    takes = _fit_takes(std::move(takes), durations, total);

    std::vector<models::Clip> clips;
    double pos = 0.0;
    for (size_t j = 0; j < plan.size(); ++j) {
        const models::Shot& s = *plan[j].shot;
        const double take = r3(std::min(takes[j], s.duration()));
        const double mid = (s.start + s.end) / 2;
        // Takes the middle of the shot: 2 s from a shot at 10-16 gives 12-14. The max and min keep
        // rounding from stepping over the shot's ends.
        const double in = std::max(s.start, mid - take / 2);
        const double out = std::min(s.end, in + take);
        models::Clip c(static_cast<int>(j), plan[j].role, s.shot_id, s.source, r3(in), r3(out), pos);
        c.reframe.mode = "center";
        c.reframe.focus = {0.5, 0.45};
        c.reframe.zoom = 1.0;
        c.reframe.fill = "blur_bg";
        // The validator covers Chinese elements with patches; boxes to avoid
        // here would have it report every one of them as uncovered.
        c.audio.use_source = false;
        c.reason = reason;
        clips.push_back(std::move(c));
        pos = r3(pos + (out - in));
    }

    // Uses the length the clips really reached, not the target, because short material can leave
    // the cut shorter and captions would run past its end.
    std::vector<models::Caption> caps = _spread_captions(brief_lines(brief), r3(pos), variant.language);

    apply_stabilization(clips, manifest);
    models::EDL edl = _wrap(std::move(clips), std::move(caps), manifest, variant);
    edl.validation.degraded = true;
    return edl;
}

std::pair<models::EDL, validate::Report> compose_with_retry(ark::ArkClient* client, const json::Value& brief,
                                                            const models::ShotManifest& manifest,
                                                            const models::Variant& variant,
                                                            const std::optional<std::set<std::string>>& licensed_music,
                                                            const say::Log& log, const Composer& composer) {
    const Value beats = templates::beats(variant.template_id);
    const validate::Options options{.autofix = true, .licensed_music = licensed_music, .template_beats = beats};
    const Composer call = composer ? composer : Composer(&compose_edl);

    std::optional<validate::Report> last;
    std::optional<std::string> feedback;
    // Failed calls and rejected cuts are counted apart because the reason given for the fallback
    // depends on which of them happened.
    int call_failures = 0, rejected = 0;
    bool hard_stop = false;
    if (client) {
        for (int k = 1; k <= MAX_ATTEMPTS; ++k) {
            std::optional<models::EDL> edl;
            std::optional<validate::Report> report;
            try {
                edl.emplace(call(*client, brief, manifest, variant, feedback, log));
                report.emplace(validate::validate(*edl, manifest, options));
            } catch (const std::exception& e) {
                // One bad reply or failed request costs one attempt, not the batch.
                say::emit(log, "    尝试 " + std::to_string(k) + "/" + std::to_string(MAX_ATTEMPTS) + " 调用失败：" +
                                   e.what());
                ++call_failures;
                // Only a conversion error tells the model something it can correct. After any
                // other failure the feedback from an earlier attempt stays in place for the next
                // one.
                if (dynamic_cast<const ConversionError*>(&e)) feedback = e.what();
                continue;
            }
            // Kept outside the loop so the fallback can quote it. If attempt 1 is rejected and the
            // later calls throw, the errors quoted are those of attempt 1.
            last = report;
            edl->validation = models::Validation{.passed = report->passed(),
                                                 .attempts = k,
                                                 .errors = texts(report->errors()),
                                                 .warnings = texts(report->warnings())};
            if (report->passed()) {
                say::emit(log, "    ✓ 第 " + std::to_string(k) + " 次通过校验（自动修正 " +
                                   std::to_string(report->fixes().size()) + " 处，警告 " +
                                   std::to_string(report->warnings().size()) + " 条）");
                return {std::move(*edl), std::move(*report)};
            }
            ++rejected;
            if (report->hard_violation()) {
                std::vector<std::string> hard;
                for (const auto& i : report->errors())
                    if (std::find(validate::HARD_RULES.begin(), validate::HARD_RULES.end(), i.rule) !=
                        validate::HARD_RULES.end())
                        hard.push_back(i.text());
                say::emit(log, "    ✗ 踩到硬红线，不重试：" + validate::detail::name_list(hard));
                hard_stop = true;
                break;
            }
            say::emit(log, "    ✗ 第 " + std::to_string(k) + " 次未通过（" + std::to_string(report->errors().size()) +
                               " 个错误），回灌重试");
            // Replaces the earlier feedback, so the next attempt hears only about the latest cut.
            feedback = report->feedback();
        }
    }

    const std::vector<std::string> model_errors = last ? texts(last->errors()) : std::vector<std::string>{};
    std::string line = "    → 降级保守剪法";
    if (!model_errors.empty()) line += "（模型最后一次失败：" + model_errors.front() + "）";
    say::emit(log, line);

    // Say why the cut is model-free.
    std::string reason = FALLBACK_REASON;
    // The order of these tests matters: a hard stop is also a rejection, so it must be tested
    // before the counters. If none applies, each attempt was validated and rejected, and
    // FALLBACK_REASON stands.
    if (!client)
        reason = "保守剪法：没有接模型，按模板均分可用镜头";
    else if (hard_stop)
        reason = "保守剪法：模型版踩到硬红线，按模板均分可用镜头";
    else if (rejected == 0)
        reason = "保守剪法：模型三次调用失败，按模板均分可用镜头";
    else if (call_failures > 0)
        reason = "保守剪法：模型三次都没给出合格版本，按模板均分可用镜头";

    models::EDL edl = conservative_edl(manifest, variant, brief, reason);
    validate::Report report = validate::validate(edl, manifest, options);
    // This record replaces the whole validation of the EDL, including the degraded mark set by
    // conservative_edl, so the mark is set again here.
    models::Validation record{.passed = report.passed(),
                              .attempts = MAX_ATTEMPTS,
                              .errors = texts(report.errors()),
                              .warnings = texts(report.warnings()),
                              .degraded = true};
    // The model's errors go in as warnings because passed and errors describe the cut returned,
    // not the rejected one.
    for (const auto& e : model_errors) record.warnings.push_back("模型版被拒：" + e);
    edl.validation = std::move(record);
    return {std::move(edl), std::move(report)};
}

}  // namespace plinvar::compose
