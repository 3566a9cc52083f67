// The weights one sparse row's step carries, in numbers: the correction up
// to 60 nominal steps, the gain's adaptation up to 10, whatever the gap (the
// limits that keep a row after a long suspend from running the observer
// beyond stability). Literal figures, so that a changed limit shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "model/time_step.h"

namespace {

struct weight_case {
    uint64_t gap_ms;  // after the previous row, nominal interval 1000 ms
    double correction;
    double adaptation;
};

TEST(StepWeightLimits, CorrectionUpToSixtyStepsAdaptationUpToTen)
{
    const weight_case cases[] = {
        {1000, 1.0, 1.0},          {2500, 2.5, 2.5},        {9999, 9.999, 9.999},
        {10000, 10.0, 10.0},       {10001, 10.001, 10.0},   {30000, 30.0, 10.0},
        {59999, 59.999, 10.0},     {60000, 60.0, 10.0},     {60001, 60.0, 10.0},
        {3600 * 1000, 60.0, 10.0},
    };
    for (const weight_case& c : cases) {
        SCOPED_TRACE("gap " + std::to_string(c.gap_ms) + " ms");
        step_clock clock = {0, false};
        next_step_span(&clock, sample(3.9, 0.0, 0.5, 5000, 0), 1000);
        const step_span s = next_step_span(&clock, sample(3.9, 0.0, 0.5, 5000 + c.gap_ms, 0), 1000);
        EXPECT_DOUBLE_EQ(s.weight, c.correction);
        EXPECT_DOUBLE_EQ(adaptation_weight(s), c.adaptation);
    }
    // Without a nominal interval, one step of weight 1 each.
    EXPECT_EQ(adaptation_weight(nominal_span), 1.0);
}

}  // namespace
