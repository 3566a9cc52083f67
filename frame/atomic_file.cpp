#include "frame/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

// The folder part of a path, "." for a bare name: where the temporary file
// goes (a rename only replaces atomically within one file system).
static std::string folder_of(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

static bool write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool write_file_whole(const char* path, const char* data, size_t length)
{
    if (path == nullptr || path[0] == '\0' || (data == nullptr && length > 0)) {
        errno = EINVAL;
        return false;
    }
    const std::string target = path;
    if (target.back() == '/') {
        errno = EISDIR;
        return false;
    }
    std::string temp = target + ".XXXXXX";
    const int fd = mkstemp(&temp[0]);
    if (fd < 0)
        return false;

    // mkstemp makes the file 0600; a status file is meant for other readers.
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0644 & ~mask) == 0;
    ok = ok && write_all(fd, data, length);
    ok = ok && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok) {
        saved = errno;
        ok = false;
    }
    if (ok) {
        ok = rename(temp.c_str(), target.c_str()) == 0;
        saved = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        errno = saved;
        return false;
    }

    // The rename is durable only once the folder is synced. Past the rename
    // the new content is in place; a failed sync of the folder is still
    // reported, since the file may not survive a crash.
    const int dir_fd = open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return false;
    ok = fsync(dir_fd) == 0;
    saved = errno;
    close(dir_fd);
    errno = saved;
    return ok;
}

bool plain_own_file(const struct stat& st, const char** reason)
{
    if (!S_ISREG(st.st_mode)) {
        *reason = "not a regular file";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *reason = "another user's file";
        return false;
    }
    if (st.st_nlink != 1) {
        *reason = "linked elsewhere";
        return false;
    }
    return true;
}
