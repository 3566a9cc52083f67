// The comma-separated sample log: its row format and its reader.
#pragma once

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
int scan_log_row(const char* line, log_row* row);

// Reads the log at `path` into a new array of L records (L = lines in the
// file), which the caller owns (delete[]); the first line is dropped, so the
// result is L - 1 samples (0 for an empty file). Every further line gives a
// sample, however malformed: fields it does not provide keep the previous
// line's values (zero before the first), except the timestamp, which is 0.
// A file that cannot be opened or is not a regular file ends the process:
// "Failed to open input file: %s\n", status -1. So does one that cannot be
// read whole: "Failed to read input file: %s: %s\n" with the reason (more
// than INT_MAX samples, a line longer than LINE_MAX_BYTES, no memory for
// the array, a read error), status -1.
int read_sample_log(const char* path, sample** out);
