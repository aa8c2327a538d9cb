// Media probe and the two duration queries (ffprobe).
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <tuple>

#include "core/json.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_measure_detail.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_recordings.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_span.hpp"
#include "media/ffmpeg_span_detail.hpp"
#include "media/probe_comment.hpp"

namespace plinvar::ffmpeg {

namespace {

using json::Value;

const Value* member(const Value& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Missing, null, "", 0 and empty containers all count as absent.
const Value* present(const Value& obj, const char* key) {
    const Value* v = member(obj, key);
    return v && json::truthy(*v) ? v : nullptr;
}

// Finite numbers only: an overflowing text ("1e999") is no number here.
double to_real(const Value& v, const char* what) {
    if (const auto d = json::to_real(v)) return *d;
    throw NumberFormatError(std::string("ffprobe 的 ") + what + " 不是数字: " + json::to_line(v));
}

// An integer within [lo, hi]; anything else (out of range included) is an error,
// never a wrapped value.
long long to_int(const Value& v, const char* what, long long lo, long long hi) {
    std::optional<long long> i;
    if (v.is_boolean()) {
        i = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        if (u <= static_cast<unsigned long long>(hi)) i = static_cast<long long>(u);
    } else if (v.is_number_integer()) {
        i = v.get<long long>();
    } else if (v.is_number_float()) {
        double d = std::trunc(v.get<double>());
        if (std::isfinite(d) && d >= static_cast<double>(lo) && d <= static_cast<double>(hi)) {
            i = static_cast<long long>(d);
        }
    } else if (v.is_string()) {
        i = num::parse_int(v.get_ref<const std::string&>());
    }
    if (i && *i >= lo && *i <= hi) return *i;
    throw NumberFormatError(std::string("ffprobe 的 ") + what + " 不是范围内的整数: " + json::to_line(v));
}

constexpr long long kMaxSide = 1 << 16;  // larger than any picture a codec stores

int rotation_of(const Value& v) {
    double d = std::fabs(to_real(v, "rotation"));
    if (!std::isfinite(d)) throw NumberFormatError("ffprobe 的 rotation 不是有限数字");
    return static_cast<int>(std::fmod(std::trunc(d), 360.0));
}

double frame_rate(const Value& stream, const char* key = "avg_frame_rate") {
    const Value* v = present(stream, key);
    std::string fr = v && v->is_string() ? v->get<std::string>() : "0/1";
    size_t slash = fr.find('/');
    std::string num_text = fr.substr(0, slash);
    std::string den_text = slash == std::string::npos ? "" : fr.substr(slash + 1);
    auto den = num::parse_float(den_text);
    if (!den) return 0.0;
    if (*den == 0.0) return 0.0;
    auto numer = num::parse_float(num_text);
    if (!numer) return 0.0;
    return *numer / *den;
}

// "4:3" as a reduced pair; 1:1 for "0:1", "N/A", a missing value and
// shapes no camera stores (past 4:1 either way).
std::pair<int, int> sample_aspect(const Value& stream) {
    const Value* v = present(stream, "sample_aspect_ratio");
    if (!v || !v->is_string()) return {1, 1};
    const std::string& text = v->get_ref<const std::string&>();
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return {1, 1};
    const auto n = num::parse_int(text.substr(0, colon));
    const auto d = num::parse_int(text.substr(colon + 1));
    if (!n || !d || *n <= 0 || *d <= 0 || *n > kMaxSide || *d > kMaxSide || *n > 4 * *d || *d > 4 * *n) return {1, 1};
    const long long g = std::gcd(*n, *d);
    return {static_cast<int>(*n / g), static_cast<int>(*d / g)};
}

// Container and stream lengths of one sound file legitimately differ by the
// sound running on past the picture, not by a factor and minutes.
bool durations_agree(double a, double b) {
    const double lo = std::min(a, b), hi = std::max(a, b);
    return hi - lo <= 5.0 || hi <= lo * 2.0;
}

std::optional<double> read_duration_output(const std::string& out) {
    // For a stream with side data (a rotated phone video) this ffprobe adds an
    // empty CSV field after the value ("2.000000,"); the value is still the duration.
    std::string value = text::strip(out);
    while (!value.empty() && value.back() == ',') value = text::strip(value.substr(0, value.size() - 1));
    auto d = num::parse_float(value);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return num::round_to(*d, 3);
}

// The probe as read, and what its length rests on: a length only the
// container states, or one the container and the picture disagree on wildly,
// is checked against the packets the file really holds; one nothing states
// is read from the packets.
struct Reading {
    Probe probe;
    bool check = false;
    bool unstated = false;                                            // no length stated anywhere
    double container = 0.0;                                           // the container's length, when checked
    std::optional<double> start_time;                                 // the container's time origin
    std::optional<double> container_first;                            // the container's own first time
    long long video_index = 0;                                        // the picture stream's index
    std::map<long long, std::pair<long long, long long>> time_bases;  // by stream index
    std::string comment;                                              // the container's comment tag
};

// A container whose times start late may state its length from time 0
// (MP4's empty edit ahead of the pictures, Matroska's segment) rather than
// from its first time `first`: `length` (from the file's origin) less
// `first` when that lands nearer to where the pictures reach (`reach`, from
// the origin).
double length_from_origin(double length, std::optional<double> first, double reach) {
    if (!first || !(*first > 0)) return length;
    return std::fabs(length - *first - reach) < std::fabs(length - reach) ? length - *first : length;
}

// The container's comment tag ("" when none), as ffprobe's own
// "format_tags=comment" picks it: by name, in any case.
std::string comment_tag(const Value& fmt) {
    if (const Value* tags = present(fmt, "tags"); tags && tags->is_object())
        for (const auto& tag : tags->items())
            if (text::lower(tag.key()) == "comment" && tag.value().is_string()) return tag.value().get<std::string>();
    return {};
}

// The streams of the document: the first picture stream, the counts of
// each kind, and every stream's time base (into `reading`).
struct Streams {
    const Value* video = nullptr;
    int videos = 0, audios = 0;
};

Streams scan_streams(const Value& doc, Reading& reading) {
    static const Value empty_array = Value::array();
    const Value* streams_v = member(doc, "streams");
    const Value& streams = streams_v && streams_v->is_array() ? *streams_v : empty_array;
    Streams out;
    for (const Value& s : streams) {
        const Value* index = member(s, "index");
        const Value* tb = member(s, "time_base");
        if (index && index->is_number_integer() && tb && tb->is_string())
            if (const auto t = detail::time_base(tb->get<std::string>()))
                reading.time_bases[index->get<long long>()] = *t;
        const Value* type = member(s, "codec_type");
        if (!type || !type->is_string()) continue;
        if (!out.video && *type == "video") out.video = &s;
        if (*type == "video") ++out.videos;
        if (*type == "audio") ++out.audios;
    }
    return out;
}

// The side data's rotation (the last one stated), else the "rotate" tag's.
int stream_rotation(const Value& vs) {
    int rotation = 0;
    if (const Value* sdl = present(vs, "side_data_list"); sdl && sdl->is_array()) {
        for (const Value& sd : *sdl) {
            if (const Value* rot = member(sd, "rotation")) rotation = rotation_of(*rot);
        }
    }
    if (rotation == 0) {
        const Value* tags = present(vs, "tags");
        if (tags) {
            if (const Value* rot = present(*tags, "rotate")) rotation = rotation_of(*rot);
        }
    }
    return rotation;
}

// The file's length from the container's (less the sound's lead) or the
// picture stream's; whether it must be checked against the packets goes
// into `reading`.
double stated_length(const std::string& path_text, const Value* fmt_d, const Value* vs_d, double lead,
                     Reading& reading) {
    double duration = 0.0;
    if (fmt_d)
        duration = to_real(*fmt_d, "duration") - lead;
    else if (vs_d)
        duration = to_real(*vs_d, "duration");
    if (fmt_d && vs_d) {
        double stream = to_real(*vs_d, "duration");
        if (reading.probe.picture_start)
            duration = length_from_origin(duration, reading.container_first, *reading.probe.picture_start + stream);
        // A damaged header can claim billions of seconds in one place; when
        // the container and the picture disagree wildly, the shorter one holds.
        if (duration > 0 && stream > 0 && !durations_agree(duration, stream)) {
            reading.check = true;
            reading.container = duration;
            duration = std::min(duration, stream);
        }
    } else if (fmt_d && duration > 0) {
        reading.check = true;  // only the container speaks (Matroska never states a stream length)
        reading.container = duration;
    }
    // A bare picture stream (MPEG-2 video on its own) states nothing: its
    // pictures tell.
    reading.unstated = !fmt_d && !vs_d && !is_still(path_text);
    if (is_still(path_text) || duration <= 0) {
        duration = STILL_DURATION;
        reading.check = false;
    }
    return duration;
}

std::string text_of(const Value* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// What the picture stream says of its pictures: size, shape, rate, pace,
// codec, format, field order and colours.
void describe_pictures(Probe& p, const Value& vs) {
    const Value* w = present(vs, "width");
    const Value* h = present(vs, "height");
    p.width = w ? static_cast<int>(to_int(*w, "width", 0, kMaxSide)) : 0;
    p.height = h ? static_cast<int>(to_int(*h, "height", 0, kMaxSide)) : 0;
    p.fps = num::round_to(frame_rate(vs), 3);
    p.rotation = stream_rotation(vs);
    std::tie(p.sar_num, p.sar_den) = sample_aspect(vs);
    // The mean rate well below the rate every time fits: pictures that come
    // when they come, not one per tick. Interlaced footage states its field
    // rate there, twice its picture rate.
    const double tick_rate = frame_rate(vs, "r_frame_rate");
    const bool field_rate = std::fabs(tick_rate - 2 * p.fps) < 0.002 * tick_rate;
    p.variable_rate = p.fps > 0 && tick_rate > 0 && p.fps < tick_rate * 0.97 && !field_rate;
    p.codec = text_of(present(vs, "codec_name"));
    p.pix_fmt = text_of(present(vs, "pix_fmt"));
    p.time_base = text_of(present(vs, "time_base"));
    p.color_range = text_of(present(vs, "color_range"));
    auto tag_of = [&](const char* key) {
        std::string t = text_of(present(vs, key));
        return t == "unknown" ? std::string() : t;
    };
    p.field_order = tag_of("field_order");
    p.color_transfer = tag_of("color_transfer");
    p.color_primaries = tag_of("color_primaries");
    p.color_space = tag_of("color_space");
}

UnreadableError unreadable(const std::string& path_text, const RunResult& r) {
    return UnreadableError("ffprobe 读不出 " + path_text + ": " + text::left(text::strip(r.err), 200), path_text);
}

// The prober's JSON document; a run that printed nothing read nothing.
Value probe_document(const std::string& path_text, const RunResult& r) {
    if (text::strip(r.out).empty()) throw unreadable(path_text, r);
    Value doc = json::parse(r.out);
    if (!doc.is_object()) throw json::ParseError("ffprobe 的输出不是 JSON 对象");
    return doc;
}

// The picture stream the file is read by, its index and the stream counts.
Streams picture_stream(const std::string& path_text, const RunResult& r, const Value& doc, Reading& reading) {
    const Streams streams = scan_streams(doc, reading);
    // A failed run still prints an (empty) document: that is a file ffprobe
    // could not read, not one without pictures.
    if (!streams.video && r.code != 0) throw unreadable(path_text, r);
    if (!streams.video) throw NoVideoError(path_text + " 没有视频轨", streams.audios > 0);
    if (const Value* index = member(*streams.video, "index"); index && index->is_number_integer())
        reading.video_index = index->get<long long>();
    return streams;
}

std::optional<double> seconds_of(const Value* v) {
    auto t = v && v->is_string() ? num::parse_float(v->get_ref<const std::string&>()) : std::nullopt;
    return t && std::isfinite(*t) ? t : std::nullopt;
}

// Where the file's time line starts and how long it is. It starts at its
// first picture: sound muxed ahead of it (a transport stream starts its
// sound a few ms early) lies before 0, and the container's length is
// counted from there too.
void place_in_time(const std::string& path_text, const Value& fmt, const Value& vs, Reading& reading) {
    const auto container_start = seconds_of(present(fmt, "start_time"));
    const auto picture_from = seconds_of(present(vs, "start_time"));
    const bool picture_origin = container_start && picture_from && *picture_from > *container_start;
    const double lead = picture_origin ? *picture_from - *container_start : 0.0;
    const Value* vs_d = present(vs, "duration");
    reading.start_time = picture_origin ? picture_from : container_start;
    reading.container_first = container_start;

    Probe& p = reading.probe;
    if (picture_from) p.picture_start = *picture_from - reading.start_time.value_or(*picture_from);
    const double duration = stated_length(path_text, present(fmt, "duration"), vs_d, lead, reading);
    p.duration = num::round_to(duration, 3);
    p.container_start = text_of(present(fmt, "start_time"));
    p.start_time = picture_origin ? text_of(present(vs, "start_time")) : p.container_start;
    if (picture_from)
        if (const auto len = seconds_of(vs_d); len && *len > 0) p.picture_end = *p.picture_start + *len;
}

Reading read_probe_parts(const std::string& path_text, const RunResult& r) {
    const Value doc = probe_document(path_text, r);
    Reading reading;
    const Streams streams = picture_stream(path_text, r, doc, reading);
    static const Value no_format = Value::object();
    const Value* fmt_v = member(doc, "format");
    const Value& fmt = fmt_v && fmt_v->is_object() ? *fmt_v : no_format;
    reading.comment = comment_tag(fmt);

    Probe& p = reading.probe;
    p.path = path_text;
    place_in_time(path_text, fmt, *streams.video, reading);
    describe_pictures(p, *streams.video);
    p.has_audio = streams.audios > 0;
    p.format_name = text_of(present(fmt, "format_name"));
    p.video_streams = streams.videos;
    p.audio_streams = streams.audios;
    const Value* br = present(fmt, "bit_rate");
    p.bitrate = br ? to_int(*br, "bit_rate", 0, std::numeric_limits<long long>::max()) : 0;
    return reading;
}

// Whether a file opens with an MP4/MOV box: a video, whatever became of its end.
bool opens_like_a_movie(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[8] = {};
    if (file.empty() || !in.read(head, sizeof head)) return false;
    static const std::set<std::string_view> kBoxes{"ftyp", "mdat", "moov", "free", "skip", "wide", "pnot"};
    return kBoxes.count(std::string_view(head + 4, 4)) > 0;
}

}  // namespace

std::string unreadable_words(std::string_view tool_text, const fs::path& file) {
    const std::string said = text::lower(tool_text);
    auto says = [&](std::initializer_list<std::string_view> any) {
        return std::any_of(any.begin(), any.end(),
                           [&](std::string_view w) { return said.find(w) != std::string::npos; });
    };
    const std::string incomplete = "文件不完整（像是没拷完，或录制时中断了），换一份完整的原片";
    const std::string not_video = "不是视频文件（或者已经损坏）";
    // An index that never got written tells of a copy or a recording cut
    // short, whatever else the reader says after it; a file named .mp4 that
    // never was one meets the same complaint.
    if (says({"moov atom not found"})) return file.empty() || opens_like_a_movie(file) ? incomplete : not_video;
    if (says({"partial file", "truncat", "end of file", "unexpected eof"})) return incomplete;
    if (says({"permission denied", "operation not permitted"})) return "没有权限读这个文件";
    if (says({"no such file or directory"})) return "文件不存在";
    if (says({"invalid data found", "unknown format", "could not find codec parameters"})) return not_video;
    return "文件读不出来，可能已经损坏";
}

Probe read_probe(const std::string& path_text, const RunResult& r) { return read_probe_parts(path_text, r).probe; }

namespace {

using detail::TimedPacket;

std::vector<TimedPacket> timed_packets(const std::vector<detail::Packet>& listed, const Reading& reading) {
    std::vector<TimedPacket> out;
    out.reserve(listed.size());
    for (const auto& p : listed) {
        // One packet for each listed, so both count alike; untimed without a time base.
        const auto tb = reading.time_bases.find(p.stream);
        auto at = [&](const std::optional<long long>& t) {
            if (!t || tb == reading.time_bases.end()) return std::optional<double>();
            return std::optional<double>(static_cast<double>(*t) * static_cast<double>(tb->second.first) /
                                         static_cast<double>(tb->second.second));
        };
        out.push_back({p.stream, at(p.pts), at(p.dts), at(p.duration), p.pos, p.key});
    }
    return out;
}

// A stated length this far past every stream's packets is footage lost.
constexpr double kLostSlack = 0.5;

// A missing path or a folder, pipe or device is refused before ffprobe runs:
// a named pipe would block the tool until its time-out.
std::optional<std::string> not_a_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::string("文件不存在");
    if (!S_ISREG(st.st_mode)) return std::string("不是普通文件");
    return std::nullopt;
}

// The CSV lines of `entries` of the first `count` pictures of the first
// picture stream; nothing when the prober cannot run. A handful of pictures
// decode in a blink.
std::optional<std::vector<std::string>> first_pictures(const fs::path& path, int count, const std::string& entries) {
    std::vector<std::string> cmd{
        FFPROBE(),         "-v",  "error",         "-read_intervals",  "%+#" + std::to_string(count),
        "-select_streams", "v:0", "-show_entries", "frame=" + entries, "-of",
        "csv=p=0"};
    for (auto& a : probe_input_args(path)) cmd.push_back(std::move(a));
    try {
        return text::splitlines(run(cmd, 60).out);
    } catch (const ToolRunError&) {
        return std::nullopt;
    }
}

// The field order the first pictures are flagged with, where the stream
// states none (DV in AVI): "tt" or "bb" when most of them are interlaced,
// "progressive" when most are not, "" when nothing was decoded.
std::string flagged_field_order(const fs::path& path) {
    const auto lines = first_pictures(path, 6, "interlaced_frame,top_field_first");
    if (!lines) return "";
    int pictures = 0, interlaced = 0, top_first = 0;
    for (const auto& line : *lines) {
        const auto fields = text::split(text::strip(line), ",");
        if (fields.size() < 2) continue;
        ++pictures;
        if (text::strip(fields[0]) == "1") {
            ++interlaced;
            if (text::strip(fields[1]) == "1") ++top_first;
        }
    }
    if (pictures == 0) return "";
    if (2 * interlaced <= pictures) return "progressive";
    return 2 * top_first > interlaced ? "tt" : "bb";
}

// The first recording of a transport stream is the file's footage: its
// length, where its bytes end, what follows it, and the stretches lost
// inside it. Answers where the first recording's packets end.
std::size_t read_recordings(const std::vector<TimedPacket>& packets, const Reading& reading, Probe& p) {
    const detail::Recordings found = detail::find_recordings(packets, reading.video_index, reading.start_time);
    p.gaps = found.gaps;
    if (!found.second) return packets.size();
    const auto first = detail::packet_span(packets, reading.video_index, reading.start_time, 0, *found.second);
    if (!first) return packets.size();
    p.duration = *first;
    p.picture_end = *first;
    p.joined_bytes = found.bytes;
    p.times_restart = found.restart;
    p.time_jump = found.jump;
    p.later_recordings = found.later;
    return *found.second;
}

// The time the first picture of a stream that states no start decodes at,
// as the tool prints times; nothing when none decodes.
std::optional<std::string> first_picture_time(const fs::path& path) {
    const auto lines = first_pictures(path, 8, "best_effort_timestamp_time");
    if (!lines) return std::nullopt;
    std::optional<std::pair<double, std::string>> first;
    for (const auto& line : *lines) {
        const std::string t = text::strip(text::split(line, ",").front());
        if (const auto at = num::parse_float(t); at && std::isfinite(*at) && (!first || *at < first->first))
            first = std::pair{*at, t};
    }
    if (!first) return std::nullopt;
    return first->second;
}

// A picture stream that states neither length nor start (a bare MPEG-2
// stream): its length is what its packets span, and its time line starts at
// its first picture as decoded, with the input's seek counting from 0.
void measure_unstated(const fs::path& path, const std::vector<TimedPacket>& packets, long long video, Probe& p) {
    const auto held = detail::packet_span(packets, video, std::nullopt);
    if (!held) return;
    p.duration = *held;
    if (!p.start_time.empty()) return;
    if (auto first = first_picture_time(path)) {
        p.start_time = std::move(*first);
        p.container_start = "0.000000";
    }
}

}  // namespace

Probe probe_uncached(const fs::path& path) {
    if (auto why = not_a_file(path)) throw FfmpegError("ffprobe 读不出 " + path.string() + ": " + *why);
    std::vector<std::string> cmd{FFPROBE(), "-v", "error", "-print_format", "json", "-show_format", "-show_streams"};
    for (auto& a : probe_input_args(path)) cmd.push_back(std::move(a));
    const auto stamp = detail::file_stamp(media_arg(path));
    RunResult probed;
    if (auto here = detail::probe_document_here(path))
        probed.out = std::move(*here);
    else
        probed = run(cmd, 120);
    Reading reading = read_probe_parts(path.string(), probed);
    if (stamp && detail::file_stamp(media_arg(path)) == stamp) detail::keep_comment(*stamp, reading.comment);
    if (reading.probe.field_order.empty() && !is_still(path)) reading.probe.field_order = flagged_field_order(path);
    // Transport streams are what camcorder files joined end to end become.
    const bool joinable = reading.probe.format_name == "mpegts" && !is_still(path);
    if (!reading.check && !joinable && !reading.unstated) return reading.probe;
    // Reading the packets demuxes without decoding: cheap beside the scene
    // pass every video gets, and a four-byte header edit can no longer make
    // one second of footage into hours of shots. The same listing names the
    // key pictures that reads start from.
    std::vector<std::string> list{FFPROBE(), "-v", "error", "-show_entries", detail::kPacketEntries, "-of", "csv=p=0"};
    for (auto& a : probe_input_args(path)) list.push_back(std::move(a));
    // Kept for the reads only when the file is still the one listed.
    auto keep_keys = [&](std::optional<detail::KeyPackets> keys) {
        if (stamp && detail::file_stamp(media_arg(path)) == stamp)
            detail::keep_key_packets(path, *stamp, std::move(keys));
    };
    std::vector<detail::Packet> listed;
    try {
        listed = detail::parse_packets(run(list, 600).out);
    } catch (const ToolRunError&) {
        keep_keys(std::nullopt);
        return reading.probe;  // no listing (a huge file past the time-out): the header's length stands
    }
    const std::vector<TimedPacket> packets = timed_packets(listed, reading);
    std::size_t first_recording = packets.size();
    Probe& p = reading.probe;
    if (reading.check) {
        if (const auto held = detail::packet_span(packets, reading.video_index, reading.start_time)) {
            // Sound may run on past the pictures; what no stream reaches is lost.
            const auto all = detail::packet_span(packets, std::nullopt, reading.start_time);
            const double reach = std::max(*held, all.value_or(0.0));
            const double stated = length_from_origin(reading.container, reading.container_first, reach);
            p.duration = num::round_to(std::min(stated, *held), 3);
            if (stated > reach + kLostSlack) p.stated_duration = num::round_to(stated, 3);
        }
    }
    if (reading.unstated) measure_unstated(path, packets, reading.video_index, p);
    if (joinable) first_recording = read_recordings(packets, reading, p);
    keep_keys(detail::key_packets_of(listed, reading.video_index, first_recording));
    return p;
}

std::vector<std::string> source_input(const fs::path& path, const Probe& probe) {
    if (!probe.joined_bytes) return input_args(path);
    // The subfile protocol reads the first recording's bytes as a file of
    // their own: no seek can land in the second one, no read runs into it.
    return {"-i", "subfile,,start,0,end," + std::to_string(*probe.joined_bytes) + ",,:" + media_arg(path)};
}

namespace {

// "另一段录像 8.0s", or "另外 2 段录像共 14.0s" with each one's seconds ("8.0s、6.0s").
std::pair<std::string, std::string> later_text(const Probe& probe) {
    const auto& later = probe.later_recordings;
    double total = 0.0;
    std::vector<std::string> each;
    for (double s : later) {
        total += s;
        each.push_back(num::fixed(s, 1) + "s");
    }
    if (later.size() <= 1) return {"另一段录像" + (later.empty() ? "" : " " + num::fixed(total, 1) + "s"), ""};
    return {"另外 " + std::to_string(later.size()) + " 段录像共 " + num::fixed(total, 1) + "s", text::join(each, "、")};
}

}  // namespace

std::string joined_note(const std::string& label, const Probe& probe) {
    if (!probe.joined_bytes) return "";
    const auto [later, each] = later_text(probe);
    return label + " 在 " + num::fixed(probe.duration, 1) + "s 后接着" + later + "（" +
           (each.empty() ? "" : each + "；") +
           (probe.times_restart ? std::string("时间码从头开始")
                                : "时间码跳了 " + num::fixed(probe.time_jump, 1) + "s") +
           "），" + (each.empty() ? "那段" : "都") + "没有用上（要用请放相机里原来的分段文件）";
}

std::string joined_entry(const std::string& label, const Probe& probe) {
    if (!probe.joined_bytes) return "";
    const auto [later, each] = later_text(probe);
    return label + "（" + num::fixed(probe.duration, 1) + "s 后接着" + later + (each.empty() ? "" : "：" + each) +
           "，没有用上）";
}

std::string gap_note(const std::string& label, const Probe& probe) {
    if (probe.gaps.empty()) return "";
    std::vector<std::string> each;
    double lost = 0.0;
    for (const auto& [a, b] : probe.gaps) {
        each.push_back(num::fixed(a, 1) + "–" + num::fixed(b, 1) + "s");
        lost += b - a;
    }
    return label + " 录像中间丢了 " + num::fixed(lost, 1) + "s 画面（" + text::join(each, "、") +
           "），丢的那段判废，前后照常用";
}

std::optional<double> video_duration(const fs::path& path) {
    if (not_a_file(path)) return std::nullopt;
    std::vector<std::string> cmd{FFPROBE(),         "-v",  "error",  "-select_streams", "v:0", "-show_entries",
                                 "stream=duration", "-of", "csv=p=0"};
    for (auto& a : probe_input_args(path)) cmd.push_back(std::move(a));
    return read_duration_output(run(cmd, 120).out);
}

std::optional<long long> video_frames(const fs::path& path) {
    if (not_a_file(path)) return std::nullopt;
    // Packets, not decoded frames: one packet per picture in the files the
    // renderer writes, and the count costs no decoding.
    if (auto here = detail::packets_here(path)) return here;
    std::vector<std::string> cmd{FFPROBE(),       "-v",
                                 "error",         "-select_streams",
                                 "v:0",           "-count_packets",
                                 "-show_entries", "stream=nb_read_packets",
                                 "-of",           "csv=p=0"};
    for (auto& a : probe_input_args(path)) cmd.push_back(std::move(a));
    const std::string out = run(cmd, 120).out;
    const auto first = out.substr(0, out.find_first_of("\r\n,"));
    if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    try {
        return std::stoll(first);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<double> pictures_end(const fs::path& path) {
    if (not_a_file(path)) return std::nullopt;
    std::vector<std::string> cmd{
        FFPROBE(), "-v",     "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,duration_time",
        "-of",     "csv=p=0"};
    for (auto& a : probe_input_args(path)) cmd.push_back(std::move(a));
    RunResult listed;
    try {
        listed = run(cmd, 600);
    } catch (const ToolRunError&) {
        return std::nullopt;  // no listing (past the time-out): nothing to say
    }
    // The listing stops where the bytes do; what it lists is what is there.
    std::optional<double> first, end;
    for (const auto& line : text::splitlines(listed.out)) {
        const auto comma = line.find(',');
        const auto at = num::parse_float(line.substr(0, comma));
        if (!at || !std::isfinite(*at)) continue;
        const auto lasts = comma == std::string::npos ? std::nullopt : num::parse_float(line.substr(comma + 1));
        first = std::min(first.value_or(*at), *at);
        end = std::max(end.value_or(*at), *at + (lasts && std::isfinite(*lasts) ? *lasts : 0.0));
    }
    if (!first) return std::nullopt;
    return *end - *first;
}

std::optional<double> audio_duration(const fs::path& src) {
    if (not_a_file(src)) return std::nullopt;
    std::vector<std::string> cmd{FFPROBE(), "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0"};
    for (auto& a : probe_input_args(src)) cmd.push_back(std::move(a));
    return read_duration_output(run(cmd, 60).out);
}

}  // namespace plinvar::ffmpeg
