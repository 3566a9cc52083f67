// What a fit found (-nd, and with -nt; -nh PATH): for every fitted value,
// whether the logs determine it, and the fitted model's voltage error on a
// held-out log.
#pragma once

#include "model/sample.h"

// One complete model: circuit values (ohm, farad, farad per volt), the
// sleep error (A) and the polarisation branch (ohm, s; off while tau is 0).
struct fitted_model {
    double rc;
    double re;
    double cc;
    double cb;
    double cb_slope;
    double sleep_error;
    double branch_r_ohm;
    double branch_tau_s;
};

// The summed observer cost of a model over the fitted sets, as the fit
// scores it (the identification provides it).
using model_cost_function = double (*)(const fitted_model&);

// Before the stages: reads the -nh log, when one is named, so that a missing
// one ends the run (with the log reader's message and -1) before the fit.
void fit_score_prepare();

// After the stages. With -nd or -nt: "Fit check: ..." and one line per value
// (Rc, Re, Cc, Cb, CbSlope, err, and with the polarisation branch on
// BranchR and BranchTau) saying whether the logs determine it: a
// value is not determined when changing it by 10 % either way moves the cost
// by less than 0.01 %, and the line says why (the surface branch is off, no
// sample is asleep); a sleep error outside 0 .. the mean current measured
// asleep is named as absorbing model error. Costs `cost` 12 evaluations
// (16 with the branch).
// With -nh: "Held-out voltage error: ..." of the -l replay of that log with
// the model. Leaves the settings as it found them.
void report_fit(const fitted_model& found, sample** sets, const int* counts, int set_count,
                model_cost_function cost);
