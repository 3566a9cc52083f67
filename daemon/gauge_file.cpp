/*
 * Keeps one append-only side file next to the log and writes one formatted line to it per record.
 * gauge_file_open shifts the older generations and leaves gauge_fd either open or at -1;
 * gauge_file_write does nothing while it is -1. Failures in both go through trouble, which stays
 * quiet after its first message until a write succeeds.
 */
#include "daemon/gauge_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/console.h"
#include "frame/settings.h"

namespace {

constexpr int GAUGE_GENERATIONS = 10;  // as the log's
// The longest suffix, ".10.gauge", takes 9 characters and a terminator, so 16 extra bytes hold it.
constexpr int GAUGE_PATH_CAPACITY = TOVU_PATH_CAPACITY + 16;

int gauge_fd = -1;
char gauge_path[GAUGE_PATH_CAPACITY];
bool gauge_trouble = false;

void generation(char (&name)[GAUGE_PATH_CAPACITY], const char* log_path, int k)
{
    if (k == 0)
        std::snprintf(name, sizeof name, "%s.gauge", log_path);
    else
        std::snprintf(name, sizeof name, "%s.%d.gauge", log_path, k);
}

void trouble(const char* reason)
{
    if (!gauge_trouble)
        console_line("Cannot write gauge file: %s (%s)\n", gauge_path, reason);
    gauge_trouble = true;
}

}  // namespace

void gauge_file_open(const char* log_path)
{
    // A scheduled generation: the side file of the one before is done.
    if (gauge_fd >= 0) {
        close(gauge_fd);
        gauge_fd = -1;
    }
    generation(gauge_path, log_path, 0);
    struct stat st;
    // An empty file holds no records, so it does not use up a generation.
    if (lstat(gauge_path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        std::remove(gauge_path);
    } else {
        char older[GAUGE_PATH_CAPACITY];
        char newer[GAUGE_PATH_CAPACITY];
        // As the log's rotation: failures skipped, gaps kept.
        for (int k = GAUGE_GENERATIONS - 1; k >= 0; --k) {
            generation(older, log_path, k + 1);
            generation(newer, log_path, k);
            // Removed even when there is no newer file to take its place: the gap moves along too,
            // and numbers stay in step with the log's.
            std::remove(older);
            std::rename(newer, older);
        }
    }
    gauge_fd = open(gauge_path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                                    O_NONBLOCK, 0644);
    if (gauge_fd < 0) {
        trouble(std::strerror(errno));
        return;
    }
    // Checked on the open descriptor, not the path, so the answer holds for the very file that
    // would be written.
    if (fstat(gauge_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != geteuid()) {
        close(gauge_fd);
        gauge_fd = -1;
        trouble("not a gauge file of this user");
    }
}

void gauge_file_write(const gauge_record& r)
{
    if (gauge_fd < 0)
        return;
    char line[GAUGE_RECORD_CAPACITY];
    const int length = format_gauge_record(r, line);
    ssize_t n;
    while ((n = write(gauge_fd, line, static_cast<size_t>(length))) < 0 && errno == EINTR) {
    }
    if (n != length) {
        trouble(n < 0 ? std::strerror(errno) : "short write");
        return;
    }
    // Ends the spell, so the next failure is reported again.
    gauge_trouble = false;
}
