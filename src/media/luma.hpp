#pragma once
// Picture measures computed here on the decoded luma plane, value for value
// what ffmpeg's blurdetect and signalstats report: the filters run single
// threaded and cost several times the decode, so analysis feeds raw planes to
// these instead.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace plinvar::luma {

// The blur of one 8-bit plane as blurdetect reports it with its default
// settings (edge thresholds 15 and 30 of 255, search radius 50, the picture
// one block): the mean width of the detected edges, in pixels. NaN when the
// picture has too few edges to say. Keeps its work buffers between calls.
// The edge pixels of a picture in picture order: each one's column, with
// its gradient direction in the top byte; and for each row that has edges,
// the row and where its edges end in that list.
struct EdgeList {
    std::vector<std::uint32_t> at;
    std::vector<std::pair<int, std::size_t>> rows;
};

class BlurMeter {
public:
    float measure(const std::uint8_t* plane, int width, int height, std::ptrdiff_t stride);

private:
    int w_ = 0, h_ = 0;
    std::vector<std::uint8_t> smooth_, thin_, edges_;
    std::vector<std::uint16_t> grad_;
    std::vector<std::int8_t> dir_;
    EdgeList list_;
};

// Sum of a plane's values (signalstats' YAVG is this over the pixel count).
std::uint64_t plane_sum(const std::uint8_t* plane, int width, int height, std::ptrdiff_t stride);
// Sum of absolute differences between two planes of one size (YDIF over the pixel count).
std::uint64_t plane_diff(const std::uint8_t* a, const std::uint8_t* b, int width, int height, std::ptrdiff_t stride);

// `start` plus the plane difference, as plane_diff; rows stop once the total
// passes `cap`, so a result above cap says only that it is above.
std::uint64_t plane_diff_capped(const std::uint8_t* a, const std::uint8_t* b, int width, int height,
                                std::ptrdiff_t stride, std::uint64_t start, std::uint64_t cap);
// Pixels of a plane at or below `level` (blackdetect's black pixels).
std::uint64_t count_at_most(const std::uint8_t* plane, int width, int height, std::ptrdiff_t stride,
                            std::uint8_t level);

// plane_sum, count_at_most and, when `before` is given, plane_diff against
// it, in one pass over the plane (it is read once rather than three times).
struct PlaneFigures {
    std::uint64_t sum = 0, at_most = 0, diff = 0;
};
PlaneFigures plane_figures(const std::uint8_t* plane, const std::uint8_t* before, int width, int height,
                           std::ptrdiff_t stride, std::uint8_t level);

// ffmpeg's unsharp with a 5x5 luma matrix (unsharp=5:5:A), value for value:
// src + (src - blur) * A, the blur a 5x5 binomial with the edge pixels
// repeated, in the filter's own integer steps. The render sharpens here
// instead of in its graph, where the filter costs about 15 ms a picture at
// 1080x1920 on the graph's one thread. Keeps its row buffer between calls.
class Sharpener {
public:
    // The amount as the filter holds it: a float option times 65536, truncated.
    static int fixed_amount(double amount);
    // Writes the sharpened src into dst (planes of one size, each with its
    // own stride).
    void apply(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst, std::ptrdiff_t dst_stride,
               int width, int height, int amount);

private:
    std::vector<std::uint16_t> cols_;
};

}  // namespace plinvar::luma
