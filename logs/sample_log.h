// The comma-separated sample log: its row format and its reader.
#pragma once

#include <cstddef>
#include <cstdio>

#include "model/sample.h"

// One row: index, timestamp, bulk estimate, its percent, net current,
// charge current, discharge current, voltage, its percent, asleep. The
// daemon writes TOVU_LOG_ROW_FORMAT; readers scan TOVU_LOG_ROW_FIELDS, the
// same without the line end.
#define TOVU_LOG_ROW_FIELDS "%d,%llu,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%d"
#define TOVU_LOG_ROW_FORMAT TOVU_LOG_ROW_FIELDS "\n"
constexpr int TOVU_LOG_ROW_FIELD_COUNT = 10;

// The ten fields of a row, in their order.
struct log_row {
    int index;
    unsigned long long timestamp;  // ms
    double bulk;                   // V, the daemon's estimate
    double bulk_percent;           // %
    double net_current;            // A, positive drains
    double charge_current;         // A
    double discharge_current;      // A
    double voltage;                // V
    double voltage_percent;        // %
    int asleep;
};

// Scans `line` (its line end may follow) into `row` with the row format, as
// sscanf does: returns the number of fields converted (EOF for an empty
// text), and the fields from the first mismatch on keep their old values.
// For tools that look at any text; the log reader takes whole rows only.
int scan_log_row(const char* line, log_row* row);

// One line of a log, `length` bytes including its final '\n' when it has
// one (it need not be NUL-terminated: nothing past `length` is read). True,
// and *row filled, only for a whole row: the line ends with "\n" (or
// "\r\n": a log copied through a CR LF system reads as before); it holds no
// NUL byte; the text before the line end splits at commas into exactly ten
// non-empty fields; fields 1 and 10 are decimal ints in int range (an
// optional sign, then digits only), field 2 an unsigned decimal of digits
// only that fits unsigned long long, and fields 3 to 9 convert completely
// as strtod converts them (nan, inf, exponents allowed), none with a leading
// blank; the values are strtod's. Otherwise false and *row untouched.
bool scan_whole_log_row(const char* line, size_t length, log_row* row);

// What reading a log met, for the modes to report.
enum log_read_status {
    LOG_READ_OK,
    LOG_READ_CANNOT_OPEN,    // missing, no permission, not a regular file
    LOG_READ_TOO_MANY,       // more than INT_MAX samples could be in it
    LOG_READ_LINE_TOO_LONG,  // a line longer than LINE_MAX_BYTES
    LOG_READ_ERROR,          // a read error (errno) or a line that cannot be stored
    LOG_READ_NO_MEMORY,      // no memory for the array
    LOG_READ_NO_WHOLE_ROW,   // lines, but not one of them (the first included) a whole row
};

// Reads the log at `path` without ending the process. A line ends at a
// line feed (which it keeps) or at a run of NUL bytes (which it does not
// keep: the line is then not whole). Such runs are what a file system leaves
// of blocks lost in a power cut, and a daemon started later appends after
// them; ending the line there keeps a torn row from swallowing the next one.
// The first line is dropped, as it always was (a daemon log's row 0); every
// further line that is a whole row (scan_whole_log_row) is a sample, in file
// order, and every other line is skipped and counted, the first line too
// when it is not a whole row. A file of lines none of which is whole is
// LOG_READ_NO_WHOLE_ROW; an empty file is a log of no samples. On LOG_READ_OK `samples` is a new array
// (delete[], at least one element) holding `count` samples; otherwise it is
// null. On LOG_READ_ERROR errno tells the read error (0: a line could not be
// stored).
struct log_read {
    sample* samples;
    int count;                     // samples in the array
    unsigned long long skipped;    // lines that were not whole rows
    unsigned long long lines;      // line feeds and a last unended line: the array's size
};
log_read_status read_whole_rows(const char* path, log_read* out);

// The same reading one sample at a time, in memory that does not grow with
// the log: the same lines, samples, counts and outcomes as read_whole_rows.
// log_cursor_open makes the count pass (so a log too long, with a line too
// long or unreadable is found before any row is read): LOG_READ_OK, or
// LOG_READ_CANNOT_OPEN, _TOO_MANY, _LINE_TOO_LONG, _ERROR with nothing left
// open. log_cursor_next gives the next sample, false at the end.
// log_cursor_close reads what is left (for the counts), closes, and tells
// LOG_READ_OK, LOG_READ_ERROR (errno) or LOG_READ_NO_WHOLE_ROW. The cursor
// uses the process-wide line reader: one cursor at a time.
struct log_cursor {
    FILE* file;                   // null once closed
    const char* at;               // rest of the line reader's current line
    const char* stop;
    bool first;                   // the next line is the file's first
    bool any_whole;               // a whole row was met, the first line included
    unsigned long long skipped;   // lines that were not whole rows, so far
    unsigned long long lines;     // from the count pass
};
log_read_status log_cursor_open(const char* path, log_cursor* c);
bool log_cursor_next(log_cursor* c, sample* out);
log_read_status log_cursor_close(log_cursor* c);
// Most samples the file had room for at the count pass (int range).
int log_cursor_capacity(const log_cursor* c);

// Ends the process as read_sample_log does for any status but LOG_READ_OK
// (`lines`: the count pass's, for the message of LOG_READ_NO_MEMORY).
void log_read_fatal(const char* path, log_read_status status, unsigned long long lines);

// "Skipped lines (not whole rows) in %s: %llu\n" on `report`, flushed, when
// `skipped` is not zero.
void report_skipped_lines(const char* path, unsigned long long skipped, FILE* report);

// read_whole_rows, ending the process on failure with status -1 and
// "Failed to open input file: %s\n" (cannot open) or "Failed to read input
// file: %s: %s\n" with the reason (more than INT_MAX samples, a line longer
// than LINE_MAX_BYTES, no memory for the array, a read error, "no whole
// row"). Skipped lines, if any, are reported once on `report` as "Skipped
// lines (not whole rows) in %s: %llu\n". Returns the number of samples; the
// caller owns *out.
int read_sample_log(const char* path, sample** out, FILE* report = stdout);
