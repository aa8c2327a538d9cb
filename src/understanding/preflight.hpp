#pragma once
// The material check before a run, without any model: own renders dropped,
// shots measured, usable shots and seconds counted, the realistic number of
// distinct ads, blockers, warnings and the templates the material cannot fill;
// and the advice for a wanted number of ads.
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/say.hpp"
#include "model/models_shots.hpp"
#include "understanding/understand.hpp"

namespace plinvar::preflight {

inline constexpr int MIN_SHOTS_PER_AD = 4;
inline constexpr int DISTINCT_SHOTS_BETWEEN_ADS = 2;
inline constexpr const char* CAVEAT = "这只数了镜头，看不出内容跟产品配不配 —— 混进无关素材的话，实际能出的比这少。";

// Defect or scrap-reason word -> the label shown to the user, in the
// preflight and the reshoot list alike; the word itself when absent.
std::string cn_label(const std::string& defect);

// The files that gave no picture, in file order. `sound_only`: skipped files
// (in `files`, absent from the source map) that `probe` finds holding sound
// and no picture stream, by file name. `unreadable`: the other skipped files,
// by file name, and mapped files none of whose shots was measured (every one
// lost, or none left at all), by label.
struct Unread {
    std::vector<std::string> unreadable, sound_only;
};
Unread unread_files(const std::vector<std::string>& files, const understand::SourceMap& source_map,
                    const std::vector<models::Shot>& shots,
                    const std::function<ffmpeg::Probe(const std::filesystem::path&)>& probe);
// Said after the names of files that hold only sound.
inline constexpr const char* SOUND_ONLY_HINT = "素材要视频或图片";

// Files cut off while copying, or with a gap in a recording: some of their
// shots have pictures and some have none. Each as its label and the seconds
// without pictures ("clip.mp4（3.6s 没有画面）"), in map order.
std::vector<std::string> incomplete_files(const understand::SourceMap& source_map,
                                          const std::vector<models::Shot>& shots);

// Files that hold later recordings left unused, each with what is left out
// (ffmpeg::joined_entry), in map order; probed with `probe` (cached), a file
// that cannot be probed left out.
std::vector<std::string> joined_files(const understand::SourceMap& source_map,
                                      const std::function<ffmpeg::Probe(const std::filesystem::path&)>& probe);

// The preflight result (thirteen keys, or the six-key fatal form).
json::Value preflight(const std::vector<std::string>& files, const std::filesystem::path& work_dir,
                      const say::Log& log = {}, const understand::Tools& tools = understand::real_tools());

// {"level", "headline", "detail", "suggest"} for `wanted` ads.
json::Value advice(const json::Value& pf, long long wanted);

}  // namespace plinvar::preflight
