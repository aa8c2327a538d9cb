// Scene detection, shot spans, segment measurements, loudness, regional
// sharpness, saturation and frame profiles: all read from the report lines
// ffmpeg's analysis filters write to standard error.
#include <algorithm>
#include <cmath>

#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "media/ffmpeg.hpp"

namespace plinvar::ffmpeg {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_num_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Reads `-?[0-9.]+` (sign optional) at i; returns the end, or i when nothing.
size_t number_end(std::string_view text, size_t i, bool sign) {
    size_t j = i;
    if (sign && j < text.size() && text[j] == '-') ++j;
    size_t d = j;
    while (d < text.size() && is_num_char(text[d])) ++d;
    return d == j ? i : d;
}

// The texts of every number after `key` (a plain scanner: the reports run to
// megabytes and are scanned once per key).
std::vector<std::string_view> captures(std::string_view text, std::string_view key,
                                       bool skip_space, bool sign) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while ((pos = text.find(key, pos)) != std::string_view::npos) {
        size_t i = pos + key.size();
        if (skip_space) {
            while (i < text.size() && is_space(text[i])) ++i;
        }
        size_t end = number_end(text, i, sign);
        if (end == i) {
            pos += 1;
            continue;
        }
        out.push_back(text.substr(i, end - i));
        pos = end;
    }
    return out;
}

double to_number(std::string_view capture) {
    auto v = num::parse_float(capture);
    if (!v) throw NumberFormatError("读不懂的数值: " + std::string(capture));
    return *v;
}

double sum(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s;
}

double mean(const std::vector<double>& v) { return sum(v) / static_cast<double>(v.size()); }

double ratio(double part, double dur) { return num::round_to(std::min(part / dur, 1.0), 3); }

// Each black_start paired with the next black_end after it.
double black_time(std::string_view err) {
    static constexpr std::string_view kStart = "black_start:", kEnd = "black_end:";
    double total = 0.0;
    size_t pos = 0;
    while ((pos = err.find(kStart, pos)) != std::string_view::npos) {
        size_t a = pos + kStart.size();
        size_t a_end = number_end(err, a, false);
        if (a_end == a) {
            pos += 1;
            continue;
        }
        size_t look = a_end;
        size_t e;
        bool paired = false;
        while ((e = err.find(kEnd, look)) != std::string_view::npos) {
            size_t b = e + kEnd.size();
            size_t b_end = number_end(err, b, false);
            if (b_end != b) {
                total += to_number(err.substr(b, b_end - b)) - to_number(err.substr(a, a_end - a));
                pos = b_end;
                paired = true;
                break;
            }
            look = e + 1;
        }
        if (!paired) break;  // no end left for this or any later start
    }
    return total;
}

// Frozen time: every reported freeze_duration, plus a freeze still open at
// the end of the span (the detector reports its start but never its end).
double freeze_time(std::string_view err, double dur) {
    double total = 0.0;
    for (auto c : captures(err, "freeze_duration:", true, false)) total += to_number(c);
    const size_t last_start = err.rfind("freeze_start:");
    if (last_start == std::string_view::npos) return total;
    const size_t last_end = err.rfind("freeze_end:");
    if (last_end != std::string_view::npos && last_end > last_start) return total;
    auto start = captures(err.substr(last_start), "freeze_start:", true, false);
    if (!start.empty()) total += std::max(0.0, dur - to_number(start.front()));
    return total;
}

// The decoded frames of a span that starts at the seek point and lasts dur:
// ffmpeg's input seek keeps the frame showing at the seek time and may pass
// one at the end, so the window is cut again on the frames' own times.
std::string frame_window(double dur) { return "trim=start=0:end=" + num::repr(dur); }

// astats prints its totals at the end of the run: an "Overall" block with
// "RMS level dB:" and "Peak level dB:" lines.
std::optional<double> astats_overall(std::string_view err, std::string_view key) {
    size_t marker = err.rfind("] Overall\n");
    if (marker == std::string_view::npos) return std::nullopt;
    auto found = captures(err.substr(marker), key, true, true);
    if (found.empty()) return std::nullopt;
    return to_number(found.front());
}

std::vector<std::string> input_then(const fs::path& src, std::vector<std::string> head,
                                    std::initializer_list<std::string> tail) {
    for (auto& a : input_args(src)) head.push_back(std::move(a));
    head.insert(head.end(), tail);
    return head;
}

}  // namespace

namespace detail {

std::vector<double> report_values(std::string_view text, std::string_view key, bool skip_space,
                                  bool sign) {
    std::vector<double> out;
    for (auto c : captures(text, key, skip_space, sign)) out.push_back(to_number(c));
    return out;
}

std::string scene_filter(double threshold) {
    return "scdet=threshold=" + num::fixed(threshold * 100, 1);
}

}  // namespace detail

// ---- scenes and shots ----

std::vector<double> parse_scene_times(const std::string& err, double min_len) {
    std::vector<double> times;
    for (auto c : captures(err, "lavfi.scd.time:", true, false)) {
        // A detector time that does not read is skipped, not fatal.
        if (auto v = num::parse_float(c)) times.push_back(num::round_to(*v, 3));
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    std::vector<double> cuts;
    for (double t : times) {
        if (cuts.empty() || t - cuts.back() >= min_len) cuts.push_back(t);
    }
    return cuts;
}

std::vector<double> detect_scenes(const fs::path& src, double threshold, double min_len) {
    detail::refuse_special_file(src);
    auto cmd = input_then(src, {FFMPEG(), "-v", "info"},
                          {"-vf", detail::scene_filter(threshold), "-an", "-f", "null", "-"});
    return parse_scene_times(run(cmd).err, min_len);
}

std::vector<double> detect_scenes_checked(const fs::path& src, double threshold, double min_len) {
    detail::refuse_special_file(src);
    auto cmd = input_then(src, {FFMPEG(), "-v", "info"},
                          {"-vf", detail::scene_filter(threshold), "-an", "-f", "null", "-"});
    RunResult r = run(cmd);
    if (r.code != 0) {
        throw FfmpegError("场景检测失败：" + text::right(r.err, 200));
    }
    return parse_scene_times(r.err, min_len);
}

namespace {

void check_split(const std::string& name, double duration, double max_len) {
    if (!(max_len > 0) || !std::isfinite(max_len)) {
        throw FfmpegError("镜头最长时长必须大于 0（收到 " + num::repr(max_len) + "）");
    }
    if (!std::isfinite(duration) || duration > MAX_FOOTAGE_SECONDS) {
        throw FfmpegError(name + " 的时长 " + num::repr(duration) +
                          " 秒超过单个文件的上限 4 小时，已拒绝（文件可能已损坏）");
    }
}

[[noreturn]] void too_many_shots(const std::string& name) {
    throw FfmpegError(name + " 会切出超过 " + std::to_string(MAX_SHOTS_PER_FILE) +
                      " 个镜头，超过单个文件的上限，已拒绝");
}

std::vector<Span> spans_of(const std::string& name, const std::vector<double>& cuts,
                           double duration, double max_len) {
    check_split(name, duration, max_len);
    if (cuts.size() + 1 > MAX_SHOTS_PER_FILE) too_many_shots(name);
    std::vector<double> bounds{0.0};
    bounds.insert(bounds.end(), cuts.begin(), cuts.end());
    bounds.push_back(num::round_to(duration, 3));

    std::vector<Span> spans;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        double a = bounds[k], b = bounds[k + 1];
        if (b - a < 0.35) continue;
        while (b - a > max_len) {
            if (spans.size() >= MAX_SHOTS_PER_FILE) too_many_shots(name);
            spans.emplace_back(num::round_to(a, 3), num::round_to(a + max_len, 3));
            a += max_len;
        }
        if (b - a >= 0.35) {
            if (spans.size() >= MAX_SHOTS_PER_FILE) too_many_shots(name);
            spans.emplace_back(num::round_to(a, 3), num::round_to(b, 3));
        }
    }
    if (spans.empty()) spans.emplace_back(0.0, num::round_to(duration, 3));
    return spans;
}

}  // namespace

void check_shot_count(const std::string& name, std::size_t shots) {
    if (shots > MAX_SHOTS_PER_FILE) too_many_shots(name);
}

std::vector<Span> spans_from_cuts(const std::vector<double>& cuts, double duration,
                                  double max_len) {
    return spans_of("素材文件", cuts, duration, max_len);
}

std::vector<Span> split_into_shots(const fs::path& src, double duration, double threshold,
                                   double min_len, double max_len) {
    // Refused before the detector decodes a file of absurd length.
    check_split(src.string(), duration, max_len);
    return spans_of(src.string(), detect_scenes(src, threshold, min_len), duration, max_len);
}

// ---- measurements ----

double sharpness_from_blur(double blur) {
    double s = (BLUR_SOFT - blur) / (BLUR_SOFT - BLUR_SHARP);
    return num::round_to(std::clamp(s, 0.0, 1.0), 3);
}

Measurements Measurements::unmeasured() {
    Measurements m;
    m.silence_ratio = 1.0;
    m.measured = false;
    return m;
}

json::Value Measurements::to_dict() const {
    json::Value d = json::Value::object();
    if (!measured) return d;
    if (blur_raw) d["blur_raw"] = *blur_raw;
    if (sharpness) d["sharpness"] = *sharpness;
    if (y_avg) d["y_avg"] = *y_avg;
    if (exposure) d["exposure"] = *exposure;
    if (shake) d["shake"] = *shake;
    d["black_ratio"] = black_ratio;
    d["freeze_ratio"] = freeze_ratio;
    d["silence_ratio"] = silence_ratio;
    if (rms_db) d["rms_db"] = *rms_db;
    if (peak_db) d["peak_db"] = *peak_db;
    return d;
}

namespace {

// Per-frame picture values of a run, in frame order.
struct PictureValues {
    std::vector<double> blur, yavg, ydif;
};

PictureValues picture_values(const std::string& err) {
    using detail::report_values;
    return {report_values(err, "lavfi.blur="), report_values(err, "lavfi.signalstats.YAVG="),
            report_values(err, "lavfi.signalstats.YDIF=")};
}

void set_picture(Measurements& m, const PictureValues& v) {
    if (!v.blur.empty()) {
        double b = mean(v.blur);
        m.blur_raw = num::round_to(b, 3);
        m.sharpness = sharpness_from_blur(b);
    }
    m.frames = v.yavg.size();
    if (!v.yavg.empty()) {
        double avg = mean(v.yavg);
        m.y_avg = num::round_to(avg, 1);
        m.exposure = avg > 200 ? "over" : avg < 45 ? "under" : "good";
    }
    if (!v.ydif.empty()) m.shake = num::round_to(std::min(mean(v.ydif) / 25.0, 1.0), 3);
}

}  // namespace

Measurements parse_measurements(const std::string& err, double dur) {
    using detail::report_values;
    Measurements m;
    set_picture(m, picture_values(err));
    m.black_ratio = ratio(black_time(err), dur);
    m.freeze_ratio = ratio(freeze_time(err, dur), dur);
    m.silence_ratio = ratio(sum(report_values(err, "silence_duration:", true)), dur);

    // Per-frame levels when the chain prints them; otherwise astats' own
    // totals, which is all the chain as run prints.
    auto rms = report_values(err, "Overall.RMS_level=", false, true);
    auto peak = report_values(err, "Overall.Peak_level=", false, true);
    std::optional<double> rms_v = rms.empty() ? astats_overall(err, "RMS level dB:")
                                              : std::optional<double>(rms.back());
    std::optional<double> peak_v = peak.empty() ? astats_overall(err, "Peak level dB:")
                                                : std::optional<double>(peak.back());
    if (rms_v) m.rms_db = num::round_to(*rms_v, 2);
    if (peak_v) m.peak_db = num::round_to(*peak_v, 2);
    return m;
}

Measurements measure_still(const fs::path& src) {
    detail::refuse_special_file(src);
    auto cmd = input_then(src, {FFMPEG(), "-v", "info"},
                          {"-vf", "blurdetect=block_pct=80,signalstats,metadata=print", "-f", "null",
                           "-"});
    Measurements m = parse_measurements(run(cmd, 120).err, 1.0);
    if (m.frames == 0) return Measurements::unmeasured();
    m.shake.reset();
    m.black_ratio = 0.0;
    m.freeze_ratio = 0.0;
    m.silence_ratio = 1.0;  // a still has no sound
    return m;
}

Measurements measure_segment(const fs::path& src, double start, double end) {
    detail::refuse_special_file(src);
    if (is_still(src)) return measure_still(src);
    const double dur = std::max(end - start, 0.05);
    auto cmd = input_then(
        src, {FFMPEG(), "-v", "info", "-ss", num::repr(start), "-t", num::repr(dur)},
        {"-vf",
         frame_window(dur) +
             ",blurdetect=block_pct=80,blackdetect=d=0.1:pic_th=0.98,freezedetect=n=0.003:d=0.5,"
             "signalstats,metadata=print",
         "-af", "silencedetect=n=-45dB:d=0.4,astats=metadata=1:reset=0", "-f", "null", "-"});
    Measurements m = parse_measurements(run(cmd, 300).err, dur);
    // No decoded frame (a span past the end of the data): no verdict at all,
    // rather than all-zero ratios that read as a clean shot.
    if (m.frames == 0) return Measurements::unmeasured();
    return m;
}

namespace {

// The sound and the black and frozen stretches of the whole span in one run:
// their detectors carry state from frame to frame.
std::string events_run(const fs::path& src, double start, double dur) {
    auto cmd = input_then(
        src, {FFMPEG(), "-v", "info", "-ss", num::repr(start), "-t", num::repr(dur)},
        {"-vf", frame_window(dur) + ",blackdetect=d=0.1:pic_th=0.98,freezedetect=n=0.003:d=0.5", "-af",
         "silencedetect=n=-45dB:d=0.4,astats=metadata=1:reset=0", "-f", "null", "-"});
    return run(cmd, 300).err;
}

// Blur and signal statistics of the frames from keep_from to end (seconds
// after the seek point); signalstats also sees the frames from the seek point
// on, so the first kept frame's difference is to its true predecessor.
PictureValues slice_run(const fs::path& src, double seek, double keep_from, double end) {
    auto cmd = input_then(src, {FFMPEG(), "-v", "info", "-ss", num::repr(seek), "-t", num::repr(end)},
                          {"-vf",
                           frame_window(end) + ",signalstats,trim=start=" + num::repr(keep_from) +
                               ",blurdetect=block_pct=80,metadata=print",
                           "-an", "-f", "null", "-"});
    return picture_values(run(cmd, 300).err);
}

}  // namespace

Measurements measure_segment_sliced(const fs::path& src, double start, double end, std::size_t slices) {
    if (is_still(src)) return measure_still(src);
    const double dur = std::max(end - start, 0.05);
    double fps = 0.0;
    try {
        fps = probe(src).fps;
    } catch (const FfmpegError&) {
        // Unreadable: the single run gives its own verdict.
    } catch (const NumberFormatError&) {
    } catch (const json::ParseError&) {
    }
    // At least half a second of frames per slice: each slice pays a start-up
    // and a seek.
    const double frames = std::floor(dur * fps);
    std::size_t n = std::min<std::size_t>(slices, static_cast<std::size_t>(std::max(1.0, frames / 15.0)));
    if (!(fps > 0) || n <= 1) return measure_segment(src, start, end);

    // Slice borders fall halfway between two frames, so every frame lands in
    // exactly one slice whatever the rounding of the times; each slice but the
    // first starts decoding a frame early for the frame differences.
    const double first = std::ceil(start * fps - 1e-6);
    std::vector<double> border{start};
    for (std::size_t k = 1; k < n; ++k) {
        border.push_back((first + std::round(frames * static_cast<double>(k) / static_cast<double>(n)) - 0.5) / fps);
    }
    border.push_back(start + dur);

    std::string events;
    auto parts = pool::map_ordered<PictureValues>(
        n + 1,
        [&](std::size_t k, const say::Log&) {
            if (k == n) {
                events = events_run(src, start, dur);
                return PictureValues{};
            }
            if (k == 0) return slice_run(src, start, 0.0, border[1] - start);
            const double seek = std::max(start, border[k] - 1.0 / fps);
            return slice_run(src, seek, border[k] - seek, border[k + 1] - seek);
        },
        {}, n + 1);

    Measurements m = parse_measurements(events, dur);
    PictureValues all;
    for (const auto& p : parts) {
        all.blur.insert(all.blur.end(), p.blur.begin(), p.blur.end());
        all.yavg.insert(all.yavg.end(), p.yavg.begin(), p.yavg.end());
        all.ydif.insert(all.ydif.end(), p.ydif.begin(), p.ydif.end());
    }
    set_picture(m, all);
    if (m.frames == 0) return Measurements::unmeasured();
    return m;
}

std::optional<double> parse_loudness(const std::string& err) {
    std::string_view text = err;
    std::optional<double> last;
    size_t pos = 0;
    while ((pos = text.find("I:", pos)) != std::string_view::npos) {
        size_t i = pos + 2;
        while (i < text.size() && is_space(text[i])) ++i;
        size_t end = number_end(text, i, true);
        size_t j = end;
        while (j < text.size() && is_space(text[j])) ++j;
        if (end != i && text.substr(j, 4) == "LUFS") {
            last = to_number(text.substr(i, end - i));
            pos = j + 4;
        } else {
            pos += 1;
        }
    }
    return last;
}

std::optional<double> loudness(const fs::path& src) {
    detail::refuse_special_file(src);
    auto cmd = input_then(src, {FFMPEG(), "-v", "info"},
                          {"-vn", "-af", "ebur128=peak=true", "-f", "null", "-"});
    return parse_loudness(run(cmd, 600).err);
}

// ---- regional sharpness, saturation, frame profile ----

std::optional<double> sharpest_region_sharpness(const fs::path& src, double start, double end,
                                                int grid) {
    detail::refuse_special_file(src);
    if (grid < 1) return std::nullopt;
    // One decode feeds every cell: the segment is split, each copy cropped to
    // its cell and measured by a named printer, so the report says which cell.
    const double span = std::max(end - start, 0.05);
    const std::string g = std::to_string(grid);
    const int cells = grid * grid;
    std::string graph = "[0:v]" + frame_window(span) + ",split=" + std::to_string(cells);
    for (int k = 0; k < cells; ++k) graph += "[s" + std::to_string(k) + "]";
    std::vector<std::string> outputs;
    for (int i = 0; i < grid; ++i) {
        for (int j = 0; j < grid; ++j) {
            const std::string k = std::to_string(i * grid + j);
            graph += ";[s" + k + "]crop=iw/" + g + ":ih/" + g + ":" + std::to_string(i) + "*iw/" + g + ":" +
                     std::to_string(j) + "*ih/" + g + ",blurdetect,metadata@c" + k + "=print[o" + k + "]";
            outputs.insert(outputs.end(), {"-map", "[o" + k + "]", "-f", "null", "-"});
        }
    }
    auto cmd = input_then(src, {FFMPEG(), "-v", "info", "-ss", num::repr(start), "-t", num::repr(span)},
                          {"-filter_complex", graph});
    cmd.insert(cmd.end(), outputs.begin(), outputs.end());
    const std::string err = run(cmd, 300).err;

    std::vector<std::vector<double>> blur(static_cast<size_t>(cells));
    static constexpr std::string_view kPrinter = "[metadata@c";
    size_t pos = 0;
    while ((pos = err.find(kPrinter, pos)) != std::string::npos) {
        size_t line_end = err.find('\n', pos);
        if (line_end == std::string::npos) line_end = err.size();
        const std::string_view line = std::string_view(err).substr(pos, line_end - pos);
        pos = line_end;
        const size_t id_end = line.find(' ');
        const auto cell = num::parse_int(line.substr(kPrinter.size(), id_end - kPrinter.size()));
        if (!cell || *cell < 0 || *cell >= cells) continue;
        for (double b : detail::report_values(line, "lavfi.blur=")) blur[static_cast<size_t>(*cell)].push_back(b);
    }

    std::optional<double> best;
    for (const auto& values : blur) {
        if (values.empty()) continue;
        const double b = mean(values);
        if (!best || b < *best) best = b;
    }
    if (!best) return std::nullopt;
    return sharpness_from_blur(*best);
}

namespace {

std::string signalstats_run(const fs::path& src, double start, double dur, double timeout) {
    detail::refuse_special_file(src);
    auto cmd = input_then(src, {FFMPEG(), "-v", "info", "-ss", num::repr(start), "-t", num::repr(dur)},
                          {"-vf", frame_window(dur) + ",signalstats,metadata=print", "-f", "null", "-"});
    return run(cmd, timeout).err;
}

std::optional<double> mean_2(const std::vector<double>& v) {
    if (v.empty()) return std::nullopt;
    return num::round_to(mean(v), 2);
}

}  // namespace

std::pair<std::optional<double>, std::optional<double>> sat_and_luma(const fs::path& src,
                                                                     double start, double dur) {
    std::string err = signalstats_run(src, start, dur, 180);
    return {mean_2(detail::report_values(err, "lavfi.signalstats.SATAVG=")),
            mean_2(detail::report_values(err, "lavfi.signalstats.YAVG="))};
}

std::optional<double> saturation(const fs::path& src, double start, double dur) {
    return sat_and_luma(src, start, dur).first;
}

std::vector<std::pair<double, double>> frame_profile(const fs::path& src, double start,
                                                     double dur) {
    std::string err = signalstats_run(src, std::max(0.0, start), dur, 120);
    auto ydif = detail::report_values(err, "lavfi.signalstats.YDIF=");
    auto yavg = detail::report_values(err, "lavfi.signalstats.YAVG=");
    std::vector<std::pair<double, double>> profile;
    for (size_t k = 0; k < std::min(ydif.size(), yavg.size()); ++k) {
        profile.emplace_back(ydif[k], yavg[k]);
    }
    return profile;
}

}  // namespace plinvar::ffmpeg
