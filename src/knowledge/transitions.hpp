#pragma once
// Transition planner: chooses, by fixed rules and without a model, the
// transition into every beat of an ad script (kind and seconds).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace plinvar::transitions {

inline constexpr double STD = 0.4;             // seconds wanted for every soft kind but "fadeblack"
inline constexpr double SECTION = 0.55;        // seconds wanted for "fadeblack"
inline constexpr double MAX_FRAC = 0.33;       // at most this share of the shorter neighbouring beat
inline constexpr double NO_TRANS_BELOW = 1.0;  // a neighbouring beat shorter than this gets a cut
inline constexpr int SHOWY_BUDGET = 1;         // "circleopen" at most this often per plan
inline constexpr int MAX_SOFT_RUN = 2;         // non-cut transitions in a row at most

struct Transition {
    std::string kind;
    double seconds = 0.0;
    bool operator==(const Transition&) const = default;
};

// Fitted length of a transition between beats of prev_len and next_len
// seconds; 0.0 means no transition.
double fit_duration(double want, double prev_len, double next_len);

// Cue words in a shooting note or text (plain substring tests).
bool is_closeup(std::string_view t);
bool is_wide(std::string_view t);
bool is_list(std::string_view t);
bool is_reveal(std::string_view t);

// One transition per beat; entry i leads into beat i, entry 0 is always a cut.
// Beats are JSON objects read for `dur`, `section`, `group`, `shoot`, `text`.
// A beat that is not an object, or a `dur` that is not a number, throws
// std::invalid_argument. `log`, when given, receives one summary line.
std::vector<Transition> plan(const json::Value& beats, const std::function<void(const std::string&)>& log = {});

}  // namespace plinvar::transitions
