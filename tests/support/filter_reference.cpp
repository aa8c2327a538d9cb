#include "support/filter_reference.hpp"

#include <algorithm>

#include "core/num.hpp"
#include "core/text.hpp"

namespace plinvar::testing {

ffmpeg::Measurements filter_reports(const std::filesystem::path& src, double start, double end) {
    const double dur = std::max(end - start, 0.05);
    std::vector<std::string> cmd{ffmpeg::FFMPEG(), "-v", "info", "-ss", num::repr(start), "-t",
                                 num::repr(dur), "-i", src.string(), "-vf",
                                 "trim=start=0:end=" + num::repr(dur) +
                                     ",blurdetect=block_pct=80,blackdetect=d=0.1:pic_th=0.98,"
                                     "freezedetect=n=0.003:d=0.5,signalstats,metadata=print",
                                 "-af", "silencedetect=n=-45dB:d=0.4,astats=metadata=1:reset=0", "-f", "null", "-"};
    auto m = ffmpeg::parse_measurements(ffmpeg::run(cmd, 300).err, dur);
    return m.frames == 0 ? ffmpeg::Measurements::unmeasured() : m;
}

std::optional<double> filter_region_report(const std::filesystem::path& src, double start, double end, int grid) {
    const double span = end - start;
    const std::string g = std::to_string(grid), n = std::to_string(grid * grid);
    std::string graph = "[0:v]trim=start=0:end=" + num::repr(span) + ",split=" + n;
    for (int k = 0; k < grid * grid; ++k) graph += "[s" + std::to_string(k) + "]";
    std::vector<std::string> cmd{ffmpeg::FFMPEG(), "-v", "info", "-ss", num::repr(start), "-t",
                                 num::repr(span), "-i", src.string(), "-filter_complex", ""};
    for (int i = 0; i < grid; ++i) {
        for (int j = 0; j < grid; ++j) {
            const std::string k = std::to_string(i * grid + j);
            graph += ";[s" + k + "]crop=iw/" + g + ":ih/" + g + ":" + std::to_string(i) + "*iw/" + g + ":" +
                     std::to_string(j) + "*ih/" + g + ",blurdetect,metadata@c" + k + "=print[o" + k + "]";
            cmd.insert(cmd.end(), {"-map", "[o" + k + "]", "-f", "null", "-"});
        }
    }
    cmd[10] = graph;
    const std::string err = ffmpeg::run(cmd, 300).err;
    std::optional<double> best;
    for (int k = 0; k < grid * grid; ++k) {
        std::vector<double> v;
        const std::string key = "[metadata@c" + std::to_string(k) + " ";
        for (const auto& line : text::splitlines(err)) {
            if (line.rfind(key, 0) != 0) continue;
            for (double b : ffmpeg::detail::report_values(line, "lavfi.blur=")) v.push_back(b);
        }
        if (v.empty()) continue;
        double sum = 0;
        for (double b : v) sum += b;
        const double mean = sum / static_cast<double>(v.size());
        if (!best || mean < *best) best = mean;
    }
    if (!best) return std::nullopt;
    return ffmpeg::sharpness_from_blur(*best);
}

}  // namespace plinvar::testing
