/*
 * Turns small attribute files into text, numbers and status words. ps_file_read keeps its
 * descriptor in the caller's ps_file from one call to the next, and the two parsers work on
 * nothing but the bytes and length it delivers. A ps_file has to pass through ps_file_reset before
 * its first read, because a zeroed one would claim descriptor 0 as its own; after a failed read it
 * is closed and ready for another attempt.
 */
#include "daemon/ps_attribute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long SYSFS_MAGIC_NUMBER = 0x62656572;  // f_type of sysfs (linux/magic.h)

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

bool parse_ps_integer(const char* text, size_t length, long long* value)
{
    char copy[PS_ATTRIBUTE_CAPACITY];
    // strtoll would stop at a NUL inside the bytes, so "12", a NUL and more text is refused here
    // instead of being read as 12.
    if (length >= sizeof copy || std::memchr(text, '\0', length) != nullptr)
        return false;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call could pass for ERANGE.
    errno = 0;
    const long long v = std::strtoll(copy, &end, 10);
    if (end == copy || errno == ERANGE)
        return false;
    while (is_blank(*end))
        ++end;
    if (*end != '\0')
        return false;
    *value = v;
    return true;
}

ps_status parse_ps_status(const char* text, size_t length)
{
    size_t n = 0;
    while (n < length && text[n] != '\r' && text[n] != '\n')
        ++n;
    static const struct {
        const char* word;
        ps_status status;
    } WORDS[] = {{"Charging", PS_STATUS_CHARGING},
                 {"Discharging", PS_STATUS_DISCHARGING},
                 {"Not charging", PS_STATUS_NOT_CHARGING},
                 {"Full", PS_STATUS_FULL}};
    for (const auto& w : WORDS)
        if (std::strlen(w.word) == n && std::memcmp(text, w.word, n) == 0)
            return w.status;
    return PS_STATUS_UNKNOWN;
}

void ps_file_reset(ps_file* f)
{
    f->fd = -1;
    f->plain = true;
}

void ps_file_close(ps_file* f)
{
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
}

// The callers' strerror text is made before this runs, so a change of errno by close cannot alter
// the reason reported.
static ps_read_result failed(ps_file* f, const char** reason, const char* why)
{
    ps_file_close(f);
    *reason = why;
    return PS_READ_FAILED;
}

ps_read_result ps_file_read(ps_file* f, const char* path, char (&text)[PS_ATTRIBUTE_CAPACITY],
                            size_t* length, const char** reason)
{
    *length = 0;
    text[0] = '\0';
    if (f->fd >= 0 && f->plain) {
        // A file replaced by rename or deleted keeps its open description
        // but loses its name: read the one at the path instead.
        struct stat st;
        if (fstat(f->fd, &st) != 0 || st.st_nlink == 0)
            ps_file_close(f);
    }
    if (f->fd < 0) {
        // Non-blocking: a FIFO planted in the folder must not hold the service.
        f->fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (f->fd < 0) {
            const int error = errno;
            *reason = std::strerror(error);
            return error == ENOENT ? PS_READ_MISSING : PS_READ_FAILED;
        }
        struct statfs fs;
        f->plain = !(fstatfs(f->fd, &fs) == 0 && static_cast<long>(fs.f_type) == SYSFS_MAGIC_NUMBER);
        struct stat st;
        if (fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode))
            return failed(f, reason, "not a regular file");
    }
    // Short reads are normal for some files: read to the end.
    size_t got = 0;
    for (;;) {
        const ssize_t n = pread(f->fd, text + got, sizeof text - 1 - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed(f, reason, std::strerror(errno));
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
        if (got == sizeof text - 1) {
            char extra;
            // A full buffer holds 63 bytes and room for the terminator. Reading one byte more
            // tells a value of exactly 63 bytes, which is accepted, from a longer one, which would
            // otherwise be cut and might still parse as a number.
            if (pread(f->fd, &extra, 1, static_cast<off_t>(got)) > 0)
                return failed(f, reason, "value too long");
            break;
        }
    }
    text[got] = '\0';
    *length = got;
    return PS_READ_OK;
}
