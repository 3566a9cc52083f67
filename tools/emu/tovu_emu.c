/*
 * tovu_emu: an emulation of the battery-measurement driver, preloaded into an
 * unmodified tovu (LD_PRELOAD=libtovu_emu.so). It interposes open, open64,
 * openat, openat64, __open_2, __open64_2, __openat_2, ioctl, __ioctl_time64
 * and close for one path; every other path and descriptor goes to the system
 * library unchanged. fsync and fdatasync of any descriptor are traced and
 * then done.
 *
 * Environment (read when the emulated path is opened):
 *   TOVU_EMU_PATH    the emulated path, compared as text (default /dev/tovu0).
 *   TOVU_EMU_STREAM  raw stream file: one measurement per line, five integers
 *                    "raw_voltage raw_charge_current raw_discharge_current
 *                    timestamp asleep", the first three in 16.16 fixed point.
 *                    Blank lines are skipped. Unset: the emulator stays out
 *                    of the way (the path is opened for real). Unreadable or
 *                    malformed (a line without exactly five integers, a value
 *                    out of range): the open fails with EIO.
 *   TOVU_EMU_SPEED   divides every wait (default 1). 0 means no wait at all.
 *   TOVU_EMU_AT_END  what get-data does once the stream is exhausted:
 *                    "block" (default): wait until a signal arrives (its
 *                    handler runs), then deliver the last measurement again;
 *                    "fail": return -1 with errno ENODATA. An empty
 *                    stream fails so in either mode: it has no measurement
 *                    to deliver again.
 *   TOVU_EMU_TRACE   file to which every request is appended, one line each:
 *                      open pid=P path=PATH flags=0xF fd=N (F: open flags, hex)
 *                      set_update wake=W sleep=S
 *                      get_data line=K           (K: stream line, 0 = first)
 *                      get_data end              (stream exhausted, waiting)
 *                      get_data end (fail)       (stream exhausted, failing)
 *                      get_data line=K repeat    (after the wait at the end)
 *                      set_result percent=P volts=V
 *                      close fd=N
 *                      fail KIND call=N result=R
 *                      unknown request=0xR
 *                      signal S at KIND call=N
 *                      fsync path=PATH           (any descriptor, its /proc name)
 *                      fdatasync path=PATH
 *                      rename from=OLD to=NEW    (rename, renameat, renameat2;
 *                                                 the names as given)
 *                    and with TOVU_EMU_TRACE_WAITS=1 also
 *                      wait ms=W                 (a paced wait begins: W > 0 ms left)
 *                      waited ms=E               (it ended E ms after the delivery
 *                                                 it was paced from)
 *                    The sync and rename lines are written from the first
 *                    such call on, also before the emulated path is opened.
 *   TOVU_EMU_FAIL    "KIND:N:RESULT": the Nth request (from 1) of KIND
 *                    (open, set_update, get_data, set_result) fails with
 *                    RESULT (negative; -1 when left out), errno EIO. An open
 *                    always fails with -1.
 *   TOVU_EMU_CLOCK   "stream": the process's clocks (CLOCK_REALTIME,
 *                    CLOCK_MONOTONIC, CLOCK_BOOTTIME, as clock_gettime reads
 *                    them) show the timestamp of the measurement last
 *                    delivered, in ms (the stream's first one until then), so
 *                    that the daemon's timed rules follow the stream's time
 *                    and not the speed of a loaded machine. The emulator's
 *                    own pacing stays on the real monotonic clock.
 *   TOVU_EMU_SIGNAL  "KIND:N:SIGNO[,KIND:N:SIGNO...]": at the start of the Nth
 *                    request of KIND the process receives signal SIGNO, so
 *                    that it arrives while that request (and its wait) is in
 *                    progress, at an exact point of the run.
 *
 * The driver's pacing: get-data waits the wake interval after an awake
 * measurement and the sleep interval after an asleep one (milliseconds, as last
 * sent with set-update, divided by TOVU_EMU_SPEED). The first measurement is
 * ready at once. A signal during a wait runs its handler and the wait goes on,
 * as a restartable driver wait does.
 *
 * Request numbers are compared on their low 32 bits only: their direction and
 * size bits do not describe the records, so nothing is derived from them.
 */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "daemon/tovu_driver.h"

#define EMU_NS_PER_MS 1000000.0
/* Where the headers map clock_gettime to its 64-bit-time variant (32-bit
 * systems built with _TIME_BITS=64), that is the symbol called and caught. */
#if defined(__USE_TIME_BITS64) && defined(__TIMESIZE) && __TIMESIZE == 32
#define EMU_CLOCK_GETTIME_SYMBOL "__clock_gettime64"
#else
#define EMU_CLOCK_GETTIME_SYMBOL "clock_gettime"
#endif
#define EMU_MAX_WAIT_NS 3.0e18

enum emu_kind { KIND_OPEN, KIND_SET_UPDATE, KIND_GET_DATA, KIND_SET_RESULT, KIND_COUNT };
static const char* const kind_names[KIND_COUNT] = {"open", "set_update", "get_data", "set_result"};

static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_ioctl_time64)(int, unsigned long, ...);
static int (*real_close)(int);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
static int (*real_clock_gettime)(clockid_t, struct timespec*);

/* One emulated device per process; the daemon opens it once. */
static int emu_fd = -1;
static int trace_fd = -1;
static struct raw_measurement* stream;  /* the unread words zero */
static size_t stream_count;
static size_t stream_next;
static int32_t wake_interval_ms;
static int32_t sleep_interval_ms;
static double speed = 1.0;
static int fail_at_end;
static struct timespec ready_at;  /* CLOCK_MONOTONIC: when the next measurement is due */
static struct timespec delivered_at;  /* CLOCK_MONOTONIC: the last delivery */
static int trace_waits;
static const struct raw_measurement* clock_from;  /* TOVU_EMU_CLOCK=stream: its timestamp */
static int stream_clock;
static int fail_kind = -1;
static long fail_call;
static int fail_result = -1;
static long calls[KIND_COUNT];

#define EMU_MAX_SIGNALS 16
struct planned_signal {
    int kind;
    long call;
    int signo;
};
static struct planned_signal planned[EMU_MAX_SIGNALS];
static int planned_count;

static void resolve(void)
{
    if (real_open == NULL) {
        real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
        real_openat = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
        real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
        /* Only 32-bit systems with 64-bit time have it. */
        real_ioctl_time64 = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "__ioctl_time64");
        real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
        real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
        real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
        real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
        real_renameat =
            (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
        real_renameat2 = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(
            RTLD_NEXT, "renameat2");
        real_clock_gettime =
            (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, EMU_CLOCK_GETTIME_SYMBOL);
    }
}

/* The real monotonic clock, for the emulator's own pacing. */
static void real_monotonic(struct timespec* t)
{
    resolve();
    real_clock_gettime(CLOCK_MONOTONIC, t);
}

static void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void trace(const char* format, ...)
{
    if (trace_fd < 0)
        return;
    char line[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n > sizeof line - 2)
        n = (int)sizeof line - 2;
    line[n++] = '\n';
    /* One write per line, appended: lines of a process never interleave. */
    ssize_t w = write(trace_fd, line, (size_t)n);
    (void)w;
}

/* Blanks within a line; a carriage return counts as one, so CR LF ends work. */
static char* skip_blanks(char* p)
{
    while (*p == ' ' || *p == '\t' || *p == '\r')
        ++p;
    return p;
}

/* The next field of the current line. strtoll alone would skip a line end
   and take the field from the next line, merging a short line with the one
   after it. */
static int field_starts(char** p)
{
    *p = skip_blanks(*p);
    return **p == '-' || **p == '+' || (**p >= '0' && **p <= '9');
}

static int next_signed(char** p, long long* out, long long min, long long max)
{
    if (!field_starts(p))
        return 0;
    char* end;
    errno = 0;
    *out = strtoll(*p, &end, 10);
    int ok = end != *p && errno == 0 && *out >= min && *out <= max;
    *p = end;
    return ok;
}

static int next_unsigned(char** p, unsigned long long* out)
{
    /* A timestamp is unsigned: strtoull would wrap a minus sign. */
    if (!field_starts(p) || **p == '-')
        return 0;
    char* end;
    errno = 0;
    *out = strtoull(*p, &end, 10);
    int ok = end != *p && errno == 0;
    *p = end;
    return ok;
}

/* Reads the whole stream file; 0 on success. */
static int load_stream(const char* path)
{
    int fd = real_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t cap = 1 << 16, len = 0;
    char* text = malloc(cap + 1);
    for (;;) {
        if (text == NULL)
            break;
        if (len == cap) {
            char* bigger = realloc(text, 2 * cap + 1);
            if (bigger == NULL) {
                free(text);
                text = NULL;
                break;
            }
            text = bigger;
            cap *= 2;
        }
        ssize_t n = read(fd, text + len, cap - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += (size_t)n;
    }
    real_close(fd);
    if (text == NULL)
        return -1;
    text[len] = '\0';

    size_t lines = 0;
    for (size_t i = 0; i < len; ++i)
        lines += text[i] == '\n';
    stream = calloc(lines + 1, sizeof *stream);
    if (stream == NULL) {
        free(text);
        return -1;
    }
    stream_count = 0;
    char* p = text;
    int ok = 1;
    while (*p != '\0') {
        p = skip_blanks(p);
        if (*p == '\n') {  /* blank line */
            ++p;
            continue;
        }
        if (*p == '\0')
            break;
        struct raw_measurement m;
        memset(&m, 0, sizeof m);
        long long v[3], asleep;
        unsigned long long timestamp;
        for (int k = 0; k < 3 && ok; ++k)
            ok = next_signed(&p, &v[k], INT32_MIN, INT32_MAX);
        ok = ok && next_unsigned(&p, &timestamp) && next_signed(&p, &asleep, INT32_MIN, INT32_MAX);
        if (!ok)
            break;
        p = skip_blanks(p);
        if (*p != '\n' && *p != '\0') {  /* more than five fields */
            ok = 0;
            break;
        }
        if (*p == '\n')
            ++p;
        m.raw_voltage = (int32_t)v[0];
        m.raw_charge_current = (int32_t)v[1];
        m.raw_discharge_current = (int32_t)v[2];
        m.timestamp = timestamp;
        m.asleep = (int32_t)asleep;
        stream[stream_count++] = m;
    }
    free(text);
    if (!ok) {
        free(stream);
        stream = NULL;
        stream_count = 0;
        return -1;
    }
    return 0;
}

static void read_environment(void)
{
    const char* s = getenv("TOVU_EMU_SPEED");
    speed = s != NULL ? strtod(s, NULL) : 1.0;
    s = getenv("TOVU_EMU_AT_END");
    fail_at_end = s != NULL && strcmp(s, "fail") == 0;
    s = getenv("TOVU_EMU_FAIL");
    fail_kind = -1;
    if (s != NULL) {
        for (int k = 0; k < KIND_COUNT; ++k) {
            size_t n = strlen(kind_names[k]);
            if (strncmp(s, kind_names[k], n) == 0 && s[n] == ':') {
                char* end;
                fail_kind = k;
                fail_call = strtol(s + n + 1, &end, 10);
                fail_result = *end == ':' ? (int)strtol(end + 1, NULL, 10) : -1;
                if (fail_result >= 0)
                    fail_result = -1;
            }
        }
    }
    planned_count = 0;
    for (s = getenv("TOVU_EMU_SIGNAL"); s != NULL && *s != '\0' && planned_count < EMU_MAX_SIGNALS;) {
        for (int k = 0; k < KIND_COUNT; ++k) {
            size_t n = strlen(kind_names[k]);
            if (strncmp(s, kind_names[k], n) == 0 && s[n] == ':') {
                char* end;
                struct planned_signal* p = &planned[planned_count++];
                p->kind = k;
                p->call = strtol(s + n + 1, &end, 10);
                p->signo = *end == ':' ? (int)strtol(end + 1, &end, 10) : 0;
                break;
            }
        }
        s = strchr(s, ',');
        if (s != NULL)
            ++s;
    }
    s = getenv("TOVU_EMU_TRACE_WAITS");
    trace_waits = s != NULL && strcmp(s, "1") == 0;
    s = getenv("TOVU_EMU_CLOCK");
    stream_clock = s != NULL && strcmp(s, "stream") == 0;
    s = getenv("TOVU_EMU_TRACE");
    if (s != NULL && trace_fd < 0)
        trace_fd = real_open(s, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

/* Counts a request of `kind`; non-zero when it is the one chosen to fail. */
static int injected_failure(int kind)
{
    ++calls[kind];
    for (int i = 0; i < planned_count; ++i) {
        if (planned[i].kind == kind && planned[i].call == calls[kind] && planned[i].signo > 0) {
            trace("signal %d at %s call=%ld", planned[i].signo, kind_names[kind], calls[kind]);
            /* Handled before raise returns: the request then goes on. */
            raise(planned[i].signo);
        }
    }
    if (kind == fail_kind && calls[kind] == fail_call) {
        trace("fail %s call=%ld result=%d", kind_names[kind], calls[kind], fail_result);
        return 1;
    }
    return 0;
}

static int is_emulated_path(const char* path)
{
    const char* emulated = getenv("TOVU_EMU_PATH");
    if (emulated == NULL)
        emulated = "/dev/tovu0";
    return path != NULL && getenv("TOVU_EMU_STREAM") != NULL && strcmp(path, emulated) == 0;
}

static int emu_open(const char* path, int flags)
{
    read_environment();
    if (injected_failure(KIND_OPEN)) {
        errno = EIO;
        return -1;
    }
    if (stream == NULL && load_stream(getenv("TOVU_EMU_STREAM")) != 0) {
        trace("open pid=%ld path=%s flags=0x%x fd=-1 (bad stream)", (long)getpid(), path,
              (unsigned)flags);
        errno = EIO;
        return -1;
    }
    /* A real descriptor, so that its number is never handed out twice. */
    int fd = real_open("/dev/null", O_RDONLY);
    if (fd < 0)
        return -1;
    emu_fd = fd;
    stream_next = 0;
    real_monotonic(&ready_at);
    trace("open pid=%ld path=%s flags=0x%x fd=%d", (long)getpid(), path, (unsigned)flags, fd);
    return fd;
}

static int want_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE;
}

/* Every open variant ends here: the emulated path goes to the emulation
 * (with the caller's flags, as traced), any other path to the system's open or
 * openat with `extra_flags` added (O_LARGEFILE for the 64-bit entry points). */
static int route_open(int via_openat, int dirfd, const char* path, int flags, int extra_flags,
                      mode_t mode)
{
    resolve();
    if (is_emulated_path(path))
        return emu_open(path, flags);
    if (via_openat)
        return real_openat(dirfd, path, flags | extra_flags, mode);
    return real_open(path, flags | extra_flags, mode);
}

/* The mode argument is passed only when the call may create a file; it must be
 * read in the variadic function itself, hence a macro. */
#define OPEN_MODE(flags, mode)                                                                    \
    do {                                                                                          \
        (mode) = 0;                                                                               \
        if (want_mode(flags)) {                                                                   \
            va_list ap;                                                                           \
            va_start(ap, flags);                                                                  \
            (mode) = va_arg(ap, mode_t);                                                          \
            va_end(ap);                                                                           \
        }                                                                                         \
    } while (0)

/* The entry points are named by their symbols: where the system's headers
 * map open to open64 and ioctl to __ioctl_time64 (32-bit systems with 64-bit
 * file offsets and time), the plain names would define the 64-bit symbols
 * twice and leave the plain ones uncaught. */
#define ENTRY(symbol) __asm__(#symbol)

int entry_open(const char* path, int flags, ...) ENTRY(open);
int entry_open(const char* path, int flags, ...)
{
    mode_t mode;
    OPEN_MODE(flags, mode);
    return route_open(0, AT_FDCWD, path, flags, 0, mode);
}

int entry_open64(const char* path, int flags, ...) ENTRY(open64);
int entry_open64(const char* path, int flags, ...)
{
    mode_t mode;
    OPEN_MODE(flags, mode);
    return route_open(0, AT_FDCWD, path, flags, O_LARGEFILE, mode);
}

int entry_openat(int dirfd, const char* path, int flags, ...) ENTRY(openat);
int entry_openat(int dirfd, const char* path, int flags, ...)
{
    mode_t mode;
    OPEN_MODE(flags, mode);
    return route_open(1, dirfd, path, flags, 0, mode);
}

int entry_openat64(int dirfd, const char* path, int flags, ...) ENTRY(openat64);
int entry_openat64(int dirfd, const char* path, int flags, ...)
{
    mode_t mode;
    OPEN_MODE(flags, mode);
    return route_open(1, dirfd, path, flags, O_LARGEFILE, mode);
}

/* The fortified entry points, called by code built with _FORTIFY_SOURCE. They
 * take no mode: without O_CREAT or O_TMPFILE the system ignores the 0 passed
 * on, and a call with either is the caller's fault (the system's own __open_2
 * aborts on it). */
int entry_open_2(const char* path, int flags) ENTRY(__open_2);
int entry_open_2(const char* path, int flags)
{
    return route_open(0, AT_FDCWD, path, flags, 0, 0);
}

int entry_open64_2(const char* path, int flags) ENTRY(__open64_2);
int entry_open64_2(const char* path, int flags)
{
    return route_open(0, AT_FDCWD, path, flags, O_LARGEFILE, 0);
}

int entry_openat_2(int dirfd, const char* path, int flags) ENTRY(__openat_2);
int entry_openat_2(int dirfd, const char* path, int flags)
{
    return route_open(1, dirfd, path, flags, 0, 0);
}

int entry_close(int fd) ENTRY(close);
int entry_close(int fd)
{
    resolve();
    if (fd >= 0 && fd == emu_fd) {
        trace("close fd=%d", fd);
        emu_fd = -1;
    }
    return real_close(fd);
}

/* The latest time a timespec holds: a 32-bit time_t ends in 2038. */
#define EMU_TIME_MAX ((time_t)((((time_t)1 << (sizeof(time_t) * 8 - 2)) - 1) * 2 + 1))

static void add_ms(struct timespec* t, double ms)
{
    double ns = ms * EMU_NS_PER_MS;
    /* A tiny speed factor can make the wait exceed what a long long holds,
       and converting that would be undefined: such a wait is capped (about
       a century, or the end of time_t where that comes first), and a
       negative or NaN one is no wait. */
    if (!(ns > 0.0))
        return;
    if (ns > EMU_MAX_WAIT_NS)
        ns = EMU_MAX_WAIT_NS;
    long long whole = (long long)ns;
    long long seconds = whole / 1000000000LL;
    long nanoseconds = (long)(whole % 1000000000LL);
    if (t->tv_nsec + nanoseconds >= 1000000000L) {
        seconds += 1;
        nanoseconds -= 1000000000L;
    }
    if ((long long)(EMU_TIME_MAX - t->tv_sec) < seconds) {
        t->tv_sec = EMU_TIME_MAX;
        t->tv_nsec = 999999999L;
        return;
    }
    t->tv_sec += (time_t)seconds;
    t->tv_nsec += nanoseconds;
}

static double ms_between(const struct timespec* from, const struct timespec* to)
{
    return (double)(to->tv_sec - from->tv_sec) * 1000.0 +
           (double)(to->tv_nsec - from->tv_nsec) / EMU_NS_PER_MS;
}

/* Waits until ready_at; a signal runs its handler and the wait goes on. */
static void wait_until_ready(void)
{
    struct timespec now;
    int traced = 0;
    if (trace_waits) {
        real_monotonic(&now);
        const double left = ms_between(&now, &ready_at);
        traced = left > 0.0;  /* a measurement already due is no wait */
        if (traced)
            trace("wait ms=%.0f", left);
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ready_at, NULL) == EINTR) {
    }
    if (traced) {
        real_monotonic(&now);
        trace("waited ms=%.0f", ms_between(&delivered_at, &now));
    }
}

static void deliver(void* arg, const struct raw_measurement* m)
{
    /* Exactly the driver's record: 32 bytes, the unread words zero. */
    memcpy(arg, m, sizeof *m);
}

static int emu_get_data(void* arg)
{
    if (stream_next >= stream_count) {
        if (fail_at_end || stream_count == 0) {
            trace("get_data end (fail)");
            errno = ENODATA;
            return -1;
        }
        /* Signals are held from before the trace line, so that one sent as
           soon as the line appears is not lost before the wait begins;
           sigsuspend returns once a handler has run. */
        sigset_t all, old;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
        trace("get_data end");
        sigsuspend(&old);
        sigprocmask(SIG_SETMASK, &old, NULL);
        trace("get_data line=%zu repeat", stream_count - 1);
        deliver(arg, &stream[stream_count - 1]);
        return 0;
    }
    if (speed > 0.0)
        wait_until_ready();
    const struct raw_measurement* m = &stream[stream_next];
    trace("get_data line=%zu", stream_next);
    deliver(arg, m);
    clock_from = m;
    ++stream_next;
    if (speed > 0.0) {
        /* Paced from the moment of delivery, like a driver's sampling timer
           restarted by each read. */
        real_monotonic(&ready_at);
        delivered_at = ready_at;
        add_ms(&ready_at, (m->asleep ? sleep_interval_ms : wake_interval_ms) / speed);
    }
    return 0;
}

/* Every ioctl variant ends here; other descriptors go to the system's own
 * variant of the same name (`time64`: __ioctl_time64, where time-bearing
 * records have 64-bit times). */
static int route_ioctl(int time64, int fd, unsigned long request, void* arg)
{
    resolve();
    if (fd < 0 || fd != emu_fd)
        return (time64 && real_ioctl_time64 != NULL ? real_ioctl_time64 : real_ioctl)(fd, request,
                                                                                      arg);

    uint32_t number = (uint32_t)(request & 0xffffffffu);
    struct update_intervals intervals;
    struct result_report report;
    switch (number) {
    case TOVU_IOCTL_SET_UPDATE:
        if (injected_failure(KIND_SET_UPDATE))
            return errno = EIO, fail_result;
        memcpy(&intervals, arg, sizeof intervals);
        wake_interval_ms = intervals.wake_interval;
        sleep_interval_ms = intervals.sleep_interval;
        trace("set_update wake=%d sleep=%d", intervals.wake_interval, intervals.sleep_interval);
        return 0;
    case TOVU_IOCTL_GET_DATA:
        if (injected_failure(KIND_GET_DATA))
            return errno = EIO, fail_result;
        return emu_get_data(arg);
    case TOVU_IOCTL_SET_RESULT:
        if (injected_failure(KIND_SET_RESULT))
            return errno = EIO, fail_result;
        memcpy(&report, arg, sizeof report);
        trace("set_result percent=%d volts=%d", report.percent, report.volts);
        return 0;
    default:
        trace("unknown request=%#lx", request);
        errno = ENOTTY;
        return -1;
    }
}

#define IOCTL_ARG(request, arg)                                                                   \
    do {                                                                                          \
        va_list ap;                                                                               \
        va_start(ap, request);                                                                    \
        (arg) = va_arg(ap, void*);                                                                \
        va_end(ap);                                                                               \
    } while (0)

int entry_ioctl(int fd, unsigned long request, ...) ENTRY(ioctl);
int entry_ioctl(int fd, unsigned long request, ...)
{
    void* arg;
    IOCTL_ARG(request, arg);
    return route_ioctl(0, fd, request, arg);
}

int entry_ioctl_time64(int fd, unsigned long request, ...) ENTRY(__ioctl_time64);
int entry_ioctl_time64(int fd, unsigned long request, ...)
{
    void* arg;
    IOCTL_ARG(request, arg);
    return route_ioctl(1, fd, request, arg);
}

/* Syncs, traced with the name the descriptor has, so that a test sees what
 * was made durable and when among the requests. */
static void trace_sync(const char* kind, int fd)
{
    const char* s = getenv("TOVU_EMU_TRACE");
    if (trace_fd < 0 && s != NULL && getenv("TOVU_EMU_STREAM") != NULL)
        trace_fd = real_open(s, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    char link[64];
    char name[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, name, sizeof name - 1);
    name[n > 0 ? n : 0] = '\0';
    trace("%s path=%s", kind, name);
}

int entry_fsync(int fd) ENTRY(fsync);
int entry_fsync(int fd)
{
    resolve();
    trace_sync("fsync", fd);
    return real_fsync(fd);
}

int entry_fdatasync(int fd) ENTRY(fdatasync);
int entry_fdatasync(int fd)
{
    resolve();
    trace_sync("fdatasync", fd);
    return real_fdatasync(fd);
}

/* Renames, traced with the names given, so that a test sees a replaced
 * file's syncs on either side of its rename. */
static void trace_rename(const char* from, const char* to)
{
    const char* s = getenv("TOVU_EMU_TRACE");
    if (trace_fd < 0 && s != NULL && getenv("TOVU_EMU_STREAM") != NULL)
        trace_fd = real_open(s, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    trace("rename from=%s to=%s", from != NULL ? from : "", to != NULL ? to : "");
}

int entry_rename(const char* from, const char* to) ENTRY(rename);
int entry_rename(const char* from, const char* to)
{
    resolve();
    trace_rename(from, to);
    return real_rename(from, to);
}

int entry_renameat(int from_dir, const char* from, int to_dir, const char* to) ENTRY(renameat);
int entry_renameat(int from_dir, const char* from, int to_dir, const char* to)
{
    resolve();
    trace_rename(from, to);
    return real_renameat(from_dir, from, to_dir, to);
}

int entry_renameat2(int from_dir, const char* from, int to_dir, const char* to,
                    unsigned int flags) ENTRY(renameat2);
int entry_renameat2(int from_dir, const char* from, int to_dir, const char* to,
                    unsigned int flags)
{
    resolve();
    trace_rename(from, to);
    if (real_renameat2 == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real_renameat2(from_dir, from, to_dir, to, flags);
}

/* The clocks the daemon reads. With TOVU_EMU_CLOCK=stream (read at the
 * emulated open) they show the stream's time once the stream is loaded. */
static void stream_time(struct timespec* t)
{
    const struct raw_measurement* m = clock_from != NULL ? clock_from : &stream[0];
    t->tv_sec = (time_t)(m->timestamp / 1000);
    t->tv_nsec = (long)(m->timestamp % 1000) * 1000000L;
}

#if defined(__USE_TIME_BITS64) && defined(__TIMESIZE) && __TIMESIZE == 32
int entry_clock_gettime(clockid_t id, struct timespec* t) ENTRY(__clock_gettime64);
#else
int entry_clock_gettime(clockid_t id, struct timespec* t) ENTRY(clock_gettime);
#endif
int entry_clock_gettime(clockid_t id, struct timespec* t)
{
    if (stream_clock && stream != NULL && stream_count > 0 &&
        (id == CLOCK_REALTIME || id == CLOCK_MONOTONIC || id == CLOCK_BOOTTIME)) {
        stream_time(t);
        return 0;
    }
    resolve();
    return real_clock_gettime(id, t);
}
