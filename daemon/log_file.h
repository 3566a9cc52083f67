// The daemon's sample log: one file at the path given when it was opened,
// rows appended whole or not at all.
//
// The log is created anew, so that nothing that stands at its path is ever
// opened: a file planted there (a hard link, a FIFO, a symbolic link) is left
// alone. The one exception is a regular file of this process's user with a
// single link, which is appended to and never emptied: a log that the rotation
// could not move aside, or one put back at the path. Before every row the open
// file is looked at, and the path too when the file lost its one name (deleted,
// replaced, linked elsewhere), when log_look_at_path asked for it (the daemon
// does at a signal) or LOG_PATH_CHECK_INTERVAL_MS after the last look; a log
// that was deleted or replaced is reopened there by the same rule. No failure ends the service: each spell of trouble is
// reported once on standard output and the rows it cost are counted.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "frame/settings.h"

struct daemon_log {
    char path[TOVU_PATH_CAPACITY];  // fixed at log_open: a reload does not move the log
    int fd;                         // -1 while nothing is logged
    dev_t dev;                      // identity of the file open on fd
    ino_t ino;
    off_t cut_to;                   // >= 0: a torn row to cut off, back to this length
    long rows_lost;                 // rows not written since the last one that was
    bool trouble_reported;          // the current spell of trouble has been reported
    bool path_look_due;             // look at the path before the next row
    long long path_looked_at_ms;    // CLOCK_MONOTONIC of the last look at the path
};

// Longest time a log moved aside under the daemon (renamed, its one name kept)
// goes on receiving rows when no signal says so.
constexpr long long LOG_PATH_CHECK_INTERVAL_MS = 30000;

// Longest row: two ints of 11 characters, a 20-digit timestamp, seven reals
// of up to 317 characters (-DBL_MAX in %lf), nine commas, a line feed.
constexpr int LOG_ROW_CAPACITY = 4096;  // bytes

// Opens the log at `path` after the rotation. False only when no file could
// be created there and nothing stands in the way (a missing folder, no
// permission): the caller ends the process with its message. Anything
// standing at the path is appended to or left alone, with one line saying so.
bool log_open(daemon_log* log, const char* path);

// Appends one row of `length` bytes, whole or not at all, following the log
// to its path first.
void log_write_row(daemon_log* log, const char* row, size_t length);

// The next row looks at the path whatever the open file says: something
// (a signal, a reload) suggests the log may have been moved.
void log_look_at_path(daemon_log* log);

// Reports the rows lost since the last written one (if any) and closes.
void log_close(daemon_log* log);
