// The one way the program ends on an error: a line on standard output, then
// exit with the given status (-1 is seen as 255 by the parent).
#pragma once

[[noreturn]] void tovu_fatal(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
