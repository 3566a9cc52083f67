// The whole identification of the three bundled fit logs (what
// `tovu -n examples/fit-a.log examples/fit-b.log examples/fit-c.log` does),
// on the library-matrix observer (temporaries kept for the run), on the step
// that allocates every matrix, and on the fixed-size observer. Each
// run's standard output is captured, and the second benchmark fails unless
// both printed the same bytes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fit/identification.h"
#include "fit/powell.h"
#include "frame/settings.h"

namespace {

const char* const fit_logs[3] = {TOVU_EXAMPLES_DIR "/fit-a.log", TOVU_EXAMPLES_DIR "/fit-b.log",
                                 TOVU_EXAMPLES_DIR "/fit-c.log"};

std::string reference_output;  // from the library-matrix run

int evaluations;
observer_function measured;

// Counts observer runs, i.e. spinner ticks.
double counting_observer(const state_pair* init, battery_model* model, sample_source next,
                         step_function on_step, double rate)
{
    evaluations++;
    return measured(init, model, next, on_step, rate);
}

// One identification with the given observer, from the built-in defaults
// (the err stage writes sleep_error into the settings, so each run starts
// afresh). Returns what it printed.
std::string identify(observer_function observer)
{
    static char name[] = "tovu";
    static char* argv[] = {name, nullptr};
    set_defaults(1, argv);
    tovu.fit_mode = 1;
    tovu.write_model = 0;
    tovu.fit_path_count = 3;
    for (int i = 0; i < 3; i++)
        tovu.fit_paths[i] = fit_logs[i];
    POWELL_TEST = 0;
    measured = observer;
    fit_observer = counting_observer;

    std::fflush(stdout);
    char path[] = "/tmp/tovu-fit-bench-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    run_identification();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);

    std::string out;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    fit_observer = observer_run_fast;
    return out;
}

void BM_IdentifyFitLogs_Meschach(benchmark::State& state)
{
    for (auto _ : state) {
        evaluations = 0;
        reference_output = identify(observer_run);
    }
    state.counters["observer_runs"] = evaluations;
    state.counters["output_bytes"] = static_cast<double>(reference_output.size());
}

// The step as first written: a fresh library matrix for every operand.
void BM_IdentifyFitLogs_Allocating(benchmark::State& state)
{
    std::string out;
    for (auto _ : state) {
        evaluations = 0;
        out = identify(observer_run_allocating);
    }
    state.counters["observer_runs"] = evaluations;
    if (!reference_output.empty() && out != reference_output)
        state.SkipWithError("output differs from the library-matrix observer's");
    state.counters["identical"] = !reference_output.empty() && out == reference_output ? 1 : 0;
}

void BM_IdentifyFitLogs_Fixed(benchmark::State& state)
{
    std::string out;
    for (auto _ : state) {
        evaluations = 0;
        out = identify(observer_run_fast);
    }
    state.counters["observer_runs"] = evaluations;
    state.counters["output_bytes"] = static_cast<double>(out.size());
    if (!reference_output.empty() && out != reference_output)
        state.SkipWithError("output differs from the library-matrix observer's");
    state.counters["identical"] = !reference_output.empty() && out == reference_output ? 1 : 0;
}

}  // namespace

// The library-matrix run first: the fixed-size run compares against it.
BENCHMARK(BM_IdentifyFitLogs_Meschach)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IdentifyFitLogs_Allocating)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IdentifyFitLogs_Fixed)->Unit(benchmark::kMillisecond)->Iterations(5);
