#pragma once
// Caption line breaking and the burnt-in subtitle document.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "render/render_base.hpp"

namespace plinvar::render {

// ---- captions: line breaking and the subtitle document ----

// Characters after which a caption line may break.
inline constexpr std::u32string_view BREAK_AFTER = U"，。！？；：、,.!?;: ";
// The shortest time (seconds) one chunk of a caption should stay on screen.
inline constexpr double CAPTION_MIN_ON_SCREEN = 1.6;

struct CaptionStyle {
    std::string_view name;
    double scale;  // font size as a fraction of the frame's shorter side
    int pop;       // start size of the pop-in, percent
    int fade_in;   // milliseconds
};
inline constexpr CaptionStyle CAPTION_STYLES[] = {
    {"big_center_low", 0.062, 88, 90},
    {"clean_bottom", 0.045, 95, 140},
};
inline constexpr std::string_view DEFAULT_CAPTION_STYLE = "clean_bottom";

// Width in screen cells: CJK ideographs, CJK punctuation, full-width forms,
// kana and Hangul syllables count 2, everything else 1.
double display_width(std::string_view text);
// Breaks a caption into screens ("chunks") of at most max_lines lines joined
// by "\N", each line at most max_chars cells (punctuation may overhang).
// Never empty; a blank text gives {""}.
std::vector<std::string> split_caption(std::string_view text, int max_chars, int max_lines = 2);
// The caption's time shared among its chunks by width, each at least
// CAPTION_MIN_ON_SCREEN when the span allows; the shares add up to span.
std::vector<double> share_span(double span, const std::vector<double>& widths);
// "H:MM:SS.cc" (negative times give 0:00:00.00).
std::string ass_time(double t);
// The burnt-in subtitle document (ASS) of the EDL's captions at ow x oh;
// captions whose index is in `suppress` are left out. Caption text is shown
// literally: it can never add override tags or events. The styles name `font`.
std::string build_ass(const models::EDL& edl, int ow, int oh, const std::set<int>& suppress = {},
                      const std::string& font = "Arial");

}  // namespace plinvar::render
