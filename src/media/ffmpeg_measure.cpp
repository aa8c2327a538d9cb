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
#include <limits>
#include <map>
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

namespace {

// The detector over the whole file, its times the file's: a transport
// stream's own run would move them to the picture's start when the sound
// starts earlier.
std::vector<std::string> scene_command(const fs::path& src, double threshold, bool share) {
    const SpanRead whole = read_span(src, 0.0, std::numeric_limits<double>::infinity(), SpanClock::file);
    std::vector<std::string> cmd{FFMPEG(), "-v", "info"};
    if (share)
        for (auto& a : thread_args()) cmd.push_back(std::move(a));
    cmd.insert(cmd.end(), whole.input.begin(), whole.input.end());
    cmd.insert(cmd.end(), {"-vf", chain({whole.video, detail::scene_filter(threshold)}), "-an", "-f", "null", "-"});
    return cmd;
}

}  // namespace

std::vector<double> detect_scenes(const fs::path& src, double threshold, double min_len) {
    detail::refuse_special_file(src);
    return parse_scene_times(run(scene_command(src, threshold, true)).err, min_len);
}

std::vector<double> detect_scenes_checked(const fs::path& src, double threshold, double min_len) {
    detail::refuse_special_file(src);
    RunResult r = run(scene_command(src, threshold, false));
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

// Splits a yuv4mpegpipe stream into pictures and hands on each one: its luma
// plane, or the whole picture buffer (which the receiver may swap for a spare
// one of its own, so pictures are not copied again).
class Y4mFrames {
public:
    using Sink = std::function<void(const std::uint8_t* luma, int width, int height)>;
    // The picture's bytes (luma, then the two chroma planes of chroma_w x chroma_h).
    using WholeSink = std::function<void(std::vector<char>& picture, int width, int height, int chroma_w, int chroma_h)>;
    explicit Y4mFrames(Sink sink) : sink_(std::move(sink)) {}
    explicit Y4mFrames(WholeSink sink) : whole_(std::move(sink)) {}

    void feed(std::string_view chunk) {
        while (!chunk.empty()) {
            if (want_ > 0) {
                const size_t take = std::min(want_, chunk.size());
                frame_.insert(frame_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
                chunk.remove_prefix(take);
                want_ -= take;
                if (want_ == 0) {
                    if (whole_) whole_(frame_, width_, height_, chroma_w_, chroma_h_);
                    else sink_(reinterpret_cast<const std::uint8_t*>(frame_.data()), width_, height_);
                }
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
                frame_.reserve(frame_bytes_);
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
        const int cw2 = (width_ + 1) / 2, ch2 = (height_ + 1) / 2;
        if (layout == "mono") chroma_w_ = chroma_h_ = 0;
        else if (layout.rfind("420", 0) == 0) chroma_w_ = cw2, chroma_h_ = ch2;
        else if (layout == "422") chroma_w_ = cw2, chroma_h_ = height_;
        else if (layout == "444") chroma_w_ = width_, chroma_h_ = height_;
        else if (layout == "411") chroma_w_ = (width_ + 3) / 4, chroma_h_ = height_;
        else throw FfmpegError("读不懂的画面数据流：" + layout);
        const auto size = [](int w, int h) { return static_cast<size_t>(w) * static_cast<size_t>(h); };
        frame_bytes_ = size(width_, height_) + 2 * size(chroma_w_, chroma_h_);
    }

    Sink sink_;
    WholeSink whole_;
    std::string line_;
    std::vector<char> frame_;
    size_t want_ = 0, frame_bytes_ = 0;
    int width_ = 0, height_ = 0, chroma_w_ = 0, chroma_h_ = 0;
};

// Jobs measured on helper threads, each with a blur meter of its own, a
// bounded queue ahead of them. `run` works on a job without the lock;
// `store` keeps its results under it. The first error a job throws reaches
// the feeder at its next push, or at finish.
template <class Job>
class BlurHelpers {
public:
    using Run = std::function<void(Job&, luma::BlurMeter&)>;
    using Store = std::function<void(Job&)>;
    BlurHelpers(std::size_t count, Run run, Store store) : run_(std::move(run)), store_(std::move(store)) {
        for (std::size_t k = 0; k < count; ++k) threads_.emplace_back([this] { work(); });
    }
    ~BlurHelpers() { stop(); }
    BlurHelpers(const BlurHelpers&) = delete;
    BlurHelpers& operator=(const BlurHelpers&) = delete;

    std::size_t size() const { return threads_.size(); }

    // Waits for room, then makes the job with `make` under the lock (where
    // the feeder keeps its result slots) and queues it.
    template <class Make>
    void push(Make&& make) {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return queue_.size() < 2 * threads_.size() || error_; });
        if (error_) std::rethrow_exception(error_);
        queue_.push_back(make());
        ready_.notify_one();
    }

    void finish() {
        stop();
        if (error_) std::rethrow_exception(error_);
    }

private:
    void work() {
        luma::BlurMeter meter;
        std::unique_lock lock(mu_);
        for (;;) {
            ready_.wait(lock, [&] { return !queue_.empty() || done_; });
            if (queue_.empty()) return;
            {
                Job job = std::move(queue_.front());
                queue_.pop_front();
                room_.notify_one();
                lock.unlock();
                std::exception_ptr err;
                try {
                    run_(job, meter);
                } catch (...) {
                    err = std::current_exception();
                }
                lock.lock();
                store_(job);
                if (err && !error_) error_ = err;
                room_.notify_one();
                lock.unlock();
            }  // the job's buffers go back without the lock
            lock.lock();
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

    Run run_;
    Store store_;
    std::mutex mu_;
    std::condition_variable ready_, room_;
    std::deque<Job> queue_;
    bool done_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;
};

// Blur, mean luma and luma change of each picture, as blurdetect and
// signalstats report them; the first picture of a run has no change. The
// blur, the costly part, runs on `helpers` threads of its own when given,
// so one long run keeps pace with its decoder; values stay in frame order.
class PictureMeter {
public:
    explicit PictureMeter(std::size_t helpers)
        : helpers_(
              helpers,
              [](Job& job, luma::BlurMeter& meter) { job.blur = meter.measure(job.pixels.data(), job.w, job.h, job.w); },
              [this](Job& job) {
                  blur_[job.index] = job.blur;
                  spare_.push_back(std::move(job.pixels));
              }) {}

    void frame(const std::uint8_t* y, int w, int h) {
        const double n = static_cast<double>(w) * static_cast<double>(h);
        const size_t size = static_cast<size_t>(w) * static_cast<size_t>(h);
        values_.yavg.push_back(as_printed(static_cast<double>(luma::plane_sum(y, w, h, w)) / n, "%g"));
        const bool follows = prev_.size() == size && prev_w_ == w;
        values_.ydif.push_back(follows ? as_printed(static_cast<double>(luma::plane_diff(y, prev_.data(), w, h, w)) / n, "%g")
                                       : 0.0);
        prev_.assign(y, y + size);
        prev_w_ = w;
        if (helpers_.size() == 0) {
            blur_.push_back(own_.measure(y, w, h, w));
            return;
        }
        helpers_.push([&] {
            Job job{blur_.size(), w, h, {}, NAN};
            if (!spare_.empty()) {
                job.pixels = std::move(spare_.back());
                spare_.pop_back();
            }
            job.pixels.assign(y, y + size);
            blur_.push_back(NAN);
            return job;
        });
    }

    // The values of every picture so far, once the helpers are done.
    PictureValues finish() {
        helpers_.finish();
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
        float blur;
    };

    PictureValues values_;
    std::vector<float> blur_;  // per picture; NaN where the filter reports none
    luma::BlurMeter own_;
    std::vector<std::uint8_t> prev_;
    int prev_w_ = 0;
    std::vector<std::vector<std::uint8_t>> spare_;  // taken and given back under the helpers' lock
    BlurHelpers<Job> helpers_;  // last: its threads stop before the rest goes
};

// The frame formats all the picture filters take (blur, black, freeze and
// statistics): a source in another format is converted to the one of these
// ffmpeg picks, so the luma read here is the one the filters read; one in
// these formats (full-range 4:2:0 included) is read as it is.
constexpr const char* kMeasureFormats =
    "yuv410p|yuv411p|yuv420p|yuv422p|yuv440p|yuv444p|yuvj411p|yuvj420p|yuvj422p|yuvj440p|yuvj444p";

// Prints each picture's time (the printer prints only pictures that carry
// its key, so the key is added first).
constexpr const char* kPictureTimes = "metadata=mode=add:key=plinvar.t:value=1,metadata=mode=print:key=plinvar.t";

// Silent stretches and levels of a span's sound.
// `levels` names the astats instance when several chains share a run.
std::string sound_chain(const std::string& levels = "astats") {
    return "silencedetect=n=-45dB:d=0.4," + levels + "=metadata=1:reset=0";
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
    const auto probed = probe_if_readable(src);
    const bool sound = !probed || probed->has_audio;
    // One decode feeds everything: black and frozen stretches by ffmpeg's
    // detectors, the luma planes to this process for blur and statistics, and
    // the sound to its own detectors.
    const SpanRead read = read_span(src, start, dur);
    std::vector<std::string> cmd{FFMPEG(), "-v", "info"};
    for (auto& a : thread_args()) cmd.push_back(std::move(a));
    cmd.insert(cmd.end(), read.input.begin(), read.input.end());
    cmd.insert(cmd.end(), {"-an", "-vf",
                           chain({read.video, kPictureTimes, std::string("format=") + kMeasureFormats +
                                                  ",blackdetect=d=0.1:pic_th=0.98,freezedetect=n=0.003:d=0.5,extractplanes=y"}),
                           // Every picture the filters pass, none doubled or dropped to a frame rate.
                           "-fps_mode", "passthrough", "-f", "yuv4mpegpipe", "pipe:1"});
    if (sound) cmd.insert(cmd.end(), {"-vn", "-af", chain({read.audio, sound_chain()}), "-f", "null", "-"});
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
    if (const auto times = detail::report_values(r.err, " pts_time:", true, true); !times.empty()) {
        m.first_picture = times.front();
        m.last_picture = times.back();
    }
    return m;
}

namespace {

// The sound part of a record.
Measurements sound_of(const Measurements& all) {
    Measurements m;
    m.silence_ratio = all.silence_ratio;
    m.rms_db = all.rms_db;
    m.peak_db = all.peak_db;
    return m;
}

}  // namespace

Measurements measure_sound(const fs::path& src, double start, double end) {
    detail::refuse_special_file(src);
    const double dur = std::max(end - start, 0.05);
    // The same input and sound chain as measure_segment's, so the same samples.
    const SpanRead read = read_span(src, start, dur);
    std::vector<std::string> cmd{FFMPEG(), "-v", "info"};
    cmd.insert(cmd.end(), read.input.begin(), read.input.end());
    cmd.insert(cmd.end(), {"-vn", "-af", chain({read.audio, sound_chain()}), "-f", "null", "-"});
    return sound_of(parse_measurements(run(cmd, 300).err, dur));
}

std::vector<Measurements> measure_sounds(const fs::path& src, const std::vector<Span>& spans) {
    detail::refuse_special_file(src);
    constexpr size_t kPerRun = 16;
    std::vector<Measurements> out;
    for (size_t first = 0; first < spans.size(); first += kPerRun) {
        const size_t n = std::min(kPerRun, spans.size() - first);
        // Each span is its own input, seeked as measure_sound seeks it. The
        // silence detector names no instance in its reports, so span k's
        // times are moved on by 1000 (k + 1) s after the cut: its report
        // lines say whose they are, and lengths are unchanged.
        std::vector<std::string> cmd{FFMPEG(), "-nostats", "-v", "info"};
        std::vector<double> durs;
        std::vector<std::string> heads;
        for (size_t k = 0; k < n; ++k) {
            const auto [a, b] = spans[first + k];
            durs.push_back(std::max(b - a, 0.05));
            const SpanRead read = read_span(src, a, durs.back());
            cmd.insert(cmd.end(), read.input.begin(), read.input.end());
            heads.push_back(read.audio);
        }
        for (size_t k = 0; k < n; ++k) {
            const std::string id = std::to_string(k);
            cmd.insert(cmd.end(), {"-map", id + ":a:0", "-af",
                                   chain({heads[k], "asetpts=PTS+" + std::to_string(1000 * (k + 1)) + "/TB",
                                          sound_chain("astats@t" + id)}),
                                   "-f", "null", "-"});
        }
        const RunResult r = run(cmd, 300);
        if (r.code != 0) {
            for (size_t k = 0; k < n; ++k)
                out.push_back(measure_sound(src, spans[first + k].first, spans[first + k].second));
            continue;
        }
        std::vector<std::string> reports(n);
        std::map<std::string, size_t, std::less<>> detector_of;  // report prefix -> span
        std::string_view err = r.err;
        while (!err.empty()) {
            const size_t nl = err.find('\n');
            const std::string_view line = err.substr(0, nl);
            err = nl == std::string_view::npos ? std::string_view() : err.substr(nl + 1);
            std::optional<size_t> owner;
            if (line.rfind("[astats@t", 0) == 0) {
                if (auto k = num::parse_int(line.substr(9, line.find(' ') - 9)); k && *k >= 0 && static_cast<size_t>(*k) < n)
                    owner = static_cast<size_t>(*k);
            } else if (line.rfind("[silencedetect @ ", 0) == 0) {
                const std::string_view prefix = line.substr(0, line.find(']') + 1);
                if (auto it = detector_of.find(prefix); it != detector_of.end()) {
                    owner = it->second;
                } else if (auto at = line.find("silence_start:"); at != std::string_view::npos) {
                    const auto t = num::parse_float(text::strip(std::string(line.substr(at + 14))));
                    if (t && *t >= 1000) {
                        const auto k = static_cast<size_t>(*t / 1000) - 1;
                        if (k < n) owner = detector_of.emplace(std::string(prefix), k).first->second;
                    }
                }
            }
            if (owner) reports[*owner].append(line).push_back('\n');
        }
        for (size_t k = 0; k < n; ++k) out.push_back(sound_of(parse_measurements(reports[k], durs[k])));
    }
    return out;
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
    const SpanRead read = read_span(src, start, span);
    std::string graph = "[0:v]" + chain({read.video, "split=" + std::to_string(cells)});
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
    const SpanRead read = read_span(src, start, span);
    std::vector<std::string> cmd{FFMPEG(), "-v", "info"};
    for (auto& a : thread_args()) cmd.push_back(std::move(a));
    cmd.insert(cmd.end(), read.input.begin(), read.input.end());
    cmd.insert(cmd.end(), {"-an", "-vf", read.video.empty() ? "null" : read.video, "-fps_mode", "passthrough",
                           "-f", "yuv4mpegpipe", "pipe:1"});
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
    const SpanRead read = read_span(src, start, dur);
    std::vector<std::string> cmd{FFMPEG(), "-v", "info"};
    cmd.insert(cmd.end(), read.input.begin(), read.input.end());
    cmd.insert(cmd.end(), {"-vf", chain({read.video, "signalstats,metadata=print"}), "-f", "null", "-"});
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

// ---- one decode of a whole video ----

namespace {

using detail::micros;
using detail::rescale;

// A time as the filters print it ("%.6g" seconds).
std::string time_text(const FrameScan& scan, long long ticks) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g",
                  static_cast<double>(scan.tb_num) / static_cast<double>(scan.tb_den) * static_cast<double>(ticks));
    return buf;
}

long long ticks_to_us(const FrameScan& scan, long long ticks) {
    return rescale(ticks, 1'000'000 * scan.tb_num, scan.tb_den);
}

long long us_to_ticks(const FrameScan& scan, long long us) {
    return rescale(us, scan.tb_den, 1'000'000 * scan.tb_num);
}

// freezedetect's rule: frozen when the mean difference over all planes is
// at most 0.003 of full scale.
bool frozen_difference(std::uint64_t sad, std::uint64_t samples) {
    return static_cast<double>(sad) / static_cast<double>(samples) / 256.0 <= 0.003;
}

// Twice the largest difference still frozen: differences past it are not counted out.
std::uint64_t sad_cap(std::uint64_t samples) {
    return 2 * static_cast<std::uint64_t>(0.003 * 256.0 * static_cast<double>(samples)) + 2;
}

// Measures each whole picture of the scan on helper threads: blur, mean
// luma, black pixels, and the differences from the pictures before.
// Pictures are handed over without copying and their buffers reused.
class ScanMeter {
public:
    ScanMeter(FrameScan& out, std::size_t helpers)
        : out_(out),
          helpers_(
              std::max<std::size_t>(helpers, 1), [this](Job& job, luma::BlurMeter& meter) { measure(job, meter); },
              [this](Job& job) {
                  out_.blur[job.index] = job.blur;
                  out_.yavg[job.index] = job.yavg;
                  out_.ydif[job.index] = job.ydif;
                  out_.luma_sad[job.index] = job.luma_sad;
                  out_.sad[job.index] = job.sad;
                  out_.black[job.index] = job.black;
              }) {}
    ~ScanMeter() { back_ = {}; }

    void frame(std::vector<char>& picture, int w, int h, int cw, int ch) {
        std::vector<char> mine;
        std::swap(mine, picture);
        {
            std::lock_guard spare(spare_mu_);
            if (!spare_.empty()) {
                picture = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        auto cur = std::shared_ptr<std::vector<char>>(new std::vector<char>(std::move(mine)), [this](std::vector<char>* p) {
            std::lock_guard spare(spare_mu_);
            spare_.push_back(std::move(*p));
            delete p;
        });
        helpers_.push([&] {
            Job job{out_.blur.size(), cur, back_, w, h, cw, ch};
            out_.blur.push_back(NAN);
            out_.yavg.push_back(0);
            out_.ydif.push_back(0);
            out_.luma_sad.push_back(0);
            out_.sad.push_back({});
            out_.black.push_back(0);
            out_.luma_pixels = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
            out_.all_pixels = out_.luma_pixels + 2 * static_cast<std::uint64_t>(cw) * static_cast<std::uint64_t>(ch);
            out_.sad_cap = sad_cap(out_.all_pixels);
            return job;
        });
        for (size_t j = back_.size() - 1; j > 0; --j) back_[j] = std::move(back_[j - 1]);
        back_[0] = std::move(cur);
    }

    void finish() {
        back_ = {};
        helpers_.finish();
    }

private:
    struct Job {
        size_t index;
        std::shared_ptr<std::vector<char>> cur;
        std::array<std::shared_ptr<std::vector<char>>, FrameScan::kBack> back;
        int w, h, cw, ch;
        float blur = NAN;
        double yavg = 0, ydif = 0;
        std::uint64_t luma_sad = 0, black = 0;
        std::array<std::uint64_t, FrameScan::kBack> sad{};
    };

    void measure(Job& job, luma::BlurMeter& meter) const {
        const auto* y = reinterpret_cast<const std::uint8_t*>(job.cur->data());
        const std::ptrdiff_t luma = static_cast<std::ptrdiff_t>(job.w) * job.h;
        const std::ptrdiff_t chroma = static_cast<std::ptrdiff_t>(job.cw) * job.ch;
        const double n = static_cast<double>(luma);
        job.blur = meter.measure(y, job.w, job.h, job.w);
        job.yavg = as_printed(static_cast<double>(luma::plane_sum(y, job.w, job.h, job.w)) / n, "%g");
        job.black = luma::count_at_most(y, job.w, job.h, job.w, static_cast<std::uint8_t>(out_.black_level));
        // Only differences up to the cap decide a freeze: past it, counting stops.
        const std::uint64_t cap = sad_cap(static_cast<std::uint64_t>(luma + 2 * chroma));
        for (size_t j = 0; j < job.back.size(); ++j) {
            if (!job.back[j] || job.back[j]->size() != job.cur->size()) continue;
            const auto* p = reinterpret_cast<const std::uint8_t*>(job.back[j]->data());
            std::uint64_t all = 0;
            if (j == 0) {
                // The luma difference from the picture before is needed whole.
                job.luma_sad = luma::plane_diff(y, p, job.w, job.h, job.w);
                all = job.luma_sad;
            } else {
                all = luma::plane_diff_capped(y, p, job.w, job.h, job.w, 0, cap);
            }
            for (std::ptrdiff_t off : {luma, luma + chroma})
                if (chroma > 0 && all <= cap) all = luma::plane_diff_capped(y + off, p + off, job.cw, job.ch, job.cw, all, cap);
            job.sad[j] = all <= cap ? all : FrameScan::kAbove;
        }
        job.ydif = as_printed(static_cast<double>(job.luma_sad) / n, "%g");
        // Done with the pictures: their buffers go back to the spares.
        job.cur.reset();
        job.back = {};
    }

    FrameScan& out_;
    // Spare picture buffers, under their own lock (buffers come back from
    // any thread).
    std::mutex spare_mu_;
    std::vector<std::vector<char>> spare_;
    std::array<std::shared_ptr<std::vector<char>>, FrameScan::kBack> back_;
    BlurHelpers<Job> helpers_;  // last: its threads stop before the rest goes
};

// The picture times printed by the scan's metadata printer, in order;
// nothing when a picture has none, or when the printer's count starts over:
// the tool rebuilt its filters for a picture of another size or format, and
// scaled every later picture to the first one's size for the pipe.
std::optional<std::vector<long long>> printed_times(std::string_view err) {
    std::vector<long long> out;
    size_t pos = 0;
    while ((pos = err.find("] frame:", pos)) != std::string_view::npos) {
        const size_t line_end = std::min(err.find('\n', pos), err.size());
        const std::string_view line = err.substr(pos, line_end - pos);
        pos = line_end;
        const size_t p = line.find(" pts:");
        if (p == std::string_view::npos || line.find(" pts_time:") == std::string_view::npos) continue;
        const auto n = num::parse_int(text::strip(std::string(line.substr(8, p - 8))));
        if (!n || *n != static_cast<long long>(out.size())) return std::nullopt;
        size_t i = p + 5;
        while (i < line.size() && line[i] == ' ') ++i;
        const size_t end = line.find(' ', i);
        const auto v = num::parse_int(line.substr(i, end == std::string_view::npos ? line.npos : end - i));
        if (!v) return std::nullopt;  // NOPTS
        out.push_back(*v);
    }
    return out;
}

// One decode into `scan` (its time base and levels set): every picture from
// the seek arguments on. False when the run or its report fails.
bool scan_run(FrameScan& scan, const SpanRead& read, std::size_t helpers, double duration) {
    std::vector<std::string> cmd{FFMPEG(), "-nostats", "-v", "info"};
    for (auto& a : thread_args()) cmd.push_back(std::move(a));
    cmd.insert(cmd.end(), read.input.begin(), read.input.end());
    // Each picture's time is printed; the pictures go to this process whole.
    cmd.insert(cmd.end(), {"-an", "-vf", chain({read.video, kPictureTimes}),
                           "-fps_mode", "passthrough", "-f", "yuv4mpegpipe", "pipe:1"});
    RunResult r;
    try {
        ScanMeter meter(scan, helpers);
        Y4mFrames frames([&](std::vector<char>& picture, int w, int h, int cw, int ch) { meter.frame(picture, w, h, cw, ch); });
        r = run_streaming(cmd, [&](std::string_view chunk) { frames.feed(chunk); }, 300 + 2 * std::max(duration, 0.0));
        meter.finish();
    } catch (const ToolStartError&) {
        throw;
    } catch (const FfmpegError&) {
        return false;
    } catch (const ToolRunError&) {
        return false;
    }
    if (r.code != 0 || scan.blur.empty()) return false;
    auto times = printed_times(r.err);
    if (!times || times->size() != scan.blur.size()) return false;
    for (size_t k = 1; k < times->size(); ++k)
        if ((*times)[k] <= (*times)[k - 1]) return false;
    scan.pts = std::move(*times);
    return true;
}

// The whole-file scan from `pieces` stretches decoded side by side. Each
// stretch after the first starts a little early, so its first own picture
// has the pictures before it to be compared with; those lead pictures must
// be the previous stretch's last ones (same times, same values), or the
// stretches are not used. Picture times stay the file's.
std::optional<FrameScan> scan_in_pieces(const fs::path& src, const Probe& probe, const FrameScan& base,
                                        std::size_t pieces) {
    // A few pictures either side of each border: enough to compare the first
    // own picture with the ones before it, little decoded twice.
    const double lead = std::max(0.2, probe.fps > 0 ? 5.0 / probe.fps : 0.5);
    std::vector<double> bound(pieces + 1);
    for (size_t k = 0; k <= pieces; ++k)
        bound[k] = num::round_to(probe.duration * static_cast<double>(k) / static_cast<double>(pieces), 3);
    auto parts = pool::map_ordered<std::optional<FrameScan>>(
        pieces,
        [&](std::size_t k, const say::Log&) -> std::optional<FrameScan> {
            const ThreadShare share(pieces);
            FrameScan part = base;
            const double from = k == 0 ? 0.0 : std::max(0.0, bound[k] - lead);
            const double length = k + 1 < pieces ? bound[k + 1] + lead - from : std::numeric_limits<double>::infinity();
            const SpanRead read = read_span(src, from, length, SpanClock::file);
            if (!scan_run(part, read, std::max<std::size_t>(1, pool::default_workers() / pieces), bound[k + 1] - from))
                return std::nullopt;
            return part;
        },
        {}, pieces);

    FrameScan whole = base;
    for (size_t k = 0; k < pieces; ++k) {
        if (!parts[k]) return std::nullopt;
        const FrameScan& part = *parts[k];
        const long long own_from = k == 0 ? std::numeric_limits<long long>::min()
                                          : us_to_ticks(whole, static_cast<long long>(std::llround(bound[k] * 1e6)));
        const long long own_to = k + 1 == pieces ? std::numeric_limits<long long>::max()
                                                 : us_to_ticks(whole, static_cast<long long>(std::llround(bound[k + 1] * 1e6)));
        size_t first = 0;
        while (first < part.pts.size() && part.pts[first] < own_from) ++first;
        if (k > 0 && first < part.pts.size()) {
            // The lead pictures are the ones already taken, picture for picture.
            const size_t need = static_cast<size_t>(FrameScan::kBack);
            if (first < need || whole.pts.size() < need) return std::nullopt;
            for (size_t j = 1; j <= need; ++j) {
                const size_t a = whole.pts.size() - j, b = first - j;
                if (whole.pts[a] != part.pts[b] || whole.yavg[a] != part.yavg[b] || whole.black[a] != part.black[b] ||
                    !(whole.blur[a] == part.blur[b] || (std::isnan(whole.blur[a]) && std::isnan(part.blur[b]))))
                    return std::nullopt;
            }
        }
        for (size_t i = first; i < part.pts.size() && part.pts[i] < own_to; ++i) {
            whole.pts.push_back(part.pts[i]);
            whole.blur.push_back(part.blur[i]);
            whole.yavg.push_back(part.yavg[i]);
            whole.ydif.push_back(part.ydif[i]);
            whole.luma_sad.push_back(part.luma_sad[i]);
            whole.sad.push_back(part.sad[i]);
            whole.black.push_back(part.black[i]);
        }
        whole.luma_pixels = std::max(whole.luma_pixels, part.luma_pixels);
        whole.all_pixels = std::max(whole.all_pixels, part.all_pixels);
        whole.sad_cap = std::max(whole.sad_cap, part.sad_cap);
        if (part.luma_pixels != whole.luma_pixels || part.all_pixels != whole.all_pixels) return std::nullopt;
    }
    if (whole.pts.empty()) return std::nullopt;
    return whole;
}

}  // namespace

std::optional<FrameScan> scan_frames(const fs::path& src, const Probe& probe, std::size_t pieces) {
    detail::refuse_special_file(src);
    if (is_still(src) || !plain_layout(probe.pix_fmt) || probe.video_streams != 1) return std::nullopt;
    // Full-range pictures: whether the black detector reads them as such is
    // not settled here, so those are measured shot by shot.
    if (probe.color_range == "pc") return std::nullopt;
    FrameScan scan;
    scan.source = src;
    scan.sound = probe.has_audio;
    scan.one_sound = probe.audio_streams == 1;
    {
        const auto slash = probe.time_base.find('/');
        const auto num = num::parse_int(std::string_view(probe.time_base).substr(0, slash));
        const auto den = slash == std::string::npos ? std::nullopt : num::parse_int(std::string_view(probe.time_base).substr(slash + 1));
        if (!num || !den || *num <= 0 || *den <= 0 || *num > 1'000'000 || *den > 1'000'000'000) return std::nullopt;
        scan.tb_num = *num;
        scan.tb_den = *den;
        const auto origin = probe.start_time.empty() ? std::optional<long long>(0) : micros(probe.start_time);
        if (!origin) return std::nullopt;
        scan.origin_us = *origin;
    }
    // blackdetect's level for limited-range 8-bit luma: 16 + 10% of 219, cut to a whole value.
    scan.black_level = static_cast<int>(16 + 0.10 * (235 - 16));

    const int share = threads_per_run();
    const std::size_t cores = pool::default_workers();
    // A file measured alone is decoded in two stretches at once: one pipe
    // carries pictures only so fast, and more stretches cost more than they save.
    if (pieces == 0) pieces = share == 0 && cores >= 4 && probe.duration >= 20.0 ? 2 : 1;
    if (pieces > 1)
        if (auto whole = scan_in_pieces(src, probe, scan, pieces)) return whole;
    const SpanRead whole = read_span(src, 0.0, std::numeric_limits<double>::infinity(), SpanClock::file);
    if (!scan_run(scan, whole, share > 0 ? static_cast<std::size_t>(share) : cores, probe.duration)) return std::nullopt;
    return scan;
}

std::vector<double> scan_scene_cuts(const FrameScan& scan, double threshold, double min_len) {
    // scdet: the luma difference from the picture before as a percentage of
    // full scale, and its change from the last one; the smaller of the two,
    // as a float, is the score.
    const double limit = num::parse_float(num::fixed(threshold * 100, 1)).value_or(threshold * 100);
    std::string report;
    double prev_mafd = 0.0;
    for (size_t k = 1; k < scan.pts.size(); ++k) {
        const double mafd = static_cast<double>(scan.luma_sad[k]) * 100.0 / static_cast<double>(scan.luma_pixels) / 256.0;
        const double diff = std::fabs(mafd - prev_mafd);
        prev_mafd = mafd;
        const double score = std::clamp(static_cast<float>(std::min(mafd, diff)), 0.0f, 100.0f);
        if (score >= limit) report += "lavfi.scd.time: " + time_text(scan, scan.pts[k]) + "\n";
    }
    return parse_scene_times(report, min_len);
}

std::optional<Measurements> measure_scanned(const FrameScan& scan, double start, double end,
                                            const Measurements* sound) {
    const double dur = std::max(end - start, 0.05);
    const auto start_us = micros(num::repr(start)), dur_us = micros(num::repr(dur));
    if (!start_us || !dur_us) return std::nullopt;
    // The shot's own run seeks to start: its times are the file's, less the
    // seek point rounded into the time base; it keeps [0, dur).
    const long long shift = us_to_ticks(scan, -(*start_us + scan.origin_us)) - us_to_ticks(scan, -scan.origin_us);
    const long long span = us_to_ticks(scan, *dur_us);
    std::vector<size_t> frames;
    for (size_t k = 0; k < scan.pts.size(); ++k) {
        const long long t = scan.pts[k] + shift;
        if (t >= span) break;
        if (t >= 0) frames.push_back(k);
    }
    auto at = [&](size_t k) { return scan.pts[k] + shift; };

    PictureValues values;
    for (size_t i = 0; i < frames.size(); ++i) {
        const size_t k = frames[i];
        values.yavg.push_back(scan.yavg[k]);
        values.ydif.push_back(i == 0 ? 0.0 : scan.ydif[k]);
        if (std::isfinite(scan.blur[k])) values.blur.push_back(as_printed(scan.blur[k], "%f"));
    }

    // blackdetect: a run of pictures at least 98% black, reported when it
    // lasts 0.1 s; one still running at the end closes at the last picture.
    std::string report;
    {
        const auto shortest = static_cast<long long>(0.1 / (static_cast<double>(scan.tb_num) / static_cast<double>(scan.tb_den)));
        bool black = false;
        long long from = 0, last = 0;
        auto close = [&](long long to) {
            if (to - from >= shortest)
                report += "black_start:" + time_text(scan, from) + " black_end:" + time_text(scan, to) + "\n";
        };
        for (size_t k : frames) {
            const double ratio = static_cast<double>(scan.black[k]) / static_cast<double>(scan.luma_pixels);
            if (ratio >= 0.98) {
                if (!black) from = at(k);
                black = true;
            } else if (black) {
                black = false;
                close(at(k));
            }
            last = at(k);
        }
        if (black) close(last);
    }

    // freezedetect: each picture against the last one that was not frozen
    // (mean difference over all planes at most 0.003 of full scale). Only
    // differences from the few pictures before are known, so the
    // difference from an older one is bounded both ways; bounds that cannot
    // decide mean measuring the span itself.
    {
        auto frozen = [&](std::uint64_t sad) { return frozen_difference(sad, scan.all_pixels); };
        // Bounds of the difference between the reference and the pictures
        // one and two before this one.
        struct Bounds {
            std::uint64_t lo = 0, hi = 0;
            bool known = false;
        };
        std::optional<size_t> ref;
        bool reported = false;
        std::array<Bounds, FrameScan::kBack> back;  // back[j]: against the picture j+1 before
        auto narrow = [&](std::uint64_t& low, std::uint64_t& high, const Bounds& b, std::uint64_t d) {
            if (!b.known) return;
            if (d == FrameScan::kAbove) {  // only known to pass the cap
                low = std::max(low, scan.sad_cap > b.hi ? scan.sad_cap - b.hi : 0);
                return;
            }
            low = std::max({low, d > b.hi ? d - b.hi : 0, b.lo > d ? b.lo - d : 0});
            high = std::min(high, b.hi + d);
        };
        for (size_t k : frames) {
            bool still = false;
            if (ref) {
                std::uint64_t low = 0, high = std::numeric_limits<std::uint64_t>::max();
                for (size_t j = 0; j < back.size(); ++j) narrow(low, high, back[j], scan.sad[k][j]);
                const bool sure = frozen(high), sure_not = !frozen(low);
                if (!sure && !sure_not) return std::nullopt;
                still = sure;
                for (size_t j = back.size() - 1; j > 0; --j) back[j] = back[j - 1];
                back[0] = {low, high, true};
                if (ticks_to_us(scan, at(k) - at(*ref)) >= 500000) {
                    if (!reported) report += "lavfi.freezedetect.freeze_start: " + time_text(scan, at(*ref)) + "\n";
                    if (!still) {
                        report += "lavfi.freezedetect.freeze_duration: " + time_text(scan, at(k) - at(*ref)) + "\n";
                        report += "lavfi.freezedetect.freeze_end: " + time_text(scan, at(k)) + "\n";
                    }
                    reported = still;
                }
            }
            if (!still) {
                ref = k;
                back = {};
                back[0] = {0, 0, true};
            }
        }
    }

    Measurements m = parse_measurements(report, dur);
    set_picture(m, values);
    if (m.frames == 0) return Measurements::unmeasured();
    const double tick = static_cast<double>(scan.tb_num) / static_cast<double>(scan.tb_den);
    m.first_picture = static_cast<double>(at(frames.front())) * tick;
    m.last_picture = static_cast<double>(at(frames.back())) * tick;
    if (scan.sound) {
        const Measurements heard = sound ? sound_of(*sound) : measure_sound(scan.source, start, end);
        m.silence_ratio = heard.silence_ratio;
        m.rms_db = heard.rms_db;
        m.peak_db = heard.peak_db;
    }
    return m;
}


}  // namespace plinvar::ffmpeg
