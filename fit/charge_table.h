// The charge table fitted to sample logs (-n ... -nt MAH [-ns PERCENT]).
//
// Charge comes from coulomb counting: from an anchor (the end of a charge to
// full, 100 %, or -ns PERCENT at every log's start, or a run-down to the
// cut-off, 0 %) the net current (A,
// positive drains) is integrated over the timestamps (ms) and divided by the
// capacity (mAh). The voltages come from replaying each log with the fitted
// model as the -l replay does. The nine volts at the fixed percentages of the
// table are fitted to these (charge, bulk voltage) pairs by linear least
// squares; rows the logs do not reach are filled in so that the table stays
// strictly ascending.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/settings.h"
#include "model/sample.h"

// Where a log's charge is known.
struct charge_anchor {
    int index;       // sample
    double percent;  // charge at that sample, %
};

// Samples at which a charge to full ended: sample k-1 charges (net current
// with `sleep_error` below -0.02 C) tapered to at most 0.1 C, within 50 mV
// of the highest voltage of the log's charging samples, and sample k no
// longer charges. C is capacity_mah / 1000 amperes.
std::vector<charge_anchor> find_full_charges(const sample* samples, int count,
                                             double capacity_mah, double sleep_error);

// Where the count breaks: segment[k] of every sample, from 0, one more
// after every timestamp that does not rise and every gap of more than 30
// minutes (the phone or the service was off; what the charge did then is
// unknown, so it is never counted as elapsed time).
std::vector<int> count_segments(const sample* samples, int count);

// The charge of every sample (%), counted from the anchor nearest in elapsed
// time within its segment: charge(k) = charge(k-1) - net_current(k-1,
// sleep_error) x dt / capacity. A sample whose segment holds no anchor is
// NaN, and so is every sample with empty `anchors`.
std::vector<double> count_charge(const sample* samples, int count, double capacity_mah,
                                 double sleep_error, const std::vector<charge_anchor>& anchors);

// True when the log ends where the battery is empty (0 %): the phone's own
// shutdown, or a lab cycle's cut-off. The last sample draws more than 0.02 C,
// its voltage is the log's lowest (within 5 mV), and under loads within 25 %
// of the last one the voltage fell per charge drawn over the last 1 % of the
// capacity at least 2.5 times as fast as from 15 % to 5 % before the end: the
// knee of an empty cell. C is capacity_mah / 1000 amperes; only a rough capacity is
// needed.
bool ends_at_cutoff(const sample* samples, int count, double capacity_mah, double sleep_error);

// The charge drawn (mAh) from the latest anchor of at least 20 % to the log's
// last sample, within one segment: with that sample at the cut-off, the
// capacity is *drawn_mah / (*span_percent / 100). False (outputs untouched)
// without such an anchor or when the net charge drawn is not above zero.
bool capacity_from_cutoff(const sample* samples, int count,
                          const std::vector<charge_anchor>& anchors, double sleep_error,
                          double* drawn_mah, double* span_percent);

// The fitted table and how each row came about.
enum class row_source { data, interpolated, extrapolated };
struct charge_table_fit {
    double voltages[TOVU_CHARGE_ROWS];  // strictly ascending, V
    row_source source[TOVU_CHARGE_ROWS];
};

// Fits the table to the pairs (charge[i] %, bulk[i] V); pairs with a charge
// outside 0..100 or a non-finite value are left out. A row is fitted from
// data when at least 1 % of the pairs lie nearer to it than to its
// neighbours; rows between fitted ones are interpolated, rows beyond them
// extrapolated along the fixed table's shape. A fitted row that would break
// the ascending order gives way to its better covered neighbour (by the
// weight of the rows' hat functions). False when
// fewer than two rows can be fitted.
bool solve_charge_table(const std::vector<double>& charge, const std::vector<double>& bulk,
                        charge_table_fit* out);

// The identification's part. Before the stages: finds the anchors of every
// set (-ns, or full charges, and a run-down to the cut-off at a log's end),
// learns the capacity where a log runs down to the cut-off from an anchor
// (the given MAH bounds it to half to twice, and serves when the logs do not
// determine it), and counts the charge, with the sleep error in the settings
// at that moment (the err stage replaces it by a fitted value that is no
// measurement of the sensor). Prints "Capacity: ..." (the value used and
// where it came from) and "Charge anchors: ...". No anchor in any set, or
// too little of the table covered, ends the process with a message and -1
// before any stage runs and before anything else is printed.
void charge_table_prepare(sample** sets, const int* counts, int set_count);

// After the stages, with the fitted model in the settings: replays every set
// that has an anchor, fits the table, prints "Charge table: V0,...,V8" and
// the rows' sources, and puts the table into the settings (charge_table_set),
// from where write_config saves it. Ends the process with -1 when the table
// cannot be fitted.
void charge_table_finish(sample** sets, const int* counts, int set_count);
