#pragma once
// Ctrl-C for the command line: the signal only sets a flag; long waits (the
// tool runner, HTTP transfers, the work pool) look at it, stop what they are
// doing (a child's whole process group is killed, a transfer dropped) and
// throw Interrupted, which the command line's entry turns into its message and
// status 130. A second Ctrl-C ends the process at once.
#include <chrono>

namespace plinvar::interrupt {

// Not a std::exception on purpose: handlers that catch every ordinary error
// to keep a stage alive must not swallow the user's Ctrl-C.
struct Interrupted {};

// Installs the SIGINT handler (idempotent). Without it the flag never rises.
void install();
// True once Ctrl-C was pressed (or request() was called).
bool requested();
// Throws Interrupted when requested().
void check();
// Sleeps `d`, but throws Interrupted as soon as Ctrl-C is pressed (checked
// every few milliseconds), so a waiting retry never outlasts the first press.
void sleep_for(std::chrono::milliseconds d);
// Raises / lowers the flag by hand (tests).
void request();
void clear();

}  // namespace plinvar::interrupt
