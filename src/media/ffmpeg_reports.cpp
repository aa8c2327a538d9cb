// Reading what ffmpeg's analysis filters write to standard error: the
// number scanners, the measuring record and the rules it is judged by, and
// the loudness report.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_measure_detail.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_rules.hpp"

namespace plinvar::ffmpeg {

namespace detail {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

namespace {
bool is_num_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }
}  // namespace

size_t number_end(std::string_view text, size_t i, bool sign) {
    size_t j = i;
    if (sign && j < text.size() && text[j] == '-') ++j;
    size_t d = j;
    while (d < text.size() && is_num_char(text[d])) ++d;
    if (d == j) return i;
    if (d < text.size() && (text[d] == 'e' || text[d] == 'E')) {
        size_t e = d + 1;
        if (e < text.size() && (text[e] == '-' || text[e] == '+')) ++e;
        size_t digits = e;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits > e) d = digits;
    }
    return d;
}

// The texts of every number after `key` (a plain scanner: the reports run to
// megabytes and are scanned once per key).
std::vector<std::string_view> captures(std::string_view text, std::string_view key, bool skip_space, bool sign) {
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

std::vector<double> report_values(std::string_view text, std::string_view key, bool skip_space, bool sign) {
    std::vector<double> out;
    for (auto c : captures(text, key, skip_space, sign)) out.push_back(to_number(c));
    return out;
}

std::vector<std::string> input_then(const fs::path& src, std::vector<std::string> head,
                                    std::initializer_list<std::string> tail) {
    for (auto& a : input_args(src)) head.push_back(std::move(a));
    head.insert(head.end(), tail);
    return head;
}

namespace {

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

// astats prints its totals at the end of the run: an "Overall" block with
// "RMS level dB:" and "Peak level dB:" lines.
std::optional<double> astats_overall(std::string_view err, std::string_view key) {
    size_t marker = err.rfind("] Overall\n");
    if (marker == std::string_view::npos) return std::nullopt;
    auto found = captures(err.substr(marker), key, true, true);
    if (found.empty()) return std::nullopt;
    return to_number(found.front());
}

}  // namespace

// A value as the filters print it ("%f" for blur, "%g" for the statistics)
// and read back, so the means are those of the printed reports.
double as_printed(double v, const char* format) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return num::parse_float(buf).value_or(v);
}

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
        m.exposure = avg > RULES.over_luma ? "over" : avg < RULES.under_luma ? "under" : "good";
    }
    if (!v.ydif.empty()) m.shake = num::round_to(std::min(mean(v.ydif) / RULES.full_shake, 1.0), 3);
}

// The sound part of a record.
Measurements sound_of(const Measurements& all) {
    Measurements m;
    m.silence_ratio = all.silence_ratio;
    m.rms_db = all.rms_db;
    m.peak_db = all.peak_db;
    return m;
}

// Chroma subsampling (log2, across and down) of the 8-bit planar layouts
// whose luma the blur filter reads as decoded.
std::optional<std::pair<int, int>> plain_layout(const std::string& pix_fmt) {
    if (pix_fmt == "yuv420p") return std::pair{1, 1};
    if (pix_fmt == "yuv422p") return std::pair{1, 0};
    if (pix_fmt == "yuv444p") return std::pair{0, 0};
    return std::nullopt;
}

std::string black_filter() {
    return "blackdetect=d=" + num::repr(RULES.black_seconds) + ":pic_th=" + num::repr(RULES.black_share) +
           ":pix_th=" + num::repr(RULES.black_pixel);
}

std::string freeze_filter() {
    return "freezedetect=n=" + num::repr(RULES.freeze_noise) + ":d=" + num::repr(RULES.freeze_seconds);
}

int black_level() { return static_cast<int>(16 + RULES.black_pixel * (235 - 16)); }

bool reports_damage(std::string_view line) {
    // What the decoders say when they patch over data they could not read.
    static constexpr std::string_view kDecodeErrors[] = {"error while decoding", "concealing ",
                                                         "corrupt decoded frame"};
    for (const auto marker : kDecodeErrors)
        if (line.find(marker) != std::string_view::npos) return true;
    return false;
}

std::vector<std::size_t> damaged_pictures(std::string_view err) {
    std::vector<std::size_t> out;
    std::size_t printed = 0;
    while (!err.empty()) {
        const size_t nl = err.find('\n');
        const std::string_view line = err.substr(0, nl);
        err = nl == std::string_view::npos ? std::string_view() : err.substr(nl + 1);
        if (line.find("] frame:") != std::string_view::npos && line.find(" pts_time:") != std::string_view::npos) {
            ++printed;
            continue;
        }
        if (reports_damage(line) && (out.empty() || out.back() != printed)) out.push_back(printed);
    }
    return out;
}

std::vector<long long> flagged_pictures(std::string_view err) {
    std::vector<long long> out;
    bool flagged = false;
    for (const auto& line : text::splitlines(err)) {
        if (line.find("corrupt decoded frame") != std::string::npos) flagged = true;
        const size_t p = line.find(" pts:");
        if (line.find("] frame:") == std::string::npos || p == std::string::npos ||
            line.find(" pts_time:") == std::string::npos)
            continue;
        const size_t from = line.find_first_not_of(' ', p + 5);
        const auto v =
            from == std::string::npos ? std::nullopt : num::parse_int(line.substr(from, line.find(' ', from) - from));
        if (flagged && v) out.push_back(*v);
        flagged = false;
    }
    return out;
}

std::string sound_chain(const std::string& levels) {
    // The levels are read from astats' totals at the end of the run; per-frame
    // metadata would cost more than the decode and is never printed.
    return "silencedetect=n=" + std::to_string(RULES.silence_db) + "dB:d=" + num::repr(RULES.silence_seconds) + "," +
           levels + "=metadata=0:reset=0";
}

}  // namespace detail

using namespace detail;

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
    std::optional<double> rms_v =
        rms.empty() ? astats_overall(err, "RMS level dB:") : std::optional<double>(rms.back());
    std::optional<double> peak_v =
        peak.empty() ? astats_overall(err, "Peak level dB:") : std::optional<double>(peak.back());
    if (rms_v) m.rms_db = num::round_to(*rms_v, 2);
    if (peak_v) m.peak_db = num::round_to(*peak_v, 2);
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

}  // namespace plinvar::ffmpeg
