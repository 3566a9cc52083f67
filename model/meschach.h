// The only place that includes Meschach. Its headers are C without linkage
// guards and define macros (min, max, catch, error, warning) that break C++:
// they come after the standard headers and the macros are removed here.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <meschach/matrix.h>
}

#undef min
#undef max
#undef catch
#undef error
#undef warning
