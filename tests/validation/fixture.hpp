#pragma once
// A small manifest and a clean four-clip EDL on it, to be bent by each test.
#include <set>
#include <string>
#include <vector>

#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "validation/validate.hpp"

namespace plinvar::validate::testing {

// S001..S006 on a.mp4, five seconds each (S001 0-5, S002 5-10, ...), all
// usable, showing the product.
inline models::ShotManifest manifest() {
    std::vector<models::Shot> shots;
    for (int i = 0; i < 6; ++i) {
        models::Shot s("S00" + std::to_string(i + 1), "a.mp4", 5.0 * i, 5.0 * i + 5.0);
        s.has_product = true;
        s.caption = "shot " + std::to_string(i + 1);
        shots.push_back(s);
    }
    return models::ShotManifest("p", shots);
}

// Clip `index` on shot S00(shot), 3 s from 0.5 s into the shot, placed at `start`.
inline models::Clip clip(int index, std::string role, int shot, double start) {
    double base = 5.0 * (shot - 1);
    return models::Clip(index, std::move(role), "S00" + std::to_string(shot), "a.mp4", base + 0.5, base + 3.5, start);
}

// hook, benefit, proof, cta on S001..S004, end to end, 12 s against a 12 s target.
inline models::EDL edl() {
    models::EDL e("p", "V001", "problem_solution");
    e.output.target_duration = 12.0;
    e.timeline = {clip(0, "hook", 1, 0.0), clip(1, "benefit", 2, 3.0), clip(2, "proof", 3, 6.0),
                  clip(3, "cta", 4, 9.0)};
    return e;
}

// Text forms of the findings of one rule (all rules when rule is 0).
inline std::vector<std::string> texts(const Report& rep, int rule = 0) {
    std::vector<std::string> out;
    for (const auto& i : rep.issues)
        if (rule == 0 || i.rule == rule) out.push_back(i.text());
    return out;
}

// Text forms of the findings of the given rules.
inline std::vector<std::string> of_rules(const Report& rep, const std::set<int>& rules) {
    std::vector<std::string> out;
    for (const auto& i : rep.issues)
        if (rules.count(i.rule)) out.push_back(i.text());
    return out;
}

}  // namespace plinvar::validate::testing
