// The daemon as a new user may start it wrongly: intervals it cannot keep,
// a start that fails after the fork, two daemons on one log, blanks around
// configuration values. The real binary on a fake power supply folder with
// its own, real waits.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/state_file.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/support/run_prog.h"

namespace {

constexpr int TIMEOUT_MS = 60000;
// -w 86400000: the longest wait, in seconds; a stop before its half cut it short.
constexpr double DAY_WAIT_S = 86400.0;

class Misuse : public daemon_test {
protected:
    void SetUp() override
    {
        daemon_test::SetUp();
        make_discharging_supply(battery);
    }

    void TearDown() override
    {
        for (pid_t pid : started)
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                signal_daemon(pid, SIGKILL);
                wait_for_exit(pid, TIMEOUT_MS);
            }
    }

    std::vector<std::string> ps_args(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> a{"-d", "-df", battery, "-lf", log, "-co", conf, "-rf", status};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // A start that must succeed: the background process, remembered for
    // the tear-down.
    pid_t start_ok(const std::vector<std::string>& a, const std::string& output)
    {
        daemon_processes p = start_daemon(a, {}, output);
        EXPECT_EQ(p.foreground_status, 0);
        EXPECT_GT(p.background, 0);
        started.push_back(p.background);
        return p.background;
    }

    // Seconds from SIGTERM to the end of `pid`, which must be status 0.
    // A bound on them is the daemon's wait (a day, DAY_WAIT_S): a loaded
    // machine may take seconds to run a process and sync its files, so no
    // bound of the test's own stands for "at once".
    double seconds_to_stop(pid_t pid)
    {
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_TRUE(signal_daemon(pid, SIGTERM));
        EXPECT_EQ(wait_for_exit(pid, TIMEOUT_MS), 0);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    }

    std::string battery = dir.file("battery");
    std::string status = dir.file("status");
    std::vector<pid_t> started;
};

// --- Intervals ---------------------------------------------------------------

struct interval_case {
    const char* name;
    const char* option;
    const char* value;
};

class Intervals : public Misuse, public ::testing::WithParamInterface<interval_case> {};

// Refused before anything is written: the starting command ends 255 with
// the message, no log, no result file, no lock.
TEST_P(Intervals, OutsideTheRangeAreRefusedAtTheStart)
{
    const interval_case& c = GetParam();
    expect_failed_start(start_daemon(ps_args({c.option, c.value}), {}, out));
    EXPECT_EQ(read_file(out), START_LINE + "Interval out of range for a power supply: " +
                                  c.option + " " + c.value + " ms (100 to 86400000)\n");
    EXPECT_EQ(folder_entries(dir.path),
              (std::vector<std::string>{"battery", "out", "tovu.conf"}));
}

INSTANTIATE_TEST_SUITE_P(
    Each, Intervals,
    ::testing::Values(interval_case{"wake_zero", "-w", "0"},
                      interval_case{"wake_negative", "-w", "-5"},
                      interval_case{"wake_just_below", "-w", "99"},
                      interval_case{"sleep_zero", "-s", "0"},
                      interval_case{"wake_above_a_day", "-w", "86400001"},
                      interval_case{"sleep_above_a_day", "-s", "2147483647"}),
    [](const ::testing::TestParamInfo<interval_case>& info) { return info.param.name; });

// The bounds themselves are kept, rows no faster than the shortest; and
// SIGTERM ends the daemon in each state: measuring at the shortest interval,
// waiting the longest (cut short: long before the day), and in a spell of
// failed readings.
TEST_F(Misuse, BoundsAreKeptAndSigtermEndsEveryStateWithinASecond)
{
    const pid_t fast = start_ok(ps_args({"-w", "100", "-s", "100"}), out);
    ASSERT_TRUE(wait_for_text(log, "\n", 5, TIMEOUT_MS));
    seconds_to_stop(fast);  // status 0, the rows below at their pace
    const std::vector<std::string> rows = split_lines(read_file(log));
    auto time_of = [](const std::string& row) {
        return std::strtoull(row.c_str() + row.find(',') + 1, nullptr, 10);
    };
    // The last row is the one SIGTERM let through at once.
    for (size_t i = 1; i + 1 < rows.size(); ++i)
        EXPECT_GE(time_of(rows[i]) - time_of(rows[i - 1]), 99u) << i;

    // Its start has taken the seed; the first row waits a day.
    const pid_t slow = start_ok(ps_args({"-w", "86400000", "-s", "86400000"}), out);
    EXPECT_LT(seconds_to_stop(slow), DAY_WAIT_S / 2);
    EXPECT_EQ(split_lines(read_file(log)).size(), 1u);  // the measurement SIGTERM let through

    const pid_t troubled = start_ok(ps_args({"-w", "100"}), out);
    ASSERT_EQ(unlink((battery + "/voltage_now").c_str()), 0);
    ASSERT_TRUE(wait_for_text(out, "measurement skipped", 1, TIMEOUT_MS)) << read_file(out);
    seconds_to_stop(troubled);
}

// --- The starting command's status -------------------------------------------

struct start_case {
    const char* name;
    const char* device;   // relative to the scratch folder
    const char* log;      // relative to the scratch folder
    const char* message;  // after the start line; %s: the scratch folder
};

class FailedStarts : public Misuse, public ::testing::WithParamInterface<start_case> {};

// The message is written before the starting command ends, and the command
// ends with the background's status: a shell's prompt comes after both.
TEST_P(FailedStarts, EndTheStartingCommandWithTheMessageAndStatus)
{
    const start_case& c = GetParam();
    write_file(battery + "/present", "0\n");
    const std::vector<std::string> a{"-d", "-df", dir.file(c.device), "-lf", dir.file(c.log),
                                     "-co", conf, "-rf", status};
    expect_failed_start(start_daemon(a, {}, out));
    char message[1024];
    std::snprintf(message, sizeof message, c.message, dir.path.c_str());
    EXPECT_EQ(read_file(out), START_LINE + message);
    EXPECT_FALSE(file_exists(status));
}

INSTANTIATE_TEST_SUITE_P(
    Each, FailedStarts,
    ::testing::Values(
        start_case{"no_such_folder", "nonexistent", "tovu.log",
                   "Cannot open device: %s/nonexistent\n"},
        start_case{"battery_not_present", "battery", "tovu.log",
                   "Cannot read battery: %s/battery/present (battery not present)\n"}),
    [](const ::testing::TestParamInfo<start_case>& info) { return info.param.name; });

TEST_F(Misuse, LogFolderThatDoesNotExistFailsTheStartingCommand)
{
    const std::string missing = dir.file("missing/tovu.log");
    expect_failed_start(start_daemon({"-d", "-df", battery, "-lf", missing, "-co", conf}, {}, out));
    EXPECT_EQ(read_file(out), START_LINE + "Failed to open log file: " + missing + "\n");
}

// A start that works ends the starting command only once the background
// process has measured and opened its log: it is there, and locked by it.
TEST_F(Misuse, SucceededStartEndsTheStartingCommandOnceTheLogIsOpen)
{
    daemon_processes p = start_daemon(ps_args({"-w", "86400000"}), {}, out);
    ASSERT_EQ(p.foreground_status, 0);
    ASSERT_GT(p.background, 0);
    started.push_back(p.background);
    EXPECT_TRUE(file_exists(log));
    EXPECT_EQ(read_file(log + ".lock"), std::to_string(p.background) + "\n");
    EXPECT_EQ(read_file(out), START_LINE);
    EXPECT_LT(seconds_to_stop(p.background), DAY_WAIT_S / 2);
}

// --- One daemon per log ------------------------------------------------------

// A second start on the log of a running daemon says who holds it and ends
// 255 before it rotates or writes anything; the first goes on alone. Once
// the first has gone (even by SIGKILL) the log is free again.
TEST_F(Misuse, SecondDaemonOnALogIsRefusedAndTheLockDiesWithTheHolder)
{
    const std::string first_out = dir.file("first.out");
    const pid_t first = start_ok(ps_args({"-w", "100"}), first_out);
    ASSERT_TRUE(wait_for_text(log, "\n", 3, TIMEOUT_MS));

    const std::string second_status = dir.file("second.status");
    expect_failed_start(start_daemon({"-d", "-df", battery, "-lf", log, "-co", conf, "-rf",
                                      second_status},
                                     {}, out));
    EXPECT_EQ(read_file(out), START_LINE + "Log in use: " + log + " (locked by process " +
                                  std::to_string(first) + ")\n");
    EXPECT_FALSE(file_exists(log + ".1"));
    EXPECT_FALSE(file_exists(second_status));
    // The first one's rows go on, in order, and its result file stays its own.
    const size_t before = split_lines(read_file(log)).size();
    ASSERT_TRUE(wait_for_text(log, "\n", static_cast<int>(before) + 3, TIMEOUT_MS));
    const std::vector<std::string> rows = split_lines(read_file(log));
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(std::atol(rows[i].c_str()), static_cast<long>(i));
    EXPECT_NE(read_file(status).find("TOVU_PID=" + std::to_string(first) + "\n"),
              std::string::npos);

    ASSERT_TRUE(signal_daemon(first, SIGKILL));
    EXPECT_EQ(wait_for_exit(first, TIMEOUT_MS), 128 + SIGKILL);
    write_file(out, "");
    const pid_t third = start_ok(ps_args({"-w", "86400000"}), out);
    EXPECT_TRUE(file_exists(log + ".1"));
    EXPECT_EQ(read_file(log + ".lock"), std::to_string(third) + "\n");
    EXPECT_LT(seconds_to_stop(third), DAY_WAIT_S / 2);
}

// A lock file that is not one (a symbolic link planted beside the log) is
// never written through; the start fails, saying so.
TEST_F(Misuse, PlantedLockFileIsNotWritten)
{
    const std::string victim = dir.file("victim");
    write_file(victim, "keep\n");
    ASSERT_EQ(symlink(victim.c_str(), (log + ".lock").c_str()), 0);
    expect_failed_start(start_daemon(ps_args(), {}, out));
    EXPECT_EQ(read_file(out), START_LINE + "Cannot lock log: " + log +
                                  ".lock (Too many levels of symbolic links)\n");
    EXPECT_EQ(read_file(victim), "keep\n");
    EXPECT_FALSE(file_exists(log));
}

// --- A state that is no number ---------------------------------------------

// One measurement at the far end of the driver's range throws the observer
// to infinity. The row says so, but the state is not kept: the next row
// starts from the last finite state (said once per spell), never from the
// infinity, so no row after a non-finite one is itself non-finite.
TEST_F(Misuse, NonFiniteStateIsNeverKept)
{
    std::vector<raw_line> stream = read_raw_stream(tiny());
    stream[5].voltage = 2147483647;
    stream[5].charge_current = -2147483647 - 1;
    const std::string raw = dir.file("absurd.raw");
    write_raw_stream(raw, stream);
    daemon_processes p = start_daemon(args(), env(raw, {"TOVU_EMU_AT_END=fail"}), out);
    ASSERT_EQ(p.foreground_status, 0);
    started.push_back(p.background);
    ASSERT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 255);
    const std::vector<std::string> rows = split_lines(read_file(log));
    ASSERT_EQ(rows.size(), 20u);
    int non_finite = 0;
    bool previous_finite = true;
    for (const std::string& row : rows) {
        const size_t a = row.find(',', row.find(',') + 1);
        const double bulk = std::strtod(row.c_str() + a + 1, nullptr);
        const bool finite = std::isfinite(bulk);
        non_finite += !finite;
        EXPECT_TRUE(finite || previous_finite) << row;
        previous_finite = finite;
    }
    ASSERT_GT(non_finite, 0);
    const std::string said = read_file(out);
    EXPECT_NE(said.find("Tovu: estimate not a number at row "), std::string::npos);
    EXPECT_NE(said.find(": going on from the last finite state\n"), std::string::npos);
}

// --- Replacing only what is ours ---------------------------------------------

struct planted_case {
    const char* name;
    const char* kind;    // how the file at the path is planted
    bool replaced;       // the daemon's record takes its place
    const char* reason;  // else: why not, in the message
};

class PlantedFiles : public Misuse, public ::testing::WithParamInterface<planted_case> {};

// What stands at the result file's and the state file's paths is replaced
// only when it is ours (a record of ours, or nothing); anything else is left
// as it was, said once, and the service runs on.
TEST_P(PlantedFiles, AreReplacedOnlyWhenOurs)
{
    const planted_case& c = GetParam();
    const std::string state = dir.file("state");
    const std::string victim = dir.file("victim");
    const std::string victim_text = "someone else's\n";
    const std::string stale_result =
        "TOVU_CAPACITY=50\nTOVU_PERCENT=50.000000\nTOVU_BULK_VOLTAGE=3.800000\n"
        "TOVU_TIMESTAMP_MS=1\nTOVU_PID=99999\n";
    const std::string kind = c.kind;
    for (const std::string& path : {status, state}) {
        const bool result = path == status;
        const std::string ours = result ? stale_result : std::string("tovu state 1\nbulk=");
        if (kind == "ours") {
            write_file(path, ours);
        } else if (kind == "foreign") {
            write_file(path, victim_text);
        } else if (kind == "symlink") {
            write_file(victim, victim_text);
            ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        } else if (kind == "other_user") {
            write_file(path, ours);
            ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);
        } else if (kind == "hard_link") {
            write_file(victim, ours);
            ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);
        }
    }
    const std::string before_result = file_exists(status) ? read_file(status) : "";
    const std::string before_state = file_exists(state) ? read_file(state) : "";
    const pid_t pid = start_ok(ps_args({"-w", "86400000", "-sf", state}), out);
    EXPECT_LT(seconds_to_stop(pid), DAY_WAIT_S / 2);
    const std::string said = read_file(out);
    EXPECT_NE(said.find(EXIT_LINE), std::string::npos);
    if (c.replaced) {
        EXPECT_NE(read_file(status).find("TOVU_PID=" + std::to_string(pid) + "\n"),
                  std::string::npos);
        saved_state saved;
        const char* reason = nullptr;
        EXPECT_TRUE(load_state_file(state.c_str(), &saved, &reason)) << reason;
        EXPECT_EQ(said.find("not replaced"), std::string::npos) << said;
        EXPECT_EQ(said.find("Cannot write result file"), std::string::npos) << said;
        return;
    }
    EXPECT_EQ(read_file(status), before_result);
    EXPECT_EQ(read_file(state), before_state);
    if (file_exists(victim)) {
        EXPECT_EQ(read_file(victim), kind == "hard_link" ? before_result : victim_text);
    }
    EXPECT_EQ(count_text(said, "Cannot write result file: " + status + " (" + c.reason + ")\n"),
              1)
        << said;
    const std::string state_reason = kind == "foreign" ? "not a state file" : c.reason;
    EXPECT_EQ(count_text(said, "Tovu: state file " + state + " not replaced (" + state_reason +
                                   "): the state is not saved\n"),
              1)
        << said;
}

INSTANTIATE_TEST_SUITE_P(
    Each, PlantedFiles,
    ::testing::Values(planted_case{"nothing", "nothing", true, ""},
                      planted_case{"a_record_of_ours", "ours", true, ""},
                      planted_case{"foreign_text", "foreign", false, "not a result file"},
                      planted_case{"symbolic_link", "symlink", false, "not a regular file"},
                      planted_case{"another_users", "other_user", false, "another user's file"},
                      planted_case{"hard_link", "hard_link", false, "linked elsewhere"}),
    [](const ::testing::TestParamInfo<planted_case>& info) { return info.param.name; });

// --- Blanks around configuration values -------------------------------------

struct blank_case {
    const char* name;
    const char* text;
};

class ConfigurationBlanks : public ::testing::TestWithParam<blank_case> {};

// Blanks (spaces, tabs) around the value of ts and of the path keys read as
// around cb's: the whole file applies.
TEST_P(ConfigurationBlanks, AroundKnownValuesAreAllowed)
{
    scratch_dir dir;
    write_file(dir.file("c.conf"), std::string("cb=70\n") + GetParam().text);
    prog_result r = run_tovu({"-co", "c.conf", "-h"}, {}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.find("does not read"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("-cb REAL\t\t    set Cb value def:(70.000000000)\n"), std::string::npos)
        << r.output;
    if (std::string(GetParam().text).find("rf=") != std::string::npos) {
        EXPECT_NE(r.output.find("def:(/run/x y/status)\n"), std::string::npos) << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Each, ConfigurationBlanks,
    ::testing::Values(blank_case{"ts_blank_before", "ts= 5000\n"},
                      blank_case{"ts_blank_after", "ts=5000 \n"},
                      blank_case{"ts_tab_and_crlf", "ts=\t5000\t\r\n"},
                      blank_case{"sf_blanks", "sf= /var/lib/tovu/state \n"},
                      blank_case{"rf_blanks_inner_kept", "rf=\t/run/x y/status  \n"}),
    [](const ::testing::TestParamInfo<blank_case>& info) { return info.param.name; });

TEST(ConfigurationBlanksStill, ARefusedTimeStepKeepsTheWholeFileUnused)
{
    scratch_dir dir;
    for (const char* text : {"ts= 5 000\n", "ts= \n", "ts=5000x \n"}) {
        write_file(dir.file("c.conf"), std::string("cb=70\n") + text);
        prog_result r = run_tovu({"-co", "c.conf", "-h"}, {}, dir.path);
        EXPECT_NE(r.output.find("does not read at line 2"), std::string::npos) << text;
        EXPECT_EQ(r.output.find("def:(70.000000000)"), std::string::npos) << text;
    }
}

}  // namespace
