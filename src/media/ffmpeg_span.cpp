// Exact reads of a span of a source: the plain input seek where the
// container's seek is exact, else a decode from the key picture at or
// before the span, trimmed on the pictures' own times.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "core/num.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_span.hpp"
#include "media/ffmpeg_span_detail.hpp"

namespace plinvar::ffmpeg {

namespace detail {

std::optional<Probe> probe_if_readable(const fs::path& src) {
    try {
        return probe(src);
    } catch (const ToolRunError&) {
        throw;  // a probe that could not run or finish is no verdict on the file
    } catch (const error::Error& e) {
        if (!e.input_fault()) throw;
    }
    return std::nullopt;
}

std::optional<std::pair<long long, long long>> time_base(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const auto n = num::parse_int(std::string_view(text).substr(0, slash));
    const auto d = num::parse_int(std::string_view(text).substr(slash + 1));
    if (!n || !d || *n <= 0 || *d <= 0 || *n > 1'000'000 || *d > 1'000'000'000) return std::nullopt;
    return std::pair{*n, *d};
}

long long rescale(long long v, long long mul, long long div) {
    const __int128 n = static_cast<__int128>(v) * mul;
    __int128 q = n / div;
    const __int128 r = n % div;
    if (2 * (r < 0 ? -r : r) >= div) q += n < 0 ? -1 : 1;
    return static_cast<long long>(q);
}

std::optional<long long> micros(std::string_view t) {
    const bool negative = !t.empty() && t.front() == '-';
    if (negative) t.remove_prefix(1);
    size_t i = 0;
    long long whole = 0, part = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        whole = whole * 10 + (t[i++] - '0');
        if (whole > 1'000'000'000'000LL) return std::nullopt;
    }
    if (i == 0) return std::nullopt;
    if (i < t.size() && t[i] == '.') {
        ++i;
        for (long long unit = 100000; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, unit /= 10)
            part += unit * (t[i] - '0');
    }
    if (i != t.size()) return std::nullopt;
    const long long v = whole * 1'000'000 + part;
    return negative ? -v : v;
}

std::vector<Packet> parse_packets(std::string_view listing) {
    std::vector<Packet> out;
    while (!listing.empty()) {
        const size_t nl = listing.find('\n');
        std::string_view line = listing.substr(0, nl);
        listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
        std::string_view field[6];
        for (auto& f : field) {
            const size_t comma = line.find(',');
            f = line.substr(0, comma);
            line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
        }
        const auto stream = num::parse_int(field[0]);
        if (!stream) continue;
        Packet p{*stream,
                 num::parse_int(field[1]),
                 num::parse_int(field[2]),
                 num::parse_int(field[3]),
                 num::parse_int(field[4]),
                 field[5].find('K') != std::string_view::npos};
        if (!p.pts) p.pts = p.dts;
        if (p.pts) out.push_back(p);
    }
    return out;
}

std::vector<std::pair<long long, long long>> key_packets_of(const std::vector<Packet>& packets,
                                                            std::optional<long long> stream, std::size_t upto) {
    std::vector<std::pair<long long, long long>> keys;
    for (std::size_t i = 0; i < std::min(upto, packets.size()); ++i) {
        const Packet& p = packets[i];
        if (p.key && (!stream || p.stream == *stream)) keys.emplace_back(*p.pts, p.dts.value_or(*p.pts));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace detail

namespace {

using detail::KeyPackets;
using detail::micros;
using detail::rescale;

// The input's own length bound reaches this far past the span: the bound
// counts from the first picture decoded, the span from the seek point.
constexpr double kTailMargin = 1.0;

// Whole microseconds as seconds text, every digit kept ("-0.021333").
std::string seconds(long long us) {
    char buf[48];
    const unsigned long long mag =
        us < 0 ? 0ULL - static_cast<unsigned long long>(us) : static_cast<unsigned long long>(us);
    std::snprintf(buf, sizeof buf, "%s%llu.%06llu", us < 0 ? "-" : "", mag / 1'000'000, mag % 1'000'000);
    return buf;
}

// Ticks of a time base as whole microseconds, rounded up.
long long ticks_up_to_us(long long ticks, long long tb_num, long long tb_den) {
    const __int128 n = static_cast<__int128>(ticks) * tb_num * 1'000'000;
    return static_cast<long long>(n / tb_den + (n % tb_den > 0 ? 1 : 0));
}

// ffprobe over src's first picture stream's packets.
std::vector<std::string> packet_listing(const fs::path& src, const std::vector<std::string>& options) {
    std::vector<std::string> cmd{FFPROBE(), "-v", "error", "-select_streams", "v:0"};
    cmd.insert(cmd.end(), options.begin(), options.end());
    cmd.insert(cmd.end(), {"-show_entries", detail::kPacketEntries, "-of", "csv=p=0"});
    const std::vector<std::string> in = probe_input_args(src);
    cmd.insert(cmd.end(), in.begin(), in.end());
    return cmd;
}

std::optional<KeyPackets> list_keys(const fs::path& src) {
    if (auto here = detail::key_packets_here(src)) return here;
    try {
        return detail::key_packets_of(detail::parse_packets(run(packet_listing(src, {}), 600).out), std::nullopt);
    } catch (const ToolStartError&) {
        throw;
    } catch (const ToolRunError&) {
        return std::nullopt;  // past its time-out: reads look for their key nearby
    }
}

// The listings by file, each with the file version it was made of.
struct Listing {
    detail::FileStamp stamp;
    std::shared_future<std::optional<KeyPackets>> keys;
};
std::mutex keys_mu;
std::map<std::string, Listing> listings;

// For a file whose whole listing failed: the key picture at or before
// `want` (ticks), from listings of the packets just ahead of it, each
// window four times the last, so a read still starts near its span.
std::optional<std::pair<long long, long long>> key_near(const fs::path& src, long long want, long long tb_num,
                                                        long long tb_den, long long container_us) {
    const long long want_us = ticks_up_to_us(want, tb_num, tb_den);
    for (long long back = 10'000'000;; back *= 4) {
        const long long from = want_us - back;
        const bool whole = from <= container_us;
        KeyPackets keys;
        try {
            keys = detail::key_packets_of(
                detail::parse_packets(run(packet_listing(src, {"-read_intervals", (whole ? "" : seconds(from)) + "%" +
                                                                                      seconds(want_us + 100'000)}),
                                          120)
                                          .out),
                std::nullopt);
        } catch (const ToolStartError&) {
            throw;
        } catch (const ToolRunError&) {
            return std::nullopt;
        }
        std::optional<std::pair<long long, long long>> best;
        for (const auto& k : keys)
            if (k.first <= want && (!best || k.first > best->first)) best = k;
        if (best || whole) return best;
    }
}

// Seconds from a span-clock read's start to its pictures' time 0: the start
// on the stream's clock, rounded to a tick as the seek rounds it.
double picture_offset(long long start_us, long long origin_us, long long tb_num, long long tb_den) {
    const long long t0 = rescale(start_us + origin_us, tb_den, 1'000'000 * tb_num);
    return static_cast<double>(rescale(t0, 1'000'000 * tb_num, tb_den) - origin_us - start_us) / 1e6;
}

// The shift onto a plain seek's clock where the run keeps the stream's
// times: the tool moves them back by its seek point, rounded into the
// stream's time base, only where it does not keep them.
std::string kept_times_step(long long ticks) { return ticks == 0 ? "" : "setpts=PTS-" + std::to_string(ticks); }

// The input seek alone: exact in these containers.
SpanRead plain_read(const fs::path& src, double start, double length, SpanClock clock) {
    const bool bounded = std::isfinite(length);
    SpanRead r;
    if (clock == SpanClock::span) {
        r.input = {"-ss", num::repr(start)};
        if (bounded) {
            r.input.insert(r.input.end(), {"-t", num::repr(length)});
            // The seek keeps every picture from the seek point on, and its
            // length may pass one more at the end.
            r.video = "trim=start=0:end=" + num::repr(length);
        }
    } else if (start > 0 || bounded) {
        r.input = {"-copyts", "-start_at_zero"};
        if (start > 0) r.input.insert(r.input.end(), {"-ss", num::repr(start)});
        if (bounded) {
            r.input.insert(r.input.end(), {"-t", num::repr(length)});
            r.video = "trim=start=" + num::repr(start) + ":end=" + num::repr(start + length);
        }
    }
    for (auto& a : input_args(src)) r.input.push_back(std::move(a));
    return r;
}

}  // namespace

namespace detail {

std::optional<KeyPackets> key_packets(const fs::path& src) {
    const std::string key = media_arg(src);
    const auto before = file_stamp(key);
    std::promise<std::optional<KeyPackets>> mine;
    std::shared_future<std::optional<KeyPackets>> listing;
    bool lister = false;
    {
        std::lock_guard lock(keys_mu);
        if (auto it = before ? listings.find(key) : listings.end();
            it != listings.end() && it->second.stamp == *before) {
            listing = it->second.keys;  // made, or being made by another caller
        } else {
            listing = mine.get_future().share();
            lister = true;
            if (before) {
                if (listings.size() >= 64) listings.clear();
                listings[key] = {*before, listing};
            }
        }
    }
    if (!lister) return listing.get();
    auto forget = [&] {
        std::lock_guard lock(keys_mu);
        if (auto it = listings.find(key); it != listings.end() && before && it->second.stamp == *before)
            listings.erase(it);
    };
    try {
        mine.set_value(list_keys(src));
    } catch (...) {
        // Nothing kept: the next caller tries again (waiting ones hear why).
        mine.set_exception(std::current_exception());
        forget();
        throw;
    }
    if (before && file_stamp(key) != before) forget();  // changed while listed
    return listing.get();
}

void keep_key_packets(const fs::path& src, const FileStamp& stamp, std::optional<KeyPackets> keys) {
    const std::string key = media_arg(src);
    std::promise<std::optional<KeyPackets>> made;
    made.set_value(std::move(keys));
    std::lock_guard lock(keys_mu);
    if (auto it = listings.find(key); it != listings.end() && it->second.stamp == stamp) return;  // made or being made
    if (listings.size() >= 64) listings.clear();
    listings[key] = {stamp, made.get_future().share()};
}

std::optional<std::vector<long long>> key_picture_times(const fs::path& src, const Probe& probe) {
    const auto tb = time_base(probe.time_base);
    const auto origin = probe.start_time.empty() ? std::optional<long long>(0) : micros(probe.start_time);
    if (!tb || !origin) return std::nullopt;
    const auto keys = key_packets(src);
    if (!keys) return std::nullopt;
    std::vector<long long> out;
    for (const auto& k : *keys) out.push_back(ticks_up_to_us(k.first, tb->first, tb->second) - *origin);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace detail

bool keeps_times(const std::vector<std::string>& input) {
    return std::find(input.begin(), input.end(), "-copyts") != input.end();
}

bool seek_is_exact(const Probe& p) {
    // Matroska and AVI seek exactly for the pictures only: Matroska's sound
    // starts at the first key picture's cluster, AVI's at the next stored chunk.
    return p.format_name == "mov,mp4,m4a,3gp,3g2,mj2";
}

std::string chain(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += ',';
        out += p;
    }
    return out;
}

namespace {

// The times a read from a key picture works with, in microseconds (start
// and length of the span, the pictures' origin and the container's) and the
// pictures' time base.
struct SpanTimes {
    long long start = 0, length = 0, origin = 0, container = 0;
    long long tb_num = 1, tb_den = 1;
    bool bounded = false, length_read = true;
    long long ticks(long long us) const { return rescale(us, tb_den, 1'000'000 * tb_num); }
};

std::optional<SpanTimes> span_times(const Probe& probed, double start, double length) {
    const auto origin = probed.start_time.empty() ? std::optional<long long>(0) : micros(probed.start_time);
    const auto container = probed.container_start.empty() ? origin : micros(probed.container_start);
    const auto start_us = micros(num::repr(start));
    const auto tb = detail::time_base(probed.time_base);
    const bool bounded = std::isfinite(length);
    const auto length_us = bounded ? micros(num::repr(length)) : std::optional<long long>(0);
    if (!start_us || !tb || !origin || !container) return std::nullopt;
    return SpanTimes{start_us.value(), length_us.value_or(0), *origin, *container, tb->first, tb->second,
                     bounded,          length_us.has_value()};
}

// From the key picture at or before the start (the last one shown no later
// than it): the seek lands on it when it names its decode time, rounded up
// to whole microseconds so it never falls short of it. The sound must be
// read from ahead of the start too: a transport stream carries it behind
// the pictures of the same time and Matroska from its cluster's start, but
// AVI seeks it to a stored chunk of its own, which may hold a second.
// The seek point from the container's origin.
long long key_seek(const fs::path& src, const Probe& probed, const SpanTimes& t) {
    const long long want = t.ticks(t.start + t.origin);
    std::optional<std::pair<long long, long long>> from;
    if (const auto keys = detail::key_packets(src)) {
        for (const auto& [pts, dts] : *keys)
            if (pts <= want && (!from || pts > from->first)) from = std::pair{pts, dts};
    } else {
        from = key_near(src, want, t.tb_num, t.tb_den, t.container);
    }
    if (!from) return 0;
    const long long dts_us = ticks_up_to_us(from->second, t.tb_num, t.tb_den);
    const bool sound_follows = probed.format_name == "mpegts" || probed.format_name == "matroska,webm";
    const long long sound_lead = sound_follows ? 100'000 : 1'000'000;
    return std::max(0LL, std::min(dts_us, t.start + t.origin - sound_lead) - t.container);
}

// The span's clock: as a plain seek to the start would time the pictures,
// the picture time less the seek point, each rounded into the time base.
void span_clock_chains(SpanRead& r, const SpanTimes& t, long long shift_us) {
    const long long at = t.start + t.origin + shift_us;
    const long long t0 = t.ticks(t.start + t.origin) + t.ticks(shift_us);
    r.video = "trim=start_pts=" + std::to_string(t0);
    if (t.bounded) r.video += ":end_pts=" + std::to_string(t0 + t.ticks(t.length));
    r.video += ",setpts=PTS-" + std::to_string(t0);
    r.picture_offset = picture_offset(t.start, t.origin, t.tb_num, t.tb_den);
    r.audio = "atrim=start=" + seconds(at);
    if (t.bounded) r.audio += ":end=" + seconds(at + t.length);
    r.audio += ",asetpts=PTS-round(" + seconds(at) + "/TB)";
}

// The file's clock: times from the first picture, the span trimmed on them.
void file_clock_chains(SpanRead& r, const SpanTimes& t, long long shift_us, bool trimmed) {
    const long long zero = t.ticks(t.origin) + t.ticks(shift_us);
    r.video = "setpts=PTS-" + std::to_string(zero);
    r.audio = "asetpts=PTS-round(" + seconds(t.origin + shift_us) + "/TB)";
    if (!trimmed) return;
    r.video += ",trim=start_pts=" + std::to_string(t.ticks(t.start));
    if (t.bounded) r.video += ":end_pts=" + std::to_string(t.ticks(t.start + t.length));
    r.audio += ",atrim=start=" + seconds(t.start);
    if (t.bounded) r.audio += ":end=" + seconds(t.start + t.length);
}

}  // namespace

SpanRead read_span(const fs::path& src, double start, double length, SpanClock clock) {
    const auto probed = detail::probe_if_readable(src);
    if (!probed) return plain_read(src, start, length, clock);
    const auto t = span_times(*probed, start, length);
    // File times count from the first picture; the input seek counts from
    // the container's origin, which is earlier where the sound leads.
    if (seek_is_exact(*probed) && (!t || t->origin == t->container)) {
        SpanRead r = plain_read(src, start, length, clock);
        if (clock == SpanClock::span && t) {
            r.picture_offset = picture_offset(t->start, t->origin, t->tb_num, t->tb_den);
            r.kept_times = kept_times_step(t->ticks(t->start + t->container));
        }
        return r;
    }
    if (!t || !t->length_read) return plain_read(src, start, length, clock);

    // Times are read as the stream holds them (-copyts) and placed on the
    // file's time line here, so no start-time correction of the tool's can
    // move them. It makes one when the container's origin is 0 and the
    // picture starts later: a shift of the input's times keeps it off.
    const long long shift_us = t->container == 0 ? 1'000'000 : 0;
    const long long seek_us = key_seek(src, *probed, *t);
    SpanRead r;
    r.seek_exact = false;
    r.input = {"-copyts"};
    if (shift_us) r.input.insert(r.input.end(), {"-itsoffset", seconds(shift_us)});
    if (seek_us > 0) r.input.insert(r.input.end(), {"-ss", seconds(seek_us)});
    if (t->bounded)
        r.input.insert(r.input.end(), {"-t", seconds(t->start + t->origin + t->length - (t->container + seek_us) +
                                                     static_cast<long long>(kTailMargin * 1e6))});
    for (auto& a : source_input(src, *probed)) r.input.push_back(std::move(a));
    if (clock == SpanClock::span)
        span_clock_chains(r, *t, shift_us);
    else
        file_clock_chains(r, *t, shift_us, start > 0 || t->bounded);
    return r;
}

namespace {

// The spans (places in `times`) each read goes through: a span joins the
// read that ends nearest before it when decoding on from there is shorter
// than decoding from its own key picture.
std::vector<std::vector<std::size_t>> joint_groups(const std::vector<SpanTimes>& times,
                                                   const std::vector<long long>& keys) {
    struct Open {
        std::vector<std::size_t> spans;
        long long end = 0;
    };
    std::vector<Open> reads;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const long long start = times[i].start;
        const auto after = std::upper_bound(keys.begin(), keys.end(), start);
        const long long own = after == keys.begin() ? start : start - *std::prev(after);
        Open* on = nullptr;
        for (auto& r : reads)
            if (r.end <= start && start - r.end < own && (!on || r.end > on->end)) on = &r;
        if (!on) {
            reads.push_back({});
            on = &reads.back();
        }
        on->spans.push_back(i);
        on->end = start + times[i].length;
    }
    std::vector<std::vector<std::size_t>> out;
    for (auto& r : reads)
        if (r.spans.size() > 1) out.push_back(std::move(r.spans));
    return out;
}

}  // namespace

std::vector<JointRead> joint_reads(const fs::path& src, const std::vector<std::pair<double, double>>& spans) {
    if (spans.size() < 2) return {};
    const auto probed = detail::probe_if_readable(src);
    if (!probed || !seek_is_exact(*probed)) return {};
    // Only spans the plain seek reads alone: the shift below is what sets
    // such reads apart.
    std::vector<SpanTimes> times;
    for (const auto& [start, length] : spans) {
        const auto t = span_times(*probed, start, length);
        if (!t || t->origin != t->container || !t->bounded || !t->length_read || t->length <= 0) return {};
        times.push_back(*t);
    }
    const auto keys = detail::key_picture_times(src, *probed);
    if (!keys || keys->empty()) return {};
    std::vector<JointRead> out;
    for (auto& group : joint_groups(times, *keys)) {
        const SpanTimes& first = times[group.front()];
        const SpanTimes& last = times[group.back()];
        JointRead r;
        // Past the last end: that span's own trim ends it, on the picture
        // after its end, as in its own read.
        const long long length = last.start + last.length - first.start + static_cast<long long>(kTailMargin * 1e6);
        r.input = {"-ss", num::repr(spans[group.front()].first), "-t", seconds(length)};
        for (auto& a : input_args(src)) r.input.push_back(std::move(a));
        const long long zero = first.ticks(first.start + first.origin);
        r.kept_times = kept_times_step(zero);
        for (std::size_t i : group) {
            const long long ticks = times[i].ticks(times[i].start + times[i].origin) - zero;
            r.onto.push_back(ticks == 0 ? "" : "setpts=PTS-" + std::to_string(ticks));
        }
        r.spans = std::move(group);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace plinvar::ffmpeg
