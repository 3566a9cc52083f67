// The observer over arbitrary measurements and model parameters, as a log
// read back by a replay or an identification can hand it: NaN, infinities,
// zero and negative capacitances and resistances included. The run on
// library matrices, the allocating reference run and the fixed-size run the
// identification uses must agree bit for bit on every state and on the cost,
// and none may trip a sanitizer (an out-of-range conversion, say). The step
// function moves the bulk voltage as the daemon and the -l replay do.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <limits>
#include <vector>

// First: the matrix library's header declares isatty in its own way, which
// must come after the system's declaration.
#include "tests/fuzz/fuzz_support.h"

#include "frame/settings.h"
#include "model/battery_model.h"
#include "model/observer.h"
#include "model/sample.h"

namespace {

constexpr int MAX_SAMPLES = 64;

std::vector<sample> samples;
size_t next_index = 0;
battery_model* model = nullptr;
bool follow_bulk = false;
std::vector<double> states;

const sample* next_sample()
{
    return next_index < samples.size() ? &samples[next_index++] : nullptr;
}

void on_step(double bulk, double surface)
{
    states.push_back(bulk);
    states.push_back(surface);
    if (follow_bulk)
        model->set_bulk_voltage(bulk);
}

double pick(FuzzedDataProvider& in, double typical, double spread)
{
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: return 0.0;
    case 1: return std::numeric_limits<double>::quiet_NaN();
    case 2: return in.ConsumeBool() ? INFINITY : -INFINITY;
    case 3: return in.ConsumeFloatingPoint<double>();
    case 4: return -typical;
    default: return typical + in.ConsumeFloatingPointInRange<double>(-spread, spread);
    }
}

struct run_result {
    double cost;
    std::vector<double> states;
};

run_result run(observer_function observe, const state_pair& start, const double* params,
               double bulk0, double rate)
{
    battery_model m(0.0, params[0], params[1], params[2], params[3], params[4]);
    m.set_bulk_voltage(bulk0);
    model = &m;
    next_index = 0;
    states.clear();
    run_result r;
    r.cost = observe(&start, &m, next_sample, on_step, rate);
    r.states = states;
    model = nullptr;
    return r;
}

void check_same(const run_result& a, const run_result& b)
{
    FUZZ_CHECK(same_bits(a.cost, b.cost));
    FUZZ_CHECK(a.states.size() == b.states.size());
    for (size_t i = 0; i < a.states.size(); ++i)
        FUZZ_CHECK(same_bits(a.states[i], b.states[i]));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    set_defaults(0, nullptr);
    tovu.print_nan = in.ConsumeBool() ? 1 : 0;
    tovu.charge_scale = pick(in, 0.3125, 0.3);
    tovu.sleep_error = pick(in, 0.007, 0.01);
    double params[5] = {pick(in, 0.028796, 0.05), pick(in, 0.130299, 0.2), pick(in, 2.06402, 3.0),
                        pick(in, 64.21946, 60.0), pick(in, 0.0, 1.0)};
    const double bulk0 = in.ConsumeBool() ? 4.171 : pick(in, 3.7, 0.6);
    const state_pair start(pick(in, 3.7, 0.6), pick(in, 3.7, 0.6));
    const double rate = in.ConsumeBool() ? 1e-6 : pick(in, 1e-5, 1e-4);
    follow_bulk = in.ConsumeBool();

    samples.clear();
    const int count = in.ConsumeIntegralInRange<int>(0, MAX_SAMPLES);
    for (int k = 0; k < count && in.remaining_bytes() > 0; ++k) {
        const double voltage = pick(in, 3.8, 0.5);
        const double charge = pick(in, 0.5, 2.0);
        const double discharge = pick(in, 0.5, 2.0);
        const int asleep = in.ConsumeIntegralInRange<int>(-1, 2);
        samples.emplace_back(voltage, charge, discharge, in.ConsumeIntegral<uint64_t>(), asleep);
    }

    const run_result library = run(observer_run, start, params, bulk0, rate);
    FUZZ_CHECK(library.states.size() == 2 * samples.size());
    if (samples.empty())
        FUZZ_CHECK(same_bits(library.cost, 0.0));
    check_same(library, run(observer_run_fast, start, params, bulk0, rate));
    check_same(library, run(observer_run_allocating, start, params, bulk0, rate));

    // Again with the step following the samples' clock, at an interval the
    // input picks: the same identity.
    tovu.time_step_ms = samples.empty() ? 1000 : 1 + static_cast<int>(samples[0].timestamp() % 20000);
    const run_result clocked = run(observer_run, start, params, bulk0, rate);
    check_same(clocked, run(observer_run_fast, start, params, bulk0, rate));
    check_same(clocked, run(observer_run_allocating, start, params, bulk0, rate));
    tovu.time_step_ms = 0;
    return 0;
}
