#pragma once
// What every part of the renderer shares: its settings, the text forms of
// numbers and paths in a filter graph, and the media an EDL may name.
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/models_edl.hpp"

namespace plinvar::render {

namespace fs = std::filesystem;
using models::Clip;
using models::EDL;

// ---- constants ----

inline constexpr int BLUR_RADIUS = 40;  // pixels of the blurred background behind a contained picture
// The background is blurred on a copy this many times smaller: the whole
// picture stays within SSIM 0.999 of a full-size blur at a fraction of its cost.
inline constexpr int BLUR_REDUCTION = 4;
// A still that a fill would crop by more than this share is shown whole.
inline constexpr double STILL_CONTAIN_LOSS = 0.55;
inline constexpr double DOC_CAPTION_BAND = 0.2;   // share of the height a document leaves free for captions
inline constexpr double KEN_BURNS_RATE = 0.0009;  // zoom added per picture of a still
inline constexpr double KEN_BURNS_MAX = 1.12;     // and the farthest it goes
struct KenMove {
    std::string_view id;
    std::string_view label;
};
inline constexpr std::array<KenMove, 6> KEN_MOVES{{
    {"in_center", "推近·居中"},
    {"out_center", "拉远·居中"},
    {"in_left", "推近·左移"},
    {"in_right", "推近·右移"},
    {"in_up", "推近·上移"},
    {"in_down", "推近·下移"},
}};
inline constexpr double TARGET_LUFS = -14.0;     // loudness of the finished mix
inline constexpr double VO_TARGET_LUFS = -16.0;  // of the voice before it is mixed
inline constexpr int MIN_XFADE_FRAMES = 2;       // a shorter blend is lengthened to this
inline const std::set<std::string> STILL_OVERLAY_EXT{".jpeg", ".jpg", ".png", ".webp", ".bmp"};
inline constexpr double CENSOR_PAD = 0.45;  // a blurred box grows by this share of its size on each side

// Free room a render needs per second of video at 1080x1920 (scaled by the
// picture's area), and a floor: a 28 s video took 86 MB of segments and mixes
// in its work folder and 20 MB in its output folder.
inline constexpr double WORK_MB_PER_SECOND = 4.0, OUTPUT_MB_PER_SECOND = 1.0, ROOM_FLOOR_MB = 16.0;

// The calls' own figures in seconds (proc::Options::timeout): a step is ended
// when it stands still for this long, or runs far past it.
inline constexpr double CLIP_TIMEOUT = 900;
inline constexpr double STILL_TIMEOUT = 600;
inline constexpr double STAB_TIMEOUT = 600;
inline constexpr double COMPOSITE_TIMEOUT = 1800;

// How every failure of the final composite begins.
inline constexpr std::string_view COMPOSITE_FAILED = "合成失败：";
inline constexpr double MIX_TIMEOUT = 900;

// ---- text forms ----

// A file path as the value of a filter option inside a filter graph (a "-vf"
// or "-filter_complex" argument): quoted for the option level, then escaped
// for the graph level, so quotes, ':', ',', ';', '[', ']', '\' and blanks in
// folder names stay part of the path.
std::string filter_path(const fs::path& path);
// Shortest round-trip decimal, always with a fraction ("2.0", "0.0009").
std::string real(double x);
// Fixed notation with three decimals.
std::string sec(double x);

// ---- media paths named by an EDL ----

// Folders inside which the EDL's media files (voice-over, music, effects,
// overlay assets) must lie.
using MediaRoots = std::vector<fs::path>;
// Nothing for an empty path or one naming no regular file (such items are
// skipped); the absolute, link-resolved path when it lies inside a root;
// throws ffmpeg::FfmpegError for a file outside every root.
std::optional<fs::path> resolve_media(const std::optional<std::string>& path, const MediaRoots& roots);
// "-i file:<abs>" (with "-pattern_type none" where a picture name would read
// as a numbered sequence).
std::vector<std::string> media_input(const fs::path& abs);

}  // namespace plinvar::render
