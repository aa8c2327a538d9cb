// Graphics text primitives and the filter builders (badges, price tags,
// brand bar, icon labels, check list, progress bar).
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "render/overlays.hpp"

namespace plinvar::overlays {

namespace {

// Cuts towards zero, so sizes round down: 1080 * 0.038 = 41.04 gives 41.
int trunc_int(double x) { return static_cast<int>(x); }

std::string str(long long n) { return std::to_string(n); }

// The quotes are needed because an expression such as between(t,1.30,3.90) holds commas, which
// would otherwise end the filter in the graph.
std::string enable_clause(const std::string& enable) { return enable.empty() ? "" : ":enable='" + enable + "'"; }

// Font sizes start from this, so 1080x1920 and 1920x1080 get the same text size.
int short_side(int ow, int oh) { return std::min(ow, oh); }

// Smallest whole pixel row at or below a fraction of the height.
int band_px(double fraction, int oh) { return fraction > 0 ? static_cast<int>(std::ceil(fraction * oh - 1e-9)) : 0; }

bool is_bottom(std::string_view anchor) { return anchor == "bottom_left" || anchor == "bottom_right"; }
bool is_center(std::string_view anchor) { return anchor == "center"; }

// The anchor's position with the box (text plus its border) kept out of the
// bands the platform covers.
std::pair<std::string, std::string> safe_xy(std::string_view anchor, int ow, int oh, const SafeArea& safe, int border) {
    auto [x, y] = xy(anchor, ow, oh);
    // A centred box keeps its place; the bands move only top and bottom anchors.
    if (is_center(anchor)) return {x, y};
    const int my = trunc_int(oh * 0.07);
    if (is_bottom(anchor)) {
        // The border is added because the box reaches that far beyond the text. At height 1920 the
        // plain margin is 134; a bottom band of 0.2 with a border of 18 needs 384 + 18 = 402, so
        // the larger 402 is used.
        const int off = std::max(my, band_px(safe.bottom, oh) + border);
        return {x, "h-text_h-" + str(off)};
    }
    return {x, str(std::max(my, band_px(safe.top, oh) + border))};
}

// Superscript, subscript, circled and similar digit forms (numeric type "digit").
bool is_digit_form(char32_t c) {
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x1369, 0x1371}, {0x19DA, 0x19DA}, {0x2070, 0x2070},   {0x2074, 0x2079},
        {0x2080, 0x2089}, {0x2460, 0x2468}, {0x2474, 0x247C}, {0x2488, 0x2490}, {0x24EA, 0x24EA},   {0x24F5, 0x24FD},
        {0x24FF, 0x24FF}, {0x2776, 0x277E}, {0x2780, 0x2788}, {0x278A, 0x2792}, {0x10A40, 0x10A43}, {0x1F100, 0x1F10A},
    };
    for (auto [lo, hi] : ranges)
        if (c >= lo && c <= hi) return true;
    return false;
}

// Strings are returned directly because dump() would put them in quotes. Integers reach dump() and
// come out as plain digits, while arrays and objects come out as JSON.
std::string text_form(const json::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_float()) return num::repr(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_null()) return "None";
    return v.dump();
}

}  // namespace

bool file_exists(const std::string& path) {
    std::error_code ec;
    // With the error code, a path that cannot be checked counts as absent instead of throwing.
    return fs::exists(fs::path(path), ec);
}

// ---- primitives ----

std::string esc_text(std::string_view text) {
    // The backslash has to go first, or the backslashes added for the other characters would be
    // doubled. "5:30" becomes "5\:30".
    std::string s = text::replace_all(text, "\\", "\\\\");
    s = text::replace_all(s, ":", "\\:");
    s = text::replace_all(s, "'", "\\'");
    return text::replace_all(s, "%", "\\%");
}

std::string esc_text_value(const json::Value& v) { return esc_text(text_form(v)); }

// Slashes are turned before the colon is escaped, otherwise the new backslash would become a slash
// too. "C:\a.ttf" becomes "C\:/a.ttf".
std::string esc_path(std::string_view p) { return text::replace_all(text::replace_all(p, "\\", "/"), ":", "\\:"); }

std::string default_font(const FontExists& exists) {
    for (auto c : FONT_CANDIDATES)
        if (exists(std::string(c))) return std::string(c);
    return "";
}

std::string symbol_font(const FontExists& exists) {
    for (auto c : SYMBOL_FONTS)
        if (exists(std::string(c))) return std::string(c);
    return "";
}

// A given font file is used without an existence test; only the default is looked up. The result
// starts with a colon so that builders can append it straight after the text option.
std::string fontarg(std::string_view fontfile, const FontExists& exists) {
    const std::string font = fontfile.empty() ? default_font(exists) : std::string(fontfile);
    if (font.empty()) return "";
    return ":fontfile='" + esc_path(font) + "'";
}

// At 1080x1920 the margins are 64 and 134 pixels. Right, bottom and centred positions are left as
// expressions because the text size is known only to drawtext. An unknown anchor falls through to
// the top left.
std::pair<std::string, std::string> xy(std::string_view anchor, int ow, int oh) {
    const std::string mx = str(trunc_int(ow * 0.06));
    const std::string my = str(trunc_int(oh * 0.07));
    if (anchor == "top_right") return {"w-text_w-" + mx, my};
    if (anchor == "bottom_left") return {mx, "h-text_h-" + my};
    if (anchor == "bottom_right") return {"w-text_w-" + mx, "h-text_h-" + my};
    if (anchor == "center") return {"(w-text_w)/2", "(h-text_h)/2"};
    if (anchor == "top_center") return {"(w-text_w)/2", my};
    return {mx, my};
}

bool has_number(std::string_view s) {
    for (char32_t c : text::to_u32(s))
        if (text::is_digit(c) || is_digit_form(c)) return true;
    return false;
}

std::string graph_value(std::string_view value) {
    // Inside single quotes nothing can be escaped, so a quote in the value closes the quoting,
    // adds an escaped quote and opens it again.
    const std::string quoted = "'" + text::replace_all(value, "'", "'\\''") + "'";
    std::string out;
    for (char c : quoted) {
        // These are the characters the graph parser acts on; it removes this layer and passes the
        // quoted form to the option parser. The value a,b is first 'a,b' and then \'a\,b\'. A
        // colon needs no backslash here, since the quotes protect it at the option level.
        if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') out += '\\';
        out += c;
    }
    return out;
}

// ---- text files ----

namespace {

fs::path private_temp_dir() {
    static std::once_flag once;
    static fs::path dir;
    // Runs once per process, so every TextFiles without a folder of its own shares this one.
    std::call_once(once, [] {
        std::string pattern = (fs::temp_directory_path() / "plinvar-gfx-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real folder name
        // afterwards. If it fails, dir stays empty and later calls throw as well, because the
        // creation is not tried again.
        if (::mkdtemp(pattern.data())) dir = pattern;
    });
    if (dir.empty()) throw files::FileError("建不了图形文字的临时文件夹");
    return dir;
}

}  // namespace

// Touches no disk; an empty folder name is resolved at the first call of dir().
TextFiles::TextFiles(fs::path dir) : dir_(std::move(dir)) {}

const fs::path& TextFiles::dir() const {
    // Fills the mutable member from a const method, so the builders can take a const TextFiles.
    if (dir_.empty()) dir_ = private_temp_dir();
    return dir_;
}

std::string TextFiles::option(std::string_view text) const {
    const fs::path folder = dir();
    fs::create_directories(folder);
    // One file per distinct text; the name carries no part of the text.
    const fs::path path = folder / ("gfx_" + hash::sha256_hex(text).substr(0, 16) + ".txt");
    std::error_code ec;
    // An existing file is reused only if its bytes match. The type and size are checked first, so
    // the contents are read only when the file could be the right one; anything else is replaced.
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != text.size() || files::read_bytes(path) != text)
        files::write_atomic(path, text);
    return "textfile=" + graph_value(path.string()) + ":expansion=none";
}

// ---- builders ----

std::string badge(const TextFiles& tf, std::string_view text, int ow, int oh, const Look& look) {
    const std::string font = fontarg(look.fontfile, look.exists);
    // Checked before tf.option(), so no text file is written for a badge that cannot be drawn.
    if (font.empty()) return "";
    const int fs = trunc_int(short_side(ow, oh) * 0.038);
    const int border = trunc_int(fs * 0.45);
    // At 1080x1920 the font size is 41 and the border 18. Without covered bands the badge sits at
    // x=64, y=134.
    auto [x, y] = safe_xy(look.anchor.empty() ? "top_left" : look.anchor, ow, oh, look.safe, border);
    return "drawtext=" + tf.option(text) + font + ":fontsize=" + str(fs) +
           ":fontcolor=white:box=1:boxcolor=" + look.accent + "@0.92:boxborderw=" + str(border) + ":x=" + x +
           ":y=" + y + enable_clause(look.enable);
}

std::string brand_bar(const TextFiles& tf, std::string_view text, int ow, int oh, const Look& look) {
    const std::string font = fontarg(look.fontfile, look.exists);
    if (font.empty()) return "";
    const int fs = trunc_int(short_side(ow, oh) * 0.034);
    const int border = trunc_int(fs * 0.9);
    // At 1080x1920 the font size is 36, the border 32 and the offset 163; a bottom band of 0.2
    // raises the offset to 384 + 32 = 416. The bar is centred whatever look.anchor says.
    const int off = std::max(trunc_int(oh * 0.085), band_px(look.safe.bottom, oh) + border);
    return "drawtext=" + tf.option(text) + font + ":fontsize=" + str(fs) +
           ":fontcolor=white:box=1:boxcolor=" + look.accent + "@0.90:boxborderw=" + str(border) +
           ":x=(w-text_w)/2:y=h-text_h-" + str(off) + enable_clause(look.enable);
}

std::string price_tag(const TextFiles& tf, std::string_view text, int ow, int oh, const Look& look) {
    const std::string font = fontarg(look.fontfile, look.exists);
    if (font.empty()) return "";
    const int fs = trunc_int(short_side(ow, oh) * 0.046);
    const int outer = trunc_int(fs * 0.52), inner = trunc_int(fs * 0.4);
    // Placed by the outer border, the larger of the two, so that the whole tag stays out of the
    // bands.
    auto [x, y] = safe_xy(look.anchor.empty() ? "top_right" : look.anchor, ow, oh, look.safe, outer);
    const std::string opt = tf.option(text), en = enable_clause(look.enable);
    // Two layers at one position, and their order matters: the accent box is drawn first, with its
    // text in the same accent, and the paper box with the dark text covers its middle. At
    // 1080x1920 the borders are 25 and 19, which leaves a 6 pixel accent rim. Both layers need the
    // same text, font and size to line up.
    return "drawtext=" + opt + font + ":fontsize=" + str(fs) + ":fontcolor=" + look.accent +
           ":box=1:boxcolor=" + look.accent + "@0.95:boxborderw=" + str(outer) + ":x=" + x + ":y=" + y + en +
           ",drawtext=" + opt + font + ":fontsize=" + str(fs) + ":fontcolor=" + DEFAULT_INK +
           ":box=1:boxcolor=" + DEFAULT_PAPER + "@0.97:boxborderw=" + str(inner) + ":x=" + x + ":y=" + y + en;
}

std::string icon_text(const TextFiles& tf, std::string_view name, std::string_view text, int ow, int oh,
                      const Look& look) {
    const std::string font = fontarg("", look.exists);
    if (font.empty()) return "";
    std::string symbol;
    // An unknown name leaves symbol empty, and the label is then drawn alone.
    for (auto [k, v] : ICONS)
        if (k == name) symbol = std::string(v);
    const std::string sym_font = symbol_font(look.exists);
    const int fs = trunc_int(short_side(ow, oh) * 0.036);
    const int border = trunc_int(fs * 0.4);
    std::string anchor = look.anchor.empty() ? "top_left" : look.anchor;
    // Other anchors are not supported here and become the top left.
    if (anchor != "top_left" && anchor != "bottom_left" && anchor != "top_center") anchor = "top_left";
    auto [x, y] = safe_xy(anchor, ow, oh, look.safe, border);
    const std::string box = ":box=1:boxcolor=black@0.45:boxborderw=" + str(border);
    const std::string en = enable_clause(look.enable);
    const std::string label_head =
        "drawtext=" + tf.option(text) + font + ":fontsize=" + str(fs) + ":fontcolor=" + look.color + box;
    // Without an icon the label starts at x itself, leaving no gap where the icon would be.
    if (symbol.empty() || sym_font.empty()) return label_head + ":x=" + x + ":y=" + y + en;
    // At 1080x1920 the font size is 38 and the gap 57, so at the top left the icon is at x=64 and
    // the label at x=64+57.
    const int gap = trunc_int(fs * 1.5);
    return "drawtext=" + tf.option(symbol) + ":fontfile='" + esc_path(sym_font) + "':fontsize=" + str(fs) +
           ":fontcolor=" + look.accent + box + ":x=" + x + ":y=" + y + en + "," + label_head + ":x=" + x + "+" +
           str(gap) + ":y=" + y + en;
}

std::string check_list(const TextFiles& tf, const std::vector<std::string>& items, int ow, int oh, const Look& look) {
    const std::string font = fontarg("", look.exists);
    const std::string sym_font = symbol_font(look.exists);
    if (font.empty()) return "";
    std::vector<std::string> kept;
    for (const auto& item : items) {
        std::string t = text::strip(item);
        // Blank items do not count towards the three.
        if (t.empty()) continue;
        kept.push_back(text::left(t, 12));
        if (kept.size() == 3) break;
    }
    // Returns before a text file is written or an empty chain is built.
    if (kept.empty()) return "";
    const int fs = trunc_int(short_side(ow, oh) * 0.034);
    const int line = trunc_int(fs * 1.9);
    const int x = trunc_int(ow * 0.07);
    const int border = trunc_int(fs * 0.35);
    // At 1080x1920 with the default ratio the rows start at 307, 375 and 443, as each line is 68
    // high. A top band of 0.2 moves the first row to 384 + 12 = 396.
    const int top = std::max(trunc_int(oh * look.top_ratio), band_px(look.safe.top, oh) + border);
    const std::string en = enable_clause(look.enable);
    const std::string box = ":box=1:boxcolor=black@0.5:boxborderw=" + str(border);
    std::vector<std::string> out;
    for (size_t i = 0; i < kept.size(); ++i) {
        const int y = top + static_cast<int>(i) * line;
        int tx = x;
        if (!sym_font.empty()) {
            // Takes the check mark by position, so "check" must stay the first entry of ICONS.
            out.push_back("drawtext=" + tf.option(ICONS[0].second) + ":fontfile='" + esc_path(sym_font) +
                          "':fontsize=" + str(fs) + ":fontcolor=" + look.accent + box + ":x=" + str(x) +
                          ":y=" + str(y) + en);
            // Makes room for the mark: at 1080x1920 the text moves from 75 to 129. Without a
            // symbol font it stays at 75.
            tx = x + trunc_int(fs * 1.5);
        }
        out.push_back("drawtext=" + tf.option(kept[i]) + font + ":fontsize=" + str(fs) + ":fontcolor=white" + box +
                      ":x=" + str(tx) + ":y=" + str(y) + en);
    }
    return text::join(out, ",");
}

std::string progress_bar(int ow, int oh, double total, std::string_view accent, double height_ratio) {
    // Keeps the pieces' start times rising when the total is zero or negative.
    total = std::max(total, 0.1);
    // Very low pictures still get a bar 3 pixels high; at height 1920 the default ratio gives 11.
    const int bar = std::max(3, trunc_int(oh * height_ratio));
    const double segment = static_cast<double>(ow) / PROGRESS_STEPS;
    std::vector<std::string> out;
    for (int i = 0; i < PROGRESS_STEPS; ++i) {
        const double start = total * i / PROGRESS_STEPS;
        // Each piece stays on once its time has come, so together they look like one growing bar.
        // Over 30 seconds at width 1080, piece 10 appears at 15.00 and x=540. The extra pixel of
        // width covers the gap that cutting x and width to whole pixels could leave between
        // neighbours.
        out.push_back("drawbox=x=" + str(trunc_int(i * segment)) + ":y=0:w=" + str(trunc_int(segment) + 1) +
                      ":h=" + str(bar) + ":color=" + std::string(accent) + "@0.95:t=fill:enable='gte(t," +
                      num::fixed(start, 2) + ")'");
    }
    return text::join(out, ",");
}

}  // namespace plinvar::overlays
