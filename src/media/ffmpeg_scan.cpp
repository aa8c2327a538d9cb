// One decode of a whole video: every picture measured as it passes, so the
// scene cuts and each shot's picture measures come without decoding again.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_measure_detail.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_rules.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_scan.hpp"
#include "media/ffmpeg_scenes.hpp"
#include "media/ffmpeg_span.hpp"
#include "media/ffmpeg_span_detail.hpp"

namespace plinvar::ffmpeg {

using namespace detail;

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

long long us_to_ticks(const FrameScan& scan, long long us) { return rescale(us, scan.tb_den, 1'000'000 * scan.tb_num); }

// freezedetect's rule: frozen when the mean difference over all planes is
// at most the rules' freeze noise, a fraction of full scale.
bool frozen_difference(std::uint64_t sad, std::uint64_t samples) {
    return static_cast<double>(sad) / static_cast<double>(samples) / 256.0 <= RULES.freeze_noise;
}

// Twice the largest difference still frozen: differences past it are not counted out.
std::uint64_t sad_cap(std::uint64_t samples) {
    return 2 * static_cast<std::uint64_t>(RULES.freeze_noise * 256.0 * static_cast<double>(samples)) + 2;
}

// The difference of two whole pictures over all planes (a luma plane of
// w x h, then two chroma planes of cw x ch), counted from `start` (the
// luma's when already known) and only up to `cap`, as FrameScan::sad.
std::uint64_t capped_difference(const std::uint8_t* a, const std::uint8_t* b, int w, int h, int cw, int ch,
                                std::uint64_t cap, std::optional<std::uint64_t> luma = std::nullopt) {
    const std::ptrdiff_t lsize = static_cast<std::ptrdiff_t>(w) * h, csize = static_cast<std::ptrdiff_t>(cw) * ch;
    std::uint64_t all = luma ? *luma : luma::plane_diff_capped(a, b, w, h, w, 0, cap);
    for (std::ptrdiff_t off : {lsize, lsize + csize})
        if (csize > 0 && all <= cap) all = luma::plane_diff_capped(a + off, b + off, cw, ch, cw, all, cap);
    return all <= cap ? all : FrameScan::kAbove;
}

// Pictures a run reads before it can have passed the opening: those get
// their saturation (the grade's figure) measured too.
std::size_t opening_pictures(const Probe& probe) {
    if (!(probe.fps > 0)) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(std::ceil(probe.fps * (kOpeningSeconds + 1.0))) + 8;
}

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
        const std::size_t bytes = mine.size();
        auto cur =
            std::shared_ptr<std::vector<char>>(new std::vector<char>(std::move(mine)), [this](std::vector<char>* p) {
                std::lock_guard spare(spare_mu_);
                spare_.push_back(std::move(*p));
                delete p;
            });
        pending_.push_back(Job{0, cur, back_, w, h, cw, ch});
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
    struct Job {
        size_t index;
        std::shared_ptr<std::vector<char>> cur;
        std::array<std::shared_ptr<std::vector<char>>, FrameScan::kBack> back;
        int w, h, cw, ch;
        float blur = NAN;
        double yavg = 0, ydif = 0, sat = NAN;
        std::uint64_t luma_sad = 0, black = 0;
        std::array<std::uint64_t, FrameScan::kBack> sad{};
    };
    struct Tracked {
        std::array<std::uint64_t, FrameScan::kBack> sad;
        std::shared_ptr<std::vector<char>> picture;
        int w, h, cw, ch;
    };
    // What the pictures held for the freeze check may take, per scan.
    static constexpr std::size_t kHeldBytes = std::size_t{96} << 20;

    void measure(Job& job, luma::BlurMeter& meter) {
        const auto* y = reinterpret_cast<const std::uint8_t*>(job.cur->data());
        const std::ptrdiff_t luma = static_cast<std::ptrdiff_t>(job.w) * job.h;
        const std::ptrdiff_t chroma = static_cast<std::ptrdiff_t>(job.cw) * job.ch;
        const double n = static_cast<double>(luma);
        job.blur = meter.measure(y, job.w, job.h, job.w);
        job.yavg = as_printed(static_cast<double>(luma::plane_sum(y, job.w, job.h, job.w)) / n, "%g");
        if (job.index < opening_) job.sat = picture_saturation(y + luma, y + luma + chroma, chroma);
        job.black = luma::count_at_most(y, job.w, job.h, job.w, static_cast<std::uint8_t>(out_.black_level));
        // Only differences up to the cap decide a freeze: past it, counting stops.
        const std::uint64_t cap = sad_cap(static_cast<std::uint64_t>(luma + 2 * chroma));
        for (size_t j = 0; j < job.back.size(); ++j) {
            if (!job.back[j] || job.back[j]->size() != job.cur->size()) continue;
            const auto* p = reinterpret_cast<const std::uint8_t*>(job.back[j]->data());
            std::optional<std::uint64_t> whole_luma;
            // The luma difference from the picture before is needed whole.
            if (j == 0) whole_luma = job.luma_sad = luma::plane_diff(y, p, job.w, job.h, job.w);
            job.sad[j] = capped_difference(y, p, job.w, job.h, job.cw, job.ch, cap, whole_luma);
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
        const auto* cur = reinterpret_cast<const std::uint8_t*>(t.picture->data());
        const std::uint64_t samples = static_cast<std::uint64_t>(t.w) * static_cast<std::uint64_t>(t.h) +
                                      2 * static_cast<std::uint64_t>(t.cw) * static_cast<std::uint64_t>(t.ch);
        const std::uint64_t cap = sad_cap(samples);
        tracker_.add(t.sad, samples, cap, [&](std::size_t open) -> std::optional<std::uint64_t> {
            for (const auto& [index, picture] : held_)
                if (index == open && picture->size() == t.picture->size())
                    return capped_difference(cur, reinterpret_cast<const std::uint8_t*>(picture->data()), t.w, t.h,
                                             t.cw, t.ch, cap);
            return std::nullopt;
        });
        held_.emplace_back(tracked_, std::move(t.picture));
        std::erase_if(held_, [&](const auto& h) { return !tracker_.open(h.first); });
        const std::size_t most =
            std::clamp<std::size_t>(kHeldBytes / std::max<std::size_t>(held_.back().second->size(), 1), 4, 64);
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
    std::array<std::shared_ptr<std::vector<char>>, FrameScan::kBack> back_;
    // The freeze check: pictures measured ahead of their turn wait under
    // track_mu_; the rest belongs to the one helper following on.
    std::mutex track_mu_;
    std::map<std::size_t, Tracked> waiting_;
    std::size_t tracked_ = 0;
    bool tracking_ = false;
    FreezeTracker tracker_;
    std::deque<std::pair<std::size_t, std::shared_ptr<std::vector<char>>>> held_;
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

// One decode into `scan` (its time base and levels set): every picture from
// the seek arguments on. False when the run or its report fails.
bool scan_run(FrameScan& scan, const SpanRead& read, std::size_t helpers, std::size_t opening, double duration) {
    // Each picture's time is printed; the pictures go to this process whole.
    const auto cmd = picture_pipe(read, chain({read.video, picture_front(scan.source), kPictureTimes}));
    RunResult r;
    try {
        WholeFileMeter meter(scan, helpers, opening);
        Y4mFrames frames(
            [&](std::vector<char>& picture, int w, int h, int cw, int ch) { meter.frame(picture, w, h, cw, ch); });
        r = frames.run(cmd, 300 + 2 * std::max(duration, 0.0));
        meter.finish();
    } catch (const error::Error& e) {
        if (!e.input_fault()) throw;
        return false;
    }
    if (r.code != 0 || scan.blur.empty()) return false;
    auto times = printed_times(r.err);
    if (!times || times->size() != scan.blur.size()) return false;
    for (size_t k = 1; k < times->size(); ++k)
        if ((*times)[k] <= (*times)[k - 1]) return false;
    for (const std::size_t k : damaged_pictures(r.err))
        if (k < times->size()) scan.damaged.push_back((*times)[k]);
    scan.pts = std::move(*times);
    return true;
}

// The whole-file scan from stretches decoded side by side, split at key
// pictures so no stretch decodes pictures before its own key: each stretch
// after the first reads from its key picture, and its own pictures start a
// few pictures later, so the first own one has the pictures before it to be
// compared with; those lead pictures must be the previous stretch's last
// ones (same times, same values), or the stretches are not used. Nothing
// when the key pictures are not listed or too few to split at. Picture
// times stay the file's.
// Frame threads pay only where a picture takes a while to decode. Small
// pictures decode on one thread: at 320x180 four threads cost half again
// the CPU of one (6.0 against 4.1 CPU-s for ten minutes) and a scan's
// pictures are measured no faster for it.
bool decodes_alone(const Probe& probe) {
    return probe.width > 0 && probe.height > 0 && static_cast<long long>(probe.width) * probe.height <= 640 * 360;
}

std::optional<FrameScan> scan_in_pieces(const fs::path& src, const Probe& probe, const FrameScan& base,
                                        std::size_t pieces) {
    // A few pictures after each split key: enough to compare the first own
    // picture with the ones before it, little decoded twice.
    const long long lead = std::llround(std::max(0.2, probe.fps > 0 ? 5.0 / probe.fps : 0.5) * 1e6);
    const auto keys = key_picture_times(src, probe);
    if (!keys) return std::nullopt;
    const long long length = std::llround(probe.duration * 1e6);
    // bound[k]: where stretch k's own pictures start (microseconds of file
    // time); key[k]: the key picture it reads from.
    std::vector<long long> bound{std::numeric_limits<long long>::min()}, key{0};
    for (size_t k = 1; k < pieces; ++k) {
        const long long aim = length * static_cast<long long>(k) / static_cast<long long>(pieces);
        std::optional<long long> best;
        for (long long t : *keys)
            if (t > key.back() + 2 * lead && t + 2 * lead < length &&
                (!best || std::llabs(t - aim) < std::llabs(*best - aim)))
                best = t;
        if (!best) continue;
        key.push_back(*best);
        bound.push_back(*best + lead);
    }
    pieces = key.size();
    if (pieces < 2) return std::nullopt;
    auto parts = pool::map_ordered<std::optional<FrameScan>>(
        pieces,
        [&](std::size_t k, const say::Log&) -> std::optional<FrameScan> {
            // A share as if every core ran a stretch: one thread each.
            const ThreadShare share(decodes_alone(probe) ? pool::default_workers() : pieces);
            FrameScan part = base;
            const double from = static_cast<double>(key[k]) / 1e6;
            const double length_s = k + 1 < pieces ? static_cast<double>(bound[k + 1] + lead - key[k]) / 1e6
                                                   : std::numeric_limits<double>::infinity();
            const SpanRead read = read_span(src, from, length_s, SpanClock::file);
            const double to = k + 1 < pieces ? static_cast<double>(bound[k + 1]) / 1e6 : probe.duration;
            if (!scan_run(part, read, std::max<std::size_t>(1, pool::default_workers() / pieces),
                          opening_pictures(probe), to - from))
                return std::nullopt;
            return part;
        },
        {}, pieces);

    FrameScan whole = base;
    // Each taken picture's place in its stretch, to read its thaw once all are in.
    std::vector<std::pair<size_t, size_t>> from_part;
    for (size_t k = 0; k < pieces; ++k) {
        if (!parts[k]) return std::nullopt;
        const FrameScan& part = *parts[k];
        const long long own_from = k == 0 ? std::numeric_limits<long long>::min() : us_to_ticks(whole, bound[k]);
        const long long own_to =
            k + 1 == pieces ? std::numeric_limits<long long>::max() : us_to_ticks(whole, bound[k + 1]);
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
            whole.sat.push_back(part.sat[i]);
            whole.luma_sad.push_back(part.luma_sad[i]);
            whole.sad.push_back(part.sad[i]);
            whole.black.push_back(part.black[i]);
            from_part.emplace_back(k, i);
        }
        for (const long long t : part.damaged)
            if (t >= own_from && t < own_to) whole.damaged.push_back(t);
        whole.luma_pixels = std::max(whole.luma_pixels, part.luma_pixels);
        whole.all_pixels = std::max(whole.all_pixels, part.all_pixels);
        whole.sad_cap = std::max(whole.sad_cap, part.sad_cap);
        if (part.luma_pixels != whole.luma_pixels || part.all_pixels != whole.all_pixels) return std::nullopt;
    }
    if (whole.pts.empty()) return std::nullopt;
    // A stretch's thaws name its own pictures, some past its end: the same
    // pictures in the whole (same times) or nothing is told. A stretch other
    // than the last tells nothing after the last picture it decoded.
    whole.thaw.resize(whole.pts.size());
    for (size_t w = 0; w < whole.pts.size(); ++w) {
        const auto [k, i] = from_part[w];
        const FrameScan& part = *parts[k];
        auto in_whole = [&](size_t q) -> std::optional<size_t> {
            const long long m = static_cast<long long>(w) - static_cast<long long>(i) + static_cast<long long>(q);
            if (m < 0 || m >= static_cast<long long>(whole.pts.size()) ||
                whole.pts[static_cast<size_t>(m)] != part.pts[q])
                return std::nullopt;
            return static_cast<size_t>(m);
        };
        const std::uint32_t thaw = part.thaw[i];
        const size_t q = thaw & ~FrameScan::kUntold;
        std::uint32_t told = static_cast<std::uint32_t>(w + 1) | FrameScan::kUntold;
        if (q < part.pts.size()) {
            if (const auto m = in_whole(q)) told = static_cast<std::uint32_t>(*m) | (thaw & FrameScan::kUntold);
        } else if (const auto m = in_whole(part.pts.size() - 1)) {
            told = static_cast<std::uint32_t>(*m + 1);
            if (k + 1 < pieces || (thaw & FrameScan::kUntold)) told |= FrameScan::kUntold;
        }
        whole.thaw[w] = told;
    }
    return whole;
}

}  // namespace

namespace {

// The time base and origin of the scan's pictures, or nothing when the
// probe's do not read.
std::optional<FrameScan> timed_scan(const Probe& probe) {
    FrameScan scan;
    const auto tb = time_base(probe.time_base);
    if (!tb) return std::nullopt;
    std::tie(scan.tb_num, scan.tb_den) = *tb;
    const auto origin = probe.start_time.empty() ? std::optional<long long>(0) : micros(probe.start_time);
    if (!origin) return std::nullopt;
    scan.origin_us = *origin;
    return scan;
}

}  // namespace

std::string scan_refusal(const fs::path& src, const Probe& probe) {
    if (is_still(src)) return "静图";
    if (!plain_layout(probe.pix_fmt)) return "画面格式 " + probe.pix_fmt + " 要先转换";
    if (probe.video_streams != 1) return std::to_string(probe.video_streams) + " 路画面";
    // Full-range pictures: whether the black detector reads them as such is
    // not settled here, so those are measured shot by shot.
    if (probe.color_range == "pc") return "全范围亮度";
    if (!timed_scan(probe)) return "时间基读不懂";
    return "";
}

std::optional<FrameScan> scan_frames(const fs::path& src, const Probe& probe, std::size_t pieces) {
    detail::refuse_special_file(src);
    if (!scan_refusal(src, probe).empty()) return std::nullopt;
    FrameScan scan = *timed_scan(probe);
    scan.source = src;
    scan.sound = probe.has_audio;
    scan.one_sound = probe.audio_streams == 1;
    scan.black_level = black_level();

    const int share = threads_per_run();
    const std::size_t cores = pool::default_workers();
    // A file measured alone is decoded in two stretches at once: one pipe
    // carries pictures only so fast, and more stretches cost more than they save.
    if (pieces == 0) pieces = share == 0 && cores >= 4 && probe.duration >= 20.0 ? 2 : 1;
    if (pieces > 1)
        if (auto whole = scan_in_pieces(src, probe, scan, pieces)) {
            keep_sat_and_luma(*whole);
            return whole;
        }
    const SpanRead whole = read_span(src, 0.0, std::numeric_limits<double>::infinity(), SpanClock::file);
    // A file with one core's share (many scanned side by side) is measured
    // by the thread that reads it: a helper of its own would only add a
    // thread to a full machine and move every picture between cores.
    const std::size_t helpers = share == 1 ? 0 : share > 0 ? static_cast<std::size_t>(share) : cores;
    // Small pictures: a share as if every core ran a scan, one thread (an
    // outer share stands otherwise).
    std::optional<ThreadShare> one_thread;
    if (decodes_alone(probe)) one_thread.emplace(cores);
    if (!scan_run(scan, whole, helpers, opening_pictures(probe), probe.duration)) return std::nullopt;
    keep_sat_and_luma(scan);
    return scan;
}

std::vector<double> scan_scene_cuts(const FrameScan& scan, double threshold, double min_len) {
    // scdet: the mean absolute frame difference (mafd), the luma difference
    // from the picture before as a percentage of full scale, and its change
    // from the last one; the smaller of the two, as a float, is the score.
    const double limit = num::parse_float(num::fixed(threshold * 100, 1)).value_or(threshold * 100);
    std::string report;
    double prev_mafd = 0.0;
    for (size_t k = 1; k < scan.pts.size(); ++k) {
        const double mafd =
            static_cast<double>(scan.luma_sad[k]) * 100.0 / static_cast<double>(scan.luma_pixels) / 256.0;
        const double diff = std::fabs(mafd - prev_mafd);
        prev_mafd = mafd;
        const double score = std::clamp(static_cast<float>(std::min(mafd, diff)), 0.0f, 100.0f);
        if (score >= limit) report += "lavfi.scd.time: " + time_text(scan, scan.pts[k]) + "\n";
    }
    return parse_scene_times(report, min_len);
}

namespace {

// The shot's own run seeks to start: its times are the file's, less the
// seek point rounded into the time base; it keeps [0, dur). The shift from
// file ticks to the run's, and the run's length in ticks.
std::optional<std::pair<long long, long long>> span_ticks(const FrameScan& scan, double start, double end) {
    const double dur = std::max(end - start, 0.05);
    const auto start_us = micros(num::repr(start)), dur_us = micros(num::repr(dur));
    if (!start_us || !dur_us) return std::nullopt;
    return std::pair{us_to_ticks(scan, -(*start_us + scan.origin_us)) - us_to_ticks(scan, -scan.origin_us),
                     us_to_ticks(scan, *dur_us)};
}

// blackdetect: a run of black pictures (by the rules' share of black
// pixels), reported when it lasts long enough; one still running at the
// end closes at the last picture.
std::string black_report(const FrameScan& scan, const std::vector<size_t>& frames, long long shift) {
    auto at = [&](size_t k) { return scan.pts[k] + shift; };
    std::string report;
    const auto shortest = static_cast<long long>(RULES.black_seconds /
                                                 (static_cast<double>(scan.tb_num) / static_cast<double>(scan.tb_den)));
    bool black = false;
    long long from = 0, last = 0;
    auto close = [&](long long to) {
        if (to - from >= shortest)
            report += "black_start:" + time_text(scan, from) + " black_end:" + time_text(scan, to) + "\n";
    };
    for (size_t k : frames) {
        const double ratio = static_cast<double>(scan.black[k]) / static_cast<double>(scan.luma_pixels);
        if (ratio >= RULES.black_share) {
            if (!black) from = at(k);
            black = true;
        } else if (black) {
            black = false;
            close(at(k));
        }
        last = at(k);
    }
    if (black) close(last);
    return report;
}

}  // namespace

std::optional<std::vector<size_t>> detail::scan_span_pictures(const FrameScan& scan, double start, double end) {
    const auto ticks = span_ticks(scan, start, end);
    if (!ticks) return std::nullopt;
    const auto [shift, span] = *ticks;
    std::vector<size_t> frames;
    for (size_t k = 0; k < scan.pts.size(); ++k) {
        const long long t = scan.pts[k] + shift;
        if (t >= span) break;
        if (t >= 0) frames.push_back(k);
    }
    return frames;
}

// freezedetect: each picture against the last one that was not frozen
// (mean difference over all planes within the rules' noise), read from the
// pictures' thaws; a reference whose thaw the scan could not tell before
// the span ends means measuring the span itself.
std::optional<std::string> detail::freeze_report(const FrameScan& scan, const std::vector<size_t>& frames,
                                                 long long shift) {
    if (scan.thaw.size() != scan.pts.size()) return std::nullopt;
    auto at = [&](size_t k) { return scan.pts[k] + shift; };
    std::string report;
    std::optional<size_t> ref;
    bool reported = false;
    for (size_t k : frames) {
        bool still = false;
        if (ref) {
            const std::uint32_t thaw = scan.thaw[*ref];
            const size_t known = thaw & ~FrameScan::kUntold;
            if ((thaw & FrameScan::kUntold) && k >= known) return std::nullopt;
            still = k < known;
            if (ticks_to_us(scan, at(k) - at(*ref)) >= std::llround(RULES.freeze_seconds * 1e6)) {
                if (!reported) report += "lavfi.freezedetect.freeze_start: " + time_text(scan, at(*ref)) + "\n";
                if (!still) {
                    report += "lavfi.freezedetect.freeze_duration: " + time_text(scan, at(k) - at(*ref)) + "\n";
                    report += "lavfi.freezedetect.freeze_end: " + time_text(scan, at(k)) + "\n";
                }
                reported = still;
            }
        }
        if (!still) ref = k;
    }
    return report;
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

std::optional<Measurements> measure_scanned(const FrameScan& scan, double start, double end,
                                            const Measurements* sound) {
    const double dur = std::max(end - start, 0.05);
    const auto ticks = span_ticks(scan, start, end);
    const auto picked = scan_span_pictures(scan, start, end);
    if (!ticks || !picked) return std::nullopt;
    const long long shift = ticks->first;
    const std::vector<size_t>& frames = *picked;
    auto at = [&](size_t k) { return scan.pts[k] + shift; };

    PictureValues values;
    for (size_t i = 0; i < frames.size(); ++i) {
        const size_t k = frames[i];
        values.yavg.push_back(scan.yavg[k]);
        values.ydif.push_back(i == 0 ? 0.0 : scan.ydif[k]);
        if (std::isfinite(scan.blur[k])) values.blur.push_back(as_printed(scan.blur[k], "%f"));
    }

    std::string report = black_report(scan, frames, shift);
    const auto freezes = freeze_report(scan, frames, shift);
    if (!freezes) return std::nullopt;
    report += *freezes;

    Measurements m = parse_measurements(report, dur);
    set_picture(m, values);
    if (m.frames == 0) return Measurements::unmeasured();
    for (size_t k : frames)
        m.damaged += std::binary_search(scan.damaged.begin(), scan.damaged.end(), scan.pts[k]) ? 1 : 0;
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
