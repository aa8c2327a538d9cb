#pragma once
// What the whole-file scan's parts share: its clock, the one decode that
// measures the pictures, and the scan decoded in stretches side by side.
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_scan.hpp"
#include "media/ffmpeg_span.hpp"

namespace plinvar::ffmpeg::detail {

// A time as the filters print it ("%.6g" seconds).
inline std::string time_text(const FrameScan& scan, long long ticks) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g",
                  static_cast<double>(scan.tb_num) / static_cast<double>(scan.tb_den) * static_cast<double>(ticks));
    return buf;
}

inline long long ticks_to_us(const FrameScan& scan, long long ticks) {
    return rescale(ticks, 1'000'000 * scan.tb_num, scan.tb_den);
}

inline long long us_to_ticks(const FrameScan& scan, long long us) {
    return rescale(us, scan.tb_den, 1'000'000 * scan.tb_num);
}

// Pictures a run reads before it can have passed the opening: those get
// their saturation (the grade's figure) measured too.
std::size_t opening_pictures(const Probe& probe);

// Frame threads pay only where a picture takes a while to decode. Small
// pictures decode on one thread: at 320x180 four threads cost half again
// the CPU of one (6.0 against 4.1 CPU-s for ten minutes) and a scan's
// pictures are measured no faster for it.
bool decodes_alone(const Probe& probe);

// One decode into `scan` (its time base and levels set): every picture from
// the seek arguments on. False when the run or its report fails.
bool scan_run(FrameScan& scan, const SpanRead& read, std::size_t helpers, std::size_t opening, double duration);

// The whole-file scan from stretches decoded side by side, split at key
// pictures so no stretch decodes pictures before its own key: each stretch
// after the first reads from its key picture, and its own pictures start a
// few pictures later, so the first own one has the pictures before it to be
// compared with; those lead pictures must be the previous stretch's last
// ones (same times, same values), or the stretches are not used. Nothing
// when the key pictures are not listed or too few to split at. Picture
// times stay the file's.
std::optional<FrameScan> scan_in_pieces(const std::filesystem::path& src, const Probe& probe, const FrameScan& base,
                                        std::size_t pieces);

}  // namespace plinvar::ffmpeg::detail
