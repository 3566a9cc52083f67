// The line reader over arbitrary bytes: every byte comes back exactly once,
// in order, split after each line feed; the buffer always has room for the
// closing NUL and is released at the end of the input; the count pass agrees.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/linereader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// 120, 241, 483, ...: the only capacities the reader may hold.
bool is_grown_capacity(size_t capacity)
{
    for (size_t c = 120; c <= (size_t{1} << 31); c = c * 2 + 1)
        if (c == capacity)
            return true;
    return capacity == (size_t{1} << 31);
}

FILE* open_bytes(const uint8_t* data, size_t size)
{
    static char empty[1];
    FILE* stream = size == 0 ? fmemopen(empty, 1, "r") : fmemopen((void*)data, size, "r");
    FUZZ_CHECK(stream != nullptr);
    if (size == 0)
        std::getc(stream);  // a one-byte stream read past its byte: empty
    return stream;
}

void check_fgetln(const uint8_t* data, size_t size)
{
    FILE* stream = open_bytes(data, size);
    std::string seen;
    size_t length = 12345;
    char* line;
    uint64_t lines = 0, longest = 0;
    while ((line = fgetln(stream, &length)) != nullptr) {
        ++lines;
        longest = length > longest ? length : longest;
        FUZZ_CHECK(line == __fgetln_int_buf);
        FUZZ_CHECK(length > 0);
        FUZZ_CHECK(length + 1 <= __fgetln_int_len);
        FUZZ_CHECK(is_grown_capacity(__fgetln_int_len));
        FUZZ_CHECK(line[length] == '\0');
        // A line feed only at the end; a line without one only at the end of
        // the input.
        for (size_t i = 0; i + 1 < length; ++i)
            FUZZ_CHECK(line[i] != '\n');
        seen.append(line, length);
        if (line[length - 1] != '\n')
            FUZZ_CHECK(seen.size() == size);
        // Callers may write into the line (the configuration reader does).
        line[0] = 'x';
        length = 12345;
    }
    FUZZ_CHECK(length == 0);
    FUZZ_CHECK(__fgetln_int_buf == nullptr);
    FUZZ_CHECK(__fgetln_int_len == 0);
    FUZZ_CHECK(seen.size() == size);
    FUZZ_CHECK(size == 0 || std::memcmp(seen.data(), data, size) == 0);
    // Reading past the end keeps reporting the end.
    FUZZ_CHECK(fgetln(stream, &length) == nullptr && length == 0);
    std::fclose(stream);

    // The count pass finds what the reading pass returns, and its limits
    // refuse one line or one byte too many.
    stream = open_bytes(data, size);
    line_census census;
    FUZZ_CHECK(count_lines(stream, lines, longest, &census) == CENSUS_OK);
    FUZZ_CHECK(census.lines == lines && census.longest == longest);
    if (lines > 0) {
        std::rewind(stream);
        FUZZ_CHECK(count_lines(stream, lines - 1, longest, &census) == CENSUS_TOO_MANY_LINES);
        std::rewind(stream);
        FUZZ_CHECK(count_lines(stream, lines, longest - 1, &census) == CENSUS_LINE_TOO_LONG);
    }
    std::fclose(stream);
}

// read_delimited with a buffer of the caller's own, any delimiter, the buffer
// kept from call to call.
void check_read_delimited(const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    const int delimiter = data[0];
    const uint8_t* rest = data + 1;
    const size_t rest_size = size - 1;
    FILE* stream = open_bytes(rest, rest_size);
    char* buffer = nullptr;
    size_t capacity = 0;
    size_t consumed = 0;
    int n;
    while ((n = read_delimited(&buffer, &capacity, delimiter, stream)) != -1) {
        FUZZ_CHECK(n > 0);
        FUZZ_CHECK(static_cast<size_t>(n) + 1 <= capacity);
        FUZZ_CHECK(buffer[n] == '\0');
        FUZZ_CHECK(consumed + n <= rest_size);
        FUZZ_CHECK(std::memcmp(buffer, rest + consumed, n) == 0);
        for (int i = 0; i + 1 < n; ++i)
            FUZZ_CHECK(static_cast<unsigned char>(buffer[i]) != delimiter);
        consumed += n;
        if (static_cast<unsigned char>(buffer[n - 1]) != delimiter)
            FUZZ_CHECK(consumed == rest_size);
    }
    FUZZ_CHECK(consumed == rest_size);
    // At the end the caller's buffer stays with the caller, terminated.
    FUZZ_CHECK(buffer != nullptr && capacity >= 120 && buffer[0] == '\0');
    std::free(buffer);
    std::fclose(stream);
}

void check_missing_arguments()
{
    char* buffer = nullptr;
    size_t capacity = 0;
    errno = 0;
    FUZZ_CHECK(read_delimited(nullptr, &capacity, '\n', stdin) == -1 && errno == EINVAL);
    errno = 0;
    FUZZ_CHECK(read_delimited(&buffer, nullptr, '\n', stdin) == -1 && errno == EINVAL);
    errno = 0;
    FUZZ_CHECK(read_delimited(&buffer, &capacity, '\n', nullptr) == -1 && errno == EINVAL);
    FUZZ_CHECK(buffer == nullptr && capacity == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check_fgetln(data, size);
    check_read_delimited(data, size);
    check_missing_arguments();
    return 0;
}
