// Scheduled log generations (-lt, key lt; -lb, key lb): a daemon that runs
// for days starts a new generation every so many ms of its rows' own clock
// and before the log would pass a size. Each generation begins at a row, and
// the generations read oldest first are the rows of one uninterrupted run,
// byte for byte: nothing lost, nothing twice.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_harness.h"
#include "tests/support/run_prog.h"

namespace {

constexpr int TIMEOUT_MS = 120000;
constexpr unsigned long long HOUR_MS = 3600000;

class LogGenerations : public daemon_test {
protected:
    // Runs the daemon over `stream` with `extra`, stops it at the stream's
    // end; the rows it should have logged (the last line served twice).
    expected_run run_over(std::vector<raw_line> stream, const std::vector<std::string>& extra)
    {
        write_raw_stream(dir.file("s.raw"), stream);
        daemon_processes p = start_daemon(args(extra), env(dir.file("s.raw")), out);
        EXPECT_EQ(p.foreground_status, 0);
        EXPECT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
        signal_daemon(p.background, SIGTERM);
        EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
        stream.push_back(stream.back());
        return expected_daemon_rows(stream, {});
    }
    // Oldest generation first, then the current log.
    std::vector<std::string> generations() const
    {
        std::vector<std::string> texts;
        for (int g = 10; g >= 1; --g) {
            const std::string name = log + "." + std::to_string(g);
            if (file_exists(name))
                texts.push_back(read_file(name));
        }
        texts.push_back(read_file(log));
        return texts;
    }
};

std::vector<raw_line> day_hours(size_t hours)
{
    std::vector<raw_line> day = read_raw_stream(examples_dir() + "/day.raw");
    day.resize(hours * 720 + 1);  // 5 s rows, the seed line first
    return day;
}

unsigned long long timestamp_of(const std::string& row)
{
    return std::stoull(row.substr(row.find(',') + 1));
}

TEST_F(LogGenerations, EveryIntervalOfTheRowsClockStartsOneAtARow)
{
    const expected_run want = run_over(day_hours(6), {"-lt", std::to_string(HOUR_MS)});
    const std::vector<std::string> texts = generations();
    // Six hours of rows from the stream's start: one generation per hour.
    ASSERT_EQ(texts.size(), 6u);
    std::string all;
    for (const std::string& t : texts) {
        ASSERT_FALSE(t.empty());
        ASSERT_EQ(t.back(), '\n');
        const std::vector<std::string> rows = split_lines(t);
        EXPECT_LT(timestamp_of(rows.back()) - timestamp_of(rows.front()), HOUR_MS);
        all += t;
    }
    EXPECT_EQ(all, joined_rows(want.rows, 0, want.rows.size()));
    // Each starts where the one before it ended plus one row of the clock.
    for (size_t g = 1; g < texts.size(); ++g)
        EXPECT_EQ(timestamp_of(split_lines(texts[g]).front()) -
                      timestamp_of(split_lines(texts[g - 1]).front()),
                  HOUR_MS);
}

TEST_F(LogGenerations, ASizeBoundIsNeverPassedAndTheConfigurationTurnsItOn)
{
    write_file(conf, "lb=20000\n");
    const expected_run want = run_over(day_hours(1), {});
    const std::vector<std::string> texts = generations();
    ASSERT_GE(texts.size(), 3u);
    std::string all;
    for (const std::string& t : texts) {
        EXPECT_LE(t.size(), 20000u);
        all += t;
    }
    EXPECT_EQ(all, joined_rows(want.rows, 0, want.rows.size()));
    // Full generations are full: the next row would not have fitted.
    for (size_t g = 0; g + 1 < texts.size(); ++g)
        EXPECT_GT(texts[g].size() + split_lines(texts[g + 1]).front().size() + 1, 20000u);
}

TEST_F(LogGenerations, WithoutEitherBoundOneLogPerStart)
{
    const expected_run want = run_over(day_hours(2), {});
    EXPECT_EQ(generations(), std::vector<std::string>{joined_rows(want.rows, 0, want.rows.size())});
}

TEST_F(LogGenerations, BoundsThatDoNotReadEndTheStartWithTheirMessage)
{
    for (const char* bad : {"0", "-5", "1h", ""}) {
        SCOPED_TRACE(bad);
        const prog_result r = run_tovu({"-d", "-lt", bad, "-co", conf}, {}, dir.path);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.output, std::string("Failed to parse log rotation: ") + bad + "\n");
    }
}

}  // namespace
