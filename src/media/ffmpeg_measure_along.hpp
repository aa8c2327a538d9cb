#pragma once
// Measuring a video's pictures inside the run that makes it: the run hands a
// copy of its finished picture to the same detectors and meters that
// measure_segment runs over a file, so the figures come without decoding the
// video again. The sound is not measured there: the encode moves its peak by
// up to half a decibel.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/ffmpeg_measure.hpp"

namespace plinvar::ffmpeg {

// What a making run measured of its pictures: each picture's values and the
// detectors' report text.
struct MeasuredAlong {
    std::vector<double> blur, yavg, ydif;  // per picture, as printed
    std::string reports;
    std::size_t pictures() const { return yavg.size(); }
    // The picture part of the record measure_segment(video, 0, dur) gives
    // (dur > 0; no sound values); unmeasured without a picture.
    Measurements over(double dur) const;
};

// Taps one making run. The run splits its finished picture through
// picture_steps() to the output picture_output(pad), put before its own,
// logs with log_args(), and hands its standard output to feed().
class AlongMeter {
public:
    AlongMeter();
    ~AlongMeter();
    AlongMeter(const AlongMeter&) = delete;
    AlongMeter& operator=(const AlongMeter&) = delete;

    static std::string picture_steps();
    static std::vector<std::string> picture_output(const std::string& pad);
    // The detectors report at the info level; each line says its level.
    static std::vector<std::string> log_args();
    // The lines of such a run's text that "-v error" would have printed.
    static std::string errors_of(std::string_view err);

    // Never throws: a stream it cannot read only spoils the figures, never
    // the run that makes the video.
    void feed(std::string_view chunk);
    // The figures, with the run's error text as reports; nothing when the
    // stream could not be read.
    std::optional<MeasuredAlong> finish(std::string err);

    // Without a tap: the pictures this process hands the making run itself,
    // each a whole 8-bit limited-range 4:2:0 picture (the chroma planes
    // back to back), measured here as the tap's detectors and meters would.
    // Never throws.
    void picture(const std::uint8_t* luma, const std::uint8_t* chroma, int w, int h);
    // Their figures at `fps` pictures a second, the detectors' reports made
    // here; nothing when a picture could not be measured.
    std::optional<MeasuredAlong> finish_pictures(int fps);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace plinvar::ffmpeg
