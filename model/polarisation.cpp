/*
 * Steps the branch voltage in closed form, one exponential per timed interval, with all state in
 * the caller's struct.
 */
#include "model/polarisation.h"

#include <cmath>

polarisation_branch polarisation_branch_start(double r_ohm, double tau_s)
{
    return polarisation_branch{tau_s > 0.0, r_ohm, tau_s, 0.0, 0.0, 0, false};
}

void polarisation_branch_advance(polarisation_branch* b, const sample& s)
{
    const uint64_t t = s.timestamp();
    double dt_s = 0.0;
    if (t != 0) {
        if (b->have_last && t > b->last_ms)
            dt_s = static_cast<double>(t - b->last_ms) / 1000.0;
        // Taken even when the clock went back, so the next interval counts from the new time.
        b->last_ms = t;
        b->have_last = true;
    }
    if (dt_s > 0.0) {
        const double keep = std::exp(-dt_s / b->tau_s);
        const double held = b->r_ohm * (1.0 - keep);
        // From rest with dt = tau, 10 A and 0.02 ohm give 0.2 * 0.632 = 0.126 V.
        b->volts = b->volts * keep + held * b->last_current;
    }
    // Comes last because the update above needs the previous current; a row without a timestamp
    // replaces it too.
    b->last_current = net_current(s);
}

void polarisation_branch_go_on(polarisation_branch* b, const polarisation_branch& from)
{
    b->volts = from.volts;
    b->last_current = from.last_current;
    b->last_ms = from.last_ms;
    b->have_last = from.have_last;
}
