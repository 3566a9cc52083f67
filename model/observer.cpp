#include "model/observer.h"
double observer_run(const state_pair*, battery_model*, sample_source, step_function, double) { return 0.0; }
double observer_run_fast(const state_pair* i, battery_model* m, sample_source n, step_function s, double r) { return observer_run(i, m, n, s, r); }
