#pragma once
// The sound of spans from several files in as few tool runs as they fit:
// each run costs a tool start, which for short files weighs more than the
// sound itself.
#include <vector>

#include "media/ffmpeg_measure.hpp"

namespace plinvar::ffmpeg {

struct SoundSpan {
    fs::path src;  // a file with one sound stream
    Span span;
};

// measure_sounds for spans of any files, in order: each span heard as its
// own file's run would hear it.
std::vector<Measurements> measure_sounds(const std::vector<SoundSpan>& spans);

}  // namespace plinvar::ffmpeg
