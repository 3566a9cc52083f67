// Powell's direction-set minimiser, derivative-free, up to 50 variables.
// Not reentrant: it works through the globals below.
#pragma once

constexpr int POWELL_MAX_N = 50;

using powell_objective = double (*)(const double* p);

extern powell_objective _powellFunc;
extern int _powell_ncom;
extern double _powell_pcom[POWELL_MAX_N];
extern double _powell_xicom[POWELL_MAX_N];
extern int POWELL_TEST;  // trace lines on standard output while > 0

// Status: 0 converged; 1 iteration limit or non-finite start value;
// 11 p null, 12 steps null, 21 n < 1, 22 ftol <= 0, 23 ftol >= 1,
// 24 *iter < 1, 25 n > 50. On 11..25 nothing is evaluated and *fret is NaN.
int powell(double* p, double* steps, int n, double ftol, int* iter, double* fret,
           powell_objective func);

// Internal operations, exposed for tests.
void _powell_linmin(double* p, double* xi, int n, double* fret);
double _powell_f1dim(double x);
void _powell_mnbrak(double* a, double* b, double* c, double* fa, double* fb, double* fc);
double _powell_brent(double a0, double b0, double c0, double tol, double* xmin);
