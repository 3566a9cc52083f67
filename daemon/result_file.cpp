#include "daemon/result_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/console.h"
#include "frame/atomic_file.h"
#include "frame/settings.h"

static bool result_trouble = false;

void result_file_publish(const result_record& record)
{
    if (tovu.result_path[0] == '\0')
        return;
    // Kept off the stack like the log row: %lf of a huge value is long.
    static char text[RESULT_RECORD_CAPACITY];
    const int length = format_result_record(record, text, sizeof text);
    bool ok = length > 0;
    if (!ok)
        errno = EOVERFLOW;
    ok = ok && write_file_whole(tovu.result_path, text, static_cast<size_t>(length));
    if (!ok && !result_trouble) {
        console_line("Cannot write result file: %s (%s)\n", tovu.result_path,
                     std::strerror(errno));
        result_trouble = true;
    } else if (ok && result_trouble) {
        console_line("Result file written again: %s\n", tovu.result_path);
        result_trouble = false;
    }
}
