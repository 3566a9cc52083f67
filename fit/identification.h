// -n: fits rc, re, cc, cb, cb_slope and sleep_error to sample logs in six
// Powell stages; prints the model and, with -wf, writes the configuration.
#pragma once

int run_identification();
