// The fixed-size observer against the library one: identical bits for every
// state handed to the step function and for the cost, over bundled logs,
// random streams and hostile values. The per-step allocating run is checked
// along with them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "logs/sample_log.h"
#include "model/observer.h"
#include "stream_fixture.h"

namespace {

using stream_fixture::bits;
using stream_fixture::read_log;
using stream_fixture::nan_with;
using stream_fixture::run_result;

// A row in the model tables below that swaps one of these for another value differs from the
// default model only in that parameter.
constexpr double rc0 = 0.028796, re0 = 0.130299, cc0 = 2.06402, cb0 = 64.21946;
const double inf = std::numeric_limits<double>::infinity();

struct model_params {
    // All six are doubles filled by position, in the order run_with hands them to the
    // battery_model constructor, so two exchanged values in a table row would still compile.
    double r_series, rc, re, cc, cb, cb_slope;
};

// A run's outcome under one observer, with what it printed.
struct outcome {
    run_result r;
    std::string printed;
};

outcome run_with(observer_function run, const std::vector<sample>& samples, const model_params& p,
                 state_pair initial, double rate, bool move_bulk, bool capture)
{
    // Each call makes its own model, so a bulk voltage moved during one observer's run cannot
    // carry over into the next observer's.
    battery_model m(p.r_series, p.rc, p.re, p.cc, p.cb, p.cb_slope);
    outcome o;
    // GoogleTest allows one stdout capture at a time, so the capture opened here is closed below
    // before another run can begin.
    if (capture)
        testing::internal::CaptureStdout();
    o.r = stream_fixture::run(run, samples, &m, initial, rate, move_bulk);
    if (capture) {
        // Text still held in the stdio buffer has to reach the captured stream before it is read
        // back.
        std::fflush(stdout);
        o.printed = testing::internal::GetCapturedStdout();
    }
    return o;
}

// Runs all three observers on one case and demands the same bits.
void expect_identical(const std::vector<sample>& samples, const model_params& p, state_pair initial,
                      double rate, bool move_bulk, const std::string& what, bool capture = false)
{
    // The library observer runs once and its outcome serves both comparisons. Settings in tovu
    // must therefore be in place before the call and stay put until it returns.
    const outcome ref = run_with(observer_run, samples, p, initial, rate, move_bulk, capture);
    const struct {
        const char* name;
        observer_function run;
    } others[] = {{"fast", observer_run_fast}, {"allocating", observer_run_allocating}};
    for (const auto& other : others) {
        const outcome o = run_with(other.run, samples, p, initial, rate, move_bulk, capture);
        SCOPED_TRACE(what + ", " + other.name);
        // Both lengths are tied to the sample count first, so the loop can index either run. A
        // failed ASSERT leaves this function only: the remaining observer is skipped, but the
        // calling test goes on to its next case.
        ASSERT_EQ(o.r.steps.size(), samples.size());
        ASSERT_EQ(ref.r.steps.size(), samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            // Comparing doubles with == would reject two identical NaN and accept -0.0 for +0.0;
            // comparing bits does neither.
            ASSERT_EQ(bits(o.r.steps[i].bulk), bits(ref.r.steps[i].bulk))
                << "bulk at sample " << i << ": " << o.r.steps[i].bulk << " vs " << ref.r.steps[i].bulk;
            ASSERT_EQ(bits(o.r.steps[i].surface), bits(ref.r.steps[i].surface))
                << "surface at sample " << i << ": " << o.r.steps[i].surface << " vs "
                << ref.r.steps[i].surface;
        }
        EXPECT_EQ(bits(o.r.cost), bits(ref.r.cost)) << o.r.cost << " vs " << ref.r.cost;
        // Without capture both strings are empty and this holds trivially, so the printed reports
        // are compared only where the caller passes capture = true.
        EXPECT_EQ(o.printed, ref.printed);
    }
}

class ObserverDifferential : public ::testing::Test, protected stream_fixture::observer_settings {};

TEST_F(ObserverDifferential, BundledLogs)
{
    const model_params models[] = {
        {0.0, rc0, re0, cc0, cb0, 0.0},       // the daemon's defaults
        {0.0, 10000.0, 0.1, 1.0, 400.0, 0.0},  // the identification's bulk stage
        {0.0, 10000.0, 0.12, 1.0, 380.0, 3.5},
        {0.0, rc0, re0, cc0, cb0, 2.0},
    };
    for (const char* name : {"tiny.log", "day.log", "fit-a.log", "fit-b.log", "fit-c.log"}) {
        const std::vector<sample> samples = read_log(std::string(TOVU_EXAMPLES_DIR) + "/" + name);
        // This also guards samples[0] below: an empty log ends the test here, before any element
        // is read.
        ASSERT_GT(samples.size(), 10u) << name;
        const state_pair start(samples[0].voltage(), samples[0].voltage());
        for (size_t k = 0; k < sizeof models / sizeof models[0]; ++k) {
            const std::string what = std::string(name) + " model " + std::to_string(k);
            expect_identical(samples, models[k], start, 1e-5, true, what + " fit rate");
            // Model 0 is the one case run with move_bulk false. Five logs, four models and two
            // rates give 40 cases, each run by three observers.
            expect_identical(samples, models[k], start, 1e-6, k != 0, what + " observer rate");
        }
    }
}

TEST_F(ObserverDifferential, RandomStreams)
{
    // The seed is fixed and all draws share one generator, so adding or removing a draw changes
    // every later value and round.
    std::mt19937_64 rng(20260101);
    std::uniform_real_distribution<double> volts(3.0, 4.3), amps(-3.0, 3.0), unit(0.0, 1.0);
    for (int round = 0; round < 40; ++round) {
        std::vector<sample> samples;
        // unit stays below 1, so n runs from 500 to 1999; a draw of 0.5 gives 1250.
        const int n = 500 + static_cast<int>(unit(rng) * 1500);
        for (int i = 0; i < n; ++i)
            samples.push_back(sample(volts(rng), std::abs(amps(rng)), std::abs(amps(rng)),
                                     static_cast<uint64_t>(i), unit(rng) < 0.3));
        // Braced initialisers are evaluated left to right, so the draws follow the field order.
        // Each conditional draws once to choose and again only on its random branch, so the number
        // of draws differs between rounds.
        const model_params p{unit(rng) < 0.3 ? unit(rng) * 0.1 : 0.0,
                             unit(rng) < 0.2 ? 10000.0 : 0.01 + unit(rng) * 0.2,
                             0.01 + unit(rng) * 0.3,
                             0.5 + unit(rng) * 5.0,
                             10.0 + unit(rng) * 500.0,
                             unit(rng) < 0.5 ? 0.0 : unit(rng) * 50.0};
        const double v0 = volts(rng);
        // Half the rounds or so use the fit rate; the others take one from 0 up to 1e-3.
        const double rate = unit(rng) < 0.5 ? 1e-5 : 1e-3 * unit(rng);
        // Set once per round, before the comparison, so that all three observers read the same
        // settings.
        tovu.charge_scale = 0.1 + unit(rng);
        tovu.sleep_error = unit(rng) * 0.05;
        expect_identical(samples, p, state_pair(v0, v0 - 0.05 * unit(rng)), rate, round % 4 != 0,
                         "round " + std::to_string(round));
    }
}


TEST_F(ObserverDifferential, NonFiniteSamplesAndDegenerateModels)
{
    // The NaN differ in sign or payload, so a result that keeps the wrong operand's NaN shows up
    // in the bit comparison.
    const double specials[] = {std::nan(""), -std::nan(""), nan_with(false, 12345), nan_with(true, 777),
                               inf, -inf, 0.0, -0.0, 1e308, -1e308, 5e-324};
    const model_params models[] = {
        {0.0, rc0, re0, cc0, cb0, 0.0},
        {0.0, 0.0, 0.0, cc0, cb0, 0.0},      // C and D NaN
        {0.0, 0.0, re0, cc0, cb0, 0.0},      // one branch shorted
        {0.0, rc0, re0, 0.0, 0.0, 0.0},      // zero capacitances: infinite A, B
        {0.0, rc0, re0, 0.0, cb0, 0.0},
        {0.0, rc0, re0, cc0, 0.0, 0.0},
        {-0.3, -0.01, re0, cc0, cb0, 0.0},   // penalised resistances
        {0.0, -rc0, -re0, cc0, cb0, 1.0},
        {0.0, rc0, -rc0, cc0, cb0, 0.0},     // S = 0
        {0.0, rc0, re0, cc0, cb0, 40.0},     // bulk voltage feeds back
        {0.0, rc0, re0, cc0, -cb0, 5.0},
        {0.0, inf, re0, cc0, cb0, 0.0},
        {0.0, rc0, re0, cc0, inf, 0.0},      // zero entries in A: skipped products matter
        {0.0, rc0, re0, inf, inf, 0.0},
        {0.0, rc0, re0, cc0, cb0, std::nan("")},
    };
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> volts(3.0, 4.3), amps(0.0, 2.0), unit(0.0, 1.0);
    // Both bounds are inclusive, hence the minus one: 11 entries give indices 0 to 10.
    std::uniform_int_distribution<int> pick(0, sizeof specials / sizeof specials[0] - 1);
    tovu.print_nan = 1;  // the reports must agree too
    for (size_t k = 0; k < sizeof models / sizeof models[0]; ++k) {
        for (int round = 0; round < 12; ++round) {
            std::vector<sample> samples;
            for (int i = 0; i < 40; ++i) {
                double v = volts(rng), c = amps(rng), d = amps(rng);
                // Hostile values in any field, from clean starts to dense ones.
                const double density = round / 12.0;
                // Round 0 has density 0 and replaces nothing. Round 6 has density 0.5, which
                // replaces about 15% of voltages and 10% of each current.
                if (unit(rng) < density * 0.3)
                    v = specials[pick(rng)];
                if (unit(rng) < density * 0.2)
                    c = specials[pick(rng)];
                if (unit(rng) < density * 0.2)
                    d = specials[pick(rng)];
                samples.push_back(sample(v, c, d, 0, unit(rng) < 0.5));
            }
            // The last two rounds go beyond the samples: round 10 uses an infinite rate, and round
            // 11 starts both states from one special value.
            const double v0 = round == 11 ? specials[pick(rng)] : volts(rng);
            const double rate = round == 10 ? inf : 1e-5;
            expect_identical(samples, models[k], state_pair(v0, v0), rate, round % 2 == 0,
                             "model " + std::to_string(k) + " round " + std::to_string(round), true);
        }
    }
}

TEST_F(ObserverDifferential, InfiniteStatesMetByZeroWeights)
{
    // rc = 0 gives the bulk voltage a weight of exactly zero: the library
    // skips the product with an infinite bulk state instead of making NaN.
    const std::vector<sample> samples(4, sample(3.9, 0.4, 0.5, 0, 0));
    tovu.print_nan = 1;
    // The third start puts the infinity in the surface state instead, and the fourth checks a NaN
    // bulk state in place of an infinite one.
    for (const state_pair& start : {state_pair(inf, 3.9), state_pair(-inf, 3.9), state_pair(3.9, inf),
                                    state_pair(std::nan(""), 3.9)})
        expect_identical(samples, {0.0, 0.0, re0, cc0, cb0, 0.0}, start, 1e-5, true, "infinite state",
                         true);
}

TEST_F(ObserverDifferential, NonFiniteSettings)
{
    const std::vector<sample> samples = {sample(3.9, 0.4, 0.5, 0, 1), sample(3.8, 0.0, 1.0, 0, 0),
                                         sample(3.85, 0.2, 0.5, 0, 1)};
    const model_params p{0.0, rc0, re0, cc0, cb0, 2.0};
    tovu.print_nan = 1;
    const double values[] = {std::nan(""), nan_with(true, 99), inf, -inf};
    for (double value : values) {
        // One setting is hostile at a time: sleep_error is put back to a finite value before
        // charge_scale is changed, and charge_scale before the rate is. Without those resets a
        // later case would mix two causes.
        tovu.sleep_error = value;
        expect_identical(samples, p, state_pair(3.9, 3.9), 1e-5, true, "sleep_error", true);
        tovu.sleep_error = 0.007;
        tovu.charge_scale = value;
        expect_identical(samples, p, state_pair(3.9, 3.9), 1e-5, true, "charge_scale", true);
        tovu.charge_scale = 0.3125;
        expect_identical(samples, p, state_pair(3.9, 3.9), value, true, "rate", true);
    }
}

}  // namespace
