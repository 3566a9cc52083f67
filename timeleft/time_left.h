// Time to empty and time to full, from tovu's own percentage, one step at a
// time.
//
// Fed each observer step's percentage (the model's bulk estimate through the
// charge table in force: the figure the daemon reports) with the step's
// measurement, the estimator tells how long until that percentage reaches
// 0 % (discharging) or 100 % (charging) at the recent rate:
//
//   recent rate = the recent mean net current, times how far the percentage
//                 has moved per charge drawn since this discharge (or
//                 charge) began: the capacity as tovu's percentage shows it,
//                 at the recent load. Plain averages, so that a load that
//                 comes in bursts (a phone's sessions, a lab cycle's pulses)
//                 counts at its mean and not at whichever burst is under
//                 way, and a percentage that dips under load and recovers at
//                 rest moves the figure only through its overall fall. The
//                 recent mean current is window_share of the mean over the
//                 last window_s of real time (default four hours; less while
//                 fewer measurements are in, down to warm_up_s) plus the rest
//                 of the mean over the whole discharge (or charge) so far:
//                 the window follows a change of use, the whole run steadies
//                 a load whose sessions are longer than any window;
//   to empty    = replay_share of the time the window's load, repeated
//                 course and all from its start, takes to draw the charge
//                 left (percentage / percentage per charge), plus the rest
//                 of percentage / rate. The replay keeps where in a cycle of
//                 use the load is (a pulse about to come, a session just
//                 begun), which the mean alone loses in the last hour;
//   to full     = the constant-current phase up to taper_start_percent at
//                 the recent rate, then the charger's taper: the current
//                 decays exponentially from the constant-current one (the
//                 charge's strongest minute) to taper_end_fraction of it as
//                 the percentage reaches 100. The taper is under way past its
//                 start, or earlier once the last minute's current is below
//                 taper_detect_fraction of the constant-current one; from
//                 then on what is missing and the current now set the decay.
//
// The window is kept in slots of slot_s (default two minutes), its start interpolated
// between the two around it, so memory is fixed and a step costs the same
// at any sampling rate.
//
// Beside it the usual rate-only figure, for comparison: the energy a gauge
// reports (the percentage of a given full energy) over the power averaged
// exponentially over the last few minutes (power_smoothing_s, default five
// minutes), as a gauge's or a status daemon's averaged energy rate gives it.
// Unknown without a full energy.
//
// Every figure is in seconds, >= 0, or NaN for "unknown": before warm_up_s
// of measurements in one direction (a start, a charger plugged in or out),
// at rest (the window's mean current within rest_current_a of 0), in the
// other direction (to full while discharging and the reverse), while the
// percentage has not moved the right way since the count began, and for
// inputs that are not finite, or beyond longest_s. A percentage already at
// its goal gives 0.
//
// The direction is the sign of the last minute's mean current beyond
// rest_current_a; inside that band it stays as it was (an idle phone is
// still discharging). Timestamps are the measurements' (ms); a step whose
// timestamp is 0 or does not rise carries no time (one stepped back starts
// the reckoning again from it). A step with a non-finite input is left out:
// it gives NaN and changes nothing.
//
// Plain records, no allocation, no process-wide state; nothing here prints.
#pragma once

#include <cstdint>

struct time_left_params {
    double window_s;             // span of the recent window, s, at most (slots - 2) * slot_s
    double window_share;         // the window's share in the recent mean current, [0..1]
    double replay_share;         // the replayed window's share in the time to empty, [0..1]
    double slot_s;               // resolution of the window, s (> 0)
    double fast_smoothing_s;     // time constant of the direction's average, s (> 0)
    double power_smoothing_s;    // time constant of the rate-only figure's power, s (> 0)
    double warm_up_s;            // measurements in one direction before a figure, s
    double rest_current_a;       // |mean net current| below this is rest, A (>= 0)
    double taper_start_percent;  // where the charger's taper begins, % (0..100)
    double taper_end_fraction;   // the taper's last current over the constant-current one, (0, 1)
    double taper_detect_fraction;  // a current below this share of it: in the taper, (f, 1)
    double longest_s;            // a figure beyond this is unknown, s
};

constexpr int TIME_LEFT_SLOTS = 128;  // window slots kept

// 30 days: a drain so slight says nothing of when it will end.
constexpr time_left_params time_left_defaults = {14400.0, 0.5,  0.5, 120.0, 60.0, 300.0,
                                                 300.0,   0.003, 70.0, 0.1, 0.8,  2592000.0};

// One observer step as the estimator sees it.
struct time_left_input {
    uint64_t timestamp_ms;  // the measurement's, ms
    double percent;         // tovu's percentage after the step, % (0..100)
    double net_current_a;   // the step's input, A, positive drains
    double voltage_v;       // measured terminal voltage, V
    double full_energy_wh;  // the gauge's full energy for the rate-only figure, Wh; NaN: none
};

struct time_left_result {
    double to_empty_s;            // tovu's
    double to_full_s;             // tovu's, with the taper
    double rate_only_to_empty_s;  // energy over the averaged power
    double rate_only_to_full_s;   // missing energy over the averaged charging power
};

// The estimator's memory, about 2 kB. A time_left_start gives a fresh one.
struct time_left_state {
    time_left_params params;
    bool have_last;
    uint64_t last_ms;         // timestamp of the previous step with time
    int direction;            // +1 discharging, -1 charging, 0 not yet known
    double span_s;            // real time measured in this direction
    double charge_as;         // net charge drawn in this direction, A s
    // The window: at most one slot per slot_s, oldest at `first`.
    int first, count;
    double slot_time_s[TIME_LEFT_SLOTS];    // span_s when the slot was taken
    double slot_charge_as[TIME_LEFT_SLOTS]; // charge_as then
    // Exponential averages as sum / weight (a fresh one is the plain mean of
    // what it has seen): the last minute's current, the last minutes' power.
    double current_sum, current_weight;  // A
    double power_sum, power_weight;      // W
    double cc_current_a;      // charging: the strongest minute's current, A; 0 otherwise
    double start_percent;     // the percentage where this direction's count began
    double start_charge_as;   // charge_as there
};

// A fresh start with `params`.
void time_left_start(time_left_state* state, const time_left_params& params);

// One step: takes the measurement in and returns the four figures after it.
time_left_result time_left_step(time_left_state* state, const time_left_input& in);

// The to-full time of a charge at `percent` that gains `per_charge` (%/A s)
// with the taper's shape of `params`: `current_a` the charging current now
// (the last minute's), `cc_current_a` the constant-current phase's,
// `mean_current_a` the recent mean (all A, > 0 while charging). NaN when one
// of them is not positive.
double time_left_to_full(const time_left_params& params, double percent, double per_charge,
                         double current_a, double cc_current_a, double mean_current_a);
