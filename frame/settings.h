// The one process-wide settings block and its two value converters.
//
// `tovu` is zero at process start and filled by load_settings
// (frame/settings_load.h) in three layers: built-in defaults (with the -co
// pre-scan), the configuration file, the command line. Every subsystem reads
// and writes it directly. Its source calls nothing in frame/ but the fatal
// helper, so both readers can use it without a circle.
#pragma once

#include <cstdint>
#include <string>

constexpr int TOVU_MAX_FIT_PATHS = 256;  // capacity of -n data files
constexpr int TOVU_PATH_CAPACITY = 256;  // bytes of a path field, NUL included
constexpr int TOVU_CHARGE_ROWS = 9;      // rows of the charge table

struct settings {
    int want_version;                             // -v, --version
    int want_help;                                // -h, --help
    int fit_mode;                                 // -n
    const char* fit_paths[TOVU_MAX_FIT_PATHS];    // references into argv
    int fit_path_count;
    double nls_rate;                              // -nr, identification rate
    int cb_stream_mode;                           // -l
    const char* cb_stream_path;                   // reference into argv
    double observer_rate;                         // -lr, key lr
    double rc;                                    // ohm
    double re;                                    // ohm
    double cc;                                    // farad
    double cb;                                    // farad
    int print_nan;                                // -pn
    int daemon_mode;                              // -d
    int sleep_interval;                           // device units, passed unchanged
    int wake_interval;                            // device units, passed unchanged
    char log_path[TOVU_PATH_CAPACITY];            // -lf
    char device_path[TOVU_PATH_CAPACITY];         // -df
    int lin_mode;                                 // -ln
    const char* lin_path;                         // reference into argv
    double charge_scale;                          // weight of the charge current
    double voltage_scale;                         // multiplies every device voltage
    char config_path[TOVU_PATH_CAPACITY];         // -co (pre-scan only)
    int write_model;                              // -wf
    double cb_slope;                              // farad per volt below 4.171 V
    double sleep_error;                           // ampere subtracted while asleep
    // The charge table in force: volts at the table's fixed percentages,
    // finite and strictly ascending. Unset (0), the fixed table serves, so a
    // zero-filled block behaves as the built-in defaults.
    double charge_table[TOVU_CHARGE_ROWS];        // -ct, key ct
    int charge_table_set;
    double fit_capacity_mah;                      // -nt; 0: no charge table fit
    double fit_start_percent;                     // -ns: charge at every log's start
    int fit_start_set;                            // -ns given (else: full charges)
    // Result file: where the daemon publishes each estimate for other
    // programs. A power supply device always writes it; the character device
    // only when result_path_set. Empty: no result file.
    char result_path[TOVU_PATH_CAPACITY];         // -rf, key rf
    int result_path_set;                          // -rf or rf given
    // What the fit found: which fitted values the logs determine (-nd, also
    // with -nt), and a held-out log to score the fitted model on (-nh).
    int fit_report;                               // -nd
    char fit_score_path[TOVU_PATH_CAPACITY];      // -nh; empty: none
    // A step that follows the clock and a state that survives a restart.
    int time_step_ms;                             // -ts, key ts: ms one fixed step stands for; 0 off
    char state_path[TOVU_PATH_CAPACITY];          // -sf, key sf: the daemon's state file; "" none
    // The polarisation branch (model/polarisation.h): off while tau is 0.
    double branch_r_ohm;                          // -pb, key pb: R, ohm, >= 0
    double branch_tau_s;                          // -pb, key pb: tau, s, >= 0; 0 off
    // For supervisors that follow the process they started (OpenRC's
    // supervise-daemon, Android's init): the daemon runs in the process
    // started, without the fork. A flag: read at the start only.
    int foreground;                               // -fg
    int gauge_log;                                // -gl: with -d on a power supply, LOG.gauge
    // Scheduled log generations: a new one every log_rotate_ms of the rows'
    // own timestamps and before a row would take the log past
    // log_rotate_bytes. 0: that bound is off (both off: one log per start).
    int log_rotate_ms;                            // -lt, key lt
    int log_rotate_bytes;                         // -lb, key lb
    // The full-charge capacity the calibrator learned for the model in
    // force (tovu-calibrate), published beside the estimate. 0: not known.
    double learned_capacity_mah;                  // key lc: mAh, finite, > 0
};

extern settings tovu;

// Writes the built-in defaults (flags, argument references and fit paths are
// left alone), then runs the -co pre-scan: the last "-co" with a following
// argument names config_path.
void set_defaults(int argc, char** argv);

// Copies `value` into a path field (TOVU_PATH_CAPACITY bytes). A value of
// more than 255 characters ends the process with "Path too long: %s\n", -1.
void copy_path_setting(char* field, const char* value);

// Decimal int / double with the standard formatted-input conversion: leading
// blanks skipped, the longest leading number used, the rest ignored ("12abc"
// gives 12). A text that holds no number (empty and blank texts included),
// and an int outside the 32-bit range, end the process with "Failed to parse
// INT parameter: %s\n" / "Failed to parse REAL parameter: %s\n" and -1.
// REAL infinities and NaN are accepted.
int parse_int_parameter(const char* text);
double parse_real_parameter(const char* text);

// "V0,V1,...,V8": nine finite volts, strictly ascending, separated by single
// commas (blanks before a number and a trailing line end are allowed). Any
// other text ends the process with "Failed to parse charge table: %s\n" (the
// text unchanged) and -1; `out` is written only when the whole text is good.
void parse_charge_table(const char* text, double out[TOVU_CHARGE_ROWS]);
// The same check without ending the process: false, `out` untouched.
bool charge_table_converts(const char* text, double out[TOVU_CHARGE_ROWS]);

// The nine volts as parse_charge_table reads them, each "%6.9lf" (each
// "%.17g" when rows closer than that would print equal): what it gives
// reads back as an ascending table.
std::string format_charge_table(const double table[TOVU_CHARGE_ROWS]);

// -nt: a finite number of milliampere-hours above zero, the whole text;
// otherwise "Failed to parse battery capacity: %s\n" and -1.
double parse_capacity_parameter(const char* text);

// -ns: a finite percentage from 0 to 100, the whole text; otherwise "Failed
// to parse start charge: %s\n" and -1.
double parse_percent_parameter(const char* text);

// -ts, key ts: a whole number of milliseconds from 1 to 2^31 - 1, the whole
// text (a trailing line end allowed); otherwise "Failed to parse time step:
// %s\n" and -1.
int parse_time_step_parameter(const char* text);

// The same test without ending the process: true and *out set when `text`
// is such a time step (for a configuration line that must not end a reload).
bool time_step_converts(const char* text, int* out);

// -pb, key pb: "R,TAU", a resistance in ohm and a time constant in seconds,
// both finite and >= 0, separated by one comma, the whole text (a trailing
// line end allowed); TAU 0 turns the branch off. Otherwise "Failed to parse
// polarisation branch: %s\n" and -1.
void parse_polarisation_branch(const char* text, double* r_ohm, double* tau_s);
// The same test without ending the process: false, the outputs untouched.
bool polarisation_branch_converts(const char* text, double* r_ohm, double* tau_s);
// -lt, -lb: a whole number from 1 to 2^31 - 1 (ms, bytes) as time_step_converts
// takes it; otherwise "Failed to parse log rotation: %s\n" and -1.
int parse_rotation_parameter(const char* text);
