// The observer's per-sample step and run, written once over a workspace W.
//
// W holds the run's matrices under the names used below and supplies:
//   W::ops        mlt, smlt, add, sub, transp, copy with the matrix library's
//                 argument order (operands, then output) and arithmetic;
//   build(model)  B, A, C and D from the model's present fields, in that order;
//   predict(u)    D*u + C*x with the NaN report of predict_voltage;
//   temporaries, begin_step(t)  the step's intermediate results (P_old,
//                 Ad, ... Pn below), made ready for one step;
//   end_step(t)   release what the step obtained;
//   start(state) / finish()  set up and release the run's matrices;
//   at(m, i, j)   read an element;
//   load_gain(g), store_gain(&g)  set / read L and P (model/observer.h);
//   span, nominal_step  how far the present step reaches (model/time_step.h)
//                 and whether that is one nominal step, set by the run; for a span that is not
//                 nominal, stretch(t) makes Ad and Bd into t, or a workspace
//                 that keeps them (W::discrete) offers stretched_discrete().
// A workspace may also offer W::finite_ops, the same operations for operands
// that are all finite (see model/fixed_matrix.h), and W::product for C x: the
// step then runs on them first and falls back to W::ops when anything turned
// out not finite.
// Both instances (library matrices, fixed-size storage) expand this same text,
// which is what keeps them identical.
#pragma once

#include <cmath>
#include <cstdio>
#include <type_traits>

#include "frame/settings.h"
#include "model/battery_model.h"
#include "model/observer.h"
#include "model/ordered_ops.h"
#include "model/sample.h"
#include "model/polarisation.h"
#include "model/time_step.h"

namespace observer_detail {

constexpr double step_factor = nominal_step_factor;  // discretisation of A and B, per nominal step
constexpr double error_weight = 1000.0;     // cost per volt squared of output error
constexpr double nan_error_cost = 10000.0;  // flat cost of a sample whose error is NaN

// The running cost after a sample with error e (prediction y).
inline double add_cost(double cost, const battery_model& model, const sample& s, double y, double e)
{
    if (!std::isnan(e)) {
        // Negative resistances are penalised by their magnitude, which keeps
        // the minimiser away from them.
        if (model.r_series() < 0.0)
            cost = cost - model.r_series();
        if (model.rc() < 0.0)
            cost = cost - model.rc();
        if (model.re() < 0.0)
            cost = cost - model.re();
        return ordered::add(cost, ordered::mul(ordered::mul(e, e), error_weight));
    }
    if (tovu.print_nan)
        std::printf("NAN!!!!!!!!!, %lf, %lf\n", s.voltage(), y);
    return ordered::add(cost, nan_error_cost);
}

// Ad = 0.05 A + I, Bd = 0.05 B
template <class K, class M22, class M21>
inline void discretise(const M22& A, const M21& B, const M22& I, M22& Ad, M21& Bd)
{
    K::smlt(step_factor, A, Ad);
    K::add(Ad, I, Ad);
    K::smlt(step_factor, B, Bd);
}

template <class W, class = void>
struct keeps_discretised : std::false_type {};
template <class W>
struct keeps_discretised<W, std::void_t<decltype(W::discrete)>> : std::true_type {};

// What holds Ad and Bd for this step: a workspace that keeps them with the
// model's matrices (W::discrete, made by discretise on W::ops whenever build
// rebuilds A and B) hands those over, or for a step that is not nominal
// (w.span) its own stretched pair; otherwise they are made now, into t.
template <class K, class W>
inline const auto& discretised(W& w, typename W::temporaries& t)
{
    if constexpr (keeps_discretised<W>::value) {
        if (__builtin_expect(w.nominal_step, 1))
            return w.discrete;
        return w.stretched_discrete();
    } else {
        if (w.nominal_step)
            discretise<K>(w.A, w.B, w.I, t.Ad, t.Bd);
        else
            w.stretch(t);
        return t;
    }
}

template <class K, class = void>
struct has_signless_zero_product : std::false_type {};
template <class K>
struct has_signless_zero_product<K, std::void_t<decltype(&K::template mlt_signless_zero<1, 2, 2>)>>
    : std::true_type {};

// K::mlt for a product whose zeros' signs cannot show in anything the step
// hands on: ops may then offer a cheaper product whose zeros may come out
// with either sign (fixed_finite::mlt_signless_zero). The ground for it, with
// unfused products only: no product, the library's or either fixed-size one,
// depends on the signs of its operands' zeros (a zero left entry is skipped
// or makes a zero product; a zero right entry makes a zero product, or the
// same NaN with an infinite or NaN left entry; and a zero product added to an
// accumulator that started at +0.0 changes nothing). So a value qualifies
// when all it feeds is products, directly or through a sum whose only use is
// products. Here: T2 and Q1 feed one product each; Q2 feeds Ad - Q2, which
// feeds only Q3's product; Q3 feeds Pn, and P enters nothing but the products
// T3 and Q3 (at every later step, on either path). The zeros of L, x and the
// cost do show, so T3, AX and everything after them keep the exact product.
// Fused products break the ground: a first term that underflows leaves -0.0
// in the accumulator, and then the sign of a later zero term decides the
// sign of the result (-0.0 + +0.0 is +0.0, -0.0 + -0.0 is -0.0). Fused builds
// therefore offer no such product and every product here is K::mlt.
template <class K, class A, class B, class O>
inline void mlt_sign_blind(const A& a, const B& b, O& out)
{
    if constexpr (has_signless_zero_product<K>::value)
        K::mlt_signless_zero(a, b, out);
    else
        K::mlt(a, b, out);
}

// Gain, state and sensitivity updates into t, from the values before the
// sample; nothing is committed here.
template <class K, class W>
[[gnu::always_inline]] inline void update(W& w, typename W::temporaries& t, double u, double e, double rate)
{
    // The state's correction follows the clock as the model does: over a
    // step's span it is weighed by the span (model/time_step.h), and so is
    // the adaptation that the correction feeds: the gain's step (the row's
    // squared error counts for the time it stands for) and the sensitivity
    // (how the weighed correction moved the state), with their own, lower
    // limit. Weighing the correction alone left the sensitivity describing
    // a correction the state never got, and a gain adapting on it.
    const bool nominal = __builtin_expect(w.nominal_step, 1);
    const double ex = nominal ? e : ordered::mul(e, w.span.weight);
    const double wa = nominal ? 1.0 : adaptation_weight(w.span);
    const double ea = nominal ? e : ordered::mul(e, wa);
    K::copy(w.P, t.P_old);
    const auto& d = discretised<K>(w, t);

    // Ln = L + g C Ad P_old, g = 2 rate wa e
    const double g = ordered::mul(ordered::add(rate, rate), ea);
    K::copy(w.L, t.L_old);
    K::smlt(g, w.C, t.T1);
    mlt_sign_blind<K>(t.T1, d.Ad, t.T2);
    K::mlt(t.T2, t.P_old, t.T3);
    K::add(t.L_old, t.T3, t.Ln);

    // xn = e Ln^T + (Ad x_old + u Bd): the correction uses the new gain.
    K::copy(w.x, t.x_old);
    K::mlt(d.Ad, t.x_old, t.AX);
    K::smlt(u, d.Bd, t.BU);
    K::transp(t.Ln, t.Lt);
    K::smlt(ex, t.Lt, t.Lt);
    K::add(t.AX, t.BU, t.xn);
    K::add(t.Lt, t.xn, t.xn);

    // Pn = (Ad - wa Ln^T C Ad) P_old + wa e J (wa is 1 for a nominal step)
    K::transp(t.Ln, t.Lt2);
    if (!nominal)
        K::smlt(wa, t.Lt2, t.Lt2);
    mlt_sign_blind<K>(t.Lt2, w.C, t.Q1);
    mlt_sign_blind<K>(t.Q1, d.Ad, t.Q2);
    K::sub(d.Ad, t.Q2, t.Q2);
    mlt_sign_blind<K>(t.Q2, t.P_old, t.Q3);
    K::smlt(ea, w.J, t.Q4);
    K::add(t.Q3, t.Q4, t.Pn);
}

template <class W, class = void>
struct has_finite_ops : std::false_type {};
template <class W>
struct has_finite_ops<W, std::void_t<typename W::finite_ops>> : std::true_type {};

// The whole step on finite_ops. True when the error and every updated value
// are finite: then every intermediate that was infinite or NaN was one that
// a product skips, as the library's does (any other would have reached one
// of these), and t holds exactly what ops would have made, with nothing to
// report. False: t is to be recomputed.
template <class W>
[[gnu::always_inline]] inline bool finite_step(W& w, typename W::temporaries& t, const sample& s,
                                               double u, double rate, const double* branch,
                                               double* y, double* e)
{
    using F = typename W::finite_ops;
    typename W::product cx;
    F::mlt(w.C, w.x, cx);
    *y = w.D * u + W::at(cx, 0, 0);
    if (__builtin_expect(branch != nullptr, 0))
        *y = *y - *branch;
    *e = s.voltage() - *y;
    update<F>(w, t, u, *e, rate);
    return F::finite_sum(*e, t.Ln, t.xn, t.Pn);
}

// The step on W::ops, with predict_voltage's report: the reference, and the
// fixed-size instance's way for samples that meet non-finite values.
template <class W>
[[gnu::always_inline]] inline double exact_update(W& w, typename W::temporaries& t,
                                                  const battery_model& model, const sample& s,
                                                  double u, double rate, const double* branch,
                                                  double cost)
{
    double y = w.predict(u);  // state from before this sample
    if (branch != nullptr)
        y = y - *branch;
    const double e = s.voltage() - y;
    cost = add_cost(cost, model, s, y, e);
    update<typename W::ops>(w, t, u, e, rate);
    return cost;
}

// Kept out of line so that it does not crowd the sample loop.
template <class W>
[[gnu::noinline]] double exact_step(W& w, typename W::temporaries& t, const battery_model& model,
                                    const sample& s, double u, double rate, const double* branch,
                                    double cost)
{
    return exact_update(w, t, model, s, u, rate, branch, cost);
}

// L, P and x take the step's new values.
template <class K, class W>
[[gnu::always_inline]] inline void commit(W& w, const typename W::temporaries& t)
{
    K::copy(t.Ln, w.L);
    K::copy(t.Pn, w.P);
    K::copy(t.xn, w.x);
}

// The exact way for a workspace with finite_ops, out of line and on
// temporaries of its own, so that the finite path's never leave registers.
template <class W>
[[gnu::noinline]] double exact_step_committed(W& w, const battery_model& model, const sample& s,
                                              double u, double rate, const double* branch,
                                              double cost)
{
    typename W::temporaries t;
    cost = exact_update(w, t, model, s, u, rate, branch, cost);
    commit<typename W::ops>(w, t);
    return cost;
}

// One sample: returns the running cost after it. `branch`, when not null,
// is the polarisation branch's voltage for this sample (polarisation.h),
// taken off the prediction.
template <class W>
inline double observer_step(W& w, const battery_model& model, const sample& s, double rate,
                            double cost, step_function on_step, observer_gain* gain_out = nullptr,
                            const double* branch = nullptr)
{
    using K = typename W::ops;

    w.build(model);
    const double u = net_current(s);
    typename W::temporaries t;
    w.begin_step(t);

    if constexpr (has_finite_ops<W>::value) {
        double y = 0.0, e = 0.0;
        if (finite_step(w, t, s, u, rate, branch, &y, &e)) {
            cost = add_cost(cost, model, s, y, e);
            commit<K>(w, t);
        } else {
            cost = exact_step_committed(w, model, s, u, rate, branch, cost);
        }
    } else {
        cost = exact_step(w, t, model, s, u, rate, branch, cost);
        commit<K>(w, t);
    }

    // Before the step function, which may save it with the state.
    if (__builtin_expect(gain_out != nullptr, 0))
        w.store_gain(gain_out);
    on_step(W::at(w.x, 0, 0), W::at(w.x, 1, 0));
    w.end_step(t);
    return cost;
}

template <class W>
inline double run(W& w, const state_pair& initial_state, battery_model* model,
                  sample_source next_sample, step_function on_step, double rate)
{
    w.start(initial_state);
    if (observer_gain_in != nullptr)
        w.load_gain(*observer_gain_in);
    // Both read once: a run is the unit a caller configures. Without a
    // nominal interval the loop never looks at the clock.
    const int interval_ms = tovu.time_step_ms;
    observer_gain* const gain_out = observer_gain_out;
    polarisation_branch branch = polarisation_branch_start(tovu.branch_r_ohm, tovu.branch_tau_s);
    if (branch.on && polarisation_in != nullptr)
        polarisation_branch_go_on(&branch, *polarisation_in);
    polarisation_branch* const branch_out = polarisation_out;
    if (branch_out != nullptr)
        *branch_out = branch;
    double cost = 0.0;
    step_clock clock = {0, false};
    w.span = nominal_span;
    w.nominal_step = true;
    for (const sample* s = next_sample(); s != nullptr; s = next_sample()) {
        if (__builtin_expect(interval_ms > 0, 0)) {
            w.span = next_step_span(&clock, *s, interval_ms);
            w.nominal_step = w.span.nominal();
        }
        const double* branch_volts = nullptr;
        if (__builtin_expect(branch.on, 0)) {
            polarisation_branch_advance(&branch, *s);
            branch_volts = &branch.volts;
            if (branch_out != nullptr)
                *branch_out = branch;
        }
        cost = observer_step(w, *model, *s, rate, cost, on_step, gain_out, branch_volts);
    }
    w.finish();
    return cost;
}

}  // namespace observer_detail
