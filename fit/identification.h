// -n: fits rc, re, cc, cb, cb_slope and sleep_error to sample logs in six
// Powell stages; prints the model and, with -wf, writes the configuration.
#pragma once

#include "model/observer.h"

int run_identification();

// The observer the objectives run: observer_run_fast by default; benchmarks
// and the differential checks may point it at observer_run.
extern observer_function fit_observer;
