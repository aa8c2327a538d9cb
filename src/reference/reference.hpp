#pragma once
// Reference-ad analysis: a finished ad made by somebody else reduced to its
// structure (aspect, stable cuts, transitions, pace, beat roles), its spoken
// script shaped into timed lines, rewritten for the user's product, the facts
// each line needs, conversion into a clone template and the footage match.
//
// Every operation runs on its caller's thread and keeps no state; the only
// thing shared between calls is the frame folder `ref_frames`.
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/say.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"

namespace plinvar::ark {
class ArkClient;
}
namespace plinvar::models {
struct ShotManifest;
struct ProductProfile;
}  // namespace plinvar::models

namespace plinvar::reference {

namespace fs = std::filesystem;

// ---- tables ----

inline constexpr std::string_view REF_PREFIX = "ref_";
// The sensitivity callers pass; the cuts come from the ladder below whatever it is.
inline constexpr double DEFAULT_SENSITIVITY = 0.1;
inline constexpr double MIN_REAL_SHOT = 0.5;  // seconds; a shorter span joins the shot before it
// Scene-detector thresholds, one pass each; the cut list most of them agree on wins.
inline constexpr std::array<double, 5> SENSITIVITY_LADDER{0.2, 0.12, 0.08, 0.05, 0.03};
// A transition is read from the frames this many seconds either side of a cut:
// frame changes above TRANSITION_SPIKE times their median mark it; a spike
// over at most CUT_MAX_SPAN frames is a cut, a longer one a dissolve, and one
// whose darkest frame's mean luma is under FADE_LUMA a fade.
inline constexpr double TRANSITION_WINDOW = 0.35;
inline constexpr double TRANSITION_SPIKE = 4.0;
inline constexpr int CUT_MAX_SPAN = 2;
inline constexpr double FADE_LUMA = 18.0;
inline constexpr std::string_view SENTENCE_END = "。！？!?；;…";
// A rewritten line may be this share shorter or longer than its reference line.
inline constexpr double CHARS_TOLERANCE = 0.22;
inline constexpr double MAX_ECHO = 0.3;  // largest share of a rewrite taken over from the reference line

struct AspectRow {
    std::string_view aspect;
    std::vector<std::string_view> platforms;
};
// Aspect -> the platforms it fits, in table order.
const std::vector<AspectRow>& ASPECT_PLATFORMS();
// The row of an aspect as texts; empty for an aspect not in the table.
std::vector<std::string> platforms_for(std::string_view aspect);

extern const std::string BEAT_SYS;
extern const std::string BEAT_SCHEMA;
extern const std::string REWRITE_SYS;
extern const std::string REWRITE_SCHEMA;
extern const std::string FACTS_SYS;
extern const std::string FACTS_SCHEMA;

// ---- media seams (tests replace them; the defaults run ffmpeg) ----

// One detector pass: the cut list at a threshold; raises when the pass failed.
using SceneDetector = std::function<std::vector<double>(const std::string& path, double threshold)>;
// The transition kind at one cut time.
using TransitionClassifier = std::function<std::string(const std::string& path, double at)>;
using Prober = std::function<ffmpeg::Probe(const fs::path& path)>;

struct Tools {
    SceneDetector detect;           // default: ffmpeg::detect_scenes_checked
    TransitionClassifier classify;  // default: classify_transition
    Prober probe;                   // default: ffmpeg::probe
    std::size_t workers = 0;        // pool size for per-cut and per-frame work (0: cores)
};

// ---- cuts, aspect, pace, slug ----

// Runs the detector at every threshold of the ladder (in parallel), votes on
// the number of cuts and returns (cut list of the most sensitive agreeing run,
// confidence). Failed passes leave the vote; none left gives ({}, 0.0).
std::pair<std::vector<double>, double> detect_scenes_stable(const fs::path& path, const say::Log& log = say::print_line,
                                                            const Tools& tools = {});
std::string _aspect_of(int w, int h);
std::string _pace_of(const std::vector<double>& durs);
std::string _slug(std::string_view text);

// ---- transitions ----

// The rule over one measured stretch of (luma change, mean luma) per frame.
std::string classify_profile(const std::vector<std::pair<double, double>>& pr);
// Measures 0.7 s around `at` and classifies it: "cut", "fade" or "dissolve".
std::string classify_transition(const std::string& path, double at);

// ---- labelling and extraction ----

struct Labels {
    json::Value meta;                        // hook_type, pace, one_line, industry_guess, ...
    std::map<long long, json::Value> roles;  // shot index -> the model's beat object
};
// Asks the vision model for the role of every shot. Raises ArkError and the
// frame tool's run errors; a malformed reply never raises.
Labels _label_roles(ark::ArkClient& client, const fs::path& path, const std::vector<std::pair<double, double>>& segs,
                    const fs::path& work_dir, const say::Log& log = say::print_line, const Tools& tools = {});

// Folder and file prefix of a video's stills: keyed by its content id and the
// frame times, so a changed video or moved cuts never reuse a stale still.
fs::path frame_dir(const fs::path& video, const fs::path& work_dir);

json::Value extract(const fs::path& path, ark::ArkClient* client = nullptr, const fs::path& work_dir = ".",
                    double sensitivity = DEFAULT_SENSITIVITY, const say::Log& log = say::print_line,
                    const Tools& tools = {});

// ---- script ----

// Letters (L*) and characters with a numeric value (Nd, Nl, No), in code points.
int letter_digit_count(std::string_view text);
json::Value script_shape(const json::Value& words);

// [low, high] length window of a reference line with `chars` letters and digits.
std::pair<long long, long long> chars_window(long long chars);
double echo_ratio(std::string_view new_text, std::string_view ref_text);
json::Value rewrite_script(ark::ArkClient& client, const json::Value& shape, const models::ProductProfile& profile,
                           std::string_view market_mode = "cn", const say::Log& log = say::print_line);
json::Value required_facts(ark::ArkClient* client, const json::Value& shape, const say::Log& log = say::print_line);

// ---- template and match ----

json::Value to_template(const json::Value& ref);
json::Value match_report(const json::Value& ref, const models::ShotManifest& manifest);

// Text form of a model value the way it is shown in lines and needs: texts
// as they are, whole numbers without a point, reals in shortest form.
std::string text_of(const json::Value& v);

// Lenient readers for model replies, shared by extraction and rewriting:
// an index given as integer, real or text; a field that is absent, null or text.
namespace detail {
std::optional<long long> read_index(const json::Value& v);
bool text_or_none(const json::Value& obj, const char* key);
}  // namespace detail

}  // namespace plinvar::reference
