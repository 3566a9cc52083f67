// observer_memory N [fast|meschach|allocating]: one observer run over N
// samples made on the fly (nothing is stored per sample), for measuring that
// a run's memory does not grow with its length:
//   valgrind --tool=massif ./observer_memory 1000000 allocating
//   valgrind --leak-check=full ./observer_memory 1000000 meschach
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/settings.h"
#include "model/observer.h"

namespace {

long total = 0;
long produced = 0;
sample current;
battery_model* model = nullptr;

// A slow discharge with a current that varies from sample to sample and
// sleeps one sample in four.
const sample* next_sample()
{
    if (produced >= total)
        return nullptr;
    const double t = static_cast<double>(produced);
    const double amps = 0.3 + 0.2 * std::sin(t * 0.01);
    current = sample(4.1 - 0.6 * t / static_cast<double>(total), 0.05, amps,
                     static_cast<uint64_t>(produced), produced % 4 == 0);
    ++produced;
    return &current;
}

void on_step(double bulk, double) { model->set_bulk_voltage(bulk); }

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::printf("usage: observer_memory N [fast|meschach|allocating]\n");
        return 2;
    }
    total = std::atol(argv[1]);
    const char* which = argc > 2 ? argv[2] : "meschach";
    observer_function run = observer_run;
    if (std::strcmp(which, "fast") == 0)
        run = observer_run_fast;
    else if (std::strcmp(which, "allocating") == 0)
        run = observer_run_allocating;

    tovu.charge_scale = 0.3125;
    tovu.sleep_error = 0.007;
    battery_model* m = new battery_model(0.0, 0.028796, 0.130299, 2.06402, 64.21946, 2.0);
    model = m;
    // Print first, so that the output buffer is in place before the run and
    // the heap peak is the run's.
    std::printf("%s: %ld samples\n", which, total);
    std::fflush(stdout);
    const state_pair initial(4.1, 4.1);
    const double cost = run(&initial, m, next_sample, on_step, 1e-6);
    std::printf("%ld samples run, cost %.6f, bulk %.6f\n", produced, cost, m->bulk_voltage());
    delete m;
    return 0;
}
