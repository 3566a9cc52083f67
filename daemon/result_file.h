// The result file: the latest estimate where a shell, a status bar or another
// service reads it, as KEY=VALUE lines like the kernel's uevent files:
//
//   TOVU_CAPACITY=87            whole percent, truncated (-1: not a number)
//   TOVU_PERCENT=87.634512      the percentage, %lf
//   TOVU_BULK_VOLTAGE=3.972345  the bulk-voltage estimate, V, %lf
//   TOVU_TIMESTAMP_MS=1735689600000  the measurement's timestamp
//   TOVU_PID=1234               the daemon's process (for kill -HUP / -TERM)
//
// The file stays after the daemon ended: its pid is then stale, and the
// timestamp tells the estimate's age.
// The file is replaced whole at every result (frame/atomic_file.h), so a
// reader never sees part of one. Written at result_path as the settings hold
// it at that moment; an empty result_path writes nothing.
#pragma once

#include <cstdint>

// Writes the file. A failure never ends the service: the first one of a
// spell prints "Cannot write result file: PATH (REASON)\n", the first success
// after it "Result file written again: PATH\n".
void result_file_publish(double estimate, double percentage, uint64_t timestamp_ms);

// The TOVU_PID line of the result file at `path`: true and *pid (> 0) set
// when the file holds one whole such line. Says nothing about whether that
// process still runs or is a tovu.
bool result_file_pid(const char* path, long* pid);
