#pragma once
// Footage understanding: material files become measured shots (no model), the
// vision model screens and labels the survivors, rules complete the ad roles,
// near-duplicates are linked and shot_manifest.json is written.
//
// Every media call goes through a `Tools` record so tests can stand in for
// ffmpeg; independent media runs (one per file, shot or frame set) go through
// the bounded pool and come back in their original order, so a parallel run
// logs and returns exactly what a one-at-a-time run would.
#include <cstddef>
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
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_scan.hpp"
#include "model/models_shots.hpp"

namespace plinvar::ark {
class ArkClient;
}

namespace plinvar::understand {

namespace fs = std::filesystem;
using models::Shot;
using Segment = std::pair<double, double>;
// Source label -> absolute path (links followed), in processing order.
using SourceMap = std::vector<std::pair<std::string, std::string>>;

// ---- constants ----

// A shot's measured defects: shorter than MIN_DURATION seconds, softer than
// MIN_SHARPNESS (0-1), more than the given share black or frozen, shakier
// than SHAKE_LIMIT (0-1). Its sound is usable below SILENCE_LIMIT silence.
inline constexpr double MIN_DURATION = 0.5;
inline constexpr double MIN_SHARPNESS = 0.2;
inline constexpr double MAX_BLACK_RATIO = 0.5;
inline constexpr double MAX_FREEZE_RATIO = 0.6;
inline constexpr double SHAKE_LIMIT = 0.75;
inline constexpr double SILENCE_LIMIT = 0.85;
// A span longer than LONG_TAKE_SECONDS is cut into pieces of about
// SUB_SHOT_SECONDS, none shorter than MIN_SUB_SHOT.
inline constexpr double LONG_TAKE_SECONDS = 5.0;
inline constexpr double SUB_SHOT_SECONDS = 3.5;
inline constexpr double MIN_SUB_SHOT = 1.8;

inline constexpr int BATCH_SIZE = 6;  // shots whose pictures go to the model in one request
// A shot at least this sharp and at most this shaky (and not black or
// frozen) measures clean: the model's veto of it is overruled.
inline constexpr double CLEAN_SHARPNESS = 0.3;
inline constexpr double CLEAN_SHAKE = 0.45;
inline constexpr std::string_view MODEL_ONLY_DEFECTS[] = {"blooper", "bystander"};
// The defect of a span whose measuring run decoded no frame.
inline constexpr std::string_view UNMEASURED = "unmeasured";
// The defect of a span whose pictures the decoder reported errors in.
inline constexpr std::string_view DAMAGED = "damaged";
// The files whose shots are damaged, each with its count, in shot order
// ("broken.ts 3 个、b.mts 1 个"); "" for none.
std::string damaged_files_text(const std::vector<Shot>& shots);
// What a file the prober cannot read at all is, and what to do about it.
inline constexpr std::string_view UNREADABLE_HINT = "文件坏了或没传完，换原片再放进来";

extern const std::string COARSE_SYS;
extern const std::string COARSE_SCHEMA;
extern const std::string FINE_SYS;
extern const std::string FINE_SCHEMA;

// ---- media tools ----

struct Tools {
    std::function<ffmpeg::Probe(const fs::path&)> probe;
    // Scene spans of a video (path, duration, worker budget for this file).
    std::function<std::vector<Segment>(const fs::path&, double, std::size_t)> split_scenes;
    std::function<ffmpeg::Measurements(const fs::path&, double, double)> measure_segment;
    std::function<std::optional<double>(const fs::path&, double, double)> sharpest_region;
    std::function<std::vector<fs::path>(const fs::path&, const std::vector<double>&, const fs::path&,
                                        const std::string&, int)>
        extract_frames;
    // The container's comment tag as ffprobe prints it; nothing when the probe fails.
    std::function<std::optional<std::string>(const fs::path&)> comment;
    // One decode of a whole video that the scene cuts and the shots' measures
    // are read from; nothing (or no function) means detecting and measuring
    // by the functions above.
    std::function<std::optional<ffmpeg::FrameScan>(const fs::path&, const ffmpeg::Probe&)> scan_frames;
    // Parallel media runs: 0 means the default (see workers()).
    std::size_t workers = 0;
};
// The real ffmpeg layer.
const Tools& real_tools();
// The worker count for media runs: the tools' own count, else the number of
// cores, lowered (never raised) by ZORV_ANALYSIS_WORKERS; at least 1.
std::size_t workers(const Tools& tools);

// A frame-file prefix: shot id, the layer's tag ("c", "f", "k") and a short
// fingerprint of the source file (path, size, modification time) and the
// shot's times, so frames are reused only for the same footage at the same time.
std::string frame_prefix(const Shot& s, const std::string& source_path, std::string_view tag);

// ---- measured shots ----

// A file that cannot be probed or measured is skipped with a warning line and
// takes no shot number; the others go on.
struct RawShots {
    std::vector<Shot> shots;
    SourceMap source_map;
};
// With `resume`, each file's analysis is kept in work_dir/analysis as soon as
// it is finished, and a later call reuses what it finds there for the same
// version of a file (a line names those files): a run stopped half-way
// measures only the rest, and gives the shots an unstopped run gives.
RawShots build_raw_shots(const std::vector<std::string>& files, const fs::path& work_dir, const say::Log& log = {},
                         const Tools& tools = real_tools(), bool resume = false);
std::vector<Segment> split_long_takes(const std::vector<Segment>& segs);
// The media layer's shot spans of a video with its default detection
// settings, the scene detector run over several stretches at once. The
// detector scores a frame from it and the two frames before, so each stretch
// starts a second early and keeps only the cuts in its own part: the cuts
// are those of one run over the whole file.
std::vector<Segment> split_scenes(const fs::path& src, double duration, std::size_t workers,
                                  double stretch_seconds = 10.0);
// The same spans from a whole-file scan.
std::vector<Segment> scene_spans(const ffmpeg::FrameScan& scan, double duration);
// The unique display label of `p` against the labels given so far.
std::string _label_for(const std::string& p, const SourceMap& taken);
// The path a label stands for; nothing when the map has no such label.
std::optional<std::string> source_path(const SourceMap& map, const std::string& label);
// The path a source map holds for `file`: its real absolute path, or the path
// as given while child tools read it through a pinned descriptor (resolving
// the name again could lead elsewhere by then).
std::string source_path_of(const std::string& file);

// The material files without the system's own finished videos.
std::vector<std::string> reject_own_output(const std::vector<std::string>& files, const say::Log& log = {},
                                           const Tools& tools = real_tools());
// The comment tag read through ffprobe (absolute path, 60 s), nothing on any failure.
std::optional<std::string> probe_comment(const fs::path& path);

// ---- model layers ----

bool _measures_clean(const Shot& s);
bool _honor_model_veto(const Shot& s, const std::string& reason = "", const say::Log& log = {});
template <class T>
std::vector<std::vector<T>> _chunks(const std::vector<T>& seq, std::size_t n) {
    std::vector<std::vector<T>> out;
    for (std::size_t i = 0; i < seq.size(); i += n)
        out.emplace_back(seq.begin() + static_cast<std::ptrdiff_t>(i),
                         seq.begin() + static_cast<std::ptrdiff_t>(std::min(seq.size(), i + n)));
    return out;
}

void coarse_filter(ark::ArkClient& client, std::vector<Shot>& shots, const SourceMap& source_map,
                   const fs::path& frames_dir, const say::Log& log = {}, const Tools& tools = real_tools());
void fine_label(ark::ArkClient& client, std::vector<Shot>& shots, const SourceMap& source_map,
                const fs::path& frames_dir, const say::Log& log = {}, const Tools& tools = real_tools());

// Why a fine-labelling entry cannot be taken ("" when it can): values of a
// shape no rule can store.
std::string _fine_entry_problem(const json::Value& r);
// Writes one checked entry into the shot; null or {} changes nothing.
void _apply_fine(Shot& s, const json::Value& r);
// The value when it is exactly one of `allowed` (a text), else nothing.
template <class List>
std::optional<std::string> _enum(const json::Value& v, const List& allowed) {
    if (!v.is_string()) return std::nullopt;
    for (std::string_view a : allowed)
        if (v.get_ref<const std::string&>() == a) return std::string(a);
    return std::nullopt;
}
// Finite numbers, flags (1/0) and decimal texts, to 3 decimals.
std::optional<double> _num(const json::Value& v);

// ---- roles, hooks, similarity ----

std::vector<std::string> _fallback_roles(const Shot& s);
void augment_roles(Shot& s);
void ensure_hook_candidates(std::vector<Shot>& shots, int top_n = 3);
void assign_heuristic_roles(std::vector<Shot>& shots);
void mark_similar(std::vector<Shot>& shots);

// ---- the stage ----

struct Result {
    models::ShotManifest manifest;
    SourceMap source_map;
};
// With skip_model false and no client a default client is made. Throws
// std::invalid_argument when no material is left after the own-output check.
Result understand(const std::string& project_id, const std::vector<std::string>& files, const fs::path& work_dir,
                  ark::ArkClient* client = nullptr, bool skip_model = false, const say::Log& log = {},
                  const Tools& tools = real_tools());

}  // namespace plinvar::understand
