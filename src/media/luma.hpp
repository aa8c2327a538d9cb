#pragma once
// Picture measures computed here on the decoded luma plane, value for value
// what ffmpeg's blurdetect and signalstats report: the filters run single
// threaded and cost several times the decode, so analysis feeds raw planes to
// these instead.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace plinvar::luma {

// The blur of one 8-bit plane as blurdetect reports it with its default
// settings (edge thresholds 15 and 30 of 255, search radius 50, the picture
// one block): the mean width of the detected edges, in pixels. NaN when the
// picture has too few edges to say. Keeps its work buffers between calls.
class BlurMeter {
public:
    float measure(const std::uint8_t* plane, int width, int height, std::ptrdiff_t stride);

private:
    int w_ = 0, h_ = 0;
    std::vector<std::uint8_t> smooth_, thin_, edges_;
    std::vector<std::uint16_t> grad_;
    std::vector<std::int8_t> dir_;
};

// Sum of a plane's values (signalstats' YAVG is this over the pixel count).
std::uint64_t plane_sum(const std::uint8_t* plane, int width, int height, std::ptrdiff_t stride);
// Sum of absolute differences between two planes of one size (YDIF over the pixel count).
std::uint64_t plane_diff(const std::uint8_t* a, const std::uint8_t* b, int width, int height,
                         std::ptrdiff_t stride);

// `start` plus the plane difference, as plane_diff; rows stop once the total
// passes `cap`, so a result above cap says only that it is above.
std::uint64_t plane_diff_capped(const std::uint8_t* a, const std::uint8_t* b, int width, int height,
                                std::ptrdiff_t stride, std::uint64_t start, std::uint64_t cap);
// Pixels of a plane at or below `level` (blackdetect's black pixels).
std::uint64_t count_at_most(const std::uint8_t* plane, int width, int height, std::ptrdiff_t stride,
                            std::uint8_t level);

}  // namespace plinvar::luma
