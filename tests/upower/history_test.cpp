// The battery's history and statistics from the daemon's log generations.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/sample_log.h"
#include "tests/support/run_prog.h"
#include "upower/history.h"

namespace {

// One log row at `t_s` seconds with Tovu's percentage and a net current.
std::string row(int index, unsigned long long t_s, double percent, double net, int asleep = 0)
{
    char text[256];
    const double charge = net < 0 ? -net / 0.3125 : 0.0;
    const double discharge = net > 0 ? net : 0.0;
    std::snprintf(text, sizeof text, TOVU_LOG_ROW_FORMAT, index, t_s * 1000ULL, 3.8, percent, net,
                  charge, discharge, 4.0, percent, asleep);
    return text;
}

class History : public ::testing::Test {
protected:
    // Rows from `first_s` every `step_s` seconds, Tovu's percentage going by
    // `per_row` each, under the net current `net`; the file's first line is
    // a row 0 that readers leave out.
    std::string log_of(unsigned long long first_s, int rows, unsigned long long step_s,
                       double start, double per_row, double net) const
    {
        std::string text = row(0, first_s - step_s, 99.0, 9.0);
        for (int i = 0; i < rows; ++i)
            text += row(i + 1, first_s + i * step_s, start + i * per_row, net);
        return text;
    }
    scratch_dir dir;
    std::string log = dir.file("tovu.log");
};

TEST_F(History, EveryGenerationOldestFirstWithinTheTimespan)
{
    // .2 is oldest, then .1, then the log; .3 is missing (a gap is fine).
    write_file(log + ".2", log_of(1000, 3, 10, 90.0, -1.0, 0.5));
    write_file(log + ".1", log_of(2000, 3, 10, 80.0, 1.0, -1.2) + "torn,row\n");
    write_file(log, log_of(3000, 2, 10, 85.0, -1.0, 0.25));
    EXPECT_TRUE(history_available(log));
    const std::vector<history_point> all = read_history(log, HISTORY_CHARGE, 0, 0, 4000);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[0].time_s, 1000u);
    EXPECT_EQ(all[0].value, 90.0);
    EXPECT_EQ(all[0].state, 2u);  // discharging
    EXPECT_EQ(all[3].time_s, 2000u);
    EXPECT_EQ(all[3].state, 1u);  // charging
    EXPECT_EQ(all[7].time_s, 3010u);
    EXPECT_EQ(all[7].value, 84.0);
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_LT(all[i - 1].time_s, all[i].time_s);
    // The last 1000 s before 3010: the newest generation and the end of .1.
    const std::vector<history_point> recent = read_history(log, HISTORY_CHARGE, 1000, 0, 3010);
    ASSERT_EQ(recent.size(), 4u);
    EXPECT_EQ(recent[0].time_s, 2010u);
    EXPECT_EQ(recent[2].time_s, 3000u);
    // Rates are the net power's size: current times terminal voltage.
    const std::vector<history_point> rate = read_history(log, HISTORY_RATE, 0, 0, 4000);
    ASSERT_EQ(rate.size(), 8u);
    EXPECT_DOUBLE_EQ(rate[0].value, 0.5 * 4.0);
    EXPECT_DOUBLE_EQ(rate[3].value, 1.2 * 4.0);
}

TEST_F(History, ManyRowsAreThinnedToTheResolutionAsMeans)
{
    write_file(log, log_of(10000, 1000, 5, 100.0, -0.05, 0.3));
    const std::vector<history_point> thin = read_history(log, HISTORY_CHARGE, 0, 10, 20000);
    ASSERT_EQ(thin.size(), 10u);
    // Each point the mean of 100 rows; the first covers 100 .. 95.05 %.
    EXPECT_NEAR(thin[0].value, (100.0 + 95.05) / 2, 1e-9);
    EXPECT_EQ(thin.back().time_s, 10000u + 999 * 5);
    const std::vector<history_point> few = read_history(log, HISTORY_CHARGE, 0, 5000, 20000);
    EXPECT_EQ(few.size(), 1000u) << "fewer rows than the resolution: all of them";
}

TEST_F(History, NoLogNoHistory)
{
    EXPECT_FALSE(history_available(log));
    EXPECT_FALSE(history_available(""));
    EXPECT_TRUE(read_history(log, HISTORY_CHARGE, 0, 100, 1000).empty());
    const std::vector<statistic_point> s = read_statistics(log, false);
    ASSERT_EQ(s.size(), 101u);
    for (const statistic_point& p : s) {
        EXPECT_EQ(p.value, 0.0);
        EXPECT_EQ(p.accuracy, 0.0);
    }
}

TEST_F(History, StatisticsAreSecondsPerPercentagePointInEachDirection)
{
    // Discharging 1 % per 60 s from 50 % down to 40 %; then charging, 0.5 %
    // per 30 s from 40 % up; a suspended row and a long gap break pairs.
    std::string text = row(0, 0, 50.0, 0.5);
    int index = 1;
    for (int i = 0; i <= 10; ++i)
        text += row(index++, 1000 + 60 * i, 50.0 - i, 0.4);
    for (int i = 0; i <= 10; ++i)
        text += row(index++, 2000 + 30 * i, 40.0 + 0.5 * i, -1.0);
    text += row(index++, 2400, 45.5, -1.0, 1);
    text += row(index++, 9000, 46.0, -1.0);
    write_file(log, text);
    const std::vector<statistic_point> down = read_statistics(log, false);
    ASSERT_EQ(down.size(), 101u);
    EXPECT_DOUBLE_EQ(down[50].value, 60.0);
    EXPECT_DOUBLE_EQ(down[41].value, 60.0);
    EXPECT_EQ(down[40].value, 0.0) << "no pair starts at 40 % going down";
    EXPECT_NEAR(down[45].accuracy, 100.0 / 3.0, 1e-9);
    const std::vector<statistic_point> up = read_statistics(log, true);
    EXPECT_DOUBLE_EQ(up[40].value, 60.0);  // 30 s per 0.5 %
    EXPECT_DOUBLE_EQ(up[44].value, 60.0);
    EXPECT_EQ(up[45].value, 0.0) << "the suspended and the late row make no pair";
}

}  // namespace
