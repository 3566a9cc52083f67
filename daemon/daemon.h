// -d: the background battery service.
//
// run_daemon forks; the background process rotates the log generations, opens
// the log and the device, and then estimates sample by sample: one console
// line, one flushed log row and one result report per measurement. SIGHUP
// reloads the settings and continues from the state reached; SIGTERM ends the
// run cleanly. Every failure ends the background process with its message and
// status -1 (fork failure: 1).
#pragma once

#include <csignal>
#include <cstdio>

#include "model/battery_model.h"
#include "model/observer.h"
#include "model/sample.h"

extern volatile sig_atomic_t stop_requested;    // SIGTERM
extern volatile sig_atomic_t reload_requested;  // SIGHUP

// Process-wide state of the background process.
struct daemon_state {
    FILE* log;                // log_path, open for the life of the process
    int row_index;            // first column of each row; never reset
    sample current;           // refilled by every measurement
    battery_model* model;     // owned; replaced at every reload
    state_pair last_state;    // state handed to the latest step
};
extern daemon_state daemon_run;

// Set their flag (only in daemon mode).
void term_handler(int signo);
void hup_handler(int signo);

// Installs term_handler (SIGTERM) and hup_handler (SIGHUP) with restart
// semantics, handlers staying installed; SIGPIPE is ignored, so that a lost
// standard output does not end the service.
void install_daemon_handlers();

// Forks: the foreground process ends with status 0 at once; the background
// process returns here after a SIGTERM stop.
void run_daemon();

// log_path.9 -> .10, ..., log_path -> .1; failures skipped, gaps kept.
void rotate_logs();

// Null once a flag is set; otherwise the next measurement (daemon_run.current).
const sample* daemon_next_sample();

// Console line and log row for the current sample with the new state (x0 bulk,
// x1 surface, volts); stores x0 in the model and the state in last_state,
// reports x0 and its percentage to the device.
void daemon_on_step(double x0, double x1);
