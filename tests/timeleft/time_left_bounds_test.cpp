// The time-left estimator at its thresholds: the rest band of the window's
// mean current and the longest figure it gives, each just inside and just
// outside.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "timeleft/time_left.h"

namespace {

constexpr uint64_t START_MS = 1735689600000ULL;
constexpr double STEP_S = 5.0;
constexpr double CAPACITY_AS = 10800.0;  // 3000 mAh
constexpr double PERCENT_PER_AS = 100.0 / CAPACITY_AS;

// A percentage that follows the charge drawn exactly; the last figures.
struct drain {
    time_left_state state;
    uint64_t now_ms = START_MS;
    double percent;
    time_left_result last = {NAN, NAN, NAN, NAN};

    explicit drain(double start_percent) : percent(start_percent)
    {
        time_left_start(&state, time_left_defaults);
    }
    void run(double current_a, double seconds)
    {
        for (double t = 0.0; t < seconds; t += STEP_S) {
            last = time_left_step(&state, {now_ms, percent, current_a, 3.8, NAN});
            now_ms += static_cast<uint64_t>(STEP_S * 1000.0);
            percent -= current_a * STEP_S * PERCENT_PER_AS;
        }
    }
};

struct threshold_case {
    const char* name;
    double start_percent;
    double first_a, first_s;  // a discharge before, or none
    double then_a, then_s;    // the current the figure is of
    bool known;
    bool exact;               // known: the analytic figure (a steady load throughout)
};

class TimeLeftThresholds : public ::testing::TestWithParam<threshold_case> {};

// A known figure is the analytic one, the percentage over the window's
// current times the percentage's fall per charge (within 1 %: the window's
// start lies inside a minute slot).
TEST_P(TimeLeftThresholds, KnownJustInsideUnknownJustOutside)
{
    const threshold_case& c = GetParam();
    drain d(c.start_percent);
    if (c.first_s > 0.0)
        d.run(c.first_a, c.first_s);
    d.run(c.then_a, c.then_s);
    const double at = d.percent + c.then_a * STEP_S * PERCENT_PER_AS;  // the last step's
    if (c.known) {
        ASSERT_TRUE(std::isfinite(d.last.to_empty_s));
        EXPECT_GT(d.last.to_empty_s, 0.0);
        if (c.exact) {
            EXPECT_NEAR(d.last.to_empty_s, at / (c.then_a * PERCENT_PER_AS),
                        1e-2 * d.last.to_empty_s);
        }
    } else {
        EXPECT_TRUE(std::isnan(d.last.to_empty_s)) << d.last.to_empty_s;
    }
    EXPECT_TRUE(std::isnan(d.last.to_full_s));
}

constexpr double WINDOW_AND_MORE_S = 14400.0 + 600.0;  // the four hours' window and more

INSTANTIATE_TEST_SUITE_P(
    Each, TimeLeftThresholds,
    ::testing::Values(
        // After a discharge, a window whose mean is inside the rest band
        // (3 mA) gives nothing; one just above it a figure (not the steady
        // load's: the whole run's mean has its share).
        threshold_case{"rest_band_inside", 60.0, 0.5, 1800.0, 0.0029, WINDOW_AND_MORE_S, false, false},
        threshold_case{"rest_band_above", 60.0, 0.5, 1800.0, 0.0031, WINDOW_AND_MORE_S, true, false},
        // Beyond 30 days the figure is unknown: 95 % at 3.5 mA is 34 days,
        // at 4.5 mA 26 days.
        threshold_case{"beyond_thirty_days", 95.0, 0.0, 0.0, 0.0035, 3600.0, false, false},
        threshold_case{"within_thirty_days", 95.0, 0.0, 0.0, 0.0045, 3600.0, true, true}),
    [](const ::testing::TestParamInfo<threshold_case>& info) { return info.param.name; });

}  // namespace
