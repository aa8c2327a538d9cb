#pragma once
// What ffprobe says about a media file, cached for the process.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/ffmpeg_run.hpp"

namespace plinvar::ffmpeg {

namespace fs = std::filesystem;

inline constexpr double STILL_DURATION = 3.0;  // seconds a still stands for as a shot

struct Probe {
    std::string path;
    double duration = 0.0;  // from the first picture to the last one's end, 3 decimals; STILL_DURATION for stills
    int width = 0;          // as stored, before rotation and sample aspect
    int height = 0;
    double fps = 0.0;
    int rotation = 0;  // 0..359, sign dropped
    bool has_audio = false;
    std::string codec;
    long long bitrate = 0;
    std::string pix_fmt;  // the decoded picture format, as ffmpeg names it
    // What a decode needs to place pictures on a shot's time line: the
    // picture time base ("1/15360"), the file's time origin as ffprobe prints
    // it (the picture stream's first time, or the container's when that is
    // later or unstated; where neither states one, the first picture's as
    // decoded), the container's own origin (where ffmpeg's input seek counts
    // from), the demuxer ("mpegts", "mov,mp4,..."), the colour
    // range, and the streams of each kind.
    std::string time_base;
    std::string start_time;
    std::string container_start;
    std::string format_name;
    std::string color_range;
    // How the pictures are laid out and coloured, as ffprobe names them:
    // field order ("progressive", "tt", "bb", "tb", "bt"; "" unknown) and the
    // colour transfer, primaries and matrix ("" when untagged).
    // The stream's when it says; else what its first decoded pictures are
    // flagged as (DV states nothing and is bottom field first).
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
    // The seconds of each recording after the first: none of them is used.
    std::vector<double> later_recordings;
    // Stretches of the first recording whose pictures were lost (a dropped
    // stretch, up to the next key picture that decodes whole), in file time:
    // the rest of the recording goes on after each.
    std::vector<std::pair<double, double>> gaps;
    // The shape of one stored pixel on screen (HDV's 1440x1080 is 4:3, DV
    // 16:9's 64:45); 1:1 when unstated or past belief.
    int sar_num = 1, sar_den = 1;
    // Pictures come at their own pace (a screen recording stores a new one
    // only when the screen changes): each is held until the next, and a
    // stretch without a new picture is no loss.
    bool variable_rate = false;

    // The picture as shown: the width stretched by the sample aspect (to an
    // even number), then turned by the rotation.
    std::pair<int, int> display_size() const;
    bool is_portrait() const;  // a square picture counts as portrait
    bool square_pixels() const { return sar_num == sar_den; }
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
// The one line that tells the user a file holds later recordings that are
// not used, with their seconds; "" for a file of one recording.
std::string joined_note(const std::string& label, const Probe& probe);
// The same, short, for the reshoot list.
std::string joined_entry(const std::string& label, const Probe& probe);
// The line that tells the user where pictures were lost inside the
// recording; "" for a file without such gaps.
std::string gap_note(const std::string& label, const Probe& probe);
// First video stream's own duration; nothing when ffprobe prints no number.
std::optional<double> video_duration(const fs::path& path);
// How far the pictures the file really holds reach, in seconds from the
// first one, by a packet listing (no decoding): short of the probe's length
// for a file cut off while copying whose index, written first, still states
// the whole length. Nothing when no picture packet lists.
std::optional<double> pictures_end(const fs::path& path);
// Pictures in the first video stream; nothing when there is none or ffprobe
// prints no count.
std::optional<long long> video_frames(const fs::path& path);
// The container's duration; nothing when ffprobe prints no number.
std::optional<double> audio_duration(const fs::path& src);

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

// What `ffprobe -show_format -show_streams` prints of a plain MP4/MOV file
// (the fields the probe reads), read in this process; nothing when the file
// is left to the tool.
std::optional<std::string> probe_document_here(const fs::path& path);
// The first picture stream's packets of such a file, as the tool counts them.
std::optional<long long> packets_here(const fs::path& path);
// The key packets of that stream, each (time, decode time), ascending, as
// the tool's packet listing gives them.
std::optional<std::vector<std::pair<long long, long long>>> key_packets_here(const fs::path& path);
// Off sends every probe through the tool (tests compare the two roads).
void allow_in_process_probe(bool on);
}  // namespace detail

}  // namespace plinvar::ffmpeg
