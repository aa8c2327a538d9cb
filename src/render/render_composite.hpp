#pragma once
// Crossfade joins, the sound mix, the EDL's overlays and the final composite.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/render_base.hpp"
#include "render/render_segments.hpp"

namespace plinvar::render {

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
// is mixed here from the concat list's sound.
fs::path compose_final(const EDL& edl, const std::vector<fs::path>& segments, const fs::path& work,
                       const fs::path& out_path, int ow, int oh, int fps, const Graphics& gfx, const MediaRoots& roots,
                       const std::vector<double>& outpoints = {}, const std::vector<double>& join_lengths = {},
                       const std::optional<fs::path>& audio = std::nullopt);
// The same with hard cuts from the clips' sources (clip_feed, one per clip
// in play order, each without a tail) and a mixed track. When a feed leaves
// its sharpening to the joined pictures, a first run joins them, they are
// sharpened here and a second run finishes the video.
fs::path compose_fed(const EDL& edl, const std::vector<ClipFeed>& feeds, const fs::path& work, const fs::path& out_path,
                     int ow, int oh, int fps, const Graphics& gfx, const MediaRoots& roots, const fs::path& audio);

}  // namespace plinvar::render
