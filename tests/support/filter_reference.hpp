#pragma once
// What ffmpeg's own blur and signal statistics filters report, read the way
// the stored measures are read: the reference the measures computed on piped
// pictures must equal, value for value.
#include <filesystem>
#include <optional>

#include "media/ffmpeg.hpp"

namespace plinvar::testing {

// The measures of [start, end) with every picture measure done by the filters.
ffmpeg::Measurements filter_reports(const std::filesystem::path& src, double start, double end);
// The sharpest cell of a grid x grid split, each cell cropped and measured by the blur filter.
std::optional<double> filter_region_report(const std::filesystem::path& src, double start, double end, int grid);

}  // namespace plinvar::testing
