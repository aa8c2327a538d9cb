// One clip into one normalised segment: moving pictures and stills.
#include <algorithm>
#include <cmath>

#include "core/console.hpp"
#include "core/env.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/num.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_frames.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_span.hpp"
#include "render/render_detail.hpp"
#include "render/render_framing.hpp"
#include "render/render_segments.hpp"

namespace plinvar::render {

namespace {

constexpr const char* kSilence = "anullsrc=channel_layout=stereo:sample_rate=48000";

double clamped_speed(const Clip& clip) {
    double s = clip.speed == 0 ? 1.0 : clip.speed;
    return std::max(s, 0.001);
}

// "片段 #N（clip.mts，3.00–6.00s）渲染失败：": the clip, its file by the name the
// user knows it by, and its stretch.
std::string failure_head(const char* kind, const Clip& clip, const fs::path& src_path) {
    const std::string name = clip.source_file.empty() ? src_path.filename().string() : clip.source_file;
    return std::string(kind) + " #" + std::to_string(clip.index) + "（" + name + "，" + num::fixed(clip.in_, 2) + "–" +
           num::fixed(clip.out, 2) + "s）渲染失败：";
}

// The failure message: one line of what failed, then the tool's last words
// (which the batch keeps for the log file).
[[noreturn]] void fail(const Clip& clip, const std::string& head, const std::string& why, const std::string& err) {
    std::string msg = head + why;
    if (!detail::blank(err)) msg += "\n" + detail::tail_text(err, 600);
    throw ClipFailed(msg, clip.index);
}

// The segment's sound as exactly as long as its picture: what the filters
// give, padded with silence or cut to `samples`.
std::string exact_sound(long long samples) {
    const std::string n = std::to_string(samples);
    return "apad=whole_len=" + n + ",atrim=end_sample=" + n;
}

// Frame times rebuilt from the frame count: an exact constant rate that the
// encoder's rate step neither pads nor thins.
std::string exact_times(int fps) { return "setpts=N/(" + std::to_string(fps) + "*TB)"; }

long long samples_for(long long frames, int fps) {
    return std::llround(static_cast<double>(frames) * 48000.0 / std::max(fps, 1));
}

// A clip's picture from its read to its exact frames, before the frame times.
std::string moving_chain(const Clip& clip, const fs::path& src_path, const ffmpeg::Probe& p, const SourceRead& read,
                         const std::string& pre, int ow, int oh, int fps, double tail, const std::string& grade_chain) {
    const auto [sw, sh] = p.display_size();
    const std::string vf = build_reframe_filter(clip, sw, sh, ow, oh);
    const long long frames = segment_frames(clip, src_path, tail, fps);
    // Missing source picture at the end (a tail past the file's last frame,
    // a stream a little shorter than its container) is filled by holding the
    // last frame; more than the tail and a quarter second is a failure.
    const long long hold = frames_in(std::max(0.0, tail) + ffmpeg::SEG_DURATION_TOL, fps);
    // The frame rate is set first: after the framing graph (split, overlay)
    // it loses the last frame.
    std::vector<std::string> chain{read.video, pre};
    for (auto& step : picture_steps(read, clamped_speed(clip), fps)) chain.push_back(step);
    for (const std::string& step :
         {vf, grade_chain, std::string("setsar=1"), std::string("format=yuv420p"),
          "tpad=stop_mode=clone:stop=" + std::to_string(hold), "trim=end_frame=" + std::to_string(frames)})
        chain.push_back(step);
    std::string vfilter;
    for (const auto& piece : chain)
        if (!piece.empty()) vfilter += (vfilter.empty() ? "" : ",") + piece;
    return vfilter;
}

// A still's picture: its one frame framed, graded, repeated and cut to its
// frames, with the input arguments that read it (without the decoder's
// threads). Everything but the slow move gives each picture the same result,
// so it is worked out once, on the one decoded frame, before the repeat: the
// same pictures as a looped read framed picture by picture, at a fraction of
// the cost.
std::pair<std::vector<std::string>, std::string> still_read(const Clip& clip, const fs::path& src_path, int ow, int oh,
                                                            int fps, double tail, const std::string& grade_chain) {
    const long long frames = segment_frames(clip, src_path, tail, fps);
    std::optional<std::pair<int, int>> size;
    std::string square;
    try {
        const ffmpeg::Probe probed = ffmpeg::probe(src_path);
        size = probed.display_size();
        square = ffmpeg::square_pixels(probed);
    } catch (const std::exception&) {
        size.reset();  // framed without a size
    }
    const StillFraming framing = still_framing(clip, ow, oh, fps, size);
    const std::string finish = ffmpeg::chain({grade_chain, "setsar=1", "format=yuv420p"});
    // One frame more than needed; the trim takes exactly `frames`.
    const std::string repeat = "loop=loop=" + std::to_string(frames) + ":size=1";
    const std::string cut = "trim=end_frame=" + std::to_string(frames);
    const std::string vf = framing.moving.empty()
                               ? ffmpeg::chain({square, framing.fixed, finish, repeat, cut})
                               : ffmpeg::chain({square, framing.fixed, repeat, framing.moving, finish, cut});
    // The one picture is all the read gives: no rate or loop options, which
    // only the image reader knows (a GIF or AVIF/HEIF still is read by
    // another); the frame times are set after the repeat.
    return {ffmpeg::input_args(src_path), vf};
}

}  // namespace

namespace detail {

void check_clip(const Clip& clip, const fs::path& src_path) {
    if (ffmpeg::is_still(src_path)) {
        if (const std::string fault = clip_fault(clip, 0.0); !fault.empty())
            fail(clip, failure_head("静图片段", clip, src_path), fault, "");
        return;
    }
    const std::string head = failure_head("片段", clip, src_path);
    double length = 0.0;
    try {
        length = ffmpeg::probe(src_path).duration;
    } catch (const ffmpeg::UnreadableError& e) {
        // What is wrong with the file in the user's words; the tool's own in the log.
        console::print_file_only("    · " + head + e.what());
        fail(clip, head, ffmpeg::unreadable_words(e.what(), src_path), "");
    } catch (const ffmpeg::FfmpegError& e) {
        fail(clip, head, ffmpeg::user_message(e.what(), src_path), "");
    }
    // The clip's own picture must be in the file; only the tail may be held.
    if (const std::string fault = clip_fault(clip, length); !fault.empty()) fail(clip, head, fault, "");
}

}  // namespace detail

std::vector<std::string> intermediate_video_args() {
    // Segments are decoded once more by the composite and encoded there for
    // good, so the fastest preset at a low CRF: a fraction of the encoding
    // and decoding time, and the finished picture within SSIM 0.99 of one
    // encode. "reference" selects the slower reference settings (for comparisons).
    // Tagged as what the picture front made of every source.
    std::vector<std::string> args{"-c:v", "libx264", "-preset", "ultrafast", "-crf", "12"};
    if (env::trimmed("PLINVAR_INTERMEDIATE_PRESET") == "reference")
        args = {"-c:v", "libx264", "-preset", "medium", "-crf", "18"};
    for (auto& a : ffmpeg::delivery_colour_args()) args.push_back(std::move(a));
    return args;
}

std::vector<std::string> render_command() {
    return {ffmpeg::FFMPEG(), "-y", "-v", "error", "-filter_complex_threads", std::to_string(FILTER_THREADS)};
}

std::vector<std::string> decoded(const std::vector<std::string>& input, int threads) {
    std::vector<std::string> out{"-threads", std::to_string(threads)};
    out.insert(out.end(), input.begin(), input.end());
    return out;
}

long long frames_in(double seconds, int fps) {
    if (!std::isfinite(seconds)) return 0;
    return std::llround(seconds * std::max(fps, 1));
}

long long segment_frames(const Clip& clip, const fs::path& src_path, double tail, int fps) {
    const double start = std::isfinite(clip.timeline_start) ? clip.timeline_start : 0.0;
    long long n = std::max<long long>(1, frames_in(start + clip.timeline_duration(), fps) - frames_in(start, fps));
    n += frames_in(std::max(0.0, tail), fps);
    if (ffmpeg::is_still(src_path)) n = std::max(n, frames_in(0.4, fps));
    return n;
}

double segment_length(const Clip& clip, const fs::path& src_path, double tail, int fps) {
    return static_cast<double>(segment_frames(clip, src_path, tail, fps)) / std::max(fps, 1);
}

std::string segment_name(const Clip& clip, const fs::path& src_path, int ow, int oh, int fps, double tail,
                         const std::string& grade_chain) {
    json::Value key = json::Value::array();
    key.push_back(detail::file_identity(src_path));
    key.push_back(clip.index);
    key.push_back(sec(clip.in_));
    key.push_back(sec(clip.out));
    key.push_back(real(clip.speed));
    key.push_back(models::to_dict(clip.reframe));
    key.push_back(models::to_dict(clip.stabilize));
    key.push_back(models::to_dict(clip.audio));
    key.push_back(grade_chain);
    key.push_back(ow);
    key.push_back(oh);
    key.push_back(fps);
    key.push_back(sec(std::max(0.0, tail)));
    key.push_back(json::Value(intermediate_video_args()));
    key.push_back(segment_frames(clip, src_path, tail, fps));
    // How the pictures are read and picked: a change there makes other segments.
    const SourceRead read = source_read(clip, src_path, tail);
    key.push_back(json::Value(read.args));
    key.push_back(read.video);
    key.push_back(json::Value(picture_steps(read, clamped_speed(clip), fps)));
    key.push_back(json::Value(sound_steps(read)));
    return "seg_" + detail::index3(clip.index) + "_" + detail::short_hash(json::to_line(key)) + ".mp4";
}

fs::path render_clip(const Clip& clip, const fs::path& src_path, const fs::path& out_path, int ow, int oh, int fps,
                     double tail, const std::string& grade_chain, bool no_stab) {
    if (ffmpeg::is_still(src_path)) return render_still(clip, src_path, out_path, ow, oh, fps, tail, grade_chain);

    try {
        detail::check_clip(clip, src_path);
    } catch (const ffmpeg::FfmpegError&) {
        detail::remove_quietly(out_path);  // an old segment never stands for this clip
        throw;
    }
    const std::string head = failure_head("片段", clip, src_path);
    const ffmpeg::Probe p = ffmpeg::probe(src_path);
    const double speed = clamped_speed(clip);
    const bool sped = std::fabs(speed - 1.0) > 0.001;
    const fs::path work = out_path.parent_path();
    const std::string pre = no_stab ? "" : stabilize_prefix(clip, src_path, work, tail);
    const SourceRead read = source_read(clip, src_path, tail);

    const long long frames = segment_frames(clip, src_path, tail, fps);
    const long long samples = samples_for(frames, fps);
    const std::string vfilter =
        moving_chain(clip, src_path, p, read, pre, ow, oh, fps, tail, grade_chain) + "," + exact_times(fps);

    std::vector<std::string> cmd = render_command();
    for (const auto& a : decoded(read.args)) cmd.push_back(a);
    if (clip.audio.use_source && p.has_audio) {
        std::vector<std::string> af = sound_steps(read);
        if (sped)
            for (auto& a : atempo_chain(speed)) af.push_back(a);
        if (std::fabs(clip.audio.gain_db) > 0.01) af.push_back("volume=" + real(clip.audio.gain_db) + "dB");
        af.push_back("aresample=48000");
        af.push_back(exact_sound(samples));
        std::string afilter;
        for (const auto& a : af) afilter += (afilter.empty() ? "" : ",") + a;
        // Only the first audio stream: one stereo track whatever the source holds.
        cmd.insert(cmd.end(), {"-filter_complex", "[0:v]" + vfilter + "[v]", "-map", "[v]", "-map", "0:a:0", "-af",
                               afilter, "-c:a", "aac", "-b:a", "128k", "-ac", "2"});
    } else {
        cmd.insert(cmd.end(), {"-f", "lavfi", "-i", kSilence, "-filter_complex",
                               "[0:v]" + vfilter + "[v];[1:a]" + exact_sound(samples) + "[a]", "-map", "[v]", "-map",
                               "[a]", "-c:a", "aac", "-b:a", "128k"});
    }
    for (auto& a : intermediate_video_args()) cmd.push_back(a);
    cmd.insert(cmd.end(), {"-fps_mode", "passthrough", "-r", std::to_string(fps), "-video_track_timescale", "90000"});

    auto [why, err, code] = detail::produce(cmd, out_path, "mp4", CLIP_TIMEOUT,
                                            [frames](const fs::path& f) { return detail::check_frames(f, frames); });
    if (why.empty()) return out_path;
    if (!pre.empty()) {
        // The analysis may be what broke the render: forget it and go without.
        // Only this clip's own file: another clip may be using its own now.
        fs::remove(stab_file(clip, src_path, work, tail));
        return render_clip(clip, src_path, out_path, ow, oh, fps, tail, grade_chain, true);
    }
    fail(clip, head, why, err);
}

fs::path render_still(const Clip& clip, const fs::path& src_path, const fs::path& out_path, int ow, int oh, int fps,
                      double tail, const std::string& grade_chain) {
    try {
        detail::check_clip(clip, src_path);
    } catch (const ffmpeg::FfmpegError&) {
        detail::remove_quietly(out_path);
        throw;
    }
    const long long frames = segment_frames(clip, src_path, tail, fps);
    const long long samples = samples_for(frames, fps);
    const std::string fr = std::to_string(fps);
    auto [input, vf] = still_read(clip, src_path, ow, oh, fps, tail, grade_chain);
    std::vector<std::string> cmd = render_command();
    for (auto& a : decoded(input)) cmd.push_back(std::move(a));
    cmd.insert(cmd.end(), {"-f", "lavfi", "-i", kSilence, "-filter_complex",
                           "[0:v]" + vf + "," + exact_times(fps) + "[v];[1:a]" + exact_sound(samples) + "[a]", "-map",
                           "[v]", "-map", "[a]"});
    for (auto& a : intermediate_video_args()) cmd.push_back(a);
    cmd.insert(cmd.end(), {"-c:a", "aac", "-b:a", "128k", "-fps_mode", "passthrough", "-r", fr,
                           "-video_track_timescale", "90000"});
    auto [why, err, code] = detail::produce(cmd, out_path, "mp4", STILL_TIMEOUT,
                                            [frames](const fs::path& f) { return detail::check_frames(f, frames); });
    if (why.empty()) return out_path;
    fail(clip, failure_head("静图片段", clip, src_path), why, err);
}

ClipFeed clip_feed(const Clip& clip, const fs::path& src_path, int ow, int oh, int fps, double tail,
                   const std::string& grade_chain) {
    // What a segment's decoder hands the composite: its time base, frame
    // times and colour tags.
    const std::string as_decoded = "settb=1/90000," + exact_times(fps) +
                                   ",setparams=range=tv:color_primaries=bt709:color_trc=bt709:colorspace=bt709";
    const long long frames = segment_frames(clip, src_path, tail, fps);
    if (ffmpeg::is_still(src_path)) {
        auto [input, vf] = still_read(clip, src_path, ow, oh, fps, tail, grade_chain);
        ClipFeed still;
        still.input = std::move(input);
        still.chain = vf + "," + as_decoded;
        still.frames = frames;
        return still;
    }
    const SourceRead read = source_read(clip, src_path, tail);
    ClipFeed feed;
    feed.input = read.args;
    feed.chain = moving_chain(clip, src_path, ffmpeg::probe(src_path), read, "", ow, oh, fps, tail, grade_chain) + "," +
                 as_decoded;
    feed.frames = frames;
    feed.source = src_path;
    feed.from = read.from;
    feed.length = read.length;
    feed.kept_times = read.kept_times;
    return feed;
}

}  // namespace plinvar::render
