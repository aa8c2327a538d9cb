// Caption line breaking and the burnt-in subtitle document (ASS).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/text.hpp"
#include "model/market.hpp"
#include "model/models_edl.hpp"
#include "render/render_captions.hpp"

namespace plinvar::render {

namespace {

using U32 = std::u32string;

// Widths are counted in half-width cells: ideographs, kana, Hangul syllables, CJK punctuation and
// the full-width block take 2, everything else 1. build_ass sizes its lines in the same unit, one
// cell being half the font size, so the two must change together.
double cell(char32_t c) {
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF) ||
        (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF))
        return 2.0;
    return 1.0;
}

double width(std::u32string_view s) {
    double w = 0.0;
    for (char32_t c : s) w += cell(c);
    return w;
}

// Includes the no-break and ideographic spaces, so those typed in a caption are trimmed and
// collapsed like ordinary blanks.
bool is_ws(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_break(char32_t c) { return BREAK_AFTER.find(c) != std::u32string_view::npos; }
bool is_sentence_end(char32_t c) { return std::u32string_view(U".!?。！？").find(c) != std::u32string_view::npos; }

U32 trim(std::u32string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && is_ws(s[a])) ++a;
    while (b > a && is_ws(s[b - 1])) --b;
    return U32(s.substr(a, b - a));
}

// Runs of white space to one blank, ends trimmed.
U32 collapse(std::u32string_view s) {
    U32 out;
    bool pending = false;
    for (char32_t c : s) {
        if (is_ws(c)) {
            // Blanks are only remembered here and written before the next visible character, so
            // leading and trailing ones never reach the output.
            pending = !out.empty();
            continue;
        }
        if (pending) out += U' ';
        pending = false;
        out += c;
    }
    return out;
}

// Testing U' ' alone is enough because collapse has already turned other white space into it. An
// empty string gives false.
bool has_non_blank(std::u32string_view s) {
    return std::any_of(s.begin(), s.end(), [](char32_t c) { return c != U' '; });
}

// Groups of whole sentences, each at most max wide unless one sentence is wider.
std::vector<U32> pieces_of(const U32& line, double max) {
    if (width(line) <= max) return {line};
    std::vector<U32> sentences;
    U32 cur;
    for (size_t i = 0; i < line.size(); ++i) {
        // A sentence ends only where a blank follows the mark, so "3.5" stays whole, and so does
        // Chinese text with no blank after 。, which is left for lines_of to divide. The blank
        // itself is dropped and put back when sentences are packed.
        if (line[i] == U' ' && i > 0 && is_sentence_end(line[i - 1])) {
            sentences.push_back(cur);
            cur.clear();
            continue;
        }
        cur += line[i];
    }
    sentences.push_back(cur);
    std::vector<U32> out;
    U32 piece;
    for (const U32& s : sentences) {
        if (s.empty()) continue;
        // The 1 is the blank that would join the two sentences.
        if (!piece.empty() && width(piece) + 1 + width(s) > max) {
            out.push_back(piece);
            piece = s;
        } else {
            // For the first sentence piece is still empty, and trim removes the blank put in front
            // of it.
            piece = trim(piece + U" " + s);
        }
    }
    if (!piece.empty()) out.push_back(piece);
    return out;
}

// Clauses (each ending at a break character) packed into lines.
std::vector<U32> lines_of(const U32& piece, double max) {
    if (width(piece) <= max) return {piece};
    std::vector<U32> clauses;
    U32 buf;
    for (char32_t c : piece) {
        buf += c;
        // The break character stays at the end of its clause. A buffer holding only blanks is
        // carried into the next clause instead of becoming one.
        if (is_break(c) && has_non_blank(buf)) {
            clauses.push_back(buf);
            buf.clear();
        }
    }
    if (has_non_blank(buf)) clauses.push_back(buf);
    std::vector<U32> out;
    U32 cur;
    for (const U32& cl : clauses) {
        // A single clause wider than max still passes through whole; chunk_lines cuts it
        // afterwards.
        if (!cur.empty() && width(cur + cl) > max) {
            out.push_back(cur);
            cur = cl;
        } else {
            cur += cl;
        }
    }
    if (has_non_blank(cur)) out.push_back(cur);
    return out;
}

// Screens of lines; each inner list is one chunk's lines in order.
std::vector<std::vector<U32>> chunk_lines(std::string_view text, int max_chars, int max_lines) {
    const double max = max_chars;
    std::vector<U32> input;
    // Line breaks typed in the caption are kept: each typed line is divided on its own and never
    // merged with the next.
    for (const std::string& raw : text::split(text, "\n")) {
        U32 line = collapse(text::to_u32(raw));
        if (!line.empty()) input.push_back(line);
    }
    if (input.empty()) return {};

    std::vector<U32> lines;
    for (const U32& in : input)
        for (const U32& piece : pieces_of(in, max))
            for (const U32& l : lines_of(piece, max)) {
                U32 t = trim(l);
                if (!t.empty()) lines.push_back(t);
            }

    std::vector<U32> wrapped;
    for (U32 line : lines) {
        // Last resort for a clause with no usable break: cut by character, even inside a word. At
        // least one character is taken per turn, so a wide character in a one-cell line cannot
        // stall the loop. With max 5, six ideographs (12 cells) become three lines of two.
        while (width(line) > max) {
            size_t n = line.size();
            while (n > 1 && width(std::u32string_view(line).substr(0, n)) > max) --n;
            U32 head = trim(std::u32string_view(line).substr(0, n));
            if (!head.empty()) wrapped.push_back(head);
            line = trim(std::u32string_view(line).substr(n));
        }
        if (!line.empty()) wrapped.push_back(line);
    }

    // A line of punctuation only joins the line before it.
    std::vector<U32> joined;
    for (const U32& l : wrapped) {
        // The joined line may exceed max by the punctuation. Punctuation at the very start has no
        // line to join and stays alone.
        if (!l.empty() && !joined.empty() && std::all_of(l.begin(), l.end(), is_break))
            joined.back() += l;
        else
            joined.push_back(l);
    }

    // The line breaks of a chunk are counted in its text, so "\N" typed in a
    // caption counts as one too.
    std::vector<std::vector<U32>> chunks;
    size_t breaks = 0;
    auto marks = [](const U32& l) {
        size_t n = 0;
        for (size_t at = l.find(U"\\N"); at != U32::npos; at = l.find(U"\\N", at + 2)) ++n;
        return n;
    };
    for (const U32& l : joined) {
        // With max_lines 2, a second line fits (0 + 1 < 2) and a third opens a new chunk (1 + 1 <
        // 2 fails). Marks inside a line are added after its own test, so they only limit the lines
        // that follow it.
        if (!chunks.empty() && static_cast<int>(breaks + 1) < max_lines) {
            chunks.back().push_back(l);
            breaks += 1 + marks(l);
        } else {
            chunks.push_back({l});
            breaks = marks(l);
        }
    }
    return chunks;
}

// Caption text as literal subtitle text: braces escaped, and every backslash
// followed by a word joiner so "\N", "\h" or "\{" typed in a caption stay text.
std::string literal(const U32& line) {
    std::string out;
    for (char32_t c : line) {
        // The escaping backslash gets no word joiner, only a typed one does. A typed "\{" thus
        // comes out as backslash, joiner, backslash, brace, and the brace stays escaped.
        if (c == U'{' || c == U'}') out += '\\';
        text::append_utf8(out, c);
        if (c == U'\\') text::append_utf8(out, U'\u2060');
    }
    return out;
}

// Tries the platform's own style, then the default name, then the first row, so an unknown name
// still gives a usable style.
const CaptionStyle& caption_style_of(std::string_view platform) {
    const std::string name = market::style(platform).caption_style;
    for (const auto& row : CAPTION_STYLES)
        if (row.name == name) return row;
    for (const auto& row : CAPTION_STYLES)
        if (row.name == DEFAULT_CAPTION_STYLE) return row;
    return CAPTION_STYLES[0];
}

}  // namespace

double display_width(std::string_view s) { return width(text::to_u32(s)); }

// Returns the raw text, without the escaping literal applies for the subtitle document. Blank text
// gives one empty string, so the result is never an empty list.
std::vector<std::string> split_caption(std::string_view text, int max_chars, int max_lines) {
    std::vector<std::string> out;
    for (const auto& chunk : chunk_lines(text, max_chars, max_lines)) {
        std::vector<std::string> lines;
        for (const U32& l : chunk) lines.push_back(text::from_u32(l));
        out.push_back(text::join(lines, "\\N"));
    }
    if (out.empty()) out.push_back("");
    return out;
}

// Divides span in proportion to widths, then lifts shares below the minimum and charges the longer
// ones according to their excess. If the minimum were 1, a span of 6.5 over widths 1, 4, 8 would
// start as 0.5, 2, 4 and end as 1, 1.875, 3.625. The widths must not add up to zero.
std::vector<double> share_span(double span, const std::vector<double>& widths) {
    const size_t n = widths.size();
    if (n <= 1) return std::vector<double>(n, span);
    const double min = CAPTION_MIN_ON_SCREEN;
    // The minimum cannot be met for all, so the time is split evenly. Past this test spare is at
    // least need, which keeps the reduced shares from dropping under the minimum and the sum equal
    // to span.
    if (span < min * static_cast<double>(n)) return std::vector<double>(n, span / static_cast<double>(n));
    double total = 0.0;
    for (double w : widths) total += w;
    std::vector<double> d;
    for (double w : widths) d.push_back(span * w / total);
    double need = 0.0, spare = 0.0;
    for (double x : d) {
        if (x < min) need += min - x;
        if (x > min) spare += x - min;
    }
    if (need <= 0) return d;
    std::vector<double> out;
    for (double x : d) out.push_back(x <= min ? min : x - (x - min) / spare * need);
    return out;
}

// Hours, minutes and seconds with hundredths: 3725.5 gives "1:02:05.50". Negative times become
// zero.
std::string ass_time(double t) {
    t = std::max(0.0, t);
    const long long h = static_cast<long long>(std::floor(t / 3600));
    const long long m = static_cast<long long>(std::floor(std::fmod(t, 3600) / 60));
    const double s = std::fmod(t, 60);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%05.2f", h, m, s);
    return buf;
}

// suppress holds positions in edl.captions; those captions are left out of the document.
std::string build_ass(const models::EDL& edl, int ow, int oh, const std::set<int>& suppress, const std::string& font) {
    // A field of the style line: no separator or line break may come from the name.
    std::string face;
    for (char ch : font)
        if (ch != ',' && ch != '\n' && ch != '\r') face += ch;
    if (text::strip(face).empty()) face = "Arial";
    const auto [top, bottom] = market::safe_area(edl.output.platform, edl.output.aspect);
    (void)top;
    const int margin_v = static_cast<int>(oh * bottom);
    const int margin_h = static_cast<int>(ow * 0.075);
    const CaptionStyle& row = caption_style_of(edl.output.platform);
    const int font_size = static_cast<int>(std::min(ow, oh) * row.scale);
    // Cells of half the font size between the side margins; a frame too small
    // for any font gets one cell per line rather than a division by zero.
    const int per_line = font_size > 0 ? static_cast<int>((ow - 2 * margin_h) / (font_size * 0.5)) : 1;
    // Put in front of every event, so each chunk of a caption fades in and settles from the pop
    // scale to 100% within its first 160 ms.
    const std::string anim = "\\fad(" + std::to_string(row.fade_in) + ",80)\\fscx" + std::to_string(row.pop) +
                             "\\fscy" + std::to_string(row.pop) + "\\t(0,160,\\fscx100\\fscy100)";
    auto n = [](long long v) { return std::to_string(v); };

    std::string doc;
    doc += "[Script Info]\n";
    doc += "ScriptType: v4.00+\n";
    // The script's resolution equals the output frame, so font sizes and margins are in output
    // pixels.
    doc += "PlayResX: " + n(ow) + "\n";
    doc += "PlayResY: " + n(oh) + "\n";
    doc += "WrapStyle: 0\n";
    doc += "ScaledBorderAndShadow: yes\n\n";
    doc += "[V4+ Styles]\n";
    doc +=
        "Format: Name, Fontname, Fontsize, PrimaryColour, OutlineColour, BackColour, Bold, Italic, BorderStyle, "
        "Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n";
    // Alignment 2 anchors at the bottom centre, where margin_v keeps text above the platform's
    // reserved area; the other style uses 5, the middle. Both names must match those the events
    // use.
    doc += "Style: bold_bottom_safe," + face + "," + n(font_size) + ",&H00FFFFFF,&H00000000,&H80000000,-1,0,1," +
           n(std::max(2, font_size / 14)) + ",1,2," + n(margin_h) + "," + n(margin_h) + "," + n(margin_v) + ",1\n";
    doc += "Style: bold_center," + face + "," + n(static_cast<int>(font_size * 1.25)) +
           ",&H00FFFFFF,&H00000000,&H80000000,-1,0,1," + n(std::max(2, font_size / 12)) + ",1,5," + n(margin_h) + "," +
           n(margin_h) + ",0,1\n\n";
    doc += "[Events]\n";
    doc += "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

    std::vector<std::string> events;
    for (size_t i = 0; i < edl.captions.size(); ++i) {
        if (suppress.count(static_cast<int>(i))) continue;
        const auto& cap = edl.captions[i];
        // Any other style name falls back to the bottom one.
        const std::string style = cap.style == "bold_center" ? "bold_center" : "bold_bottom_safe";
        const double span = std::max(cap.end - cap.start, 0.3);
        auto chunks = chunk_lines(cap.text, per_line, 2);
        // A blank caption still yields one event, with no text.
        if (chunks.empty()) chunks.push_back({U32()});
        std::vector<double> widths;
        std::vector<std::string> texts;
        for (const auto& lines : chunks) {
            std::vector<std::string> shown, raw;
            for (const U32& l : lines) {
                shown.push_back(literal(l));
                raw.push_back(text::from_u32(l));
            }
            // Measured before escaping, since added backslashes and joiners would count as cells
            // and lengthen the chunk's share. The floor of 1 keeps the total in share_span above
            // zero.
            widths.push_back(std::max(1.0, display_width(text::join(raw, "\\N"))));
            texts.push_back(text::join(shown, "\\N"));
        }
        const auto durs = share_span(span, widths);
        double acc = 0.0;
        for (size_t k = 0; k < texts.size(); ++k) {
            const double start = cap.start + acc;
            acc += durs[k];
            // Neither the 0.3 s floor on span nor rounding in acc may carry an event past the
            // caption's own end.
            const double end = std::min(cap.start + acc, cap.end);
            // Text is the last field of the Format line, so commas in a caption need no escaping.
            events.push_back("Dialogue: 0," + ass_time(start) + "," + ass_time(end) + "," + style + ",,0,0,0,,{" +
                             anim + "}" + texts[k]);
        }
    }
    return doc + text::join(events, "\n") + "\n";
}

}  // namespace plinvar::render
