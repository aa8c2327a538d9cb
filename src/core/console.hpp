#pragma once
// The one console printer: every progress line of the program goes out
// through it, as one whole write, so lines of several threads never mix.
// A second target (the log file of the desktop program) can be attached;
// the console is always written first.
#include <string>
#include <string_view>

namespace plinvar::console {

// Writes `line` plus a line break to standard output in one write, then to
// the attached file, if any. Write failures are ignored.
void print(std::string_view line);
// The same on standard error.
void print_err(std::string_view line);
// Writes `line` plus a line break to the attached file only (nothing when
// none is attached): details kept for the log that the console and the page
// leave out.
void print_file_only(std::string_view line);
// Writes raw bytes (no line break added) to standard output / error and the
// attached file; used by stream buffers that catch stray writes.
void write_out(std::string_view bytes);
void write_err(std::string_view bytes);

// Attaches a file descriptor (opened with O_APPEND) as second target, or
// detaches with -1. The printer does not own it.
void set_file(int fd);
int file();

}  // namespace plinvar::console
