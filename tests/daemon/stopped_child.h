// A child of the test process that stops itself (the emulator raises
// SIGSTOP at a chosen request): the test acts on the daemon's files between
// two rows, whatever the machine's speed, and lets it go on with SIGCONT,
// which no handler of the daemon sees.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// Waits until `pid` (a child of this process) has stopped; false when it did
// not within about `timeout_ms` or ended instead.
inline bool wait_until_stopped(pid_t pid, int timeout_ms)
{
    if (pid <= 0)
        return false;
    for (int waited = 0; waited < timeout_ms; ++waited) {
        int wstatus = 0;
        const pid_t r = waitpid(pid, &wstatus, WNOHANG | WUNTRACED);
        if (r == pid)
            return WIFSTOPPED(wstatus);
        if (r < 0 && errno != EINTR)
            return false;
        usleep(1000);
    }
    return false;
}
