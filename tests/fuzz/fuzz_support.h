// Shared pieces of the fuzz targets: input as a file or as lines, quiet
// standard output, checks.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The readers take a path, so the input goes into an anonymous in-memory
// file that is reachable by name through /proc; nothing touches the disk and
// parallel fuzzers cannot collide.
struct memory_file {
    int fd = -1;
    char path[64];

    memory_file(const uint8_t* data, size_t size)
    {
        fd = memfd_create("tovu-fuzz", MFD_CLOEXEC);
        if (fd < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        size_t done = 0;
        while (done < size) {
            ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) {
                std::perror("write");
                std::abort();
            }
            done += static_cast<size_t>(n);
        }
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    ~memory_file() { close(fd); }
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;
};

// The input cut as the line-based readers cut a file: each line runs to and
// includes its line feed; the last one may have none. Bytes are kept as they
// are, NUL included.
inline std::vector<std::string> split_lines(const uint8_t* data, size_t size)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != '\n')
            ++end;
        if (end < size)
            ++end;  // the line feed belongs to the line
        lines.emplace_back(reinterpret_cast<const char*>(data + start), end - start);
        start = end;
    }
    return lines;
}

// The program writes every message to standard output; under the fuzzer that
// is noise at millions of runs. TOVU_FUZZ_VERBOSE keeps it, for reproducing a
// finding. libFuzzer itself reports on standard error.
inline void quiet_stdout()
{
    if (std::getenv("TOVU_FUZZ_VERBOSE") != nullptr)
        return;
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
}

// A failed property: say which, then abort so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

// An independent reading of the charge table's rule (-ct, key ct): the text
// cut at its commas into exactly nine pieces, each a whole finite number
// (blanks before it allowed; only blanks, CR and LF after the last), strictly
// ascending. False when the program must refuse it.
inline bool table_converts(const char* text, double* table)
{
    std::vector<std::string> pieces(1);
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == ',')
            pieces.emplace_back();
        else
            pieces.back().push_back(*c);
    }
    if (pieces.size() != 9)
        return false;
    for (size_t i = 0; i < 9; ++i) {
        const char* start = pieces[i].c_str();
        char* end = nullptr;
        const double v = std::strtod(start, &end);
        if (end == start || !(v - v == 0.0))  // no number, or not finite
            return false;
        const char* rest = end;
        if (i == 8)
            rest += std::strspn(rest, " \t\r\n");
        if (*rest != '\0' || (i > 0 && !(v > table[i - 1])))
            return false;
        table[i] = v;
    }
    return true;
}

// An independent reading of the time step's rule (-ts, key ts): decimal
// digits only, a trailing CR or LF allowed, from 1 to 2^31 - 1.
inline bool expected_time_step(const char* text, int* ms)
{
    const char* p = text;
    long long v = 0;
    if (!(*p >= '0' && *p <= '9'))
        return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > 2147483647LL)
            return false;
    }
    while (*p == '\r' || *p == '\n')
        ++p;
    if (*p != '\0' || v < 1)
        return false;
    *ms = static_cast<int>(v);
    return true;
}

// An independent reading of the polarisation branch's rule (-pb, key pb):
// the text cut at its first comma into R and TAU, each a whole number
// (blanks before it allowed; only CR and LF after TAU), finite and not
// negative. False when the program must refuse it.
inline bool expected_branch(const char* text, double* r_ohm, double* tau_s)
{
    const char* comma = std::strchr(text, ',');
    if (comma == nullptr)
        return false;
    const std::string first(text, static_cast<size_t>(comma - text));
    char* end = nullptr;
    const double r = std::strtod(first.c_str(), &end);
    if (end == first.c_str() || *end != '\0')
        return false;
    const char* second = comma + 1;
    const double tau = std::strtod(second, &end);
    if (end == second)
        return false;
    for (const char* c = end; *c != '\0'; ++c)
        if (*c != '\r' && *c != '\n')
            return false;
    if (!(r - r == 0.0) || !(tau - tau == 0.0) || r < 0.0 || tau < 0.0)
        return false;
    *r_ohm = r;
    *tau_s = tau;
    return true;
}

// Doubles compared as bits: NaN equals the same NaN, 0 and -0 differ.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
