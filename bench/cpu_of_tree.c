/*
 * cpu_of_tree PROGRAM [ARG...]: runs PROGRAM and every process it leaves
 * behind (this process is their subreaper, so a daemon's background process
 * comes back here when its foreground parent ends), waits for all of them
 * and prints their CPU time in microseconds: "user SYS total" on one line to
 * standard error. Exit status: that of PROGRAM.
 */
#include <errno.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static long long micros(struct timeval t)
{
    return (long long)t.tv_sec * 1000000LL + t.tv_usec;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: cpu_of_tree PROGRAM [ARG...]\n");
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) {
        perror("cpu_of_tree: PR_SET_CHILD_SUBREAPER");
        return 126;
    }
    pid_t first = fork();
    if (first < 0) {
        perror("cpu_of_tree: fork");
        return 126;
    }
    if (first == 0) {
        execvp(argv[1], argv + 1);
        perror("cpu_of_tree: exec");
        _exit(127);
    }
    int first_status = 0;
    long long user = 0, sys = 0;
    for (;;) {
        int status;
        struct rusage usage;
        pid_t pid = wait4(-1, &status, 0, &usage);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break; /* ECHILD: all collected */
        }
        user += micros(usage.ru_utime);
        sys += micros(usage.ru_stime);
        if (pid == first)
            first_status = status;
    }
    fprintf(stderr, "%lld %lld %lld\n", user, sys, user + sys);
    return WIFEXITED(first_status) ? WEXITSTATUS(first_status) : 128 + WTERMSIG(first_status);
}
