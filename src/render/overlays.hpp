#pragma once
// The automatic graphics of a cut (number badges, a selling-point check list,
// a closing brand bar) as ffmpeg filters over the output picture, with the
// text primitives and filter builders they are made of.
//
// Graphic texts never travel inside the filter text: each one is written to a
// UTF-8 file and drawn with textfile=... and expansion=none, so quotes,
// percent signs, colons, commas or backslashes in a text are drawn as they are
// and can never change the filter graph.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"

namespace plinvar::overlays {

namespace fs = std::filesystem;

inline constexpr const char* DEFAULT_ACCENT = "0xE8541E";
inline constexpr const char* DEFAULT_INK = "0x1A1A1A";
inline constexpr const char* DEFAULT_PAPER = "0xFFFFFF";
inline constexpr int PROGRESS_STEPS = 20;     // the progress bar grows in this many pieces
inline constexpr int MAX_BADGES = 2;          // number badges in one video
inline constexpr double BADGE_SECONDS = 2.6;  // longest a badge stays on screen

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> ICONS{{
    {"check", "✔"},
    {"cross", "✘"},
    {"star", "★"},
    {"dot", "●"},
    {"up", "▲"},
    {"down", "▼"},
    {"arrow", "→"},
    {"arrow2", "➜"},
    {"bolt", "⚡"},
    {"plus", "✚"},
}};
inline constexpr std::pair<std::string_view, std::string_view> COMPARE_PAIR{"cross", "check"};

// Text fonts with Chinese glyphs, first existing one wins.
inline constexpr std::array<std::string_view, 5> FONT_CANDIDATES{{
    "C:/Windows/Fonts/msyhbd.ttc",
    "C:/Windows/Fonts/msyh.ttc",
    "C:/Windows/Fonts/simhei.ttf",
    "/System/Library/Fonts/PingFang.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc",
}};
// Fonts with the check mark, star and arrow glyphs of ICONS.
inline constexpr std::array<std::string_view, 5> SYMBOL_FONTS{{
    "C:/Windows/Fonts/seguisym.ttf",
    "C:/Windows/Fonts/seguiemj.ttf",
    "/System/Library/Fonts/Apple Symbols.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
}};

// Existence test for font candidates; tests substitute their own.
using FontExists = std::function<bool(const std::string&)>;
bool file_exists(const std::string& path);

// ---- text primitives ----

// Escapes a text for drawtext's text='...' (\ then : ' %). Kept for callers
// that must inline a text; the builders use text files instead.
std::string esc_text(std::string_view text);
std::string esc_text_value(const json::Value& v);  // the value in its text form (5 -> "5")
// Font path in option form: backslashes to slashes, a backslash before ':'.
std::string esc_path(std::string_view p);
std::string default_font(const FontExists& exists = file_exists);
std::string symbol_font(const FontExists& exists = file_exists);
// ":fontfile='<path>'" for `fontfile`, or the default font; "" when there is none.
std::string fontarg(std::string_view fontfile, const FontExists& exists = file_exists);
// x and y expressions of drawtext for an anchor, margins 6% / 7% of the frame.
std::pair<std::string, std::string> xy(std::string_view anchor, int ow, int oh);
// True when the text holds a Unicode digit (decimal or digit type).
bool has_number(std::string_view text);

// Escapes a value for a filter option inside a filter graph: quoted for the
// option level, then backslash-escaped for the graph level.
std::string graph_value(std::string_view value);

// Writes graphic texts into a folder, one file per distinct text, and gives
// the drawtext option that draws a text from its file.
class TextFiles {
public:
    // `dir` empty: a private folder of this process under the temp folder.
    explicit TextFiles(fs::path dir = {});
    // "textfile=<escaped path>:expansion=none". Throws on a write failure.
    std::string option(std::string_view text) const;
    const fs::path& dir() const;

private:
    mutable fs::path dir_;
};

// The fractions of the frame height that the platform's own controls cover.
struct SafeArea {
    double top = 0.0;
    double bottom = 0.0;
};

// ---- builders ----

struct Look {
    std::string anchor;  // "" = the builder's default
    std::string enable;  // "" = always on
    std::string accent = DEFAULT_ACCENT;
    std::string fontfile;         // "" = the default text font
    std::string color = "white";  // label colour of icon_text
    double top_ratio = 0.16;      // check_list: first line, fraction of the height
    SafeArea safe;                // boxes are kept out of these bands
    FontExists exists = file_exists;
};

std::string badge(const TextFiles& tf, std::string_view text, int ow, int oh, const Look& look = {});
std::string price_tag(const TextFiles& tf, std::string_view text, int ow, int oh, const Look& look = {});
std::string brand_bar(const TextFiles& tf, std::string_view text, int ow, int oh, const Look& look = {});
std::string icon_text(const TextFiles& tf, std::string_view name, std::string_view text, int ow, int oh,
                      const Look& look = {});
std::string check_list(const TextFiles& tf, const std::vector<std::string>& items, int ow, int oh,
                       const Look& look = {});
std::string progress_bar(int ow, int oh, double total, std::string_view accent = DEFAULT_ACCENT,
                         double height_ratio = 0.006);

// ---- planner ----

// Time on screen of a clip: source length over its speed (0 or absent: 1).
double shown(const models::Clip& clip);
// Runs of ASCII digits with an optional decimal part, as texts.
std::set<std::string> numbers(std::string_view text);
// A caption on screen in [start, end] already shows the text or one of its numbers.
bool caption_covers(const models::EDL& edl, double start, double end, std::string_view text);
// The speech in [start, end] (voice lines, else the captions' voiced text) says the text.
bool spoken_during(const models::EDL& edl, double start, double end, std::string_view text);

struct PlanOptions {
    std::string accent = DEFAULT_ACCENT;
    fs::path text_dir;  // where graphic texts are written ("" = private temp folder)
    // Bands the platform covers, boxes are kept out of them; none: the
    // platform's own bands for the EDL's output platform and aspect.
    std::optional<SafeArea> safe;
    FontExists exists = file_exists;
    // Takes out of a graphic's text what the text font cannot draw; none: all stays.
    std::function<std::string(const std::string&)> drawable;
};

// (filters in the order badges, check list, closing bar; indexes of the
// captions the closing bar replaces: every caption whose text, white space
// collapsed, equals the closing caption's).
std::pair<std::vector<std::string>, std::set<int>> plan_overlays(const models::EDL& edl,
                                                                 const models::ProductProfile* profile,
                                                                 const models::ShotManifest* manifest, int ow, int oh,
                                                                 const PlanOptions& opt);
std::pair<std::vector<std::string>, std::set<int>> plan_overlays(const models::EDL& edl,
                                                                 const models::ProductProfile* profile,
                                                                 const models::ShotManifest* manifest, int ow, int oh,
                                                                 const std::string& accent = DEFAULT_ACCENT);

}  // namespace plinvar::overlays
