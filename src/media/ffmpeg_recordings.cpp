// Joined recordings and lost stretches in a transport stream's packet listing.
#include "media/ffmpeg_recordings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/num.hpp"

namespace plinvar::ffmpeg::detail {

std::optional<double> packet_span(const std::vector<TimedPacket>& packets, std::optional<long long> stream,
                                  std::optional<double> origin, std::size_t from, std::size_t upto) {
    std::optional<double> first, end;
    for (std::size_t i = from; i < std::min(upto, packets.size()); ++i) {
        const TimedPacket& p = packets[i];
        if ((stream && p.stream != *stream) || !p.pts) continue;
        const double stop = *p.pts + (p.length && *p.length > 0 ? *p.length : 0.0);
        if (!first || *p.pts < *first) first = *p.pts;
        if (!end || stop > *end) end = stop;
    }
    if (!end) return std::nullopt;
    const double span = *end - origin.value_or(*first);
    if (!(span > 0)) return std::nullopt;
    return num::round_to(span, 3);
}

namespace {

// Where one stream's decode times step back or leap ahead: the packet, and
// its time before and after.
struct Step {
    std::size_t at = 0;
    double before = 0.0, after = 0.0;
    bool restart() const { return after < before; }
};

std::vector<Step> steps_of(const std::vector<TimedPacket>& packets, long long stream) {
    std::vector<Step> out;
    std::optional<double> last;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const TimedPacket& p = packets[i];
        if (p.stream != stream || !p.dts) continue;
        if (last && (*p.dts < *last - 1e-6 || *p.dts > *last + kRecordingLeap)) out.push_back({i, *last, *p.dts});
        last = p.dts;
    }
    return out;
}

// Where the second recording's bytes start: its first picture, or the
// first sound of it stored ahead (a step of the sound's times to about the
// pictures' new time).
long long second_bytes(const std::vector<TimedPacket>& packets, long long video, const Step& join) {
    long long bytes = *packets[join.at].pos;
    std::vector<long long> streams;
    for (const auto& p : packets)
        if (p.stream != video && std::find(streams.begin(), streams.end(), p.stream) == streams.end())
            streams.push_back(p.stream);
    for (const long long s : streams)
        for (const Step& step : steps_of(packets, s)) {
            const auto pos = packets[step.at].pos;
            if (pos && *pos > 0 && std::fabs(step.after - join.after) < 2.0) {
                bytes = std::min(bytes, *pos);
                break;
            }
        }
    return bytes;
}

// The end of the last picture before `at` in [from, at); infinite for none.
double last_end(const std::vector<TimedPacket>& packets, long long video, std::size_t from, std::size_t at) {
    double end = -std::numeric_limits<double>::infinity();
    for (std::size_t i = from; i < at; ++i)
        if (packets[i].stream == video && packets[i].pts)
            end = std::max(end, *packets[i].pts + (packets[i].length ? std::max(*packets[i].length, 0.0) : 0.0));
    return std::isfinite(end) ? end : std::numeric_limits<double>::infinity();
}

// The stretch lost at a leap inside the first recording, in file time: from
// the last pictures stored before it (the last one cut off with the bytes
// after it, so it decodes broken) to the first key picture after it (the
// pictures between decode broken too); to `end` when no key picture follows.
// A leap onto a key picture lost whole pictures only: the stretch is the
// time between them.
std::optional<std::pair<double, double>> lost_at(const std::vector<TimedPacket>& packets, long long video,
                                                 std::size_t from, std::size_t at, std::size_t end, double origin) {
    // The decoder reports the broken picture against those it hands out
    // before it (held back for reordering): a few more go with it.
    constexpr int kHeld = 4;
    double start = std::numeric_limits<double>::infinity();
    int seen = 0;
    if (packets[at].key)
        start = last_end(packets, video, from, at);
    else
        for (std::size_t i = at; i-- > from && seen < kHeld;)
            if (packets[i].stream == video && packets[i].pts) {
                start = std::min(start, *packets[i].pts);
                ++seen;
            }
    if (!std::isfinite(start)) return std::nullopt;
    std::optional<double> stop;
    for (std::size_t i = at; i < end && !stop; ++i)
        if (packets[i].stream == video && packets[i].key && packets[i].pts) stop = packets[i].pts;
    if (!stop) {
        for (std::size_t i = at; i < end; ++i) {
            const TimedPacket& p = packets[i];
            if (p.stream == video && p.pts)
                stop = std::max(stop.value_or(*p.pts), *p.pts + (p.length ? std::max(*p.length, 0.0) : 0.0));
        }
    }
    const double a = num::round_to(start - origin, 3), b = num::round_to(stop.value_or(start) - origin, 3);
    if (!(b > a)) return std::nullopt;
    return std::pair{a, b};
}

}  // namespace

Recordings find_recordings(const std::vector<TimedPacket>& packets, long long video, std::optional<double> origin) {
    Recordings out;
    std::vector<std::size_t> starts;  // the first picture packet of each later recording
    std::vector<Step> leaps;          // inside the first recording
    // Where times only go forward every picture of the first recording can be
    // sought: a leap there is a lost stretch, whatever picture it lands on.
    // Once the times have stepped back, each leap onto a key picture starts
    // one more recording.
    for (const Step& step : steps_of(packets, video)) {
        if (step.restart() || (!starts.empty() && packets[step.at].key))
            starts.push_back(step.at);
        else if (starts.empty())
            leaps.push_back(step);
    }
    // Without a place in the bytes the recordings cannot be told apart.
    if (!starts.empty() && !packets[starts.front()].pos) starts.clear();
    const std::size_t first_end = starts.empty() ? packets.size() : starts.front();
    if (!starts.empty()) {
        const std::size_t at = starts.front();
        const double before = *packets[at].dts;
        double last = 0.0;
        for (std::size_t i = 0; i < at; ++i)
            if (packets[i].stream == video && packets[i].dts) last = *packets[i].dts;
        const Step join{at, last, before};
        out.second = at;
        out.bytes = second_bytes(packets, video, join);
        out.restart = join.restart();
        out.jump = num::round_to(before - last, 3);
        for (std::size_t k = 0; k < starts.size(); ++k) {
            const std::size_t upto = k + 1 < starts.size() ? starts[k + 1] : packets.size();
            out.later.push_back(packet_span(packets, video, std::nullopt, starts[k], upto).value_or(0.0));
        }
    }
    std::optional<double> first_pts;
    for (const auto& p : packets)
        if (p.stream == video && p.pts) first_pts = std::min(first_pts.value_or(*p.pts), *p.pts);
    const double zero = origin.value_or(first_pts.value_or(0.0));
    std::size_t from = 0;
    for (const Step& leap : leaps) {
        if (const auto gap = lost_at(packets, video, from, leap.at, first_end, zero)) out.gaps.push_back(*gap);
        from = leap.at;
    }
    return out;
}

}  // namespace plinvar::ffmpeg::detail
