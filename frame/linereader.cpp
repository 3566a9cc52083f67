#include "frame/linereader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

char* __fgetln_int_buf = nullptr;
size_t __fgetln_int_len = 0;

// Largest buffer a line may need: the longest line and its NUL.
static const size_t LINE_CAPACITY_LIMIT = LINE_MAX_BYTES + 1;
static const size_t LINE_CAPACITY_START = 120;

int read_delimited(char** buffer, size_t* capacity, int delimiter, FILE* stream)
{
    if (buffer == nullptr || capacity == nullptr || stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (*buffer == nullptr || *capacity == 0) {
        // realloc also takes over a block that came with a zero capacity
        // instead of losing it.
        char* fresh = static_cast<char*>(std::realloc(*buffer, LINE_CAPACITY_START));
        if (fresh == nullptr)
            return -1;
        *buffer = fresh;
        *capacity = LINE_CAPACITY_START;
    }

    size_t i = 0;
    for (;;) {
        // The program has one thread: the stream's lock, taken per byte by
        // getc, guards nothing and was a third of a replay's time.
        int c = getc_unlocked(stream);
        if (c == EOF)
            break;  // a read error ends the line like the end of input
        // Grow before the store so that the closing NUL always has room.
        if (i + 1 >= *capacity) {
            size_t grown = *capacity * 2 + 1;
            if (grown > LINE_CAPACITY_LIMIT)
                grown = LINE_CAPACITY_LIMIT;
            if (grown <= i + 1)
                return -1;
            char* bigger = static_cast<char*>(std::realloc(*buffer, grown));
            if (bigger == nullptr)
                return -1;
            *buffer = bigger;
            *capacity = grown;
        }
        (*buffer)[i++] = static_cast<char>(c);
        if (c == static_cast<unsigned char>(delimiter))
            break;
    }
    (*buffer)[i] = '\0';
    return i == 0 ? -1 : static_cast<int>(i);
}

char* fgetln(FILE* stream, size_t* length)
{
    int n = read_delimited(&__fgetln_int_buf, &__fgetln_int_len, '\n', stream);
    if (n != -1) {
        *length = static_cast<size_t>(n);
        return __fgetln_int_buf;
    }
    // End of the file (or a line that cannot be stored): release the buffer
    // so that the next file starts afresh and nothing is held meanwhile.
    std::free(__fgetln_int_buf);
    __fgetln_int_buf = nullptr;
    __fgetln_int_len = 0;
    *length = 0;
    return nullptr;
}

FILE* open_text_file(const char* path)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer, at start-up or in a daemon's reload. O_NOCTTY: a terminal
    // named here must not become the controlling one.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (error != 0) {
        close(fd);
        errno = error;
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* file = fdopen(fd, "r");
    if (file == nullptr)
        close(fd);
    return file;
}

census_result count_lines(FILE* stream, uint64_t max_lines, uint64_t max_line_bytes,
                          line_census* out)
{
    // Block reads and memchr rather than fgetln: a line too long to store is
    // found without first allocating it, and a count pass of a long file
    // costs a fraction of a line-by-line one.
    static const size_t BLOCK_BYTES = 64 * 1024;
    char block[BLOCK_BYTES];
    uint64_t lines = 0;
    uint64_t longest = 0;
    uint64_t current = 0;  // bytes of the line not yet ended
    census_result result = CENSUS_OK;
    for (;;) {
        size_t got = std::fread(block, 1, BLOCK_BYTES, stream);
        if (got == 0) {
            if (std::ferror(stream))
                result = CENSUS_READ_ERROR;
            break;
        }
        const char* at = block;
        const char* end = block + got;
        while (at < end) {
            const char* lf = static_cast<const char*>(std::memchr(at, '\n', end - at));
            uint64_t bytes = static_cast<uint64_t>((lf ? lf + 1 : end) - at);
            current += bytes;
            at += bytes;
            if (current > longest)
                longest = current;
            if (lf != nullptr) {
                ++lines;
                current = 0;
            }
        }
        if (longest > max_line_bytes) {
            result = CENSUS_LINE_TOO_LONG;
            break;
        }
        if (lines + (current > 0 ? 1 : 0) > max_lines) {
            result = CENSUS_TOO_MANY_LINES;
            break;
        }
    }
    if (current > 0)
        ++lines;
    out->lines = lines;
    out->longest = longest;
    return result;
}
