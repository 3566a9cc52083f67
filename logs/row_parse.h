// A sample log row parsed whole or not at all, without sscanf.
#pragma once

#include <cstddef>

#include "logs/sample_log.h"

// `line` is one line of `length` bytes, its final '\n' included if it has
// one. True, with *row filled, only when the line ends with '\n', holds no
// NUL and splits at commas into exactly ten non-empty fields, of which 1 and
// 10 are decimal ints in int range (an optional sign, then digits), 2 is
// unsigned decimal digits that fit unsigned long long, and 3 to 9 convert
// completely as strtod converts them (exponents, hexadecimal, inf, nan and
// nan(...) included), to strtod's very values (ERANGE results included). No
// field may start with a blank. Otherwise false, and *row is left as it was.
bool parse_whole_log_row(const char* line, size_t length, log_row* row);
