// Powell's direction-set method with a golden-ratio bracket and Brent's line
// search. The identification keeps whatever point its objective saw last, so
// the exact sequence of evaluations below is behaviour, not an implementation
// detail: do not reorder arithmetic, add a "final" evaluation or skip one.
#include "fit/powell.h"

#include <cmath>
#include <cstdio>
#include <limits>

powell_objective _powellFunc;
int _powell_ncom;
double _powell_pcom[POWELL_MAX_N];
double _powell_xicom[POWELL_MAX_N];
int POWELL_TEST;  // main sets it from TOVU_POWELL_TEST

namespace {

constexpr double golden_ratio = 1.618034;        // bracket expansion factor
constexpr double magnification_limit = 100.0;    // largest parabolic step, in bracket widths
constexpr double denominator_floor = 1e-20;      // keeps the parabola's division finite
constexpr double golden_section = 0.381966;      // Brent's fallback step fraction
constexpr double brent_absolute_tol = 1e-10;     // lets Brent finish near an abscissa of 0
constexpr int brent_iteration_limit = 100;
constexpr double linmin_tol = 0.0002;            // fractional abscissa tolerance per line
constexpr double fixed_step = 1e-20;             // below this a coordinate never moves

double sqr(double a) { return a * a; }
double max_of(double y, double z) { return y > z ? y : z; }
// |y| with the sign of z; a NaN z counts as negative, -0 as positive.
double sign_of(double y, double z) { return z >= 0.0 ? std::fabs(y) : -std::fabs(y); }

}  // namespace

double _powell_f1dim(double x)
{
    if (POWELL_TEST > 0)
        std::printf("_powell_f1dim(%g)\n", x);
    double trial[POWELL_MAX_N];
    for (int j = 0; j < _powell_ncom; j++)
        trial[j] = _powell_pcom[j] + x * _powell_xicom[j];
    return _powellFunc(trial);
}

void _powell_mnbrak(double* ax, double* bx, double* cx, double* fa_out, double* fb_out,
                    double* fc_out)
{
    if (POWELL_TEST > 0)
        std::printf("_powell_mnbrak()\n");
    double a = *ax, b = *bx;
    double fa = _powell_f1dim(a);
    double fb = _powell_f1dim(b);
    if (fb > fa) {
        double t = a; a = b; b = t;
        t = fa; fa = fb; fb = t;
    }
    double c = b + golden_ratio * (b - a);
    double fc = _powell_f1dim(c);
    while (fb > fc) {
        double r = (b - a) * (fb - fc);
        double q = (b - c) * (fb - fa);
        double u = b - ((b - c) * q - (b - a) * r) /
                           (2.0 * sign_of(max_of(std::fabs(q - r), denominator_floor), q - r));
        double ulim = b + magnification_limit * (c - b);
        double fu;
        if ((b - u) * (u - c) > 0.0) {
            fu = _powell_f1dim(u);
            if (fu < fc) {
                a = b; b = u; fa = fb; fb = fu;
                break;
            } else if (fu > fb) {
                c = u; fc = fu;
                break;
            }
            u = c + golden_ratio * (c - b);
            fu = _powell_f1dim(u);
        } else if ((c - u) * (u - ulim) > 0.0) {
            fu = _powell_f1dim(u);
            if (fu < fc) {
                b = c; c = u;
                u = c + golden_ratio * (c - b);
                fb = fc; fc = fu;
                fu = _powell_f1dim(u);
            }
        } else if ((u - ulim) * (ulim - c) >= 0.0) {
            u = ulim;
            fu = _powell_f1dim(u);
        } else {
            u = c + golden_ratio * (c - b);
            fu = _powell_f1dim(u);
        }
        a = b; b = c; c = u;
        fa = fb; fb = fc; fc = fu;
    }
    *ax = a; *bx = b; *cx = c;
    *fa_out = fa; *fb_out = fb; *fc_out = fc;
}

double _powell_brent(double a0, double b0, double c0, double tol, double* xmin)
{
    if (POWELL_TEST > 0)
        std::printf("_powell_brent()\n");
    double a = a0 < c0 ? a0 : c0;
    double b = a0 > c0 ? a0 : c0;
    // Brent does not take over the bracket's value at b0: it evaluates again.
    double x = b0, w = b0, v = b0;
    double fx = _powell_f1dim(b0);
    double fw = fx, fv = fx;
    double d = 0.0, e = 0.0;
    for (int k = 0; k < brent_iteration_limit; k++) {
        if (POWELL_TEST > 0)
            std::printf("     iter=%d\n", k);
        double xm = 0.5 * (a + b);
        double tol1 = tol * std::fabs(x) + brent_absolute_tol;
        double tol2 = 2.0 * tol1;
        if (std::fabs(x - xm) <= tol2 - 0.5 * (b - a)) {
            *xmin = x;
            return fx;
        }
        bool golden = true;
        if (std::fabs(e) > tol1) {
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double s = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0.0)
                s = -s;
            q = std::fabs(q);
            double e_old = e;
            if (!(std::fabs(s) >= std::fabs(0.5 * q * e_old) || s <= q * (a - x) ||
                  s >= q * (b - x))) {
                golden = false;
                e = d;
                d = s / q;
                double u = x + d;
                if (u - a < tol2 || b - u < tol2)
                    d = sign_of(tol1, xm - x);
            }
        }
        if (golden) {
            e = x >= xm ? a - x : b - x;
            d = golden_section * e;
        }
        double u = std::fabs(d) >= tol1 ? x + d : x + sign_of(tol1, d);
        double fu = _powell_f1dim(u);
        if (fu <= fx) {
            if (u >= x)
                a = x;
            else
                b = x;
            v = w; w = x; x = u;
            fv = fw; fw = fx; fx = fu;
        } else {
            if (u < x)
                a = u;
            else
                b = u;
            if (fu <= fw || w == x) {
                v = w; w = u;
                fv = fw; fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        }
    }
    // Out of iterations: the best point so far serves as the minimum.
    *xmin = x;
    return fx;
}

void _powell_linmin(double* p, double* xi, int n, double* fret)
{
    if (POWELL_TEST > 0)
        std::printf("_powell_linmin()\n");
    _powell_ncom = n;
    for (int j = 0; j < n; j++) {
        _powell_pcom[j] = p[j];
        _powell_xicom[j] = xi[j];
    }
    double ax = 0.0, xx = 1.0, bx = 0.0, fa = 0.0, fx = 0.0, fb = 0.0;
    _powell_mnbrak(&ax, &xx, &bx, &fa, &fx, &fb);
    double xmin = 0.0;
    *fret = _powell_brent(ax, xx, bx, linmin_tol, &xmin);
    // Same products and sums as _powell_f1dim made, so p is bit for bit the
    // point whose value is in *fret.
    for (int j = 0; j < n; j++) {
        xi[j] = xi[j] * xmin;
        p[j] = p[j] + xi[j];
    }
}

int powell(double* p, double* steps, int n, double ftol, int* iter, double* fret,
           powell_objective func)
{
    if (POWELL_TEST > 0)
        std::printf("in powell(,,%d,%g,%d,,)\n", n, ftol, *iter);
    *fret = std::numeric_limits<double>::quiet_NaN();
    if (p == nullptr)
        return 11;
    if (steps == nullptr)
        return 12;
    if (n < 1)
        return 21;
    if (ftol <= 0.0)
        return 22;
    if (ftol >= 1.0)
        return 23;
    if (*iter < 1)
        return 24;
    // The working storage below holds 50 coordinates.
    if (n > POWELL_MAX_N)
        return 25;

    _powellFunc = func;
    int limit = *iter;
    _powell_ncom = n;
    *fret = func(p);
    if (!std::isfinite(*fret)) {
        *fret = std::numeric_limits<double>::quiet_NaN();
        return 1;
    }

    double directions[POWELL_MAX_N][POWELL_MAX_N];  // slot i is column i
    double start[POWELL_MAX_N];                     // point at the start of the iteration
    double extrapolated[POWELL_MAX_N];
    double line[POWELL_MAX_N];
    int fixed[POWELL_MAX_N];
    for (int j = 0; j < n; j++) {
        start[j] = p[j];
        fixed[j] = std::fabs(steps[j]) < fixed_step ? 1 : 0;
        for (int i = 0; i < n; i++)
            directions[j][i] = 0.0;
        directions[j][j] = steps[j];
    }

    for (*iter = 1;; ++(*iter)) {
        if (POWELL_TEST > 0)
            std::printf("  iteration %d\n", *iter);
        double start_value = *fret;
        double largest_drop = 0.0;
        int largest_slot = 0;
        for (int i = 0; i < n; i++) {
            if (fixed[i])
                continue;
            for (int j = 0; j < n; j++)
                line[j] = fixed[j] ? 0.0 : directions[j][i];
            double before = *fret;
            _powell_linmin(p, line, n, fret);
            if (std::fabs(before - *fret) > largest_drop) {
                largest_drop = std::fabs(before - *fret);
                largest_slot = i;
            }
        }
        // Purely relative: a start value and result of 0 pass at once.
        if (2.0 * std::fabs(start_value - *fret) <= ftol * (std::fabs(start_value) + std::fabs(*fret))) {
            if (POWELL_TEST > 0)
                std::printf("out of powell() in good order.\n");
            return 0;
        }
        if (*iter >= limit)
            return 1;
        for (int j = 0; j < n; j++) {
            extrapolated[j] = (p[j] + p[j]) - start[j];
            line[j] = p[j] - start[j];
            start[j] = p[j];
        }
        double fe = _powellFunc(extrapolated);
        if (start_value > fe) {
            double t = 2.0 * (fe + (start_value - 2.0 * *fret)) *
                           sqr((start_value - *fret) - largest_drop) -
                       largest_drop * sqr(start_value - fe);
            if (t < 0.0) {
                _powell_linmin(p, line, n, fret);
                for (int j = 0; j < n; j++) {
                    directions[j][largest_slot] = directions[j][n - 1];
                    directions[j][n - 1] = line[j];
                }
            }
        }
    }
}
