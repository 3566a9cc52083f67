// The only place that includes Meschach. Its headers are C without linkage
// guards and define macros (min, max, catch, error, warning) that break C++:
// they come after the standard headers and the macros are removed here.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// Meschach declares isatty itself, without the C library's exception
// specification; clang refuses the C library's declaration after it, and
// takes Meschach's after the C library's. So the C library comes first.
#include <unistd.h>

extern "C" {
#include <meschach/matrix.h>
}

#undef min
#undef max
#undef catch
#undef error
#undef warning
