#include "daemon/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "frame/std_descriptors.h"

// Standard output is a regular file: writes to it never wait, so lines go
// through the stream's buffer as any other output (one write per buffer).
// Otherwise each line is one write of its own, the stream is unbuffered so
// that its lines keep their place among them.
static bool console_buffered = true;
// True while a direct write to standard output could wait: each line then
// polls first. A pipe with room for PIPE_BUF bytes takes a shorter line whole
// without waiting.
static bool console_may_wait = false;

static bool is_regular(int fd)
{
    struct stat st;
    // A write to a regular file never waits for a reader.
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

void console_claim_standard_descriptors()
{
    open_standard_descriptors();
    // Anything already buffered goes first, and nothing buffered is left to
    // be written by both processes of the fork.
    std::fflush(stdout);
    console_buffered = is_regular(STDOUT_FILENO);
    console_may_wait = !console_buffered;
    if (!console_buffered)
        std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void console_stop_waiting()
{
    struct stat before;
    if (console_buffered || fstat(STDOUT_FILENO, &before) != 0)
        return;
    // Opening the descriptor's /proc entry gives the same pipe or terminal a
    // new description, whose O_NONBLOCK nobody else sees. A pipe without a
    // reader refuses (ENXIO): its writes fail at once anyway.
    int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        console_may_wait = true;
        return;
    }
    struct stat after;
    if (fstat(fd, &after) == 0 && after.st_dev == before.st_dev &&
        after.st_ino == before.st_ino && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO) {
        console_may_wait = false;
    } else {
        console_may_wait = true;
    }
    close(fd);
}

// A line that is not buffered: at most CONSOLE_LINE_CAPACITY - 1 bytes, in
// one write or not at all.
static void write_unbuffered(const char* line, size_t length)
{
    if (length >= static_cast<size_t>(CONSOLE_LINE_CAPACITY))
        length = CONSOLE_LINE_CAPACITY - 1;
    if (console_may_wait) {
        pollfd out = {STDOUT_FILENO, POLLOUT, 0};
        if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0)
            return;
    }
    // One write, never retried: what does not go at once is lost.
    ssize_t written = write(STDOUT_FILENO, line, length);
    (void)written;
}

void console_line(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (console_buffered) {
        std::vfprintf(stdout, format, ap);
        va_end(ap);
        // A regular file is read while the service runs (tovu -d > tovu.out):
        // each line goes as it happens, one write per line.
        std::fflush(stdout);
        return;
    }
    // Off the stack, like the log row (single-threaded; handlers only set flags).
    static char line[CONSOLE_LINE_CAPACITY];
    int length = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (length < 0)
        return;
    write_unbuffered(line, static_cast<size_t>(length));
}

void console_text(const char* text, size_t length)
{
    if (console_buffered) {
        // One thread: the stream's lock would guard nothing. Flushed as
        // console_line is: the file is read while the service runs.
        fwrite_unlocked(text, 1, length, stdout);
        fflush_unlocked(stdout);
        return;
    }
    write_unbuffered(text, length);
}
