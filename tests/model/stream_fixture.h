// Test plumbing for observer runs: the settings the observer tests assume, a
// sample source over a vector and a step function that records every state,
// the last two through file-level state because the observer's callbacks take
// no context.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "logs/sample_log.h"
#include "model/battery_model.h"
#include "model/observer.h"
#include "model/sample.h"

namespace stream_fixture {

// Base of a fixture: the settings the observer reads (charge scale, sleep
// error, no NaN reports) fixed for one test, and the caller's restored after.
class observer_settings {
protected:
    observer_settings()
    {
        saved_ = tovu;
        tovu.charge_scale = 0.3125;
        tovu.sleep_error = 0.007;
        tovu.print_nan = 0;
    }
    ~observer_settings() { tovu = saved_; }
    settings saved_;
};

inline const std::vector<sample>* source_samples = nullptr;
inline size_t source_index = 0;
inline int source_calls = 0;
inline std::vector<state_pair> steps;
// When set, every step writes the new bulk estimate into this model, as the
// identification and the -l replay do.
inline battery_model* moving_model = nullptr;

inline const sample* next()
{
    ++source_calls;
    if (source_samples == nullptr || source_index >= source_samples->size())
        return nullptr;
    return &(*source_samples)[source_index++];
}

inline void record(double x0, double x1)
{
    steps.push_back(state_pair(x0, x1));
    if (moving_model != nullptr)
        moving_model->set_bulk_voltage(x0);
}

struct run_result {
    double cost;
    std::vector<state_pair> steps;
    int source_calls;
};

// One run of `run` over `samples` from `initial`; moves the model's bulk
// voltage after each step when `move_bulk` is set.
inline run_result run(observer_function run, const std::vector<sample>& samples,
                      battery_model* model, state_pair initial, double rate, bool move_bulk)
{
    source_samples = &samples;
    source_index = 0;
    source_calls = 0;
    steps.clear();
    moving_model = move_bulk ? model : nullptr;
    run_result r;
    r.cost = run(&initial, model, next, record, rate);
    r.steps = steps;
    r.source_calls = source_calls;
    moving_model = nullptr;
    source_samples = nullptr;
    return r;
}

// The samples of a log, as the identification reads them.
inline std::vector<sample> read_log(const std::string& path)
{
    sample* samples = nullptr;
    const int n = read_sample_log(path.c_str(), &samples);
    std::vector<sample> out(samples, samples + n);
    delete[] samples;
    return out;
}

inline uint64_t bits(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// NaN of the given sign and payload: these decide, in a NaN-filled run, which
// operand's bits survive every operation.
inline double nan_with(bool negative, uint64_t payload)
{
    uint64_t b = 0x7ff8000000000000ull | (payload & 0x0007ffffffffffffull);
    if (negative)
        b |= 0x8000000000000000ull;
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

}  // namespace stream_fixture
