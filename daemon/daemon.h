// -d: the background battery service.
#pragma once

#include <csignal>

extern volatile sig_atomic_t stop_requested;    // SIGTERM
extern volatile sig_atomic_t reload_requested;  // SIGHUP

void term_handler(int signo);
void hup_handler(int signo);

// Installs term_handler and hup_handler with restart semantics.
void install_daemon_handlers();

// Forks: the foreground process ends with status 0 at once; the background
// process returns here after a SIGTERM stop.
void run_daemon();

void rotate_logs();
