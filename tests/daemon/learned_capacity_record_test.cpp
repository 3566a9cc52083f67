// The learned capacity and the health it gives in the result record: its
// text and reading, and the daemon publishing the configuration's lc.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/result_record.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/daemon/result_record_samples.h"
#include "tests/support/run_prog.h"

namespace {

// Checks that a battery's learned capacity and the health derived from it travel through the
// result record. The first test works in memory: it turns a record into text, parses it back, and
// tries reordered, absent and extreme values. The second starts the real daemon on a made-up
// battery folder, once per configuration, and compares the end of the record it publishes. Its
// fixture starts and stops one daemon per case, so the cases share the same paths and each must
// clear what the last one left.
const std::string FIVE =
    "TOVU_CAPACITY=87\nTOVU_PERCENT=87.634512\nTOVU_BULK_VOLTAGE=3.972345\n"
    "TOVU_TIMESTAMP_MS=1735689600000\nTOVU_PID=1234\n";

TEST(LearnedCapacityRecord, TheTwoKeysComeLastAndReadBack)
{
    result_record r = sample_result_record();
    // With the interval set as well, the expected text pins the two keys after this optional key,
    // not just after the five fixed ones.
    r.interval_ms = 5000;
    r.learned_capacity_mah = 2790;
    r.health_percent = 93;
    const std::string text = result_text(r);
    EXPECT_EQ(text, FIVE + "TOVU_INTERVAL_MS=5000\nTOVU_LEARNED_CAPACITY_MAH=2790.000000\n"
                           "TOVU_HEALTH_PERCENT=93.000000\n");
    result_record back;
    ASSERT_EQ(parse_result_record(text.data(), text.size(), &back), RESULT_PARSED);
    EXPECT_EQ(back.learned_capacity_mah, 2790.0);
    EXPECT_EQ(back.health_percent, 93.0);

    // Out of order is damage; absent stays absent.
    const std::string swapped =
        FIVE + "TOVU_HEALTH_PERCENT=93.000000\nTOVU_LEARNED_CAPACITY_MAH=2790.000000\n";
    EXPECT_EQ(parse_result_record(swapped.data(), swapped.size(), &back), RESULT_TORN);
    ASSERT_EQ(parse_result_record(FIVE.data(), FIVE.size(), &back), RESULT_PARSED);
    // NaN marks an absent value. The same object took 2790 and 93 in the first parse, so a
    // successful parse must also reset keys the text lacks.
    EXPECT_TRUE(std::isnan(back.learned_capacity_mah));
    EXPECT_TRUE(std::isnan(back.health_percent));
    EXPECT_EQ(result_text(sample_result_record()), FIVE);

    // Every number at its largest, these two included, still fits.
    result_record big = sample_result_record();
    // The negative end of the double range gives the longest text: a sign, 309 digits, a point and
    // six decimals, 317 characters. The fourteen fields below come to 4438 before any key names,
    // hence the 4600 floor checked further down.
    const double huge = -1.7976931348623157e308;
    for (double* v : {&big.percent, &big.bulk_voltage, &big.current_a, &big.power_w,
                      &big.voltage_v, &big.time_to_empty_s, &big.time_to_full_s, &big.energy_wh,
                      &big.energy_full_wh, &big.charge_full_mah, &big.charge_full_design_mah,
                      &big.temperature_c, &big.learned_capacity_mah, &big.health_percent})
        *v = huge;
    big.capacity = big.kernel_capacity = big.interval_ms = -2147483647;
    big.state = RESULT_STATE_NOT_CHARGING;
    const std::string large = result_text(big);
    ASSERT_GT(large.size(), 4600u);
    ASSERT_EQ(parse_result_record(large.data(), large.size(), &back), RESULT_PARSED);
    EXPECT_EQ(back.health_percent, huge);
}

// The daemon on a power supply folder with the configuration's lc.
class LearnedCapacityDaemon : public daemon_test {
protected:
    void SetUp() override
    {
        daemon_test::SetUp();
        make_discharging_supply(battery);
    }
    void TearDown() override
    {
        // The test for a positive pid matters: -1 would make waitpid take any child. A return of 0
        // means the daemon still runs, as after a test that stopped early.
        if (daemon > 0 && waitpid(daemon, nullptr, WNOHANG) == 0) {
            signal_daemon(daemon, SIGKILL);
            wait_for_exit(daemon, 60000);
        }
    }
    // The first record the daemon writes after a start, as text.
    std::string first_record()
    {
        daemon_processes p = start_daemon(
            {"-d", "-df", battery, "-lf", log, "-co", conf, "-rf", status, "-w", "100"}, {}, out);
        // An ASSERT cannot be used here, because it returns void and this method returns the text.
        EXPECT_EQ(p.foreground_status, 0);
        daemon = p.background;
        // Polls every 5 ms, for about a minute at most; if no file appears, the read below still
        // runs and the daemon is still stopped.
        for (int waited = 0; waited < 60000 && !file_exists(status); waited += 5)
            usleep(5000);
        const std::string text = read_file(status);
        EXPECT_TRUE(signal_daemon(daemon, SIGTERM));
        EXPECT_EQ(wait_for_exit(daemon, 60000), 0);
        // The process has been waited for, so its pid may be reused; -1 keeps TearDown from
        // signalling it.
        daemon = -1;
        return text;
    }
    std::string battery = dir.file("battery");
    std::string status = dir.file("status");
    pid_t daemon = -1;
};

TEST_F(LearnedCapacityDaemon, PublishedWithTheHealthWhereTheDesignIsKnown)
{
    struct record_case {
        const char* name;
        std::string conf;
        bool design;          // charge_full_design in the folder
        const char* learned;  // the key's line, "" absent
        const char* health;
    };
    for (const record_case& c : std::vector<record_case>{
             {"learned and design", "lc=2790\n", true, "TOVU_LEARNED_CAPACITY_MAH=2790.000000\n",
              "TOVU_HEALTH_PERCENT=93.000000\n"},
             {"learned alone", "lc=2790\n", false, "TOVU_LEARNED_CAPACITY_MAH=2790.000000\n", ""},
             {"not learned", "", true, "", ""},
         }) {
        SCOPED_TRACE(c.name);
        // Without this the polling in first_record would end at once on the previous case's
        // record.
        std::remove(status.c_str());
        std::remove((battery + "/charge_full_design").c_str());
        // The kernel gives charge in microampere-hours: 3000000 is 3000 mAh, and 2790 / 3000 is
        // the expected 93 percent.
        if (c.design)
            write_file(battery + "/charge_full_design", "3000000\n");
        write_file(conf, c.conf);
        const std::string text = first_record();
        const std::string tail = std::string(c.learned) + c.health;
        // The new keys close the record; without lc it ends as before.
        if (tail.empty()) {
            EXPECT_EQ(text.find("LEARNED"), std::string::npos) << text;
            EXPECT_EQ(text.find("HEALTH"), std::string::npos) << text;
        } else {
            // Stops the test before the subtraction below could wrap around and make substr throw.
            ASSERT_GE(text.size(), tail.size());
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
        }
        result_record r;
        EXPECT_EQ(parse_result_record(text.data(), text.size(), &r), RESULT_PARSED) << text;
    }
}

}  // namespace
