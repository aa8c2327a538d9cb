#pragma once
// Sample frames, checks of rendered files, preview copies.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plinvar::ffmpeg {

namespace fs = std::filesystem;

inline constexpr double SEG_DURATION_TOL = 0.25;  // seconds a rendered clip may differ from its length

// One JPEG per time (`<prefix>_NN.jpg`, NN = position, at least two digits)
// in out_dir, or the single `<prefix>_00.jpg` of a still. Existing non-empty
// files are reused. Returns the non-empty frame files in the order of times.
std::vector<fs::path> extract_frames(const fs::path& src, const std::vector<double>& times, const fs::path& out_dir,
                                     const std::string& prefix, int width = 512);
// Sample times inside [start, end]: n of them, or 1-4 chosen by the length.
std::vector<double> representative_times(double start, double end, std::optional<int> n = std::nullopt);
// "" when the rendered file is good, else the Chinese reason.
std::string verify_clip(const fs::path& path, double want_seconds, double tol = SEG_DURATION_TOL);
// A small H.264 preview copy; returns dst. Throws FfmpegError.
fs::path make_proxy(const fs::path& src, const fs::path& dst, int height = 720, int crf = 28);

}  // namespace plinvar::ffmpeg
