// Scene detection, shot spans, segment measurements, loudness, regional
// sharpness, saturation and frame profiles: all read from the report lines
// ffmpeg's analysis filters write to standard error.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "media/ffmpeg.hpp"
#include "media/luma.hpp"

namespace plinvar::ffmpeg {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_num_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Reads `-?[0-9.]+` (sign optional) at i, with an exponent when one follows
// ("%g" prints tiny values as 7.71605e-06); returns the end, or i when nothing.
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
    std::vector<std::string> head{FFMPEG(), "-v", "info"};
    for (auto& a : thread_args()) head.push_back(std::move(a));
    auto cmd = input_then(src, std::move(head),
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

// The probe, or nothing for a file ffprobe cannot read: the measuring run
// then says so in its own way.
std::optional<Probe> probe_if_readable(const fs::path& src) {
    try {
        return probe(src);
    } catch (const FfmpegError&) {
    } catch (const NumberFormatError&) {
    } catch (const json::ParseError&) {
    }
    return std::nullopt;
}

// A value as the filters print it ("%f" for blur, "%g" for the statistics)
// and read back, so the means are those of the printed reports.
double as_printed(double v, const char* format) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return num::parse_float(buf).value_or(v);
}

// Splits a yuv4mpegpipe stream into pictures and hands on each luma plane.
class Y4mFrames {
public:
    using Sink = std::function<void(const std::uint8_t* luma, int width, int height)>;
    explicit Y4mFrames(Sink sink) : sink_(std::move(sink)) {}

    void feed(std::string_view chunk) {
        while (!chunk.empty()) {
            if (want_ > 0) {
                const size_t take = std::min(want_, chunk.size());
                frame_.insert(frame_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
                chunk.remove_prefix(take);
                want_ -= take;
                if (want_ == 0) sink_(reinterpret_cast<const std::uint8_t*>(frame_.data()), width_, height_);
                continue;
            }
            // A header line: the stream's (sizes, layout) or a picture's.
            const size_t nl = chunk.find('\n');
            line_.append(chunk.substr(0, nl));
            if (line_.size() > 4096) throw FfmpegError("读不懂的画面数据流");
            if (nl == std::string_view::npos) return;
            chunk.remove_prefix(nl + 1);
            if (line_.rfind("YUV4MPEG2", 0) == 0) {
                read_stream_header(line_);
            } else if (line_.rfind("FRAME", 0) == 0 && frame_bytes_ > 0) {
                frame_.clear();
                want_ = frame_bytes_;
            } else {
                throw FfmpegError("读不懂的画面数据流");
            }
            line_.clear();
        }
    }

private:
    void read_stream_header(const std::string& line) {
        std::string layout = "420jpeg";
        for (const auto& word : text::split_ws(line)) {
            if (word.size() < 2) continue;
            const auto n = num::parse_int(std::string_view(word).substr(1));
            if (word[0] == 'W' && n) width_ = static_cast<int>(*n);
            if (word[0] == 'H' && n) height_ = static_cast<int>(*n);
            if (word[0] == 'C') layout = word.substr(1);
        }
        if (width_ <= 0 || height_ <= 0 || width_ > 16384 || height_ > 16384) throw FfmpegError("读不懂的画面数据流");
        const size_t w = static_cast<size_t>(width_), h = static_cast<size_t>(height_);
        const size_t cw2 = (w + 1) / 2, ch2 = (h + 1) / 2;
        if (layout == "mono") frame_bytes_ = w * h;
        else if (layout.rfind("420", 0) == 0) frame_bytes_ = w * h + 2 * cw2 * ch2;
        else if (layout == "422") frame_bytes_ = w * h + 2 * cw2 * h;
        else if (layout == "444") frame_bytes_ = 3 * w * h;
        else if (layout == "411") frame_bytes_ = w * h + 2 * ((w + 3) / 4) * h;
        else throw FfmpegError("读不懂的画面数据流：" + layout);
    }

    Sink sink_;
    std::string line_;
    std::vector<char> frame_;
    size_t want_ = 0, frame_bytes_ = 0;
    int width_ = 0, height_ = 0;
};

// Blur, mean luma and luma change of each picture, as blurdetect and
// signalstats report them; the first picture of a run has no change. The
// blur, the costly part, runs on `helpers` threads of its own when given,
// so one long run keeps pace with its decoder; values stay in frame order.
class PictureMeter {
public:
    explicit PictureMeter(std::size_t helpers) {
        for (std::size_t k = 0; k < helpers; ++k) threads_.emplace_back([this] { work(); });
    }
    ~PictureMeter() { stop(); }
    PictureMeter(const PictureMeter&) = delete;
    PictureMeter& operator=(const PictureMeter&) = delete;

    void frame(const std::uint8_t* y, int w, int h) {
        const double n = static_cast<double>(w) * static_cast<double>(h);
        const size_t size = static_cast<size_t>(w) * static_cast<size_t>(h);
        values_.yavg.push_back(as_printed(static_cast<double>(luma::plane_sum(y, w, h, w)) / n, "%g"));
        const bool follows = prev_.size() == size && prev_w_ == w;
        values_.ydif.push_back(follows ? as_printed(static_cast<double>(luma::plane_diff(y, prev_.data(), w, h, w)) / n, "%g")
                                       : 0.0);
        prev_.assign(y, y + size);
        prev_w_ = w;
        if (threads_.empty()) {
            blur_.push_back(own_.measure(y, w, h, w));
            return;
        }
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return queue_.size() < 2 * threads_.size() || error_; });
        if (error_) std::rethrow_exception(error_);
        Job job{blur_.size(), w, h, {}};
        if (!spare_.empty()) {
            job.pixels = std::move(spare_.back());
            spare_.pop_back();
        }
        job.pixels.assign(y, y + size);
        blur_.push_back(NAN);
        queue_.push_back(std::move(job));
        ready_.notify_one();
    }

    // The values of every picture so far, once the helpers are done.
    PictureValues finish() {
        stop();
        if (error_) std::rethrow_exception(error_);
        PictureValues v = std::move(values_);
        for (float b : blur_)
            if (std::isfinite(b)) v.blur.push_back(as_printed(b, "%f"));
        return v;
    }

private:
    struct Job {
        size_t index;
        int w, h;
        std::vector<std::uint8_t> pixels;
    };

    void work() {
        luma::BlurMeter meter;
        std::unique_lock lock(mu_);
        for (;;) {
            ready_.wait(lock, [&] { return !queue_.empty() || done_; });
            if (queue_.empty()) return;
            Job job = std::move(queue_.front());
            queue_.pop_front();
            room_.notify_one();
            lock.unlock();
            float b = NAN;
            std::exception_ptr err;
            try {
                b = meter.measure(job.pixels.data(), job.w, job.h, job.w);
            } catch (...) {
                err = std::current_exception();
            }
            lock.lock();
            blur_[job.index] = b;
            if (err && !error_) error_ = err;
            spare_.push_back(std::move(job.pixels));
            room_.notify_one();
        }
    }

    void stop() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

    PictureValues values_;
    std::vector<float> blur_;  // per picture; NaN where the filter reports none
    luma::BlurMeter own_;
    std::vector<std::uint8_t> prev_;
    int prev_w_ = 0;
    std::mutex mu_;
    std::condition_variable ready_, room_;
    std::deque<Job> queue_;
    std::vector<std::vector<std::uint8_t>> spare_;
    bool done_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;
};

// The frame formats the picture measures used to share as filters: a source
// in another format is converted to the one of these ffmpeg picks, so the
// luma read here is the one the filters read.
constexpr const char* kMeasureFormats = "yuv410p|yuv411p|yuv420p|yuv422p|yuv440p|yuv444p|yuvj411p|yuvj440p|yuvj444p";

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
    const auto probed = probe_if_readable(src);
    const bool sound = !probed || probed->has_audio;
    // One decode feeds everything: black and frozen stretches by ffmpeg's
    // detectors, the luma planes to this process for blur and statistics, and
    // the sound to its own detectors.
    std::vector<std::string> cmd{FFMPEG(), "-v", "info"};
    for (auto& a : thread_args()) cmd.push_back(std::move(a));
    cmd.insert(cmd.end(), {"-ss", num::repr(start), "-t", num::repr(dur)});
    for (auto& a : input_args(src)) cmd.push_back(std::move(a));
    cmd.insert(cmd.end(), {"-an", "-vf",
                           frame_window(dur) + ",format=" + kMeasureFormats +
                               ",blackdetect=d=0.1:pic_th=0.98,freezedetect=n=0.003:d=0.5,extractplanes=y",
                           // Every picture the filters pass, none doubled or dropped to a frame rate.
                           "-fps_mode", "passthrough", "-f", "yuv4mpegpipe", "pipe:1"});
    if (sound) {
        cmd.insert(cmd.end(), {"-vn", "-af", "silencedetect=n=-45dB:d=0.4,astats=metadata=1:reset=0", "-f", "null", "-"});
    }
    // A run alone has the cores to itself: the blur gets some of them.
    const int share = threads_per_run();
    PictureMeter meter(share > 0 ? 0 : std::clamp<std::size_t>(pool::default_workers() / 2, 1, 4));
    Y4mFrames frames([&](const std::uint8_t* y, int w, int h) { meter.frame(y, w, h); });
    const RunResult r = run_streaming(cmd, [&](std::string_view chunk) { frames.feed(chunk); }, 300);
    Measurements m = parse_measurements(r.err, dur);
    set_picture(m, meter.finish());
    // No decoded frame (a span past the end of the data): no verdict at all,
    // rather than all-zero ratios that read as a clean shot.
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

namespace {

// The sharpness of the cell with the lowest mean blur, or nothing.
std::optional<double> sharpest_cell(const std::vector<std::vector<double>>& blur) {
    std::optional<double> best;
    for (const auto& values : blur) {
        if (values.empty()) continue;
        const double b = mean(values);
        if (!best || b < *best) best = b;
    }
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

    return sharpest_cell(blur);
}

// Chroma subsampling (log2, across and down) of the 8-bit planar layouts
// whose luma the blur filter reads as decoded.
std::optional<std::pair<int, int>> plain_layout(const std::string& pix_fmt) {
    if (pix_fmt == "yuv420p") return std::pair{1, 1};
    if (pix_fmt == "yuv422p") return std::pair{1, 0};
    if (pix_fmt == "yuv444p") return std::pair{0, 0};
    return std::nullopt;
}

}  // namespace

std::optional<double> sharpest_region_sharpness(const fs::path& src, double start, double end,
                                                int grid) {
    detail::refuse_special_file(src);
    if (grid < 1) return std::nullopt;
    const auto probed = probe_if_readable(src);
    const auto layout = probed ? plain_layout(probed->pix_fmt) : std::nullopt;
    if (!layout) return sharpest_region_by_filters(src, start, end, grid);

    // One decode; each picture's luma is cut into the grid here, each cell
    // where a crop filter would put it (positions and sizes to the nearest
    // pixel, then down to whole chroma samples).
    const double span = std::max(end - start, 0.05);
    std::vector<std::string> cmd{FFMPEG(), "-v", "info"};
    for (auto& a : thread_args()) cmd.push_back(std::move(a));
    cmd.insert(cmd.end(), {"-ss", num::repr(start), "-t", num::repr(span)});
    for (auto& a : input_args(src)) cmd.push_back(std::move(a));
    cmd.insert(cmd.end(), {"-an", "-vf", frame_window(span), "-fps_mode", "passthrough", "-f", "yuv4mpegpipe",
                           "pipe:1"});
    const auto [hsub, vsub] = *layout;
    const int cells = grid * grid;
    std::vector<std::vector<double>> blur(static_cast<size_t>(cells));
    luma::BlurMeter meter;
    auto place = [](double v, int sub) { return static_cast<int>(std::lrint(v)) & ~((1 << sub) - 1); };
    Y4mFrames frames([&](const std::uint8_t* y, int w, int h) {
        const int cw = place(static_cast<double>(w) / grid, hsub), ch = place(static_cast<double>(h) / grid, vsub);
        if (cw <= 0 || ch <= 0) return;
        for (int i = 0; i < grid; ++i) {
            for (int j = 0; j < grid; ++j) {
                const int x = place(std::clamp(static_cast<double>(i) * w / grid, 0.0, static_cast<double>(w - cw)), hsub);
                const int yy = place(std::clamp(static_cast<double>(j) * h / grid, 0.0, static_cast<double>(h - ch)), vsub);
                const float b = meter.measure(y + static_cast<std::ptrdiff_t>(yy) * w + x, cw, ch, w);
                if (std::isfinite(b)) blur[static_cast<size_t>(i * grid + j)].push_back(as_printed(b, "%f"));
            }
        }
    });
    run_streaming(cmd, [&](std::string_view chunk) { frames.feed(chunk); }, 300);

    return sharpest_cell(blur);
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
