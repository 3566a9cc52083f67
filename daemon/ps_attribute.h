// One attribute file of a power supply folder (sysfs-class-power: a short
// decimal number or one status word, and a line end), kept open and read
// again from offset 0 at every measurement: sysfs makes the text anew at
// each read, so one pread replaces an open, a read and a close.
//
// A folder of plain files (a test's feeder, a user's fake battery) is
// written by replacing files (rename) or deleting them: there the open file
// is checked at each read (fstat: it lost its name) and opened again by
// name (the reader also watches the folder itself: daemon/ps_reader.h). sysfs never replaces an attribute; when its device goes away the
// read fails, and the next read opens the file again by name.
#pragma once

#include <sys/types.h>

#include <cstddef>

constexpr size_t PS_ATTRIBUTE_CAPACITY = 64;  // bytes of a value, terminator included

// The text as one decimal integer, blanks and a line end around it allowed
// (nothing else). False for anything else, an overflow of long long
// included.
bool parse_ps_integer(const char* text, size_t length, long long* value);

// The status words of the class, without their line end.
enum ps_status {
    PS_STATUS_UNKNOWN,  // "Unknown", an empty text, and words of newer kernels
    PS_STATUS_CHARGING,
    PS_STATUS_DISCHARGING,
    PS_STATUS_NOT_CHARGING,
    PS_STATUS_FULL
};
ps_status parse_ps_status(const char* text, size_t length);

struct ps_file {
    int fd;            // -1: not open (missing, or to be opened again)
    bool plain;        // not on sysfs: check for replacement at each read
};

// Closed (fd -1).
void ps_file_reset(ps_file* f);
void ps_file_close(ps_file* f);

// The outcome of one read.
enum ps_read_result { PS_READ_OK, PS_READ_MISSING, PS_READ_FAILED };

// Reads the file `path` whole into `text` (NUL-terminated, *length bytes),
// opening it first when it is not open or was replaced. PS_READ_MISSING:
// there is no such file (ENOENT). PS_READ_FAILED: `reason` names why (a
// static text or strerror's), and the file is closed so that the next read
// opens it again. A FIFO or anything else that is not a regular file (or a
// sysfs attribute) fails without waiting: "not a regular file".
ps_read_result ps_file_read(ps_file* f, const char* path, char (&text)[PS_ATTRIBUTE_CAPACITY],
                            size_t* length, const char** reason);
