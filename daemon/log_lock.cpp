#include "daemon/log_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/fatal.h"
#include "frame/settings.h"

namespace {

constexpr char LOCK_SUFFIX[] = ".lock";

[[noreturn]] void refuse(const char* lock_path, const char* reason)
{
    tovu_fatal(-1, "Cannot lock log: %s (%s)\n", lock_path, reason);
}

}  // namespace

bool log_lock_take(const char* log_path)
{
    // A log name too long to take the suffix (its generations cannot be
    // named either) is cut for the lock's name: two such logs that share
    // their first NAME_MAX - 5 bytes in one folder then share a lock.
    const char* slash = std::strrchr(log_path, '/');
    const size_t folder = slash != nullptr ? static_cast<size_t>(slash - log_path) + 1 : 0;
    const size_t name = std::strlen(log_path) - folder;
    const size_t keep = name + sizeof LOCK_SUFFIX - 1 > NAME_MAX
                            ? NAME_MAX - (sizeof LOCK_SUFFIX - 1)
                            : name;
    char lock_path[TOVU_PATH_CAPACITY + sizeof LOCK_SUFFIX];
    std::snprintf(lock_path, sizeof lock_path, "%.*s%s", static_cast<int>(folder + keep),
                  log_path, LOCK_SUFFIX);
    // Kept open (and so locked) until the process ends; not inherited by
    // anything the process might start.
    const int fd = open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                                       O_NONBLOCK, 0644);
    if (fd < 0 && errno != ELOOP && errno != EISDIR && errno != ENXIO)
        return false;
    if (fd < 0)
        refuse(lock_path, std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0)
        refuse(lock_path, std::strerror(errno));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid())
        refuse(lock_path, "not a lock file of this user");
    int locked;
    while ((locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        if (errno != EWOULDBLOCK)
            refuse(lock_path, std::strerror(errno));
        char text[32] = {};
        const ssize_t n = pread(fd, text, sizeof text - 1, 0);
        char* end = nullptr;
        const long holder = n > 0 ? std::strtol(text, &end, 10) : 0;
        if (holder > 0 && end != nullptr && *end == '\n')
            tovu_fatal(-1, "Log in use: %s (locked by process %ld)\n", log_path, holder);
        tovu_fatal(-1, "Log in use: %s (locked by another process)\n", log_path);
    }
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    // The id is only for the message of a second start: failing to write it
    // does not weaken the lock.
    const bool said = ftruncate(fd, 0) == 0 &&
                      pwrite(fd, text, static_cast<size_t>(length), 0) == length;
    (void)said;
    return true;
}
