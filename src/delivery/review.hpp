#pragma once
// The shot review: a stored shot manifest as a fixed-width console table
// with a coverage summary, a check list for the person comparing it with the
// footage, and on request one small check frame per shot.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/say.hpp"
#include "model/models_shots.hpp"

namespace plinvar::review {

namespace fs = std::filesystem;
using models::ShotManifest;

// Short Chinese labels of the closed vocabularies.
inline constexpr std::pair<std::string_view, std::string_view> SIZE_CN[] = {
    {"extreme_wide", "大远"}, {"wide", "远景"}, {"medium", "中景"}, {"close_up", "特写"}, {"extreme_close_up", "大特"},
};
inline constexpr std::pair<std::string_view, std::string_view> MOVE_CN[] = {
    {"static", "固定"}, {"pan", "横摇"},      {"tilt", "竖摇"},     {"push", "推"},
    {"pull", "拉"},     {"handheld", "手持"}, {"gimbal", "稳定器"}, {"unknown", "?"},
};
// In this order: also the order of the coverage line.
inline constexpr std::pair<std::string_view, std::string_view> ROLE_CN[] = {
    {"hook", "钩"}, {"pain", "痛"}, {"benefit", "益"}, {"proof", "证"}, {"cta", "召"}, {"broll", "空"},
};

// The table, a line per shot, and its summary; no line feed after the last line.
std::string render_table(const ShotManifest& m);
// The fixed check list; begins and ends with a line feed.
std::string checklist(const ShotManifest& m);

// Makes the check frames of one source: ffmpeg::extract_frames's shape.
using FrameMaker = std::function<std::vector<fs::path>(const fs::path& src, const std::vector<double>& times,
                                                       const fs::path& out_dir, const std::string& prefix, int width)>;

struct Io {
    say::Log out;       // empty: the console printer
    FrameMaker frames;  // empty: ffmpeg::extract_frames
};

// True when a shot id can name a file: letters, digits, "_" and "-" only.
bool safe_shot_id(std::string_view id);

// Prints the table and the check list of the manifest file; with
// `contact_sheet` also writes `review/<shot_id>_00.jpg` beside the manifest
// (200 px wide, at each shot's midpoint) for every shot whose source the map
// names: `source_map` when given and not empty, else source_map.json beside
// the manifest. Only absolute paths of existing regular files are used; a
// frame older than the manifest is made again. Returns 0; reading and parsing
// errors and the media tool's own failures pass to the caller.
int main(const std::string& manifest_path, bool contact_sheet = false,
         const std::optional<std::string>& source_map = std::nullopt, const Io& io = {});

}  // namespace plinvar::review
