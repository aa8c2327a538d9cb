#pragma once
// The container's comment tag as the file's full probe read it, so the
// own-output check needs no tool run of its own.
#include <filesystem>
#include <optional>
#include <string>

namespace plinvar::ffmpeg {

// The comment tag ("" when the container has none) when the file was probed
// in full since it last changed; nothing otherwise.
std::optional<std::string> probed_comment(const std::filesystem::path& path);

namespace detail {
struct FileStamp;
// Kept by the probe, for the file as it was when probed (`stamp`, which
// names the file whatever path it was probed by).
void keep_comment(const FileStamp& stamp, std::string comment);
}  // namespace detail

}  // namespace plinvar::ffmpeg
