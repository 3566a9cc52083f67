// The two-capacitor equivalent circuit and its state-space quantities.
// State order: x0 bulk capacitor voltage, x1 surface capacitor voltage (V);
// input u: net current (A, positive drains); output y: terminal voltage (V).
#pragma once

#include "model/meschach.h"
#include "model/ordered_ops.h"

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

    // (4.171 - bulk_voltage) * cb_slope + cb, in farad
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
double feedthrough(const battery_model& m);  // D, ohm (negative for positive resistances)

// D*u + C*x (C 1x2, x 2x1); prints "%lf, %lf, %lf\n" (u, D, C*x) when one is
// NaN and print_nan is set.
double predict_voltage(const MAT* C, const MAT* x, double D, double u);

// The element formulas behind the builders, read from the fields at the call.
// The fixed-size observer uses these same definitions, so both observers see
// the same bits.
namespace model_element {
inline double s(const battery_model& m) { return ordered::add(m.re(), m.rc()); }
inline double kb(const battery_model& m) { return ordered::mul(m.effective_cb(), s(m)); }
inline double kc(const battery_model& m) { return ordered::mul(m.cc(), s(m)); }
inline double a00(const battery_model& m) { return -1.0 / kb(m); }
inline double a01(const battery_model& m) { return 1.0 / kb(m); }
inline double a10(const battery_model& m) { return 1.0 / kc(m); }
inline double a11(const battery_model& m) { return -1.0 / kc(m); }
inline double b0(const battery_model& m) { return -m.rc() / kb(m); }
inline double b1(const battery_model& m) { return -m.re() / kc(m); }
inline double c0(const battery_model& m) { return m.rc() / s(m); }
inline double c1(const battery_model& m) { return m.re() / s(m); }
inline double d(const battery_model& m)
{
    return -m.r_series() - ordered::mul(m.re(), m.rc()) / s(m);
}
// The prediction once C*x is known: the product first, then the sum.
inline double prediction(double D, double u, double cx) { return ordered::add(ordered::mul(D, u), cx); }
}  // namespace model_element

inline double battery_model::effective_cb() const
{
    return ordered::add(ordered::mul(4.171 - bulk_voltage_, cb_slope_), cb_);
}
