/*
 * Runs ffmpeg with measuring filters, or with showinfo and astats, and turns its log into
 * measurements or lists of pictures. A span is cut either by an input seek placed before -i, or by
 * decoding from the start with -copyts and trimming on stored times. For the second way, seconds
 * become whole microseconds, the container's start time is added, and picture times are rescaled
 * to ticks of the stream's time base. stored_pictures decodes a file once, and exact_pictures then
 * cuts spans from that list without another run.
 */
#include "support/filter_reference.hpp"

#include <algorithm>
#include <cmath>

#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_span.hpp"

namespace plinvar::testing {

namespace {

// metadata=print stands last because it logs the values that the filters before it attached to
// each picture.
constexpr const char* kPictureFilters =
    "blurdetect=block_pct=80,blackdetect=d=0.1:pic_th=0.98,freezedetect=n=0.003:d=0.5,signalstats,metadata=print";
constexpr const char* kSoundFilters = "silencedetect=n=-45dB:d=0.4,astats=metadata=1:reset=0";

// A log without a single frame becomes the unmeasured value, so an empty decode is not taken for
// real readings.
ffmpeg::Measurements measured(const std::vector<std::string>& cmd, double dur) {
    auto m = ffmpeg::parse_measurements(ffmpeg::run(cmd, 300).err, dur);
    return m.frames == 0 ? ffmpeg::Measurements::unmeasured() : m;
}

// Goes through decimal text, so seconds are parsed by the same routine as the container's start
// time. The result is dereferenced directly, which is why exact_pictures and exact_sound test for
// an infinite length before calling this.
long long us_of(double seconds) { return *ffmpeg::detail::micros(num::repr(seconds)); }

// The picture stream's time base and the container's time origin.
struct TimeLine {
    long long num = 1, den = 1, origin_us = 0;
    // Multiplies by den and divides by 1000000 * num: at a time base of 1/12800, 500000 us is 6400
    // ticks.
    long long ticks(long long us) const { return ffmpeg::detail::rescale(us, den, 1'000'000 * num); }
};

TimeLine time_line(const ffmpeg::Probe& p) {
    const auto slash = p.time_base.find('/');
    return {std::stoll(p.time_base.substr(0, slash)), std::stoll(p.time_base.substr(slash + 1)),
            p.start_time.empty() ? 0 : *ffmpeg::detail::micros(p.start_time)};
}

}  // namespace

ffmpeg::Measurements filter_reports(const std::filesystem::path& src, double start, double end) {
    // At least 0.05 s is measured, even when end equals start.
    const double dur = std::max(end - start, 0.05);
    // With -ss before -i, the times reaching the filters count from the seek point, so trim starts
    // at 0 and not at start.
    return measured(
        {ffmpeg::FFMPEG(), "-v", "info", "-ss", num::repr(start), "-t", num::repr(dur), "-i", src.string(), "-vf",
         "trim=start=0:end=" + num::repr(dur) + "," + kPictureFilters, "-af", kSoundFilters, "-f", "null", "-"},
        dur);
}

ffmpeg::Measurements exact_filter_reports(const std::filesystem::path& src, double start, double end) {
    const double dur = std::max(end - start, 0.05);
    const ffmpeg::Probe p = ffmpeg::probe(src);
    const TimeLine line = time_line(p);
    const long long origin = line.origin_us;
    // The length is converted on its own and added to the first tick. At 1/12800 with origin 0,
    // 1.5 s to 2 s gives 19200 and 25600.
    const long long from = line.ticks(us_of(start) + origin), to = from + line.ticks(us_of(dur));
    auto secs = [](long long us) { return num::repr(static_cast<double>(us) / 1e6); };
    // -copyts keeps the stored times that trim compares against. setpts subtracts the span's
    // start, not the first picture's time, so a late first picture stays late.
    std::vector<std::string> cmd{ffmpeg::FFMPEG(),
                                 "-v",
                                 "info",
                                 "-copyts",
                                 "-i",
                                 src.string(),
                                 "-vf",
                                 "trim=start_pts=" + std::to_string(from) + ":end_pts=" + std::to_string(to) +
                                     ",setpts=PTS-" + std::to_string(from) + "," + kPictureFilters};
    // The sound has its own time base, so its cut is given in seconds and not in picture ticks.
    if (p.has_audio) {
        const long long a = us_of(start) + origin;
        cmd.insert(cmd.end(), {"-af", "atrim=start=" + secs(a) + ":end=" + secs(a + us_of(dur)) +
                                          ",asetpts=PTS-STARTPTS," + kSoundFilters});
    }
    cmd.insert(cmd.end(), {"-f", "null", "-"});
    return measured(cmd, dur);
}

// One run decodes the span, splits it into grid * grid copies and measures each crop under its own
// metadata name. The lowest mean blur is the sharpest cell; nullopt means no cell reported.
std::optional<double> filter_region_report(const std::filesystem::path& src, double start, double end, int grid) {
    const double span = end - start;
    const std::string g = std::to_string(grid), n = std::to_string(grid * grid);
    std::string graph = "[0:v]trim=start=0:end=" + num::repr(span) + ",split=" + n;
    for (int k = 0; k < grid * grid; ++k) graph += "[s" + std::to_string(k) + "]";
    std::vector<std::string> cmd{
        ffmpeg::FFMPEG(),  "-v", "info", "-ss", num::repr(start), "-t", num::repr(span), "-i", src.string(),
        "-filter_complex", ""};
    for (int i = 0; i < grid; ++i) {
        for (int j = 0; j < grid; ++j) {
            // i counts columns and j rows: with grid 3, i = 2 and j = 1 make cell 7, cropped at x
            // = 2*iw/3, y = 1*ih/3.
            const std::string k = std::to_string(i * grid + j);
            graph += ";[s" + k + "]crop=iw/" + g + ":ih/" + g + ":" + std::to_string(i) + "*iw/" + g + ":" +
                     std::to_string(j) + "*ih/" + g + ",blurdetect,metadata@c" + k + "=print[o" + k + "]";
            // ffmpeg rejects a graph with an unconnected output, so each cell gets a null output
            // of its own.
            cmd.insert(cmd.end(), {"-map", "[o" + k + "]", "-f", "null", "-"});
        }
    }
    // Index 10 is the empty string after -filter_complex; an argument added before it moves this
    // slot.
    cmd[10] = graph;
    const std::string err = ffmpeg::run(cmd, 300).err;
    std::optional<double> best;
    for (int k = 0; k < grid * grid; ++k) {
        std::vector<double> v;
        // The trailing space keeps cell 1 from also matching the lines of cell 10.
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

ReadOutcome read_outcome(const std::vector<std::string>& input, const std::optional<std::string>& video,
                         const std::optional<std::string>& audio) {
    // -nostats keeps the progress line from mixing with the log lines parsed below.
    std::vector<std::string> cmd{ffmpeg::FFMPEG(), "-nostats", "-v", "info"};
    cmd.insert(cmd.end(), input.begin(), input.end());
    if (video) cmd.insert(cmd.end(), {"-map", "0:v:0", "-vf", ffmpeg::chain({*video, "showinfo"}), "-f", "null", "-"});
    if (audio) cmd.insert(cmd.end(), {"-map", "0:a:0", "-af", ffmpeg::chain({*audio, "astats"}), "-f", "null", "-"});
    const std::string err = ffmpeg::run(cmd, 300).err;
    ReadOutcome out;
    for (const auto& line : text::splitlines(err)) {
        if (line.find("showinfo") != std::string::npos && line.find(" pts:") != std::string::npos) {
            const auto pts = ffmpeg::detail::report_values(line, " pts:", true, true);
            // The label is 10 characters long and the checksum is the 8 hex digits after it.
            const size_t at = line.find(" checksum:");
            if (pts.empty() || at == std::string::npos) continue;
            out.pictures.push_back({static_cast<long long>(pts.front()), line.substr(at + 10, 8)});
        }
        if (line.find("astats") == std::string::npos) continue;
        // The totals come last: the overall block's values win.
        for (double n : ffmpeg::detail::report_values(line, "Number of samples:", true))
            out.samples = static_cast<long long>(n);
        for (double r : ffmpeg::detail::report_values(line, "RMS level dB:", true, true)) out.rms_db = r;
    }
    return out;
}

StoredPictures stored_pictures(const std::filesystem::path& src) {
    const ffmpeg::Probe p = ffmpeg::probe(src);
    StoredPictures all;
    all.src = src;
    const TimeLine line = time_line(p);
    all.tb_num = line.num;
    all.tb_den = line.den;
    all.origin_us = line.origin_us;
    const std::vector<std::string> input{"-copyts", "-i", src.string()};
    // An empty chain still maps its stream while nullopt leaves it out, so a file without sound is
    // not asked for 0:a:0.
    all.pictures = read_outcome(input, "", p.has_audio ? std::optional<std::string>("") : std::nullopt).pictures;
    return all;
}

std::vector<ReadOutcome::Picture> exact_pictures(const StoredPictures& all, double start, double length) {
    const TimeLine line{all.tb_num, all.tb_den, all.origin_us};
    const long long from = line.ticks(us_of(start) + all.origin_us);
    // -1 marks a span with no end.
    const long long span = std::isfinite(length) ? line.ticks(us_of(length)) : -1;
    std::vector<ReadOutcome::Picture> out;
    for (const auto& pic : all.pictures) {
        const long long t = pic.pts - from;
        if (t >= 0 && (span < 0 || t < span)) out.push_back({t, pic.checksum});
    }
    return out;
}

// Decodes the file again, since StoredPictures keeps no samples. An infinite length leaves out the
// end option.
ReadOutcome exact_sound(const StoredPictures& all, double start, double length) {
    auto secs = [](long long us) { return num::repr(static_cast<double>(us) / 1e6); };
    const long long from = us_of(start) + all.origin_us;
    std::string trim = "atrim=start=" + secs(from);
    if (std::isfinite(length)) trim += ":end=" + secs(from + us_of(length));
    return read_outcome({"-copyts", "-i", all.src.string()}, std::nullopt, trim);
}

}  // namespace plinvar::testing
