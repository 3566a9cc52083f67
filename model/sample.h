// One battery measurement, the model's input current and the charge table.
#pragma once

#include <cstdint>

// A plain value; nothing changes it after construction.
class sample {
public:
    sample() = default;
    // Note the order: charge current before discharge current.
    sample(double voltage, double charge_current, double discharge_current,
           uint64_t timestamp, int asleep);

    double voltage() const { return voltage_; }                      // volts
    double discharge_current() const { return discharge_current_; }  // as scaled by the source
    double charge_current() const { return charge_current_; }        // as scaled by the source
    uint64_t timestamp() const { return timestamp_; }                // never computed with
    int asleep() const { return asleep_; }                           // non-zero while asleep

private:
    double voltage_ = 0.0;
    double discharge_current_ = 0.0;
    double charge_current_ = 0.0;
    uint64_t timestamp_ = 0;
    int asleep_ = 0;
};

// discharge - charge_scale * charge, less sleep_error when asleep (settings
// read at every call). Positive drains the battery. Not clamped.
double net_current(const sample& s);

// The same with a given sleep error (A) instead of the settings' one: what
// the charge count of a fit uses, since the fit replaces the settings' value.
double net_current(const sample& s, double sleep_error);

// The fixed nine-row table, voltages ascending (V) and their charge (%).
extern const double voltages[9];
extern const double percentages[9];
extern const int nelem;

// The voltages in force: the settings' charge table when one is set (-ct,
// key ct, a fit with -nt), else the fixed `voltages`. The percentages are
// always the fixed ones.
const double* charge_table_in_force();

// Over the table in force: 0.0 at or below the first row, 100.0 at or above
// the last, linear in between; NaN gives NaN.
double voltage_to_percent(double volts);
