#pragma once
// The one console printer: every progress line of the program goes out
// through it, as one whole write, so lines of several threads never mix.
// A second target (the log file of the desktop program) can be attached;
// the console is always written first.
#include <cstddef>
#include <string>
#include <string_view>

namespace plinvar::console {

// Writes `line` plus a line break to standard output in one write, then to
// the attached file, if any. Write failures are ignored.
void print(std::string_view line);
// The same on standard error.
void print_err(std::string_view line);
// Writes `line` plus a line break to the attached file only: details kept
// for the log that the console and the page leave out. With no file
// attached it goes to the detail log, if one is named. True when written.
bool print_file_only(std::string_view line);
// Writes raw bytes (no line break added) to standard output / error and the
// attached file; used by stream buffers that catch stray writes.
void write_out(std::string_view bytes);
void write_err(std::string_view bytes);

// How many writes the console has had so far (lines and raw bytes alike):
// a heartbeat's measure of a quiet console.
std::size_t printed();

// Attaches a file descriptor (opened with O_APPEND) as second target, or
// detaches with -1. The printer does not own it.
void set_file(int fd);
int file();

// Names the log file that file-only lines go to while no file is attached
// (the command line's log); it is opened, with its folders, at the first
// such line. Empty: none.
void set_detail_log(const std::string& path);
// Where file-only lines go: the detail log's path, "" when they go to the
// attached file or nowhere.
std::string detail_log();

}  // namespace plinvar::console
