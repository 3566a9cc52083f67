#include "daemon/daemon.h"
volatile sig_atomic_t stop_requested;
volatile sig_atomic_t reload_requested;
void term_handler(int) {}
void hup_handler(int) {}
void install_daemon_handlers() {}
void run_daemon() {}
void rotate_logs() {}
