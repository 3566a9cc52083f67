// The process-wide line reader shared by the configuration and log readers.
// One buffer for the whole process: not reentrant, one file at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {
extern char* __fgetln_int_buf;   // current line, NUL-terminated; null when none
extern size_t __fgetln_int_len;  // capacity of the buffer in bytes; 0 when none
}

// Next line of `stream` including its line feed (when it has one), or null at
// end of input, where the buffer is released. The text stays valid until the
// next call and may be changed in place. Its length goes to *length.
char* fgetln(FILE* stream, size_t* length);

// Reads bytes up to and including `delimiter` into *buffer (capacity
// *capacity, grown 120, 241, 483, ... up to 2^31). Returns the byte count, or
// -1 at end of input before any byte, on a missing argument (EINVAL) or when
// the line cannot be stored.
int read_delimited(char** buffer, size_t* capacity, int delimiter, FILE* stream);

// Longest line read_delimited can store, line feed included: 2^31 - 1
// bytes, so that the count fits its int result and the NUL its buffer.
constexpr size_t LINE_MAX_BYTES = (size_t{1} << 31) - 1;

// A text file to be read line by line, opened for reading; null (errno set)
// when it cannot be opened or is not a regular file. A FIFO, device or
// directory is refused without waiting for a writer or reading anything:
// it would block, never end, or pass for an empty file.
FILE* open_text_file(const char* path);

// What reading `stream` to its end with fgetln would meet, found without
// storing any line: the number of lines (as many as fgetln would return)
// and the longest line in bytes, line feed included. Stops early once
// `max_lines` or `max_line_bytes` is passed. The stream is left at an
// unspecified position; rewind it before reading.
enum census_result { CENSUS_OK, CENSUS_TOO_MANY_LINES, CENSUS_LINE_TOO_LONG, CENSUS_READ_ERROR };
struct line_census {
    uint64_t lines;    // complete lines plus a last one without line feed
    uint64_t longest;  // bytes
};
census_result count_lines(FILE* stream, uint64_t max_lines, uint64_t max_line_bytes,
                          line_census* out);
