// The fit's decisions on either side of their thresholds: when Powell's
// search has converged, when a run-down ends at the cut-off, and when a
// fitted model is not scored on the held-out log.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fit/charge_table.h"
#include "fit/fit_report.h"
#include "fit/powell.h"
#include "frame/settings.h"
#include "model/sample.h"

namespace {

double offset;  // the objective's value at its minimum

double parabola(const double* p)
{
    return (p[0] - 1.0) * (p[0] - 1.0) + offset;
}

// An iteration has converged when twice its drop is at most ftol times the
// sum of the values before and after it (the drop relative to their mean).
// From 0 the first line search reaches the minimum at 1: a drop of 1 from
// 1 + offset to offset, relative drop 1 / (1 + 2 offset) against ftol 0.3.
// Above 0.15 the search takes a second iteration (which drops nothing).
TEST(FitThresholds, PowellConvergesWhenTwiceTheDropIsWithinFtolOfTheSum)
{
    const struct {
        double offset;
        int iterations;
    } cases[] = {
        {1.0, 2},  // 1/3: above ftol itself
        {2.0, 2},  // 1/5: between ftol/2 and ftol
        {3.0, 1},  // 1/7: below ftol/2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        offset = c.offset;
        double p[1] = {0.0};
        double steps[1] = {1.0};
        int iter = 100;
        double fret = 0.0;
        ASSERT_EQ(powell(p, steps, 1, 0.3, &iter, &fret, parabola), 0);
        EXPECT_NEAR(p[0], 1.0, 1e-6);
        EXPECT_EQ(iter, c.iterations);
    }
}

// A run-down at 1 C (1 A, 1000 mAh), one sample a second, to 3.0 V: the
// voltage falls `knee` V per share of the capacity over the last 1 %, and
// 1 V per share before. It ends at the cut-off only when the end is at
// least 2.5 times as steep.
std::vector<sample> run_down(double knee)
{
    const int n = 800;
    std::vector<sample> s;
    for (int i = 0; i < n; ++i) {
        const double share = (n - 1 - i) / 3600.0;  // drawn from here to the end
        const double volts =
            share <= 0.01 ? 3.0 + knee * share : 3.0 + knee * 0.01 + 1.0 * (share - 0.01);
        s.emplace_back(volts, 0.0, 1.0, 1735689600000ull + 1000ull * i, 0);
    }
    return s;
}

TEST(FitThresholds, RunDownEndsAtTheCutOffOnlyWithAKneeTwoAndAHalfTimesAsSteep)
{
    char name[] = "tovu";
    char* argv[] = {name, nullptr};
    set_defaults(1, argv);
    const struct {
        double knee;
        bool cutoff;
    } cases[] = {
        {1.0, false},  // no knee at all
        {2.3, false},
        {2.7, true},
        {5.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.knee);
        const std::vector<sample> s = run_down(c.knee);
        EXPECT_EQ(ends_at_cutoff(s.data(), static_cast<int>(s.size()), 1000.0, 0.0), c.cutoff);
    }
}

double no_cost(const fitted_model&)
{
    return 0.0;
}

// A model with a negative resistance is no circuit: its held-out score
// would rank a model that cannot be used. Only one with both resistances at
// or above zero is scored.
TEST(FitThresholds, HeldOutScoreOnlyForModelsWithoutANegativeResistance)
{
    char name[] = "tovu";
    char* argv[] = {name, nullptr};
    const std::string refused =
        "Held-out voltage error: not scored, the fitted model has a negative resistance\n";
    const struct {
        const char* name;
        double rc, re;
        bool scored;
    } cases[] = {
        {"both positive", 0.028796, 0.130299, true},
        {"zero series resistance", 0.028796, 0.0, true},
        {"negative surface resistance", -0.001, 0.130299, false},
        {"negative series resistance", 0.028796, -0.001, false},
    };
    // The held-out log is read once, as a run reads it.
    set_defaults(1, argv);
    std::snprintf(tovu.fit_score_path, sizeof tovu.fit_score_path, "%s",
                  TOVU_EXAMPLES_DIR "/tiny.log");
    fit_score_prepare();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fitted_model found = {c.rc, c.re, 2.06402, 64.21946, 0.0, 0.007, 0.0, 0.0};
        ::testing::internal::CaptureStdout();
        report_fit(found, nullptr, nullptr, 0, no_cost);
        std::fflush(stdout);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        if (c.scored) {
            EXPECT_EQ(printed.rfind("Held-out voltage error: ", 0), 0u) << printed;
            EXPECT_EQ(printed.find("not scored"), std::string::npos) << printed;
        } else {
            EXPECT_EQ(printed, refused);
        }
    }
}

}  // namespace
