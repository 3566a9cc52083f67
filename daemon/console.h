// The daemon's standard output: its lines never hold the service up.
//
// To a regular file (which never makes a writer wait) lines go through the
// stream's buffer like all other output, flushed after each line so that
// the file shows them as they happen. To anything else (a pipe, a
// terminal) each line is one write of its own, and where that write could
// wait (a pipe nobody reads, a terminal that does not drain) the line is
// dropped instead: console lines are the one output the service may lose.
// Messages of ending (tovu_fatal) go through the same descriptor and so cannot
// wait either once console_stop_waiting has run.
#pragma once

#include <cstddef>

// Puts /dev/null on any of descriptors 0-2 that is closed, so that no file
// opened later takes the place of a standard stream, and chooses how lines
// are written (flushing what the stream holds). Call before any file is
// opened and before console_line.
void console_claim_standard_descriptors();

// In the background process: gives standard output a description of its own
// that does not wait (a pipe or terminal opened again, non-blocking), so that
// flags of the description shared with other processes stay as they are.
// Where that cannot be done, every line first asks whether it can be written
// at once.
void console_stop_waiting();

// One line (or message) to standard output; dropped if it cannot go at once.
// At most CONSOLE_LINE_CAPACITY - 1 bytes are written.
void console_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same for a line already made: `length` bytes of `text`.
void console_text(const char* text, size_t length);

constexpr int CONSOLE_LINE_CAPACITY = 1024;  // bytes; the per-sample line is at most 670
