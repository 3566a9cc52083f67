#include "model/sample.h"

#include "frame/settings.h"

sample::sample(double voltage, double charge_current, double discharge_current,
               uint64_t timestamp, int asleep)
    : voltage_(voltage),
      discharge_current_(discharge_current),
      charge_current_(charge_current),
      timestamp_(timestamp),
      asleep_(asleep)
{
}

double net_current(const sample& s, double sleep_error)
{
    double n = s.discharge_current() - tovu.charge_scale * s.charge_current();
    if (s.asleep() != 0)
        n = n - sleep_error;
    return n;
}

double net_current(const sample& s)
{
    // The settings are read at every call so that a reload applies at once.
    return net_current(s, tovu.sleep_error);
}

const double voltages[9] = {3.186, 3.619, 3.673, 3.752, 3.831, 4.005, 4.042, 4.087, 4.171};
const double percentages[9] = {0.0, 5.0, 10.0, 25.0, 52.5, 80.0, 85.0, 90.5, 100.0};
const int nelem = 9;

const double* charge_table_in_force()
{
    // Read at every call, so a reload's table applies with the next sample.
    return tovu.charge_table_set ? tovu.charge_table : voltages;
}

double voltage_to_percent(double v)
{
    const double* const table = charge_table_in_force();
    if (table[0] >= v)
        return 0.0;
    if (table[nelem - 1] <= v)
        return 100.0;
    // The last row strictly below v decides, so a breakpoint lands in the
    // segment under it and maps to its own percentage. A NaN passes no test
    // and stays in segment 0, which carries it through.
    int lo = 0;
    for (int i = 1; i <= nelem - 2; ++i) {
        if (v > table[i])
            lo = i;
    }
    const int hi = lo + 1;
    return (percentages[hi] - percentages[lo]) *
               ((v - table[lo]) / (table[hi] - table[lo])) +
           percentages[lo];
}
