// powell over random small problems: 1 to 4 variables, random start points,
// steps (fixed coordinates included), tolerances and iteration limits, and
// objectives of several shapes that return NaN or an infinity at random
// points. Checked: the status table, that argument errors and a non-finite
// start evaluate as specified, that the returned point is bit for bit a point
// whose value is the returned value, that fixed coordinates never move, and
// the iteration count. The work per input is bounded: iteration limits stay
// small and, past an evaluation budget, the objective returns NaN, which ends
// every search loop of the minimiser promptly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "fit/powell.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int MAX_N = 4;
constexpr int MAX_ITER = 12;
constexpr long EVAL_BUDGET = 60000;
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// The problem of the current input; the objective has no context argument.
struct problem {
    int n = 1;
    int shape = 0;
    double a[MAX_N] = {};
    double c[MAX_N] = {};
    unsigned poison_rate = 0;  // out of 256 points
    double poison_value = NaN;
    unsigned poison_salt = 0;
};

problem prob;
long evaluations = 0;
bool over_budget = false;
struct evaluation {
    double x[MAX_N];
    double value;
};
std::vector<evaluation> history;

unsigned point_hash(const double* x, int n)
{
    unsigned h = 2166136261u ^ prob.poison_salt;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(x);
    for (size_t i = 0; i < n * sizeof(double); ++i)
        h = (h ^ bytes[i]) * 16777619u;
    return h;
}

double shape_value(const double* x)
{
    const int n = prob.n;
    double f = 0.0;
    switch (prob.shape) {
    case 0:  // weighted quadratic bowl (a saddle when a weight is negative)
        for (int j = 0; j < n; ++j)
            f += prob.a[j] * (x[j] - prob.c[j]) * (x[j] - prob.c[j]);
        return f;
    case 1:  // kinks
        for (int j = 0; j < n; ++j)
            f += prob.a[j] * std::fabs(x[j] - prob.c[j]);
        return f;
    case 2:  // Rosenbrock chain, a curved valley
        for (int j = 0; j + 1 < n; ++j)
            f += 100.0 * (x[j + 1] - x[j] * x[j]) * (x[j + 1] - x[j] * x[j]) +
                 (1.0 - x[j]) * (1.0 - x[j]);
        return n == 1 ? (x[0] - prob.c[0]) * (x[0] - prob.c[0]) : f;
    case 3:  // a plane: no minimum, the bracket runs off to infinity
        for (int j = 0; j < n; ++j)
            f += prob.a[j] * x[j];
        return f;
    case 4:  // flat
        return prob.c[0];
    case 5:  // staircase
        for (int j = 0; j < n; ++j)
            f += std::floor(prob.a[j] * x[j]) + std::fabs(x[j] - prob.c[j]);
        return f;
    case 6:  // overflows to infinity away from the middle
        for (int j = 0; j < n; ++j)
            f += std::exp(prob.a[j] * x[j]) + (x[j] - prob.c[j]) * (x[j] - prob.c[j]);
        return f;
    case 7:  // many local minima
        for (int j = 0; j < n; ++j)
            f += std::sin(prob.a[j] * x[j]) + 0.01 * (x[j] - prob.c[j]) * (x[j] - prob.c[j]);
        return f;
    case 8:  // a pole: minus infinity at c
        for (int j = 0; j < n; ++j)
            f += (x[j] - prob.c[j]) * (x[j] - prob.c[j]);
        return -1.0 / f;
    default:  // NaN on one side
        for (int j = 0; j < n; ++j)
            f += std::sqrt(x[j] - prob.c[j]) * prob.a[j];
        return f;
    }
}

double objective(const double* x)
{
    ++evaluations;
    double value;
    if (evaluations > EVAL_BUDGET) {
        over_budget = true;
        value = NaN;
    } else if ((point_hash(x, prob.n) & 255u) < prob.poison_rate) {
        value = prob.poison_value;
    } else {
        value = shape_value(x);
    }
    evaluation e;
    std::memcpy(e.x, x, sizeof(double) * prob.n);
    e.value = value;
    history.push_back(e);
    return value;
}

// Any double, with the awkward ones well represented.
double pick_value(FuzzedDataProvider& in, double scale)
{
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return 0.0;
    case 1: return -0.0;
    case 2: return in.ConsumeFloatingPoint<double>();
    case 3: return in.ConsumeBool() ? INF : -INF;
    case 4: return NaN;
    case 5: return in.ConsumeFloatingPointInRange<double>(-1e-300, 1e-300);
    default: return in.ConsumeFloatingPointInRange<double>(-scale, scale);
    }
}

double pick_step(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return 0.0;                                            // fixed
    case 1: return in.ConsumeFloatingPointInRange<double>(-9.9e-21, 9.9e-21);  // fixed
    case 2: return in.ConsumeBool() ? 1e-20 : -1e-20;              // just not fixed
    case 3: return pick_value(in, 1e6);
    default: return in.ConsumeFloatingPointInRange<double>(-2.0, 2.0);
    }
}

double pick_ftol(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: return 0.0;
    case 1: return 1.0;
    case 2: return pick_value(in, 10.0);
    case 3: return std::numeric_limits<double>::denorm_min();
    case 4: return std::nextafter(1.0, 0.0);
    default: return std::pow(10.0, -in.ConsumeFloatingPointInRange<double>(1.0, 15.0));
    }
}

bool fixed(double step) { return std::fabs(step) < 1e-20; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const int argument_case = in.ConsumeIntegralInRange<int>(0, 31);
    int n = in.ConsumeIntegralInRange<int>(1, MAX_N);
    prob = problem();
    prob.n = n;
    prob.shape = in.ConsumeIntegralInRange<int>(0, 9);
    for (int j = 0; j < MAX_N; ++j) {
        prob.a[j] = in.ConsumeFloatingPointInRange<double>(-4.0, 4.0);
        prob.c[j] = in.ConsumeFloatingPointInRange<double>(-10.0, 10.0);
    }
    prob.poison_rate = in.ConsumeBool() ? in.ConsumeIntegralInRange<unsigned>(0, 256) : 0;
    const int poison_kind = in.ConsumeIntegralInRange<int>(0, 2);
    prob.poison_value = poison_kind == 0 ? NaN : poison_kind == 1 ? INF : -INF;
    prob.poison_salt = in.ConsumeIntegral<unsigned>();

    double p[MAX_N], steps[MAX_N], p0[MAX_N];
    for (int j = 0; j < MAX_N; ++j) {
        p[j] = in.ConsumeBool() ? pick_value(in, 20.0) : in.ConsumeFloatingPointInRange<double>(-5, 5);
        steps[j] = pick_step(in);
    }
    std::memcpy(p0, p, sizeof p);
    double ftol = in.ConsumeBool() ? pick_ftol(in) : 1e-6;
    int limit = in.ConsumeIntegralInRange<int>(1, MAX_ITER);
    POWELL_TEST = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? 1 : 0;

    // Now and then a bad argument; the checks run in the table's order.
    double* p_arg = p;
    double* steps_arg = steps;
    switch (argument_case) {
    case 0: p_arg = nullptr; break;
    case 1: steps_arg = nullptr; break;
    case 2: n = in.ConsumeIntegralInRange<int>(-3, 0); break;
    case 3: limit = in.ConsumeIntegralInRange<int>(-3, 0); break;
    case 4: n = in.ConsumeIntegralInRange<int>(POWELL_MAX_N + 1, POWELL_MAX_N + 3); break;
    default: break;
    }
    int expected_error = 0;
    if (p_arg == nullptr) expected_error = 11;
    else if (steps_arg == nullptr) expected_error = 12;
    else if (n < 1) expected_error = 21;
    else if (!(ftol > 0.0)) expected_error = std::isnan(ftol) ? 0 : 22;
    else if (ftol >= 1.0) expected_error = 23;
    else if (limit < 1) expected_error = 24;
    else if (n > POWELL_MAX_N) expected_error = 25;
    // A NaN tolerance passes both tolerance checks (every comparison with
    // NaN is false); it must still behave, it just never converges.
    if (std::isnan(ftol) && expected_error == 0 && limit < 1) expected_error = 24;
    if (std::isnan(ftol) && expected_error == 0 && n > POWELL_MAX_N) expected_error = 25;

    evaluations = 0;
    over_budget = false;
    history.clear();
    _powellFunc = nullptr;
    _powell_ncom = -7;
    int iter = limit;
    double fret = 0.0;
    const int status = powell(p_arg, steps_arg, n, ftol, &iter, &fret, objective);
    POWELL_TEST = 0;
    if (std::getenv("TOVU_FUZZ_VERBOSE") != nullptr) {
        std::fprintf(stderr, "n=%d shape=%d ftol=%a limit=%d poison=%u/%a -> status %d iter %d "
                     "fret %a after %ld evaluations\n", n, prob.shape, ftol, limit,
                     prob.poison_rate, prob.poison_value, status, iter, fret, evaluations);
        for (int j = 0; j < n && j < MAX_N; ++j)
            std::fprintf(stderr, "  p0 %a step %a a %a c %a -> p %a\n", p0[j], steps[j], prob.a[j],
                         prob.c[j], p[j]);
    }

    if (expected_error != 0) {
        FUZZ_CHECK(status == expected_error);
        FUZZ_CHECK(evaluations == 0);
        FUZZ_CHECK(std::isnan(fret));
        FUZZ_CHECK(iter == limit);
        FUZZ_CHECK(std::memcmp(p, p0, sizeof p) == 0);
        FUZZ_CHECK(_powellFunc == nullptr && _powell_ncom == -7);
        return 0;
    }
    FUZZ_CHECK(status == 0 || status == 1);
    FUZZ_CHECK(evaluations >= 1);
    const double start_value = history[0].value;
    FUZZ_CHECK(std::memcmp(history[0].x, p0, sizeof(double) * n) == 0);
    if (!std::isfinite(start_value)) {
        FUZZ_CHECK(status == 1);
        FUZZ_CHECK(evaluations == 1);
        FUZZ_CHECK(std::isnan(fret));
        FUZZ_CHECK(iter == limit);
        FUZZ_CHECK(std::memcmp(p, p0, sizeof p) == 0);
        return 0;
    }

    FUZZ_CHECK(iter >= 1 && iter <= limit);
    if (status == 1)
        FUZZ_CHECK(iter == limit);

    bool all_fixed = true;
    for (int j = 0; j < n; ++j) {
        if (fixed(steps[j])) {
            // Numerically: the update p + 0 * x turns -0 into +0.
            FUZZ_CHECK(p[j] == p0[j] || (std::isnan(p[j]) && std::isnan(p0[j])));
        } else {
            all_fixed = false;
        }
    }
    if (all_fixed && !std::isnan(ftol)) {
        FUZZ_CHECK(status == 0 && iter == 1 && evaluations == 1);
        FUZZ_CHECK(same_bits(fret, start_value));
    }

    // The value returned was computed at the point returned, bit for bit.
    bool found = false;
    for (size_t k = history.size(); k-- > 0 && !found;)
        found = std::memcmp(history[k].x, p, sizeof(double) * n) == 0 &&
                same_bits(history[k].value, fret);
    FUZZ_CHECK(found);
    (void)over_budget;
    return 0;
}
