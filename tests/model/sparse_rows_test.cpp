// Sparse rows of a load that changes every second: with the clock (-ts) the
// estimate at every 5th, 10th or 30th row follows the run over every row,
// instead of drifting away mid-cycle; the three observers stay identical.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "model/observer.h"
#include "model/sample.h"
#include "tests/model/stream_fixture.h"

namespace {

class SparseRows : public stream_fixture::observer_settings, public ::testing::Test {
protected:
    ~SparseRows() override { tovu.time_step_ms = 0; }
};

// A cell with a linear open-circuit curve, a series resistance and one RC
// branch, under 2 A for 3 s and 0.01 A for 4 s, measured every second
// (timestamps in ms) for `seconds`.
std::vector<sample> pulsed_cell(int seconds)
{
    const double capacity_as = 3.0 * 3600.0;   // 3 Ah
    const double r0 = 0.06, r1 = 0.03, tau_s = 30.0;  // ohm, ohm, s
    double soc = 0.9, v1 = 0.0;
    std::vector<sample> out;
    for (int t = 0; t < seconds; ++t) {
        const double i = t % 7 < 3 ? 2.0 : 0.01;  // A, drawn over the second that starts here
        const double volts = 3.4 + 0.8 * soc - r0 * i - v1;
        out.push_back(sample(volts, 0.0, i, 1000000 + 1000 * static_cast<uint64_t>(t), 0));
        v1 = v1 * std::exp(-1.0 / tau_s) + r1 * (1.0 - std::exp(-1.0 / tau_s)) * i;
        soc -= i / capacity_as;
    }
    return out;
}

stream_fixture::run_result run_with(observer_function f, const std::vector<sample>& s)
{
    battery_model m(0.0, 0.028796, 0.130299, 2.06402, 64.21946, 0.0);
    return stream_fixture::run(f, s, &m, state_pair(s[0].voltage(), s[0].voltage()), 1e-5, true);
}

TEST_F(SparseRows, EstimateAtSparseRowsFollowsTheRunOverEveryRow)
{
    const std::vector<sample> every = pulsed_cell(4 * 3600);
    tovu.time_step_ms = 1000;
    const stream_fixture::run_result full = run_with(observer_run_fast, every);
    const struct {
        size_t k;
        double at_most;  // RMS of the bulk estimate against the full run's, V
    } cases[] = {{5, 0.012}, {10, 0.025}, {30, 0.08}};  // adapting once per row: 0.035, 0.060, 0.128
    for (const auto& c : cases) {
        std::vector<sample> sparse;
        for (size_t i = 0; i < every.size(); i += c.k)
            sparse.push_back(every[i]);
        const stream_fixture::run_result r = run_with(observer_run_fast, sparse);
        double sum = 0.0;
        for (size_t i = 0; i < r.steps.size(); ++i) {
            const double d = r.steps[i].bulk - full.steps[c.k * i].bulk;
            sum += d * d;
        }
        const double rms = std::sqrt(sum / static_cast<double>(r.steps.size()));
        EXPECT_LT(rms, c.at_most) << "every " << c.k << "th row";

        // The reference and the allocating run give the same bits.
        const stream_fixture::run_result ref = run_with(observer_run, sparse);
        const stream_fixture::run_result alloc = run_with(observer_run_allocating, sparse);
        ASSERT_EQ(ref.steps.size(), r.steps.size());
        ASSERT_EQ(alloc.steps.size(), r.steps.size());
        for (size_t i = 0; i < r.steps.size(); ++i) {
            ASSERT_EQ(std::memcmp(&ref.steps[i], &r.steps[i], sizeof r.steps[i]), 0) << i;
            ASSERT_EQ(std::memcmp(&alloc.steps[i], &r.steps[i], sizeof r.steps[i]), 0) << i;
        }
    }
}

}  // namespace
