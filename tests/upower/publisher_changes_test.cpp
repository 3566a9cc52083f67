// tovu-upower meeting changes around it on a private system bus: a daemon
// whose end cannot be watched, and power supplies that come and go.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/upower/publisher_fixture.h"

namespace {

class PublisherChanges : public Publisher {};

// Without pidfd_open (a kernel before 5.3, an emulator or a filter that
// refuses it) the daemon is taken as running: its estimate is shown until
// the record's deadline, never past it; a daemon already gone when its
// record is read is still told.
TEST_F(PublisherChanges, NoPidfdLeavesTheDaemonsEndToTheDeadline)
{
    result_record r = record(47.25, RESULT_STATE_DISCHARGING, 0.4);
    r.interval_ms = 1000;  // stale 3 s after its measurement
    write_record(status, r);
    const auto written = std::chrono::steady_clock::now();
    start_publisher({}, {"LD_PRELOAD=" TOVU_NO_PIDFD_LIBRARY});
    ASSERT_TRUE(shows("percentage", "47.25%"));
    EXPECT_NE(read_file(publisher_out).find("cannot be watched: Function not implemented"),
              std::string::npos)
        << read_file(publisher_out);
    ASSERT_GE(end_child(&holder, SIGTERM, TIMEOUT_MS), 0);
    ASSERT_TRUE(shows("present", "no"));
    const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - written)
                               .count();
    EXPECT_GE(took, 3 * 1000 - 50);
    const std::string journal = read_file(publisher_out);
    EXPECT_NE(journal.find("estimate stale"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("daemon not running"), std::string::npos) << journal;

    // A record naming a process that has already ended.
    child_process ended = spawn_child({"/bin/true"}, {}, dir.file("ended.out"));
    const pid_t ended_pid = ended.pid;
    ASSERT_GT(ended_pid, 0);
    ASSERT_EQ(wait_child(&ended, TIMEOUT_MS), 0);
    r = record(46.25, RESULT_STATE_DISCHARGING, 0.4);
    r.pid = ended_pid;
    write_record(status, r);
    ASSERT_TRUE(wait_until(
        [&] { return read_file(publisher_out).find("daemon not running") != std::string::npos; },
        TIMEOUT_MS))
        << read_file(publisher_out);
    EXPECT_TRUE(shows("present", "no"));
    EXPECT_EQ(field_of(upower({"-i", BATTERY_PATH}).output, "percentage"), "0%");
}

}  // namespace
