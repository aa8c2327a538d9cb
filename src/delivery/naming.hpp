#pragma once
// Names of the finished videos in the output folder: product, platform,
// frame shape, language, whole seconds and a running number
// (保温杯_抖音_竖版9x16_30s_01.mp4), with the rejected twin and trial cut
// derived from them.
#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "model/models_edl.hpp"

namespace plinvar::naming {

namespace fs = std::filesystem;

inline constexpr int MAX_INDEX = 99;  // highest running number of a name ("_99")

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> ASPECT_CN{{
    {"9:16", "竖版9x16"},
    {"3:4", "方版3x4"},
    {"1:1", "方版1x1"},
    {"4:5", "竖版4x5"},
    {"16:9", "横版16x9"},
}};

// Windows device names; a part equal to one (any case) gets a "-" appended.
inline constexpr std::array<std::string_view, 22> _RESERVED{
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

inline constexpr std::string_view REJECTED = ".rejected";
inline constexpr std::string_view TRIAL_PREFIX = "试剪_勿投_";
// A whole name, with room for ".rejected" and the trial-cut prefix, stays
// within the 255 bytes a file name may have.
inline constexpr std::size_t MAX_NAME_BYTES = 255 - REJECTED.size() - TRIAL_PREFIX.size();

// One cleaned name part: only letters and marks of any script, digits and a
// few punctuation marks are kept (no separator, control or format character,
// no white space); "_" becomes "-"; dots at either end go; a device name gets
// "-"; at most `limit` code points.
std::string safe_part(std::string_view text, std::size_t limit = 24);
// Any value: false-like values give "", numbers their decimal text.
std::string safe_value(const json::Value& value, std::size_t limit = 24);

// The bare file name of running number `index` for this EDL and product.
// `ext` is "." and up to 15 ASCII letters or digits (std::invalid_argument
// otherwise).
std::string output_name(const models::EDL& edl, int index, std::string_view product = "",
                        std::string_view ext = ".mp4");

// The first free name in out_dir: neither it nor its rejected twin exists,
// and no earlier call of this process holds it while its file is still to
// come. With all 99 numbers taken, number 99 (which exists).
fs::path unique_output(const fs::path& out_dir, const models::EDL& edl, std::string_view product = "",
                       std::string_view ext = ".mp4");
// Gives up the hold of a name that unique_output handed out and that will
// not be written after all (a failed render).
void release(const fs::path& path);
// Holds a name as unique_output does, for a file still to come that was
// named by an earlier process (a video an earlier run made, waiting beside
// its render for its check).
void hold(const fs::path& path);

// x.mp4 -> x.rejected.mp4 (the extension being `ext`).
fs::path rejected_twin(const fs::path& path, std::string_view ext = ".mp4");
// x.mp4 -> 试剪_勿投_x.mp4 in the same folder.
fs::path trial_cut(const fs::path& path);

}  // namespace plinvar::naming
