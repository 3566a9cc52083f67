// The step that follows the clock: which span each sample's step covers, the
// discretisation of a span, and the observer runs with it (identical with and
// without a nominal interval on rows exactly that far apart, identical across
// the three observers, and the gain carried from one run into the next).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "logs/sample_log.h"
#include "model/observer.h"
#include "model/time_step.h"
#include "stream_fixture.h"

namespace {

using stream_fixture::bits;
using stream_fixture::read_log;

sample at(uint64_t timestamp)
{
    return sample(3.9, 0.0, 0.5, timestamp, 0);
}

struct span_case {
    uint64_t timestamp;
    uint64_t substeps;
    double factor;
    double weight;
};

TEST(StepSpan, EachSampleCoversItsTimeSinceTheLastRealTimestamp)
{
    // Nominal interval 1000 ms. Row by row: the first is nominal; exactly one
    // interval is today's step; whole multiples are nominal sub-steps; parts
    // of an interval shrink the factor; a row without a timestamp (0) and a
    // clock stepped back are nominal, and the clock goes on from the new
    // time, not from 0; a long gap has its correction weight limited.
    const span_case rows[] = {
        {5000, 1, 0.05, 1.0},       // first sample of the run
        {6000, 1, 0.05, 1.0},       // exactly MS
        {8000, 2, 0.05, 2.0},       // 2 MS: two nominal sub-steps
        {9500, 2, 0.0375, 1.5},     // 1.5 MS: two sub-steps of 0.75 each
        {9750, 1, 0.0125, 0.25},    // a quarter
        {0, 1, 0.05, 1.0},          // malformed row: nominal, reference kept
        {10750, 1, 0.05, 1.0},      // measured from 9750
        {10750, 1, 0.05, 1.0},      // equal: does not rise
        {4000, 1, 0.05, 1.0},       // stepped back
        {5000, 1, 0.05, 1.0},       // from 4000 on
        {5000 + 3600 * 1000, 3600, 0.05, correction_weight_limit},  // an hour's suspend
    };
    step_clock clock = {0, false};
    for (const span_case& c : rows) {
        const step_span s = next_step_span(&clock, at(c.timestamp), 1000);
        SCOPED_TRACE("timestamp " + std::to_string(c.timestamp));
        EXPECT_EQ(s.substeps, c.substeps);
        EXPECT_DOUBLE_EQ(s.factor, c.factor);
        EXPECT_DOUBLE_EQ(s.weight, c.weight);
        EXPECT_EQ(s.nominal(), c.substeps == 1 && c.factor == 0.05);
    }
    // Without a nominal interval every step is nominal whatever the clock.
    step_clock off = {0, false};
    for (uint64_t t : {1000u, 90000u, 5u})
        EXPECT_TRUE(next_step_span(&off, at(t), 0).nominal());
    // Awkward intervals divide whole multiples out exactly.
    for (int ms : {3, 7, 20000, 33333}) {
        const step_span s = span_of_gap(static_cast<uint64_t>(ms) * 7, ms);
        EXPECT_EQ(s.substeps, 7u) << ms;
        EXPECT_EQ(s.factor, 0.05) << ms;
    }
    EXPECT_EQ(span_of_gap(0, 1000).substeps, 0u);
}

// A model's A and B (defaults, bulk at 3.9 V with a slope).
void model_matrices(double A[2][2], double B[2])
{
    battery_model m(0.0, 0.028796, 0.130299, 2.06402, 64.21946, 2.0);
    m.set_bulk_voltage(3.9);
    A[0][0] = model_element::a00(m);
    A[0][1] = model_element::a01(m);
    A[1][0] = model_element::a10(m);
    A[1][1] = model_element::a11(m);
    B[0] = model_element::b0(m);
    B[1] = model_element::b1(m);
}

TEST(StepSpan, DiscretisedSpanIsThatManySubStepsAtConstantInput)
{
    double A[2][2], B[2];
    model_matrices(A, B);
    for (uint64_t n : {1u, 2u, 3u, 12u, 100u, 1000u}) {
        for (double f : {0.05, 0.03}) {
            double Ad[2][2], Bd[2];
            discretise_span(A, B, step_span{n, f, 1.0}, Ad, Bd);
            // n explicit sub-steps of x' = (I + f A) x + f B u, from two
            // unit states and from zero with u = 1.
            double x[2][2] = {{1.0, 0.0}, {0.0, 1.0}}, z[2] = {0.0, 0.0};
            for (uint64_t k = 0; k < n; ++k) {
                double nx[2][2], nz[2];
                for (int i = 0; i < 2; ++i) {
                    for (int j = 0; j < 2; ++j)
                        nx[i][j] = x[i][j] + f * (A[i][0] * x[0][j] + A[i][1] * x[1][j]);
                    nz[i] = z[i] + f * (A[i][0] * z[0] + A[i][1] * z[1]) + f * B[i];
                }
                std::memcpy(x, nx, sizeof x);
                std::memcpy(z, nz, sizeof z);
            }
            SCOPED_TRACE("n " + std::to_string(n) + " f " + std::to_string(f));
            for (int i = 0; i < 2; ++i) {
                for (int j = 0; j < 2; ++j)
                    EXPECT_NEAR(Ad[i][j], x[i][j], 1e-12);
                EXPECT_NEAR(Bd[i], z[i], 1e-12 * (1.0 + std::fabs(z[i])));
            }
        }
    }
    // Zero sub-steps leave the state as it was.
    double Ad[2][2], Bd[2];
    discretise_span(A, B, step_span{0, 0.05, 0.0}, Ad, Bd);
    EXPECT_EQ(Ad[0][0], 1.0);
    EXPECT_EQ(Ad[0][1], 0.0);
    EXPECT_EQ(Ad[1][0], 0.0);
    EXPECT_EQ(Ad[1][1], 1.0);
    EXPECT_EQ(Bd[0], 0.0);
    EXPECT_EQ(Bd[1], 0.0);
    // A week at 1 s: a few dozen products, and at rest the two voltages
    // meet (the rows of A sum to zero, so those of Ad^n sum to one).
    discretise_span(A, B, span_of_gap(7ull * 24 * 3600 * 1000, 1000), Ad, Bd);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(Ad[i][0] + Ad[i][1], 1.0, 1e-9);
        EXPECT_NEAR(Ad[0][i], Ad[1][i], 1e-9);
    }
}

class ClockedObserver : public ::testing::Test, protected stream_fixture::observer_settings {};

stream_fixture::run_result run_on(observer_function f, const std::vector<sample>& samples,
                                  double cb_slope, double rate)
{
    battery_model m(0.0, 0.028796, 0.130299, 2.06402, 64.21946, cb_slope);
    const state_pair start(samples[0].voltage(), samples[0].voltage());
    return stream_fixture::run(f, samples, &m, start, rate, true);
}

void expect_same(const stream_fixture::run_result& a, const stream_fixture::run_result& b,
                 const std::string& what)
{
    ASSERT_EQ(a.steps.size(), b.steps.size()) << what;
    for (size_t i = 0; i < a.steps.size(); ++i) {
        ASSERT_EQ(bits(a.steps[i].bulk), bits(b.steps[i].bulk)) << what << " sample " << i;
        ASSERT_EQ(bits(a.steps[i].surface), bits(b.steps[i].surface)) << what << " sample " << i;
    }
    EXPECT_EQ(bits(a.cost), bits(b.cost)) << what;
}

TEST_F(ClockedObserver, RowsExactlyOneIntervalApartGiveTodaysRunAndAllObserversAgree)
{
    // day.log's rows are 5000 ms apart: -ts 5000 changes nothing; any other
    // interval changes the run, the same way in all three observers.
    const std::vector<sample> day = read_log(std::string(TOVU_EXAMPLES_DIR) + "/day.log");
    ASSERT_GT(day.size(), 1000u);
    const observer_function runs[] = {observer_run, observer_run_fast, observer_run_allocating};
    for (double slope : {0.0, 3.5}) {
        tovu.time_step_ms = 0;
        const stream_fixture::run_result today = run_on(observer_run, day, slope, 1e-5);
        for (observer_function f : runs) {
            tovu.time_step_ms = 5000;
            expect_same(run_on(f, day, slope, 1e-5), today, "-ts 5000");
        }
        for (int ms : {1000, 2500, 7000, 30000}) {
            tovu.time_step_ms = ms;
            const stream_fixture::run_result ref = run_on(observer_run, day, slope, 1e-5);
            EXPECT_NE(bits(ref.steps.back().bulk), bits(today.steps.back().bulk)) << ms;
            expect_same(run_on(observer_run_fast, day, slope, 1e-5), ref, "fast " + std::to_string(ms));
            expect_same(run_on(observer_run_allocating, day, slope, 1e-5), ref,
                        "allocating " + std::to_string(ms));
        }
    }
}

TEST_F(ClockedObserver, IrregularClocksAgreeAcrossObserversAndSparseRowsFollowTheFullRun)
{
    // Random gaps (short, long, missing and backward timestamps) with random
    // models: the three observers stay identical bit for bit.
    std::mt19937_64 rng(2020);
    std::uniform_real_distribution<double> volts(3.4, 4.2), amps(0.0, 2.0), unit(0.0, 1.0);
    for (int round = 0; round < 12; ++round) {
        std::vector<sample> samples;
        uint64_t t = 1000000;
        for (int i = 0; i < 400; ++i) {
            const double r = unit(rng);
            if (r < 0.05)
                t -= 3000;                                     // clock stepped back
            else if (r < 0.1)
                t += 600000;                                   // a suspend
            else
                t += 100 + static_cast<uint64_t>(unit(rng) * 9000);
            samples.push_back(sample(volts(rng), amps(rng), amps(rng), unit(rng) < 0.03 ? 0 : t,
                                     unit(rng) < 0.3));
        }
        tovu.time_step_ms = 1000 + round * 500;
        const double slope = round % 2 ? 0.0 : 5.0;
        const stream_fixture::run_result ref = run_on(observer_run, samples, slope, 1e-5);
        const std::string what = "round " + std::to_string(round);
        expect_same(run_on(observer_run_fast, samples, slope, 1e-5), ref, what + " fast");
        expect_same(run_on(observer_run_allocating, samples, slope, 1e-5), ref, what + " allocating");
        tovu.time_step_ms = 0;
        const stream_fixture::run_result u = run_on(observer_run, samples, slope, 1e-5);
        for (const state_pair& s : u.steps)
            ASSERT_TRUE(std::isfinite(s.bulk) && std::isfinite(s.surface)) << what << " unclocked";
        for (size_t i = 0; i < ref.steps.size(); ++i) { const state_pair& s = ref.steps[i];
            ASSERT_TRUE(std::isfinite(s.bulk) && std::isfinite(s.surface)) << what << " " << i << " " << samples[i].timestamp() << " " << samples[i-1].timestamp(); }

    }

    // What the clock is for: day.log at every fourth row, at the nominal
    // interval of the full log, follows the full run; without the clock the
    // model runs at a quarter of the speed and strays (RMS of the bulk
    // estimate against the full run's at the same rows, volts).
    const std::vector<sample> day = read_log(std::string(TOVU_EXAMPLES_DIR) + "/day.log");
    std::vector<sample> quarter;
    for (size_t i = 0; i < day.size(); i += 4)
        quarter.push_back(day[i]);
    tovu.time_step_ms = 0;
    const stream_fixture::run_result full = run_on(observer_run_fast, day, 0.0, 1e-6);
    auto stray = [&]() {
        const stream_fixture::run_result r = run_on(observer_run_fast, quarter, 0.0, 1e-6);
        double sum = 0.0;
        for (size_t i = 0; i < r.steps.size(); ++i) {
            const double d = r.steps[i].bulk - full.steps[4 * i].bulk;
            sum += d * d;
        }
        return std::sqrt(sum / static_cast<double>(r.steps.size()));
    };
    const double unclocked = stray();
    tovu.time_step_ms = 5000;
    const double clocked = stray();
    EXPECT_LT(clocked, 0.03);
    EXPECT_GT(unclocked, 2 * clocked) << clocked;
}

TEST_F(ClockedObserver, GainCarriedIntoTheNextRunContinuesTheRunBitForBit)
{
    const std::vector<sample> day = read_log(std::string(TOVU_EXAMPLES_DIR) + "/day.log");
    const std::vector<sample> first(day.begin(), day.begin() + 3000);
    const std::vector<sample> rest(day.begin() + 3000, day.end());
    for (observer_function f : {observer_run, observer_run_fast, observer_run_allocating}) {
        battery_model whole_model(0.0, 0.028796, 0.130299, 2.06402, 64.21946, 3.5);
        const state_pair start(day[0].voltage(), day[0].voltage());
        const stream_fixture::run_result whole =
            stream_fixture::run(f, day, &whole_model, start, 1e-6, true);

        battery_model m(0.0, 0.028796, 0.130299, 2.06402, 64.21946, 3.5);
        observer_gain reached = {};
        observer_gain_out = &reached;
        const stream_fixture::run_result a = stream_fixture::run(f, first, &m, start, 1e-6, true);
        observer_gain_out = nullptr;
        EXPECT_NE(reached.gain[0], 1e-4);  // it did adapt
        observer_gain_in = &reached;
        const stream_fixture::run_result b =
            stream_fixture::run(f, rest, &m, a.steps.back(), 1e-6, true);
        observer_gain_in = nullptr;

        ASSERT_EQ(a.steps.size() + b.steps.size(), whole.steps.size());
        for (size_t i = 0; i < b.steps.size(); ++i) {
            ASSERT_EQ(bits(b.steps[i].bulk), bits(whole.steps[3000 + i].bulk)) << i;
            ASSERT_EQ(bits(b.steps[i].surface), bits(whole.steps[3000 + i].surface)) << i;
        }
        // Without it the second run starts from a fresh gain and drifts apart.
        battery_model fresh(0.0, 0.028796, 0.130299, 2.06402, 64.21946, 3.5);
        fresh.set_bulk_voltage(a.steps.back().bulk);
        const stream_fixture::run_result c =
            stream_fixture::run(f, rest, &fresh, a.steps.back(), 1e-6, true);
        EXPECT_NE(bits(c.steps.back().bulk), bits(whole.steps.back().bulk));
    }
}

}  // namespace
