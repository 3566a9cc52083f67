#include "model/time_step.h"

step_span span_of_gap(uint64_t gap_ms, int interval_ms)
{
    const uint64_t ms = static_cast<uint64_t>(interval_ms);
    const uint64_t n = gap_ms / ms + (gap_ms % ms != 0 ? 1 : 0);
    if (n == 0)
        return step_span{0, nominal_step_factor, 0.0};
    // A whole number of intervals divides out to exactly 1.0 (below 2^53 ms),
    // so its sub-steps are nominal ones.
    const double fraction = static_cast<double>(gap_ms) /
                            (static_cast<double>(n) * static_cast<double>(ms));
    const double ratio = static_cast<double>(gap_ms) / static_cast<double>(ms);
    const double weight = ratio < correction_weight_limit ? ratio : correction_weight_limit;
    return step_span{n, nominal_step_factor * fraction, weight};
}

step_span next_step_span(step_clock* clock, const sample& s, int interval_ms)
{
    if (interval_ms <= 0)
        return nominal_span;
    const uint64_t t = s.timestamp();
    // A row without a timestamp leaves the reference alone, so that the row
    // after it is measured from the last real time.
    if (t == 0)
        return nominal_span;
    const bool rises = clock->have_last && t > clock->last_ms;
    const uint64_t gap = rises ? t - clock->last_ms : 0;
    // A clock stepped back: the clock goes on from the new time.
    clock->last_ms = t;
    clock->have_last = true;
    if (!rises)
        return nominal_span;
    if (gap == static_cast<uint64_t>(interval_ms))
        return nominal_span;
    return span_of_gap(gap, interval_ms);
}

namespace {

struct m2 {
    double a[2][2];
};
struct v2 {
    double a[2];
};

m2 product(const m2& x, const m2& y)
{
    m2 r;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            r.a[i][j] = x.a[i][0] * y.a[0][j] + x.a[i][1] * y.a[1][j];
    return r;
}

v2 product(const m2& x, const v2& y)
{
    v2 r;
    for (int i = 0; i < 2; ++i)
        r.a[i] = x.a[i][0] * y.a[0] + x.a[i][1] * y.a[1];
    return r;
}

v2 sum(const v2& x, const v2& y)
{
    return v2{{x.a[0] + y.a[0], x.a[1] + y.a[1]}};
}

}  // namespace

void discretise_span(const double A[2][2], const double B[2], step_span span, double Ad[2][2],
                     double Bd[2])
{
    // One sub-step, formed as the nominal step is: f A + I, f B.
    m2 step;
    v2 input;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j)
            step.a[i][j] = span.factor * A[i][j] + (i == j ? 1.0 : 0.0);
        input.a[i] = span.factor * B[i];
    }
    if (span.substeps == 1) {
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j)
                Ad[i][j] = step.a[i][j];
            Bd[i] = input.a[i];
        }
        return;
    }
    // (power, gathered) for the sub-steps taken so far; (base, base_input)
    // for 2^k sub-steps: x after m steps of constant u is M^m x + S_m u, and
    // S_(a+b) = S_b + M^b S_a.
    m2 power = {{{1.0, 0.0}, {0.0, 1.0}}};
    v2 gathered = {{0.0, 0.0}};
    m2 base = step;
    v2 base_input = input;
    for (uint64_t n = span.substeps; n != 0; n >>= 1) {
        if (n & 1) {
            gathered = sum(base_input, product(base, gathered));
            power = product(base, power);
        }
        if (n > 1) {
            base_input = sum(base_input, product(base, base_input));
            base = product(base, base);
        }
    }
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j)
            Ad[i][j] = power.a[i][j];
        Bd[i] = gathered.a[i];
    }
}
