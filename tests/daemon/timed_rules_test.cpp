// The daemon's timed rules through the real binary on the device emulator,
// its clocks on the stream's timestamps (TOVU_EMU_CLOCK=stream): the log's
// syncs (30 s, or every row while the estimate is below 15 %), the state
// saved at the first step, then once a minute and at the stop, and a log
// moved aside followed within 30 s without a signal. Rows 5 s apart make
// every bound fall on a known row, however fast the machine delivers them.
#include <signal.h>
#include <stdio.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/settings.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/daemon/stopped_child.h"
#include "tests/support/run_prog.h"

namespace {

constexpr int TIMEOUT_MS = 60000;
constexpr uint64_t APART_MS = 5000;

// `lines` measurements APART_MS apart at `volts`, with a charging
// (`charge_a` > 0) or discharging current in the units of the raw stream.
std::vector<raw_line> steady_stream(size_t lines, double volts, double charge_raw_a,
                                    double discharge_raw_a)
{
    std::vector<raw_line> stream(lines);
    for (size_t i = 0; i < lines; ++i) {
        stream[i].voltage = static_cast<int32_t>(volts / 1.098 * 65536.0);
        stream[i].charge_current = static_cast<int32_t>(charge_raw_a * 65536.0);
        stream[i].discharge_current = static_cast<int32_t>(discharge_raw_a * 65536.0);
        stream[i].timestamp = 1735689595000ull + i * APART_MS;
        stream[i].asleep = 0;
    }
    return stream;
}

// Field k (from 0) of a log row, as a number.
double field(const std::string& row, int k)
{
    size_t start = 0;
    for (int i = 0; i < k; ++i)
        start = row.find(',', start) + 1;
    return std::atof(row.c_str() + start);
}

class TimedRules : public daemon_test {
protected:
    // The stream to its end, then SIGTERM; the daemon's exit status.
    int run(const std::vector<raw_line>& stream, const std::vector<std::string>& extra_args = {},
            const std::vector<std::string>& extra_env = {})
    {
        write_raw_stream(raw, stream);
        std::vector<std::string> e = {"TOVU_EMU_CLOCK=stream"};
        e.insert(e.end(), extra_env.begin(), extra_env.end());
        daemon_processes p = start_daemon(args(extra_args), env(raw, e), out);
        EXPECT_EQ(p.foreground_status, 0);
        if (p.background <= 0)
            return -1;
        EXPECT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
        signal_daemon(p.background, SIGTERM);
        return wait_for_exit(p.background, TIMEOUT_MS);
    }

    std::string raw = dir.file("stream.raw");
};

// Rows are synced 30 s after the last sync, and every row while the
// estimate (not the measured voltage, which a load or a charger moves far
// from it) is below 15 %. On a charger at a low charge the estimate is low
// and the terminal voltage high; under load at a fair charge it is the other
// way round. Row k is 5 s * (k + 1) after the seed, when the log is opened.
TEST_F(TimedRules, LogIsSyncedEveryThirtySecondsOrEveryRowBelowFifteenPercent)
{
    struct {
        const char* name;
        std::vector<raw_line> stream;
        bool estimate_low;
        std::vector<size_t> synced;  // rows synced as they are written
    } cases[] = {
        {"on a charger at a low charge", steady_stream(22, 3.75, 2.0 / 0.3125, 0.0), true,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        {"under load at a fair charge", steady_stream(22, 3.66, 0.0, 0.6 / 0.3125), false,
         {5, 11, 17}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove(trace.c_str());
        remove(log.c_str());
        EXPECT_EQ(run(c.stream), 0);
        // The case is what it says: estimate and voltage on opposite sides.
        const std::vector<std::string> rows = split_lines(read_file(log));
        ASSERT_EQ(rows.size(), 22u);  // the last one let through by SIGTERM
        for (const std::string& row : rows) {
            ASSERT_EQ(field(row, 3) < 15.0, c.estimate_low) << row;
            ASSERT_EQ(field(row, 8) < 15.0, !c.estimate_low) << row;
        }
        // A row's sync is followed by its report; the stop's sync comes last.
        std::vector<size_t> synced;
        const std::vector<std::string> lines = split_lines(read_file(trace));
        size_t row = 0;
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i] == "fdatasync path=" + log && lines[i + 1].rfind("set_result", 0) == 0)
                synced.push_back(row);
            row += lines[i].rfind("set_result", 0) == 0;
        }
        // Row 21, the repeat at the stop, comes within the floor of row
        // 20's sync: the stop syncs it.
        EXPECT_EQ(synced, c.synced);
        EXPECT_EQ(lines.back(), "fdatasync path=" + log);
    }
}

// On a charger the estimate rises through 15 %: every row is synced while
// it is below, and from the first row at or above on only the 30 s rule
// (not due again within this stream) and the stop sync.
TEST_F(TimedRules, SyncOfEveryRowEndsWhereTheEstimateReachesFifteenPercent)
{
    EXPECT_EQ(run(steady_stream(22, 3.94, 2.0 / 0.3125, 0.0)), 0);
    const std::vector<std::string> rows = split_lines(read_file(log));
    ASSERT_EQ(rows.size(), 22u);
    std::vector<size_t> below;
    for (size_t k = 0; k < rows.size(); ++k)
        if (field(rows[k], 3) < 15.0)
            below.push_back(k);
    // The case is what it says: the estimate crosses within the stream,
    // rising, and several rows lie within a percentage point of the mark.
    ASSERT_GE(below.size(), 5u);
    ASSERT_LE(below.size(), rows.size() - 3);
    ASSERT_EQ(below.back(), below.size() - 1);
    int near = 0;
    for (const std::string& row : rows)
        near += std::fabs(field(row, 3) - 15.0) < 1.0;
    ASSERT_GE(near, 4);

    std::vector<size_t> synced;
    const std::vector<std::string> lines = split_lines(read_file(trace));
    size_t row = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] == "fdatasync path=" + log && lines[i + 1].rfind("set_result", 0) == 0)
            synced.push_back(row);
        row += lines[i].rfind("set_result", 0) == 0;
    }
    EXPECT_EQ(synced, below);
}

// The state file is replaced after the first step, then at most once a
// minute (a flash-friendly rate), and at the clean stop: with rows 5 s apart
// after row 0, row 12 (65 s after the seed) and the stop, nothing between.
TEST_F(TimedRules, StateIsSavedAtTheFirstStepThenOnceAMinuteAndAtTheStop)
{
    const std::string state = dir.file("tovu.state");
    std::vector<raw_line> stream = read_raw_stream(tiny());
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i].timestamp = stream[0].timestamp + i * APART_MS;
    EXPECT_EQ(run(stream, {"-sf", state}), 0);
    // The reports before each replacement of the file: after row 0's, row
    // 12's, and at the stop after row 20's (the repeat).
    std::vector<size_t> after;
    size_t reports = 0;
    for (const std::string& l : split_lines(read_file(trace))) {
        reports += l.rfind("set_result", 0) == 0;
        if (l.rfind("rename from=" + state + ".", 0) == 0 &&
            l.size() >= state.size() + 4 && l.substr(l.size() - state.size() - 4) == " to=" + state)
            after.push_back(reports);
    }
    EXPECT_EQ(after, (std::vector<size_t>{1, 13, 21})) << read_file(trace);
}

// A log renamed aside keeps its one name, so only a look at the path finds
// that it moved: without a signal that look comes 30 s after the last one
// (the first is at row 0). Rows 0 and 1 are written, the daemon stops
// itself, the log is moved; rows 2 to 5 still go to the moved file, row 6
// (35 s after the seed) to a new log at the path.
TEST_F(TimedRules, LogMovedAsideIsFollowedWithinThirtySecondsWithoutASignal)
{
    std::vector<raw_line> stream = read_raw_stream(tiny());
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i].timestamp = stream[0].timestamp + i * APART_MS;
    write_raw_stream(raw, stream);
    daemon_processes p = start_daemon(
        args(), env(raw, {"TOVU_EMU_CLOCK=stream",
                          "TOVU_EMU_SIGNAL=get_data:4:" + std::to_string(SIGSTOP)}),
        out);
    ASSERT_EQ(p.foreground_status, 0);
    ASSERT_TRUE(wait_until_stopped(p.background, TIMEOUT_MS));
    ASSERT_EQ(rename(log.c_str(), (log + ".old").c_str()), 0);
    ASSERT_TRUE(signal_daemon(p.background, SIGCONT));
    ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    signal_daemon(p.background, SIGTERM);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);

    stream.push_back(stream.back());
    const expected_run want = expected_daemon_rows(stream, {});
    ASSERT_EQ(want.rows.size(), 21u);
    EXPECT_EQ(read_file(log + ".old"), joined_rows(want.rows, 0, 6));
    EXPECT_EQ(read_file(log), joined_rows(want.rows, 6, 15));
    EXPECT_EQ(count_text(read_file(out), "Log file reopened: " + log + "\n"), 1);
}

}  // namespace
