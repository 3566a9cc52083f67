// The daemon's writer of the gauge side file (-gl, daemon/gauge_record.h):
// LOG_PATH.gauge beside the log, its generations moved with the log's.
// Trouble with it never ends the service and never touches the log: the
// first failure of a spell prints "Cannot write gauge file: PATH (REASON)\n".
#pragma once

#include "daemon/gauge_record.h"

// After the log's rotation: moves LOG_PATH.gauge to LOG_PATH.1.gauge and so
// on (as the log generations, ten of them; an empty one is removed instead)
// and opens a new one (closing the one before: a scheduled generation, -lt
// and -lb, moves it with the log as a start does). A file that stands at the path and is not a regular
// file of this user with one link is left alone, and nothing is written.
void gauge_file_open(const char* log_path);

// Appends the record of one row.
void gauge_file_write(const gauge_record& r);
