#pragma once
// The renderer: one normalised H.264 segment per clip (reframed, stabilised,
// sped up or slowed down, graded), crossfade joins, the final sound mix and
// the final composite with overlays, graphics and subtitles.
//
// Every intermediate file lives in the render work folder. Segment and
// stabilisation files are named by a hash of everything that makes them, so a
// changed clip never reuses a stale file, and every ffmpeg step writes to a
// temporary name and is accepted only on exit status 0 and a good file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/say.hpp"
#include "media/ffmpeg_measure_along.hpp"
#include "model/models_edl.hpp"
#include "model/models_variant.hpp"

namespace plinvar::render {

namespace fs = std::filesystem;
using models::Clip;
using models::EDL;

// ---- constants ----

inline constexpr int BLUR_RADIUS = 40;  // pixels of the blurred background behind a contained picture
// The background is blurred on a copy this many times smaller: the whole
// picture stays within SSIM 0.999 of a full-size blur at a fraction of its cost.
inline constexpr int BLUR_REDUCTION = 4;
// A still that a fill would crop by more than this share is shown whole.
inline constexpr double STILL_CONTAIN_LOSS = 0.55;
inline constexpr double DOC_CAPTION_BAND = 0.2;   // share of the height a document leaves free for captions
inline constexpr double KEN_BURNS_RATE = 0.0009;  // zoom added per picture of a still
inline constexpr double KEN_BURNS_MAX = 1.12;     // and the farthest it goes
struct KenMove {
    std::string_view id;
    std::string_view label;
};
inline constexpr std::array<KenMove, 6> KEN_MOVES{{
    {"in_center", "推近·居中"},
    {"out_center", "拉远·居中"},
    {"in_left", "推近·左移"},
    {"in_right", "推近·右移"},
    {"in_up", "推近·上移"},
    {"in_down", "推近·下移"},
}};
inline constexpr double TARGET_LUFS = -14.0;     // loudness of the finished mix
inline constexpr double VO_TARGET_LUFS = -16.0;  // of the voice before it is mixed
inline constexpr int MIN_XFADE_FRAMES = 2;       // a shorter blend is lengthened to this
inline const std::set<std::string> STILL_OVERLAY_EXT{".jpeg", ".jpg", ".png", ".webp", ".bmp"};
inline constexpr double CENSOR_PAD = 0.45;  // a blurred box grows by this share of its size on each side

// Free room a render needs per second of video at 1080x1920 (scaled by the
// picture's area), and a floor: a 28 s video took 86 MB of segments and mixes
// in its work folder and 20 MB in its output folder.
inline constexpr double WORK_MB_PER_SECOND = 4.0, OUTPUT_MB_PER_SECOND = 1.0, ROOM_FLOOR_MB = 16.0;

// The calls' own figures in seconds (proc::Options::timeout): a step is ended
// when it stands still for this long, or runs far past it.
inline constexpr double CLIP_TIMEOUT = 900;
inline constexpr double STILL_TIMEOUT = 600;
inline constexpr double STAB_TIMEOUT = 600;
inline constexpr double COMPOSITE_TIMEOUT = 1800;

// How every failure of the final composite begins.
inline constexpr std::string_view COMPOSITE_FAILED = "合成失败：";
inline constexpr double MIX_TIMEOUT = 900;

// ---- text forms ----

// A file path as the value of a filter option inside a filter graph (a "-vf"
// or "-filter_complex" argument): quoted for the option level, then escaped
// for the graph level, so quotes, ':', ',', ';', '[', ']', '\' and blanks in
// folder names stay part of the path.
std::string filter_path(const fs::path& path);
// Shortest round-trip decimal, always with a fraction ("2.0", "0.0009").
std::string real(double x);
// Fixed notation with three decimals.
std::string sec(double x);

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

// ---- segments ----

// Video encoder arguments of the segments.
std::vector<std::string> intermediate_video_args();
// A render's graph takes one picture at a time and its sources' decoders
// wait on the encoder: more threads there only add CPU time (slice threads
// cost the sharpening 2.6 times its one-thread time) and change no picture.
inline constexpr int FILTER_THREADS = 1;
inline constexpr int DECODE_THREADS = 2;
// The render's ffmpeg command up to its inputs: overwriting, logging at
// `level` (quiet by default), with the graph's thread count.
std::vector<std::string> render_command(const std::vector<std::string>& level = {"-v", "error"});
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
// Renders one clip into `out_path` and verifies it (exactly segment_frames
// pictures); a failed file is removed. Where the source file ends before the
// picture the segment needs (a crossfade tail past the file's last frame), the
// last frame is held: the blend is built from the frames there are. More than
// the tail plus a quarter second missing is a failure.
// A stabilised attempt that fails is retried once without stabilisation.
// Throws ffmpeg::FfmpegError "片段 #N 渲染失败：..." (or "静图片段 #N ...").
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
};
// True when a clip of `src` can leave its grade's sharpening to the joined
// pictures, which then come out the same: a moving source whose pictures
// reach the grade as 8-bit 4:2:0, in an output larger than the sharpening's
// matrix on every plane.
bool sharpened_after_join(const fs::path& src, int ow, int oh);
ClipFeed clip_feed(const Clip& clip, const fs::path& src_path, int ow, int oh, int fps, double tail,
                   const std::string& grade_chain);

// ---- media paths named by an EDL ----

// Folders inside which the EDL's media files (voice-over, music, effects,
// overlay assets) must lie.
using MediaRoots = std::vector<fs::path>;
// Nothing for an empty path or one naming no regular file (such items are
// skipped); the absolute, link-resolved path when it lies inside a root;
// throws ffmpeg::FfmpegError for a file outside every root.
std::optional<fs::path> resolve_media(const std::optional<std::string>& path, const MediaRoots& roots);
// "-i file:<abs>" (with "-pattern_type none" where a picture name would read
// as a numbered sequence).
std::vector<std::string> media_input(const fs::path& abs);

// ---- crossfade join ----

double min_xfade_seconds(int fps);

// The join graph over segments of the measured lengths: inputs 0..n-1 are
// the segments; `video` and `audio` name the final pads ("" audio: none).
// Without `picture` it joins the sound alone (`carry_sound` then must hold).
struct JoinGraph {
    std::vector<std::string> filters;
    std::string video;
    std::string audio;
    long long frames = 0;  // pictures of the joined video
};
JoinGraph join_graph(const EDL& edl, const std::vector<double>& seg_lens, int fps, bool carry_sound,
                     bool picture = true);
// True when a clip after the first comes in by a transition that is not a cut
// and lasts longer than 0: the segment before it carries a tail.
bool has_blend(const EDL& edl);
// The segments' own sound joined as the picture is (blended clips crossfaded,
// tails cut where a clip comes in by a cut) in `work`/joined_sound.wav;
// `seg_lens` are the segments' checked lengths in seconds.
// Throws ffmpeg::FfmpegError when no file came out.
fs::path join_sound(const EDL& edl, const std::vector<fs::path>& segments, const std::vector<double>& seg_lens,
                    const fs::path& work, int fps);

// ---- sound, overlays, composite ----

// The graphics of one render: filters over the picture, and the caption
// indexes they replace.
struct Graphics {
    std::vector<std::string> filters;
    std::set<int> suppress;
    // The family the captions name: the one the graphics draw in, so a line
    // of either shows Chinese and Latin in one face at one size.
    std::string caption_font = "Arial";
};

// Input arguments and filter steps of one ffmpeg run.
struct Graph {
    std::vector<std::string> inputs;
    std::vector<std::string> filters;
    std::string graph() const;  // the steps joined by ";"
};

// Input arguments of the picture's own sound: the concat list's sound, or
// silence of `seconds` (clips whose own sound is not used).
std::vector<std::string> concat_sound(const fs::path& concat_txt);
std::vector<std::string> silence(double seconds);

// The mix graph: input 0 the picture's own sound (the concat list, or the
// given input), then voice lines, music and effects whose files exist; its
// output pad is "[aout]".
Graph audio_graph(const EDL& edl, const fs::path& concat_txt, const MediaRoots& roots);
Graph audio_graph(const EDL& edl, const std::vector<std::string>& own_sound, const MediaRoots& roots);

// The whole sound track of the cut in `work`/audio.wav: the picture's own
// sound (input 0), loudness-normalised voice lines, looped and ducked music
// and the effects, at TARGET_LUFS and exactly the EDL's length.
fs::path build_audio(const EDL& edl, const fs::path& concat_txt, const fs::path& work, const MediaRoots& roots);
fs::path build_audio(const EDL& edl, const std::vector<std::string>& own_sound, const fs::path& work,
                     const MediaRoots& roots);

// Overlay position expressions for an anchor name.
std::pair<std::string, std::string> anchor_xy(std::string_view anchor, int ow, int oh);
// Box blur radius for a censor patch: at most 25, at most a quarter of the
// smaller side, at least 1 (luma and chroma planes both hold it).
int censor_blur_radius(int cw, int ch);

// The picture chain the composite builds: steps read "[vlabel]" and write "[v<idx>]".
struct Chain {
    std::vector<std::string> filters;
    std::string vlabel = "0:v";
    int idx = 1;
    std::vector<std::string> inputs;
    int add_input(const std::vector<std::string>& args);  // returns the input index
};
// Appends censor patches and assets of the EDL's overlays to the chain.
void overlay_step(const EDL& edl, int ow, int oh, int fps, Chain& chain, const MediaRoots& roots);

// The concat list text; each entry may carry an out-point (seconds; <= 0: none).
// Throws ffmpeg::FfmpegError for a path holding a line break.
std::string concat_list(const std::vector<fs::path>& segments, const std::vector<double>& outpoints = {});

// Builds, encodes and verifies the finished video; returns out_path.
// `outpoints` trims segments that carry a crossfade tail when they are
// concatenated without the blend. With `join_lengths` (the segments' checked
// lengths in seconds, one per segment) the segments are joined by the join
// graph (crossfades) inside the same run, so the picture is encoded once.
// `audio` is a sound track already mixed (build_audio); without it the track
// is mixed here from the concat list's sound. With `measure` the run also
// measures the finished picture and sound into it (see RenderOptions).
fs::path compose_final(const EDL& edl, const std::vector<fs::path>& segments, const fs::path& work,
                       const fs::path& out_path, int ow, int oh, int fps, const Graphics& gfx, const MediaRoots& roots,
                       const std::vector<double>& outpoints = {}, const std::vector<double>& join_lengths = {},
                       const std::optional<fs::path>& audio = std::nullopt,
                       std::optional<ffmpeg::MeasuredAlong>* measure = nullptr);
// The same with hard cuts from the clips' sources (clip_feed, one per clip
// in play order, each without a tail) and a mixed track. When a feed leaves
// its sharpening to the joined pictures, a first run joins them, they are
// sharpened here and a second run finishes the video.
fs::path compose_fed(const EDL& edl, const std::vector<ClipFeed>& feeds, const fs::path& work, const fs::path& out_path,
                     int ow, int oh, int fps, const Graphics& gfx, const MediaRoots& roots, const fs::path& audio,
                     std::optional<ffmpeg::MeasuredAlong>* measure = nullptr);

// ---- captions: line breaking and the subtitle document ----

// Characters after which a caption line may break.
inline constexpr std::u32string_view BREAK_AFTER = U"，。！？；：、,.!?;: ";
// The shortest time (seconds) one chunk of a caption should stay on screen.
inline constexpr double CAPTION_MIN_ON_SCREEN = 1.6;

struct CaptionStyle {
    std::string_view name;
    double scale;  // font size as a fraction of the frame's shorter side
    int pop;       // start size of the pop-in, percent
    int fade_in;   // milliseconds
};
inline constexpr CaptionStyle CAPTION_STYLES[] = {
    {"big_center_low", 0.062, 88, 90},
    {"clean_bottom", 0.045, 95, 140},
};
inline constexpr std::string_view DEFAULT_CAPTION_STYLE = "clean_bottom";

// Width in screen cells: CJK ideographs, CJK punctuation, full-width forms,
// kana and Hangul syllables count 2, everything else 1.
double display_width(std::string_view text);
// Breaks a caption into screens ("chunks") of at most max_lines lines joined
// by "\N", each line at most max_chars cells (punctuation may overhang).
// Never empty; a blank text gives {""}.
std::vector<std::string> split_caption(std::string_view text, int max_chars, int max_lines = 2);
// The caption's time shared among its chunks by width, each at least
// CAPTION_MIN_ON_SCREEN when the span allows; the shares add up to span.
std::vector<double> share_span(double span, const std::vector<double>& widths);
// "H:MM:SS.cc" (negative times give 0:00:00.00).
std::string ass_time(double t);
// The burnt-in subtitle document (ASS) of the EDL's captions at ow x oh;
// captions whose index is in `suppress` are left out. Caption text is shown
// literally: it can never add override tags or events. The styles name `font`.
std::string build_ass(const models::EDL& edl, int ow, int oh, const std::set<int>& suppress = {},
                      const std::string& font = "Arial");

// ---- entry ----

struct RenderOptions {
    // The batch's product profile for the graphics planner; may be absent.
    const models::ProductProfile* profile = nullptr;
    // Folders the EDL's media files may come from, besides the work folder.
    MediaRoots media_roots;
    // Segments rendered at once; 0: about half the cores.
    std::size_t workers = 0;
    // Renders at this size instead of the aspect's (previews, tests).
    std::optional<std::pair<int, int>> size;
    // When set, the final composite also measures the finished video's
    // pictures and sound on the way, so its check need not decode it again;
    // left empty when that measure did not come out whole.
    std::optional<ffmpeg::MeasuredAlong>* measure = nullptr;
};

// Segment workers when none is set: half the hardware threads, at least 1.
std::size_t default_workers();

// Renders the EDL into out_path through the work folder `work_dir`; returns
// out_path. Sources come from `source_map` (label -> absolute path of a file).
fs::path render(EDL& edl, const std::map<std::string, std::string>& source_map, const fs::path& work_dir,
                const fs::path& out_path, const say::Log& log = {}, const RenderOptions& opt = {});

// Helpers shared by the renderer's source files.
namespace detail {
// The blurred-background chain on a w x h frame with the foreground scaled to
// fg_w; the background is blurred `reduce` times smaller where that leaves
// it large enough.
std::string blur_background(long long w, long long h, int radius, long long fg_w, int reduce = 1);
// The foreground scaled to fg_w and cropped to w x h where it covers the
// whole frame exactly; "" where a background would show.
std::string covering_foreground(long long sw, long long sh, long long fg_w, long long w, long long h);
// Absolute path, size and modification time of a file, one per line.
std::string file_identity(const fs::path& p);
// 16 hex digits of the SHA-256 of `what`.
std::string short_hash(const std::string& what);
std::string index3(int index);
// Throws the segment's ffmpeg::FfmpegError when the clip cannot be rendered
// from its source as it stands (clip_fault, or a source that does not probe).
void check_clip(const Clip& clip, const fs::path& src_path);
bool good_file(const fs::path& p, std::uintmax_t min_bytes = 1);
// "" when `p` is a good video of exactly `frames` pictures, else the reason.
std::string check_frames(const fs::path& p, long long frames);
// Runs ffmpeg `cmd` (without its output) into a temporary name beside
// out_path that carries no media suffix (the muxer is named by `format`, so
// no listing of videos shows it), checks the file with `check` and moves it
// onto out_path. An old file under out_path is removed first, so it never
// passes for this run's. Returns the reason of a failure ("" when done; a
// failed exit counts) and the tool's error text; the temporary never
// survives the call.
struct [[nodiscard]] Produced {
    std::string why;
    std::string err;
    int code = 0;  // the tool's exit status (RunResult::code)
};
// `out` hears the tool's standard output when given; `in_fd`, when not -1,
// is its standard input (the caller's pipe, which the caller closes).
Produced produce(std::vector<std::string> cmd, const fs::path& out_path, const char* format, double timeout,
                 const std::function<std::string(const fs::path&)>& check,
                 const std::function<void(std::string_view)>& out = {}, int in_fd = -1);
void remove_quietly(const fs::path& p);
bool blank(std::string_view s);
// The last n characters (code points) of a UTF-8 text.
std::string tail_text(const std::string& s, std::size_t n);
}  // namespace detail

}  // namespace plinvar::render
