// The comma-separated sample log: its row format and its reader.
#pragma once

#include "model/sample.h"

// One row: index, timestamp, bulk estimate, its percent, net current,
// charge current, discharge current, voltage, its percent, asleep.
#define TOVU_LOG_ROW_FORMAT "%d,%llu,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%d\n"

// Reads the log at `path` into a new array of L records (L = lines in the
// file), which the caller owns (delete[]); the first line is dropped, so the
// result is L - 1 samples (0 for an empty file). Every further line gives a
// sample, however malformed: fields it does not provide keep the previous
// line's values (zero before the first), except the timestamp, which is 0.
// A file that cannot be opened ends the process:
// "Failed to open input file: %s\n", status -1.
int read_sample_log(const char* path, sample** out);
