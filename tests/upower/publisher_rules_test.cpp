// The publisher's timed rule, through the program as a user runs it: when an
// estimate goes stale. --status reads the record once and says how long it
// has left, or how old it may be at most; a record stamped in the future has
// its whole deadline ahead (its age is taken as 0), one stamped a day ago is
// past it, so the figures are exact on any machine, loaded or not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/result_record.h"
#include "tests/support/run_prog.h"
#include "tests/upower/bus_harness.h"

namespace {

constexpr long long DAY_MS = 24LL * 3600 * 1000;

long long wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct deadline_case {
    const char* name;
    int interval_ms;         // the record's wait; RESULT_INT_ABSENT: a character device's record
    const char* stale_after; // --stale-after, or nullptr
    long long deadline_ms;   // what the publisher allows
};

class StaleDeadline : public ::testing::TestWithParam<deadline_case> {
protected:
    // --status on a record of this case stamped `offset_ms` from now (its
    // file's modification time too, for a record without an interval).
    prog_result status_at(long long offset_ms)
    {
        const deadline_case& c = GetParam();
        result_record r = empty_result_record();
        r.percent = 41.5;
        r.capacity = 41;
        r.bulk_voltage = 3.8;
        r.pid = getpid();  // a running process: the estimate's daemon
        const long long stamp = wall_ms() + offset_ms;
        r.timestamp_ms = c.interval_ms == RESULT_INT_ABSENT ? 12345 : static_cast<uint64_t>(stamp);
        r.interval_ms = c.interval_ms;
        write_record(result, r);
        timespec at = {};
        at.tv_sec = static_cast<time_t>(stamp / 1000);
        at.tv_nsec = static_cast<long>(stamp % 1000) * 1000000L;
        const timespec times[2] = {at, at};
        EXPECT_EQ(utimensat(AT_FDCWD, result.c_str(), times, 0), 0);
        std::vector<std::string> argv{TOVU_UPOWER, "--result-file", result, "--supply",
                                      dir.file("none"), "--log", dir.file("none.log"), "--status"};
        if (c.stale_after != nullptr)
            argv.insert(argv.end(), {"--stale-after", c.stale_after});
        return run_prog(argv);
    }

    scratch_dir dir;
    std::string result = dir.file("status");
};

TEST_P(StaleDeadline, WholeDeadlineAheadOfAFreshRecordAndPastItForAnOldOne)
{
    const deadline_case& c = GetParam();
    const std::string ms = std::to_string(c.deadline_ms);
    prog_result fresh = status_at(DAY_MS);
    EXPECT_EQ(fresh.status, 0) << fresh.output;
    EXPECT_EQ(field_of(fresh.output, "estimate"),
              "fresh, daemon PID " + std::to_string(getpid()) + ", " + ms + " ms to its deadline")
        << fresh.output;

    prog_result old = status_at(-DAY_MS);
    EXPECT_EQ(old.status, 1) << old.output;
    EXPECT_EQ(field_of(old.output, "estimate"),
              "not shown: estimate stale: " + result + " (older than " + ms + " ms)")
        << old.output;
    EXPECT_EQ(field_of(old.output, "on the bus"),
              "not present, state unknown: no percentage is made up");
}

INSTANTIATE_TEST_SUITE_P(
    Each, StaleDeadline,
    ::testing::Values(
        // Three of the daemon's waits after its measurement.
        deadline_case{"three_waits", 2000, nullptr, 6000},
        deadline_case{"three_long_waits", 600000, nullptr, 1800000},
        // A wait below a second counts as one: the deadline is never sooner
        // than three seconds, whatever the record says.
        deadline_case{"a_second_at_least", 100, nullptr, 3000},
        deadline_case{"just_below_a_second", 999, nullptr, 3000},
        deadline_case{"just_above_a_second", 1001, nullptr, 3003},
        // A record without its wait (a character device's): the daemon's
        // default 5 s, from the file's own time.
        deadline_case{"without_a_wait", RESULT_INT_ABSENT, nullptr, 15000},
        // --stale-after: as given, the record's wait aside.
        deadline_case{"given", 2000, "4321", 4321},
        deadline_case{"given_below_the_floor", 100, "500", 500}),
    [](const ::testing::TestParamInfo<deadline_case>& info) { return info.param.name; });

}  // namespace
