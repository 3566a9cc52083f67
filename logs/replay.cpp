#include "logs/replay.h"
void run_cb_stream() {}
void run_lin_stream() {}
