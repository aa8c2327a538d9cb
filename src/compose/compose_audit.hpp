#pragma once
// Caption and pace audits of a finished cut: findings, never repairs.
#include <string>
#include <vector>

#include "core/say.hpp"
#include "model/models_edl.hpp"

namespace plinvar::compose {

// ---- caption and pace audits ----

// One finding of an audit; each kind is reported once per audit.
struct AuditProblem {
    std::string code;
    std::string detail;
    double weight = 0.0;
    bool operator==(const AuditProblem&) const = default;
};

inline constexpr double AUDIT_MIN_ON_SCREEN = 1.2;  // seconds a caption needs to be read
inline constexpr double AUDIT_MAX_DRIFT = 0.6;      // caption start vs its voice line start
inline constexpr double AUDIT_MIN_COVERAGE = 0.55;  // shown characters over voiced characters
inline constexpr double PACE_OK_ZH_LOW = 3.2;       // comfortable Chinese narration, chars/s
inline constexpr double PACE_OK_ZH_HIGH = 5.6;      // and its upper end
inline constexpr double PACE_MIN_BREATH = 0.3;      // shortest pause that lets a listener breathe

// Only reads the EDL. Throws on a non-finite time.
std::vector<AuditProblem> audit_captions(const models::EDL& edl);
std::vector<AuditProblem> audit_pace(const models::EDL& edl);
// One warning line per problem; a failing audit logs one line and gives nothing.
std::vector<AuditProblem> log_caption_audit(const models::EDL& edl, const say::Log& log = {});
std::vector<AuditProblem> log_pace_audit(const models::EDL& edl, const say::Log& log = {});

}  // namespace plinvar::compose
