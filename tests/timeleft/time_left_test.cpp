// The time-left estimator: steady loads against the analytic time, bursts,
// rest, the charger's phases and taper, and inputs it must not believe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "timeleft/time_left.h"

namespace {

constexpr uint64_t START_MS = 1735689600000ULL;
constexpr double STEP_S = 5.0;
constexpr double CAPACITY_AS = 10800.0;        // 3000 mAh
constexpr double PERCENT_PER_AS = 100.0 / CAPACITY_AS;
constexpr double VOLTS = 3.8;

// A battery whose percentage follows the charge drawn exactly, fed to the
// estimator one step at a time.
struct cell {
    time_left_state state;
    uint64_t now_ms = START_MS;
    double percent;
    double full_energy_wh = NAN;
    time_left_result last = {NAN, NAN, NAN, NAN};

    explicit cell(double start_percent, const time_left_params& p = time_left_defaults)
        : percent(start_percent)
    {
        time_left_start(&state, p);
    }

    // The measurement at now (with the percentage reached), then time moves on.
    time_left_result step(double current_a, double noise_percent = 0.0)
    {
        const time_left_input in = {now_ms, percent + noise_percent, current_a, VOLTS,
                                    full_energy_wh};
        last = time_left_step(&state, in);
        now_ms += static_cast<uint64_t>(STEP_S * 1000.0);
        percent -= current_a * STEP_S * PERCENT_PER_AS;
        return last;
    }
    void run(double current_a, double seconds)
    {
        for (double t = 0.0; t < seconds; t += STEP_S)
            step(current_a);
    }
};

// The time a steady current takes to empty `percent`.
double analytic_to_empty(double percent, double current_a)
{
    return percent / (current_a * PERCENT_PER_AS);
}

TEST(TimeLeftDischarge, SteadyLoadGivesTheAnalyticTime)
{
    for (double current : {0.05, 0.5, 2.0}) {
        SCOPED_TRACE(current);
        cell c(90.0);
        c.run(current, 1800.0);
        const double before = c.percent;
        const time_left_result r = c.step(current);
        EXPECT_NEAR(r.to_empty_s, analytic_to_empty(before, current),
                    1e-9 * analytic_to_empty(before, current));
        EXPECT_TRUE(std::isnan(r.to_full_s));
    }
}

TEST(TimeLeftDischarge, UnknownUntilWarmedUpThenKnown)
{
    cell c(80.0);
    double first_known_s = -1.0;
    for (int k = 0; k < 200 && first_known_s < 0.0; ++k) {
        if (std::isfinite(c.step(0.5).to_empty_s))
            first_known_s = k * STEP_S;
    }
    EXPECT_EQ(first_known_s, time_left_defaults.warm_up_s);
}

TEST(TimeLeftDischarge, BurstsCountAtTheirMeanNotAtTheBurstUnderWay)
{
    // A lab cycle: 1 A for 10 minutes, 0.01 A for 30; the window holds six
    // whole periods, so at every phase its mean is the mean load's. The
    // whole run's mean also holds the part of a period under way: off by
    // at most 600 s of 1 A over seven periods, of which the figure takes half.
    // (The mean's figure alone: the replay has its own test.)
    const double mean_a = (1.0 * 600.0 + 0.01 * 1800.0) / 2400.0;
    time_left_params both_means = time_left_defaults;
    both_means.replay_share = 0.0;
    time_left_params window_only = both_means;
    window_only.window_share = 1.0;
    const struct {
        const time_left_params* params;
        double worst_error;
    } cases[] = {{&window_only, 0.01}, {&both_means, 0.06}};
    for (const auto& k : cases) {
        cell c(99.0, *k.params);
        c.full_energy_wh = CAPACITY_AS * VOLTS / 3600.0;
        std::vector<double> tovu_error, rate_only_error;
        for (int period = 0; period < 10; ++period) {
            for (double t = 0.0; t < 2400.0; t += STEP_S) {
                const double before = c.percent;
                const time_left_result r = c.step(t < 600.0 ? 1.0 : 0.01);
                if (period < 7)
                    continue;
                const double truth = analytic_to_empty(before, mean_a);
                tovu_error.push_back(std::fabs(r.to_empty_s - truth) / truth);
                rate_only_error.push_back(std::fabs(r.rate_only_to_empty_s - truth) / truth);
            }
        }
        double worst = 0.0;
        for (double e : tovu_error)
            worst = std::max(worst, e);
        EXPECT_LT(worst, k.worst_error) << k.params->window_share;
        // The gauge's way swings with each burst: far off for most of the time.
        std::sort(rate_only_error.begin(), rate_only_error.end());
        EXPECT_GT(rate_only_error[rate_only_error.size() / 2], 0.5);
    }
}

// The lab cycle's current at `t` seconds from its start.
double lab_cycle_a(double t)
{
    return std::fmod(t, 2400.0) < 600.0 ? 1.0 : 0.01;
}

// The time from a measurement at `t` with `percent` left until the cycle,
// kept up, has drawn it (each step draws its own current, as the cell does).
double cycle_to_empty(double t, double percent)
{
    double left_as = percent / PERCENT_PER_AS;
    for (double s = 0.0;; s += STEP_S) {
        const double step_as = lab_cycle_a(t + s) * STEP_S;
        if (step_as >= left_as)
            return s + left_as / step_as * STEP_S;
        left_as -= step_as;
    }
}

TEST(TimeLeftDischarge, TheReplayedWindowKeepsTheCyclesPhase)
{
    // Six whole periods in the window: its load repeated is the future's,
    // pulse for pulse, where the mean alone is off by the phase.
    time_left_params replay_only = time_left_defaults;
    replay_only.replay_share = 1.0;
    time_left_params mean_only = time_left_defaults;
    mean_only.replay_share = 0.0;
    const struct {
        const time_left_params* params;
        double worst_below, worst_above;  // the worst error lies between
    } cases[] = {{&replay_only, 0.0, 0.002}, {&mean_only, 0.06, 0.2},
                 {&time_left_defaults, 0.03, 0.06}};
    for (const auto& k : cases) {
        cell c(99.0, *k.params);
        double worst = 0.0;
        for (double t = 0.0; t < 9.0 * 2400.0; t += STEP_S) {
            const double before = c.percent;
            const time_left_result r = c.step(lab_cycle_a(t));
            if (t < 7.0 * 2400.0)
                continue;
            const double truth = cycle_to_empty(t, before);
            worst = std::max(worst, std::fabs(r.to_empty_s - truth) / truth);
        }
        EXPECT_GT(worst, k.worst_below) << k.params->replay_share;
        EXPECT_LT(worst, k.worst_above) << k.params->replay_share;
    }
}

TEST(TimeLeftDischarge, ALoadThatChangesCountsHalfAtTheWindowsMeanHalfAtTheWholeRuns)
{
    // An hour at 1 A, then 0.25 A for longer than the window: the window
    // holds only the new load, the whole run both (the mean's figure alone).
    time_left_params means = time_left_defaults;
    means.replay_share = 0.0;
    cell c(95.0, means);
    c.run(1.0, 3600.0);
    c.run(0.25, time_left_defaults.window_s + 1200.0);
    const double span_s = 3600.0 + time_left_defaults.window_s + 1200.0;
    const double whole_a = (1.0 * 3600.0 + 0.25 * (span_s - 3600.0)) / span_s;
    const double recent_a = 0.5 * 0.25 + 0.5 * whole_a;
    const double truth = analytic_to_empty(c.percent, recent_a);
    EXPECT_NEAR(c.step(0.25).to_empty_s, truth, 1e-3 * truth);
}

TEST(TimeLeftDischarge, NoiseOnThePercentageAndTheCurrentStaysNear)
{
    cell c(90.0);
    unsigned seed = 12345;
    auto noise = [&seed](double amplitude) {
        seed = seed * 1103515245u + 12345u;
        return amplitude * ((static_cast<double>((seed >> 8) & 0xffff) / 65535.0) * 2.0 - 1.0);
    };
    for (int k = 0; k < 2000; ++k) {
        c.step(0.5 + noise(0.2), noise(0.3));
    }
    const double truth = analytic_to_empty(c.percent, 0.5);
    EXPECT_NEAR(c.step(0.5).to_empty_s, truth, 0.05 * truth);
}

TEST(TimeLeftDischarge, AtEmptyItIsZeroAndAHeldFullStartsTheCountWhereItMoves)
{
    cell empty(0.0);
    empty.run(0.5, 600.0);
    empty.percent = 0.0;
    EXPECT_EQ(empty.step(0.5).to_empty_s, 0.0);

    // A cell above the table's top reads 100 % for its first hour of use:
    // that hour says nothing of the capacity.
    cell held(100.0);
    for (double t = 0.0; t < 3600.0; t += STEP_S) {
        held.step(0.5);
        held.percent = 100.0;
    }
    held.run(0.5, 1800.0);
    const double truth = analytic_to_empty(held.percent, 0.5);
    EXPECT_NEAR(held.step(0.5).to_empty_s, truth, 1e-9 * truth);
}

TEST(TimeLeftRest, NoCurrentOrALongRestIsUnknown)
{
    cell idle(60.0);
    idle.run(0.0, 3600.0);
    EXPECT_TRUE(std::isnan(idle.last.to_empty_s));
    EXPECT_TRUE(std::isnan(idle.last.to_full_s));

    cell rested(60.0);
    rested.run(0.5, 1800.0);
    ASSERT_TRUE(std::isfinite(rested.last.to_empty_s));
    rested.run(0.0, time_left_defaults.window_s + 600.0);
    EXPECT_TRUE(std::isnan(rested.last.to_empty_s));
    // Still discharging: an idle phone is not on a charger.
    EXPECT_TRUE(std::isnan(rested.last.to_full_s));
}

TEST(TimeLeftRest, InputsItCannotBelieveLeaveItAsItWas)
{
    cell a(70.0), b(70.0);
    a.run(0.5, 1200.0);
    b.run(0.5, 1200.0);
    // b meets a NaN current, an infinite voltage, a NaN percentage and a
    // stamp of 0: none carries time or charge, so it goes on exactly as a.
    const uint64_t at = b.now_ms;
    const time_left_input unbelievable[] = {{at, b.percent, NAN, VOLTS, NAN},
                                            {at, b.percent, 0.5, INFINITY, NAN},
                                            {at, NAN, 0.5, VOLTS, NAN},
                                            {0, b.percent, 9.0, VOLTS, NAN}};
    for (const time_left_input& in : unbelievable) {
        const time_left_result r = time_left_step(&b.state, in);
        if (in.timestamp_ms != 0) {
            EXPECT_TRUE(std::isnan(r.to_empty_s));
        }
    }
    for (int k = 0; k < 100; ++k)
        EXPECT_EQ(b.step(0.5).to_empty_s, a.step(0.5).to_empty_s);
}

// A charger: the percentage rises at a constant current up to the taper
// start, which the figure adds at its full length.
TEST(TimeLeftCharge, ConstantCurrentPhaseThenTheWholeTaper)
{
    const time_left_params& p = time_left_defaults;
    cell c(20.0);
    c.run(-1.5, 1800.0);
    const double before = c.percent;
    const time_left_result r = c.step(-1.5);
    const double rate = 1.5 * PERCENT_PER_AS;
    const double tau = (100.0 - p.taper_start_percent) / (rate * (1.0 - p.taper_end_fraction));
    const double truth =
        (p.taper_start_percent - before) / rate + tau * std::log(1.0 / p.taper_end_fraction);
    EXPECT_NEAR(r.to_full_s, truth, 1e-9 * truth);
    EXPECT_TRUE(std::isnan(r.to_empty_s));
    // Longer than the same charge at a constant current all the way.
    EXPECT_GT(r.to_full_s, (100.0 - before) / rate * 1.5);
}

TEST(TimeLeftCharge, InTheTaperTheFigureIsTheDecaysRest)
{
    // The taper as it is assumed: from the constant current i0 the current
    // decays as exp(-t / tau) and the charge ends at f of it, at 100 %.
    const time_left_params& p = time_left_defaults;
    const double i0 = 1.5;
    const double f = p.taper_end_fraction;
    const double tau = (100.0 - p.taper_start_percent) / (PERCENT_PER_AS * i0 * (1.0 - f));
    const double length = tau * std::log(1.0 / f);
    for (double t : {0.0, 0.2 * length, 0.5 * length, 0.9 * length, length}) {
        SCOPED_TRACE(t);
        const double current = i0 * std::exp(-t / tau);
        const double percent =
            p.taper_start_percent + PERCENT_PER_AS * i0 * tau * (1.0 - std::exp(-t / tau));
        // The window's mean does not enter once the taper is under way.
        EXPECT_NEAR(time_left_to_full(p, percent, PERCENT_PER_AS, current, i0, 0.3 * i0),
                    length - t, 1e-6 * length);
    }
    EXPECT_EQ(time_left_to_full(p, 100.0, NAN, NAN, NAN, NAN), 0.0);
    for (double bad : {0.0, -1.0, static_cast<double>(NAN)}) {
        EXPECT_TRUE(std::isnan(time_left_to_full(p, 50.0, bad, 1.0, 1.0, 1.0)));
        EXPECT_TRUE(std::isnan(time_left_to_full(p, 50.0, PERCENT_PER_AS, bad, 1.0, 1.0)));
        EXPECT_TRUE(std::isnan(time_left_to_full(p, 50.0, PERCENT_PER_AS, 1.0, bad, 1.0)));
    }

    // The same charge step by step: the figure follows the time that
    // really remains through both phases.
    cell c(20.0);
    double elapsed = 0.0, taper_from = -1.0;
    std::vector<std::pair<double, double>> seen;  // (elapsed, figure)
    while (c.percent < 100.0 && elapsed < 40000.0) {
        double current = i0;
        if (c.percent >= p.taper_start_percent) {
            if (taper_from < 0.0)
                taper_from = elapsed;
            current = i0 * std::exp(-(elapsed - taper_from) / tau);
        }
        seen.emplace_back(elapsed, c.step(-current).to_full_s);
        elapsed += STEP_S;
    }
    ASSERT_GE(c.percent, 100.0);
    int checked = 0;
    for (const auto& [at, figure] : seen) {
        const double truth = elapsed - at;
        if (at < 1800.0)
            continue;
        ++checked;
        EXPECT_NEAR(figure, truth, 0.02 * truth + 2.0 * STEP_S) << at;
    }
    EXPECT_GT(checked, 500);
}

TEST(TimeLeftCharge, PluggingInAndOutStartsEachDirectionAfresh)
{
    cell c(50.0);
    c.run(0.5, 3600.0);
    ASSERT_TRUE(std::isfinite(c.last.to_empty_s));
    // Within a minute of the charger the discharge figure is gone, and no
    // figure comes before the warm-up of the charge.
    double charging_s = 0.0;
    bool empty_gone = false, full_early = false;
    for (; charging_s < time_left_defaults.warm_up_s + 60.0; charging_s += STEP_S) {
        c.step(-1.0);
        if (std::isnan(c.last.to_empty_s) && charging_s <= 60.0)
            empty_gone = true;
        if (std::isfinite(c.last.to_full_s) && charging_s < time_left_defaults.warm_up_s)
            full_early = true;
    }
    EXPECT_TRUE(empty_gone);
    EXPECT_FALSE(full_early);
    EXPECT_TRUE(std::isfinite(c.last.to_full_s));
    // Unplugged: the charge's averages say nothing about the discharge.
    c.run(0.25, 1800.0);
    const double truth = analytic_to_empty(c.percent, 0.25);
    EXPECT_NEAR(c.step(0.25).to_empty_s, truth, 1e-9 * truth);
}

TEST(TimeLeftRateOnly, EnergyOverThePowerOfTheLastMinutesAndNoneWithoutAFullEnergy)
{
    cell c(80.0);
    c.full_energy_wh = 11.4;
    c.run(0.5, 1800.0);
    const double before = c.percent;
    const time_left_result r = c.step(0.5);
    const double truth = before / 100.0 * 11.4 * 3600.0 / (0.5 * VOLTS);
    EXPECT_NEAR(r.rate_only_to_empty_s, truth, 1e-9 * truth);

    // A step in the load: the power follows it exponentially, a share
    // dt / (tau + dt) each step, and has come most of the way in tau.
    const double tau_s = time_left_defaults.power_smoothing_s;
    c.run(1.0, tau_s - STEP_S);
    const double at = c.percent;
    const double steps = tau_s / STEP_S;
    const double kept = std::pow(1.0 - STEP_S / (tau_s + STEP_S), steps);
    const double power_w = VOLTS * (1.0 + (0.5 - 1.0) * kept);
    const double stepped = at / 100.0 * 11.4 * 3600.0 / power_w;
    EXPECT_NEAR(c.step(1.0).rate_only_to_empty_s, stepped, 1e-9 * stepped);

    cell none(80.0);
    none.run(0.5, 1800.0);
    EXPECT_TRUE(std::isnan(none.last.rate_only_to_empty_s));
    EXPECT_TRUE(std::isfinite(none.last.to_empty_s));
}

}  // namespace
