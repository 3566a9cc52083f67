// Cost per row of the daemon's log: one row appended as the daemon appends
// it (write whole, the path looked at first), without and with the data
// sync that low charge asks for at every row. The log lies in the folder
// named by TOVU_BENCH_DIR, else in the current folder: run it on the file
// system of the phone's log folder (a tmpfs makes every sync free).
//
//   build/bench/log_sync_bench [--benchmark_min_time=2s]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/log_file.h"
#include "logs/sample_log.h"

namespace {

std::string bench_log_path()
{
    const char* dir = std::getenv("TOVU_BENCH_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/log_sync_bench.log";
}

void append_rows(benchmark::State& state, bool sync_every_row)
{
    const std::string path = bench_log_path();
    std::remove(path.c_str());
    daemon_log log;
    if (!log_open(&log, path.c_str())) {
        state.SkipWithError("cannot create the log");
        return;
    }
    char row[LOG_ROW_CAPACITY];
    const int length = std::snprintf(row, sizeof row, TOVU_LOG_ROW_FORMAT, 12345,
                                     1735689600000ULL, 3.673, 10.0, -1.502007, 5.91243,
                                     0.345627, 3.776436, 33.506119, 0);
    for (auto _ : state) {
        log_write_row(&log, row, static_cast<size_t>(length));
        // Above the floor between low-charge syncs only when asked to: the
        // benchmark's rows come far faster than a device delivers them.
        if (sync_every_row)
            log.synced_at_ms -= 1000;
        log_sync_when_due(&log, sync_every_row);
    }
    log_close(&log);
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_LogRowWithoutSync(benchmark::State& state) { append_rows(state, false); }
void BM_LogRowWithDataSync(benchmark::State& state) { append_rows(state, true); }

BENCHMARK(BM_LogRowWithoutSync);
BENCHMARK(BM_LogRowWithDataSync);

}  // namespace
