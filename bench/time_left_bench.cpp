// Cost per step of the time-left estimator the daemon runs at every
// measurement, over the bundled day's rows (discharges, a charge, rests),
// and what its state takes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "logs/sample_log.h"
#include "timeleft/time_left.h"

namespace {

const std::vector<time_left_input>& day_inputs()
{
    static const std::vector<time_left_input> inputs = [] {
        std::vector<time_left_input> out;
        std::ifstream in(TOVU_EXAMPLES_DIR "/day.log");
        for (std::string line; std::getline(in, line);) {
            line += "\n";
            log_row row{};
            if (scan_whole_log_row(line.data(), line.size(), &row))
                out.push_back({row.timestamp, row.bulk_percent, row.net_current, row.voltage,
                               11.4});
        }
        return out;
    }();
    return inputs;
}

void BM_TimeLeftStep(benchmark::State& state)
{
    const std::vector<time_left_input>& inputs = day_inputs();
    time_left_state st;
    for (auto _ : state) {
        time_left_start(&st, time_left_defaults);
        for (const time_left_input& in : inputs)
            benchmark::DoNotOptimize(time_left_step(&st, in));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(inputs.size()));
    state.counters["state_bytes"] = static_cast<double>(sizeof(time_left_state));
}

}  // namespace

BENCHMARK(BM_TimeLeftStep)->Unit(benchmark::kMillisecond);
