#pragma once
// Scene cuts and the shots between them.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "media/ffmpeg_rules.hpp"
#include "media/ffmpeg_span.hpp"

namespace plinvar::ffmpeg {

namespace fs = std::filesystem;

// What one footage file may produce: a longer (or damaged) file is refused.
inline constexpr double MAX_FOOTAGE_SECONDS = 4 * 3600.0;
inline constexpr std::size_t MAX_SHOTS_PER_FILE = 2000;

// Cut times (3 decimals, ascending, at least min_len apart) from ffmpeg's
// scene detector; threshold is a fraction (0.12 -> 12.0 on the filter's scale).
std::vector<double> detect_scenes(const fs::path& src, double threshold = RULES.scene_threshold,
                                  double min_len = RULES.min_shot);
// The same run, but a pass that failed (non-zero exit, killed by a signal)
// raises FfmpegError instead of reading as "no cut".
std::vector<double> detect_scenes_checked(const fs::path& src, double threshold = RULES.scene_threshold,
                                          double min_len = RULES.min_shot);
// The detector's run over an exact read; `share` gives it this thread's
// share of the cores (see ThreadShare).
std::vector<std::string> scene_command(const SpanRead& read, double threshold, bool share = true);
// The cut list read from a detector run's error text.
std::vector<double> parse_scene_times(const std::string& err, double min_len = RULES.min_shot);
// Cut times sorted, each once, and each at least min_len after the last one kept.
std::vector<double> merge_cuts(std::vector<double> times, double min_len);
// Spans covering 0..duration between the cuts: slivers under 0.35 s dropped,
// long takes chopped at max_len; never empty. Raises FfmpegError naming the
// file for a duration past MAX_FOOTAGE_SECONDS (or not finite), more than
// MAX_SHOTS_PER_FILE spans, or a max_len that is not positive.
std::vector<Span> split_into_shots(const fs::path& src, double duration, double threshold = RULES.scene_threshold,
                                   double min_len = RULES.min_shot, double max_len = RULES.max_shot);
std::vector<Span> spans_from_cuts(const std::vector<double>& cuts, double duration, double max_len = RULES.max_shot);
// Raises FfmpegError naming the file when `shots` passes MAX_SHOTS_PER_FILE:
// for a caller that cuts the spans further.
void check_shot_count(const std::string& name, std::size_t shots);

namespace detail {
// The scene detector's filter text: the fraction on the 0-100 scale, one decimal.
std::string scene_filter(double threshold);
}  // namespace detail

}  // namespace plinvar::ffmpeg
