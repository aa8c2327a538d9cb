#pragma once
// The media tool layer's errors: its own, and the runner's, which pass
// through the layer's operations unchanged.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/proc.hpp"

namespace plinvar::ffmpeg {

// The layer's own error: a short Chinese sentence.
struct FfmpegError : error::Error {
    using error::Error::Error;
    std::string kind() const override { return "FfmpegError"; }
    bool input_fault() const override { return true; }
};

// A file the prober cannot read at all (damaged, no media, cut before its
// index): the message carries the tool's own words, for the log file.
struct UnreadableError : FfmpegError {
    using FfmpegError::FfmpegError;
    UnreadableError(const std::string& msg, std::string path) : FfmpegError(msg), file(std::move(path)) {}
    std::string file;  // the file as it was named, when known
};

// A file the prober reads whose streams hold no pictures; `sound` when it
// holds sound (an .mp4 of sound alone is no broken file).
struct NoVideoError : FfmpegError {
    NoVideoError(const std::string& msg, bool has_sound) : FfmpegError(msg), sound(has_sound) {}
    bool sound = false;
};

// What a reader's complaint about a file (the tools' own words) means, as
// the user can act on it: the file is incomplete, is not a video, may not
// be read, is not there, or cannot be read at all. With the file, an index
// the reader missed tells a cut-short video from a file that never was one.
std::string unreadable_words(std::string_view tool_text, const std::filesystem::path& file = {});

// Failures of the runner itself. They are not FfmpegError and pass through
// the layer's operations unchanged.
using proc::ToolOutputTooLarge;
using proc::ToolRunError;
using proc::ToolStartError;
using proc::ToolTimeout;

// A probe field that should be a number is not one.
struct NumberFormatError : error::Error {
    using error::Error::Error;
    bool input_fault() const override { return true; }
};

}  // namespace plinvar::ffmpeg
