// Placeholder subtitle document until the caption builder lands: one plain
// line per caption with a single bottom style.
#include <algorithm>
#include <cstdio>

#include "render/render.hpp"

namespace plinvar::render {

namespace {
std::string ass_time(double t) {
    long long cs = static_cast<long long>(std::max(0.0, t) * 100 + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%02lld", cs / 360000, cs / 6000 % 60,
                  cs / 100 % 60, cs % 100);
    return buf;
}
// Caption text must not reach the document's override syntax.
std::string plain(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '{' || c == '}' || c == '\\') continue;
        if (c == '\n' || c == '\r') out += ' ';
        else out += c;
    }
    return out;
}
}  // namespace

std::string build_ass(const EDL& edl, int ow, int oh, const std::set<int>& suppress) {
    std::string doc = "[Script Info]\nScriptType: v4.00+\nPlayResX: " + std::to_string(ow) +
                      "\nPlayResY: " + std::to_string(oh) +
                      "\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, "
                      "OutlineColour, BorderStyle, Outline, Alignment, MarginV\nStyle: Default,Noto "
                      "Sans CJK SC," +
                      std::to_string(std::max(8, oh / 24)) + ",&H00FFFFFF,&H00000000,1,2,2," +
                      std::to_string(oh / 10) +
                      "\n\n[Events]\nFormat: Layer, Start, End, Style, Text\n";
    for (std::size_t i = 0; i < edl.captions.size(); ++i) {
        if (suppress.count(static_cast<int>(i))) continue;
        const auto& c = edl.captions[i];
        doc += "Dialogue: 0," + ass_time(c.start) + "," + ass_time(c.end) + ",Default," +
               plain(c.text) + "\n";
    }
    return doc;
}

}  // namespace plinvar::render
