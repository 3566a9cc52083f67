/*
 * Holds three implementations of the battery observer to the same hand-computed expectations for
 * cost, states, source calls and NaN reports. Whole runs go through stream_fixture::run, which
 * feeds a vector of samples and records the state after each step. The gain tests instead call
 * observer_step on a workspace, between start and finish, to read matrices that a run does not
 * return. The settings in tovu are global, so each test sets what it needs and the old values are
 * put back afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "model/observer.h"
#include "model/observer_step.h"
#include "model/observer_work.h"
#include "stream_fixture.h"

namespace {

using stream_fixture::observer_settings;
using stream_fixture::run_result;

// The tests below pass battery_model its series resistance, then rc, re, cc, cb and the slope that
// ties cb to the bulk voltage. All are doubles, so a swapped pair would still compile.
constexpr double rc0 = 0.028796, re0 = 0.130299, cc0 = 2.06402, cb0 = 64.21946;
const double inf = std::numeric_limits<double>::infinity();

// The worked example's sample: 3.95 V, 0.5 A drawn, 0.4 A charging.
sample example_sample(int asleep) { return sample(3.95, 0.4, 0.5, 0, asleep); }

// ---- Behaviour of a whole run, for every run function ----

struct named_run {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    observer_function run;
};

// gtest builds a new fixture for each test, so the observer_settings base resets charge_scale,
// sleep_error and print_nan every time, and its destructor undoes a test's own changes to tovu
// even after a failed ASSERT.
class ObserverRun : public ::testing::TestWithParam<named_run>, protected observer_settings {
protected:
    // Runs the implementation under test from 4.0 V on both capacitors unless told otherwise. The
    // model is written only when move_bulk is set, so tests that leave it false can use one model
    // for several runs.
    run_result run(const std::vector<sample>& samples, battery_model& m,
                   state_pair initial = state_pair(4.0, 4.0), double rate = 1e-6,
                   bool move_bulk = false)
    {
        return stream_fixture::run(GetParam().run, samples, &m, initial, rate, move_bulk);
    }
};

TEST_P(ObserverRun, EmptySourceCostsNothingAndCallsTheSourceOnce)
{
    battery_model m(0.0, rc0, re0, cc0, cb0, 0.0);
    const run_result r = run({}, m);
    // Compared by bits because -0.0 would pass an ordinary comparison with 0.0.
    EXPECT_EQ(stream_fixture::bits(r.cost), stream_fixture::bits(0.0));
    EXPECT_TRUE(r.steps.empty());
    EXPECT_EQ(r.source_calls, 1);
}

TEST_P(ObserverRun, OneStepPerSampleAndNoCallAfterTheEnd)
{
    battery_model m(0.0, rc0, re0, cc0, cb0, 2.0);
    const std::vector<sample> samples(5, example_sample(0));
    const run_result r = run(samples, m);
    EXPECT_EQ(r.steps.size(), 5u);
    // Five samples and the null that ends the run; a seventh call would mean the source was read
    // past its end.
    EXPECT_EQ(r.source_calls, 6);
    EXPECT_EQ(m.bulk_voltage(), 4.171);  // the observer never writes the model
}

TEST_P(ObserverRun, FirstStepOfTheWorkedExample)
{
    battery_model m(0.0, rc0, re0, cc0, cb0, 0.0);
    const run_result r = run({example_sample(0)}, m);
    ASSERT_EQ(r.steps.size(), 1u);

    const double s = re0 + rc0;
    const double d = -(re0 * rc0) / s;
    // The net current is 0.5 - 0.3125 * 0.4 = 0.375 A and d is about -0.0236, so the prediction is
    // about 3.9912 V, e about -0.0412 and the cost about 1.69.
    const double e = 3.95 - (4.0 + d * 0.375);
    EXPECT_NEAR(r.cost, 1000.0 * e * e, 1e-12);

    // Ad (4, 4) + 0.375 Bd + e (1e-4, 1e-4), from the circuit's own terms.
    const double kb = cb0 * s, kc = cc0 * s;
    const double x0 = (1.0 - 0.05 / kb) * 4.0 + 0.05 / kb * 4.0 + 0.375 * 0.05 * (-rc0 / kb) + e * 1e-4;
    const double x1 = 0.05 / kc * 4.0 + (1.0 - 0.05 / kc) * 4.0 + 0.375 * 0.05 * (-re0 / kc) + e * 1e-4;
    EXPECT_NEAR(r.steps[0].bulk, x0, 1e-14);
    EXPECT_NEAR(r.steps[0].surface, x1, 1e-14);
    // The bulk falls by only about 0.06 mV and the surface by about 7.4 mV, because cc is some
    // thirty times smaller than cb.
    EXPECT_LT(r.steps[0].bulk, 4.0);  // drawing current drains both capacitors
    EXPECT_LT(r.steps[0].surface, r.steps[0].bulk);
}

TEST_P(ObserverRun, NanVoltageCostsExactlyTenThousandForTheRestOfTheRun)
{
    battery_model m(0.0, rc0, re0, cc0, cb0, 0.0);
    std::vector<sample> samples(6, example_sample(0));
    // Taken before samples[2] is overwritten: it gives the cost and states that the longer run
    // must reproduce up to the NaN.
    const run_result prefix = run(std::vector<sample>(samples.begin(), samples.begin() + 2), m);
    samples[2] = sample(std::nan(""), 0.4, 0.5, 0, 0);

    const run_result r = run(samples, m);
    // Adds the flat cost one sample at a time, as a run does, since a single addition of 40000
    // could round differently and the comparison is by bits.
    double expected = prefix.cost;
    for (int i = 2; i < 6; ++i)
        expected = expected + 10000.0;
    EXPECT_EQ(stream_fixture::bits(r.cost), stream_fixture::bits(expected));
    ASSERT_EQ(r.steps.size(), 6u);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(stream_fixture::bits(r.steps[i].bulk), stream_fixture::bits(prefix.steps[i].bulk));
    for (int i = 2; i < 6; ++i) {  // the run goes on, on NaN states
        EXPECT_TRUE(std::isnan(r.steps[i].bulk)) << i;
        EXPECT_TRUE(std::isnan(r.steps[i].surface)) << i;
    }
}

// With rc and re both zero the divider terms are 0 / 0, so the prediction is NaN from the first
// sample and the cost is 3 * 10000.
TEST_P(ObserverRun, ZeroResistancesGiveTheFlatCostOnEverySample)
{
    battery_model m(0.0, 0.0, 0.0, cc0, cb0, 0.0);
    const run_result r = run(std::vector<sample>(3, example_sample(0)), m);
    EXPECT_EQ(r.cost, 30000.0);
}

TEST_P(ObserverRun, NegativeResistancesArePenalisedByTheirMagnitude)
{
    // r_series -0.2 and rc -0.01 add 0.21 on top of the squared error.
    battery_model m(-0.2, -0.01, re0, cc0, cb0, 0.0);
    const run_result r = run({example_sample(0)}, m);
    const double s = re0 + -0.01;
    // The negative series resistance raises the prediction: (0.2 + 0.0108) * 0.375 gives about
    // 4.0791 V, so e is about -0.129 and the cost about 0.21 + 16.66.
    const double y = 4.0 * (-0.01 / s) + 4.0 * (re0 / s) + (0.2 - (re0 * -0.01) / s) * 0.375;
    const double e = 3.95 - y;
    EXPECT_NEAR(r.cost, 0.21 + 1000.0 * e * e, 1e-12);
    EXPECT_GT(r.cost, 0.21);

    // A NaN error takes the flat cost only, without penalties.
    const run_result nan_run = run({sample(std::nan(""), 0.4, 0.5, 0, 0)}, m);
    // Exact on purpose: 10000.21 would mean the penalties had been added as well.
    EXPECT_EQ(nan_run.cost, 10000.0);
}

TEST_P(ObserverRun, InfiniteErrorIsScoredNotFlattened)
{
    battery_model m(0.0, rc0, re0, cc0, cb0, 0.0);
    // Reports are switched on so that the empty output proves infinity is not treated as NaN; its
    // square simply makes the cost infinite.
    tovu.print_nan = 1;
    testing::internal::CaptureStdout();
    const run_result r = run({sample(inf, 0.4, 0.5, 0, 0)}, m);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r.cost, inf);
}

TEST_P(ObserverRun, NanReportsComeInOrderPredictionFirst)
{
    battery_model m(0.0, 0.0, 0.0, cc0, cb0, 0.0);  // C and D are NaN
    tovu.print_nan = 1;
    testing::internal::CaptureStdout();
    run({example_sample(0), example_sample(0)}, m);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // Per sample: predict_voltage's line (u first), then the observer's.
    size_t pos = 0;
    // Walks the output line by line, with pos at the start of the next line. The lengths 10 and 24
    // are those of the compared prefixes, and the final check on pos rules out extra lines.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(out.compare(pos, 10, "0.375000, "), 0) << out;
        pos = out.find('\n', pos) + 1;
        ASSERT_EQ(out.compare(pos, 24, "NAN!!!!!!!!!, 3.950000, "), 0) << out;
        pos = out.find('\n', pos) + 1;
    }
    EXPECT_EQ(pos, out.size());
}

TEST_P(ObserverRun, MovedBulkVoltageReachesTheNextSampleOnlyWithASlope)
{
    const std::vector<sample> samples(3, example_sample(0));
    // The slope is what makes the matrices depend on the bulk voltage. At 0 the moved voltage has
    // no effect, bit for bit; at 40 the second step already differs.
    for (double slope : {0.0, 40.0}) {
        battery_model still(0.0, rc0, re0, cc0, cb0, slope);
        battery_model moving(0.0, rc0, re0, cc0, cb0, slope);
        const run_result a = run(samples, still, state_pair(3.7, 3.7));
        const run_result b = run(samples, moving, state_pair(3.7, 3.7), 1e-6, true);
        // The recording callback writes each new bulk estimate into the model, so the model ends
        // on the last one.
        EXPECT_EQ(moving.bulk_voltage(), b.steps.back().bulk);
        // The first step runs on 4.171 V in both.
        EXPECT_EQ(stream_fixture::bits(a.steps[0].bulk), stream_fixture::bits(b.steps[0].bulk));
        if (slope == 0.0) {
            EXPECT_EQ(stream_fixture::bits(a.steps[2].bulk), stream_fixture::bits(b.steps[2].bulk));
            EXPECT_EQ(stream_fixture::bits(a.cost), stream_fixture::bits(b.cost));
        } else {
            EXPECT_NE(a.steps[1].bulk, b.steps[1].bulk);
            EXPECT_NE(a.cost, b.cost);
        }
    }
}

TEST_P(ObserverRun, TimestampsDoNotMatter)
{
    // Relies on tovu.time_step_ms being 0, which the fixture does not set: with a nominal interval
    // the different gaps would give different steps.
    battery_model m(0.0, rc0, re0, cc0, cb0, 0.0);
    const run_result a = run({sample(3.95, 0.4, 0.5, 1, 0), sample(3.9, 0.1, 0.5, 2, 1)}, m);
    const run_result b = run({sample(3.95, 0.4, 0.5, 99999, 0), sample(3.9, 0.1, 0.5, 7, 1)}, m);
    EXPECT_EQ(stream_fixture::bits(a.cost), stream_fixture::bits(b.cost));
    EXPECT_EQ(stream_fixture::bits(a.steps[1].surface), stream_fixture::bits(b.steps[1].surface));
}

INSTANTIATE_TEST_SUITE_P(AllRuns, ObserverRun,
                         ::testing::Values(named_run{"reference", observer_run},
                                           named_run{"allocating", observer_run_allocating},
                                           named_run{"fast", observer_run_fast}),
                         [](const ::testing::TestParamInfo<named_run>& i) { return i.param.name; });

// ---- Gain and sensitivity, seen inside the workspaces ----

struct meschach_kept : observer_detail::meschach_work {
    // The typed tests create their workspace without arguments, so each variant fixes the base's
    // flag in a default constructor.
    meschach_kept() : meschach_work(false) {}
};
struct meschach_per_step : observer_detail::meschach_work {
    meschach_per_step() : meschach_work(true) {}
};

// Two overloads let the typed tests read an element in the same way from a meschach matrix held by
// pointer and from a fixed_matrix held by value.
double el(const MAT* m, int i, int j) { return m->me[i][j]; }
template <int R, int C>
double el(const fixed_matrix<R, C>& m, int i, int j)
{
    return m.me[i][j];
}

// Stands in for the step callback where a test reads the state from the workspace itself.
void ignore_step(double, double) {}

// W is not used in the fixture; it only makes gtest repeat each test per workspace, which the
// bodies reach as TypeParam.
template <class W>
class ObserverGain : public ::testing::Test, protected observer_settings {};

using workspaces = ::testing::Types<observer_detail::fixed_work, meschach_kept, meschach_per_step>;
TYPED_TEST_SUITE(ObserverGain, workspaces);

TYPED_TEST(ObserverGain, FirstStepKeepsTheGainAndSetsPToTheError)
{
    TypeParam w;
    const battery_model m(0.0, rc0, re0, cc0, cb0, 0.0);
    const sample s = example_sample(0);
    w.start(state_pair(4.0, 4.0));
    const double cost = observer_detail::observer_step(w, m, s, 1e-6, 0.0, ignore_step);
    const double e = 3.95 - (4.0 + feedthrough(m) * 0.375);
    EXPECT_NEAR(cost, 1000.0 * e * e, 1e-12);
    // P was zero, so the gain does not move.
    EXPECT_EQ(el(w.L, 0, 0), 1e-4);
    EXPECT_EQ(el(w.L, 0, 1), 1e-4);
    // Only the first entry is compared with e, within rounding; the other entries must then equal
    // it bit for bit.
    const double p = el(w.P, 0, 0);
    EXPECT_NEAR(p, e, 1e-15);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            EXPECT_EQ(stream_fixture::bits(el(w.P, i, j)), stream_fixture::bits(p)) << i << j;
    w.finish();
}

TYPED_TEST(ObserverGain, SecondStepMovesTheGainAlongCAdP)
{
    TypeParam w;
    const battery_model m(0.0, rc0, re0, cc0, cb0, 0.0);
    const double rate = 1e-6;
    w.start(state_pair(4.0, 4.0));
    observer_detail::observer_step(w, m, example_sample(0), rate, 0.0, ignore_step);
    // Read now because the second step overwrites P and x, while its expected error and gain are
    // built from these earlier values.
    const double e1 = el(w.P, 0, 0);
    const double x0 = el(w.x, 0, 0), x1 = el(w.x, 1, 0);

    observer_detail::observer_step(w, m, example_sample(1), rate, 0.0, ignore_step);
    // The second error, from the first step's state and u = 0.368.
    const double s = re0 + rc0, kb = cb0 * s, kc = cc0 * s;
    const double c0 = rc0 / s, c1 = re0 / s;
    const double e2 = 3.95 - (c0 * x0 + c1 * x1 + feedthrough(m) * 0.368);
    // C Ad, then times P = e1 J: both entries get the same move.
    const double cad0 = c0 * (1.0 - 0.05 / kb) + c1 * (0.05 / kc);
    const double cad1 = c0 * (0.05 / kb) + c1 * (1.0 - 0.05 / kc);
    // The entries of C Ad sum to 1, so the move is about 2e-6 * -0.0352 * -0.0412, or 2.9e-9. That
    // is far above the 1e-18 tolerance, and it shows that the gain is updated from the previous
    // step's P, before P takes the new error.
    const double move = 2.0 * rate * e2 * (cad0 + cad1) * e1;
    EXPECT_NE(el(w.L, 0, 0), 1e-4);
    EXPECT_NEAR(el(w.L, 0, 0), 1e-4 + move, 1e-18);
    EXPECT_NEAR(el(w.L, 0, 1), 1e-4 + move, 1e-18);
    w.finish();
}

// Has no fixture, so it saves and restores tovu itself; with only EXPECT checks, a failure does
// not skip the restore or the m_free calls.
TEST(ObserverBuild, StepRebuildsAAndBFromTheMovedBulkVoltage)
{
    const settings saved = tovu;
    tovu.charge_scale = 0.3125;
    tovu.sleep_error = 0.007;
    observer_detail::fixed_work w;
    battery_model m(0.0, rc0, re0, cc0, cb0, 40.0);
    w.start(state_pair(3.7, 3.7));
    observer_detail::observer_step(w, m, example_sample(0), 1e-6, 0.0, ignore_step);
    // Done by hand between the steps, as the recording callback does in a run. The model is left
    // alone after the second step, so state_matrix and input_matrix below see the voltage that
    // step used.
    m.set_bulk_voltage(el(w.x, 0, 0));
    observer_detail::observer_step(w, m, example_sample(0), 1e-6, 0.0, ignore_step);
    MAT* a = state_matrix(m);
    MAT* b = input_matrix(m);
    EXPECT_EQ(stream_fixture::bits(w.A.me[0][0]), stream_fixture::bits(a->me[0][0]));
    EXPECT_EQ(stream_fixture::bits(w.B.me[0][0]), stream_fixture::bits(b->me[0][0]));
    // Still at the initial bulk voltage, so its A shows what a matrix built once and kept would
    // hold. Only the bulk row is expected to differ, since the surface row does not depend on cb.
    battery_model full(0.0, rc0, re0, cc0, cb0, 40.0);
    MAT* a_full = state_matrix(full);
    EXPECT_NE(w.A.me[0][0], a_full->me[0][0]);
    EXPECT_EQ(w.A.me[1][0], a_full->me[1][0]);
    m_free(a);
    m_free(b);
    m_free(a_full);
    w.finish();
    tovu = saved;
}

}  // namespace
