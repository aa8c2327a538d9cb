#pragma once
// The recordings a transport stream holds, read from its packet listing:
// camcorder files joined end to end, and stretches lost inside one.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plinvar::ffmpeg::detail {

// A packet of the listing with its times in seconds.
struct TimedPacket {
    long long stream = -1;
    std::optional<double> pts, dts, length;
    std::optional<long long> pos;
    bool key = false;
};

// How far the packets [from, upto) of `stream` (every stream when absent)
// reach, each with its length, counted from origin (else from the first
// packet), 3 decimals; nothing for no packets.
std::optional<double> packet_span(const std::vector<TimedPacket>& packets, std::optional<long long> stream,
                                  std::optional<double> origin, std::size_t from = 0,
                                  std::size_t upto = std::string::npos);

// A new recording starts where the picture stream's decode times step back
// (a camcorder starts each file at the same time); after that, also where
// they leap ahead by more than any pause between two pictures onto a key
// picture (a recording starts with one). Before any step back, a leap is a
// stretch lost inside the recording: times that only go forward can be
// sought, so the rest of it is used.
struct Recordings {
    std::optional<std::size_t> second;  // the second recording's first picture packet
    long long bytes = 0;                // where the second recording's bytes start
    bool restart = false;               // its times start over
    double jump = 0.0;                  // else how far they leap
    std::vector<double> later;          // the seconds of each recording after the first
    // Lost stretches of the first recording in file time: from the end of
    // the last whole picture to the next key picture.
    std::vector<std::pair<double, double>> gaps;
};
inline constexpr double kRecordingLeap = 1.0;
Recordings find_recordings(const std::vector<TimedPacket>& packets, long long video, std::optional<double> origin);

}  // namespace plinvar::ffmpeg::detail
