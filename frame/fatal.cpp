/*
 * Prints a printf-style message, then ends the process.
 */
#include "frame/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void tovu_fatal(int status, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
    std::fflush(stdout);
    // Static destructors run here, but callers' locals are not destroyed.
    std::exit(status);
}
