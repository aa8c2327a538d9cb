// Ad roles and hook candidates by rule, and links between near-duplicate shots.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "core/num.hpp"
#include "model/models_shots.hpp"
#include "understanding/understand.hpp"

namespace plinvar::understand {

namespace {

// Decides which ad roles each shot could play by fixed thresholds, and links shots that look
// alike. Roles are strings in ad_role_fit: assign_heuristic_roles fills lists that are still empty
// from timing and picture measures, while augment_roles adds to a list from face, product and
// framing. ensure_hook_candidates acts only when no usable shot carries "hook", so it belongs
// after the steps that give roles. A missing flag counts as false and a missing measure as zero.
bool is_true(const std::optional<bool>& f) { return f.value_or(false); }
bool size_is(const Shot& s, std::initializer_list<std::string_view> sizes) {
    if (!s.shot_size) return false;
    for (auto z : sizes)
        if (*s.shot_size == z) return true;
    return false;
}
bool close(const Shot& s) { return size_is(s, {"close_up", "extreme_close_up"}); }
bool mid(const Shot& s) { return size_is(s, {"medium", "wide"}); }

std::vector<std::string> sorted(const std::set<std::string>& roles) {
    return std::vector<std::string>(roles.begin(), roles.end());  // std::set orders by byte, as wanted
}

void add_unique(std::vector<std::string>& list, const std::string& id) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

}  // namespace

std::vector<std::string> _fallback_roles(const Shot& s) {
    std::vector<std::string> roles{"broll"};
    if (is_true(s.has_face)) roles.push_back("hook");
    if (close(s) && is_true(s.has_product)) roles.push_back("proof");
    if (mid(s) && is_true(s.has_product)) roles.push_back("benefit");
    return roles;
}

// Only adds roles, so those already there survive, and going through a set makes a second run
// harmless. A medium moving shot with a product gains benefit, broll and cta.
void augment_roles(Shot& s) {
    std::set<std::string> roles(s.ad_role_fit.begin(), s.ad_role_fit.end());
    if (is_true(s.has_product)) {
        if (mid(s) || s.is_still) roles.insert("cta");
        if (close(s) || s.is_still) roles.insert("proof");
        if (mid(s)) roles.insert("benefit");
    }
    if (is_true(s.has_face) && s.hook_score.value_or(0.0) >= 0.4) roles.insert("hook");
    // A sharp product close-up can open an ad without a face or a hook score.
    if (close(s) && is_true(s.has_product) && s.quality.sharpness.value_or(0.0) >= 0.55) roles.insert("hook");
    if (!s.is_still) roles.insert("broll");
    s.ad_role_fit = sorted(roles);
}

void ensure_hook_candidates(std::vector<Shot>& shots, int top_n) {
    std::vector<Shot*> pool;
    for (auto& s : shots)
        if (s.usable) pool.push_back(&s);
    if (pool.empty()) return;
    for (Shot* s : pool)
        if (std::find(s->ad_role_fit.begin(), s->ad_role_fit.end(), "hook") != s->ad_role_fit.end()) return;
    // Sharpness weighs less than the hook score: 0.4 with sharpness 0.5 ranks 0.55, ahead of 0.2
    // with sharpness 1.0 at 0.5.
    auto rank = [](const Shot* s) { return s->hook_score.value_or(0.0) + 0.3 * s->quality.sharpness.value_or(0.0); };
    // The pool holds pointers, so sorting it leaves the shots themselves in place; ties keep their
    // order.
    std::stable_sort(pool.begin(), pool.end(), [&](const Shot* a, const Shot* b) { return rank(a) > rank(b); });
    // A negative top_n is raised to zero before the cast, which would otherwise turn it into a
    // huge count.
    const std::size_t n = std::min(pool.size(), static_cast<std::size_t>(std::max(top_n, 0)));
    for (std::size_t i = 0; i < n; ++i) {
        std::set<std::string> roles(pool[i]->ad_role_fit.begin(), pool[i]->ad_role_fit.end());
        roles.insert("hook");
        pool[i]->ad_role_fit = sorted(roles);
    }
}

void assign_heuristic_roles(std::vector<Shot>& shots) {
    std::vector<std::string> order;  // sources in first-seen order
    std::map<std::string, std::vector<Shot*>> groups;
    for (auto& s : shots) {
        if (!groups.count(s.source)) order.push_back(s.source);
        groups[s.source].push_back(&s);
    }
    for (const auto& src : order) {
        auto& group = groups[src];
        std::stable_sort(group.begin(), group.end(), [](const Shot* a, const Shot* b) { return a->start < b->start; });
        for (std::size_t i = 0; i < group.size(); ++i) {
            Shot& s = *group[i];
            // A shot that already has roles is left alone but still holds its place when first and
            // last are worked out.
            if (!s.ad_role_fit.empty()) continue;
            if (s.is_still) {
                s.ad_role_fit = {"proof", "cta", "benefit", "broll"};
                s.hook_score = 0.15;
                continue;
            }
            const double motion = s.quality.shake.value_or(0.0);
            const double sharp = s.quality.sharpness.value_or(0.0);
            const double d = s.duration();
            const bool first = i == 0, last = i + 1 == group.size();
            std::vector<std::string> roles{"broll"};
            // A source's only shot is both first and last, so it gets hook and cta whatever its
            // measures.
            if (first || motion > 0.35) roles.push_back("hook");
            if (d >= 2.5) roles.push_back("benefit");
            if (sharp >= 0.5 && d <= 3.0) roles.push_back("proof");
            if (motion < 0.3 && d >= 1.5) roles.push_back("pain");
            if (last || d >= 3.0) roles.push_back("cta");
            s.ad_role_fit = std::move(roles);
            // Shake 0.4 and sharpness 0.5 give 0.3 + 0.2 + 0.1 = 0.6.
            s.hook_score = num::round_to(std::min(1.0, 0.3 + 0.5 * motion + 0.2 * sharp), 3);
        }
    }
}

void mark_similar(std::vector<Shot>& shots) {
    constexpr double window = 6.0;
    for (std::size_t i = 0; i < shots.size(); ++i) {
        for (std::size_t j = i + 1; j < shots.size(); ++j) {
            Shot& a = shots[i];
            Shot& b = shots[j];
            if (a.source != b.source) continue;
            // Skipped only when both distances exceed the window: 0–2 s and 7–9 s are 5 s apart
            // and stay, 9–11 s is 7 s away and goes.
            if (std::fabs(a.start - b.end) > window && std::fabs(b.start - a.end) > window) continue;
            if (!a.shot_size || a.shot_size->empty() || a.shot_size != b.shot_size) continue;
            bool shared = false;
            for (const auto& x : a.subject)
                if (std::find(b.subject.begin(), b.subject.end(), x) != b.subject.end()) shared = true;
            if (!shared) continue;
            // Each pair is visited once, so the link is written on both sides here.
            add_unique(a.similar_to, b.shot_id);
            add_unique(b.similar_to, a.shot_id);
        }
    }
}

}  // namespace plinvar::understand
