/* Preloaded into the tovu binary by the power supply tests: the daemon's own
 * waits and its view of suspends, under the test's control.
 *
 * TOVU_TEST_TICKS=FIFO, TOVU_TEST_ACKS=FIFO: a wait of the daemon (ppoll with
 * no descriptors) writes "wait MS\n" (the timeout it asked for) to ACKS, then
 * waits, with the daemon's signal mask, for one byte on TICKS instead of the
 * timeout: a signal still cuts it short. So a test writes a measurement into
 * the fake battery and then lets exactly one wait pass. With TOVU_TEST_ACKS
 * alone the waits are real, only announced.
 * TOVU_TEST_BOOTTIME_SHIFT=FILE: CLOCK_BOOTTIME runs ahead by the number of
 * milliseconds FILE holds, read at every call: a suspend, as the daemon sees
 * it.
 * TOVU_TEST_NO_SYNC=1: fsync and fdatasync return at once. For long runs in a
 * scratch folder on a disk, where two syncs per result file cost a day's
 * stream twenty seconds; the bytes written are the same, only their
 * durability is given up, as on the tmpfs a phone's /run is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Named by their symbols: on 32-bit systems with 64-bit time the headers map
 * the plain names to the 64-bit ones. */
#define ENTRY(symbol) __asm__(#symbol)

/* struct __timespec64 of 32-bit systems (little-endian). */
struct timespec64_32 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t padding;
};

static long long shift_ms(void)
{
    const char* path = getenv("TOVU_TEST_BOOTTIME_SHIFT");
    if (path == NULL)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    return atoll(text);
}

static void add_ms(int64_t* sec, long* nsec, long long ms)
{
    long long ns = (long long)*nsec + (ms % 1000) * 1000000LL;
    *sec += ms / 1000 + ns / 1000000000LL;
    *nsec = (long)(ns % 1000000000LL);
}

int entry_clock_gettime(clockid_t id, struct timespec* t) ENTRY(clock_gettime);
int entry_clock_gettime(clockid_t id, struct timespec* t)
{
    int (*real)(clockid_t, struct timespec*) =
        (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    int r = real(id, t);
    if (r == 0 && id == CLOCK_BOOTTIME) {
        int64_t sec = t->tv_sec;
        long nsec = t->tv_nsec;
        add_ms(&sec, &nsec, shift_ms());
        t->tv_sec = (time_t)sec;
        t->tv_nsec = nsec;
    }
    return r;
}

static int syncs_skipped(void)
{
    const char* skip = getenv("TOVU_TEST_NO_SYNC");
    return skip != NULL && strcmp(skip, "1") == 0;
}

int fsync(int fd)
{
    if (syncs_skipped())
        return 0;
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

int fdatasync(int fd)
{
    if (syncs_skipped())
        return 0;
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return real(fd);
}

static int open_fifo(const char* name)
{
    const char* path = getenv(name);
    /* Read and write: opening never waits for the other end. */
    return path == NULL ? -1 : open(path, O_RDWR | O_CLOEXEC);
}

/* The test's tick in place of a wait of `timeout_ms`; -2: not under test. */
static int ticked_wait(long long timeout_ms, const sigset_t* mask,
                       int (*real_wait)(struct pollfd*, nfds_t, const sigset_t*))
{
    static int opened = 0, ticks = -1, acks = -1;
    if (!opened) {
        opened = 1;
        ticks = open_fifo("TOVU_TEST_TICKS");
        acks = open_fifo("TOVU_TEST_ACKS");
    }
    if (acks < 0)
        return -2;
    char line[48];
    int length = snprintf(line, sizeof line, "wait %lld\n", timeout_ms);
    if (write(acks, line, (size_t)length) != length || ticks < 0)
        return -2;
    struct pollfd p = {ticks, POLLIN, 0};
    int r = real_wait(&p, 1, mask);
    if (r > 0) {
        char byte;
        if (read(ticks, &byte, 1) != 1)
            return -1;
        return 0;  /* as if the timeout passed */
    }
    return r;
}

static int (*real_ppoll)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);

static int wait_forever(struct pollfd* fds, nfds_t n, const sigset_t* mask)
{
    return real_ppoll(fds, n, NULL, mask);
}

int entry_ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
                const sigset_t* mask) ENTRY(ppoll);
int entry_ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
                const sigset_t* mask)
{
    if (real_ppoll == NULL)
        real_ppoll = (int (*)(struct pollfd*, nfds_t, const struct timespec*,
                              const sigset_t*))dlsym(RTLD_NEXT, "ppoll");
    if (n == 0 && timeout != NULL) {
        long long ms = (long long)timeout->tv_sec * 1000 + timeout->tv_nsec / 1000000;
        int r = ticked_wait(ms, mask, wait_forever);
        if (r != -2)
            return r;
    }
    return real_ppoll(fds, n, timeout, mask);
}

#if defined(__SIZEOF_LONG__) && __SIZEOF_LONG__ == 4
static int (*real_clock_gettime64)(clockid_t, struct timespec64_32*);
static int (*real_ppoll64)(struct pollfd*, nfds_t, const struct timespec64_32*, const sigset_t*);

int entry_clock_gettime64(clockid_t id, struct timespec64_32* t) ENTRY(__clock_gettime64);
int entry_clock_gettime64(clockid_t id, struct timespec64_32* t)
{
    if (real_clock_gettime64 == NULL)
        real_clock_gettime64 =
            (int (*)(clockid_t, struct timespec64_32*))dlsym(RTLD_NEXT, "__clock_gettime64");
    int r = real_clock_gettime64(id, t);
    if (r == 0 && id == CLOCK_BOOTTIME) {
        long nsec = t->tv_nsec;
        add_ms(&t->tv_sec, &nsec, shift_ms());
        t->tv_nsec = (int32_t)nsec;
    }
    return r;
}

static int wait_forever64(struct pollfd* fds, nfds_t n, const sigset_t* mask)
{
    return real_ppoll64(fds, n, NULL, mask);
}

int entry_ppoll64(struct pollfd* fds, nfds_t n, const struct timespec64_32* timeout,
                  const sigset_t* mask) ENTRY(__ppoll64);
int entry_ppoll64(struct pollfd* fds, nfds_t n, const struct timespec64_32* timeout,
                  const sigset_t* mask)
{
    if (real_ppoll64 == NULL)
        real_ppoll64 = (int (*)(struct pollfd*, nfds_t, const struct timespec64_32*,
                                const sigset_t*))dlsym(RTLD_NEXT, "__ppoll64");
    if (n == 0 && timeout != NULL) {
        long long ms = (long long)timeout->tv_sec * 1000 + timeout->tv_nsec / 1000000;
        int r = ticked_wait(ms, mask, wait_forever64);
        if (r != -2)
            return r;
    }
    return real_ppoll64(fds, n, timeout, mask);
}
#endif
