/*
 * tovu-ps-feed: a fake battery of the kernel's power supply class, fed from
 * a raw device stream (*.raw, as the device emulator reads it). For each line
 * it replaces voltage_now, current_now and status in FOLDER, each file whole
 * (a temporary and a rename), as a driver following the kernel's convention
 * would show that measurement: the voltage in µV as the character device
 * converts it (raw * 2^-16 * SCALE), one current in µA, charge minus
 * discharge (raw charge * 2^-16 * 0.3125, raw discharge * 2^-16), positive
 * while charging, and the status from its sign.
 *
 *   tovu-ps-feed [-vf SCALE] [-p MS] STREAM FOLDER
 *       a line every MS milliseconds (default 5000), then exit
 *   tovu-ps-feed [-vf SCALE] -a ACKS -t TICKS [-b SHIFT] STREAM FOLDER
 *       in step with a daemon that runs with the tests' paced-waits library
 *       (tests/support/paced_waits.c) on the same FIFOs: the first line at
 *       once, then each next one after the daemon entered a wait, followed by
 *       one tick; a line whose sleep flag is set first moves the boot-time
 *       clock of SHIFT on by 10 s (a suspend). Exits once the daemon waits
 *       after the last line. The daemon never reads while a later line is
 *       being written, so those are rewritten in place: on ext4 a rename over a
 *       file, or a truncation to zero, flushes its data (auto_da_alloc), which
 *       costs a day's stream ten seconds and more.
 *
 * SCALE defaults to 1.098, the default voltage_scale. Exit status 0, or 1
 * with a message on standard error.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define FIXED_UNIT (1.0 / 65536.0)
#define CHARGE_UNIT_AMPERES 0.3125
#define SUSPEND_MS 10000

static void die(const char* what, const char* path)
{
    fprintf(stderr, "tovu-ps-feed: %s: %s (%s)\n", what, path, strerror(errno));
    exit(1);
}

/* Set once the daemon's reads follow the writes in step. */
static int in_place;

/* FOLDER/NAME replaced whole by TEXT (never empty). */
static void put(const char* folder, const char* name, const char* text)
{
    char path[4096], temp[4096];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    if (in_place) {
        /* Overwritten, then cut to the new length: never truncated to zero. */
        const size_t n = strlen(text);
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            die("cannot open", path);
        if (pwrite(fd, text, n, 0) != (ssize_t)n || ftruncate(fd, (off_t)n) != 0 ||
            close(fd) != 0)
            die("cannot write", path);
        return;
    }
    snprintf(temp, sizeof temp, "%s/.%s.new", folder, name);
    int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        die("cannot create", temp);
    size_t length = strlen(text);
    if (write(fd, text, length) != (ssize_t)length || close(fd) != 0)
        die("cannot write", temp);
    if (rename(temp, path) != 0)
        die("cannot rename", temp);
}

struct line {
    long long voltage, charge, discharge;
    unsigned long long timestamp;
    long long asleep;
};

static void show(const char* folder, const struct line* l, double scale)
{
    const double volts = (double)l->voltage * FIXED_UNIT * scale;
    const double amperes = (double)l->charge * FIXED_UNIT * CHARGE_UNIT_AMPERES -
                           (double)l->discharge * FIXED_UNIT;
    const long long microvolts = llround(volts * 1e6);
    const long long microamperes = llround(amperes * 1e6);
    char text[64];
    snprintf(text, sizeof text, "%lld\n", microvolts);
    put(folder, "voltage_now", text);
    snprintf(text, sizeof text, "%lld\n", microamperes);
    put(folder, "current_now", text);
    put(folder, "status", microamperes > 0   ? "Charging\n"
                          : microamperes < 0 ? "Discharging\n"
                                             : "Not charging\n");
}

/* One "wait MS" line from the daemon's announcements. */
static void await_wait(FILE* acks, const char* path)
{
    char text[64];
    if (fgets(text, sizeof text, acks) == NULL)
        die("no wait announced", path);
}

static int open_fifo(const char* path)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        die("cannot open", path);
    return fd;
}

int main(int argc, char** argv)
{
    double scale = 1.098;
    long period_ms = 5000;
    const char *acks_path = NULL, *ticks_path = NULL, *shift_path = NULL;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (strcmp(argv[i], "-vf") == 0)
            scale = atof(argv[i + 1]);
        else if (strcmp(argv[i], "-p") == 0)
            period_ms = atol(argv[i + 1]);
        else if (strcmp(argv[i], "-a") == 0)
            acks_path = argv[i + 1];
        else if (strcmp(argv[i], "-t") == 0)
            ticks_path = argv[i + 1];
        else if (strcmp(argv[i], "-b") == 0)
            shift_path = argv[i + 1];
        else
            break;
    }
    if (argc - i != 2 || (acks_path == NULL) != (ticks_path == NULL)) {
        fprintf(stderr, "usage: tovu-ps-feed [-vf SCALE] [-p MS | -a ACKS -t TICKS [-b SHIFT]] "
                        "STREAM FOLDER\n");
        return 1;
    }
    const char* stream_path = argv[i];
    const char* folder = argv[i + 1];
    FILE* stream = fopen(stream_path, "r");
    if (stream == NULL)
        die("cannot open", stream_path);
    FILE* acks = NULL;
    int ticks = -1;
    if (acks_path != NULL) {
        acks = fdopen(open_fifo(acks_path), "r");
        ticks = open_fifo(ticks_path);
    }

    long long shifted = 0;
    struct line l;
    unsigned long n = 0;
    while (fscanf(stream, "%lld %lld %lld %llu %lld", &l.voltage, &l.charge, &l.discharge,
                  &l.timestamp, &l.asleep) == 5) {
        if (n > 0) {
            if (acks != NULL) {
                await_wait(acks, acks_path);
            } else {
                struct timespec t = {period_ms / 1000, (period_ms % 1000) * 1000000L};
                while (nanosleep(&t, &t) != 0 && errno == EINTR) {
                }
            }
        }
        /* The first line goes in before the daemon starts: whole files,
         * since it may look as soon as they appear. */
        in_place = acks != NULL && n > 0;
        show(folder, &l, scale);
        if (acks != NULL && n > 0) {
            if (l.asleep && shift_path != NULL) {
                char text[32];
                shifted += SUSPEND_MS;
                snprintf(text, sizeof text, "%lld", shifted);
                /* In place, like the folder's files: the daemon reads it only
                 * after the tick, and the number only grows. */
                const size_t length = strlen(text);
                int fd = open(shift_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0 || pwrite(fd, text, length, 0) != (ssize_t)length ||
                    ftruncate(fd, (off_t)length) != 0 || close(fd) != 0)
                    die("cannot write", shift_path);
            }
            if (write(ticks, "t", 1) != 1)
                die("cannot tick", ticks_path);
        }
        ++n;
    }
    if (acks != NULL && n > 0)
        await_wait(acks, acks_path);
    fclose(stream);
    return n > 0 ? 0 : 1;
}
