#pragma once
// The media tool layer: runs ffmpeg and ffprobe as child processes, probes
// media files, takes sample frames and judges rendered files. Every call is
// synchronous on the caller's thread and may run from several threads at once.
// A call that reads a media file refuses a folder, pipe or device at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/proc.hpp"

namespace plinvar::ffmpeg {

namespace fs = std::filesystem;

// ---- errors ----

// The layer's own error: a short Chinese sentence.
struct FfmpegError : error::Error {
    using error::Error::Error;
    std::string kind() const override { return "FfmpegError"; }
    bool input_fault() const override { return true; }
};

// A file the prober cannot read at all (damaged, no media, cut before its
// index): the message carries the tool's own words, for the log file.
struct UnreadableError : FfmpegError {
    using FfmpegError::FfmpegError;
};

// Failures of the runner itself. They are not FfmpegError and pass through
// the layer's operations unchanged.
using proc::ToolOutputTooLarge;
using proc::ToolRunError;
using proc::ToolStartError;
using proc::ToolTimeout;

// A probe field that should be a number is not one.
struct NumberFormatError : error::Error {
    using error::Error::Error;
    bool input_fault() const override { return true; }
};

// ---- constants ----

inline constexpr double BLUR_SHARP = 4.0;   // blur that counts as fully sharp
inline constexpr double BLUR_SOFT = 11.0;   // blur that counts as fully soft
inline constexpr double STILL_DURATION = 3.0;    // seconds a still stands for as a shot
inline constexpr double SEG_DURATION_TOL = 0.25;  // seconds a rendered clip may differ from its length
using proc::DEFAULT_OUTPUT_CAP;
using proc::DEFAULT_TIMEOUT;
// What one footage file may produce: a longer (or damaged) file is refused.
inline constexpr double MAX_FOOTAGE_SECONDS = 4 * 3600.0;
inline constexpr std::size_t MAX_SHOTS_PER_FILE = 2000;

// Camcorders write transport streams as .mts and .m2ts; broadcast and
// screen recorders as .ts.
inline const std::set<std::string> VIDEO_EXT{".mp4", ".mov", ".m4v", ".avi", ".mkv",
                                             ".webm", ".mts", ".m2ts", ".ts", ".3gp"};
inline const std::set<std::string> IMAGE_EXT{".jpg", ".jpeg", ".jfif", ".png", ".webp", ".bmp",
                                             ".gif", ".tif", ".tiff", ".heic", ".heif", ".avif"};
// Derived, so a suffix added to either list is material at once.
inline const std::set<std::string> MEDIA_EXT = [] {
    std::set<std::string> all = VIDEO_EXT;
    all.insert(IMAGE_EXT.begin(), IMAGE_EXT.end());
    return all;
}();
// Files that are not material, with a hint on how to turn them into pictures.
extern const std::map<std::string, std::string> NEEDS_EXPORT;

// Tool locations, looked up once on first use and fixed for the process.
const std::string& FFMPEG();
const std::string& FFPROBE();

// ---- runner ----

using proc::kUnknownStatus;
using proc::OutputSink;
using proc::RunResult;

// Runs ffmpeg or ffprobe through the one runner (proc::run), which see. The
// exit-status line names the layer's tool: "ffprobe 退出码 N" for the prober,
// "ffmpeg 退出码 N" or "ffmpeg 崩溃（信号 N）" for anything else. While a
// progress hook is set, an ffmpeg run that names its length reports progress.
// A run ends when the tool stands still or passes its ceiling (proc::Limits),
// with the footage seconds taken from the command's "-t" lengths. Throws
// ToolTimeout, ToolStartError or ToolOutputTooLarge, and files::DiskFull when
// a failed tool says the disk is full.
RunResult run(const std::vector<std::string>& cmd, double timeout = DEFAULT_TIMEOUT,
              std::size_t output_cap = DEFAULT_OUTPUT_CAP);

// The same, with standard output handed to `sink` piece by piece as it
// arrives instead of kept (RunResult::out stays empty); what the sink throws
// ends the run, killing the tool.
RunResult run_streaming(const std::vector<std::string>& cmd, const OutputSink& sink,
                        double timeout = DEFAULT_TIMEOUT, std::size_t output_cap = DEFAULT_OUTPUT_CAP);

// ---- progress of long runs ----

// How far one ffmpeg run has got.
struct Progress {
    std::string output;  // the run's last argument: its output file ("-" for none)
    double done = 0.0;   // seconds of output written so far
    double total = 0.0;  // the run's length: the value of its last "-t"
    int percent() const;  // 0..100
};
using ProgressHook = std::function<void(const Progress&)>;

// While a hook is set, every ffmpeg run that names a length ("-t") also writes
// ffmpeg's -progress report to a pipe of its own, and the hook hears each
// report (from the thread that runs the tool). An empty hook turns it off.
void set_progress_hook(ProgressHook hook);

// Sets a hook for one scope and restores the previous one.
class ProgressScope {
public:
    explicit ProgressScope(ProgressHook hook);
    ~ProgressScope();
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    ProgressHook previous_;
};

// How many runs go side by side from this thread's caller: while set, the
// measuring runs made on this thread share the cores out (decoder and filter
// threads) instead of each starting a thread per core, which costs far more
// time in all than it saves.
class ThreadShare {
public:
    explicit ThreadShare(std::size_t side_by_side);
    ~ThreadShare();
    ThreadShare(const ThreadShare&) = delete;
    ThreadShare& operator=(const ThreadShare&) = delete;

private:
    int previous_;
};
// This thread's share of threads per run; 0 while no share is set.
int threads_per_run();
// "-threads N -filter_threads N" for this thread's share, or nothing; put
// before the input.
std::vector<std::string> thread_args();

// Names the file that runs on this thread write under a temporary name, so
// their progress reads as the file it becomes.
class ProgressLabel {
public:
    explicit ProgressLabel(std::string name);
    ~ProgressLabel();
    ProgressLabel(const ProgressLabel&) = delete;
    ProgressLabel& operator=(const ProgressLabel&) = delete;

private:
    std::string previous_;
};

// Reads ffmpeg's -progress stream ("key=value" lines, each report ending with
// "progress=continue" or "progress=end") in pieces as they arrive.
class ProgressReader {
public:
    // The written seconds of every report completed by `chunk`.
    std::vector<double> feed(std::string_view chunk);

private:
    std::string pending_;
    double done_ = 0.0;
};

// Raises FfmpegError "找不到 ffmpeg，请先安装并加入 PATH" when FFMPEG() names
// nothing runnable; then asks it for its filters and encoders and raises
// FfmpegError naming every one of REQUIRED_FEATURES it lacks.
void check_tools();
void check_tool(const std::string& exe);  // the lookup alone, for a given location
void check_tool_features(const std::string& exe);
// The filters and encoders the system uses.
extern const std::vector<std::string> REQUIRED_FEATURES;
// The names missing from `ffmpeg -filters` and `ffmpeg -encoders` listings.
std::vector<std::string> missing_features(const std::string& filters, const std::string& encoders);

// True when the file name's suffix (case-insensitive) is a still-picture one.
bool is_still(const fs::path& path);
// Lower-case suffix with its dot, or "" (a leading or trailing dot is no suffix).
std::string suffix_of(const fs::path& path);

// ---- probe ----

struct Probe {
    std::string path;
    double duration = 0.0;  // seconds from the first picture (file time), 3 decimals; STILL_DURATION for stills
    int width = 0;          // as stored, before rotation
    int height = 0;
    double fps = 0.0;
    int rotation = 0;       // 0..359, sign dropped
    bool has_audio = false;
    std::string codec;
    long long bitrate = 0;
    std::string pix_fmt;  // the decoded picture format, as ffmpeg names it
    // What a decode needs to place pictures on a shot's time line: the
    // picture time base ("1/15360"), the file's time origin as ffprobe prints
    // it (the picture stream's first time, or the container's when that is
    // later or unstated), the container's own origin (where ffmpeg's input
    // seek counts from), the demuxer ("mpegts", "mov,mp4,..."), the colour
    // range, and the streams of each kind.
    std::string time_base;
    std::string start_time;
    std::string container_start;
    std::string format_name;
    std::string color_range;
    // How the pictures are laid out and coloured, as ffprobe names them:
    // field order ("progressive", "tt", "bb", "tb", "bt"; "" unknown) and the
    // colour transfer, primaries and matrix ("" when untagged).
    std::string field_order;
    std::string color_transfer, color_primaries, color_space;
    int video_streams = 0;
    int audio_streams = 0;
    // Where the picture stream says it starts and ends, in file time; nothing
    // when the container does not say (Matroska states no stream length).
    std::optional<double> picture_start, picture_end;
    // A container that states a length its packets do not reach (a file cut
    // off while copying): the length it states; `duration` is what it holds.
    std::optional<double> stated_duration;
    // Camcorder files joined end to end (cat, copy /b): the bytes of the
    // first recording, which `duration` and every span read cover, and how
    // the next one's times go on (a restart, or a jump of so many seconds).
    std::optional<long long> joined_bytes;
    bool times_restart = false;
    double time_jump = 0.0;

    std::pair<int, int> display_size() const;
    bool is_portrait() const;  // a square picture counts as portrait
};

// Throws FfmpegError (nothing read, no video stream), json::ParseError,
// NumberFormatError, or the runner's errors.
// Results are cached for the process, keyed by the absolute path, size and
// modification time (and file identity), so a changed file is probed afresh.
Probe probe(const fs::path& path);
// The same without the cache.
Probe probe_uncached(const fs::path& path);
// Forgets every cached probe.
void clear_probe_cache();
// The reading half of probe(): the runner's result for `path_text`.
Probe read_probe(const std::string& path_text, const RunResult& run_result);
// "-i" and the source as a span read opens it: the file, or for joined
// recordings only the first one's bytes.
std::vector<std::string> source_input(const fs::path& path, const Probe& probe);
// The one line that tells the user a file holds a second recording that is
// not used; "" for a file of one recording.
std::string joined_note(const std::string& label, const Probe& probe);
// First video stream's own duration; nothing when ffprobe prints no number.
std::optional<double> video_duration(const fs::path& path);
// Pictures in the first video stream; nothing when there is none or ffprobe
// prints no count.
std::optional<long long> video_frames(const fs::path& path);
// The container's duration; nothing when ffprobe prints no number.
std::optional<double> audio_duration(const fs::path& src);

// ---- exact reads of a span ----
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
};

// The read of [start, start + length) of src; an infinite length reads to
// the end. The file is probed (cached), and a source whose seek is not exact
// has its key pictures listed once (one ffprobe pass over its packets,
// cached for the process like the probe). A file that cannot be probed gets
// the plain seek, so the tool says what is wrong with it.
SpanRead read_span(const fs::path& src, double start, double length, SpanClock clock = SpanClock::span);
// The filters that make a source's pictures what every later step expects:
// whole pictures (an interlaced source deinterlaced, one picture per frame,
// times kept) in the delivery's colour space (SDR bt709; HLG and PQ
// tone-mapped). "" when the source needs none. The render and every
// measuring run start their picture chains with it, so they see the same
// pictures.
std::string picture_front(const Probe& probe);
// The same for a file (probed, cached); "" for a file that cannot be probed.
std::string picture_front(const fs::path& src);
// read_span whose picture chain ends with the source's picture front: the
// read of every run that looks at the pictures.
SpanRead picture_read(const fs::path& src, double start, double length, SpanClock clock = SpanClock::span);
// The delivery's colour tags for an encoder: bt709, limited range.
std::vector<std::string> delivery_colour_args();
// True when ffmpeg's input seek in a file of this demuxer is exact, for the
// pictures and the sound.
bool seek_is_exact(const Probe& probe);
// Filter chains joined with ",", empty ones left out.
std::string chain(std::initializer_list<std::string> parts);

// ---- frames, verification, proxies ----

// One JPEG per time (`<prefix>_NN.jpg`, NN = position, at least two digits)
// in out_dir, or the single `<prefix>_00.jpg` of a still. Existing non-empty
// files are reused. Returns the non-empty frame files in the order of times.
std::vector<fs::path> extract_frames(const fs::path& src, const std::vector<double>& times,
                                     const fs::path& out_dir, const std::string& prefix,
                                     int width = 512);
// Sample times inside [start, end]: n of them, or 1-4 chosen by the length.
std::vector<double> representative_times(double start, double end,
                                         std::optional<int> n = std::nullopt);
// "" when the rendered file is good, else the Chinese reason.
std::string verify_clip(const fs::path& path, double want_seconds,
                        double tol = SEG_DURATION_TOL);
// A small H.264 preview copy; returns dst. Throws FfmpegError.
fs::path make_proxy(const fs::path& src, const fs::path& dst, int height = 720, int crf = 28);

// ---- run, check, move ----

// Runs a tool that writes `target` by way of a temporary beside it (a name
// with no media suffix, so no listing of footage shows a half-written file):
// `command` builds the run around the temporary's path, `check` judges the
// run and what it wrote ("" when good). Only a file that passes is moved
// onto target; the temporary never outlives the call, even when the run
// throws. `runner` stands in for run() when given.
struct [[nodiscard]] Written {
    std::string why;  // "" once the file is in place
    RunResult result;
};
using Runner = std::function<RunResult(const std::vector<std::string>&, double)>;
Written write_via_temporary(const fs::path& target,
                            const std::function<std::vector<std::string>(const fs::path& temporary)>& command,
                            const std::function<std::string(const RunResult&, const fs::path& temporary)>& check,
                            double timeout, const Runner& runner = {});

// ---- measuring rules ----

// What the measuring runs' filters are told and what the in-process
// measures that stand in for them apply: both are built from this one table.
struct MeasuringRules {
    // blackdetect: a picture is black when at least black_share of its
    // pixels are at or below black_pixel of the limited luma range (37 of
    // 16-235); a black stretch counts from black_seconds on.
    double black_share = 0.98;
    double black_pixel = 0.10;
    double black_seconds = 0.1;
    // freezedetect: frozen while the mean difference over all planes stays
    // within freeze_noise of full scale for at least freeze_seconds.
    double freeze_noise = 0.003;
    double freeze_seconds = 0.5;
    // silencedetect: quieter than silence_db for at least silence_seconds.
    int silence_db = -45;
    double silence_seconds = 0.4;
    // scdet: a cut where the score reaches this fraction (12 on its 0-100 scale).
    double scene_threshold = 0.12;
    // Shot lengths: cuts closer than min_shot seconds merge, takes longer
    // than max_shot seconds are chopped.
    double min_shot = 0.6;
    double max_shot = 12.0;
    // Mean luma (0-255) below which a picture is under-, above which over-exposed.
    double under_luma = 45.0;
    double over_luma = 200.0;
    // Mean luma change from picture to picture that counts as full shake.
    double full_shake = 25.0;
};
inline constexpr MeasuringRules RULES{};

// ---- scene detection and shot splitting ----

using Span = std::pair<double, double>;  // (start, end) seconds

// Cut times (3 decimals, ascending, at least min_len apart) from ffmpeg's
// scene detector; threshold is a fraction (0.12 -> 12.0 on the filter's scale).
std::vector<double> detect_scenes(const fs::path& src, double threshold = RULES.scene_threshold,
                                  double min_len = RULES.min_shot);
// The same run, but a pass that failed (non-zero exit, killed by a signal)
// raises FfmpegError instead of reading as "no cut".
std::vector<double> detect_scenes_checked(const fs::path& src, double threshold = RULES.scene_threshold,
                                          double min_len = RULES.min_shot);
// The detector's run over an exact read; `share` gives it this thread's
// share of the cores (see ThreadShare).
std::vector<std::string> scene_command(const SpanRead& read, double threshold, bool share = true);
// The cut list read from a detector run's error text.
std::vector<double> parse_scene_times(const std::string& err, double min_len = RULES.min_shot);
// Cut times sorted, each once, and each at least min_len after the last one kept.
std::vector<double> merge_cuts(std::vector<double> times, double min_len);
// Spans covering 0..duration between the cuts: slivers under 0.35 s dropped,
// long takes chopped at max_len; never empty. Raises FfmpegError naming the
// file for a duration past MAX_FOOTAGE_SECONDS (or not finite), more than
// MAX_SHOTS_PER_FILE spans, or a max_len that is not positive.
std::vector<Span> split_into_shots(const fs::path& src, double duration, double threshold = RULES.scene_threshold,
                                   double min_len = RULES.min_shot, double max_len = RULES.max_shot);
std::vector<Span> spans_from_cuts(const std::vector<double>& cuts, double duration,
                                  double max_len = RULES.max_shot);
// Raises FfmpegError naming the file when `shots` passes MAX_SHOTS_PER_FILE:
// for a caller that cuts the spans further.
void check_shot_count(const std::string& name, std::size_t shots);

// ---- measurements and loudness ----

// What one measuring run reported; an absent value means no report.
struct Measurements {
    std::optional<double> blur_raw;    // mean blur, 3 decimals
    std::optional<double> sharpness;   // 0..1 from the mean blur
    std::optional<double> y_avg;       // mean luma, 1 decimal
    std::optional<std::string> exposure;  // "over", "under" or "good"
    std::optional<double> shake;       // 0..1; never for a still
    double black_ratio = 0.0;          // fractions of the measured length
    double freeze_ratio = 0.0;
    double silence_ratio = 0.0;
    std::optional<double> rms_db;      // 2 decimals
    std::optional<double> peak_db;
    // Pictures the run measured (one mean luma each).
    std::size_t frames = 0;
    // Where the decoded pictures lie in the span: the first one's time and
    // the last one's, in seconds from the span's start; nothing when the run
    // does not say (a still, a whole-file measure).
    std::optional<double> first_picture, last_picture;
    // Pictures the decoder reported errors in (damaged data it patched over).
    std::size_t damaged = 0;
    // False when no frame was decoded: nothing was measured, the record holds
    // no quality values (silence_ratio 1.0: no usable sound either).
    bool measured = true;

    // The record as a map in its fixed key order, absent keys left out; empty
    // when nothing was measured.
    json::Value to_dict() const;
    static Measurements unmeasured();
};

// (BLUR_SOFT - blur) / (BLUR_SOFT - BLUR_SHARP), clamped to 0..1, 3 decimals.
double sharpness_from_blur(double blur);

// Measures exactly the frames whose times lie in [start, end).
Measurements measure_segment(const fs::path& src, double start, double end);
Measurements measure_still(const fs::path& src);
// Reads a measuring run's error text; dur > 0 is the measured length.
// Throws NumberFormatError for a report value that is not a number.
Measurements parse_measurements(const std::string& err, double dur);
// The sound half of measure_segment on its own: silence and levels of the
// span, nothing of the picture.
Measurements measure_sound(const fs::path& src, double start, double end);
// The same for many spans of a file with one sound stream, a few runs in all.
std::vector<Measurements> measure_sounds(const fs::path& src, const std::vector<Span>& spans);

// ---- one decode of a whole video ----

// Each picture of one whole-file decode, measured as it passes: enough to
// give the scene cuts and every shot's picture measures without decoding
// the file again. Picture times are on the whole-file time line.
struct FrameScan {
    fs::path source;
    bool sound = false;                // the file has sound to measure
    bool one_sound = false;            // in a single stream
    long long tb_num = 1, tb_den = 1;  // the pictures' time base
    long long origin_us = 0;           // the container's time origin
    std::uint64_t luma_pixels = 0;     // one picture's luma samples
    std::uint64_t all_pixels = 0;      // and its samples in all planes
    int black_level = 0;               // the highest value blackdetect calls black
    std::vector<long long> pts;
    std::vector<float> blur;                 // NaN where blurdetect reports none
    std::vector<double> yavg, ydif;          // as signalstats prints them; ydif against the picture before
    // signalstats' SATAVG, of the pictures that can lie in the opening
    // (kOpeningSeconds) only: NaN for the rest.
    std::vector<double> sat;
    // Sums of absolute differences (sad) of the samples of two pictures:
    std::vector<std::uint64_t> luma_sad;     // of the luma, against the picture before
    // of all planes, against each of the kBack pictures before (sad[k][j]: against
    // k-1-j); kAbove where the difference passed sad_cap, twice what still
    // counts as frozen, and was not counted further.
    static constexpr int kBack = 3;
    static constexpr std::uint64_t kAbove = ~std::uint64_t{0};
    std::uint64_t sad_cap = 0;
    std::vector<std::array<std::uint64_t, kBack>> sad;
    std::vector<std::uint64_t> black;        // black pixels
    std::vector<long long> damaged;          // times of pictures the decoder reported errors in
};
// Nothing for a source the per-shot runs would see differently (a picture
// format the filters convert, several picture streams, a time line this
// cannot place, a decode that fails): measure those shot by shot.
// `pieces` > 0 sets how many stretches are decoded side by side (else chosen here).
std::optional<FrameScan> scan_frames(const fs::path& src, const Probe& probe, std::size_t pieces = 0);
// Why scan_frames does not try a source, in a few words for the log; "" when
// it tries.
std::string scan_refusal(const fs::path& src, const Probe& probe);
// The cuts scdet reports over the whole file at `threshold` (0..1), read as
// parse_scene_times reads them.
std::vector<double> scan_scene_cuts(const FrameScan& scan, double threshold, double min_len);
// What measure_segment gives for [start, end): the pictures from the scan,
// the sound from `sound` when given (measure_sound's or measure_sounds'
// record of the span), else by a run of its own. Nothing when the scan
// cannot tell which pictures are frozen (a near-still stretch): measure that
// span itself.
std::optional<Measurements> measure_scanned(const FrameScan& scan, double start, double end,
                                            const Measurements* sound = nullptr);

// The opening of a file that sat_and_luma measures by default.
inline constexpr double kOpeningSeconds = 6.0;
// sat_and_luma's figures of [start, start + dur) from the scan's pictures,
// the same pictures and values its own run reads; nothing when the scan
// lacks a picture's saturation.
std::optional<std::pair<std::optional<double>, std::optional<double>>> scanned_sat_and_luma(
    const FrameScan& scan, double start = 0.0, double dur = kOpeningSeconds);
// sat_and_luma(src) as the last whole-file scan of this version of the file
// found it (scan_frames keeps it); nothing when no scan did.
std::optional<std::pair<std::optional<double>, std::optional<double>>> kept_sat_and_luma(const fs::path& src);

// Integrated loudness (LUFS) of the whole file, or nothing.
std::optional<double> loudness(const fs::path& src);
std::optional<double> parse_loudness(const std::string& err);

// ---- regional sharpness, saturation and frame profile ----

// Sharpness of the sharpest cell of a grid x grid split of the picture.
std::optional<double> sharpest_region_sharpness(const fs::path& src, double start, double end,
                                                int grid = 3);
// (mean saturation, mean luma), 2 decimals each, over [start, start + dur].
std::pair<std::optional<double>, std::optional<double>> sat_and_luma(const fs::path& src,
                                                                     double start = 0.0,
                                                                     double dur = kOpeningSeconds);
std::optional<double> saturation(const fs::path& src, double start = 0.0, double dur = kOpeningSeconds);
// Per frame (luma difference to the previous frame, mean luma).
std::vector<std::pair<double, double>> frame_profile(const fs::path& src, double start,
                                                     double dur);

// ---- media paths on a command line ----
// Every media path handed to ffmpeg or ffprobe goes through these, so a file
// name can never read as an option ("-x.mp4"), a protocol ("concat:a|b") or
// a numbered pattern ("shot%d.png").

// The path as an absolute text (a pinned input's /proc name, see below).
std::string media_arg(const fs::path& path);

// Files that child tools read through descriptors the caller holds open.
// While an object lives, `media_arg` of a registered path gives the
// descriptor's /proc name, so a tool reads exactly the file that was opened
// and checked, whatever the name leads to by then; everything else (kinds by
// suffix, labels, messages) still goes by the path. The caller keeps each
// descriptor open longer than the object.
class PinnedInputs {
public:
    PinnedInputs() = default;
    ~PinnedInputs();
    PinnedInputs(const PinnedInputs&) = delete;
    PinnedInputs& operator=(const PinnedInputs&) = delete;
    // False (nothing registered) when /proc does not show the descriptor.
    bool add(const fs::path& path, int fd);

private:
    std::vector<std::string> paths_, links_;
};
// Whether child tools read `path` through a pinned descriptor.
bool is_pinned(const fs::path& path);
// "-i <abs>", preceded by "-pattern_type none" when ffmpeg's image reader
// would otherwise take the name as a numbered sequence.
std::vector<std::string> input_args(const fs::path& path);
// "<abs>", preceded by "-update 1" when ffmpeg's image writer would otherwise
// expand %d in the name.
std::vector<std::string> output_args(const fs::path& path);

// A tool failure about `file` as one line for the user: the file's paths
// shortened to its own name, the tools' "[demuxer @ 0x...]" tags dropped,
// blank and repeated lines left out, the rest joined by "；".
std::string user_message(std::string_view message, const fs::path& file);

namespace detail {
// What must be unchanged for a result cached about a file to still hold;
// nothing for a file that cannot be read.
struct FileStamp {
    long long size = 0;
    long long mtime_s = 0, mtime_ns = 0;
    long long ctime_s = 0, ctime_ns = 0;
    unsigned long long dev = 0, ino = 0;
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::string& path);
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
// Runs cmd (a tool that takes "-f <format> <output>" as its last arguments)
// writing a temporary file beside target, and moves it onto target only when
// the tool exited 0 and wrote something. Removes stale temporaries first.
bool write_through(std::vector<std::string> cmd, const fs::path& target, const char* format,
                   double timeout);
// Raises FfmpegError "ffmpeg 读不出 <path>: 不是普通文件" for a folder, named
// pipe, device or socket (a pipe would hold the tool until its time-out); a
// missing path is left to the tool.
void refuse_special_file(const fs::path& path);
// True when ffmpeg would read `name` as a numbered-file pattern (%d, %03d...).
bool is_number_pattern(const std::string& name);
// Positions among a run's printed pictures ("] frame:" lines) of those the
// decoder reported errors for: each error line counts against the next
// picture printed after it.
std::vector<std::size_t> damaged_pictures(std::string_view err);
// Short name of an error's kind, as shown in verdicts.
std::string error_kind(const std::exception& e);
// The scene detector's filter text: the fraction on the 0-100 scale, one decimal.
std::string scene_filter(double threshold);
// Every number after `key` in a tool's report text, in order ("lavfi.blur=" ...).
// skip_space allows white space after the key, sign a leading '-'. Throws
// NumberFormatError for a capture that is not a number ("." alone).
std::vector<double> report_values(std::string_view text, std::string_view key,
                                  bool skip_space = false, bool sign = false);
}  // namespace detail

}  // namespace plinvar::ffmpeg
