#pragma once
// What ffmpeg's own blur and signal statistics filters report, read the way
// the stored measures are read: the reference the measures computed on piped
// pictures must equal, value for value.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/ffmpeg_measure.hpp"

namespace plinvar::testing {

// The measures of [start, end) with every picture measure done by the filters.
ffmpeg::Measurements filter_reports(const std::filesystem::path& src, double start, double end);
// The same filters on the exact pictures and sound of [start, end): a decode
// from the start of the file that seeks nowhere, cut to the span on the
// stored times (see exact_pictures), whatever the container's seek does.
ffmpeg::Measurements exact_filter_reports(const std::filesystem::path& src, double start, double end);
// The sharpest cell of a grid x grid split, each cell cropped and measured by the blur filter.
std::optional<double> filter_region_report(const std::filesystem::path& src, double start, double end, int grid);

// What one read of a source gave: each picture with its time (ticks of the
// picture stream's time base) and showinfo's checksum, and the sound's
// sample count and RMS level.
struct ReadOutcome {
    struct Picture {
        long long pts = 0;
        std::string checksum;
        bool operator==(const Picture&) const = default;
    };
    std::vector<Picture> pictures;
    long long samples = 0;
    std::optional<double> rms_db;
};
// Runs `input` (options and "-i src") with the picture chain `video` and the
// sound chain `audio`, each when given (either may be "").
ReadOutcome read_outcome(const std::vector<std::string>& input, const std::optional<std::string>& video,
                         const std::optional<std::string>& audio = std::nullopt);

// A decode of the whole of src that seeks nowhere: every picture at the time
// the stream stores. The sound is decoded too, so the tool's start-time
// correction (which looks at the streams in use) has nothing to move.
struct StoredPictures {
    std::filesystem::path src;
    long long tb_num = 1, tb_den = 1, origin_us = 0;
    std::vector<ReadOutcome::Picture> pictures;
};
StoredPictures stored_pictures(const std::filesystem::path& src);
// The exact pictures of [start, start + length) (an infinite length: to the
// end), timed from the start: each stored time less the container's origin
// and the start, rounded into the time base as an input seek rounds them.
std::vector<ReadOutcome::Picture> exact_pictures(const StoredPictures& all, double start, double length);
// The exact sound of the same stretch, cut from the stored times.
ReadOutcome exact_sound(const StoredPictures& all, double start, double length);

}  // namespace plinvar::testing
