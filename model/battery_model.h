// The two-capacitor equivalent circuit and its state-space quantities.
// State order: x0 bulk capacitor voltage, x1 surface capacitor voltage (V);
// input u: net current (A, positive drains); output y: terminal voltage (V).
#pragma once

#include "model/meschach.h"

class battery_model {
public:
    // Note the order: cc before cb. bulk_voltage starts at 4.171 V.
    battery_model(double r_series, double rc, double re, double cc, double cb,
                  double cb_slope);

    void set_bulk_voltage(double v) { bulk_voltage_ = v; }

    double bulk_voltage() const { return bulk_voltage_; }
    double r_series() const { return r_series_; }
    double rc() const { return rc_; }
    double re() const { return re_; }
    double cb() const { return cb_; }
    double cc() const { return cc_; }
    double cb_slope() const { return cb_slope_; }

    // (4.171 - bulk_voltage) * cb_slope + cb
    double effective_cb() const;

private:
    double bulk_voltage_;
    double r_series_;
    double rc_;
    double re_;
    double cb_;
    double cc_;
    double cb_slope_;
};

// Fresh matrices from m_get; the caller releases them with m_free. Nothing is
// validated: zero or negative parameters give IEEE infinities or NaN.
MAT* state_matrix(const battery_model& m);   // A, 2x2
MAT* input_matrix(const battery_model& m);   // B, 2x1
MAT* output_matrix(const battery_model& m);  // C, 1x2
double feedthrough(const battery_model& m);  // D

// D*u + C*x (C 1x2, x 2x1); prints "%lf, %lf, %lf\n" (u, D, C*x) when one is
// NaN and print_nan is set.
double predict_voltage(const MAT* C, const MAT* x, double D, double u);
