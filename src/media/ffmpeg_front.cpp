// The front of every picture chain: whole pictures in the delivery's colours.
#include <set>

#include "core/text.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_span.hpp"
#include "media/ffmpeg_span_detail.hpp"

namespace plinvar::ffmpeg {

namespace {

// A tag the colour converter knows by the prober's name, else `fallback`
// (an untagged HDR stream is bt2020 in practice).
std::string known(const std::string& tag, const std::set<std::string>& names, const std::string& fallback) {
    return names.count(tag) ? tag : fallback;
}

const std::set<std::string> kTransfers{"bt709",     "smpte170m",    "bt2020-10",    "bt2020-12",
                                       "smpte2084", "arib-std-b67", "iec61966-2-1", "linear"};
const std::set<std::string> kPrimaries{"bt709",  "bt470m",   "bt470bg",  "smpte170m", "smpte240m", "film",
                                       "bt2020", "smpte428", "smpte431", "smpte432",  "jedec-p22"};
const std::set<std::string> kMatrices{"bt709",     "fcc",   "bt470bg",  "smpte170m",
                                      "smpte240m", "ycgco", "bt2020nc", "bt2020c"};

bool is_hdr(const Probe& p) { return p.color_transfer == "arib-std-b67" || p.color_transfer == "smpte2084"; }

// Gamuts wider than bt709 that a plain scale would show washed out. The SD
// ones (bt470bg, smpte170m) are close enough to be left as they come.
bool is_wide(const Probe& p) {
    return p.color_primaries == "bt2020" || p.color_primaries == "smpte431" || p.color_primaries == "smpte432";
}

// The source's colours as the converter must read them: stated, not left
// to frame tags that a filter before it may have dropped.
std::string colour_input(const Probe& p) {
    const bool hdr = is_hdr(p);
    return "tin=" + known(p.color_transfer, kTransfers, hdr ? "arib-std-b67" : "bt709") +
           ":pin=" + known(p.color_primaries, kPrimaries, hdr ? "bt2020" : "bt709") +
           ":min=" + known(p.color_space, kMatrices, hdr || is_wide(p) ? "bt2020nc" : "bt709") +
           ":rin=" + (p.color_range == "pc" ? "pc" : "tv");
}

}  // namespace

std::string picture_front(const Probe& p) {
    std::vector<std::string> steps;
    // One picture per frame from both fields: the count and times stay the
    // source's. The field order decides (the stream's, else its first
    // pictures' flags); frames flagged progressive but combed are not
    // looked for (idet would cost a decode).
    const std::string& fo = p.field_order;
    if (fo == "tt" || fo == "bt")
        steps.emplace_back("bwdif=mode=send_frame:parity=tff:deint=all");
    else if (fo == "bb" || fo == "tb")
        steps.emplace_back("bwdif=mode=send_frame:parity=bff:deint=all");
    // The deinterlacer halves the time base; back to the stream's, so picture
    // times in ticks read as the stream's own (the scan counts in them).
    if (!steps.empty() && detail::time_base(p.time_base)) steps.push_back("settb=" + p.time_base);
    // Whole pictures first: a scale across the fields would blend them.
    if (std::string square = square_pixels(p); !square.empty()) steps.push_back(std::move(square));
    if (is_hdr(p)) {
        // Tone-mapped in linear light: mobius keeps the SDR part of the
        // range as it is and rolls the highlights off.
        steps.push_back("zscale=" + colour_input(p) +
                        ":t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
                        "tonemap=tonemap=mobius:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p");
    } else if (is_wide(p)) {
        steps.push_back("zscale=" + colour_input(p) + ":t=bt709:p=bt709:m=bt709:r=tv,format=yuv420p");
    }
    return text::join(steps, ",");
}

std::string square_pixels(const Probe& p) {
    if (p.square_pixels() || p.width <= 0 || p.height <= 0) return "";
    // The decoder has turned the picture already; the sizes are as shown.
    const auto [w, h] = p.display_size();
    return "scale=" + std::to_string(w) + ":" + std::to_string(h) + ",setsar=1";
}

std::string picture_front(const fs::path& src) {
    const auto probed = detail::probe_if_readable(src);
    return probed ? picture_front(*probed) : "";
}

SpanRead picture_read(const fs::path& src, double start, double length, SpanClock clock) {
    SpanRead read = read_span(src, start, length, clock);
    read.video = chain({read.video, picture_front(src)});
    return read;
}

std::vector<std::string> delivery_colour_args() {
    return {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv"};
}

}  // namespace plinvar::ffmpeg
