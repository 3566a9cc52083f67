// The one process-wide settings block and its two value converters.
//
// `tovu` is zero at process start and filled by load_settings
// (frame/settings_load.h) in three layers: built-in defaults (with the -co
// pre-scan), the configuration file, the command line. Every subsystem reads
// and writes it directly. Its source calls nothing in frame/ but the fatal
// helper, so both readers can use it without a circle.
#pragma once

#include <cstdint>

constexpr int TOVU_MAX_FIT_PATHS = 256;  // capacity of -n data files
constexpr int TOVU_PATH_CAPACITY = 256;  // bytes of a path field, NUL included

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
