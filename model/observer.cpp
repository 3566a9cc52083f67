#include "model/observer.h"
double observer_run(const state_pair*, battery_model*, sample_source, step_function, double) { return 0.0; }
