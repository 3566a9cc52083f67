// The two workspaces the observer step runs on (see model/observer_step.h):
// library matrices, the reference, and fixed-size storage. Visible so that
// tests and benchmarks can look at a run's gain and sensitivity.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "frame/settings.h"
#include "model/battery_model.h"
#include "model/fixed_matrix.h"
#include "model/meschach.h"
#include "model/observer.h"
#include "model/observer_step.h"  // discretise
#include "model/time_step.h"

namespace observer_detail {

inline constexpr double initial_gain = 1e-4;  // both entries of L at the start of a run

// ---- Instance on library matrices (the reference) ----

struct meschach_ops {
    static void mlt(MAT* a, MAT* b, MAT* out) { m_mlt(a, b, out); }
    static void smlt(double s, MAT* a, MAT* out) { sm_mlt(s, a, out); }
    static void add(MAT* a, MAT* b, MAT* out) { m_add(a, b, out); }
    static void sub(MAT* a, MAT* b, MAT* out) { m_sub(a, b, out); }
    static void transp(MAT* a, MAT* out) { m_transp(a, out); }
    static void copy(MAT* a, MAT* out) { m_copy(a, out); }
};

struct meschach_work {
    using ops = meschach_ops;

    // The step's temporaries, one matrix per intermediate result.
    struct temporaries {
        MAT *P_old, *Ad, *Bd;
        MAT *L_old, *T1, *T2, *T3, *Ln;
        MAT *x_old, *AX, *BU, *Lt, *xn;
        MAT *Lt2, *Q1, *Q2, *Q3, *Q4, *Pn;
    };

    // With per_step set every temporary is obtained and released within its
    // step; otherwise one set serves the whole run. The results are the same;
    // only the allocation traffic differs.
    explicit meschach_work(bool per_step_) : per_step(per_step_) {}

    bool per_step;
    // The run's own quantities.
    MAT *x = nullptr, *L = nullptr, *P = nullptr, *I = nullptr, *J = nullptr;
    // The model's, from the builders at every sample.
    MAT *A = nullptr, *B = nullptr, *C = nullptr;
    double D = 0.0;
    temporaries run_set = {};
    // How far the present step reaches (set by the run before each step).
    step_span span = nominal_span;
    bool nominal_step = true;

    static double at(const MAT* m, int i, int j) { return m->me[i][j]; }

    static temporaries get_temporaries()
    {
        temporaries t;
        t.P_old = m_get(2, 2);
        t.Ad = m_get(2, 2);
        t.Bd = m_get(2, 1);
        t.L_old = m_get(1, 2);
        t.T1 = m_get(1, 2);
        t.T2 = m_get(1, 2);
        t.T3 = m_get(1, 2);
        t.Ln = m_get(1, 2);
        t.x_old = m_get(2, 1);
        t.AX = m_get(2, 1);
        t.BU = m_get(2, 1);
        t.Lt = m_get(2, 1);
        t.xn = m_get(2, 1);
        t.Lt2 = m_get(2, 1);
        t.Q1 = m_get(2, 2);
        t.Q2 = m_get(2, 2);
        t.Q3 = m_get(2, 2);
        t.Q4 = m_get(2, 2);
        t.Pn = m_get(2, 2);
        return t;
    }

    static void free_temporaries(temporaries& t)
    {
        MAT* all[] = {t.P_old, t.Ad, t.Bd, t.L_old, t.T1, t.T2, t.T3, t.Ln, t.x_old, t.AX,
                      t.BU, t.Lt, t.xn, t.Lt2, t.Q1, t.Q2, t.Q3, t.Q4, t.Pn};
        for (MAT* m : all)
            m_free(m);
        t = temporaries{};
    }

    void start(const state_pair& s)
    {
        x = m_get(2, 1);
        x->me[0][0] = s.bulk;
        x->me[1][0] = s.surface;
        L = m_get(1, 2);
        L->me[0][0] = initial_gain;
        L->me[0][1] = initial_gain;
        P = m_get(2, 2);  // zero-filled
        I = m_get(2, 2);
        I->me[0][0] = 1.0;
        I->me[1][1] = 1.0;
        J = m_get(2, 2);
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                J->me[i][j] = 1.0;
        if (!per_step)
            run_set = get_temporaries();
    }

    void load_gain(const observer_gain& g)
    {
        for (int j = 0; j < 2; ++j)
            L->me[0][j] = g.gain[j];
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                P->me[i][j] = g.sensitivity[i][j];
    }

    void store_gain(observer_gain* g) const
    {
        for (int j = 0; j < 2; ++j)
            g->gain[j] = L->me[0][j];
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                g->sensitivity[i][j] = P->me[i][j];
    }

    void build(const battery_model& m)
    {
        B = input_matrix(m);
        A = state_matrix(m);
        C = output_matrix(m);
        D = feedthrough(m);
    }

    double predict(double u) { return predict_voltage(C, x, D, u); }

    // Ad and Bd of a step that is not nominal, into t.
    void stretch(temporaries& t)
    {
        const double a[2][2] = {{A->me[0][0], A->me[0][1]}, {A->me[1][0], A->me[1][1]}};
        const double b[2] = {B->me[0][0], B->me[1][0]};
        double ad[2][2], bd[2];
        discretise_span(a, b, span, ad, bd);
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j)
                t.Ad->me[i][j] = ad[i][j];
            t.Bd->me[i][0] = bd[i];
        }
    }

    void begin_step(temporaries& t) { t = per_step ? get_temporaries() : run_set; }

    void end_step(temporaries& t)
    {
        m_free(A);
        m_free(B);
        m_free(C);
        A = B = C = nullptr;
        if (per_step)
            free_temporaries(t);
    }

    void finish()
    {
        if (!per_step)
            free_temporaries(run_set);
        m_free(x);
        m_free(L);
        m_free(P);
        m_free(I);
        m_free(J);
    }
};

// ---- Instance on fixed-size storage (no allocation) ----

struct fixed_ops {
    template <int R, int N, int C>
    static void mlt(const fixed_matrix<R, N>& a, const fixed_matrix<N, C>& b, fixed_matrix<R, C>& out)
    {
        fixed::mlt(a, b, out);
    }
    template <int R, int C>
    static void smlt(double s, const fixed_matrix<R, C>& a, fixed_matrix<R, C>& out)
    {
        fixed::smlt(s, a, out);
    }
    template <int R, int C>
    static void add(const fixed_matrix<R, C>& a, const fixed_matrix<R, C>& b, fixed_matrix<R, C>& out)
    {
        fixed::add(a, b, out);
    }
    template <int R, int C>
    static void sub(const fixed_matrix<R, C>& a, const fixed_matrix<R, C>& b, fixed_matrix<R, C>& out)
    {
        fixed::sub(a, b, out);
    }
    template <int R, int C>
    static void transp(const fixed_matrix<R, C>& a, fixed_matrix<C, R>& out)
    {
        fixed::transp(a, out);
    }
    template <int R, int C>
    static void copy(const fixed_matrix<R, C>& a, fixed_matrix<R, C>& out)
    {
        fixed::copy(a, out);
    }
};

using m22 = fixed_matrix<2, 2>;
using m21 = fixed_matrix<2, 1>;
using m12 = fixed_matrix<1, 2>;
using m11 = fixed_matrix<1, 1>;

struct fixed_finite_ops {
    template <int R, int N, int C>
    static void mlt(const fixed_matrix<R, N>& a, const fixed_matrix<N, C>& b, fixed_matrix<R, C>& out)
    {
        fixed_finite::mlt(a, b, out);
    }
    template <int R, int C>
    static void smlt(double s, const fixed_matrix<R, C>& a, fixed_matrix<R, C>& out)
    {
        fixed_finite::smlt(s, a, out);
    }
    template <int R, int C>
    static void add(const fixed_matrix<R, C>& a, const fixed_matrix<R, C>& b, fixed_matrix<R, C>& out)
    {
        fixed_finite::add(a, b, out);
    }
    template <int R, int C>
    static void sub(const fixed_matrix<R, C>& a, const fixed_matrix<R, C>& b, fixed_matrix<R, C>& out)
    {
        fixed_finite::sub(a, b, out);
    }
    template <int R, int C>
    static void transp(const fixed_matrix<R, C>& a, fixed_matrix<C, R>& out)
    {
        fixed_finite::transp(a, out);
    }
    template <int R, int C>
    static void copy(const fixed_matrix<R, C>& a, fixed_matrix<R, C>& out)
    {
        fixed_finite::copy(a, out);
    }
#if !TOVU_MESCHACH_FUSED
    template <int R, int N, int C>
    static void mlt_signless_zero(const fixed_matrix<R, N>& a, const fixed_matrix<N, C>& b,
                                  fixed_matrix<R, C>& out)
    {
        fixed_finite::mlt_signless_zero(a, b, out);
    }
#endif
    template <class... M>
    static bool finite_sum(double s, const M&... m)
    {
        return fixed_finite::finite_sum(s, m...);
    }
};

struct fixed_work {
    using ops = fixed_ops;
    // Tried first on every step; ops redo a step that met a non-finite value.
    using finite_ops = fixed_finite_ops;
    using product = fixed_matrix<1, 1>;  // C x

    // The step's temporaries live in the step's stack frame: nothing is
    // allocated. Ad and Bd are not among them: they are kept in discrete.
    struct temporaries {
        m22 P_old;
        m12 L_old, T1, T2, T3, Ln;
        m21 x_old, AX, BU, Lt, xn;
        m21 Lt2;
        m22 Q1, Q2, Q3, Q4, Pn;
    };

    m21 x, B;
    m12 L, C;
    m22 P, I, J, A;
    double D = 0.0;
    struct discrete_pair {
        m22 Ad;
        m21 Bd;
    };
    // Ad and Bd of the present A and B.
    discrete_pair discrete;
    // How far the present step reaches (set by the run before each step),
    // and Ad and Bd for a span that is not nominal: kept while A, B and the
    // span stay, as a log at a steady interval other than the nominal one
    // asks for the same span at every sample.
    step_span span = nominal_span;
    bool nominal_step = true;
    discrete_pair stretched;
    bool stretched_valid = false;
    step_span stretched_span = nominal_span;

    [[gnu::noinline]] const discrete_pair& stretched_discrete()
    {
        if (stretched_valid && stretched_span.substeps == span.substeps &&
            bits_of(stretched_span.factor) == bits_of(span.factor))
            return stretched;
        const double b[2] = {B.me[0][0], B.me[1][0]};
        double bd[2];
        discretise_span(A.me, b, span, stretched.Ad.me, bd);
        stretched.Bd.me[0][0] = bd[0];
        stretched.Bd.me[1][0] = bd[1];
        stretched_span = span;
        stretched_valid = true;
        return stretched;
    }

    template <int R, int C>
    static double at(const fixed_matrix<R, C>& m, int i, int j)
    {
        return m.me[i][j];
    }

    void start(const state_pair& s)
    {
        x = m21{{{s.bulk}, {s.surface}}};
        L = m12{{{initial_gain, initial_gain}}};
        P = m22{{{0.0, 0.0}, {0.0, 0.0}}};
        I = m22{{{1.0, 0.0}, {0.0, 1.0}}};
        J = m22{{{1.0, 1.0}, {1.0, 1.0}}};
    }

    void load_gain(const observer_gain& g)
    {
        for (int j = 0; j < 2; ++j)
            L.me[0][j] = g.gain[j];
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                P.me[i][j] = g.sensitivity[i][j];
    }

    void store_gain(observer_gain* g) const
    {
        for (int j = 0; j < 2; ++j)
            g->gain[j] = L.me[0][j];
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                g->sensitivity[i][j] = P.me[i][j];
    }

    // The builders' element formulas. Each element is a function of the
    // bits of a few model fields alone, so an element whose fields have the
    // bits they had when it was last made would come out the same and is
    // kept. Row 0 of A and B depends on effective_cb, rc and re; everything
    // else on rc, re, cc and r_series. With a zero cb_slope nothing changes
    // during a run; with a slope effective_cb follows the bulk voltage and
    // only row 0 is made again. Ad and Bd depend on A and B alone (I never
    // changes) and are made with them, with the exact operations: for finite
    // A and B that is also what the finite operations would give, and
    // otherwise the step goes the exact way anyway.
    void build(const battery_model& m)
    {
        // Field by field: a wide load over the bulk voltage, which the step
        // function has just stored, would wait for that store to complete.
        const uint64_t rc = bits_of(m.rc()), re = bits_of(m.re());
        const uint64_t cb = bits_of(m.effective_cb());
        const uint64_t cc = bits_of(m.cc()), rs = bits_of(m.r_series());
        if (!built || rc != key_rc || re != key_re || cc != key_cc || rs != key_rs) {
            rebuild(m);
            return;
        }
        if (cb == key_cb)
            return;
        // Only effective_cb moved (a sloped bulk capacitor): row 0.
        B.me[0][0] = model_element::b0(m);
        A.me[0][0] = model_element::a00(m);
        A.me[0][1] = model_element::a01(m);
        key_cb = cb;
        discretise<fixed_ops>(A, B, I, discrete.Ad, discrete.Bd);
        stretched_valid = false;
    }

    [[gnu::noinline]] void rebuild(const battery_model& m)
    {
        B.me[0][0] = model_element::b0(m);
        B.me[1][0] = model_element::b1(m);
        A.me[0][0] = model_element::a00(m);
        A.me[0][1] = model_element::a01(m);
        A.me[1][0] = model_element::a10(m);
        A.me[1][1] = model_element::a11(m);
        C.me[0][0] = model_element::c0(m);
        C.me[0][1] = model_element::c1(m);
        D = model_element::d(m);
        key_cb = bits_of(m.effective_cb());
        key_rc = bits_of(m.rc());
        key_re = bits_of(m.re());
        key_cc = bits_of(m.cc());
        key_rs = bits_of(m.r_series());
        built = true;
        discretise<fixed_ops>(A, B, I, discrete.Ad, discrete.Bd);
        stretched_valid = false;
    }

    static uint64_t bits_of(double v)
    {
        uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    }
    // The bits the present elements were made from.
    bool built = false;
    uint64_t key_cb = 0, key_rc = 0, key_re = 0, key_cc = 0, key_rs = 0;

    // predict_voltage on fixed storage: same product, report and sum.
    double predict(double u)
    {
        m11 cx;
        fixed::mlt(C, x, cx);
        const double p = cx.me[0][0];
        if ((std::isnan(u) || std::isnan(D) || std::isnan(p)) && tovu.print_nan)
            std::printf("%lf, %lf, %lf\n", u, D, p);
        return model_element::prediction(D, u, p);
    }

    void begin_step(temporaries&) {}
    void end_step(temporaries&) {}
    void finish() {}
};

}  // namespace observer_detail
