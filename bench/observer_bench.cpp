// Cost per sample of the observer step: fixed-size storage, library matrices
// kept for the run, and a fresh library matrix for every operand of every
// step. All three run the three bundled fit logs with the identification's
// bulk-stage model, rate and step function, and give the same bits.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "logs/sample_log.h"
#include "model/observer.h"

namespace {

std::vector<sample> read_log(const std::string& path)
{
    sample* samples = nullptr;
    const int n = read_sample_log(path.c_str(), &samples);
    std::vector<sample> out(samples, samples + n);
    delete[] samples;
    return out;
}

const std::vector<std::vector<sample>>& fit_logs()
{
    static const std::vector<std::vector<sample>> logs = {
        read_log(TOVU_EXAMPLES_DIR "/fit-a.log"),
        read_log(TOVU_EXAMPLES_DIR "/fit-b.log"),
        read_log(TOVU_EXAMPLES_DIR "/fit-c.log"),
    };
    return logs;
}

const std::vector<sample>* current_log = nullptr;
size_t current_index = 0;
battery_model* current_model = nullptr;

const sample* next_sample()
{
    if (current_index >= current_log->size())
        return nullptr;
    return &(*current_log)[current_index++];
}

// As the identification's step function: the bulk estimate moves the model.
void on_step(double bulk, double) { current_model->set_bulk_voltage(bulk); }

void observer_per_sample(benchmark::State& state, observer_function run, double cb_slope,
                         int time_step_ms = 0)
{
    tovu.time_step_ms = time_step_ms;
    tovu.charge_scale = 0.3125;
    tovu.sleep_error = 0.007;
    tovu.print_nan = 0;
    const auto& logs = fit_logs();
    size_t samples = 0;
    for (const auto& log : logs)
        samples += log.size();
    double cost = 0.0;
    for (auto _ : state) {
        battery_model model(0.0, 10000.0, 0.1, 1.0, 400.0, cb_slope);
        current_model = &model;
        cost = 0.0;
        for (const auto& log : logs) {
            current_log = &log;
            current_index = 0;
            const state_pair initial(log[0].voltage(), log[0].voltage());
            cost += run(&initial, &model, next_sample, on_step, 1e-5);
        }
        benchmark::DoNotOptimize(cost);
    }
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["per_sample"] = benchmark::Counter(
        static_cast<double>(samples), benchmark::Counter::kIsIterationInvariantRate |
                                          benchmark::Counter::kInvert);
    state.SetLabel("cost " + std::to_string(cost));
    tovu.time_step_ms = 0;
}

// A zero slope, as in most stages: the model's matrices are the same at every
// sample. A non-zero slope, as in the slope stage: they change at every one.
BENCHMARK_CAPTURE(observer_per_sample, fast, observer_run_fast, 0.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(observer_per_sample, meschach, observer_run, 0.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(observer_per_sample, allocating, observer_run_allocating, 0.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(observer_per_sample, fast_sloped, observer_run_fast, 3.5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(observer_per_sample, meschach_sloped, observer_run, 3.5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(observer_per_sample, allocating_sloped, observer_run_allocating, 3.5)
    ->Unit(benchmark::kMicrosecond);
// Following the clock (the fit logs' rows are 5 s apart): at the rows' own
// interval every step is still the nominal one; at 2.5 s every step is two
// sub-steps and its Ad and Bd are made anew whenever A and B change.
BENCHMARK_CAPTURE(observer_per_sample, fast_clocked_nominal, observer_run_fast, 0.0, 5000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(observer_per_sample, fast_clocked_2_substeps, observer_run_fast, 0.0, 2500)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(observer_per_sample, fast_sloped_clocked_2_substeps, observer_run_fast, 3.5, 2500)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
