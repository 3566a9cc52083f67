// tovu-calibrate: the model learned from the daemon's own log generations,
// installed only when it predicts a held-out day better than the model in
// force.
//
// One run: the settings as the daemon loads them (defaults, the
// configuration file, the command line: -co, -lf, -df, -rf included) name
// the log, the configuration and the battery. The generations beside the log
// (LOG.1 ... LOG.10; the log being written is never read) are the data: the
// most recent one with at least CAL_MIN_HELD_OUT_SAMPLES rows is held out,
// up to CAL_MAX_FIT_GENERATIONS others (a shorter newer one included) are
// fitted (tovu -n ... -nt MAH -ts MS, in a child process, at the logs' own
// interval and with the capacity hint below). Both the model in
// force and the fitted one are scored on the held-out generation as -nh
// scores (V RMS). The fitted model is installed when every rule below holds;
// otherwise the model in force stays. Every run appends one line to
// calibration.csv beside the log (calibrate/history.h) and prints the same
// in words.
#pragma once

#include <string>

// Data a fit needs at all, over the fitted generations.
constexpr int CAL_MAX_FIT_GENERATIONS = 7;      // the newest ones: a week of days
constexpr double CAL_MIN_FIT_HOURS = 6.0;       // summed span of their rows
constexpr long CAL_MIN_FIT_SAMPLES = 2000;
constexpr long CAL_MIN_HELD_OUT_SAMPLES = 360;  // half an hour of 5 s rows
constexpr double CAL_MOVING_A = 0.05;           // a charge / a discharge: net current beyond it
constexpr long CAL_MIN_MOVING_SAMPLES = 60;     // ... in at least this many rows each way
// and at least one charge to full (the charge table's anchor) among them.
// Installing.
constexpr double CAL_MARGIN = 0.02;             // held-out RMS at least 2 % below the model in force
constexpr double CAL_MAX_SKIPPED_SHARE = 0.01;  // lines that were no whole row, of all lines read
// The held-out day no longer looks like the fitted ones (another cell, the
// owner swapped batteries): the fitted model's held-out RMS above this many
// times its RMS over its own logs.
constexpr double CAL_JUMP_FACTOR = 4.0;
// And where the held-out generation has a charge to full, the fitted model's
// percentage may be no further (RMS points) from the charge counted from it
// than the model in force's.

struct calibrate_options {
    double mah = 0.0;         // --mah MAH: the last capacity hint
    bool history = false;     // --history: print the capacity's trend, change nothing
    bool systemd = false;     // --systemd: reload with systemctl reload tovu
};

// Takes the calibrator's own options (--mah MAH, --history, --systemd) out of
// argv; everything else is left for the settings loader, which ignores what
// it does not know. False (with a message) for a --mah that does not read.
bool parse_calibrate_options(int argc, char** argv, calibrate_options* out);

// The run; returns the exit status: 0 when a decision was made (installed,
// or kept by a rule), 1 when something could not be done (a generation that
// cannot be read, a file that cannot be written, a reload that failed), the
// model in force then staying in place.
int run_calibration(int argc, char** argv, const calibrate_options& options);

// --history: the runs of calibration.csv and the learned capacity's trend.
int print_history(int argc, char** argv);

// The parts of a run the tests and tools reach directly.
struct capacity_hint {
    double mah = 0.0;          // 0: none
    std::string source;        // charge_full, charge_full_design, energy_full, energy_full_design
};
// The power supply's own capacity figures in `folder` (µAh, µWh, µV files):
// charge_full, else charge_full_design, else energy_full (then
// energy_full_design) over voltage_min_design. None when `folder` is not a
// folder or holds none of them.
capacity_hint power_supply_capacity(const std::string& folder);
// The design capacity alone (charge_full_design, else energy_full_design over
// voltage_min_design), for the health figure; 0 when unknown.
double power_supply_design_mah(const std::string& folder);
// The configuration installed: the fitted file's lines, then the lines of
// the one in force whose keys the fit does not write (the daemon's result
// and state files, log generations, keys of other versions); only lines
// ended whole are kept. With learned_mah > 0 (a capacity the fit learned
// from a run-down), the learned capacity key (lc) holds it; otherwise the
// fitted file's own lc, the one in force that the fit carried, stays.
std::string installed_configuration(const std::string& fitted, const std::string& in_force,
                                    double learned_mah);
