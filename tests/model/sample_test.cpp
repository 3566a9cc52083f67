/*
 * Pins down how a voltage becomes a charge percentage, by linear interpolation in a nine-row
 * table, and how a sample's currents combine into one net current. Both read the global tovu at
 * the time of the call, so the fixtures that change it save it in SetUp and restore it in
 * TearDown. The tests of the fixed table have no such fixture and need charge_table_set to be 0
 * when they start.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "frame/settings.h"
#include "model/sample.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();

struct percent_case {
    double volts;
    double percent;
};

// The comparisons are exact: at a breakpoint the fraction within the segment is x / x = 1, so no
// rounding should show.
class VoltageToPercentExact : public ::testing::TestWithParam<percent_case> {};

// The case's name: its voltage, "." as p and "-" as m ("3p186V", "minfV").
std::string volts_name(const ::testing::TestParamInfo<percent_case>& info)
{
    // gtest accepts only letters, digits and underscores here and rejects duplicates. %g keeps six
    // significant digits, so voltages that differ only beyond those would clash.
    char text[32];
    std::snprintf(text, sizeof text, "%g", info.param.volts);
    std::string name;
    for (const char c : std::string(text))
        name += c == '.' ? 'p' : c == '-' ? 'm' : c;
    return name + "V";
}

TEST_P(VoltageToPercentExact, GivesTheTableValue)
{
    EXPECT_EQ(voltage_to_percent(GetParam().volts), GetParam().percent);
}

INSTANTIATE_TEST_SUITE_P(
    BoundsAndBreakpoints, VoltageToPercentExact,
    ::testing::Values(percent_case{3.186, 0.0}, percent_case{3.0, 0.0}, percent_case{-inf, 0.0},
                      percent_case{4.171, 100.0}, percent_case{4.5, 100.0},
                      percent_case{inf, 100.0},
                      // An interior breakpoint falls in the segment below it.
                      percent_case{3.619, 5.0}, percent_case{3.831, 52.5},
                      percent_case{4.087, 90.5}),
    volts_name);

// By these formulas 4.0 V gives about 79.2 and 3.9 V about 63.4.
TEST(VoltageToPercent, InteriorVoltagesInterpolateInTheirSegment)
{
    // 4.0 lies between rows 4 and 5 (3.831 V, 4.005 V).
    EXPECT_DOUBLE_EQ(voltage_to_percent(4.0), 27.5 * ((4.0 - 3.831) / (4.005 - 3.831)) + 52.5);
    // 3.9 also passes the tests of rows 1 to 3: the last passing row decides.
    EXPECT_DOUBLE_EQ(voltage_to_percent(3.9), 27.5 * ((3.9 - 3.831) / (4.005 - 3.831)) + 52.5);
    // Just inside the two ends, so the result must be interpolated and not snapped to 0 or 100;
    // 3.2 V gives about 0.16.
    const double low = voltage_to_percent(3.2);
    EXPECT_GT(low, 0.0);
    EXPECT_LT(low, 5.0);
    const double high = voltage_to_percent(4.17);
    EXPECT_GT(high, 90.5);
    EXPECT_LT(high, 100.0);
}

// NaN fails every ordered comparison, so neither bound may claim it and return 0 or 100.
TEST(VoltageToPercent, NanGivesNan) { EXPECT_TRUE(std::isnan(voltage_to_percent(std::nan("")))); }

// Strict ascent matters because interpolation divides by the width of a segment, which two equal
// voltages would make zero.
TEST(VoltageToPercent, TableIsAscendingWithNineRows)
{
    ASSERT_EQ(nelem, 9);
    for (int i = 1; i < nelem; ++i) {
        EXPECT_LT(voltages[i - 1], voltages[i]);
        EXPECT_LT(percentages[i - 1], percentages[i]);
    }
}

// A table in force replaces the fixed voltages; the percentages stay.
class TableInForce : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = tovu;
        // Reaches beyond the fixed table at both ends, so 3.186 V and 4.171 V, the fixed bounds,
        // become interior points here and show which table is in use.
        const double table[9] = {2.5, 3.3, 3.4, 3.55, 3.7, 3.95, 4.0, 4.07, 4.2};
        for (int j = 0; j < 9; ++j)
            tovu.charge_table[j] = table[j];
        tovu.charge_table_set = 1;
    }
    void TearDown() override { tovu = saved_; }
    settings saved_;
};

TEST_F(TableInForce, BoundsBreakpointsAndSegmentsComeFromIt)
{
    // Compares addresses: the function returns the settings' own array, not a copy.
    EXPECT_EQ(charge_table_in_force(), tovu.charge_table);
    EXPECT_EQ(voltage_to_percent(2.5), 0.0);
    // 5 * (0.686 / 0.8) is about 4.29, where the fixed table gives 0.
    EXPECT_EQ(voltage_to_percent(3.186), 5.0 * ((3.186 - 2.5) / (3.3 - 2.5)) + 0.0);
    EXPECT_EQ(voltage_to_percent(3.7), 52.5);
    EXPECT_EQ(voltage_to_percent(4.07), 90.5);
    EXPECT_EQ(voltage_to_percent(4.171), 9.5 * ((4.171 - 4.07) / (4.2 - 4.07)) + 90.5);
    EXPECT_EQ(voltage_to_percent(4.2), 100.0);
    EXPECT_TRUE(std::isnan(voltage_to_percent(std::nan(""))));

    // Unset, the fixed table serves again whatever the field holds.
    tovu.charge_table_set = 0;
    EXPECT_EQ(charge_table_in_force(), voltages);
    EXPECT_EQ(voltage_to_percent(3.186), 0.0);
    EXPECT_EQ(voltage_to_percent(3.831), 52.5);
}

class NetCurrent : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = tovu;
        // With these values the net current is discharge - 0.3125 * charge, less 0.007 when
        // asleep: 0.5 - 0.125 = 0.375 awake and 0.368 asleep. Positive means drawing.
        tovu.charge_scale = 0.3125;
        tovu.sleep_error = 0.007;
    }
    void TearDown() override { tovu = saved_; }
    settings saved_;
};

struct current_case {
    double charge;
    double discharge;
    int asleep;
    double expected;
};

TEST_F(NetCurrent, AwakeAndAsleep)
{
    const current_case cases[] = {
        {0.4, 0.5, 0, 0.375},
        {0.4, 0.5, 1, 0.368},
        {0.4, 0.5, 7, 0.368},  // any non-zero flag means asleep
        {0.0, 0.0, 1, -0.007},
        {2.0, 0.1, 0, -0.525},  // charging: negative, not clamped
    };
    for (const current_case& c : cases) {
        const sample s(3.9, c.charge, c.discharge, 0, c.asleep);
        EXPECT_DOUBLE_EQ(net_current(s), c.expected)
            << "charge " << c.charge << " discharge " << c.discharge << " asleep " << c.asleep;
    }
}

TEST_F(NetCurrent, ReadsTheSettingsAtEveryCall)
{
    // Charge, discharge and settings are all exact in binary, so EXPECT_EQ is fair: 0.5 - 0.25 -
    // 0.125 = 0.125, then 0.25 without the sleep error, then 0 at a scale of 2.
    const sample s(3.9, 0.25, 0.5, 0, 1);
    tovu.charge_scale = 1.0;
    tovu.sleep_error = 0.125;
    EXPECT_EQ(net_current(s), 0.125);
    tovu.sleep_error = 0.0;
    EXPECT_EQ(net_current(s), 0.25);
    tovu.charge_scale = 2.0;
    EXPECT_EQ(net_current(s), 0.0);
}

TEST_F(NetCurrent, NonFiniteInputsCarryThrough)
{
    EXPECT_TRUE(std::isnan(net_current(sample(3.9, std::nan(""), 0.5, 0, 0))));
    EXPECT_EQ(net_current(sample(3.9, 0.0, inf, 0, 0)), inf);
    tovu.sleep_error = std::nan("");
    EXPECT_TRUE(std::isnan(net_current(sample(3.9, 0.0, 0.5, 0, 1))));
    EXPECT_EQ(net_current(sample(3.9, 0.0, 0.5, 0, 0)), 0.5);  // awake: sleep_error unused
}

TEST(Sample, ConstructorTakesChargeBeforeDischargeAndKeepsEveryField)
{
    // All 64 bits are set, so a trip through a double or a narrower integer would change it.
    const uint64_t ts = 0xFFFFFFFFFFFFFFFFull;
    // Charge and discharge are both doubles and easily swapped, hence the distinct values; 3 shows
    // that the asleep flag is kept as given, not reduced to 1.
    const sample s(3.95, 0.4, 0.5, ts, 3);
    EXPECT_EQ(s.voltage(), 3.95);
    EXPECT_EQ(s.charge_current(), 0.4);
    EXPECT_EQ(s.discharge_current(), 0.5);
    EXPECT_EQ(s.timestamp(), ts);
    EXPECT_EQ(s.asleep(), 3);
}

}  // namespace
