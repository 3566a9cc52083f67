// tovu-calibrate ended at random points of a run (SIGKILL: a power cut or a
// kill as the process sees it): the configuration is always the one in force
// or the new one, whole, and a later run completes.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/calibrate/calibrate_fixture.h"
#include "tests/support/run_prog.h"

namespace {

using CalibratePowerCut = calibrate_test;

// Starts `argv` in `cwd` with its output discarded; the child's id.
pid_t spawn(const std::vector<std::string>& argv_given, const std::string& cwd)
{
    const launch_command launch = make_launch(argv_given, {});
    const pid_t pid = fork();
    if (pid == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr)
            _exit(127);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        exec_launch(launch);
    }
    return pid;
}

TEST_F(CalibratePowerCut, TheConfigurationIsTheOldOrTheNewOneWhole)
{
    const std::string old_conf = "cb=70\nlt=86400000\n";
    write_file(conf, old_conf);
    day_generations();
    // A whole run first, for the new configuration and the run's length.
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(calibrate().status, 0);
    const long run_us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - begun)
                                              .count());
    const std::string new_conf = read_file(conf);
    ASSERT_NE(new_conf, old_conf);

    std::mt19937 random(26);
    std::uniform_int_distribution<long> at(0, run_us + run_us / 5);
    int old_seen = 0, new_seen = 0;
    for (int round = 0; round < 12; ++round) {
        write_file(conf, old_conf);
        std::remove((conf + ".previous").c_str());
        std::remove(dir.file("calibration.csv").c_str());
        const long delay_us = at(random);
        SCOPED_TRACE("killed after " + std::to_string(delay_us) + " us");
        const pid_t pid = spawn(calibrate_args(), dir.path);
        ASSERT_GT(pid, 0);
        const struct timespec pause = {delay_us / 1000000, (delay_us % 1000000) * 1000};
        nanosleep(&pause, nullptr);
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const std::string now = read_file(conf);
        EXPECT_TRUE(now == old_conf || now == new_conf) << now;
        old_seen += now == old_conf;
        new_seen += now == new_conf;
        // The previous configuration, when there is one, is whole too.
        if (file_exists(conf + ".previous")) {
            EXPECT_EQ(read_file(conf + ".previous"), old_conf);
        }
        // The history holds whole lines only.
        const std::string h = file_exists(dir.file("calibration.csv"))
                                  ? read_file(dir.file("calibration.csv"))
                                  : "";
        EXPECT_TRUE(h.empty() || h.back() == '\n') << h;
    }
    // And a run after the last cut completes.
    const prog_result after = calibrate();
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_TRUE(read_file(conf) == new_conf || contains(after.output, "Decision: model in force kept"));
    RecordProperty("old_seen", old_seen);
    RecordProperty("new_seen", new_seen);
}

}  // namespace
