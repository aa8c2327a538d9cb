// The prober's answers for plain MP4/MOV files, read in this process by the
// libraries the tool runs on: each ffprobe run costs a quarter of a CPU-second
// in starting alone, and a batch asks about every file and every video it
// writes. Only what the tool would print for the fields read is made, value
// for value; any other file, and anything unusual, goes to the tool.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/interrupt.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_libav.hpp"
#include "media/ffmpeg_probe.hpp"

namespace plinvar::ffmpeg::detail {

namespace {

using json::Value;

std::atomic<bool> allowed{true};

constexpr double kReadSeconds = 60.0;

// A read that gives up at Ctrl-C or past its time (the tool then answers).
struct Deadline {
    std::chrono::steady_clock::time_point at;
};

int stop_reading(void* opaque) {
    const auto* d = static_cast<const Deadline*>(opaque);
    return stop_on_interrupt(nullptr) || std::chrono::steady_clock::now() > d->at ? 1 : 0;
}

struct Opened {
    const Api& av;
    AVFormatContext* fmt = nullptr;
    Deadline deadline{
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(kReadSeconds))};
    explicit Opened(const Api& a) : av(a) {}
    ~Opened() { av.avformat_close_input(&fmt); }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
};

// Seconds as the prober prints them ("%f"); nothing for an unknown time.
std::optional<std::string> seconds(std::int64_t ts, AVRational tb) {
    if (ts == AV_NOPTS_VALUE) return std::nullopt;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(ts) * av_q2d(tb));
    return std::string(buf);
}

std::string ratio(AVRational q, char sep) { return std::to_string(q.num) + sep + std::to_string(q.den); }

// The tags as printed; false when one is not UTF-8 (left to the tool).
bool put_tags(const Api& av, const AVDictionary* dict, Value& into) {
    Value tags = Value::object();
    const AVDictionaryEntry* e = nullptr;
    while ((e = av.av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) {
        if (!text::is_valid_utf8(e->key) || !text::is_valid_utf8(e->value)) return false;
        tags[e->key] = e->value;
    }
    if (!tags.empty()) into["tags"] = std::move(tags);
    return true;
}

void put_name(Value& into, const char* key, const char* name, bool stated) {
    if (name && stated) into[key] = name;
}

const char* field_order_name(AVFieldOrder order) {
    switch (order) {
        case AV_FIELD_PROGRESSIVE:
            return "progressive";
        case AV_FIELD_TT:
            return "tt";
        case AV_FIELD_BB:
            return "bb";
        case AV_FIELD_TB:
            return "tb";
        case AV_FIELD_BT:
            return "bt";
        default:
            return nullptr;
    }
}

// The picture fields of one stream; false when the turn it states is no number.
bool put_picture(const Api& av, AVFormatContext* fmt, AVStream* st, Value& s) {
    const AVCodecParameters* par = st->codecpar;
    s["width"] = par->width;
    s["height"] = par->height;
    if (const AVRational sar = av.av_guess_sample_aspect_ratio(fmt, st, nullptr); sar.num)
        s["sample_aspect_ratio"] = ratio(sar, ':');
    put_name(s, "pix_fmt", av.av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format)), true);
    put_name(s, "color_range", av.av_color_range_name(par->color_range), par->color_range != AVCOL_RANGE_UNSPECIFIED);
    put_name(s, "color_space", av.av_color_space_name(par->color_space), par->color_space != AVCOL_SPC_UNSPECIFIED);
    put_name(s, "color_transfer", av.av_color_transfer_name(par->color_trc), par->color_trc != AVCOL_TRC_UNSPECIFIED);
    put_name(s, "color_primaries", av.av_color_primaries_name(par->color_primaries),
             par->color_primaries != AVCOL_PRI_UNSPECIFIED);
    put_name(s, "field_order", field_order_name(par->field_order), true);
    std::size_t size = 0;
    const auto* m =
        reinterpret_cast<const std::int32_t*>(av.av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size));
    if (m && size >= 9 * sizeof(std::int32_t)) {
        const double turn = av.av_display_rotation_get(m);
        if (!std::isfinite(turn) || std::fabs(turn) > 1e9) return false;
        // The prober prints the angle as an integer, cut toward zero.
        s["side_data_list"] = Value::array({Value{{"rotation", static_cast<long long>(turn)}}});
    }
    return true;
}

// One stream as the prober prints it (the fields read); false: ask the tool.
bool put_stream(const Api& av, AVFormatContext* fmt, AVStream* st, Value& streams) {
    const AVCodecParameters* par = st->codecpar;
    Value s = Value::object();
    s["index"] = st->index;
    if (const AVCodecDescriptor* cd = av.avcodec_descriptor_get(par->codec_id)) s["codec_name"] = cd->name;
    put_name(s, "codec_type", av.av_get_media_type_string(par->codec_type), true);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && !put_picture(av, fmt, st, s)) return false;
    s["r_frame_rate"] = ratio(st->r_frame_rate, '/');
    s["avg_frame_rate"] = ratio(st->avg_frame_rate, '/');
    s["time_base"] = ratio(st->time_base, '/');
    if (auto t = seconds(st->start_time, st->time_base)) s["start_time"] = *t;
    if (auto t = seconds(st->duration, st->time_base)) s["duration"] = *t;
    if (par->bit_rate > 0) s["bit_rate"] = std::to_string(par->bit_rate);
    if (!put_tags(av, st->metadata, s)) return false;
    streams.push_back(std::move(s));
    return true;
}

}  // namespace

void allow_in_process_probe(bool on) { allowed = on; }

std::optional<std::string> probe_document_here(const fs::path& path) {
    const Api* av = allowed ? libav() : nullptr;
    if (!av) return std::nullopt;
    Opened in(*av);
    if (!open_movie(*av, in.fmt, path, {stop_reading, &in.deadline})) {
        interrupt::check();  // a read cut short by Ctrl-C is no refusal
        return std::nullopt;
    }
    Value streams = Value::array();
    for (unsigned i = 0; i < in.fmt->nb_streams; ++i)
        if (!put_stream(*av, in.fmt, in.fmt->streams[i], streams)) return std::nullopt;
    Value format = Value::object();
    format["format_name"] = in.fmt->iformat->name;
    if (auto t = seconds(in.fmt->start_time, AV_TIME_BASE_Q)) format["start_time"] = *t;
    if (auto t = seconds(in.fmt->duration, AV_TIME_BASE_Q)) format["duration"] = *t;
    if (in.fmt->bit_rate > 0) format["bit_rate"] = std::to_string(in.fmt->bit_rate);
    if (!put_tags(*av, in.fmt->metadata, format)) return std::nullopt;
    return json::to_line(Value{{"streams", std::move(streams)}, {"format", std::move(format)}});
}

namespace {

// Every packet of the first picture stream of a plain MP4/MOV file, demuxed
// without decoding; false when the file is left to the tool or the read
// broke off before the file's end (the tool then reports it).
template <typename Take>
bool each_video_packet(const fs::path& path, Take take) {
    const Api* av = allowed ? libav() : nullptr;
    if (!av) return false;
    Opened in(*av);
    if (!open_movie(*av, in.fmt, path, {stop_reading, &in.deadline})) {
        interrupt::check();
        return false;
    }
    int video = -1;
    for (unsigned i = 0; i < in.fmt->nb_streams && video < 0; ++i)
        if (in.fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = static_cast<int>(i);
    if (video < 0) return false;
    AVPacket* pkt = av->av_packet_alloc();
    if (!pkt) return false;
    int got = 0;
    while ((got = av->av_read_frame(in.fmt, pkt)) >= 0) {
        if (pkt->stream_index == video) take(*pkt);
        av->av_packet_unref(pkt);
    }
    av->av_packet_free(&pkt);
    interrupt::check();
    return got == AVERROR_EOF;
}

}  // namespace

std::optional<long long> packets_here(const fs::path& path) {
    long long count = 0;
    if (!each_video_packet(path, [&](const AVPacket&) { ++count; })) return std::nullopt;
    return count;
}

std::optional<std::vector<std::pair<long long, long long>>> key_packets_here(const fs::path& path) {
    std::vector<std::pair<long long, long long>> keys;
    // As the tool lists them: a packet without its own time at its decode
    // time, one with neither left out.
    const bool read = each_video_packet(path, [&](const AVPacket& p) {
        if (!(p.flags & AV_PKT_FLAG_KEY)) return;
        if (p.pts != AV_NOPTS_VALUE)
            keys.emplace_back(p.pts, p.dts != AV_NOPTS_VALUE ? p.dts : p.pts);
        else if (p.dts != AV_NOPTS_VALUE)
            keys.emplace_back(p.dts, p.dts);
    });
    if (!read) return std::nullopt;
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace plinvar::ffmpeg::detail
