// Cost per row of reading and writing sample log text: the row parser
// against sscanf with the row format, and the printf-free row formatting
// against snprintf, over the rows of the bundled day log.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "logs/number_format.h"
#include "logs/sample_log.h"

namespace {

// The log is read once, at the first call; the benchmarks make that call before their timed loops,
// so file reading is not measured. A file that cannot be opened gives an empty vector.
const std::vector<std::string>& day_lines()
{
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        std::ifstream in(TOVU_EXAMPLES_DIR "/day.log");
        // getline drops the newline, so it is put back: both parsers then get each row with its
        // line end.
        for (std::string line; std::getline(in, line);)
            out.push_back(line + "\n");
        return out;
    }();
    return lines;
}

const std::vector<log_row>& day_rows()
{
    static const std::vector<log_row> rows = [] {
        std::vector<log_row> out;
        for (const std::string& line : day_lines()) {
            // Zeroed for each line, and pushed whatever the scan returns, so there are as many
            // rows as lines.
            log_row row{};
            scan_whole_log_row(line.data(), line.size(), &row);
            out.push_back(row);
        }
        return out;
    }();
    return rows;
}

void BM_ParseRow_Parser(benchmark::State& state)
{
    const std::vector<std::string>& lines = day_lines();
    log_row row{};
    for (auto _ : state) {
        for (const std::string& line : lines)
            benchmark::DoNotOptimize(scan_whole_log_row(line.data(), line.size(), &row));
        // Makes the compiler treat the stored fields as read, so that it cannot drop the writes to
        // row.
        benchmark::ClobberMemory();
    }
    // One iteration covers the whole log, so items are rows: 10 iterations over 1000 lines count
    // as 10000.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}

// Same lines and loop as BM_ParseRow_Parser, but the scan gets no length and relies on the
// terminator of c_str().
void BM_ParseRow_Sscanf(benchmark::State& state)
{
    const std::vector<std::string>& lines = day_lines();
    log_row row{};
    for (auto _ : state) {
        for (const std::string& line : lines)
            benchmark::DoNotOptimize(scan_log_row(line.c_str(), &row));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}

// The rows are parsed before timing starts; each one overwrites the same buffer.
void BM_FormatRow_Direct(benchmark::State& state)
{
    const std::vector<log_row>& rows = day_rows();
    static char text[LOG_ROW_MAX_CHARS];
    for (auto _ : state) {
        for (const log_row& row : rows)
            benchmark::DoNotOptimize(put_log_row(text, row));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}

void BM_FormatRow_Snprintf(benchmark::State& state)
{
    const std::vector<log_row>& rows = day_rows();
    // One byte more than in BM_FormatRow_Direct, for the terminator snprintf adds; without it a
    // row of LOG_ROW_MAX_CHARS would lose its last character.
    static char text[LOG_ROW_MAX_CHARS + 1];
    for (auto _ : state) {
        for (const log_row& r : rows)
            benchmark::DoNotOptimize(std::snprintf(
                text, sizeof text, TOVU_LOG_ROW_FORMAT, r.index, r.timestamp, r.bulk,
                r.bulk_percent, r.net_current, r.charge_current, r.discharge_current, r.voltage,
                r.voltage_percent, r.asleep));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}

BENCHMARK(BM_ParseRow_Parser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRow_Sscanf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatRow_Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatRow_Snprintf)->Unit(benchmark::kMillisecond);

}  // namespace
