// The two workspaces the observer step runs on (see model/observer_step.h):
// library matrices, the reference, and fixed-size storage. Visible so that
// tests and benchmarks can look at a run's gain and sensitivity.
#pragma once

#include <cmath>
#include <cstdio>

#include "frame/settings.h"
#include "model/battery_model.h"
#include "model/fixed_matrix.h"
#include "model/meschach.h"
#include "model/observer.h"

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

    // With per_step set every temporary is obtained and released within its
    // step; otherwise they are obtained once for the run. The results are the
    // same; only the allocation traffic differs.
    explicit meschach_work(bool per_step_) : per_step(per_step_) {}

    bool per_step;
    // The run's own quantities.
    MAT *x = nullptr, *L = nullptr, *P = nullptr, *I = nullptr, *J = nullptr;
    // The model's, rebuilt at every sample.
    MAT *A = nullptr, *B = nullptr, *C = nullptr;
    double D = 0.0;
    // Temporaries.
    MAT *P_old = nullptr, *Ad = nullptr, *Bd = nullptr;
    MAT *L_old = nullptr, *T1 = nullptr, *T2 = nullptr, *T3 = nullptr, *Ln = nullptr;
    MAT *x_old = nullptr, *AX = nullptr, *BU = nullptr, *Lt = nullptr, *xn = nullptr;
    MAT *Lt2 = nullptr, *Q1 = nullptr, *Q2 = nullptr, *Q3 = nullptr, *Q4 = nullptr, *Pn = nullptr;

    static double at(const MAT* m, int i, int j) { return m->me[i][j]; }

    void get_temporaries()
    {
        P_old = m_get(2, 2);
        Ad = m_get(2, 2);
        Bd = m_get(2, 1);
        L_old = m_get(1, 2);
        T1 = m_get(1, 2);
        T2 = m_get(1, 2);
        T3 = m_get(1, 2);
        Ln = m_get(1, 2);
        x_old = m_get(2, 1);
        AX = m_get(2, 1);
        BU = m_get(2, 1);
        Lt = m_get(2, 1);
        xn = m_get(2, 1);
        Lt2 = m_get(2, 1);
        Q1 = m_get(2, 2);
        Q2 = m_get(2, 2);
        Q3 = m_get(2, 2);
        Q4 = m_get(2, 2);
        Pn = m_get(2, 2);
    }

    void free_temporaries()
    {
        MAT** all[] = {&P_old, &Ad, &Bd, &L_old, &T1, &T2, &T3, &Ln, &x_old, &AX,
                       &BU, &Lt, &xn, &Lt2, &Q1, &Q2, &Q3, &Q4, &Pn};
        for (MAT** m : all) {
            m_free(*m);
            *m = nullptr;
        }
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
            get_temporaries();
    }

    void build(const battery_model& m)
    {
        B = input_matrix(m);
        A = state_matrix(m);
        C = output_matrix(m);
        D = feedthrough(m);
        if (per_step)
            get_temporaries();
    }

    double predict(double u) { return predict_voltage(C, x, D, u); }

    void end_step()
    {
        m_free(A);
        m_free(B);
        m_free(C);
        A = B = C = nullptr;
        if (per_step)
            free_temporaries();
    }

    void finish()
    {
        if (!per_step)
            free_temporaries();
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

struct fixed_work {
    using ops = fixed_ops;

    m21 x, B, Bd, x_old, AX, BU, Lt, xn, Lt2;
    m12 L, C, L_old, T1, T2, T3, Ln;
    m22 P, I, J, A, P_old, Ad, Q1, Q2, Q3, Q4, Pn;
    double D = 0.0;

    static double at(const m21& m, int i, int j) { return m.me[i][j]; }

    void start(const state_pair& s)
    {
        x = m21{{{s.bulk}, {s.surface}}};
        L = m12{{{initial_gain, initial_gain}}};
        P = m22{{{0.0, 0.0}, {0.0, 0.0}}};
        I = m22{{{1.0, 0.0}, {0.0, 1.0}}};
        J = m22{{{1.0, 1.0}, {1.0, 1.0}}};
    }

    // The builders' element formulas, in the builders' order.
    void build(const battery_model& m)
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
    }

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

    void end_step() {}
    void finish() {}
};

}  // namespace observer_detail
