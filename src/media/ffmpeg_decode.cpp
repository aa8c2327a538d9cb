// The scan's in-process decode, and the loading of the libraries it shares
// with the in-process probe.
#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/interrupt.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_decode.hpp"
#include "media/ffmpeg_libav.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_run.hpp"

namespace plinvar::ffmpeg::detail {

namespace {

std::atomic<bool> allowed{true};

template <class F>
bool find(void* lib, const char* name, F& fn) {
    fn = lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
    return fn != nullptr;
}

// What one run hears from its decoder (on the decoder's threads too): only
// whether it complained. Which picture a complaint belongs to cannot be told
// from when it is logged, as frame threads log ahead of the pictures handed out.
struct Heard {
    std::atomic<bool> complained{false};
};

void on_log(void* avcl, int level, const char* fmt, va_list vl) {
    // The tool's report is read at its "info" level.
    if (level > AV_LOG_INFO || !avcl) return;
    const AVClass* cls = *static_cast<const AVClass* const*>(avcl);
    if (!cls || std::strcmp(cls->class_name, "AVCodecContext") != 0) return;
    // Frame threads log through copies of the context, which carry its opaque.
    auto* heard = static_cast<Heard*>(static_cast<AVCodecContext*>(avcl)->opaque);
    if (!heard) return;
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, vl);
    if (reports_damage(line)) heard->complained = true;
}

bool turned(const Api& av, const AVStream* st) {
    std::size_t size = 0;
    const auto* m =
        reinterpret_cast<const std::int32_t*>(av.av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size));
    if (!m || size < 9 * sizeof(std::int32_t)) return false;
    static constexpr std::array<std::int32_t, 9> kIdentity{1 << 16, 0, 0, 0, 1 << 16, 0, 0, 0, 1 << 30};
    return std::memcmp(m, kIdentity.data(), sizeof kIdentity) != 0;
}

// The layouts the tool's yuv4mpegpipe carries as decoded: chroma shifts.
std::optional<std::pair<int, int>> plain(int format) {
    switch (format) {
        case AV_PIX_FMT_YUV420P:
            return std::pair{1, 1};
        case AV_PIX_FMT_YUV422P:
            return std::pair{1, 0};
        case AV_PIX_FMT_YUV444P:
            return std::pair{0, 0};
        case AV_PIX_FMT_YUV411P:
            return std::pair{2, 0};
        case AV_PIX_FMT_GRAY8:
            return std::pair{-1, -1};
        default:
            return std::nullopt;
    }
}

struct Input {
    const Api& av;
    AVFormatContext* fmt = nullptr;
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    explicit Input(const Api& a) : av(a) {}
    ~Input() {
        av.av_frame_free(&frame);
        av.av_packet_free(&pkt);
        av.avcodec_free_context(&dec);
        av.avformat_close_input(&fmt);
    }
};

// Opens the file as the tool would read it; nothing when the tool is asked instead.
bool open_input(Input& in, const std::filesystem::path& src, int threads, Heard& heard, int& stream) {
    const Api& av = in.av;
    if (!open_movie(av, in.fmt, src, {stop_on_interrupt, nullptr})) return false;
    // The first picture stream, the one the prober describes and the render
    // takes (not the libraries' pick of the largest).
    stream = -1;
    for (unsigned i = 0; i < in.fmt->nb_streams && stream < 0; ++i)
        if (in.fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) stream = static_cast<int>(i);
    if (stream < 0) return false;
    AVStream* st = in.fmt->streams[stream];
    if (turned(av, st) || st->time_base.num <= 0 || st->time_base.den <= 0) return false;
    // The tool gives every picture the container's pixel aspect when it has
    // one, and its filters refuse a negative one (a garbled box): those
    // pictures are the tool's to judge, as the render reads them through it.
    const AVRational sar = st->sample_aspect_ratio;
    if (sar.num != 0 && sar.den != 0 && (sar.num < 0) != (sar.den < 0)) return false;
    for (unsigned i = 0; i < in.fmt->nb_streams; ++i)
        if (static_cast<int>(i) != stream) in.fmt->streams[i]->discard = AVDISCARD_ALL;
    const AVCodec* codec = av.avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return false;
    in.dec = av.avcodec_alloc_context3(codec);
    if (!in.dec || av.avcodec_parameters_to_context(in.dec, st->codecpar) < 0) return false;
    in.dec->pkt_timebase = st->time_base;
    in.dec->opaque = &heard;
    AVDictionary* dopts = nullptr;
    av.av_dict_set(&dopts, "threads", threads > 0 ? std::to_string(threads).c_str() : "auto", 0);
    const int ready = av.avcodec_open2(in.dec, codec, &dopts);
    av.av_dict_free(&dopts);
    if (ready < 0) return false;
    in.pkt = av.av_packet_alloc();
    in.frame = av.av_frame_alloc();
    return in.pkt && in.frame;
}

// A decoded picture for the sink: the decoder's own buffers, another
// reference to them kept; copied into one buffer (planes back to back, rows
// without padding) only when its rows are laid out unlike the first
// picture's, so every picture of a run has the same strides.
DecodedPicture hand_on(const Api& av, const AVFrame& f, int cw, int ch, std::optional<PlaneSet>& layout) {
    DecodedPicture out;
    out.w = f.width, out.h = f.height, out.cw = cw, out.ch = ch;
    const bool chroma = cw > 0;
    PlaneSet p{f.data[0], chroma ? f.data[1] : nullptr, chroma ? f.data[2] : nullptr, f.linesize[0],
               chroma ? f.linesize[1] : 0};
    if (!layout) layout = p;
    const bool alike = p.ystride == layout->ystride && p.cstride == layout->cstride &&
                       (!chroma || f.linesize[2] == f.linesize[1]) && p.ystride > 0 && p.cstride >= 0;
    if (alike) {
        if (AVFrame* ref = av.av_frame_clone(&f)) {
            out.keep = std::shared_ptr<const void>(ref, [api = &av](const void* held) {
                auto* frame = static_cast<AVFrame*>(const_cast<void*>(held));
                api->av_frame_free(&frame);
            });
            out.planes = p;
            return out;
        }
    }
    const auto area = [](int w, int h) { return static_cast<std::size_t>(w) * static_cast<std::size_t>(h); };
    auto packed = std::make_shared<std::vector<std::uint8_t>>(area(f.width, f.height) + 2 * area(cw, ch));
    std::uint8_t* at = packed->data();
    auto plane = [&](const std::uint8_t* src, int stride, int w, int h) {
        const std::uint8_t* start = at;
        for (int y = 0; y < h; ++y, at += w) std::memcpy(at, src + static_cast<std::ptrdiff_t>(y) * stride, w);
        return start;
    };
    out.planes.y = plane(f.data[0], f.linesize[0], f.width, f.height);
    out.planes.ystride = f.width;
    if (chroma) {
        out.planes.u = plane(f.data[1], f.linesize[1], cw, ch);
        out.planes.v = plane(f.data[2], f.linesize[2], cw, ch);
        out.planes.cstride = cw;
    }
    out.keep = std::move(packed);
    return out;
}

// One file's decode into the sink, each picture with the time the tool gives it.
class Decoding {
public:
    Decoding(const Api& av, const PictureSink& sink) : av_(av), in_(av), sink_(sink) {}

    bool open(const std::filesystem::path& src, int threads) {
        if (!open_input(in_, src, threads, heard_, stream_)) return false;
        tb_ = in_.fmt->streams[stream_]->time_base;
        // The tool starts the file's times at 0.
        if (in_.fmt->start_time != AV_NOPTS_VALUE) shift_ = av_.av_rescale_q(-in_.fmt->start_time, kMicros, tb_);
        return true;
    }

    // Reads the next packet; false at the end of the file.
    bool read() { return av_.av_read_frame(in_.fmt, in_.pkt) >= 0; }
    void done_with_packet() { av_.av_packet_unref(in_.pkt); }

    // Decodes the packet read (the held pictures at the end); false when
    // the run must stop: a picture the tool would have carried otherwise.
    bool decode(bool end) {
        AVPacket* pkt = end ? nullptr : in_.pkt;
        if (pkt) {
            if (pkt->stream_index != stream_) return true;
            if (pkt->dts == AV_NOPTS_VALUE) return false;
            // The tool hands the decoder each time shifted to the file's
            // start and its decode times by way of microseconds.
            if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += shift_;
            pkt->dts = av_.av_rescale_q(av_.av_rescale_q(pkt->dts + shift_, tb_, kMicros), kMicros, tb_);
        }
        av_.avcodec_send_packet(in_.dec, pkt);
        return take();
    }

    // Nothing reached the sink: refused, else failed unless the run went to the end.
    DecodeRun result(bool whole) {
        DecodeRun run;
        if (pts_.empty()) return run;
        run.outcome = whole ? Decoded::done : Decoded::failed;
        run.pts = std::move(pts_);
        run.damaged = std::move(damaged_);
        run.complained = heard_.complained || !run.damaged.empty();
        return run;
    }

private:
    static constexpr AVRational kMicros{1, AV_TIME_BASE};

    bool take() {
        for (;;) {
            const int got = av_.avcodec_receive_frame(in_.dec, in_.frame);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
            // The tool goes on past a picture it could not decode.
            if (got < 0) return !pts_.empty();
            const AVFrame& f = *in_.frame;
            const auto layout = plain(f.format);
            if (pts_.empty()) {
                if (!layout || f.width <= 0 || f.height <= 0 || f.width > 16384 || f.height > 16384) return false;
                width_ = f.width, height_ = f.height, format_ = f.format;
            } else if (f.width != width_ || f.height != height_ || f.format != format_) {
                return false;  // the tool rebuilds its filters there and its times start over
            }
            if (f.best_effort_timestamp == AV_NOPTS_VALUE) return false;
            const std::size_t index = pts_.size();
            if (f.decode_error_flags || (f.flags & AV_FRAME_FLAG_CORRUPT)) damaged_.push_back(index);
            const int cw = layout->first < 0 ? 0 : -((-f.width) >> layout->first);
            const int ch = layout->second < 0 ? 0 : -((-f.height) >> layout->second);
            DecodedPicture picture = hand_on(av_, f, cw, ch, layout_);
            pts_.push_back(f.best_effort_timestamp);
            sink_(std::move(picture));
        }
    }

    const Api& av_;
    Heard heard_;  // before the input: the decoder's threads may still log while it closes
    Input in_;
    const PictureSink& sink_;
    int stream_ = -1;
    AVRational tb_{1, 1};
    long long shift_ = 0;
    std::optional<PlaneSet> layout_;
    int width_ = 0, height_ = 0, format_ = -1;
    std::vector<long long> pts_;
    std::vector<std::size_t> damaged_;
};

}  // namespace

namespace {

// The libraries of the major versions these headers describe, or nothing.
const Api* loaded() {
    static const Api* api = [] {
        static Api a;
        const auto open = [](const char* stem, int major) {
            return ::dlopen((std::string(stem) + ".so." + std::to_string(major)).c_str(), RTLD_NOW | RTLD_LOCAL);
        };
        void* util = open("libavutil", LIBAVUTIL_VERSION_MAJOR);
        void* codec = open("libavcodec", LIBAVCODEC_VERSION_MAJOR);
        void* format = open("libavformat", LIBAVFORMAT_VERSION_MAJOR);
        bool ok = util && codec && format;
#define PLINVAR_AV_FIND(lib, name) ok = ok && find(lib, #name, a.name);
        PLINVAR_AV_FUNCTIONS(PLINVAR_AV_FIND)
#undef PLINVAR_AV_FIND
        if (!ok) return static_cast<const Api*>(nullptr);
        // The decoder's messages reach the run they belong to, the rest are dropped.
        a.av_log_set_callback(on_log);
        return static_cast<const Api*>(&a);
    }();
    return api;
}

// The version "-version" names for one library: the build the tool runs on,
// after the "/" of its line ("libavutil  57. 28.100 / 57. 28.100").
std::optional<unsigned> listed_version(const std::string& listing, std::string_view lib) {
    for (const auto& line : text::splitlines(listing)) {
        const auto words = text::split_ws(line);
        const auto slash = line.find('/');
        if (words.empty() || words[0] != lib || slash == std::string::npos) continue;
        const auto parts = text::split(text::replace_all(line.substr(slash + 1), " ", ""), ".");
        if (parts.size() != 3) return std::nullopt;
        unsigned v[3] = {};
        for (int i = 0; i < 3; ++i) {
            const auto n = num::parse_int(parts[i]);
            if (!n || *n < 0 || *n > 0xffff) return std::nullopt;
            v[i] = static_cast<unsigned>(*n);
        }
        return AV_VERSION_INT(v[0], v[1], v[2]);
    }
    return std::nullopt;
}

}  // namespace

const Api* libav_for(const std::string& exe) {
    const Api* av = loaded();
    if (!av) return nullptr;
    RunResult listed;
    try {
        listed = run({exe, "-version"}, 60);
    } catch (const ToolRunError&) {
        return nullptr;  // the tool's own runs say what is wrong with it
    }
    if (listed.code != 0) return nullptr;
    const bool same = listed_version(listed.out, "libavutil") == av->avutil_version() &&
                      listed_version(listed.out, "libavcodec") == av->avcodec_version() &&
                      listed_version(listed.out, "libavformat") == av->avformat_version();
    return same ? av : nullptr;
}

const Api* libav() {
    static const Api* api = libav_for(FFMPEG());
    return api;
}

int stop_on_interrupt(void*) { return interrupt::requested() ? 1 : 0; }

bool open_movie(const Api& av, AVFormatContext*& fmt, const std::filesystem::path& path, AVIOInterruptCB stop) {
    fmt = av.avformat_alloc_context();
    if (!fmt) return false;
    fmt->interrupt_callback = stop;
    AVDictionary* opts = nullptr;
    av.av_dict_set(&opts, "protocol_whitelist", "file", 0);
    const int opened = av.avformat_open_input(&fmt, ("file:" + media_arg(path)).c_str(), nullptr, &opts);
    av.av_dict_free(&opts);
    if (opened < 0) return false;  // avformat_open_input frees the context
    if (std::strcmp(fmt->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") != 0) return false;
    return av.avformat_find_stream_info(fmt, nullptr) >= 0;
}

void allow_in_process_decode(bool on) { allowed = on; }

namespace {

DecodeRun decode_once(const Api& av, const std::filesystem::path& src, int threads, const PictureSink& sink,
                      double timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    Decoding decoding(av, sink);
    if (!decoding.open(src, threads)) {
        interrupt::check();  // an open cut short by Ctrl-C is no refusal
        return {};
    }
    bool whole = true;
    while (whole && decoding.read()) {
        interrupt::check();
        whole = std::chrono::steady_clock::now() <= deadline && decoding.decode(false);
        decoding.done_with_packet();
    }
    interrupt::check();
    return decoding.result(whole && decoding.decode(true));
}

}  // namespace

DecodeRun decode_in_process(const std::filesystem::path& src, int threads, const PictureSink& sink, double timeout) {
    const Api* av = allowed ? libav() : nullptr;
    if (!av) return {};
    DecodeRun run = decode_once(*av, src, threads, sink, timeout);
    if (run.outcome != Decoded::done || !run.complained || threads == 1) return run;
    // Frame threads drop a picture's error flags when the picture is handed
    // out before its decode has finished: which pictures are damaged is
    // asked again of one thread, which flags every one of them every time.
    const DecodeRun alone = decode_once(
        *av, src, 1, [](DecodedPicture) {}, timeout);
    if (alone.outcome != Decoded::done || alone.pts != run.pts) {
        run.outcome = Decoded::failed;
        return run;
    }
    run.damaged = alone.damaged;
    return run;
}

}  // namespace plinvar::ffmpeg::detail
