#include "frame/std_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// A descriptor that reads nothing and swallows what is written, on `fd`.
static void fill_descriptor(int fd)
{
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) {
        // Without /dev/null: a pipe whose other end is closed (reads see the
        // end, writes fail with EPIPE).
        int ends[2];
        if (pipe(ends) != 0)
            return;
        null_fd = dup(fd == 0 ? ends[0] : ends[1]);
        close(ends[0]);
        close(ends[1]);
        if (null_fd < 0)
            return;
    }
    if (null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
    }
}

void open_standard_descriptors()
{
    // Lowest first: each open takes the lowest free number, so a closed 0
    // filled first cannot swallow the descriptor meant for 1 or 2.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            fill_descriptor(fd);
}
