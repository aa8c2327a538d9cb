#pragma once
// Small media files made at test time with ffmpeg's lavfi sources. Nothing is downloaded or committed.
#include <filesystem>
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
    bool audio = true;        // adds a sound track (AAC) from audio_source
    // A lavfi audio source, optionally followed by a filter chain:
    // "sine=frequency=440", "anullsrc=r=48000", "sine=frequency=1000,volume=10".
    std::string audio_source = "sine=frequency=440:sample_rate=48000";
    int rotation = 0;         // display rotation written into the container (mp4/mov)
    std::string vcodec = "libx264";
    std::string vfilter;      // extra filter chain after the source, "" for none
};

// A video of `seconds` at `size` ("WxH"); the container follows the suffix.
fs::path make_test_video(const fs::path& path, double seconds, const std::string& size = "160x90",
                         const VideoOptions& opt = {});

// Several lavfi video sources, each shown for its seconds, joined end to end
// (hard cuts); options as for make_test_video (source and rotation unused).
fs::path make_joined_video(const fs::path& path,
                           const std::vector<std::pair<std::string, double>>& parts,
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

// A sine tone; `volume` scales the amplitude (1.0 = the source's default level).
fs::path make_sine_audio(const fs::path& path, double seconds, double frequency = 440.0,
                         double volume = 1.0);
// Digital silence.
fs::path make_silence(const fs::path& path, double seconds);

// A single picture; the encoder follows the suffix (.png, .jpg, ...).
fs::path make_still_image(const fs::path& path, const std::string& size = "160x90",
                          const std::string& source = "testsrc2");

// Runs ffmpeg with these arguments (after "-y -v error"); throws with its error
// text when it fails or `output` is not written.
void run_ffmpeg(const std::vector<std::string>& args, const fs::path& output);

}  // namespace plinvar::testing
