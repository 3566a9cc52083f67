// Shared pieces of the fuzz targets: input as a file, quiet standard output.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Doubles compared as bits: NaN equals the same NaN, 0 and -0 differ.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
