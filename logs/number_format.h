// Numbers as the C library's printf writes them, without going through
// printf: the replay streams and the daemon's log rows and console lines are
// made of nothing else, and printf's format interpretation and
// arbitrary-precision conversion were a large part of their cost.
//
// Each function writes the characters of one conversion at `at` (no NUL) and
// returns the position just after them; the caller provides the room.
#pragma once

#include <cstddef>

#include "logs/sample_log.h"

// Most characters one "%lf" conversion takes: -DBL_MAX has 309 integer
// digits, a sign, a point and six decimals.
constexpr size_t FIXED6_MAX_CHARS = 317;
// "%d" of INT_MIN and "%llu" of ULLONG_MAX.
constexpr size_t INT_MAX_CHARS = 11;
constexpr size_t ULL_MAX_CHARS = 20;

// "%lf" (six decimals, rounded to nearest, ties to even): the same bytes as
// printf for every double, "nan", "-nan", "inf" and "-inf" included, and the
// sign of a negative value that rounds to zero ("-0.000000").
char* put_fixed6(char* at, double value);

// "%d".
char* put_int(char* at, int value);

// "%llu".
char* put_ull(char* at, unsigned long long value);

// Most characters of one sample log row: two ints, a timestamp, seven reals,
// nine commas and the line feed.
constexpr size_t LOG_ROW_MAX_CHARS =
    2 * INT_MAX_CHARS + ULL_MAX_CHARS + 7 * FIXED6_MAX_CHARS + 9 + 1;

// One sample log row with TOVU_LOG_ROW_FORMAT's bytes, line feed included.
char* put_log_row(char* at, const log_row& row);
