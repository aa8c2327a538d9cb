#pragma once
// One normalised segment per clip, and the clip read straight into the
// composite instead.
#include <string>
#include <vector>

#include "media/ffmpeg_error.hpp"
#include "render/render_base.hpp"

namespace plinvar::render {

// ---- segments ----

// Video encoder arguments of the segments.
std::vector<std::string> intermediate_video_args();
// A render's graph takes one picture at a time and its sources' decoders
// wait on the encoder: more threads there only add CPU time (slice threads
// cost the sharpening 2.6 times its one-thread time) and change no picture.
inline constexpr int FILTER_THREADS = 1;
inline constexpr int DECODE_THREADS = 2;
// The render's ffmpeg command up to its inputs: overwriting, quiet but for
// errors, with the graph's thread count.
std::vector<std::string> render_command();
// An input's arguments with its decoder's thread count in front.
std::vector<std::string> decoded(const std::vector<std::string>& input, int threads = DECODE_THREADS);

// Whole frames at fps in `seconds` (rounded to the nearest frame).
long long frames_in(double seconds, int fps);
// Pictures a clip's segment must hold: the frames its timeline span covers
// (from the frame its start falls on to the frame its end falls on, so
// neighbouring clips share no frame and leave none out) plus the tail's
// frames; 0.4 s at least for a still.
long long segment_frames(const Clip& clip, const fs::path& src_path, double tail, int fps);
// The same in seconds: segment_frames / fps.
double segment_length(const Clip& clip, const fs::path& src_path, double tail, int fps);
// "seg_NNN_<hash>.mp4": the hash covers the source (absolute path, size,
// modification time) and every setting that shapes the segment.
std::string segment_name(const Clip& clip, const fs::path& src_path, int ow, int oh, int fps, double tail,
                         const std::string& grade_chain);
// A clip that cannot be rendered: the message names it, `clip` is its index
// in the EDL, so a caller can leave that clip out.
struct ClipFailed : ffmpeg::FfmpegError {
    ClipFailed(const std::string& msg, int index) : ffmpeg::FfmpegError(msg), clip(index) {}
    int clip;
};

// Renders one clip into `out_path` and verifies it (exactly segment_frames
// pictures); a failed file is removed. Where the source file ends before the
// picture the segment needs (a crossfade tail past the file's last frame), the
// last frame is held: the blend is built from the frames there are. More than
// the tail plus a quarter second missing is a failure.
// A stabilised attempt that fails is retried once without stabilisation.
// Throws ClipFailed "片段 #N 渲染失败：..." (or "静图片段 #N ...").
fs::path render_clip(const Clip& clip, const fs::path& src_path, const fs::path& out_path, int ow, int oh, int fps,
                     double tail = 0.0, const std::string& grade_chain = "", bool no_stab = false);
fs::path render_still(const Clip& clip, const fs::path& src_path, const fs::path& out_path, int ow, int oh, int fps,
                      double tail = 0.0, const std::string& grade_chain = "");

// A clip read straight into the composite instead of from its segment: the
// input arguments and the picture chain its segment is made with, ending on
// the segment's time base and colour tags, so the composite sees the same
// frames without the segment's encode and decode. Not for stabilised clips.
struct ClipFeed {
    std::vector<std::string> input;  // the read's options and "-i", without the decoder's threads
    std::string chain;
    long long frames = 0;  // the pictures the chain gives when the source has them all
    // The grade's luma sharpening, done on the joined pictures instead of in
    // `chain` (0: none, or in the chain).
    double sharpen = 0.0;
    // The span of moving pictures the input reads (length 0 for a still):
    // later spans of one source may go on from an earlier one's read.
    fs::path source;
    double from = 0.0, length = 0.0;
    // The step in front of `chain` in a run that keeps every input's own
    // times (see ffmpeg::SpanRead).
    std::string kept_times;
};
// True when a clip of `src` can leave its grade's sharpening to the joined
// pictures, which then come out the same: a moving source whose pictures
// reach the grade as 8-bit 4:2:0, in an output larger than the sharpening's
// matrix on every plane.
bool sharpened_after_join(const fs::path& src, int ow, int oh);
ClipFeed clip_feed(const Clip& clip, const fs::path& src_path, int ow, int oh, int fps, double tail,
                   const std::string& grade_chain);

}  // namespace plinvar::render
