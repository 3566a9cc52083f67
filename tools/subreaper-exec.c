/*
 * subreaper-exec PROGRAM [ARG...]: makes this process a child subreaper, then
 * execs PROGRAM. A native program for cross builds: the tests run under
 * qemu-user, which refuses PR_SET_CHILD_SUBREAPER to the programs it
 * emulates, yet the daemon tests must collect the daemon's background process
 * when its foreground parent exits. The flag survives exec, so the emulator
 * started here (and the test it runs) keeps it.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: subreaper-exec PROGRAM [ARG...]\n");
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) {
        fprintf(stderr, "subreaper-exec: PR_SET_CHILD_SUBREAPER: %s\n", strerror(errno));
        return 126;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "subreaper-exec: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
