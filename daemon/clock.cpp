/*
 * Reads one system clock per call and cuts the time to whole milliseconds: 2 s and 1999999 ns give
 * 2001.
 */
#include "daemon/clock.h"

#include <ctime>

static int64_t clock_ms(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t wall_clock_ms()
{
    return clock_ms(CLOCK_REALTIME);
}

int64_t monotonic_ms()
{
    return clock_ms(CLOCK_MONOTONIC);
}

int64_t boottime_ms()
{
    return clock_ms(CLOCK_BOOTTIME);
}
