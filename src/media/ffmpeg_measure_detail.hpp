#pragma once
// What the measuring files share: the report scanners, the printed-value
// helpers, the picture-stream reader, the helper-thread pool and the filter
// chains built from the measuring rules.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"
#include "media/ffmpeg_decode.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_scan.hpp"
#include "media/ffmpeg_span.hpp"
#include "media/luma.hpp"

namespace plinvar::ffmpeg::detail {

// ---- report scanners ----

// Reads `-?[0-9.]+` (sign optional) at i, with an exponent when one follows
// ("%g" prints tiny values as 7.71605e-06); returns the end, or i when nothing.
size_t number_end(std::string_view text, size_t i, bool sign);
// The texts of every number after `key` (a plain scanner: the reports run to
// megabytes and are scanned once per key).
std::vector<std::string_view> captures(std::string_view text, std::string_view key, bool skip_space, bool sign);
// Throws NumberFormatError for a capture that is not a number.
double to_number(std::string_view capture);
bool is_space(char c);

double sum(const std::vector<double>& v);
double mean(const std::vector<double>& v);

// ---- printed values ----

// A value as the filters print it ("%f" for blur, "%g" for the statistics)
// and read back, so the means are those of the printed reports.
double as_printed(double v, const char* format);

// signalstats' SATAVG of one picture's chroma planes (cw x ch, each row
// cstride after the one before): each sample's distance from grey, cut to a
// whole number, averaged.
double picture_saturation(const PlaneSet& p, int cw, int ch);

// The scan's pictures (indices) that a run of its own over [start, end)
// reads, as measure_segment seeks; nothing when the span's times do not read.
std::optional<std::vector<size_t>> scan_span_pictures(const FrameScan& scan, double start, double end);
// freezedetect's rule: frozen when the mean difference (`sad` over `samples`
// samples of all planes) is at most the rules' freeze noise, a fraction of
// full scale.
bool frozen_difference(std::uint64_t sad, std::uint64_t samples);
// Twice the largest difference of pictures of `samples` samples still
// frozen: differences past it are not counted out.
std::uint64_t sad_cap(std::uint64_t samples);
// The difference of two pictures laid out alike (the same strides) over all
// planes (a luma plane of w x h, two chroma planes of cw x ch), counted from
// `luma` (the luma planes' difference when already known) and only up to
// `cap`: FrameScan::kAbove past it, as FrameScan::sad.
std::uint64_t capped_difference(const PlaneSet& a, const PlaneSet& b, int w, int h, int cw, int ch, std::uint64_t cap,
                                std::optional<std::uint64_t> luma = std::nullopt);
// blackdetect's report over the scan's pictures `frames` (indices, in
// order), their times moved by `shift` ticks onto the span's clock.
std::string black_report(const FrameScan& scan, const std::vector<size_t>& frames, long long shift);
// freezedetect's report over the scan's pictures `frames` (indices, in
// order), their times moved by `shift` ticks onto the span's clock: each
// picture against the last one that was not frozen. Nothing when the scan
// could not tell whether a picture is frozen (FrameScan::thaw).
std::optional<std::string> freeze_report(const FrameScan& scan, const std::vector<size_t>& frames, long long shift);
// freezedetect's report of measure_segment's run over [start, end), from a
// decode of the span through the freeze detector alone; nothing when the
// run fails.
std::optional<std::string> freeze_run(const fs::path& src, double start, double end);

// Finds FrameScan::thaw for every picture of a scan, fed the pictures in
// order. A picture stays open (a possible reference) while every later one
// is frozen against it. Its difference from a new picture is bounded through
// the new one's differences from the kBack before; where the bounds cannot
// tell, `exact` gives the difference while the open picture is still held
// (capped as FrameScan::sad), else its thaw stays untold. The open pictures
// past kMaxOpen, the oldest first, are left untold too, so a still stretch
// costs no more than a moving one.
class FreezeTracker {
public:
    using Exact = std::function<std::optional<std::uint64_t>(std::size_t open)>;
    static constexpr std::size_t kMaxOpen = 1024;
    // `samples`: of one picture, all planes; `cap` as FrameScan::sad_cap.
    void add(const std::array<std::uint64_t, FrameScan::kBack>& sad, std::uint64_t samples, std::uint64_t cap,
             const Exact& exact);
    bool open(std::size_t picture) const { return picture < thaw_.size() && thaw_[picture] == kOpen; }
    // Every picture's thaw; those still open thaw at the end.
    std::vector<std::uint32_t> finish();

private:
    struct Bounds {
        std::uint64_t lo = 0, hi = 0;
        bool known = false;
    };
    struct Open {
        std::size_t picture;
        std::array<Bounds, FrameScan::kBack> back;  // of the difference from each of the kBack last pictures
    };
    static constexpr std::uint32_t kOpen = ~std::uint32_t{0};
    std::vector<Open> open_;  // oldest first
    std::vector<std::uint32_t> thaw_;
};
// Keeps the scan's sat_and_luma figures of the file's opening for
// kept_sat_and_luma.
void keep_sat_and_luma(const FrameScan& scan);

// Per-frame picture values of a run, in frame order.
struct PictureValues {
    std::vector<double> blur, yavg, ydif;
};
PictureValues picture_values(const std::string& err);
// Sharpness, exposure and shake from the pictures' values, by the rules.
void set_picture(Measurements& m, const PictureValues& v);
// The sound part of a record.
Measurements sound_of(const Measurements& all);

// ---- inputs and filter chains ----

std::vector<std::string> input_then(const fs::path& src, std::vector<std::string> head,
                                    std::initializer_list<std::string> tail);
// Chroma subsampling (log2, across and down) of the 8-bit planar layouts
// whose luma the blur filter reads as decoded.
std::optional<std::pair<int, int>> plain_layout(const std::string& pix_fmt);

// The frame formats all the picture filters take (blur, black, freeze and
// statistics): a source in another format is converted to the one of these
// ffmpeg picks, so the luma read here is the one the filters read; one in
// these formats (full-range 4:2:0 included) is read as it is.
inline constexpr const char* kMeasureFormats =
    "yuv410p|yuv411p|yuv420p|yuv422p|yuv440p|yuv444p|yuvj411p|yuvj420p|yuvj422p|yuvj440p|yuvj444p";

// Prints each picture's time (the printer prints only pictures that carry
// its key, so the key is added first).
inline constexpr const char* kPictureTimes =
    "metadata=mode=add:key=plinvar.t:value=1,metadata=mode=print:key=plinvar.t";

// blackdetect and freezedetect as the rules set them.
std::string black_filter();
std::string freeze_filter();
// The highest 8-bit limited-range luma value blackdetect calls black.
int black_level();
// Silent stretches and levels of a span's sound.
// `levels` names the astats instance when several chains share a run.
std::string sound_chain(const std::string& levels = "astats");

// ---- the picture stream ----

// The run that decodes `read` through `vf` and pipes every picture the
// filters pass, none doubled or dropped to a frame rate, to this process;
// callers may add further outputs.
std::vector<std::string> picture_pipe(const SpanRead& read, const std::string& vf, const char* level = "info");

// The times of the pictures of `read` that the decoder flags as patched
// over, asked of a decoder on one thread: frame threads lose the flags of
// pictures handed out while still decoding, and log their complaints ahead
// of the pictures they are about, so a run that complained asks again. The
// pictures are printed before any step that could hold one back. Nothing
// when the run fails.
std::optional<std::vector<long long>> damaged_alone(const SpanRead& read, double timeout);

// Splits a yuv4mpegpipe stream into pictures and hands on each one: its luma
// plane, or the whole picture buffer (which the receiver may swap for a spare
// one of its own, so pictures are not copied again).
class Y4mFrames {
public:
    using Sink = std::function<void(const std::uint8_t* luma, int width, int height)>;
    // The picture's bytes (luma, then the two chroma planes of chroma_w x chroma_h).
    using WholeSink =
        std::function<void(std::vector<char>& picture, int width, int height, int chroma_w, int chroma_h)>;
    explicit Y4mFrames(Sink sink) : sink_(std::move(sink)) {}
    explicit Y4mFrames(WholeSink sink) : whole_(std::move(sink)) {}

    void feed(std::string_view chunk);
    // Where the next bytes of the stream may be read straight into: the rest
    // of the picture being read, else room for a header line. Bytes read
    // there are then fed as usual, and not copied again.
    std::span<char> space();
    // Runs `cmd` (a picture pipe) with its pictures read into place.
    RunResult run(const std::vector<std::string>& cmd, double timeout);

private:
    void read_stream_header(const std::string& line);
    void took_picture_bytes(size_t n);

    Sink sink_;
    WholeSink whole_;
    std::string line_;
    std::vector<char> frame_;
    std::array<char, 64> head_{};
    size_t want_ = 0, frame_bytes_ = 0;
    int width_ = 0, height_ = 0, chroma_w_ = 0, chroma_h_ = 0;
};

// ---- helper threads ----

// Jobs measured on helper threads, each with a blur meter of its own, a
// bounded queue ahead of them. `run` works on a job without the lock;
// `store` keeps its results under it. The first error a job throws reaches
// the feeder at its next push, or at finish. A helper that cannot be
// started ends the ones started and throws task::StartError.
template <class Job>
class HelperPool {
public:
    using Run = std::function<void(Job&, luma::BlurMeter&)>;
    using Store = std::function<void(Job&)>;
    HelperPool(std::size_t count, Run run, Store store) : run_(std::move(run)), store_(std::move(store)) {
        threads_ = task::start_all(
            count, [this](std::size_t) { work(); }, [this] { end_work(); });
    }
    ~HelperPool() { stop(); }
    HelperPool(const HelperPool&) = delete;
    HelperPool& operator=(const HelperPool&) = delete;

    std::size_t size() const { return threads_.size(); }

    // Waits for room, then makes the job with `make` under the lock (where
    // the feeder keeps its result slots) and queues it. With no helpers the
    // feeder works on it itself.
    template <class Make>
    void push(Make&& make) {
        if (threads_.empty()) {
            Job job = make();
            run_(job, own_meter_);
            store_(job);
            return;
        }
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

    // Helpers end once the queue is empty.
    void end_work() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        ready_.notify_all();
    }

    void stop() {
        end_work();
        // A helper that failed outside its jobs hands that on too.
        for (auto& t : threads_)
            if (auto e = t.wait(); e && !error_) error_ = e;
        threads_.clear();
    }

    Run run_;
    Store store_;
    luma::BlurMeter own_meter_;  // the feeder's, with no helpers
    std::mutex mu_;
    std::condition_variable ready_, room_;
    std::deque<Job> queue_;
    bool done_ = false;
    std::exception_ptr error_;
    std::vector<task::Thread> threads_;
};

}  // namespace plinvar::ffmpeg::detail
