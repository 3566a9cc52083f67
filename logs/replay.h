// Offline replays of one sample log through the observer, at observer_rate,
// with a model built from the settings. A log without a sample prints
// nothing. Each runs at most once per process (its state is never reset).
#pragma once

// -l: one line "%d,%lf,%lf,%lf,%lf,%lf\n" per sample; the model's bulk
// voltage follows the estimate.
void run_cb_stream();

// -ln: from the third sample on, "%d,%lf,%lf,%lf\n" with smoothed ratio and
// current; the model's bulk voltage never moves.
void run_lin_stream();
