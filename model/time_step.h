// How far one observer step reaches in time.
//
// Without a nominal interval (-ts, key ts: 0) every sample is one step of the
// fixed factor, whatever its timestamp. With one (MS milliseconds), a sample
// Δt ms after the previous one stands for Δt / MS nominal steps: it is
// integrated in n = ceil(Δt / MS) equal sub-steps of factor
// 0.05 × Δt / (n × MS) each, so that a sample exactly MS after the previous
// one is today's single step, bit for bit, and k × MS is k nominal steps.
// The first sample of a run, a timestamp of 0 (a row without one) and a
// timestamp that does not rise (a clock stepped back) take the nominal step.
//
// The observer's state correction scales with the span too: the output
// error is weighed by Δt / MS (at most correction_weight_limit) in the
// state's correction, so that the correction per unit of time, not per
// sample, is what the fit found. The gain's adaptation and its sensitivity
// are weighed alike, so that they describe the correction the state got,
// up to a lower limit (adaptation_weight_limit): weighed up to the
// correction's limit, a hostile stream runs them away to non-finite values.
// The limits keep one sample after a long suspend from being corrected or
// adapted beyond stability.
#pragma once

#include <cstdint>

#include "model/sample.h"

constexpr double nominal_step_factor = 0.05;     // discretisation of one nominal step
constexpr double correction_weight_limit = 60.0;  // nominal steps one correction stands for, at most
constexpr double adaptation_weight_limit = 10.0;  // nominal steps one adaptation of the gain stands for, at most

struct step_span {
    uint64_t substeps;  // n >= 1 (0 only for an empty gap, see span_of_gap)
    double factor;      // per sub-step, at most nominal_step_factor
    double weight;      // of the correction: Δt / MS, at most correction_weight_limit
    bool nominal() const { return substeps == 1 && factor == nominal_step_factor; }
};

constexpr step_span nominal_span = {1, nominal_step_factor, 1.0};

// The weight of the gain's adaptation over `span`: its correction weight,
// at most adaptation_weight_limit.
inline double adaptation_weight(const step_span& span)
{
    return span.weight < adaptation_weight_limit ? span.weight : adaptation_weight_limit;
}

// The previous timestamp of a run; zero-initialised at the start of one.
struct step_clock {
    uint64_t last_ms;
    bool have_last;
};

// The span of `s`'s step for a nominal interval of `interval_ms` (0: every
// step nominal), advancing the clock.
step_span next_step_span(step_clock* clock, const sample& s, int interval_ms);

// The span of a gap of `gap_ms` for a nominal interval of `interval_ms` > 0;
// a gap of 0 gives zero sub-steps (nothing to integrate).
step_span span_of_gap(uint64_t gap_ms, int interval_ms);

// Ad and Bd of the whole span: with M = I + f A and Bf = f B,
// Ad = M^n and Bd = (I + M + ... + M^(n-1)) Bf, by repeated squaring, so a
// long gap costs a few dozen 2×2 products. Zero sub-steps give I and 0.
// A row-major 2×2, B and Bd 2×1. The same function serves every observer
// instance, so they stay identical.
void discretise_span(const double A[2][2], const double B[2], step_span span, double Ad[2][2],
                     double Bd[2]);
