#include "daemon/result_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/console.h"
#include "frame/atomic_file.h"
#include "frame/settings.h"

static bool result_trouble = false;
// The file this process wrote last (lstat's identity): while it stands at
// the path, it is ours without reading it again.
static bool written_known = false;
static dev_t written_dev;
static ino_t written_ino;

// Whether the file at `path` may be replaced: nothing there, the file this
// process wrote, or a regular file of this user with one link that holds a
// whole result record (read_result_file). False with a reason.
static bool result_file_ours(const char* path, const char** reason)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        *reason = std::strerror(errno);
        return errno == ENOENT;
    }
    if (written_known && st.st_dev == written_dev && st.st_ino == written_ino)
        return true;
    if (!plain_own_file(st, reason))
        return false;
    result_record ignored;
    if (read_result_file(path, &ignored) != RESULT_FILE_OK) {
        *reason = "not a result file";
        return false;
    }
    return true;
}

void result_file_publish(const result_record& record)
{
    if (tovu.result_path[0] == '\0')
        return;
    // Kept off the stack like the log row: %lf of a huge value is long.
    static char text[RESULT_RECORD_CAPACITY];
    const int length = format_result_record(record, text, sizeof text);
    bool ok = length > 0;
    const char* why = std::strerror(EOVERFLOW);
    if (ok && !result_file_ours(tovu.result_path, &why))
        ok = false;
    else if (ok && !write_file_whole(tovu.result_path, text, static_cast<size_t>(length))) {
        why = std::strerror(errno);
        ok = false;
    }
    struct stat st;
    written_known = ok && lstat(tovu.result_path, &st) == 0;
    if (written_known) {
        written_dev = st.st_dev;
        written_ino = st.st_ino;
    }
    if (!ok && !result_trouble) {
        console_line("Cannot write result file: %s (%s)\n", tovu.result_path, why);
        result_trouble = true;
    } else if (ok && result_trouble) {
        console_line("Result file written again: %s\n", tovu.result_path);
        result_trouble = false;
    }
}
