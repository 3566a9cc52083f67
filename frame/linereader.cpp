#include "frame/linereader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

char* __fgetln_int_buf = nullptr;
size_t __fgetln_int_len = 0;

// Largest buffer a line may need; the byte count must still fit the int
// result.
static const size_t LINE_CAPACITY_LIMIT = size_t{1} << 31;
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
        int c = std::getc(stream);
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
    FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return nullptr;
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file);
        errno = EISDIR;
        return nullptr;
    }
    return file;
}
