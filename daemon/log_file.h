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
#include <cstdint>

#include "frame/settings.h"

struct daemon_log {
    char path[TOVU_PATH_CAPACITY];  // fixed at log_open: a reload does not move the log
    int fd;                         // -1 while nothing is logged
    dev_t dev;                      // identity of the file open on fd
    ino_t ino;
    off_t cut_to;                   // >= 0: a torn row to cut off, back to this length
    long rows_lost;                 // rows not written since the last one that was
    bool trouble_reported;          // the current spell of trouble has been reported
    // Durability: rows written since the last sync, and when that was.
    bool unsynced;
    int64_t synced_at_ms;           // boottime_ms (daemon/clock.h)
    bool path_look_due;             // look at the path before the next row
    int64_t path_looked_at_ms;      // monotonic_ms of the last look at the path
};

// Longest time a log moved aside under the daemon (renamed, its one name kept)
// goes on receiving rows when no signal says so.
constexpr int64_t LOG_PATH_CHECK_INTERVAL_MS = 30000;

// Longest row: two ints of 11 characters, a 20-digit timestamp, seven reals
// of up to 317 characters (-DBL_MAX in %lf), nine commas, a line feed.
constexpr int LOG_ROW_CAPACITY = 4096;  // bytes

// Opens the log at `path` after the rotation. A file created is made durable
// in its folder; an existing one appended to is first cut back to its last
// line feed, so that a row torn by a power cut does not merge with the next. False only when no file could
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

// Reports the rows lost since the last written one (if any), makes the rows
// durable and closes.
void log_close(daemon_log* log);

// How long written rows may wait for the disk: a power cut loses at most
// this much of the log (the file system's own writeback would lose up to
// its commit or checkpoint interval, 5 to 60 s and more). At low charge,
// where a power cut is most likely and the rows matter most to the fit of
// the table's bottom, every row is synced, but not more often than every
// LOG_SYNC_MIN_GAP_MS: a device delivering far faster than its usual 5 s
// (a misconfigured interval) must not wear the flash out.
constexpr long LOG_SYNC_INTERVAL_MS = 30000;
constexpr long LOG_SYNC_MIN_GAP_MS = 100;
constexpr double LOG_SYNC_EVERY_ROW_BELOW_PERCENT = 15.0;

// After a row: syncs the log's data (fdatasync) when the last sync is
// LOG_SYNC_INTERVAL_MS or more ago, or LOG_SYNC_MIN_GAP_MS or more when
// `low_charge`. A failed sync is not reported separately: the next one
// tries again.
void log_sync_when_due(daemon_log* log, bool low_charge);

// Syncs the log's data now if rows were written since the last sync.
void log_sync_now(daemon_log* log);

// Syncs the folder that holds `path`, so that a creation or rename there
// survives a power cut. Failures are ignored.
void sync_folder_of(const char* path);
