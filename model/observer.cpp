/*
 * Runs one shared observer loop, observer_detail::run, over different matrix workspaces, so the
 * three entry points differ in how they store matrices and temporaries, not in the algorithm.
 */
#include "model/observer.h"

#include "model/observer_step.h"
#include "model/observer_work.h"

const observer_gain* observer_gain_in = nullptr;
// Left untouched by a run whose source is empty, whereas polarisation_out is written before the
// first sample is pulled.
observer_gain* observer_gain_out = nullptr;
const polarisation_branch* polarisation_in = nullptr;
polarisation_branch* polarisation_out = nullptr;

using observer_detail::fixed_work;
using observer_detail::meschach_work;

double observer_run(const state_pair* initial_state, battery_model* model,
                    sample_source next_sample, step_function on_step, double rate)
{
    meschach_work w(false);
    return observer_detail::run(w, *initial_state, model, next_sample, on_step, rate);
}

double observer_run_allocating(const state_pair* initial_state, battery_model* model,
                               sample_source next_sample, step_function on_step, double rate)
{
    meschach_work w(true);
    return observer_detail::run(w, *initial_state, model, next_sample, on_step, rate);
}

double observer_run_fast(const state_pair* initial_state, battery_model* model,
                         sample_source next_sample, step_function on_step, double rate)
{
    fixed_work w;
    // The initial state is dereferenced even for an empty source, so it must not be null; the
    // model is first dereferenced when a sample arrives.
    return observer_detail::run(w, *initial_state, model, next_sample, on_step, rate);
}
