// The polarisation branch: an opt-in second RC pair (-pb, key pb) in series
// with the model's terminal, for the slow polarisation of a cell under a
// held load (minutes) that the two capacitors, fitted to the whole log, do
// not carry. It is driven by the net current alone, so the observer does not
// correct it: the terminal voltage it predicts is D u + C x - v2, where
//   v2 <- v2 exp(-dt / tau) + R (1 - exp(-dt / tau)) u_prev
// before each sample, with dt the seconds since the previous sample's
// timestamp (ms; 0 for a row without one or a clock that does not rise) and
// u_prev the previous sample's net current (A, positive drains): exact for
// a current held over the interval. It starts at rest (0 V) with every run
// unless the run is handed the state to go on from (observer.h).
#pragma once

#include <cstdint>

#include "model/sample.h"

struct polarisation_branch {
    bool on;             // tau_s > 0
    double r_ohm;        // R, ohm (>= 0)
    double tau_s;        // time constant, s
    double volts;        // v2 for the present sample, V (drops the terminal voltage)
    double last_current; // u_prev, A
    uint64_t last_ms;    // the previous real timestamp
    bool have_last;
};

// At rest; off unless tau_s > 0.
polarisation_branch polarisation_branch_start(double r_ohm, double tau_s);

// Moves v2 over the time from the previous sample to `s`, then takes `s`'s
// net current as the one held until the next sample.
void polarisation_branch_advance(polarisation_branch* b, const sample& s);

// Takes `from`'s voltage, held current and clock into `b`, keeping `b`'s own
// R, tau and on: the state goes on under the settings in force.
void polarisation_branch_go_on(polarisation_branch* b, const polarisation_branch& from);
