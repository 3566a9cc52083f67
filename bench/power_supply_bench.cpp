// CPU per power supply measurement, the attribute files read as the daemon
// did before (each opened, checked, read and closed at every measurement)
// side by side with the reader that keeps them open and reads them again
// from offset 0 (daemon/ps_reader.h). A folder of plain files in a scratch
// folder (tmpfs where there is one) stands in for the battery: on plain
// files the reader also checks each for a replacement (one fstat each) and
// the folder for a move (one stat); on sysfs it does neither.
//
//   build/bench/power_supply_bench
//
// TOVU_BENCH_PS_FOLDER=DIR measures a real battery folder instead (read
// only), e.g. /sys/class/power_supply/BAT0 on a laptop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/ps_reader.h"

namespace {

std::string folder()
{
    static std::string made;
    if (const char* given = std::getenv("TOVU_BENCH_PS_FOLDER"))
        return given;
    if (!made.empty())
        return made;
    char pattern[] = "/dev/shm/tovu-ps-bench.XXXXXX";
    char fallback[] = "/tmp/tovu-ps-bench.XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr)
        dir = mkdtemp(fallback);
    made = dir;
    const struct {
        const char* name;
        const char* text;
    } files[] = {{"present", "1\n"},
                 {"voltage_now", "3912000\n"},
                 {"current_now", "-452000\n"},
                 {"status", "Discharging\n"}};
    for (const auto& f : files) {
        FILE* out = std::fopen((made + "/" + f.name).c_str(), "w");
        std::fputs(f.text, out);
        std::fclose(out);
    }
    return made;
}

// The former reading, file by file: open, fstat, read to the end, close.
bool read_whole(const std::string& path, char (&text)[64])
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    size_t length = 0;
    for (;;) {
        const ssize_t n = read(fd, text + length, sizeof text - 1 - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += static_cast<size_t>(n);
        if (length == sizeof text - 1)
            break;
    }
    close(fd);
    text[length] = '\0';
    return true;
}

void BM_MeasureOpeningEachFile(benchmark::State& state)
{
    const std::string dir = folder();
    const std::string paths[] = {dir + "/present", dir + "/voltage_now", dir + "/current_now",
                                 dir + "/status"};
    long long sum = 0;
    for (auto _ : state) {
        char text[64];
        for (const std::string& p : paths) {
            if (read_whole(p, text))
                sum += std::strtoll(text, nullptr, 10);
        }
        // The three clocks of a measurement, as before.
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        clock_gettime(CLOCK_MONOTONIC, &t);
        clock_gettime(CLOCK_BOOTTIME, &t);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_MeasureOpeningEachFile);

void BM_MeasureKeptOpen(benchmark::State& state)
{
    static ps_reader reader;
    ps_reader_init(&reader, folder().c_str(), false);
    reader.voting = true;
    int64_t ms = 0;
    for (auto _ : state) {
        ps_measurement m;
        ps_fault f;
        timespec t;
        clock_gettime(CLOCK_BOOTTIME, &t);
        if (!ps_reader_measure(&reader, ms += 5000, &m, &f))
            state.SkipWithError(f.path);
        clock_gettime(CLOCK_REALTIME, &t);
        clock_gettime(CLOCK_MONOTONIC, &t);
        clock_gettime(CLOCK_BOOTTIME, &t);
        benchmark::DoNotOptimize(m);
    }
    ps_reader_close(&reader);
}
BENCHMARK(BM_MeasureKeptOpen);

// The same two ways on four sysfs attributes (the loopback interface's, which
// every Linux machine has): what the files of a real battery cost, where an
// attribute is made anew at each read and never replaced.
const char* const SYSFS_FILES[] = {"/sys/class/net/lo/mtu", "/sys/class/net/lo/ifindex",
                                   "/sys/class/net/lo/type", "/sys/class/net/lo/operstate"};

void BM_SysfsOpeningEachFile(benchmark::State& state)
{
    long long sum = 0;
    for (auto _ : state) {
        char text[64];
        for (const char* p : SYSFS_FILES)
            if (read_whole(p, text))
                sum += text[0];
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_SysfsOpeningEachFile);

void BM_SysfsKeptOpen(benchmark::State& state)
{
    ps_file files[4];
    for (ps_file& f : files)
        ps_file_reset(&f);
    long long sum = 0;
    for (auto _ : state) {
        for (int k = 0; k < 4; ++k) {
            char text[PS_ATTRIBUTE_CAPACITY];
            size_t length = 0;
            const char* reason = nullptr;
            if (ps_file_read(&files[k], SYSFS_FILES[k], text, &length, &reason) == PS_READ_OK)
                sum += text[0];
        }
        benchmark::DoNotOptimize(sum);
    }
    for (ps_file& f : files)
        ps_file_close(&f);
}
BENCHMARK(BM_SysfsKeptOpen);

}  // namespace
