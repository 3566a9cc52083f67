// How well the time left is told: a log replayed through the observer with
// the daemon's time-left estimator (timeleft/time_left.h) fed every step,
// scored against the time that really remained in each discharge that runs
// to empty.
//
// A discharge is a run of rows without a charging current, at least
// min_discharge_s long, whose last row's measured voltage is at most
// empty_voltage_v: the phone or the cell gave out, or a charger came only at
// empty (every run-down ends so). A Li-ion cell under load is that low only
// in its last few percent, whatever table is in force; a log that merely
// stops, or a charger plugged in at 10 % or more, ends higher. Its
// true remaining time at a row is the time to that last row. The score
// covers the rows of the last 80 % of its duration, the last row itself left
// out (nothing remains there), as |estimate - true| / true in %.
//
// The rate-only figure needs the full energy a gauge would report: the
// score gives it the one this log itself shows, the energy its discharges
// to empty delivered per percent that tovu's percentage fell, so that the
// comparison is of the rates and not of a capacity guessed wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/sample.h"

constexpr double min_discharge_s = 1800.0;
constexpr double empty_voltage_v = 3.45;
constexpr double scored_fraction = 0.8;  // the last part of each discharge that is scored

// One observer step of the replay with both figures of the time to empty.
struct time_left_row {
    uint64_t timestamp_ms;
    double charge_current;  // as the log holds it
    double net_current_a;   // the model's input
    double voltage_v;       // measured
    double percent;         // tovu's
    double tovu_s;          // NaN: unknown
    double rate_only_s;     // NaN: unknown
};

// The -l replay of `samples` (settings in force: model, rate, table, ts),
// one row per sample, the rate-only figure given `full_energy_wh` (NaN:
// none). Runs the observer, so one replay at a time.
std::vector<time_left_row> replay_time_left(const sample* samples, int count,
                                            double full_energy_wh);

struct discharge_span {
    size_t first;  // rows [first, last]
    size_t last;
};

// The discharges that run to empty, in order.
std::vector<discharge_span> find_discharges(const std::vector<time_left_row>& rows);

// The energy the discharges delivered per 100 % of tovu's fall, Wh; NaN
// when they delivered none or the percentage did not fall.
double full_energy_shown(const std::vector<time_left_row>& rows,
                         const std::vector<discharge_span>& spans);

// Errors in % of the remaining time over the scored rows of `spans`,
// appended to the two lists (rows whose figure is unknown go to the counts).
struct time_left_errors {
    std::vector<double> tovu;
    std::vector<double> rate_only;
    long rows = 0;               // scored rows
    long tovu_unknown = 0;       // of them, without tovu's figure
    long rate_only_unknown = 0;  // of them, without the rate-only figure
};
void score_discharges(const std::vector<time_left_row>& rows,
                      const std::vector<discharge_span>& spans, time_left_errors* out);

// The median (the mean of the middle two for an even count); NaN for none.
double median_of(std::vector<double> values);
