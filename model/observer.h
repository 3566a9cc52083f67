// The adaptive state observer that every estimating mode runs.
#pragma once

#include "model/battery_model.h"
#include "model/polarisation.h"
#include "model/sample.h"

struct state_pair {
    state_pair() : bulk(0.0), surface(0.0) {}
    state_pair(double bulk_, double surface_) : bulk(bulk_), surface(surface_) {}
    double bulk;     // x0, volts
    double surface;  // x1, volts
};

// The observer's adapted gain L (1x2) and its sensitivity P (2x2): with the
// state, what a restarted daemon carries over so that it corrects as the run
// it continues did, rather than from a fresh gain.
struct observer_gain {
    double gain[2];
    double sensitivity[2][2];
};

// Process-wide and null unless a caller sets them; each run reads both
// pointers at its start. It starts from *observer_gain_in, when non-null,
// instead of [1e-4, 1e-4] and zero; and keeps *observer_gain_out at the gain
// and sensitivity reached by every step, when non-null, before on_step runs. The nominal
// interval (tovu.time_step_ms) is likewise read once per run.
extern const observer_gain* observer_gain_in;
extern observer_gain* observer_gain_out;

// The same for the polarisation branch (model/polarisation.h), read only
// while it is on: a run goes on from *polarisation_in's voltage, held
// current and clock, when non-null, instead of rest; *polarisation_out, when
// non-null, holds the branch at the run's start and after each sample's
// advance, before that sample's step (an off branch at rest for a run with
// it off). What a restarted or reloaded daemon carries over.
extern const polarisation_branch* polarisation_in;
extern polarisation_branch* polarisation_out;

// Next sample, or null when there are none; the sample must stay valid until
// the next call.
using sample_source = const sample* (*)();
// Called once per sample with the new state (x0, x1).
using step_function = void (*)(double x0, double x1);

// Pulls samples until next_sample returns null; per sample predicts, scores
// (1000 e^2 plus negative-resistance penalties, or a flat 10000 for a NaN
// error), adapts the gain at `rate`, corrects the state and calls on_step.
// Reads the model at every sample and never writes it. Returns the summed
// cost, 0.0 for an empty source.
double observer_run(const state_pair* initial_state, battery_model* model,
                    sample_source next_sample, step_function on_step, double rate);

// The same run on fixed-size storage with no allocation per sample, giving
// bit-identical states and cost; the daemon, the replays and the
// identification run it, observer_run stays the reference it is held to.
double observer_run_fast(const state_pair* initial_state, battery_model* model,
                         sample_source next_sample, step_function on_step, double rate);

// The reference run with every temporary obtained and released within its
// step, as a fresh matrix per operand; same results as observer_run. Kept to
// measure what allocation costs.
double observer_run_allocating(const state_pair* initial_state, battery_model* model,
                               sample_source next_sample, step_function on_step, double rate);

// Any of the runs above.
using observer_function = double (*)(const state_pair*, battery_model*, sample_source,
                                     step_function, double);
