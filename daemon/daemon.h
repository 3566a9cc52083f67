// -d: the background battery service.
//
// run_daemon forks; the background process rotates the log generations, opens
// the log and the device, and then estimates sample by sample: one console
// line, one log row and one result report per measurement. SIGHUP reloads the
// settings and continues from the state reached; SIGTERM (or SIGINT, SIGQUIT)
// ends the run cleanly. A failure of the device or the first log creation
// ends the background process with its message and status -1 (fork failure:
// 1); a configuration that does not read at a reload keeps the settings in
// force; trouble with the log later on or with standard output never ends it
// (daemon/log_file.h, daemon/console.h), nor do a power supply's faults after
// the start or a result file that cannot be written (daemon/power_supply.h,
// daemon/result_file.h). The logs are rotated and the new one created only
// once the device has delivered its first measurement, so a start that fails
// before leaves every log generation in place.
#pragma once

#include <csignal>
#include <cstdio>

#include "daemon/log_file.h"
#include "model/battery_model.h"
#include "model/observer.h"
#include "model/sample.h"
#include "timeleft/time_left.h"

extern volatile sig_atomic_t stop_requested;    // SIGTERM, SIGINT, SIGQUIT
extern volatile sig_atomic_t reload_requested;  // SIGHUP

// Process-wide state of the background process.
struct daemon_state {
    daemon_log log;           // at log_path as it was at the start
    int row_index;            // first column of each row; never reset
    sample current;           // refilled by every measurement
    battery_model* model;     // owned; replaced at every reload
    state_pair last_state;    // state handed to the latest step
    time_left_state time_left;  // fed by every step; fresh at the start, kept over reloads
};
extern daemon_state daemon_run;

// Set their flag (only in daemon mode).
void term_handler(int signo);
void hup_handler(int signo);

// Installs term_handler (SIGTERM, SIGINT, SIGQUIT) and hup_handler (SIGHUP)
// with restart semantics, handlers staying installed. SIGPIPE, SIGXFSZ,
// SIGUSR1, SIGUSR2 and SIGALRM are ignored: a lost standard output, a log at
// its size limit or a stray signal must not end the service.
void install_daemon_handlers();

// Forks: the foreground process ends with status 0 at once; the background
// process returns here after a stop. The state is always seeded from a real
// measurement, also when a reload comes before the first one.
void run_daemon();

// log_path.9 -> .10, ..., log_path -> .1; failures skipped, gaps kept; the
// folder synced afterwards. An empty regular file at log_path is removed
// instead, the generations left as they are.
void rotate_logs();

// Null once a flag is set; otherwise the next measurement (daemon_run.current).
const sample* daemon_next_sample();

// Console line and log row for the current sample with the new state (x0 bulk,
// x1 surface, volts); stores x0 in the model and the state in last_state,
// reports x0 and its percentage to the device.
void daemon_on_step(double x0, double x1);

// With a state file (-sf): saves last_state and the current measurement's
// timestamp, at most once per STATE_SAVE_INTERVAL_MS unless `at_stop`.
// Failures are reported once and are never fatal.
void save_state_now(bool at_stop);
