// The process-wide line reader shared by the configuration and log readers.
// One buffer for the whole process: not reentrant, one file at a time.
#pragma once

#include <cstddef>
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

// fopen(path, "r") for a text file to be read line by line; null when it
// cannot be opened or names a directory (which would open, then read as an
// empty file and pass for one).
FILE* open_text_file(const char* path);
