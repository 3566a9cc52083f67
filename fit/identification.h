// -n: fits rc, re, cc, cb, cb_slope and sleep_error to sample logs in six
// Powell stages; prints the model and, with -wf, writes the configuration.
#pragma once

#include "model/observer.h"

// Reads every log named by fit_paths, runs the stages, prints
// "Initial voltage: ..." twice (after the initial stage and at the end),
// copies the fitted values into the settings, with -nt fits the charge table
// (fit/charge_table.h), writes the configuration when write_model is set.
// Returns 0; a failed stage or table fit ends the process with -1, and so
// does -wf when no log held a sample: "No samples to fit: config file not
// written\n", the configuration untouched.
int run_identification();

// The observer the objectives run: observer_run_fast by default; benchmarks
// and the differential checks may point it at observer_run.
extern observer_function fit_observer;

// Capacity of the set table and of the per-set initial states.
constexpr int FIT_MAX_SETS = 256;

// Stage drivers over `set_count` sample arrays with their sample counts. Each
// runs one minimisation (nls_initial one per set) and returns only on
// success; a non-zero status prints "<Word> NLS ..." and ends with -1.
void nls_initial(sample** sets, int* counts, int set_count);
void nls_bulk(sample** sets, int* counts, int set_count);
void nls_err(sample** sets, int* counts, int set_count);
void nls_slope(sample** sets, int* counts, int set_count);
void nls_surface(sample** sets, int* counts, int set_count);

// Objectives: the summed observer cost over the sets at the trial point p
// (one or two values). Each leaves its trial values in the identification
// state, so the last evaluation of a stage is what the next stages see.
double oracle_initial(const double* p);  // p[0]: initial voltage of the current set
double oracle_bulk(const double* p);     // (re, cb)
double oracle_err(const double* p);      // sleep_error, written to the settings
double oracle_slope(const double* p);    // cb_slope
double oracle_surface(const double* p);  // (rc, cc)

// The observer's sample source and step function over the current set.
const sample* fit_next_sample();
void fit_on_step(double bulk, double surface);

// "|", then "\b/", "\b-", "\b\\", "\b|" in turn, then a single "\b"; each
// call flushes every output stream.
void spinner_start();
void spinner_tick();
void spinner_end();
