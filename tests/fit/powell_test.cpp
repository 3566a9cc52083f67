// The minimiser: argument checks, which points it evaluates and in which
// order, and that it finds the minimum of standard test functions.
#include "fit/powell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf_value = std::numeric_limits<double>::infinity();

// Every evaluation is recorded with the line the minimiser was searching on
// at that moment (base point and direction of _powell_f1dim).
struct evaluation {
    std::vector<double> point;
    std::vector<double> base;
    std::vector<double> direction;
};

struct recorder {
    int n = 0;
    double (*f)(const double*) = nullptr;
    std::vector<evaluation> log;
};

recorder rec;

double recorded(const double* p)
{
    evaluation e;
    e.point.assign(p, p + rec.n);
    e.base.assign(_powell_pcom, _powell_pcom + rec.n);
    e.direction.assign(_powell_xicom, _powell_xicom + rec.n);
    rec.log.push_back(e);
    return rec.f(p);
}

void start_recording(int n, double (*f)(const double*))
{
    rec.n = n;
    rec.f = f;
    rec.log.clear();
    for (int j = 0; j < POWELL_MAX_N; j++) {
        _powell_pcom[j] = 0.0;
        _powell_xicom[j] = 0.0;
    }
}

double shifted_square(const double* p) { return (p[0] - 0.75) * (p[0] - 0.75); }
double left_square(const double* p) { return (p[0] + 1.0) * (p[0] + 1.0); }
double symmetric_square(const double* p) { return (p[0] - 0.5) * (p[0] - 0.5); }
double constant_nan(const double*) { return nan_value; }
double constant_inf(const double*) { return inf_value; }
double constant_one(const double*) { return 1.0; }

// Steeper on the left than on the right, so the point mirrored through the
// first sweep's result is better than the start and the direction is replaced.
double lopsided(const double* p)
{
    double d = p[0] - 3.0;
    return d < 0.0 ? d * d : 0.25 * d * d;
}

double bowl(const double* p)
{
    double x = p[0] - 1.0, y = p[1] + 2.0;
    return 1.0 + x * x + 4.0 * y * y + x * y;
}

double rosenbrock(const double* p)
{
    double a = p[1] - p[0] * p[0], b = 1.0 - p[0];
    return 100.0 * a * a + b * b;
}

// Minimum over x and z for y held at 3: x = 2.5, z = -1, value 1.5.
double with_fixed(const double* p)
{
    double a = p[0] - 2.0, b = p[1] - p[0], c = p[2] + 1.0;
    return 1.0 + a * a + b * b + c * c;
}

}  // namespace

// ---------------------------------------------------------------------------
// Argument errors

struct argument_case {
    const char* name;
    bool null_p;
    bool null_steps;
    int n;
    double ftol;
    int iter;
    int status;
};

class PowellArguments : public ::testing::TestWithParam<argument_case> {};

TEST_P(PowellArguments, RefusedWithoutEvaluatingOrTouchingState)
{
    const argument_case& c = GetParam();
    double p[60], steps[60];
    for (int j = 0; j < 60; j++) {
        p[j] = 0.5 + j;
        steps[j] = 0.1;
    }
    start_recording(1, shifted_square);
    _powellFunc = constant_one;
    _powell_ncom = 77;
    _powell_pcom[0] = 1.25;
    _powell_xicom[0] = -2.5;
    int iter = c.iter;
    double fret = 123.0;

    int status = powell(c.null_p ? nullptr : p, c.null_steps ? nullptr : steps, c.n, c.ftol,
                        &iter, &fret, recorded);

    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(std::isnan(fret));
    EXPECT_EQ(iter, c.iter);
    EXPECT_TRUE(rec.log.empty());
    for (int j = 0; j < 60; j++)
        EXPECT_EQ(p[j], 0.5 + j);
    EXPECT_EQ(_powellFunc, &constant_one);
    EXPECT_EQ(_powell_ncom, 77);
    EXPECT_EQ(_powell_pcom[0], 1.25);
    EXPECT_EQ(_powell_xicom[0], -2.5);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, PowellArguments,
    ::testing::Values(
        argument_case{"null_p", true, false, 1, 1e-4, 10, 11},
        argument_case{"null_p_wins_over_everything", true, true, 0, 0.0, 0, 11},
        argument_case{"null_steps", false, true, 1, 1e-4, 10, 12},
        argument_case{"null_steps_before_n", false, true, 0, 2.0, 0, 12},
        argument_case{"n_zero", false, false, 0, 1e-4, 10, 21},
        argument_case{"n_negative", false, false, -3, 0.0, 0, 21},
        argument_case{"ftol_zero", false, false, 1, 0.0, 10, 22},
        argument_case{"ftol_negative", false, false, 2, -1e-6, 10, 22},
        argument_case{"ftol_one", false, false, 1, 1.0, 10, 23},
        argument_case{"ftol_above_one", false, false, 1, 5.0, 0, 23},
        argument_case{"limit_zero", false, false, 1, 1e-4, 0, 24},
        argument_case{"limit_negative", false, false, 1, 1e-4, -5, 24},
        argument_case{"limit_before_too_many_coordinates", false, false, 51, 1e-4, 0, 24},
        argument_case{"too_many_coordinates", false, false, 51, 1e-4, 10, 25},
        argument_case{"ftol_before_too_many_coordinates", false, false, 60, 1.0, 10, 23}),
    [](const ::testing::TestParamInfo<argument_case>& info) { return std::string(info.param.name); });

TEST(PowellArguments, FiftyCoordinatesAreAccepted)
{
    double p[POWELL_MAX_N] = {}, steps[POWELL_MAX_N] = {};
    start_recording(POWELL_MAX_N, constant_one);
    int iter = 5;
    double fret = 0.0;
    EXPECT_EQ(powell(p, steps, POWELL_MAX_N, 1e-4, &iter, &fret, recorded), 0);
    EXPECT_EQ(rec.log.size(), 1u);
}

// ---------------------------------------------------------------------------
// Start value and trivial searches

struct start_case {
    const char* name;
    double (*f)(const double*);
};

class PowellNonFiniteStart : public ::testing::TestWithParam<start_case> {};

TEST_P(PowellNonFiniteStart, OneEvaluationThenStatusOne)
{
    double p[2] = {0.3, -0.7}, steps[2] = {0.1, 0.1};
    start_recording(2, GetParam().f);
    int iter = 17;
    double fret = 0.0;
    EXPECT_EQ(powell(p, steps, 2, 1e-4, &iter, &fret, recorded), 1);
    EXPECT_TRUE(std::isnan(fret));
    EXPECT_EQ(iter, 17);
    EXPECT_EQ(p[0], 0.3);
    EXPECT_EQ(p[1], -0.7);
    ASSERT_EQ(rec.log.size(), 1u);
    EXPECT_EQ(rec.log[0].point, (std::vector<double>{0.3, -0.7}));
}

INSTANTIATE_TEST_SUITE_P(Values, PowellNonFiniteStart,
                         ::testing::Values(start_case{"nan", constant_nan},
                                           start_case{"infinite", constant_inf}),
                         [](const ::testing::TestParamInfo<start_case>& info) {
                             return std::string(info.param.name);
                         });

TEST(PowellSearch, AllCoordinatesFixedEvaluatesOnceAndConverges)
{
    double p[3] = {1.0, 2.0, 3.0}, steps[3] = {0.0, 9e-21, -5e-21};
    start_recording(3, with_fixed);
    int iter = 100;
    double fret = 0.0;
    EXPECT_EQ(powell(p, steps, 3, 1e-6, &iter, &fret, recorded), 0);
    EXPECT_EQ(iter, 1);
    EXPECT_EQ(rec.log.size(), 1u);
    EXPECT_EQ(fret, with_fixed(p));
    EXPECT_EQ(p[0], 1.0);
    EXPECT_EQ(p[1], 2.0);
    EXPECT_EQ(p[2], 3.0);
}

// With a limit of 1 the call ends after the first sweep; with a limit of 2
// the very next evaluation is the extrapolated point 2p - p0.
TEST(PowellSearch, IterationLimitOneEvaluatesNoExtrapolatedPoint)
{
    double p1[2] = {-1.2, 1.0}, steps[2] = {1.0, 1.0};
    start_recording(2, rosenbrock);
    int iter = 1;
    double fret = 0.0;
    EXPECT_EQ(powell(p1, steps, 2, 1e-6, &iter, &fret, recorded), 1);
    EXPECT_EQ(iter, 1);
    EXPECT_EQ(fret, rosenbrock(p1));
    std::vector<evaluation> first = rec.log;

    double p2[2] = {-1.2, 1.0};
    start_recording(2, rosenbrock);
    iter = 2;
    powell(p2, steps, 2, 1e-6, &iter, &fret, recorded);
    ASSERT_GT(rec.log.size(), first.size());
    for (size_t k = 0; k < first.size(); k++)
        ASSERT_EQ(rec.log[k].point, first[k].point) << "evaluation " << k;
    EXPECT_EQ(rec.log[first.size()].point,
              (std::vector<double>{(p1[0] + p1[0]) - (-1.2), (p1[1] + p1[1]) - 1.0}));
}

// ---------------------------------------------------------------------------
// Line search: bracket and Brent

struct bracket_case {
    const char* name;
    double (*f)(const double*);
    double start, step;
    std::vector<double> abscissae;  // the first trial abscissae along the line
};

class PowellFirstTrials : public ::testing::TestWithParam<bracket_case> {};

TEST_P(PowellFirstTrials, PointsOfTheFirstLineSearch)
{
    const bracket_case& c = GetParam();
    double p[1] = {c.start}, steps[1] = {c.step};
    start_recording(1, c.f);
    int iter = 1;
    double fret = 0.0;
    powell(p, steps, 1, 1e-6, &iter, &fret, recorded);
    ASSERT_GT(rec.log.size(), c.abscissae.size());
    EXPECT_EQ(rec.log[0].point[0], c.start);  // the start value
    for (size_t k = 0; k < c.abscissae.size(); k++)
        EXPECT_EQ(rec.log[k + 1].point[0], c.start + c.abscissae[k] * c.step) << "trial " << k;
}

const double G = 1.618034;

INSTANTIATE_TEST_SUITE_P(
    Cases, PowellFirstTrials,
    ::testing::Values(
        // Downhill to 1, then 1 + G; fb <= fc ends the bracket after three
        // evaluations, and Brent starts by evaluating the middle (1) again.
        bracket_case{"downhill_three_point_bracket", shifted_square, 0.5, 0.25,
                     {0.0, 1.0, 1.0 + G * (1.0 - 0.0), 1.0}},
        // Uphill at 1: a and b swap and the third trial is -G.
        bracket_case{"uphill_swaps", left_square, 0.0, 1.0, {0.0, 1.0, 0.0 + G * (0.0 - 1.0)}},
        // Equal values at 0 and 1 do not swap.
        bracket_case{"equal_values_keep_order", symmetric_square, 0.0, 1.0,
                     {0.0, 1.0, 1.0 + G * (1.0 - 0.0), 1.0}}),
    [](const ::testing::TestParamInfo<bracket_case>& info) { return std::string(info.param.name); });

double quartic_far(const double* p) { return std::pow(p[0] - 40.0, 4.0) + 1.0; }
double exp_valley(const double* p) { return std::exp(p[0]) - 3.0 * p[0]; }
double narrow_dip(const double* p) { return -1.0 / (1.0 + 100.0 * (p[0] - 0.3) * (p[0] - 0.3)); }
double linear_then_flat(const double* p) { return p[0] < 7.0 ? -p[0] : -7.0 + (p[0] - 7.0) * 2.0; }

struct bracket_function {
    const char* name;
    double (*f)(const double*);
    double a, b;
};

class PowellBracket : public ::testing::TestWithParam<bracket_function> {};

// Whatever the expansion cases met on the way, the result brackets a minimum.
TEST_P(PowellBracket, MiddlePointIsLowest)
{
    const bracket_function& c = GetParam();
    start_recording(1, c.f);
    _powellFunc = recorded;
    _powell_ncom = 1;
    _powell_pcom[0] = 0.0;
    _powell_xicom[0] = 1.0;
    double a = c.a, b = c.b, cc = 0.0, fa, fb, fc;
    _powell_mnbrak(&a, &b, &cc, &fa, &fb, &fc);
    EXPECT_LE(fb, fa);
    EXPECT_LE(fb, fc);
    EXPECT_GT((b - a) * (cc - b), 0.0) << a << " " << b << " " << cc;
    double x;
    x = a; EXPECT_EQ(fa, c.f(&x));
    x = b; EXPECT_EQ(fb, c.f(&x));
    x = cc; EXPECT_EQ(fc, c.f(&x));
}

INSTANTIATE_TEST_SUITE_P(
    Functions, PowellBracket,
    ::testing::Values(bracket_function{"far_quartic", quartic_far, 0.0, 1.0},
                      bracket_function{"exp_valley", exp_valley, 0.0, 1.0},
                      bracket_function{"exp_valley_from_right", exp_valley, 5.0, 4.0},
                      bracket_function{"narrow_dip", narrow_dip, 0.0, 1.0},
                      bracket_function{"kink", linear_then_flat, 0.0, 1.0},
                      bracket_function{"uphill_start", left_square, 0.0, 1.0}),
    [](const ::testing::TestParamInfo<bracket_function>& info) { return std::string(info.param.name); });

TEST(PowellBrent, TightBracketEvaluatesOnlyItsStartPoint)
{
    start_recording(1, shifted_square);
    _powellFunc = recorded;
    _powell_ncom = 1;
    _powell_pcom[0] = 0.5;
    _powell_xicom[0] = 0.25;
    double xmin = -9.0;
    double f = _powell_brent(1.0 - 1e-9, 1.0, 1.0 + 1e-9, 0.0002, &xmin);
    ASSERT_EQ(rec.log.size(), 1u);
    EXPECT_EQ(rec.log[0].point[0], 0.5 + 1.0 * 0.25);
    EXPECT_EQ(xmin, 1.0);
    EXPECT_EQ(f, 0.0);
}

TEST(PowellBrent, FindsTheMinimumInsideTheBracketWithinTolerance)
{
    start_recording(1, exp_valley);
    _powellFunc = recorded;
    _powell_ncom = 1;
    _powell_pcom[0] = 0.0;
    _powell_xicom[0] = 1.0;
    double xmin = 0.0;
    double f = _powell_brent(0.0, 1.0, 3.0, 1e-6, &xmin);
    EXPECT_NEAR(xmin, std::log(3.0), 1e-5);
    double x = xmin;
    EXPECT_EQ(f, exp_valley(&x));
    EXPECT_LE(rec.log.size(), 101u);
}

// Piecewise-constant lines: the value depends only on which interval the
// abscissa falls in, so the bracket search's choice of case is known from the
// values alone and every trial abscissa can be checked exactly.
double steps_with_a_peak(const double* p)
{
    double x = p[0];
    if (x < 0.5) return 3.0;
    if (x < 1.5) return 2.0;
    if (x < 2.5) return 10.0;  // where the parabola through 0, 1, 1 + G lands
    return 1.5;
}

double steps_falling_far(const double* p)
{
    double x = p[0];
    if (x < 0.5) return 3.0;
    if (x < 1.5) return 2.0;
    if (x < 3.0) return 1.0;
    if (x < 5.0) return 0.5;  // the parabola lands here, beyond 1 + G
    return 2.0;
}

void start_unit_line(double (*f)(const double*))
{
    start_recording(1, f);
    _powellFunc = recorded;
    _powell_ncom = 1;
    _powell_pcom[0] = 0.0;
    _powell_xicom[0] = 1.0;
}

// A parabolic trial between b and c that is higher than b ends the search at
// once with the bracket (a, b, u).
TEST(PowellBracketCases, HighParabolicTrialBetweenBAndCEndsTheSearch)
{
    start_unit_line(steps_with_a_peak);
    double a = 0.0, b = 1.0, c = 0.0, fa, fb, fc;
    _powell_mnbrak(&a, &b, &c, &fa, &fb, &fc);
    ASSERT_EQ(rec.log.size(), 4u);
    double u = rec.log[3].point[0];
    EXPECT_GT(u, 1.5);
    EXPECT_LT(u, 1.0 + G * (1.0 - 0.0));
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(b, 1.0);
    EXPECT_EQ(c, u);
    EXPECT_EQ(fa, 3.0);
    EXPECT_EQ(fb, 2.0);
    EXPECT_EQ(fc, 10.0);
}

// A parabolic trial beyond c that is lower than c moves the bracket on first:
// the next trial is u + G (u - c), from the moved b and c, not from the old b.
TEST(PowellBracketCases, LowParabolicTrialBeyondCExtrapolatesFromTheMovedBracket)
{
    start_unit_line(steps_falling_far);
    double a = 0.0, b = 1.0, c = 0.0, fa, fb, fc;
    _powell_mnbrak(&a, &b, &c, &fa, &fb, &fc);
    const double c0 = 1.0 + G * (1.0 - 0.0);
    ASSERT_EQ(rec.log.size(), 5u);
    double u = rec.log[3].point[0];
    EXPECT_GT(u, 3.0);
    EXPECT_LT(u, 5.0);
    EXPECT_EQ(rec.log[4].point[0], u + G * (u - c0));
    // The shift after that trial gives the bracket; 0.5 < 2.0 ends the loop.
    EXPECT_EQ(a, c0);
    EXPECT_EQ(b, u);
    EXPECT_EQ(c, u + G * (u - c0));
    EXPECT_EQ(fa, 1.0);
    EXPECT_EQ(fb, 0.5);
    EXPECT_EQ(fc, 2.0);
}

double rising_line(const double* p) { return p[0]; }

// A straight line never gives a usable parabola, so every step is a
// golden-section step; from a bracket 1e30 wide with no relative tolerance
// the search cannot get within its absolute tolerance of the end at 0 in 100
// iterations. It stops silently after the 100th, at the best trial so far.
TEST(PowellBrent, StopsAfterOneHundredIterationsAtTheBestPoint)
{
    start_unit_line(rising_line);
    double xmin = -1.0;
    double f = _powell_brent(0.0, 1.0, 1e30, 0.0, &xmin);
    ASSERT_EQ(rec.log.size(), 101u);  // the start point, then one per iteration
    double lowest = rec.log[0].point[0];
    for (const evaluation& e : rec.log)
        lowest = std::min(lowest, e.point[0]);
    EXPECT_EQ(xmin, lowest);
    EXPECT_EQ(f, xmin);
    EXPECT_GT(xmin, 1e-8);  // far from converged: the limit, not the test, ended it
}

// ---------------------------------------------------------------------------
// Whole evaluation sequences
//
// The fit keeps the minimiser's last evaluated point, so every trial point
// counts, not only the result. Each case fingerprints the full sequence of
// evaluated points and values (FNV-1a over their bits). The expected figures
// were worked out independently of this code, by following the algorithm
// step by step in double precision; together the cases pass through every
// case of the bracket search, both kinds of Brent step, the direction
// replacement and a fixed coordinate. A reordered operation, a changed
// comparison or constant, or an extra or missing evaluation changes them.

struct fingerprint_state {
    int n = 0;
    double (*f)(const double*) = nullptr;
    int evaluations = 0;
    uint64_t hash = 0;
};

fingerprint_state fp;

void fingerprint_bytes(double v)
{
    unsigned char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    for (unsigned char b : bytes) {
        fp.hash ^= b;
        fp.hash *= 0x100000001b3ull;
    }
}

double fingerprinted(const double* p)
{
    double v = fp.f(p);
    for (int j = 0; j < fp.n; j++)
        fingerprint_bytes(p[j]);
    fingerprint_bytes(v);
    fp.evaluations++;
    return v;
}

double fp_quadratic(const double* p)
{
    double x = p[0], y = p[1];
    return 1.0 + (x - 1.0) * (x - 1.0) + 4.0 * (y + 2.0) * (y + 2.0) + (x - 1.0) * (y + 2.0);
}

double fp_rosenbrock(const double* p)
{
    double x = p[0], y = p[1];
    return 100.0 * ((y - x * x) * (y - x * x)) + (1.0 - x) * (1.0 - x);
}

double fp_cubic_in_y(const double* p)
{
    double x = p[0], y = p[1], z = p[2];
    return (x - 2.5) * (x - 2.5) + (y - 3.0) * (y - 3.0) * (y + 1.0) + (z + 1.0) * (z + 1.0) +
           x * z * 0.1;
}

double fp_staircase(const double* p) { return std::floor(p[0] * 8.0) * std::floor(p[0] * 8.0) + 0.0; }

double fp_two_kinks(const double* p) { return std::fabs(p[0] - 0.3) + std::fabs(p[0] + 0.7) * 0.5; }

struct sequence_case {
    const char* name;
    double (*f)(const double*);
    std::vector<double> start, steps;
    double ftol;
    int limit;
    int status, iterations, evaluations;
    uint64_t hash;
    std::vector<double> result;
    double fret;
};

void PrintTo(const sequence_case& c, std::ostream* os) { *os << c.name; }

class PowellSequence : public ::testing::TestWithParam<sequence_case> {};

TEST_P(PowellSequence, EvaluatesExactlyTheExpectedPoints)
{
    const sequence_case& c = GetParam();
    fp = fingerprint_state();
    fp.n = static_cast<int>(c.start.size());
    fp.f = c.f;
    fp.hash = 0xcbf29ce484222325ull;
    std::vector<double> p = c.start, steps = c.steps;
    int iter = c.limit;
    double fret = 0.0;
    int status = powell(p.data(), steps.data(), fp.n, c.ftol, &iter, &fret, fingerprinted);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(iter, c.iterations);
    EXPECT_EQ(fp.evaluations, c.evaluations);
    EXPECT_EQ(fp.hash, c.hash);
    for (int j = 0; j < fp.n; j++)
        EXPECT_EQ(p[j], c.result[j]) << "coordinate " << j;
    EXPECT_EQ(fret, c.fret);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PowellSequence,
    ::testing::Values(
        sequence_case{"bowl", fp_quadratic, {0.0, 0.0}, {1.0, 1.0}, 1e-10, 10000, 0, 3, 151,
                      0xae0513b09fc5fce0ull, {0x1.ffffffffd0cb5p-1, -0x1.0000000687e1ap+1},
                      0x1.0000000000000p+0},
        sequence_case{"bowl_uneven_steps", fp_quadratic, {0.0, 0.0}, {0.5, -2.0}, 1e-4, 3, 0, 3,
                      145, 0x50e71240a6883a8cull, {0x1.e00000241b6dap-1, -0x1.e00000001d6acp+0},
                      0x1.0effffffe46bep+0},
        sequence_case{"rosenbrock", fp_rosenbrock, {-1.2, 1.0}, {1.0, 1.0}, 1e-10, 10000, 0, 26,
                      906, 0x23971248a9b52002ull, {0x1.0000000000000p+0, 0x1.000000000000cp+0},
                      0x1.c200000000000p-91},
        sequence_case{"fixed_middle_coordinate", fp_cubic_in_y, {0.0, 3.0, 0.0}, {1.0, 0.0, 1.0},
                      1e-10, 10000, 0, 3, 107, 0xf1f24aa2166dda73ull,
                      {0x1.4737d1d3c1aa5p+1, 0x1.8000000000000p+1, -0x1.20b8c8187e0fep+0},
                      -0x1.133f84cfe1340p-2},
        sequence_case{"staircase", fp_staircase, {3.3}, {0.1}, 1e-6, 100, 0, 2, 74,
                      0x7e4bcbd1546db423ull, {0x1.fdc14fdfc5588p-4}, 0.0},
        sequence_case{"two_kinks", fp_two_kinks, {5.0}, {1.0}, 1e-9, 100, 0, 3, 152,
                      0xb6b2a96a8351209dull, {0x1.33333333331ffp-2}, 0x1.000000000004dp-1}),
    [](const ::testing::TestParamInfo<sequence_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Direction replacement

TEST(PowellSearch, SingleDirectionIsReplacedByTheExtraSearchDisplacement)
{
    double p[1] = {0.0}, steps[1] = {1.0};
    start_recording(1, lopsided);
    int iter = 2;
    double fret = 0.0;
    powell(p, steps, 1, 1e-8, &iter, &fret, recorded);

    // Runs of the line direction across the f1dim evaluations, in order.
    std::vector<size_t> run_start;
    for (size_t k = 1; k < rec.log.size(); k++)
        if (run_start.empty() || rec.log[k].direction != rec.log[run_start.back()].direction ||
            rec.log[k].base != rec.log[run_start.back()].base)
            run_start.push_back(k);
    // Sweep 1 along the step, the extrapolated point (evaluated directly, the
    // line globals still those of sweep 1), the extra search along p1 - p0,
    // then sweep 2 along the displacement that search made.
    ASSERT_EQ(run_start.size(), 3u);
    const evaluation& sweep1 = rec.log[run_start[0]];
    const evaluation& extra = rec.log[run_start[1]];
    const evaluation& sweep2 = rec.log[run_start[2]];
    EXPECT_EQ(sweep1.direction[0], 1.0);
    double p1 = extra.base[0];
    EXPECT_EQ(extra.direction[0], p1 - 0.0);
    EXPECT_EQ(rec.log[run_start[1] - 1].point[0], (p1 + p1) - 0.0);  // extrapolated point
    EXPECT_NE(sweep2.direction[0], 1.0);
    EXPECT_EQ(sweep2.base[0], p1 + sweep2.direction[0]);
}

// ---------------------------------------------------------------------------
// Standard test functions

struct standard_case {
    const char* name;
    double (*f)(const double*);
    int n;
    std::vector<double> start, steps, minimum;
    double fmin;
    double point_tol;
};

class PowellStandard : public ::testing::TestWithParam<standard_case> {};

TEST_P(PowellStandard, ConvergesToTheKnownMinimum)
{
    const standard_case& c = GetParam();
    std::vector<double> p = c.start, steps = c.steps;
    start_recording(c.n, c.f);
    int iter = 10000;
    double fret = 0.0;
    const double ftol = 1e-10;
    ASSERT_EQ(powell(p.data(), steps.data(), c.n, ftol, &iter, &fret, recorded), 0);
    for (int j = 0; j < c.n; j++)
        EXPECT_NEAR(p[j], c.minimum[j], c.point_tol) << "coordinate " << j;
    // The value is relative to ftol: a few ftol above the true minimum.
    EXPECT_LE(fret - c.fmin, 1e-8 * (1.0 + std::fabs(c.fmin)));
    // The returned point is exactly the point whose value is returned.
    EXPECT_EQ(fret, c.f(p.data()));
    // A fixed coordinate never moves, in any evaluation.
    for (int j = 0; j < c.n; j++) {
        if (c.steps[j] != 0.0)
            continue;
        for (const evaluation& e : rec.log)
            ASSERT_EQ(e.point[j], c.start[j]);
    }
    std::printf("[ counts   ] %s: %zu evaluations, %d iterations\n", c.name, rec.log.size(), iter);
}

INSTANTIATE_TEST_SUITE_P(
    Functions, PowellStandard,
    ::testing::Values(
        standard_case{"quadratic_bowl", bowl, 2, {0.0, 0.0}, {1.0, 1.0}, {1.0, -2.0}, 1.0, 1e-4},
        standard_case{"rosenbrock", rosenbrock, 2, {-1.2, 1.0}, {1.0, 1.0}, {1.0, 1.0}, 0.0, 1e-3},
        standard_case{"fixed_coordinate", with_fixed, 3, {0.0, 3.0, 0.0}, {0.5, 0.0, 0.5},
                      {2.5, 3.0, -1.0}, 1.5, 1e-4}),
    [](const ::testing::TestParamInfo<standard_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Trace

class PowellTrace : public ::testing::Test {
protected:
    void TearDown() override { POWELL_TEST = 0; }
};

TEST_F(PowellTrace, LinesOfOneLineSearch)
{
    double p[1] = {0.5}, steps[1] = {0.25};
    start_recording(1, shifted_square);
    POWELL_TEST = 1;
    int iter = 10;
    double fret = 0.0;
    ::testing::internal::CaptureStdout();
    powell(p, steps, 1, 1e-4, &iter, &fret, recorded);
    std::string out = ::testing::internal::GetCapturedStdout();
    const std::string head =
        "in powell(,,1,0.0001,10,,)\n"
        "  iteration 1\n"
        "_powell_linmin()\n"
        "_powell_mnbrak()\n"
        "_powell_f1dim(0)\n"
        "_powell_f1dim(1)\n"
        "_powell_f1dim(2.61803)\n"
        "_powell_brent()\n"
        "_powell_f1dim(1)\n"
        "     iter=0\n";
    EXPECT_EQ(out.substr(0, head.size()), head);
    const std::string tail = "out of powell() in good order.\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST_F(PowellTrace, OnlyTheEntryLineForRefusedCalls)
{
    double p[1] = {0.0}, steps[1] = {1.0};
    start_recording(1, constant_nan);
    POWELL_TEST = 1;
    int iter = 7;
    double fret = 0.0;
    ::testing::internal::CaptureStdout();
    powell(p, steps, 0, 0.5, &iter, &fret, recorded);
    powell(p, steps, 1, 0.5, &iter, &fret, recorded);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "in powell(,,0,0.5,7,,)\nin powell(,,1,0.5,7,,)\n");
}

TEST_F(PowellTrace, SilentWhenOff)
{
    double p[2] = {-1.2, 1.0}, steps[2] = {1.0, 1.0};
    start_recording(2, rosenbrock);
    POWELL_TEST = 0;
    int iter = 3;
    double fret = 0.0;
    ::testing::internal::CaptureStdout();
    powell(p, steps, 2, 1e-6, &iter, &fret, recorded);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}
