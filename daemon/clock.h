// The daemon's clocks, in whole milliseconds.
//
//   wall_clock_ms  CLOCK_REALTIME: ms since 1970 (may step)
//   monotonic_ms   CLOCK_MONOTONIC: never steps, stands still in a suspend
//   boottime_ms    CLOCK_BOOTTIME: never steps, goes on in a suspend
#pragma once

#include <cstdint>

int64_t wall_clock_ms();
int64_t monotonic_ms();
int64_t boottime_ms();
