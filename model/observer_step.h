// The observer's per-sample step and run, written once over a workspace W.
//
// W holds the run's matrices under the names used below and supplies:
//   W::ops        mlt, smlt, add, sub, transp, copy with the matrix library's
//                 argument order (operands, then output);
//   build(model)  B, A, C and D from the model's present fields, in that order;
//   predict(u)    D*u + C*x with the NaN report of predict_voltage;
//   start(state) / finish()  set up and release the run's matrices;
//   end_step()    release what the step obtained;
//   at(m, i, j)   read an element.
// Both instances (library matrices, fixed-size storage) expand this same text,
// which is what keeps them identical.
#pragma once

#include <cmath>
#include <cstdio>

#include "frame/settings.h"
#include "model/battery_model.h"
#include "model/observer.h"
#include "model/ordered_ops.h"
#include "model/sample.h"

namespace observer_detail {

constexpr double step_factor = 0.05;          // discretisation of A and B, per sample
constexpr double error_weight = 1000.0;       // cost per volt squared of output error
constexpr double nan_error_cost = 10000.0;    // flat cost of a sample whose error is NaN

// One sample: returns the running cost after it.
template <class W>
inline double observer_step(W& w, const battery_model& model, const sample& s, double rate,
                            double cost, step_function on_step)
{
    using K = typename W::ops;

    w.build(model);
    const double u = net_current(s);
    const double y = w.predict(u);  // state from before this sample
    const double e = s.voltage() - y;

    if (!std::isnan(e)) {
        // Negative resistances are penalised by their magnitude, which keeps
        // the minimiser away from them.
        if (model.r_series() < 0.0)
            cost = cost - model.r_series();
        if (model.rc() < 0.0)
            cost = cost - model.rc();
        if (model.re() < 0.0)
            cost = cost - model.re();
        cost = ordered::add(cost, ordered::mul(ordered::mul(e, e), error_weight));
    } else {
        if (tovu.print_nan)
            std::printf("NAN!!!!!!!!!, %lf, %lf\n", s.voltage(), y);
        cost = ordered::add(cost, nan_error_cost);
    }

    // Ad = 0.05 A + I, Bd = 0.05 B
    K::copy(w.P, w.P_old);
    K::smlt(step_factor, w.A, w.Ad);
    K::add(w.Ad, w.I, w.Ad);
    K::smlt(step_factor, w.B, w.Bd);

    // Ln = L + g C Ad P_old, g = 2 rate e
    const double g = ordered::mul(ordered::add(rate, rate), e);
    K::copy(w.L, w.L_old);
    K::smlt(g, w.C, w.T1);
    K::mlt(w.T1, w.Ad, w.T2);
    K::mlt(w.T2, w.P_old, w.T3);
    K::add(w.L_old, w.T3, w.Ln);

    // xn = e Ln^T + (Ad x_old + u Bd): the correction uses the new gain.
    K::copy(w.x, w.x_old);
    K::mlt(w.Ad, w.x_old, w.AX);
    K::smlt(u, w.Bd, w.BU);
    K::transp(w.Ln, w.Lt);
    K::smlt(e, w.Lt, w.Lt);
    K::add(w.AX, w.BU, w.xn);
    K::add(w.Lt, w.xn, w.xn);

    // Pn = (Ad - Ln^T C Ad) P_old + e J
    K::transp(w.Ln, w.Lt2);
    K::mlt(w.Lt2, w.C, w.Q1);
    K::mlt(w.Q1, w.Ad, w.Q2);
    K::sub(w.Ad, w.Q2, w.Q2);
    K::mlt(w.Q2, w.P_old, w.Q3);
    K::smlt(e, w.J, w.Q4);
    K::add(w.Q3, w.Q4, w.Pn);

    K::copy(w.Ln, w.L);
    K::copy(w.Pn, w.P);
    K::copy(w.xn, w.x);

    on_step(W::at(w.x, 0, 0), W::at(w.x, 1, 0));
    w.end_step();
    return cost;
}

template <class W>
inline double run(W& w, const state_pair& initial_state, battery_model* model,
                  sample_source next_sample, step_function on_step, double rate)
{
    w.start(initial_state);
    double cost = 0.0;
    for (const sample* s = next_sample(); s != nullptr; s = next_sample())
        cost = observer_step(w, *model, *s, rate, cost, on_step);
    w.finish();
    return cost;
}

}  // namespace observer_detail
