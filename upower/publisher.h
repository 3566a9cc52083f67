// tovu-upower's run: the estimate in hand, what wakes the publisher, and the
// journal lines (standard error, which the unit sends to the journal).
//
// Wakes on the result file's replacement or removal (inotify on its folder,
// and on the folder's parent while the folder is missing), on the end of the
// daemon the record names (a pidfd), on the staleness deadline of the record
// in hand (its only timer: three of the record's waits, or --stale-after),
// on the bus (method calls, its loss), and while the bus is away on its
// socket's return (inotify). Every new estimate is read, composed into a
// view (upower/view.h) and shown at once.
#pragma once

#include <cstdio>

#include "upower/settings.h"
#include "upower/view.h"

// Runs the service until SIGTERM or SIGINT: 0 then; 1 when the name is owned
// by another connection (which it names) or the bus cannot be reached at the
// start.
int run_publisher(const publisher_settings& s);

// --status: the battery in words on `out`, each figure with its source.
// 0 when the estimate is fresh, 1 otherwise.
int print_status(const publisher_settings& s, FILE* out);
