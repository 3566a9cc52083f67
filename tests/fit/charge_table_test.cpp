// The charge table fit's parts: where a log's charge is known (full
// charges), the coulomb count from there, and the least-squares table.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fit/charge_table.h"
#include "frame/settings.h"
#include "model/sample.h"

namespace {

constexpr double CHARGE_SCALE = 0.3125;

class ChargeTableFit : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = tovu;
        tovu.charge_scale = CHARGE_SCALE;
    }
    void TearDown() override { tovu = saved_; }
    settings saved_;
};

// One sample every `step_ms` per (volts, net current) point: a negative
// current is a charge current as the sensor reports it (divided by
// charge_scale), a positive one a discharge current.
std::vector<sample> samples_of(const std::vector<std::pair<double, double>>& points,
                               uint64_t step_ms = 10000)
{
    std::vector<sample> out;
    uint64_t t = 1000;
    for (const auto& p : points) {
        const double charge = p.second < 0.0 ? -p.second / CHARGE_SCALE : 0.0;
        const double discharge = p.second > 0.0 ? p.second : 0.0;
        out.emplace_back(p.first, charge, discharge, t, 0);
        t += step_ms;
    }
    return out;
}

// A charge of a 3000 mAh cell (1 C = 3 A): constant current up to 4.2 V,
// then constant voltage while the current falls from 1.5 A to `end_a`, then
// `after` points at `after_a` (0: resting on the charger).
std::vector<std::pair<double, double>> charge_points(double top_v, double end_a, double after_a)
{
    std::vector<std::pair<double, double>> p;
    for (int i = 0; i < 20; ++i)
        p.push_back({3.8 + (top_v - 3.8) * i / 20.0, -1.5});
    for (int i = 0; i <= 10; ++i)
        p.push_back({top_v, -(1.5 + (end_a - 1.5) * i / 10.0)});
    for (int i = 0; i < 5; ++i)
        p.push_back({top_v - 0.01, after_a});
    return p;
}

std::vector<int> anchor_indices(const std::vector<sample>& s)
{
    std::vector<int> out;
    for (const charge_anchor& a : find_full_charges(s.data(), static_cast<int>(s.size()), 3000.0, 0.007)) {
        EXPECT_EQ(a.percent, 100.0);
        out.push_back(a.index);
    }
    return out;
}

TEST_F(ChargeTableFit, FullChargeEndsWhereTheTaperedChargeStops)
{
    // Tapered to 0.15 A (0.05 C), then the charger only carries the load.
    EXPECT_EQ(anchor_indices(samples_of(charge_points(4.2, 0.15, 0.0))), std::vector<int>{31});
    // Unplugged at the end instead: the phone draws from the cell again.
    EXPECT_EQ(anchor_indices(samples_of(charge_points(4.2, 0.15, 0.4))), std::vector<int>{31});
}

TEST_F(ChargeTableFit, ChargesThatAreNotFullGiveNoAnchor)
{
    // Unplugged while the current is still high (above 0.1 C).
    EXPECT_TRUE(anchor_indices(samples_of(charge_points(4.2, 0.5, 0.3))).empty());
    // No charging at all.
    EXPECT_TRUE(anchor_indices(samples_of({{4.0, 0.3}, {3.99, 0.3}, {3.98, 0.01}})).empty());
    // A tapered stop well below the top of the log's range (a hold at 80 %)
    // is not full; the charge to 4.2 V after it is.
    std::vector<std::pair<double, double>> hold = charge_points(4.0, 0.15, 0.0);
    std::vector<std::pair<double, double>> full = charge_points(4.2, 0.15, 0.0);
    hold.insert(hold.end(), full.begin(), full.end());
    EXPECT_EQ(anchor_indices(samples_of(hold)), std::vector<int>{36 + 31});
    // The first sample has no sample before it to end a charge.
    EXPECT_TRUE(anchor_indices(samples_of({{4.2, 0.0}})).empty());
    EXPECT_TRUE(find_full_charges(nullptr, 0, 3000.0, 0.007).empty());
}

TEST_F(ChargeTableFit, CountingFollowsCurrentAndTimeFromTheNearestAnchor)
{
    // 1000 mAh = 3600 C; 1.8 A for 10 s moves 0.5 % of it.
    std::vector<std::pair<double, double>> points(21, {3.9, 1.8});
    std::vector<sample> s = samples_of(points);
    std::vector<double> p = count_charge(s.data(), 21, 1000.0, 0.0, {{0, 80.0}});
    ASSERT_EQ(p.size(), 21u);
    for (int k = 0; k < 21; ++k)
        EXPECT_NEAR(p[k], 80.0 - 0.5 * k, 1e-9) << k;

    // Two anchors: each sample counts from the one nearest in time, also
    // backwards (before an anchor the charge was higher).
    p = count_charge(s.data(), 21, 1000.0, 0.0, {{5, 90.0}, {15, 50.0}});
    EXPECT_NEAR(p[0], 92.5, 1e-9);
    EXPECT_NEAR(p[10], 87.5, 1e-9);  // equally near both: the first wins
    EXPECT_NEAR(p[11], 52.0, 1e-9);
    EXPECT_NEAR(p[20], 47.5, 1e-9);
}

TEST_F(ChargeTableFit, CountingUsesTheGivenSleepErrorAndBreaksWhereTimeDoesNotRise)
{
    std::vector<sample> s;
    s.emplace_back(3.9, 0.0, 0.0205, 0, 1);       // asleep: 0.0205 - 0.0025 A
    s.emplace_back(3.9, 0.0, 1.8, 100000, 0);     // 100 s later
    s.emplace_back(3.9, 0.0, 1.8, 50000, 0);      // a timestamp that went back
    s.emplace_back(3.9, 0.0, 1.8, 60000, 0);
    std::vector<double> p = count_charge(s.data(), 4, 1000.0, 0.0025, {{0, 50.0}});
    EXPECT_NEAR(p[1], 50.0 - 0.018 * 100.0 / 36.0, 1e-9);
    // After the break the anchor before it no longer holds: nothing is known.
    EXPECT_TRUE(std::isnan(p[2]));
    EXPECT_TRUE(std::isnan(p[3]));
    // An anchor after the break counts its own segment, and only that.
    p = count_charge(s.data(), 4, 1000.0, 0.0025, {{3, 40.0}});
    EXPECT_TRUE(std::isnan(p[0]));
    EXPECT_TRUE(std::isnan(p[1]));
    EXPECT_NEAR(p[2], 40.5, 1e-9);
    EXPECT_NEAR(p[3], 40.0, 1e-12);

    // Without an anchor nothing is known.
    p = count_charge(s.data(), 4, 1000.0, 0.0025, {});
    for (double v : p)
        EXPECT_TRUE(std::isnan(v));
}

TEST_F(ChargeTableFit, TimeThatStandsGoesBackOrSkipsHalfAnHourBreaksTheCount)
{
    struct step_case {
        uint64_t second_ms;  // the second sample's timestamp; the first is at 1000
        bool breaks;
    };
    const step_case cases[] = {
        {11000, false},             // 10 s
        {1000 + 1800000, false},    // 30 min: a long sleep interval, still counted
        {1000 + 1800001, true},     // more: the phone or the service was off
        {1000, true},               // time stood still
        {999, true},                // time went back
    };
    for (const step_case& c : cases) {
        std::vector<sample> s;
        s.emplace_back(3.9, 0.0, 1.8, 1000, 0);
        s.emplace_back(3.9, 0.0, 1.8, c.second_ms, 0);
        s.emplace_back(3.9, 0.0, 1.8, c.second_ms + 10000, 0);
        EXPECT_EQ(count_segments(s.data(), 3), (std::vector<int>{0, c.breaks ? 1 : 0, c.breaks ? 1 : 0}))
            << c.second_ms;
        const std::vector<double> p = count_charge(s.data(), 3, 1000.0, 0.0, {{0, 60.0}});
        EXPECT_EQ(std::isnan(p[1]), c.breaks) << c.second_ms;
        if (!c.breaks) {
            EXPECT_NEAR(p[2] - p[1], -0.5, 1e-9) << c.second_ms;
        }
    }
    EXPECT_TRUE(count_segments(nullptr, 0).empty());
}

// The fixed table's volts at charge s (%): a cell whose rest curve it is.
double table_volts(double s)
{
    int j = 0;
    while (j < 7 && s > percentages[j + 1])
        ++j;
    const double t = (s - percentages[j]) / (percentages[j + 1] - percentages[j]);
    return voltages[j] + (voltages[j + 1] - voltages[j]) * t;
}

// A 1000 mAh cell drained at `amps` every 10 s from `from` % down to `to` %,
// its voltage the rest curve less 0.1 V.
std::vector<sample> rundown(double from, double to, double amps = 1.0)
{
    std::vector<sample> out;
    const double percent_per_row = amps * 10.0 / 36.0;
    uint64_t t = 0;
    for (double s = from; s >= to - 1e-9; s -= percent_per_row, t += 10000)
        out.emplace_back(table_volts(s) - 0.1, 0.0, amps, t, 0);
    return out;
}

TEST_F(ChargeTableFit, RunDownToTheCutOffAnchorsZeroAndGivesTheCapacity)
{
    // Down to empty: the knee is there, whatever capacity roughly given.
    std::vector<sample> empty = rundown(80.0, 0.0);
    const int n = static_cast<int>(empty.size());
    EXPECT_TRUE(ends_at_cutoff(empty.data(), n, 1000.0, 0.0));
    EXPECT_TRUE(ends_at_cutoff(empty.data(), n, 800.0, 0.0));
    EXPECT_TRUE(ends_at_cutoff(empty.data(), n, 1200.0, 0.0));
    double mah = 0.0, span = 0.0;
    ASSERT_TRUE(capacity_from_cutoff(empty.data(), n, {{0, 80.0}}, 0.0, &mah, &span));
    EXPECT_EQ(span, 80.0);
    EXPECT_NEAR(mah / (span / 100.0), 1000.0, 1000.0 * 0.01);

    // Logs that end elsewhere are no cut-off.
    std::vector<sample> half = rundown(80.0, 30.0);
    EXPECT_FALSE(ends_at_cutoff(half.data(), static_cast<int>(half.size()), 1000.0, 0.0));
    std::vector<sample> plugged = empty;  // the charger came at the end
    plugged.back() = sample(plugged.back().voltage(), 2.0, 0.0, plugged.back().timestamp(), 0);
    EXPECT_FALSE(ends_at_cutoff(plugged.data(), n, 1000.0, 0.0));
    std::vector<sample> dipped = empty;  // a lower voltage earlier on
    dipped[10] = sample(2.9, 0.0, 1.0, dipped[10].timestamp(), 0);
    EXPECT_FALSE(ends_at_cutoff(dipped.data(), n, 1000.0, 0.0));
    std::vector<sample> broken = empty;  // the end lies past a break
    for (int k = n - 3; k < n; ++k)
        broken[k] = sample(broken[k].voltage(), 0.0, 1.0, broken[k].timestamp() + 3600000, 0);
    EXPECT_FALSE(ends_at_cutoff(broken.data(), n, 1000.0, 0.0));
    EXPECT_FALSE(ends_at_cutoff(nullptr, 0, 1000.0, 0.0));

    // The capacity needs an anchor of 20 % or more before the end, within
    // the end's segment; the latest one serves.
    mah = span = -1.0;
    EXPECT_FALSE(capacity_from_cutoff(empty.data(), n, {}, 0.0, &mah, &span));
    EXPECT_FALSE(capacity_from_cutoff(empty.data(), n, {{n - 40, 10.0}}, 0.0, &mah, &span));
    EXPECT_FALSE(capacity_from_cutoff(broken.data(), n, {{0, 80.0}}, 0.0, &mah, &span));
    EXPECT_EQ(mah, -1.0);
    EXPECT_EQ(span, -1.0);
    const int at_50 = static_cast<int>((80.0 - 50.0) / (10.0 / 36.0) + 0.5);
    ASSERT_TRUE(capacity_from_cutoff(empty.data(), n, {{0, 80.0}, {at_50, 50.0}}, 0.0, &mah, &span));
    EXPECT_EQ(span, 50.0);
    EXPECT_NEAR(mah, 500.0, 5.0);
}

// Pairs from an exact table: the bulk voltage that the table maps to each
// charge from `from` to `to` percent.
void exact_pairs(const double* table, double from, double to, std::vector<double>* charge,
                 std::vector<double>* bulk)
{
    for (double s = from; s <= to + 1e-9; s += 0.05) {
        int j = 0;
        while (j < 7 && s > percentages[j + 1])
            ++j;
        const double t = (s - percentages[j]) / (percentages[j + 1] - percentages[j]);
        charge->push_back(s);
        bulk->push_back(table[j] + (table[j + 1] - table[j]) * t);
    }
}

void expect_ascending(const charge_table_fit& f)
{
    for (int j = 1; j < TOVU_CHARGE_ROWS; ++j)
        EXPECT_GT(f.voltages[j], f.voltages[j - 1]) << j;
}

const double HV_TABLE[TOVU_CHARGE_ROWS] = {3.3, 3.62, 3.68, 3.76, 3.85, 4.08, 4.14, 4.22, 4.38};

TEST_F(ChargeTableFit, ExactDataOverTheWholeRangeGivesItsTableBack)
{
    std::vector<double> charge, bulk;
    exact_pairs(HV_TABLE, 0.0, 100.0, &charge, &bulk);
    charge_table_fit f;
    ASSERT_TRUE(solve_charge_table(charge, bulk, &f));
    for (int j = 0; j < TOVU_CHARGE_ROWS; ++j) {
        EXPECT_NEAR(f.voltages[j], HV_TABLE[j], 1e-9) << j;
        EXPECT_EQ(f.source[j], row_source::data) << j;
    }
}

TEST_F(ChargeTableFit, RowsBeyondTheDataFollowTheFixedTableScaled)
{
    // Charges from 60 % up: rows 52.5 % and above have data.
    std::vector<double> charge, bulk;
    exact_pairs(HV_TABLE, 60.0, 100.0, &charge, &bulk);
    // Pairs outside 0..100 % and non-finite voltages are left out.
    charge.push_back(130.0);
    bulk.push_back(9.0);
    charge.push_back(-5.0);
    bulk.push_back(0.0);
    charge.push_back(70.0);
    bulk.push_back(std::nan(""));
    charge_table_fit f;
    ASSERT_TRUE(solve_charge_table(charge, bulk, &f));
    for (int j = 4; j < TOVU_CHARGE_ROWS; ++j) {
        EXPECT_NEAR(f.voltages[j], HV_TABLE[j], 1e-9) << j;
        EXPECT_EQ(f.source[j], row_source::data) << j;
    }
    const double scale = (HV_TABLE[8] - HV_TABLE[4]) / (voltages[8] - voltages[4]);
    for (int j = 3; j >= 0; --j) {
        EXPECT_EQ(f.source[j], row_source::extrapolated) << j;
        EXPECT_NEAR(f.voltages[j], f.voltages[j + 1] - (voltages[j + 1] - voltages[j]) * scale, 1e-12);
    }
    expect_ascending(f);
}

TEST_F(ChargeTableFit, RowThatWouldNotAscendIsInterpolated)
{
    // The data fall between 80 % and 85 %: no ascending table fits them, so
    // the 85 % row, less covered than its neighbour, gives way.
    double bent[TOVU_CHARGE_ROWS];
    for (int j = 0; j < TOVU_CHARGE_ROWS; ++j)
        bent[j] = HV_TABLE[j];
    bent[6] = 4.05;
    std::vector<double> charge, bulk;
    exact_pairs(bent, 0.0, 100.0, &charge, &bulk);
    charge_table_fit f;
    ASSERT_TRUE(solve_charge_table(charge, bulk, &f));
    EXPECT_EQ(f.source[6], row_source::interpolated);
    for (int j : {0, 1, 2, 3, 4, 5, 7, 8})
        EXPECT_EQ(f.source[j], row_source::data) << j;
    EXPECT_NEAR(f.voltages[6], f.voltages[5] + (f.voltages[7] - f.voltages[5]) * (5.0 / 10.5), 1e-12);
    expect_ascending(f);
}

TEST_F(ChargeTableFit, TooLittleOfTheRangeFitsNothing)
{
    charge_table_fit f;
    // No pairs; pairs outside 0..100 only; all at one row's percentage
    // (one row); all at one charge between two rows (two rows, one point).
    EXPECT_FALSE(solve_charge_table({}, {}, &f));
    EXPECT_FALSE(solve_charge_table({101.0, -1.0}, {4.0, 3.0}, &f));
    EXPECT_FALSE(solve_charge_table(std::vector<double>(50, 52.5), std::vector<double>(50, 3.8), &f));
    EXPECT_FALSE(solve_charge_table(std::vector<double>(50, 50.0), std::vector<double>(50, 3.8), &f));
    // Charges from 10 to 12 % touch the 25 % row's hat but lie nearer to
    // the 10 % row: that is one row, whatever the voltages.
    std::vector<double> charge, bulk;
    exact_pairs(HV_TABLE, 10.0, 12.0, &charge, &bulk);
    EXPECT_FALSE(solve_charge_table(charge, bulk, &f));
    // From 10 to 18 % the 25 % row has data nearer to it: two rows.
    charge.clear();
    bulk.clear();
    exact_pairs(HV_TABLE, 10.0, 18.0, &charge, &bulk);
    ASSERT_TRUE(solve_charge_table(charge, bulk, &f));
    EXPECT_EQ(f.source[2], row_source::data);
    EXPECT_EQ(f.source[3], row_source::data);
    EXPECT_EQ(f.source[4], row_source::extrapolated);
}

}  // namespace
