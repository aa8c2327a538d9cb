// The scan's one decode: every picture measured on helper threads as it
// passes, and the freeze check that follows the pictures in order.
#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_decode.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_measure_detail.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_rules.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_scan.hpp"
#include "media/ffmpeg_scan_detail.hpp"
#include "media/ffmpeg_span.hpp"

namespace plinvar::ffmpeg {

using namespace detail;

bool detail::frozen_difference(std::uint64_t sad, std::uint64_t samples) {
    return static_cast<double>(sad) / static_cast<double>(samples) / 256.0 <= RULES.freeze_noise;
}

std::uint64_t detail::sad_cap(std::uint64_t samples) {
    return 2 * static_cast<std::uint64_t>(RULES.freeze_noise * 256.0 * static_cast<double>(samples)) + 2;
}

std::uint64_t detail::capped_difference(const PlaneSet& a, const PlaneSet& b, int w, int h, int cw, int ch,
                                        std::uint64_t cap, std::optional<std::uint64_t> luma) {
    std::uint64_t all = luma ? *luma : luma::plane_diff_capped(a.y, b.y, w, h, a.ystride, 0, cap);
    const bool chroma = static_cast<std::ptrdiff_t>(cw) * ch > 0;
    if (chroma && all <= cap) all = luma::plane_diff_capped(a.u, b.u, cw, ch, a.cstride, all, cap);
    if (chroma && all <= cap) all = luma::plane_diff_capped(a.v, b.v, cw, ch, a.cstride, all, cap);
    return all <= cap ? all : FrameScan::kAbove;
}

namespace {

// Measures each whole picture of the scan on helper threads: blur, mean
// luma, black pixels, the differences from the pictures before, and the
// saturation of the first `opening` pictures; then, in picture order, each
// picture's thaw (the freeze check's reference rule), holding the few
// pictures that may still be references for it.
// Pictures are handed over without copying and their buffers reused.
class WholeFileMeter {
public:
    WholeFileMeter(FrameScan& out, std::size_t helpers, std::size_t opening)
        : out_(out),
          opening_(opening),
          helpers_(
              helpers,
              [this](Batch& batch, luma::BlurMeter& meter) {
                  for (Job& job : batch) measure(job, meter);
              },
              [this](Batch& batch) {
                  for (const Job& job : batch) {
                      out_.blur[job.index] = job.blur;
                      out_.yavg[job.index] = job.yavg;
                      out_.ydif[job.index] = job.ydif;
                      out_.sat[job.index] = job.sat;
                      out_.luma_sad[job.index] = job.luma_sad;
                      out_.sad[job.index] = job.sad;
                      out_.black[job.index] = job.black;
                  }
              }) {}
    ~WholeFileMeter() { back_ = {}; }

    // A picture whole in `picture` (planes back to back, rows unpadded); the
    // buffer is kept and a spare one swapped in.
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
        const auto* y = reinterpret_cast<const std::uint8_t*>(mine.data());
        const std::ptrdiff_t luma = static_cast<std::ptrdiff_t>(w) * h, chroma = static_cast<std::ptrdiff_t>(cw) * ch;
        const PlaneSet planes{y, y + luma, y + luma + chroma, w, cw};
        auto keep =
            std::shared_ptr<std::vector<char>>(new std::vector<char>(std::move(mine)), [this](std::vector<char>* p) {
                std::lock_guard spare(spare_mu_);
                spare_.push_back(std::move(*p));
                delete p;
            });
        frame(DecodedPicture{std::move(keep), planes, w, h, cw, ch});
    }

    // A picture as decoded, its planes wherever the decoder left them.
    void frame(DecodedPicture picture) {
        const std::size_t bytes = samples_of(picture);
        Held cur{std::move(picture.keep), picture.planes, bytes};
        pending_.push_back(Job{0, cur, back_, picture.w, picture.h, picture.cw, picture.ch});
        pending_bytes_ += bytes;
        for (size_t j = back_.size() - 1; j > 0; --j) back_[j] = std::move(back_[j - 1]);
        back_[0] = std::move(cur);
        if (pending_.size() >= kBatchPictures || pending_bytes_ >= kBatchBytes) hand_over();
    }

    void finish() {
        back_ = {};
        if (!pending_.empty()) hand_over();
        helpers_.finish();
        out_.thaw = tracker_.finish();
        held_.clear();
    }

private:
    // A picture held for measuring: its planes, what keeps them, and its
    // samples over all planes (pictures of one size compare).
    struct Held {
        std::shared_ptr<const void> keep;
        PlaneSet p;
        std::size_t samples = 0;
        bool like(const Held& o) const {
            return keep && o.keep && samples == o.samples && p.ystride == o.p.ystride && p.cstride == o.p.cstride;
        }
    };
    static std::size_t samples_of(const DecodedPicture& d) {
        return static_cast<std::size_t>(d.w) * static_cast<std::size_t>(d.h) +
               2 * static_cast<std::size_t>(d.cw) * static_cast<std::size_t>(d.ch);
    }
    struct Job {
        size_t index;
        Held cur;
        std::array<Held, FrameScan::kBack> back;
        int w, h, cw, ch;
        float blur = NAN;
        double yavg = 0, ydif = 0, sat = NAN;
        std::uint64_t luma_sad = 0, black = 0;
        std::array<std::uint64_t, FrameScan::kBack> sad{};
    };
    struct Tracked {
        std::array<std::uint64_t, FrameScan::kBack> sad;
        Held picture;
        int w, h, cw, ch;
    };
    // What the pictures held for the freeze check may take, per scan.
    static constexpr std::size_t kHeldBytes = std::size_t{96} << 20;

    void measure(Job& job, luma::BlurMeter& meter) {
        const PlaneSet& c = job.cur.p;
        const double n = static_cast<double>(job.w) * static_cast<double>(job.h);
        job.blur = meter.measure(c.y, job.w, job.h, c.ystride);
        // The luma's sum, black pixels and difference from the picture before
        // (needed whole) in one pass.
        const bool follows = job.back[0].like(job.cur);
        const luma::PlaneFigures f = luma::plane_figures(c.y, follows ? job.back[0].p.y : nullptr, job.w, job.h,
                                                         c.ystride, static_cast<std::uint8_t>(out_.black_level));
        job.yavg = as_printed(static_cast<double>(f.sum) / n, "%g");
        if (job.index < opening_) job.sat = picture_saturation(c, job.cw, job.ch);
        job.black = f.at_most;
        if (follows) job.luma_sad = f.diff;
        // Only differences up to the cap decide a freeze: past it, counting stops.
        const std::uint64_t cap = sad_cap(job.cur.samples);
        for (size_t j = 0; j < job.back.size(); ++j) {
            if (!job.back[j].like(job.cur)) continue;
            job.sad[j] = capped_difference(c, job.back[j].p, job.w, job.h, job.cw, job.ch, cap,
                                           j == 0 ? std::optional(job.luma_sad) : std::nullopt);
        }
        job.ydif = as_printed(static_cast<double>(job.luma_sad) / n, "%g");
        // Done with the pictures before; this one goes on to the freeze check.
        job.back = {};
        track(job);
    }

    // Hands the measured picture to the freeze check, which takes the
    // pictures strictly in order: whichever helper finds the next one
    // waiting follows on with it, the others leave theirs.
    void track(Job& job) {
        std::unique_lock lock(track_mu_);
        waiting_.emplace(job.index, Tracked{job.sad, std::move(job.cur), job.w, job.h, job.cw, job.ch});
        if (tracking_) return;
        tracking_ = true;
        for (;;) {
            auto it = waiting_.find(tracked_);
            if (it == waiting_.end()) break;
            Tracked next = std::move(it->second);
            waiting_.erase(it);
            lock.unlock();
            try {
                follow(next);
            } catch (...) {
                lock.lock();
                tracking_ = false;
                throw;
            }
            lock.lock();
            ++tracked_;
        }
        tracking_ = false;
    }

    // One picture through the freeze check (one helper at a time): the
    // pictures it may still be compared with are held, a bounded few.
    void follow(Tracked& t) {
        const std::uint64_t samples = t.picture.samples;
        const std::uint64_t cap = sad_cap(samples);
        tracker_.add(t.sad, samples, cap, [&](std::size_t open) -> std::optional<std::uint64_t> {
            for (const auto& [index, picture] : held_) {
                if (index != open || !picture.like(t.picture)) continue;
                return capped_difference(t.picture.p, picture.p, t.w, t.h, t.cw, t.ch, cap);
            }
            return std::nullopt;
        });
        held_.emplace_back(tracked_, std::move(t.picture));
        std::erase_if(held_, [&](const auto& h) { return !tracker_.open(h.first); });
        const std::size_t most =
            std::clamp<std::size_t>(kHeldBytes / std::max<std::size_t>(held_.back().second.samples, 1), 4, 64);
        while (held_.size() > most) held_.pop_front();
    }

    using Batch = std::vector<Job>;

    // Small pictures go to the helpers a few at a time, so a helper wakes
    // once per batch rather than once per picture; large ones one by one,
    // so the queue holds little.
    static constexpr std::size_t kBatchPictures = 8, kBatchBytes = 512 * 1024;

    // Queues the waiting pictures as one job, their result slots made in order.
    void hand_over() {
        helpers_.push([&] {
            for (Job& job : pending_) {
                job.index = out_.blur.size();
                out_.blur.push_back(NAN);
                out_.yavg.push_back(0);
                out_.ydif.push_back(0);
                out_.sat.push_back(NAN);
                out_.luma_sad.push_back(0);
                out_.sad.push_back({});
                out_.black.push_back(0);
                out_.luma_pixels = static_cast<std::uint64_t>(job.w) * static_cast<std::uint64_t>(job.h);
                out_.all_pixels =
                    out_.luma_pixels + 2 * static_cast<std::uint64_t>(job.cw) * static_cast<std::uint64_t>(job.ch);
                out_.sad_cap = sad_cap(out_.all_pixels);
            }
            return std::exchange(pending_, {});
        });
        pending_bytes_ = 0;
    }

    FrameScan& out_;
    const std::size_t opening_;
    Batch pending_;
    std::size_t pending_bytes_ = 0;
    // Spare picture buffers, under their own lock (buffers come back from
    // any thread).
    std::mutex spare_mu_;
    std::vector<std::vector<char>> spare_;
    std::array<Held, FrameScan::kBack> back_;
    // The freeze check: pictures measured ahead of their turn wait under
    // track_mu_; the rest belongs to the one helper following on.
    std::mutex track_mu_;
    std::map<std::size_t, Tracked> waiting_;
    std::size_t tracked_ = 0;
    bool tracking_ = false;
    FreezeTracker tracker_;
    std::deque<std::pair<std::size_t, Held>> held_;
    HelperPool<Batch> helpers_;  // last: its threads stop before the rest goes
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

}  // namespace

std::size_t detail::opening_pictures(const Probe& probe) {
    if (!(probe.fps > 0)) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(std::ceil(probe.fps * (kOpeningSeconds + 1.0))) + 8;
}

bool detail::decodes_alone(const Probe& probe) {
    return probe.width > 0 && probe.height > 0 && static_cast<long long>(probe.width) * probe.height <= 640 * 360;
}

namespace {

// The scan's pictures with their times and the times of the damaged ones
// among them, however they were decoded.
bool keep_times(FrameScan& scan, std::vector<long long> times, const std::vector<long long>& damaged) {
    if (scan.blur.empty() || times.size() != scan.blur.size()) return false;
    for (size_t k = 1; k < times.size(); ++k)
        if (times[k] <= times[k - 1]) return false;
    for (const long long t : damaged)
        if (std::binary_search(times.begin(), times.end(), t) && (scan.damaged.empty() || scan.damaged.back() < t))
            scan.damaged.push_back(t);
    scan.pts = std::move(times);
    return true;
}

// The scan decoded in this process; nothing when the file is left to the tool.
std::optional<bool> scan_in_process(FrameScan& scan, std::size_t helpers, std::size_t opening, double timeout) {
    DecodeRun run;
    try {
        WholeFileMeter meter(scan, helpers, opening);
        run = decode_in_process(
            scan.source, threads_per_run(), [&](DecodedPicture picture) { meter.frame(std::move(picture)); }, timeout);
        if (run.outcome == Decoded::refused) return std::nullopt;
        meter.finish();
    } catch (const error::Error& e) {
        if (!e.input_fault()) throw;
        return false;
    }
    if (run.outcome != Decoded::done) return false;
    std::vector<long long> damaged;
    for (const std::size_t k : run.damaged)
        if (k < run.pts.size()) damaged.push_back(run.pts[k]);
    return keep_times(scan, std::move(run.pts), damaged);
}

}  // namespace

bool detail::scan_run(FrameScan& scan, const SpanRead& read, std::size_t helpers, std::size_t opening,
                      double duration) {
    const double timeout = 300 + 2 * std::max(duration, 0.0);
    const std::string front = picture_front(scan.source);
    // A whole file the tool would pass on untouched is decoded here.
    if (read.video.empty() && front.empty() && read.input == input_args(scan.source))
        if (const auto done = scan_in_process(scan, helpers, opening, timeout)) return *done;
    // Each picture's time is printed; the pictures go to this process whole.
    const auto cmd = picture_pipe(read, chain({read.video, front, kPictureTimes}));
    RunResult r;
    try {
        WholeFileMeter meter(scan, helpers, opening);
        Y4mFrames frames(
            [&](std::vector<char>& picture, int w, int h, int cw, int ch) { meter.frame(picture, w, h, cw, ch); });
        r = frames.run(cmd, timeout);
        meter.finish();
    } catch (const error::Error& e) {
        if (!e.input_fault()) throw;
        return false;
    }
    if (r.code != 0) {
        // Not one picture through the tool's filters (a pixel aspect they
        // cannot take): no run of the tool reads this file, the render's neither.
        if (scan.blur.empty() && r.err.find("Failed to inject frame into filter network") != std::string::npos) {
            const std::string_view tail = std::string_view(r.err).substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
            throw UnreadableError("ffmpeg 读不出画面 " + scan.source.string() + ": " + text::strip(std::string(tail)),
                                  scan.source.string());
        }
        return false;
    }
    auto times = printed_times(r.err);
    if (!times) return false;
    std::vector<long long> damaged;
    if (!damaged_pictures(r.err).empty()) {
        auto flagged = damaged_alone(read, timeout);
        if (!flagged) return false;
        damaged = std::move(*flagged);
    }
    return keep_times(scan, std::move(*times), damaged);
}

void detail::FreezeTracker::add(const std::array<std::uint64_t, FrameScan::kBack>& sad, std::uint64_t samples,
                                std::uint64_t cap, const Exact& exact) {
    const auto k = static_cast<std::uint32_t>(thaw_.size());
    auto frozen = [&](std::uint64_t d) { return frozen_difference(d, samples); };
    // Narrows the difference between the open picture and the new one through
    // a picture between: the triangle rule, both ways.
    auto narrow = [&](std::uint64_t& low, std::uint64_t& high, const Bounds& b, std::uint64_t d) {
        if (!b.known) return;
        if (d == FrameScan::kAbove) {  // only known to pass the cap
            low = std::max(low, cap > b.hi ? cap - b.hi : 0);
            return;
        }
        low = std::max({low, d > b.hi ? d - b.hi : 0, b.lo > d ? b.lo - d : 0});
        high = std::min(high, b.hi + d);
    };
    std::size_t kept = 0;
    for (Open& o : open_) {
        std::uint64_t low = 0, high = std::numeric_limits<std::uint64_t>::max();
        for (size_t j = 0; j < o.back.size(); ++j) narrow(low, high, o.back[j], sad[j]);
        if (!frozen(high) && frozen(low)) {
            const auto d = exact(o.picture);
            if (!d) {
                thaw_[o.picture] = k | FrameScan::kUntold;
                continue;
            }
            low = *d == FrameScan::kAbove ? cap + 1 : *d;
            high = *d == FrameScan::kAbove ? std::numeric_limits<std::uint64_t>::max() : *d;
        }
        if (!frozen(low)) {
            thaw_[o.picture] = k;
            continue;
        }
        for (size_t j = o.back.size() - 1; j > 0; --j) o.back[j] = o.back[j - 1];
        o.back[0] = {low, high, true};
        open_[kept++] = o;
    }
    open_.resize(kept);
    if (open_.size() >= kMaxOpen) {
        thaw_[open_.front().picture] = (k + 1) | FrameScan::kUntold;
        open_.erase(open_.begin());
    }
    thaw_.push_back(kOpen);
    Open mine{k, {}};
    mine.back[0] = {0, 0, true};
    open_.push_back(mine);
}

std::vector<std::uint32_t> detail::FreezeTracker::finish() {
    for (auto& t : thaw_)
        if (t == kOpen) t = static_cast<std::uint32_t>(thaw_.size());
    open_.clear();
    return std::move(thaw_);
}

}  // namespace plinvar::ffmpeg
