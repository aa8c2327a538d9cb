// The picture stream a measuring run pipes to this process: yuv4mpegpipe
// split into pictures.
#include <algorithm>
#include <cstring>

#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_measure_detail.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_span.hpp"

namespace plinvar::ffmpeg::detail {

std::vector<std::string> picture_pipe(const SpanRead& read, const std::string& vf, const char* level) {
    std::vector<std::string> cmd{FFMPEG(), "-nostats", "-v", level};
    for (auto& a : thread_args()) cmd.push_back(std::move(a));
    cmd.insert(cmd.end(), read.input.begin(), read.input.end());
    // The first picture stream, as the prober and the render take it (the
    // tool alone would pick the largest). No flush after each picture: the
    // pipe then gets whole 32 KB blocks, fewer writes and wake-ups per picture.
    cmd.insert(cmd.end(), {"-map", "0:v:0", "-an", "-vf", vf.empty() ? "null" : vf, "-fps_mode", "passthrough",
                           "-flush_packets", "0", "-f", "yuv4mpegpipe", "pipe:1"});
    return cmd;
}

std::optional<std::vector<long long>> damaged_alone(const SpanRead& read, double timeout) {
    std::vector<std::string> cmd{FFMPEG(), "-nostats", "-v", "info", "-threads", "1"};
    cmd.insert(cmd.end(), read.input.begin(), read.input.end());
    cmd.insert(cmd.end(), {"-map", "0:v:0", "-an", "-vf", chain({read.video, kPictureTimes}), "-f", "null", "-"});
    const RunResult r = run(cmd, timeout);
    if (r.code != 0) return std::nullopt;
    return flagged_pictures(r.err);
}

void Y4mFrames::feed(std::string_view chunk) {
    while (!chunk.empty()) {
        if (want_ > 0) {
            const size_t take = std::min(want_, chunk.size());
            char* at = frame_.data() + (frame_bytes_ - want_);
            // Bytes read into space() are in place already.
            if (chunk.data() != at) std::memcpy(at, chunk.data(), take);
            chunk.remove_prefix(take);
            took_picture_bytes(take);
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
            // A buffer handed back by the receiver has the size already.
            frame_.resize(frame_bytes_);
            want_ = frame_bytes_;
        } else {
            throw FfmpegError("读不懂的画面数据流");
        }
        line_.clear();
    }
}

void Y4mFrames::took_picture_bytes(size_t n) {
    want_ -= n;
    if (want_ > 0) return;
    if (whole_)
        whole_(frame_, width_, height_, chroma_w_, chroma_h_);
    else
        sink_(reinterpret_cast<const std::uint8_t*>(frame_.data()), width_, height_);
}

std::span<char> Y4mFrames::space() {
    if (want_ > 0) return {frame_.data() + (frame_bytes_ - want_), want_};
    // A header is short: what follows it in this read is copied on.
    return head_;
}

RunResult Y4mFrames::run(const std::vector<std::string>& cmd, double timeout) {
    return run_streaming(
        cmd, [this](std::string_view chunk) { feed(chunk); }, [this] { return space(); }, timeout);
}

void Y4mFrames::read_stream_header(const std::string& line) {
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
    if (layout == "mono")
        chroma_w_ = chroma_h_ = 0;
    else if (layout.rfind("420", 0) == 0)
        chroma_w_ = cw2, chroma_h_ = ch2;
    else if (layout == "422")
        chroma_w_ = cw2, chroma_h_ = height_;
    else if (layout == "444")
        chroma_w_ = width_, chroma_h_ = height_;
    else if (layout == "411")
        chroma_w_ = (width_ + 3) / 4, chroma_h_ = height_;
    else
        throw FfmpegError("读不懂的画面数据流：" + layout);
    const auto size = [](int w, int h) { return static_cast<size_t>(w) * static_cast<size_t>(h); };
    frame_bytes_ = size(width_, height_) + 2 * size(chroma_w_, chroma_h_);
}

}  // namespace plinvar::ffmpeg::detail
