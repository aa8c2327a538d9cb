#pragma once
// How a source's pictures are framed, sped and steadied for a segment.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "render/render_base.hpp"

namespace plinvar::render {

// ---- framing (pure) ----

// Maps a sw x sh source frame onto ow x oh: focus crop, black bars or a
// blurred background, chosen from the clip's reframe settings.
std::string build_reframe_filter(const Clip& clip, int sw, int sh, int ow, int oh);
// The ASPECTS entry an output size belongs to (exact size, else the nearest ratio).
std::string aspect_name(int ow, int oh);
// True when a picture is better shown whole than cropped to the output.
bool wants_whole(int sw, int sh, int ow, int oh);
// The slow zoom-and-pan move of a covered picture; chosen by the clip index.
std::string ken_burns(const Clip& clip, int ow, int oh, int fps);
// A still's framing: `fixed` gives every picture the same result, `moving`
// (the slow move; "" when the still is shown whole) changes with each picture.
struct StillFraming {
    std::string fixed, moving;
};
StillFraming still_framing(const Clip& clip, int ow, int oh, int fps,
                           std::optional<std::pair<int, int>> src_size = std::nullopt);
// Both in one chain.
std::string build_still_filter(const Clip& clip, int ow, int oh, int fps,
                               std::optional<std::pair<int, int>> src_size = std::nullopt);

// ---- speed and stabilisation ----

// atempo elements (each factor within 0.5..2.0) whose product is the speed (> 0).
std::vector<std::string> atempo_chain(double speed);
// Source seconds a clip's segment reads: its length plus the tail at its speed.
double source_span(const Clip& clip, double tail);

// Source seconds read before a clip's in-point: the picture on screen at the
// in-point (the one whose time span holds it) starts up to a frame earlier
// and must be among the pictures read.
inline constexpr double READ_LEAD = 0.5;
// How a clip's segment reads its source: exactly the pictures and sound of
// its stretch, in every container (ffmpeg::read_span), from READ_LEAD before
// the in-point. `args` are the input arguments, `video` and `audio` the
// first steps every chain over the input takes, `lead` the seconds read
// before the in-point, `picture_lead` the in-point's time on the pictures'
// clock. The stabilisation analysis reads the same pictures.
struct SourceRead {
    std::vector<std::string> args;
    std::string video, audio;
    double lead = 0.0;
    double picture_lead = 0.0;
    double from = 0.0, length = 0.0;  // the span read (file times)
    std::string kept_times;           // see ffmpeg::SpanRead
};
SourceRead source_read(const Clip& clip, const fs::path& src_path, double tail);
// The picture chain's steps after the read's own (and the stabiliser's):
// from the picture whose span holds the in-point, at the clip's speed,
// `fps` pictures a second.
std::vector<std::string> picture_steps(const SourceRead& read, double speed, int fps);
// The sound chain's first steps over such a read: from the in-point itself.
std::vector<std::string> sound_steps(const SourceRead& read);

// Why a clip cannot be rendered from its source ("" when it can): an in-point
// before the file's start, an out-point not after the in-point, a negative
// speed, or an out-point more than validate::EPS past `length` (the file's
// length; 0 for a still or when unknown: not tested). The validator's bounds
// rule refuses the same clips, so a cut it passes renders.
std::string clip_fault(const Clip& clip, double length);

// The transform file of a clip: "stab_NNN_<hash>.trf" in `work`, the hash over
// the source (absolute path, size, modification time) and the pictures read.
fs::path stab_file(const Clip& clip, const fs::path& src_path, const fs::path& work, double tail);
// Runs the motion analysis once per transform file and returns
// "vidstabtransform=...,unsharp=5:5:0.6:3:3:0.4", or "" when the clip is not
// stabilised or the analysis gave no usable file.
std::string stabilize_prefix(const Clip& clip, const fs::path& src_path, const fs::path& work, double tail = 0.0);

}  // namespace plinvar::render
