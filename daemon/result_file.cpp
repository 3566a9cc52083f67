#include "daemon/result_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/console.h"
#include "daemon/device.h"
#include "frame/atomic_file.h"
#include "frame/settings.h"

static bool result_trouble = false;

void result_file_publish(double estimate, double percentage, uint64_t timestamp_ms)
{
    if (tovu.result_path[0] == '\0')
        return;
    // Kept off the stack like the log row: %lf of a huge value is long.
    static char text[1024];
    const int length = std::snprintf(
        text, sizeof text,
        "TOVU_CAPACITY=%d\nTOVU_PERCENT=%lf\nTOVU_BULK_VOLTAGE=%lf\nTOVU_TIMESTAMP_MS=%llu\n"
        "TOVU_PID=%ld\n",
        report_word(percentage), percentage, estimate,
        static_cast<unsigned long long>(timestamp_ms), static_cast<long>(getpid()));
    bool ok = length > 0 && static_cast<size_t>(length) < sizeof text;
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

bool result_file_pid(const char* path, long* pid)
{
    FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return false;
    char line[256];
    bool found = false;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        long value = 0;
        char end = '\0';
        if (std::sscanf(line, "TOVU_PID=%ld%c", &value, &end) == 2 && end == '\n' && value > 0) {
            *pid = value;
            found = true;
        }
    }
    std::fclose(file);
    return found;
}
