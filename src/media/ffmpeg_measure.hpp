#pragma once
// Measures of a span's pictures and sound, loudness, and the regional and
// per-frame figures.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "media/ffmpeg_span.hpp"

namespace plinvar::ffmpeg {

namespace fs = std::filesystem;

// What one measuring run reported; an absent value means no report.
struct Measurements {
    std::optional<double> blur_raw;       // mean blur, 3 decimals
    std::optional<double> sharpness;      // 0..1 from the mean blur
    std::optional<double> y_avg;          // mean luma, 1 decimal
    std::optional<std::string> exposure;  // "over", "under" or "good"
    std::optional<double> shake;          // 0..1; never for a still
    double black_ratio = 0.0;             // fractions of the measured length
    double freeze_ratio = 0.0;
    double silence_ratio = 0.0;
    std::optional<double> rms_db;  // 2 decimals
    std::optional<double> peak_db;
    // Pictures the run measured (one mean luma each).
    std::size_t frames = 0;
    // Where the decoded pictures lie in the span: the first one's time and
    // the last one's, in seconds from the span's start; nothing when the run
    // does not say (a still, a whole-file measure).
    std::optional<double> first_picture, last_picture;
    // Pictures the decoder reported errors in (damaged data it patched over).
    std::size_t damaged = 0;
    // False when no frame was decoded: nothing was measured, the record holds
    // no quality values (silence_ratio 1.0: no usable sound either).
    bool measured = true;

    // The record as a map in its fixed key order, absent keys left out; empty
    // when nothing was measured.
    json::Value to_dict() const;
    static Measurements unmeasured();
};

// (BLUR_SOFT - blur) / (BLUR_SOFT - BLUR_SHARP), clamped to 0..1, 3 decimals.
double sharpness_from_blur(double blur);

// Measures exactly the frames whose times lie in [start, end).
Measurements measure_segment(const fs::path& src, double start, double end);
Measurements measure_still(const fs::path& src);
// Reads a measuring run's error text; dur > 0 is the measured length.
// Throws NumberFormatError for a report value that is not a number.
Measurements parse_measurements(const std::string& err, double dur);
// The sound half of measure_segment on its own: silence and levels of the
// span, nothing of the picture.
Measurements measure_sound(const fs::path& src, double start, double end);
// The same for many spans of a file with one sound stream, a few runs in all.
std::vector<Measurements> measure_sounds(const fs::path& src, const std::vector<Span>& spans);

// The opening of a file that sat_and_luma measures by default.

inline constexpr double kOpeningSeconds = 6.0;

// Integrated loudness (LUFS) of the whole file, or nothing.
std::optional<double> loudness(const fs::path& src);
std::optional<double> parse_loudness(const std::string& err);

// Sharpness of the sharpest cell of a grid x grid split of the picture.
std::optional<double> sharpest_region_sharpness(const fs::path& src, double start, double end, int grid = 3);
// (mean saturation, mean luma), 2 decimals each, over [start, start + dur].
std::pair<std::optional<double>, std::optional<double>> sat_and_luma(const fs::path& src, double start = 0.0,
                                                                     double dur = kOpeningSeconds);
std::optional<double> saturation(const fs::path& src, double start = 0.0, double dur = kOpeningSeconds);
// Per frame (luma difference to the previous frame, mean luma).
std::vector<std::pair<double, double>> frame_profile(const fs::path& src, double start, double dur);

namespace detail {
// Positions among a run's printed pictures ("] frame:" lines) of those the
// decoder reported errors for: each error line counts against the next
// picture printed after it.
std::vector<std::size_t> damaged_pictures(std::string_view err);
// True for a decoder's line saying it patched over data it could not read.
bool reports_damage(std::string_view line);
// The times (in ticks, as printed) of the printed pictures the tool itself
// called corrupt, from a run whose decoder ran on one thread: the tool
// reads a picture's error flags as it hands the picture to the printer, so
// its line comes just before that picture's.
std::vector<long long> flagged_pictures(std::string_view err);
// Every number after `key` in a tool's report text, in order ("lavfi.blur=" ...).
// skip_space allows white space after the key, sign a leading '-'. Throws
// NumberFormatError for a capture that is not a number ("." alone).
std::vector<double> report_values(std::string_view text, std::string_view key, bool skip_space = false,
                                  bool sign = false);
}  // namespace detail

}  // namespace plinvar::ffmpeg
