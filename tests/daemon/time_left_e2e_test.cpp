// The daemon's time left: the result file tells, at every step, what the
// time-left estimator makes of the rows the daemon logged, so the figure a
// shell shows is the one tovu-accuracy scores.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "daemon/result_record.h"
#include "logs/sample_log.h"
#include "tests/daemon/daemon_harness.h"
#include "timeleft/time_left.h"

namespace {

constexpr int TIMEOUT_MS = 20000;

class DaemonTimeLeft : public daemon_test {
protected:
    // The daemon over lines [first, first + count] of the bundled day (the
    // first of them seeds), stopped at the stream's end; its last record.
    result_record run(size_t first, size_t count, const std::vector<std::string>& extra)
    {
        const std::vector<raw_line> day = read_raw_stream(examples_dir() + "/day.raw");
        const std::vector<raw_line> part(day.begin() + static_cast<long>(first),
                                         day.begin() + static_cast<long>(first + count + 1));
        write_raw_stream(stream, part);
        std::vector<std::string> a = args({"-rf", status});
        a.insert(a.end(), extra.begin(), extra.end());
        daemon_processes p = start_daemon(a, env(stream), out);
        EXPECT_EQ(p.foreground_status, 0);
        EXPECT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
        EXPECT_TRUE(signal_daemon(p.background, SIGTERM));
        EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
        result_record r = empty_result_record();
        const char* reason = nullptr;
        EXPECT_EQ(read_result_file(status.c_str(), &r, &reason), RESULT_FILE_OK) << reason;
        return r;
    }

    // The estimator fed the logged rows as the daemon fed it its steps.
    time_left_result from_log() const
    {
        time_left_state st;
        time_left_start(&st, time_left_defaults);
        time_left_result last = {NAN, NAN, NAN, NAN};
        for (const std::string& line : split_lines(read_file(log))) {
            log_row row;
            EXPECT_EQ(scan_log_row(line.c_str(), &row), TOVU_LOG_ROW_FIELD_COUNT);
            last = time_left_step(
                &st, {row.timestamp, row.bulk_percent, row.net_current, row.voltage, NAN});
        }
        return last;
    }

    std::string stream = dir.file("part.raw");
    std::string status = dir.file("status");
};

// The log holds the step's figures to six decimals, the record whole
// seconds: the two agree to a second.
void expect_same_time(double recorded, double from_rows)
{
    EXPECT_EQ(recorded, std::round(recorded));
    EXPECT_NEAR(recorded, from_rows, 1.0 + 1e-6 * from_rows);
}

TEST_F(DaemonTimeLeft, DischargingTheRecordTellsTheTimeToEmptyTheEstimatorGives)
{
    const result_record r = run(0, 400, {"-ts", "5000"});
    const time_left_result want = from_log();
    ASSERT_TRUE(std::isfinite(want.to_empty_s));
    expect_same_time(r.time_to_empty_s, want.to_empty_s);
    EXPECT_TRUE(std::isnan(r.time_to_full_s));
}

TEST_F(DaemonTimeLeft, ChargingTheRecordTellsTheTimeToFull)
{
    // From ten minutes before the charger to an hour into the charge.
    const result_record r = run(11000, 840, {"-ts", "5000"});
    const time_left_result want = from_log();
    ASSERT_TRUE(std::isfinite(want.to_full_s));
    expect_same_time(r.time_to_full_s, want.to_full_s);
    EXPECT_TRUE(std::isnan(r.time_to_empty_s));
}

TEST_F(DaemonTimeLeft, NoTimesFromADeviceWhoseClockIsNotKnownToBeMilliseconds)
{
    // Without -ts the character device's timestamps are the driver's own
    // unit: the keys stay absent, the record as it was.
    const result_record r = run(0, 400, {});
    EXPECT_TRUE(std::isnan(r.time_to_empty_s));
    EXPECT_TRUE(std::isnan(r.time_to_full_s));
    EXPECT_EQ(read_file(status).find("TOVU_TIME_TO"), std::string::npos);
}

}  // namespace
