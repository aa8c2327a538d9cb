#pragma once
// Exact reads of a span of a source, and the picture front every run that
// looks at the pictures starts with.
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/ffmpeg_probe.hpp"

namespace plinvar::ffmpeg {

namespace fs = std::filesystem;

using Span = std::pair<double, double>;  // (start, end) seconds

// Times of a source are file times: a picture's time less the file's time
// origin (its first picture's time, Probe::start_time), the clock of the
// shot manifest and of every read, analysis and render alike. An exact read
// of [start, start + length) yields exactly the pictures whose file times lie
// in it, and the sound of the same stretch. Where the container's input seek
// is exact (MP4/MOV) and counts from the first picture it is the plain
// "-ss start -t length -i src"; elsewhere (transport streams, whose seek
// lands on whatever picture comes next; Matroska, whose sound starts at the
// first key picture's cluster, so sound before the first key picture is
// lost; AVI, whose sound starts at the next stored chunk; any other
// container) the read seeks to the key picture at or before the start,
// decodes from there and trims on the pictures' and samples' own times.

// Where the read's pictures are timed from.
enum class SpanClock {
    span,  // the span's start, as a plain input seek times them
    file,  // the file's time line (file times)
};

// The arguments of one exact read. A caller puts `input` where its
// "-ss a -t d -i src" went, and starts the picture chain with `video` and
// the sound chain with `audio`; either may be empty (see chain()).
struct SpanRead {
    std::vector<std::string> input;  // seek and length options, then "-i" and the path
    std::string video;               // first filters of the picture chain, or ""
    std::string audio;               // first filters of the sound chain, or ""
    bool seek_exact = true;          // false: the read decodes from a key picture and trims
    // Span clock: the pictures' time 0 lies this far after the start. The
    // tool counts a seek in whole ticks of the stream's time base, so in a
    // coarse one (AVI's 1/30) time 0 is the start rounded to a tick.
    double picture_offset = 0.0;
    // A read that seeks with the plain input seek is timed by the tool, from
    // its seek point; a run that keeps every input's own times (-copyts, a
    // global option that a read from a key picture sets) leaves its pictures
    // on the file's stream clock. This step, put in front of `video` in such
    // a run, moves them onto the read's own clock; "" when none is needed.
    std::string kept_times;
};

// The read of [start, start + length) of src; an infinite length reads to
// the end. The file is probed (cached), and a source whose seek is not exact
// has its key pictures listed once (one ffprobe pass over its packets,
// cached for the process like the probe). A file that cannot be probed gets
// the plain seek, so the tool says what is wrong with it.
SpanRead read_span(const fs::path& src, double start, double length, SpanClock clock = SpanClock::span);
// The filters that make a source's pictures what every later step expects:
// whole pictures (an interlaced source deinterlaced, one picture per frame,
// times kept), in their shape on screen (square pixels: anamorphic HDV, DV
// and DVD footage stretched to its display size) and in the delivery's
// colour space (SDR bt709; HLG and PQ tone-mapped). "" when the source
// needs none. The render and every
// measuring run start their picture chains with it, so they see the same
// pictures.
std::string picture_front(const Probe& probe);
// The same for a file (probed, cached); "" for a file that cannot be probed.
std::string picture_front(const fs::path& src);
// The step of the front that makes the pixels square: a scale to the
// display size (after any rotation); "" for square pixels.
std::string square_pixels(const Probe& probe);
// read_span whose picture chain ends with the source's picture front: the
// read of every run that looks at the pictures.
SpanRead picture_read(const fs::path& src, double start, double length, SpanClock clock = SpanClock::span);
// Spans of one source read by one decoder: it goes on from a span to a
// later one wherever that decodes fewer pictures than a seek to the later
// one's key picture. Each span's pictures come out exactly as its own
// span-clock read gives them once its `onto` step is put in front of that
// read's picture chain (the tool counts each seek in whole ticks, so the
// step shifts by ticks, not seconds).
struct JointRead {
    std::vector<std::size_t> spans;  // places in the spans given, in the order read
    std::vector<std::string> input;  // seek, length and "-i": from the first one's start past the last one's end
    std::vector<std::string> onto;   // per span: "" for the first, else the shift onto its own clock
    std::string kept_times;          // as SpanRead's, in front of the split
};
// True when a read's input options keep every input's own times in its run.
bool keeps_times(const std::vector<std::string>& input);
// `spans` (start, length; file times) in the order they are wanted; a span
// is taken on from an earlier read only when it starts at or after that
// read's end. Spans that go on from none are left out; none at all where the
// container's seek is not exact, the times do not read or the key pictures
// are not known.
std::vector<JointRead> joint_reads(const fs::path& src, const std::vector<std::pair<double, double>>& spans);
// The delivery's colour tags for an encoder: bt709, limited range.
std::vector<std::string> delivery_colour_args();
// True when ffmpeg's input seek in a file of this demuxer is exact, for the
// pictures and the sound.
bool seek_is_exact(const Probe& probe);
// Filter chains joined with ",", empty ones left out.
std::string chain(std::initializer_list<std::string> parts);

namespace detail {
// av_rescale_q's rounding: v * mul / div to the nearest, halves away from zero.
long long rescale(long long v, long long mul, long long div);
// A time as ffmpeg's options read it ("12.5", "-0.021333"): whole
// microseconds, digits past the sixth dropped. Nothing for another form.
std::optional<long long> micros(std::string_view t);
// One packet of an ffprobe listing of kPacketEntries ("-of csv=p=0", decode
// order): its stream, its times in the stream's time base, its place in the
// file and whether it starts a key picture.
struct Packet {
    long long stream = -1;
    std::optional<long long> pts, dts, duration, pos;
    bool key = false;
};
inline constexpr const char* kPacketEntries = "packet=stream_index,pts,dts,duration,pos,flags";
// The packets of such a listing. A packet without its own time shows at its
// decode time; one with neither, and lines that do not read, are left out.
std::vector<Packet> parse_packets(std::string_view listing);
// The key packets of `stream` (every stream listed when none) among the
// first `upto`, each (time, decode time), ascending.
std::vector<std::pair<long long, long long>> key_packets_of(const std::vector<Packet>& packets,
                                                            std::optional<long long> stream,
                                                            std::size_t upto = std::string::npos);
}  // namespace detail

}  // namespace plinvar::ffmpeg
