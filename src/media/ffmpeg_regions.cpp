// Regional sharpness (the sharpest cell of a grid), saturation and the
// per-frame profile of a span.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "core/num.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_measure_detail.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_scan.hpp"
#include "media/ffmpeg_span.hpp"
#include "media/ffmpeg_span_detail.hpp"

namespace plinvar::ffmpeg {

using namespace detail;

namespace {

// The sharpness of the cell with the lowest mean blur, or nothing.
std::optional<double> sharpest_cell(const std::vector<std::vector<double>>& blur) {
    std::optional<double> best;
    for (const auto& values : blur) {
        // The mean divides by the count, so an empty cell would give NaN, and a NaN taken as the
        // first best would stay there because no comparison with it is true.
        if (values.empty()) continue;
        const double b = mean(values);
        if (!best || b < *best) best = b;
    }
    // Nothing was measured in any cell, which is a different answer from a sharpness of 0.
    if (!best) return std::nullopt;
    return sharpness_from_blur(*best);
}

// The cells measured by ffmpeg's own blur filter, for sources whose pictures
// the filter would have converted first.
std::optional<double> sharpest_region_by_filters(const fs::path& src, double start, double end, int grid) {
    // One decode feeds every cell: the segment is split, each copy cropped to
    // its cell and measured by a named printer, so the report says which cell.
    const double span = std::max(end - start, 0.05);
    const std::string g = std::to_string(grid);
    const int cells = grid * grid;
    const SpanRead read = picture_read(src, start, span);
    // For grid 2 the graph starts with split=4 and the labels [s0] to [s3]; each label then feeds
    // one crop, as in [s3]crop=iw/2:ih/2:1*iw/2:1*ih/2, and ends in [o3].
    std::string graph = "[0:v]" + chain({read.video, "split=" + std::to_string(cells)});
    for (int k = 0; k < cells; ++k) graph += "[s" + std::to_string(k) + "]";
    std::vector<std::string> outputs;
    for (int i = 0; i < grid; ++i) {
        for (int j = 0; j < grid; ++j) {
            // i counts columns and j rows, so cells are numbered down each column: with grid 3,
            // i=2 and j=1 give cell 7, two thirds across and one third down.
            const std::string k = std::to_string(i * grid + j);
            graph += ";[s" + k + "]crop=iw/" + g + ":ih/" + g + ":" + std::to_string(i) + "*iw/" + g + ":" +
                     std::to_string(j) + "*ih/" + g + ",blurdetect,metadata@c" + k + "=print[o" + k + "]";
            // Each labelled output of a complex graph has to be mapped. The null muxer throws the
            // pictures away, since the figures are read from the log.
            outputs.insert(outputs.end(), {"-map", "[o" + k + "]", "-f", "null", "-"});
        }
    }
    // The metadata filter prints at info level; a quieter log would hold no blur values.
    std::vector<std::string> cmd{FFMPEG(), "-v", "info"};
    cmd.insert(cmd.end(), read.input.begin(), read.input.end());
    cmd.insert(cmd.end(), {"-filter_complex", graph});
    cmd.insert(cmd.end(), outputs.begin(), outputs.end());
    const std::string err = run(cmd, 300).err;

    std::vector<std::vector<double>> blur(static_cast<size_t>(cells));
    static constexpr std::string_view kPrinter = "[metadata@c";
    size_t pos = 0;
    while ((pos = err.find(kPrinter, pos)) != std::string::npos) {
        size_t line_end = err.find('\n', pos);
        if (line_end == std::string::npos) line_end = err.size();
        const std::string_view line = std::string_view(err).substr(pos, line_end - pos);
        // Moving on before any check lets the search advance even when the line is skipped below.
        pos = line_end;
        // The cell number runs from the prefix to the next space. With no space, id_end is npos
        // and the length stays huge, so substr simply stops at the end of the line.
        const size_t id_end = line.find(' ');
        const auto cell = num::parse_int(line.substr(kPrinter.size(), id_end - kPrinter.size()));
        // The number indexes blur directly, so anything unparsable or outside the grid is dropped
        // here.
        if (!cell || *cell < 0 || *cell >= cells) continue;
        for (double b : detail::report_values(line, "lavfi.blur=")) blur[static_cast<size_t>(*cell)].push_back(b);
    }

    return sharpest_cell(blur);
}

}  // namespace

// Gives the sharpness of the best cell, or nothing when the grid is below 1 or no cell could be
// measured. A source that cannot be probed, or whose pixel format is not a plain 8-bit planar one,
// is measured by ffmpeg's filters; the others are measured in this process from piped pictures.
std::optional<double> sharpest_region_sharpness(const fs::path& src, double start, double end, int grid) {
    detail::refuse_special_file(src);
    if (grid < 1) return std::nullopt;
    const auto probed = probe_if_readable(src);
    const auto layout = probed ? plain_layout(probed->pix_fmt) : std::nullopt;
    if (!layout) return sharpest_region_by_filters(src, start, end, grid);

    // One decode; each picture's luma is cut into the grid here, each cell
    // where a crop filter would put it (positions and sizes to the nearest
    // pixel, then down to whole chroma samples).
    const double span = std::max(end - start, 0.05);
    const SpanRead read = picture_read(src, start, span);
    const auto cmd = picture_pipe(read, read.video);
    const auto [hsub, vsub] = *layout;
    const int cells = grid * grid;
    std::vector<std::vector<double>> blur(static_cast<size_t>(cells));
    luma::BlurMeter meter;
    // Clearing the low bits rounds down to a multiple of the chroma step. For width 640, grid 3
    // and hsub 1, a cell is 213.33, then 213, then 212 wide, and the last column starts at 426.67,
    // then 427, then 426.
    auto place = [](double v, int sub) { return static_cast<int>(std::lrint(v)) & ~((1 << sub) - 1); };
    Y4mFrames frames([&](const std::uint8_t* y, int w, int h) {
        const int cw = place(static_cast<double>(w) / grid, hsub), ch = place(static_cast<double>(h) / grid, vsub);
        // A picture too small for the grid gives cells of size zero and adds no values.
        if (cw <= 0 || ch <= 0) return;
        for (int i = 0; i < grid; ++i) {
            for (int j = 0; j < grid; ++j) {
                // The clamp keeps a cell inside the picture when its size was rounded up. For
                // width 7, grid 2 and hsub 0 a cell is 4 wide, so the second starts at 3;
                // unclamped, 3.5 would round to 4 and read one pixel past the row.
                const int x =
                    place(std::clamp(static_cast<double>(i) * w / grid, 0.0, static_cast<double>(w - cw)), hsub);
                const int yy =
                    place(std::clamp(static_cast<double>(j) * h / grid, 0.0, static_cast<double>(h - ch)), vsub);
                const float b = meter.measure(y + static_cast<std::ptrdiff_t>(yy) * w + x, cw, ch, w);
                // One infinite or NaN value would spoil the mean of its whole cell, so such values
                // are left out. The index must follow the same column-first numbering as the
                // filter graph.
                if (std::isfinite(b)) blur[static_cast<size_t>(i * grid + j)].push_back(as_printed(b, "%f"));
            }
        }
    });
    frames.run(cmd, 300);

    return sharpest_cell(blur);
}

namespace {

// Returns the log text, from which the callers pick their values by key; the info level is needed
// for the per-picture figures to appear in it.
std::string signalstats_run(const fs::path& src, double start, double dur, double timeout) {
    detail::refuse_special_file(src);
    const SpanRead read = picture_read(src, start, dur);
    std::vector<std::string> cmd{FFMPEG(), "-v", "info"};
    cmd.insert(cmd.end(), read.input.begin(), read.input.end());
    cmd.insert(cmd.end(),
               {"-map", "0:v:0", "-vf", chain({read.video, "signalstats,metadata=print"}), "-f", "null", "-"});
    return run(cmd, timeout).err;
}

std::optional<double> mean_2(const std::vector<double>& v) {
    if (v.empty()) return std::nullopt;
    return num::round_to(mean(v), 2);
}

}  // namespace

// Returns mean saturation first and mean luma second, each to 2 decimals and each empty when no
// picture gave a value. Both routes average per-picture figures.
std::pair<std::optional<double>, std::optional<double>> sat_and_luma(const fs::path& src, double start, double dur) {
    detail::refuse_special_file(src);
    const auto probed = probe_if_readable(src);
    if (!probed || !plain_layout(probed->pix_fmt)) {
        std::string err = signalstats_run(src, start, dur, 180);
        return {mean_2(detail::report_values(err, "lavfi.signalstats.SATAVG=")),
                mean_2(detail::report_values(err, "lavfi.signalstats.YAVG="))};
    }
    // Pictures the statistics filter reads as decoded are measured here on
    // one decode: its SATAVG and YAVG alone, without the rest it works out
    // for every pixel (hue above all).
    const SpanRead read = picture_read(src, start, dur);
    const auto cmd = picture_pipe(read, read.video, "error");
    std::vector<double> sat, yavg;
    // The planes lie back to back without padding. At 640x360 in 4:2:0, luma takes 230400 bytes, u
    // starts there, and v starts 320 * 180 = 57600 bytes later.
    Y4mFrames frames([&](std::vector<char>& pic, int w, int h, int cw, int ch) {
        const auto* y = reinterpret_cast<const std::uint8_t*>(pic.data());
        const std::uint8_t* u = y + static_cast<std::ptrdiff_t>(w) * h;
        const std::ptrdiff_t cn = static_cast<std::ptrdiff_t>(cw) * ch;
        yavg.push_back(
            as_printed(static_cast<double>(luma::plane_sum(y, w, h, w)) / (static_cast<double>(w) * h), "%g"));
        sat.push_back(picture_saturation(PlaneSet{y, u, u + cn, w, cw}, cw, ch));
    });
    frames.run(cmd, 180);
    return {mean_2(sat), mean_2(yavg)};
}

namespace {

// A chroma sample's saturation is its distance from grey, cut to a whole number.
const std::vector<std::uint8_t>& saturation_table() {
    // Built once on first use; initialisation of a function's static is thread-safe.
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> t(256 * 256);
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b)
                t[static_cast<size_t>(a * 256 + b)] =
                    static_cast<std::uint8_t>(std::hypot(static_cast<float>(a - 128), static_cast<float>(b - 128)));
        return t;
    }();
    return table;
}

std::uint64_t saturation_sum(const std::uint8_t* u, const std::uint8_t* v, std::ptrdiff_t count) {
    const auto& sat = saturation_table();
    std::uint64_t total = 0;
    for (std::ptrdiff_t i = 0; i < count; ++i) total += sat[static_cast<size_t>(u[i]) * 256 + v[i]];
    return total;
}

}  // namespace

// Sums row by row because cstride may exceed the visible width cw. A picture without chroma
// samples counts as 0.
double detail::picture_saturation(const PlaneSet& p, int cw, int ch) {
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(cw) * ch;
    if (count <= 0) return 0.0;
    std::uint64_t total = 0;
    for (int r = 0; r < ch; ++r) total += saturation_sum(p.u + r * p.cstride, p.v + r * p.cstride, cw);
    return as_printed(static_cast<double>(total) / static_cast<double>(count), "%g");
}

// Answers from a finished scan instead of a decode. If one picked picture has no figure the whole
// answer is withheld, so a mean over part of the span is never passed off as the full one.
std::optional<std::pair<std::optional<double>, std::optional<double>>> scanned_sat_and_luma(const FrameScan& scan,
                                                                                            double start, double dur) {
    const auto picked = scan_span_pictures(scan, start, start + dur);
    if (!picked) return std::nullopt;
    std::vector<double> sat, yavg;
    for (const size_t k : *picked) {
        if (k >= scan.sat.size() || std::isnan(scan.sat[k])) return std::nullopt;
        sat.push_back(scan.sat[k]);
        yavg.push_back(scan.yavg[k]);
    }
    return std::pair{mean_2(sat), mean_2(yavg)};
}

namespace {

// The stamp is kept beside the figures so that a lookup can tell whether the file still is the one
// measured.
struct KeptFigures {
    FileStamp stamp;
    std::pair<std::optional<double>, std::optional<double>> figures;
};
// Guards kept, which is shared by the whole process; hold it for every access.
std::mutex kept_mu;
std::map<std::string, KeptFigures> kept;

// The file itself, however the analysis and the render name it (a link,
// the given path or its real one): a miss costs the render a decode.
std::string kept_key(const FileStamp& stamp) { return std::to_string(stamp.dev) + ":" + std::to_string(stamp.ino); }

}  // namespace

// Figures and stamp are worked out before the lock is taken, so it covers the map alone. A scan
// without usable figures erases the older entry, which would otherwise go on answering for this
// file.
void detail::keep_sat_and_luma(const FrameScan& scan) {
    const auto figures = scanned_sat_and_luma(scan);
    const auto stamp = file_stamp(media_arg(scan.source));
    if (!stamp) return;
    std::lock_guard lock(kept_mu);
    if (figures)
        kept[kept_key(*stamp)] = {*stamp, *figures};
    else
        kept.erase(kept_key(*stamp));
}

std::optional<std::pair<std::optional<double>, std::optional<double>>> kept_sat_and_luma(const fs::path& src) {
    const auto stamp = file_stamp(media_arg(src));
    if (!stamp) return std::nullopt;
    std::lock_guard lock(kept_mu);
    const auto it = kept.find(kept_key(*stamp));
    // The key holds only device and inode, which can stay the same when a file is rewritten, so
    // the full stamp must match too.
    if (it == kept.end() || !(it->second.stamp == *stamp)) return std::nullopt;
    return it->second.figures;
}

// Costs as much as sat_and_luma; a caller that needs both figures should call that once.
std::optional<double> saturation(const fs::path& src, double start, double dur) {
    return sat_and_luma(src, start, dur).first;
}

// Pairs YDIF (change from the previous picture) with YAVG for each picture. A negative start
// becomes 0 while dur stays as given: start -1 with dur 3 asks for 3 seconds from 0.
std::vector<std::pair<double, double>> frame_profile(const fs::path& src, double start, double dur) {
    std::string err = signalstats_run(src, std::max(0.0, start), dur, 120);
    auto ydif = detail::report_values(err, "lavfi.signalstats.YDIF=");
    auto yavg = detail::report_values(err, "lavfi.signalstats.YAVG=");
    std::vector<std::pair<double, double>> profile;
    // Values are matched by position, so a surplus in the longer list has no partner and is
    // dropped.
    for (size_t k = 0; k < std::min(ydif.size(), yavg.size()); ++k) {
        profile.emplace_back(ydif[k], yavg[k]);
    }
    return profile;
}

}  // namespace plinvar::ffmpeg
