#pragma once
// The media tool layer's errors: its own, and the runner's, which pass
// through the layer's operations unchanged.
#include <string>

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
};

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
