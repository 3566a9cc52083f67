#include "daemon/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/clock.h"
#include "daemon/console.h"

constexpr mode_t LOG_FILE_MODE = 0666;  // less the umask
// Each way of opening appends and never waits: O_NONBLOCK keeps a FIFO that
// slips in from holding up the open, O_NOFOLLOW refuses a symbolic link.
// Read access too: the end of an existing log is looked at before appending.
constexpr int LOG_OPEN_FLAGS = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// Tries when the path changes between looking and opening.
constexpr int LOG_OPEN_ATTEMPTS = 3;

enum log_outcome {
    LOG_CREATED,   // a new, empty file of our own
    LOG_APPENDED,  // an existing regular file of our own
    LOG_REFUSED,   // something else stands at the path: left alone
    LOG_FAILED,    // no file could be created (errno in *error)
};

// A file the daemon may write into without harming anyone else: regular, its
// only name being the log path, and its owner the daemon's own user (a hard
// link to another file has a second name).
static bool own_single_file(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

static off_t whole_rows_length(int fd, off_t size);
static bool cut_to_length(daemon_log* log, off_t length);

static bool adopt(daemon_log* log, int fd, const struct stat* expected)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !own_single_file(st) ||
        (expected != nullptr && (st.st_dev != expected->st_dev || st.st_ino != expected->st_ino))) {
        close(fd);
        return false;
    }
    log->fd = fd;
    log->dev = st.st_dev;
    log->ino = st.st_ino;
    log->cut_to = -1;
    // An existing log may end in a row torn by a power cut (or NUL blocks):
    // appended to, it would merge with the next row. Cut back to the last
    // line feed; if that fails, the first row written tries again.
    if (expected != nullptr && st.st_size > 0) {
        const off_t whole = whole_rows_length(fd, st.st_size);
        if (whole < st.st_size)
            cut_to_length(log, whole);
    }
    return true;
}

static log_outcome attach(daemon_log* log, int* error)
{
    for (int attempt = 0; attempt < LOG_OPEN_ATTEMPTS; ++attempt) {
        int fd = open(log->path, LOG_OPEN_FLAGS | O_CREAT | O_EXCL, LOG_FILE_MODE);
        if (fd >= 0) {
            if (!adopt(log, fd, nullptr))
                return LOG_REFUSED;
            // The new name must survive a power cut, or the rows go with it.
            sync_folder_of(log->path);
            return LOG_CREATED;
        }
        if (errno != EEXIST) {
            *error = errno;
            return LOG_FAILED;
        }
        struct stat st;
        if (lstat(log->path, &st) != 0) {
            if (errno == ENOENT)
                continue;  // gone again: create it
            *error = errno;
            return LOG_FAILED;
        }
        if (!own_single_file(st))
            return LOG_REFUSED;
        fd = open(log->path, LOG_OPEN_FLAGS);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            return LOG_REFUSED;  // replaced by a link or a FIFO meanwhile
        }
        // The file opened must be the one looked at.
        return adopt(log, fd, &st) ? LOG_APPENDED : LOG_REFUSED;
    }
    return LOG_REFUSED;
}

static void report_not_logging(daemon_log* log, log_outcome outcome, int error)
{
    if (outcome == LOG_REFUSED)
        console_line("Not logging, not a regular file of this service: %s\n", log->path);
    else
        console_line("Not logging, cannot create log file: %s (%s)\n", log->path,
                     std::strerror(error));
    log->trouble_reported = true;
}

bool log_open(daemon_log* log, const char* path)
{
    std::snprintf(log->path, sizeof log->path, "%s", path);
    log->fd = -1;
    log->cut_to = -1;
    log->rows_lost = 0;
    log->trouble_reported = false;
    log->unsynced = false;
    log->synced_at_ms = boottime_ms();
    log->path_look_due = true;  // and the clock starts at the first row
    log->path_looked_at_ms = 0;
    int error = 0;
    log_outcome outcome = attach(log, &error);
    if (outcome == LOG_FAILED)
        return false;
    if (outcome == LOG_APPENDED)
        console_line("Log file could not be rotated, appending to it: %s\n", log->path);
    else if (outcome == LOG_REFUSED)
        report_not_logging(log, outcome, error);
    return true;
}

void log_look_at_path(daemon_log* log)
{
    log->path_look_due = true;
}

// True while the file open is the one at the path. A path that cannot be
// looked at (other than missing) keeps the file: there is nothing better.
//
// The path lookup cost a third of the service's time per row, so it is made
// only when the open file itself (one fstat) shows that it lost its one name,
// when asked to, or when the interval has passed: a log renamed under the
// service keeps its name count, and only a look at the path finds it.
static bool still_at_path(daemon_log* log)
{
    struct stat st;
    const int64_t now = monotonic_ms();
    if (!log->path_look_due && now - log->path_looked_at_ms < LOG_PATH_CHECK_INTERVAL_MS &&
        fstat(log->fd, &st) == 0 && st.st_nlink == 1)
        return true;
    log->path_look_due = false;
    log->path_looked_at_ms = now;
    if (lstat(log->path, &st) != 0)
        return errno != ENOENT;
    return st.st_dev == log->dev && st.st_ino == log->ino;
}

// Follows the log to its path: a deleted or replaced log is closed (which
// frees a deleted file's space) and the path opened again.
static void follow_path(daemon_log* log)
{
    if (log->fd >= 0) {
        if (still_at_path(log))
            return;
        // Moved away rather than deleted, its last rows still count.
        if (log->unsynced)
            fdatasync(log->fd);
        log->unsynced = false;
        close(log->fd);
        log->fd = -1;
        log->trouble_reported = false;  // a new spell: say what became of the log
    }
    int error = 0;
    log_outcome outcome = attach(log, &error);
    if (outcome == LOG_CREATED || outcome == LOG_APPENDED)
        console_line("Log file reopened: %s\n", log->path);
    else if (!log->trouble_reported)
        report_not_logging(log, outcome, error);
}

// Cuts the file back to `length`; false (and kept for the next row) when
// that fails, since a row appended after a torn one would complete it.
static bool cut_to_length(daemon_log* log, off_t length)
{
    if (ftruncate(log->fd, length) == 0) {
        log->cut_to = -1;
        return true;
    }
    log->cut_to = length;
    return false;
}

// One row, whole or not at all; on failure errno is in *error.
static bool write_whole(daemon_log* log, const char* row, size_t length, int* error)
{
    if (log->cut_to >= 0 && !cut_to_length(log, log->cut_to)) {
        *error = errno;
        return false;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(log->fd, row + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            *error = n < 0 ? errno : EIO;
            break;
        }
    }
    if (done == length)
        return true;
    if (done > 0) {
        // Appending: the torn part ends where the file offset now is.
        off_t end = lseek(log->fd, 0, SEEK_CUR);
        if (end >= static_cast<off_t>(done))
            cut_to_length(log, end - static_cast<off_t>(done));
    }
    return false;
}

void log_write_row(daemon_log* log, const char* row, size_t length)
{
    follow_path(log);
    int error = 0;
    if (log->fd >= 0 && write_whole(log, row, length, &error)) {
        log->unsynced = true;
        if (log->rows_lost > 0)
            console_line("Rows not written to log file: %ld\n", log->rows_lost);
        log->rows_lost = 0;
        log->trouble_reported = false;
        return;
    }
    ++log->rows_lost;
    if (!log->trouble_reported) {
        console_line("Failed to write log file: %s (%s)\n", log->path, std::strerror(error));
        log->trouble_reported = true;
    }
}

void log_close(daemon_log* log)
{
    if (log->rows_lost > 0)
        console_line("Rows not written to log file: %ld\n", log->rows_lost);
    log->rows_lost = 0;
    if (log->fd >= 0) {
        // A clean stop leaves nothing for the file system to lose.
        if (log->unsynced)
            fdatasync(log->fd);
        close(log->fd);
    }
    log->fd = -1;
    log->unsynced = false;
}

// The length of the file up to and including its last line feed (0 when
// it has none), read backwards in blocks.
static off_t whole_rows_length(int fd, off_t size)
{
    char block[4096];
    off_t end = size;
    while (end > 0) {
        const off_t start = end > static_cast<off_t>(sizeof block)
                                ? end - static_cast<off_t>(sizeof block)
                                : 0;
        const ssize_t n = pread(fd, block, static_cast<size_t>(end - start), start);
        if (n != end - start)
            return size;  // cannot tell: leave the file as it is
        for (ssize_t i = n; i > 0; --i) {
            if (block[i - 1] == '\n')
                return start + i;
        }
        end = start;
    }
    return 0;
}

void log_sync_when_due(daemon_log* log, bool low_charge)
{
    if (log->fd < 0 || !log->unsynced)
        return;
    // The boot clock goes on in suspend, as the rows' age does.
    const int64_t elapsed_ms = boottime_ms() - log->synced_at_ms;
    if (elapsed_ms < (low_charge ? LOG_SYNC_MIN_GAP_MS : LOG_SYNC_INTERVAL_MS))
        return;
    log_sync_now(log);
}

void log_sync_now(daemon_log* log)
{
    if (log->fd < 0 || !log->unsynced)
        return;
    if (fdatasync(log->fd) == 0)
        log->unsynced = false;
    log->synced_at_ms = boottime_ms();
}

void sync_folder_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    char folder[TOVU_PATH_CAPACITY];
    if (slash == nullptr)
        std::snprintf(folder, sizeof folder, ".");
    else if (slash == path)
        std::snprintf(folder, sizeof folder, "/");
    else
        std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - path), path);
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}
