// The daemon's saved estimate (-sf PATH, key sf): what a start resumes from
// instead of seeding from one terminal voltage, which under load or on a
// charger is far from the cell's open-circuit voltage.
//
// The file is a few lines of text, replaced whole (frame/atomic_file.h):
//   tovu state 2
//   bulk=V            surface=V     volts, %.17g, so they read back exactly
//   gain=L0,L1        sensitivity=P00,P01,P10,P11   the observer's (model/observer.h)
//   timestamp=T       the last measurement's device timestamp
//   measured=V,C,D,S  that measurement: voltage (V), charge and discharge
//                     currents as the source scaled them, asleep flag
//   branch=V          the polarisation branch's voltage (model/polarisation.h),
//                     only while the branch is on (-pb)
//   clock=MS          wall clock (ms since 1970) at the save
//   check=XXXXXXXX    FNV-1a of every byte before this line
// A record of the first layout ("tovu state 1", no measured line, as older
// daemons wrote) still reads; it is judged without its measurement.
// A file that is missing, not a regular file, larger than a record, not
// exactly this text for the values it holds, or whose check does not match
// is never used: a torn or foreign file must not move the estimate.
#pragma once

#include <cstdint>

#include "daemon/clock.h"
#include "model/battery_model.h"
#include "model/observer.h"
#include "model/sample.h"

// The measurement the saved state was stepped with, as the sample held it.
struct saved_measurement {
    double voltage;            // V, scaled
    double charge_current;     // as scaled by the source
    double discharge_current;  // as scaled by the source
    int asleep;
};

struct saved_state {
    double bulk;         // volts
    double surface;      // volts
    uint64_t timestamp;  // device timestamp of the last measurement stepped
    int64_t clock_ms;    // wall clock at the save
    observer_gain gain;  // the observer's gain and sensitivity, finite
    bool measured;       // false: a first-layout record, `measurement` unknown
    saved_measurement measurement;
    bool has_branch;     // only with `measured`: the second layout's branch line
    double branch_volts; // V, |v| <= STATE_HIGHEST_V
};

constexpr int64_t STATE_MAX_AGE_MS = 24LL * 3600 * 1000;  // older states are not resumed
constexpr double STATE_VOLTAGE_TOLERANCE_V = 0.1;          // predicted vs measured at rest, at most
// Under a load the terminal voltage tells less about the charge: the cell's
// polarisation beyond what the model carries grows with the current, and on
// the bundled phone and the simulated cells a right state is off by up to
// about the drop through the model's bulk resistance, |u| x re, once more
// (rarely beyond). The tolerance widens by this many times that drop
// (dimensionless); more would let through more states of another charge.
constexpr double STATE_LOAD_ALLOWANCE = 1.0;
// Saved under at least this net current (A, either sign), the measurement's
// distance from its own prediction, divided by the current, is a resistance
// the model lacks (near empty, several times re); under less it is noise
// and relaxation, and says nothing per ampere.
constexpr double STATE_RESISTANCE_CURRENT_A = 0.25;
// Gains and sensitivities no run reaches: a run starts at a gain of 1e-4 and
// stays below about 0.01, its sensitivities within tens of volts. A record
// beyond these is not the daemon's and would run the estimate to NaN.
constexpr double STATE_GAIN_LIMIT = 1.0;            // each gain component, |L| (V/V)
constexpr double STATE_SENSITIVITY_LIMIT_V = 1e4;   // each sensitivity entry, |P| (V)
constexpr double STATE_LOWEST_V = 1.5;                     // plausible capacitor voltages
constexpr double STATE_HIGHEST_V = 5.5;
constexpr int64_t STATE_SAVE_INTERVAL_MS = 60 * 1000;      // between saves of a running daemon

// The record's text; returns its length (< capacity) or 0 if it does not fit.
int format_saved_state(const saved_state& s, char* out, int capacity);

// Parses a whole record. False with a short reason (a static text) when the
// text is not one.
bool parse_saved_state(const char* text, int length, saved_state* out, const char** reason);

// Writes the record whole; false when it could not (nothing else happens).
bool save_state_file(const char* path, const saved_state& s);

// Reads the record at path; false with a reason when there is none to use.
bool load_state_file(const char* path, saved_state* out, const char** reason);

// Whether to resume from `saved` at a start whose first measurement is
// `first`, at wall clock `now_ms`, with `model` (read only). Resumes when the
// state is no older than STATE_MAX_AGE_MS (and not from the future), its
// voltages are plausible, its gain shrinks the output error (0 < C L < 2: a
// gain outside diverges), and, with u the first measurement's net current
// and the time between integrated as rest when `time_step_ms` > 0:
//  - the terminal voltage the state predicts for `first` (its net current
//    through the model) is within STATE_VOLTAGE_TOLERANCE_V plus
//    STATE_LOAD_ALLOWANCE x |u| x (re + r) of the measured one, r the
//    resistance the saved measurement shows beyond the model (below);
//  - when the record holds its measurement, `first` follows it: what the
//    model does not carry at the save, e = measured - predicted for the
//    saved measurement and state, either persists across the restart or
//    scales with the current (r = e / u_saved, when |u_saved| >=
//    STATE_RESISTANCE_CURRENT_A, else 0 and e persists), and `first`'s own
//    excess must come within STATE_VOLTAGE_TOLERANCE_V of the span from e
//    to r x u. A battery swapped or used while no daemon ran is
//    continuous with the saved measurement only by chance; a restart is.
// The predictions leave the polarisation branch (-pb) out: what it carries
// is in the excess, and a fitted branch that holds on after a charge longer
// than the cell does would make right states at rest look 0.1 V off (on the
// phone 1.4 % of them, against none).
// True with the state and the gain to start from (the sensitivity carried
// through the rest as the state is) and, when `branch_volts` is non-null,
// the branch voltage to start from: with the branch on (the settings' tau >
// 0) the saved one relaxed over the time between as over rest, else (or
// without one in the record) 0 V; false with the reason (written to
// `reason_text`, `capacity` bytes).
bool resume_saved_state(const saved_state& saved, const sample& first, const battery_model& model,
                        int64_t now_ms, int time_step_ms, state_pair* out, observer_gain* gain,
                        char* reason_text, int capacity, double* branch_volts = nullptr);

// Whether the state file at `path` may be replaced: nothing there, or a
// regular file of this process's user with one link that is empty, holds a
// state record (parse_saved_state takes it) or starts as one (a record a
// power cut tore, or one no longer plausible). Anything else, a file the start
// reported as "not a state file" included, is someone else's: false with a
// short reason (a static text).
bool state_file_replaceable(const char* path, const char** reason);
