#pragma once
// The judges of a rendered video (technical score, compliance flags and the
// model's advertising review), the QC gate that combines them, and the
// reshoot record with its advice text.
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compose/compose_audit.hpp"
#include "core/json.hpp"
#include "core/say.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/market.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::ark {
class ArkClient;
}

namespace plinvar::deliver {

namespace fs = std::filesystem;

// ---- media, audits and clock, replaceable in tests ----

struct Tools {
    std::function<ffmpeg::Probe(const fs::path&)> probe;
    std::function<ffmpeg::Measurements(const fs::path&, double, double)> measure_segment;
    std::function<std::optional<double>(const fs::path&)> loudness;
    std::function<std::optional<double>(const fs::path&)> video_duration;
    std::function<std::vector<fs::path>(const fs::path&, const std::vector<double>&, const fs::path&,
                                        const std::string&, int)>
        extract_frames;
    std::function<std::vector<compose::AuditProblem>(const models::EDL&)> audit_captions;
    std::function<std::vector<compose::AuditProblem>(const models::EDL&)> audit_pace;
    std::function<std::chrono::year_month_day()> today;  // the local date
    // Threads for the independent passes of one video (0: one per pass,
    // 1: one after the other). Results and lines are the same either way.
    std::size_t workers = 0;
};

// The media layer, the compose audits and the local clock.
const Tools& real_tools();

// True when the id may stand in a file name: ASCII letters, digits, "_", "-".
bool is_file_id(std::string_view id);

// ---- technical score ----

using TechScore = std::pair<double, std::vector<std::string>>;  // (0..10, flags)

// The probe of one video, shared by the judges: the record, or the message of
// the FfmpegError that the probe raised (other errors pass through).
struct [[nodiscard]] Probed {
    std::optional<ffmpeg::Probe> probe;
    std::string error;
};
Probed probe_video(const std::string& video_path, const Tools& tools = real_tools());

// Measures the video and audits the EDL's captions and pace. Never raises for
// a probe or audit failure; a measuring pass that decodes no picture gives
// UNMEASURED_FLAG and its deduction, one that times out twice NOT_MEASURED_FLAG.
TechScore tech_score(const std::string& video_path, const models::EDL& edl, const Tools& tools = real_tools());
// The same on a probe already made.
TechScore tech_score(const Probed& probed, const std::string& video_path, const models::EDL& edl,
                     const Tools& tools = real_tools());

inline constexpr std::string_view UNMEASURED_FLAG = "画面测不出任何数据 —— 成片可能是坏的";
inline constexpr double UNMEASURED_DEDUCTION = 5.0;  // of 10: a picture with no data fails the gate
// The measuring pass timed out twice: no verdict on the picture, no deduction.
inline constexpr std::string_view NOT_MEASURED_FLAG = "画面没测成（测量两次都超时）—— 不算坏片，不扣分";

// ---- compliance check ----

struct PatternRow {
    std::string_view pattern;
    std::string_view reason;
};
// English wording rules for every market but the domestic one (searched on
// lower-cased caption text).
extern const std::array<PatternRow, 7> ABSOLUTE_PATTERNS;
extern const std::array<PatternRow, 6> HEALTH_PATTERNS;

// Compliance flags ({level, rule, detail, fix}) of an EDL's captions, shots
// and music; changes nothing.
std::vector<json::Value> compliance_check(const models::EDL& edl, const models::ShotManifest& manifest);
// The picture screen and the music check alone.
std::vector<json::Value> _shot_level_flags(const models::EDL& edl, const models::ShotManifest& manifest);
// The screened text: every caption's text, plus its voice text when that differs.
std::string _all_text(const models::EDL& edl);

// ---- advertising review ----

extern const std::string AD_QC_SYS;
extern const std::string AD_QC_SCHEMA;
// Where the review's stills are taken, as fractions of the video's length.
inline constexpr std::array<double, 5> STILL_POSITIONS{0.03, 0.2, 0.45, 0.7, 0.95};
inline constexpr int STILL_WIDTH = 512;        // pixels: enough to judge, cheap to send
inline constexpr int REVIEW_MAX_TOKENS = 800;  // the answer form is short

struct ScoreKey {
    std::string_view key;
    double weight;
};
// The review's scores (0-10) and their weights in its score; they sum to 1.
inline constexpr std::array<ScoreKey, 5> SCORE_WEIGHTS{{
    {"hook_strength", 0.35},
    {"narrative_coherence", 0.15},
    {"selling_point_clarity", 0.2},
    {"cta_clarity", 0.1},
    {"feels_like_an_ad", 0.2},
}};
inline constexpr const char* NO_MODEL_NOTE = "--no-model，跳过广告质量打分";

using Review = std::pair<std::optional<double>, json::Value>;  // (score, detail map)

// The system prompt for this EDL on the given date.
std::string _qc_sys(const models::EDL& edl, std::chrono::year_month_day today);
// The user message: the answer format, the caption lines, one image per still.
json::Value _qc_user(const models::EDL& edl, const std::vector<fs::path>& stills);
// The no-call-to-action rule and the weighted score of one answer. Throws
// std::runtime_error for an answer that is not an object or a score that is
// not a number.
Review _score_answer(json::Value answer, const models::EDL& edl);

// The model's review of one video from five stills and its caption text.
// Failures of the model call, odd answers and failed still extraction give
// (none, {"error": message}); an unprobeable video gives (none, {}).
Review ad_quality_score(ark::ArkClient* client, const std::string& video_path, const models::EDL& edl,
                        const fs::path& work_dir, const Tools& tools = real_tools());
// The same on a probe already made.
Review ad_quality_score(ark::ArkClient* client, const Probed& probed, const std::string& video_path,
                        const models::EDL& edl, const fs::path& work_dir, const Tools& tools = real_tools());

// ---- QC gate ----

// Lowest technical and overall scores (of 10) that pass the gate.
inline constexpr double TECH_PASS = 6.0;
inline constexpr double OVERALL_PASS = 6.0;

// Scores, checks and reviews the video, fills edl.qc and logs the verdict
// line (and the reason when not delivered). enforce false skips the review
// and delivers whatever the scores. Returns edl.
models::EDL& qc_gate(ark::ArkClient* client, const std::string& video_path, models::EDL& edl,
                     const models::ShotManifest& manifest, const fs::path& work_dir,
                     const say::Log& log = say::print_line, bool enforce = true, const Tools& tools = real_tools());

// ---- reshoot list and its advice text ----

struct RoleGap {
    std::string_view role;
    std::string_view title;
    std::string_view how_to_fix;
};
// One row per ad role that can run short (broll never does), in order.
extern const std::array<RoleGap, 5> ROLE_GAPS;

// The reshoot record of a batch: summary, dropped_templates, items (gaps
// found), copy_fixes (one per detail), never_used, template_match.
// dropped_templates is a list of maps with "name"; copy_fixes, never_used and
// template_match are lists or null. Raises for a dropped template without a
// name (read only when a role runs short) and a copy fix without a detail.
//
// The summary also carries what the counts rest on: "scrapped_by_reason"
// (defect word -> scrapped shots carrying it, by word; "other" for shots
// scrapped without a word) and, from `material` ({"files": material files
// after own-output rejection, "unreadable": names of the files that gave no
// picture, "sound_only" (optional): those holding sound and no picture,
// "incomplete": those whose pictures stop short, "joined": those holding
// later recordings left unused, with their seconds}; null: not known),
// "files", "files_read", "unreadable_files", "incomplete_files" and
// "joined_files", and "sound_only_files" when there are any; and
// "damaged_files", the sources of damaged shots, when there are any.
// `blocking_fixes` ({detail, fix} of blocking picture or music flags of the
// delivered videos, null for none) is merged by detail like copy_fixes and
// kept under "blocking_fixes".
json::Value reshoot_list(const models::ShotManifest& manifest, const json::Value& dropped_templates, long long planned,
                         long long delivered, const json::Value& copy_fixes = nullptr,
                         const json::Value& never_used = nullptr, const json::Value& template_match = nullptr,
                         std::string_view market_mode = market::CN, const json::Value& material = nullptr,
                         const json::Value& blocking_fixes = nullptr);

// The record as Chinese advice, lines joined by "\n", no line feed at the
// end. Raises for a record that lacks what a block needs.
std::string render_reshoot_text(const json::Value& data);

}  // namespace plinvar::deliver
