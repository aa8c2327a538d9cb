#pragma once
// Small media files made at test time with ffmpeg's lavfi sources. Nothing is downloaded or committed.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace plinvar::testing {

namespace fs = std::filesystem;

struct VideoOptions {
    // A lavfi video source with its own options but without size, rate and
    // duration: "testsrc2", "color=c=red", "smptebars", "mandelbrot".
    std::string source = "testsrc2";
    int fps = 25;
    bool audio = true;  // adds a sound track (AAC) from audio_source
    // A lavfi audio source, optionally followed by a filter chain:
    // "sine=frequency=440", "anullsrc=r=48000", "sine=frequency=1000,volume=10".
    std::string audio_source = "sine=frequency=440:sample_rate=48000";
    int rotation = 0;  // display rotation written into the container (mp4/mov)
    std::string vcodec = "libx264";
    std::string vfilter;  // extra filter chain after the source, "" for none
    std::string pix_fmt = "yuv420p";
    std::vector<std::string> encoder_args;  // more output options ("-flags", "+ildct")
};

// Camcorder-style interlaced footage: `source` at twice `fps`, each pair of
// pictures woven into one frame of two fields (top field first), encoded as
// interlaced H.264 and tagged so. With `interlaced` false, its progressive
// twin: the same source at `fps`, the pictures the top fields came from.
fs::path make_interlaced_video(const fs::path& path, double seconds, bool interlaced,
                               const std::string& size = "320x180", int fps = 25,
                               const std::string& source = "testsrc2");

// Phone-style HDR footage: `source` brought to 10-bit bt2020 with the given
// transfer ("arib-std-b67" for HLG, "smpte2084" for PQ; SDR white at 203
// nits), encoded as HEVC and tagged so.
fs::path make_hdr_video(const fs::path& path, double seconds, const std::string& transfer,
                        const std::string& size = "320x180", const std::string& source = "testsrc2");

// A round marker, a white disc whose diameter is half the picture's height,
// on dark grey: drawn at `display` size ("WxH") and stored at `stored` size
// with the sample aspect `sar` ("4/3") that shows it round again, as HDV
// (1440x1080 for 1920x1080), DV 16:9 (720x576 for 1024x576) and DVD footage
// store their pictures. `opt` gives the codec and container options (its
// source and size are the marker's).
fs::path make_marker_video(const fs::path& path, double seconds, const std::string& display, const std::string& stored,
                           const std::string& sar, VideoOptions opt = {});

// A video of `seconds` at `size` ("WxH"); the container follows the suffix.
fs::path make_test_video(const fs::path& path, double seconds, const std::string& size = "160x90",
                         const VideoOptions& opt = {});

// Several lavfi video sources, each shown for its seconds, joined end to end
// (hard cuts); options as for make_test_video (source and rotation unused).
fs::path make_joined_video(const fs::path& path, const std::vector<std::pair<std::string, double>>& parts,
                           const std::string& size = "160x90", const VideoOptions& opt = {});

// Camcorder-like footage: a moving test picture, then a fractal from half
// way, with a key picture every `gop` pictures, B-frames and a tone; the
// container follows the suffix (.mts, .m2ts and .ts are transport streams).
struct CamcorderOptions {
    int gop = 50;
    std::string size = "320x180";
    int fps = 25;
    std::string vcodec = "libx264";  // "mpeg2video" for broadcast-style .ts
    std::string acodec = "ac3";      // "" for no sound
    double picture_delay = 0.0;      // the picture starts this much after the sound
};
fs::path make_camcorder_clip(const fs::path& path, double seconds, const CamcorderOptions& opt = {});

// Numbered footage: every picture one flat grey telling its number (luma
// 16 + 2n for picture n, so at most 100 pictures), with a tone unless `encode`
// leaves sound out ("-an"); `encode` names the codecs and container options.
struct NumberedOptions {
    int fps = 30;
    std::string size = "320x568";
    std::vector<std::string> encode{"-c:v", "libx264", "-c:a", "aac"};
    double picture_delay = 0.0;  // the picture starts this much after the sound
    bool vfr = false;            // every third picture held a third of a picture longer
};
fs::path make_numbered_clip(const fs::path& path, double seconds, const NumberedOptions& opt = {});
// Each picture of a decode of `input` (options and "-i src") through the
// picture chain `video`: its number, read from the middle of the frame
// (bars and blurred edges left out), and its time as the chain leaves it.
struct NumberedPicture {
    long long number = 0;
    double time = 0.0;
};
std::vector<NumberedPicture> numbered_pictures(const std::vector<std::string>& input, const std::string& video = "");
// Where each picture of a file lies on its own time line (its time less
// the first picture's), in presentation order, from ffprobe's decode.
std::vector<double> picture_times(const fs::path& src);
// Decoded pictures of the first video stream, counted by ffprobe itself.
long long decoded_frames(const fs::path& video);

// A sine tone; `volume` scales the amplitude (1.0 = the source's default level).
fs::path make_sine_audio(const fs::path& path, double seconds, double frequency = 440.0, double volume = 1.0);
// Digital silence.
fs::path make_silence(const fs::path& path, double seconds);

// A single picture; the encoder follows the suffix (.png, .jpg, ...).
fs::path make_still_image(const fs::path& path, const std::string& size = "160x90",
                          const std::string& source = "testsrc2");

// A 4 s H.264 MP4 of which only the first half of the bytes is kept: with
// its index first the file still claims 4 s but its pictures end early (the
// decoder complains); with the index last it cannot be read at all.
fs::path make_half_video(const fs::path& path, bool index_first);

// A folder of footage that `make` writes into the folder it is given, made
// once a build for this `recipe` (whatever decides its content: a script's
// text and arguments) and copied into `dir` from then on. Returns `dir`.
fs::path cached_folder(const fs::path& dir, const std::string& recipe,
                       const std::function<void(const fs::path&)>& make);

// Runs ffmpeg with these arguments (after "-y -v error"); throws with its error
// text when it fails or `output` is not written.
void run_ffmpeg(const std::vector<std::string>& args, const fs::path& output);

}  // namespace plinvar::testing
