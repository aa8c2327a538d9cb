#pragma once
// The output aspects and crop loss.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plinvar::models {

// Output size of an aspect in pixels.
struct AspectSize {
    std::string_view name;
    int width = 0;
    int height = 0;
};

// The aspects the system renders, in the order that lists and tie-breaks follow.
inline constexpr std::array<AspectSize, 5> ASPECTS{{
    {"9:16", 1080, 1920},
    {"3:4", 1080, 1440},
    {"1:1", 1080, 1080},
    {"4:5", 1080, 1350},
    {"16:9", 1920, 1080},
}};

// A source can fill an aspect when its crop loss is at most this (inclusive).
inline constexpr double MAX_CROP_LOSS = 0.22;
// An aspect is supported when at least this many source files can fill it.
inline constexpr int MIN_SOURCES_FOR_ASPECT = 8;

// Table entry of an aspect name; nothing for a name not in the table.
std::optional<AspectSize> find_aspect(std::string_view name);
// Size of an aspect; an unknown name gets the "9:16" entry (1080 x 1920).
AspectSize aspect_size(std::string_view name);
// Width / height of the aspect's size (unknown names give 0.5625).
double aspect_ratio(std::string_view name);
// Fraction (0..1) of a source picture that a centred crop to the aspect removes;
// 0.0 for a source without a size.
double crop_loss(int src_w, int src_h, std::string_view aspect);

// Displayed picture size of one material file; 0 in either stands for "no picture".
struct SourceSize {
    int width = 0;
    int height = 0;
};

struct AspectDecision {
    std::vector<std::string> supported;                         // never empty, table order
    std::vector<std::pair<std::string, std::string>> rejected;  // (aspect, Chinese reason), table order
};

// Which aspects a batch of footage (one size per file) can fill without ruining the framing.
AspectDecision aspects_for(const std::vector<SourceSize>& sources);

}  // namespace plinvar::models
