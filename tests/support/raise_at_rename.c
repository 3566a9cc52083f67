/* Preloaded into the tovu binary by tests: a real signal at a chosen moment
 * of a configuration write. TOVU_RAISE_AT_RENAME=SIG raises SIG in the
 * process just before rename(2) runs (the temporary file is complete then);
 * TOVU_RAISE_AT_RENAME=SIG,fail also makes that rename fail with EXDEV. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int rename(const char* from, const char* to)
{
    int (*real_rename)(const char*, const char*) =
        (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    const char* spec = getenv("TOVU_RAISE_AT_RENAME");
    if (spec != NULL) {
        int sig = atoi(spec);
        if (sig > 0)
            raise(sig);
        if (strstr(spec, ",fail") != NULL) {
            errno = EXDEV;
            return -1;
        }
    }
    return real_rename(from, to);
}
