// The polarisation branch (-pb): its voltage for a held current, the clock
// it follows, and the observer taking it off the prediction exactly as a
// measurement raised by it would be, with every observer giving the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "model/observer.h"
#include "model/polarisation.h"
#include "model/sample.h"
#include "tests/model/stream_fixture.h"

namespace {

class Polarisation : public stream_fixture::observer_settings, public ::testing::Test {
protected:
    ~Polarisation() override
    {
        tovu.branch_r_ohm = 0.0;
        tovu.branch_tau_s = 0.0;
    }
};

sample drawing(double amps, uint64_t t_ms) { return sample(3.8, 0.0, amps, t_ms, 0); }

TEST_F(Polarisation, BranchChargesTowardsItsDropForAHeldCurrentAsTheClockGoes)
{
    EXPECT_FALSE(polarisation_branch_start(0.05, 0.0).on);
    polarisation_branch b = polarisation_branch_start(0.05, 100.0);
    ASSERT_TRUE(b.on);
    polarisation_branch_advance(&b, drawing(2.0, 1000));  // the first: no time yet
    EXPECT_EQ(b.volts, 0.0);
    polarisation_branch_advance(&b, drawing(2.0, 101000));  // 100 s of 2 A: one time constant
    EXPECT_NEAR(b.volts, 0.05 * 2.0 * (1.0 - std::exp(-1.0)), 1e-15);
    const double after_one = b.volts;
    // No timestamp, or one that does not rise: no time passes, the current
    // is still taken.
    polarisation_branch_advance(&b, drawing(0.0, 0));
    polarisation_branch_advance(&b, drawing(0.0, 50000));
    EXPECT_EQ(b.volts, after_one);
    // A long rest at 0 A lets it relax from there.
    polarisation_branch_advance(&b, drawing(0.0, 50000 + 1000000));
    EXPECT_NEAR(b.volts, after_one * std::exp(-10.0), 1e-15);
    // A charge drives it the other way.
    polarisation_branch_advance(&b, sample(3.8, 6.4, 0.0, 50000 + 2000000, 0));  // u = -2 A
    polarisation_branch_advance(&b, drawing(0.0, 50000 + 2000000 + 10000000));
    EXPECT_NEAR(b.volts, -0.1, 1e-12);
}

TEST_F(Polarisation, ObserverSeesTheBranchAsARaisedMeasurement)
{
    // 2 A for 3 s and 0.01 A for 4 s, every second, on a falling voltage.
    std::vector<sample> pulsed;
    for (int t = 0; t < 3000; ++t) {
        const double amps = t % 7 < 3 ? 2.0 : 0.01;
        pulsed.push_back(sample(4.0 - 1e-4 * t - 0.09 * amps, 0.0, amps, 1000000 + 1000ull * t, 0));
    }
    // What the branch takes off each prediction, added to the measurement.
    std::vector<sample> raised;
    polarisation_branch b = polarisation_branch_start(0.04, 300.0);
    for (const sample& s : pulsed) {
        polarisation_branch_advance(&b, s);
        raised.push_back(sample(s.voltage() + b.volts, s.charge_current(), s.discharge_current(),
                                s.timestamp(), s.asleep()));
    }
    ASSERT_GT(b.volts, 0.02);
    auto run_with = [](observer_function f, const std::vector<sample>& s) {
        battery_model m(0.0, 0.028796, 0.130299, 2.06402, 64.21946, 0.0);
        return stream_fixture::run(f, s, &m, state_pair(4.0, 4.0), 1e-5, true);
    };
    const stream_fixture::run_result plain_raised = run_with(observer_run_fast, raised);
    tovu.branch_r_ohm = 0.04;
    tovu.branch_tau_s = 300.0;
    const stream_fixture::run_result with = run_with(observer_run_fast, pulsed);
    const stream_fixture::run_result ref = run_with(observer_run, pulsed);
    const stream_fixture::run_result alloc = run_with(observer_run_allocating, pulsed);
    ASSERT_EQ(with.steps.size(), pulsed.size());
    double largest = 0.0;
    for (size_t i = 0; i < with.steps.size(); ++i) {
        largest = std::fmax(largest, std::fabs(with.steps[i].bulk - plain_raised.steps[i].bulk));
        ASSERT_EQ(std::memcmp(&ref.steps[i], &with.steps[i], sizeof with.steps[i]), 0) << i;
        ASSERT_EQ(std::memcmp(&alloc.steps[i], &with.steps[i], sizeof with.steps[i]), 0) << i;
    }
    EXPECT_LT(largest, 1e-9);  // rounding only
    EXPECT_NEAR(with.cost, plain_raised.cost, 1e-9 * plain_raised.cost);
    // Without the branch the run is another one.
    tovu.branch_tau_s = 0.0;
    const stream_fixture::run_result off = run_with(observer_run_fast, pulsed);
    EXPECT_GT(std::fabs(off.steps.back().bulk - with.steps.back().bulk), 1e-3);
}

}  // namespace
