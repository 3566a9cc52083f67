#include "model/sample.h"
sample::sample(double, double, double, uint64_t, int) {}
double net_current(const sample&) { return 0.0; }
const double voltages[9] = {};
const double percentages[9] = {};
const int nelem = 9;
double voltage_to_percent(double) { return 0.0; }
