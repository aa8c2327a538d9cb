#pragma once
// What the span reads share with the probe, the picture front and the
// measuring files: a probe that may find the file unreadable, time bases and
// the key pictures of a source.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/ffmpeg_probe.hpp"

namespace plinvar::ffmpeg::detail {

// The probe, or nothing for a file ffprobe cannot read: the measuring run
// then says so in its own way.
std::optional<Probe> probe_if_readable(const fs::path& src);
// A probe's time base ("1/15360") as (numerator, denominator), each within
// bounds; nothing for another form.
std::optional<std::pair<long long, long long>> time_base(const std::string& text);
// The key pictures of src's first picture stream, each (time, decode time)
// in its time base, ascending: one listing (an ffprobe pass over the
// packets) per file version serves every caller, and a caller that comes
// while it runs waits for it. Nothing when the listing failed (it is not
// tried again for the same file version).
using KeyPackets = std::vector<std::pair<long long, long long>>;
std::optional<KeyPackets> key_packets(const fs::path& src);
// Keeps the key pictures of src as it was at `stamp`, listed by another
// pass over its packets (the probe's), for key_packets to serve; nothing
// means that listing failed. A listing already kept or running stays.
void keep_key_packets(const fs::path& src, const FileStamp& stamp, std::optional<KeyPackets> keys);
// The file times (whole microseconds, rounded up) of those key pictures, on
// the probe's time line; nothing when they are not listed or the probe's
// times do not read.
std::optional<std::vector<long long>> key_picture_times(const fs::path& src, const Probe& probe);

}  // namespace plinvar::ffmpeg::detail
