// The real binary on the device emulator: lifecycle, messages and statuses of
// both processes, log rows, rotation, reloads and signals.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/settings.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/support/run_prog.h"

namespace {

constexpr int TIMEOUT_MS = 60000;

std::vector<std::string> directory_entries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

class DaemonEndToEnd : public daemon_test {
protected:
    // The tiny stream to its end, the configuration replaced by `new_config`,
    // SIGHUP, the stream again to its end, SIGTERM: a clean stop.
    void run_with_one_reload(const std::string& new_config)
    {
        daemon_processes p = start_daemon(args(), env(tiny()), out);
        ASSERT_EQ(p.foreground_status, 0);
        ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
        write_file(conf, new_config);
        signal_daemon(p.background, SIGHUP);
        ASSERT_TRUE(wait_for_text(trace, "get_data end", 2, TIMEOUT_MS));
        signal_daemon(p.background, SIGTERM);
        EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
    }

    // What that run measured: row 20 is the measurement awaited when SIGHUP
    // came (old settings), row 21 the one awaited at SIGTERM, in the new run
    // from row 20's state; at the end of the stream the last line repeats.
    std::vector<raw_line> tiny_with_one_reload() const
    {
        std::vector<raw_line> stream = read_raw_stream(tiny());
        stream.push_back(stream.back());
        stream.push_back(stream.back());
        return stream;
    }
};

TEST_F(DaemonEndToEnd, WholeStreamThenSigtermLogsEveryMeasurementAndEndsWithZero)
{
    daemon_processes p = start_daemon(args(), env(tiny()), out);
    ASSERT_EQ(p.foreground_status, 0);
    ASSERT_GT(p.background, 0);
    ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    signal_daemon(p.background, SIGTERM);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);

    // The measurement awaited when SIGTERM came is still logged: at the end of
    // its stream the emulator delivers the last one again.
    std::vector<raw_line> stream = read_raw_stream(tiny());
    ASSERT_EQ(stream.size(), 21u);
    stream.push_back(stream.back());
    expected_run want = expected_daemon_rows(stream, {});
    ASSERT_EQ(want.rows.size(), 21u);

    EXPECT_EQ(read_file(out), START_LINE + expected_console_lines(stream, 0, 21) + EXIT_LINE);
    EXPECT_EQ(read_file(log), joined_rows(want.rows, 0, 21));

    // Columns other than the estimate are what the data set's own log holds.
    std::vector<std::string> got = split_lines(read_file(log));
    std::vector<std::string> ref = split_lines(read_file(examples_dir() + "/tiny.log"));
    ASSERT_EQ(ref.size(), 20u);
    for (size_t i = 0; i < ref.size(); ++i) {
        auto drop_estimate = [](const std::string& row) {
            size_t a = row.find(',', row.find(',') + 1);
            size_t b = row.find(',', row.find(',', a + 1) + 1);
            return row.substr(0, a) + row.substr(b);
        };
        EXPECT_EQ(drop_estimate(got[i]), drop_estimate(ref[i])) << "row " << i;
    }

    std::vector<std::string> opens = trace_lines(trace, "open ");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].rfind("open pid=" + std::to_string(p.background) + " path=" + dev +
                                 " flags=0x0 fd=", 0),
              0u)
        << opens[0];
    EXPECT_EQ(trace_lines(trace, "set_update"),
              std::vector<std::string>{"set_update wake=5000 sleep=5000"});
    std::vector<std::string> results = trace_lines(trace, "set_result");
    ASSERT_EQ(results.size(), want.results.size());
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], "set_result percent=" + std::to_string(want.results[i].first) +
                                  " volts=" + std::to_string(want.results[i].second));
    EXPECT_EQ(trace_lines(trace, "get_data line=").size(), 22u);
}

TEST_F(DaemonEndToEnd, IntervalsFromTheCommandLineAreSentWakeFirst)
{
    daemon_processes p = start_daemon(args({"-w", "1000", "-s", "500"}),
                                      env(tiny(), {"TOVU_EMU_AT_END=fail"}), out);
    EXPECT_EQ(p.foreground_status, 0);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 255);
    EXPECT_EQ(trace_lines(trace, "set_update"),
              std::vector<std::string>{"set_update wake=1000 sleep=500"});
}

// Each request failing at its Nth call ends the background process with the
// request's message and -1; the rows before it are intact.
struct fault_case {
    const char* name;
    const char* fail;
    const char* message;  // %s: the device path
    size_t rows;
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.fail; }

class DaemonFaults : public DaemonEndToEnd, public ::testing::WithParamInterface<fault_case> {};

TEST_P(DaemonFaults, EndTheBackgroundWithTheMessageAndKeepTheRows)
{
    const fault_case& c = GetParam();
    daemon_processes p =
        start_daemon(args(), env(tiny(), {std::string("TOVU_EMU_FAIL=") + c.fail}), out);
    // No log before the device delivered its first measurement (the seed):
    // until then the start fails, and the starting command says so.
    const bool delivered = std::string(c.fail).rfind("get_data:1:", 0) != 0 &&
                           std::string(c.fail).rfind("open", 0) != 0 &&
                           std::string(c.fail).rfind("set_update", 0) != 0;
    if (delivered) {
        EXPECT_EQ(p.foreground_status, 0);
        EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 255);
    } else {
        expect_failed_start(p);
    }

    std::vector<raw_line> stream = read_raw_stream(tiny());
    expected_run want = expected_daemon_rows(stream, {});
    char message[512];
    std::snprintf(message, sizeof message, c.message, dev.c_str());
    EXPECT_EQ(read_file(out), START_LINE + expected_console_lines(stream, 0, c.rows) + message);
    EXPECT_EQ(file_exists(log), delivered);
    if (delivered) {
        EXPECT_EQ(read_file(log), joined_rows(want.rows, 0, c.rows));
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachRequest, DaemonFaults,
    ::testing::Values(
        fault_case{"open", "open:1", "Cannot open device: %s\n", 0},
        fault_case{"set_update", "set_update:1:-22", "ioctl_tovu_set_update failed:-22\n", 0},
        fault_case{"seeding_get_data", "get_data:1:-5", "ioctl_tovu_get_data failed:-5\n", 0},
        fault_case{"get_data_7th", "get_data:7:-11", "ioctl_tovu_get_data failed:-11\n", 5},
        fault_case{"set_result_1st", "set_result:1:-2", "ioctl_tovu_set_result failed:-2\n", 1},
        fault_case{"set_result_4th", "set_result:4:-9", "ioctl_tovu_set_result failed:-9\n", 4},
        fault_case{"set_result_last", "set_result:20:-1", "ioctl_tovu_set_result failed:-1\n",
                   20}),
    [](const ::testing::TestParamInfo<fault_case>& info) { return info.param.name; });

TEST_F(DaemonEndToEnd, ExhaustedStreamThatFailsKeepsEveryRow)
{
    daemon_processes p = start_daemon(args(), env(tiny(), {"TOVU_EMU_AT_END=fail"}), out);
    EXPECT_EQ(p.foreground_status, 0);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 255);
    std::vector<raw_line> stream = read_raw_stream(tiny());
    EXPECT_EQ(read_file(out),
              START_LINE + expected_console_lines(stream, 0, 20) +
                  "ioctl_tovu_get_data failed:-1\n");
    EXPECT_EQ(read_file(log), joined_rows(expected_daemon_rows(stream, {}).rows, 0, 20));
}

// A phone with a missing driver or a wrong -df, and a unit that restarts
// the service: eleven failed starts leave the log and every generation as
// they were. Before, each start rotated first, and the eleventh had replaced
// all ten saved generations with empty files. The next start that gets a
// measurement rotates as always, gaps kept.
TEST_F(DaemonEndToEnd, FailedStartsPushNoGenerationOut)
{
    write_file(log, "old log\n");
    write_file(log + ".3", "generation three\n");
    const std::string missing = dir.file("no-such-device");
    for (int start = 0; start < 11; ++start) {
        SCOPED_TRACE(start);
        remove(out.c_str());
        daemon_processes p =
            start_daemon({"-d", "-df", missing, "-lf", log, "-co", conf}, {}, out);
        expect_failed_start(p);
        EXPECT_EQ(read_file(out), START_LINE + "Cannot open device: " + missing + "\n");
    }
    EXPECT_EQ(directory_entries(dir.path),
              (std::vector<std::string>{"out", "tovu.conf", "tovu.log", "tovu.log.3"}));
    EXPECT_EQ(read_file(log), "old log\n");
    EXPECT_EQ(read_file(log + ".3"), "generation three\n");

    daemon_processes p = start_daemon(args(), env(tiny(), {"TOVU_EMU_AT_END=fail"}), out);
    EXPECT_EQ(p.foreground_status, 0);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 255);
    EXPECT_EQ(read_file(log + ".1"), "old log\n");
    EXPECT_FALSE(file_exists(log + ".2"));
    EXPECT_FALSE(file_exists(log + ".3"));
    EXPECT_EQ(read_file(log + ".4"), "generation three\n");
    std::vector<raw_line> stream = read_raw_stream(tiny());
    EXPECT_EQ(read_file(log), joined_rows(expected_daemon_rows(stream, {}).rows, 0, 20));
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// An empty log (a start that got no row written) is no generation: the
// next start replaces it instead of pushing the oldest generation out.
TEST_F(DaemonEndToEnd, AnEmptyLogIsNotRotated)
{
    write_file(log, "");
    for (int k = 1; k <= 10; ++k)
        write_file(log + "." + std::to_string(k), "generation " + std::to_string(k) + "\n");
    daemon_processes p = start_daemon(args(), env(tiny(), {"TOVU_EMU_AT_END=fail"}), out);
    EXPECT_EQ(p.foreground_status, 0);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 255);
    for (int k = 1; k <= 10; ++k)
        EXPECT_EQ(read_file(log + "." + std::to_string(k)),
                  "generation " + std::to_string(k) + "\n");
    std::vector<raw_line> stream = read_raw_stream(tiny());
    EXPECT_EQ(read_file(log), joined_rows(expected_daemon_rows(stream, {}).rows, 0, 20));
    EXPECT_EQ(read_file(out).find("appending"), std::string::npos);
}

TEST_F(DaemonEndToEnd, DefaultDeviceMissingIsNamedInTheMessage)
{
    if (file_exists("/dev/tovu0"))
        GTEST_SKIP() << "this machine has a /dev/tovu0";
    daemon_processes p = start_daemon({"-d", "-lf", log, "-co", conf}, {}, out);
    expect_failed_start(p);
    EXPECT_EQ(read_file(out), START_LINE + "Cannot open device: /dev/tovu0\n");
}

// The log is created once the device has delivered its first measurement,
// before any row or result.
TEST_F(DaemonEndToEnd, LogInAMissingFolderFailsOnceTheDeviceHasDelivered)
{
    log = dir.file("missing/tovu.log");
    daemon_processes p = start_daemon(args(), env(tiny()), out);
    expect_failed_start(p);
    EXPECT_EQ(read_file(out), START_LINE + "Failed to open log file: " + log + "\n");
    EXPECT_EQ(trace_lines(trace, "open").size(), 1u);
    EXPECT_EQ(trace_lines(trace, "get_data line=").size(), 1u);
    EXPECT_TRUE(trace_lines(trace, "set_result").empty());
}

TEST_F(DaemonEndToEnd, UnwritableLogPathFailsAfterTheRotation)
{
    // A log path naming a folder: its generations (files inside it) still
    // move up, then the log itself cannot be opened.
    ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0755), 0);
    log = dir.file("logs/");
    write_file(log + ".1", "generation one\n");
    write_file(log + ".2", "generation two\n");
    daemon_processes p = start_daemon(args(), env(tiny()), out);
    expect_failed_start(p);
    EXPECT_EQ(read_file(out), START_LINE + "Failed to open log file: " + log + "\n");
    EXPECT_FALSE(file_exists(log + ".1"));
    EXPECT_EQ(read_file(log + ".2"), "generation one\n");
    EXPECT_EQ(read_file(log + ".3"), "generation two\n");
    EXPECT_TRUE(trace_lines(trace, "set_result").empty());
}

TEST_F(DaemonEndToEnd, PlantedSymbolicLinkIsNotFollowed)
{
    // The link survives the rotation only when no generation can move: all
    // ten names are taken by non-empty folders. The daemon leaves it alone
    // and goes on without a log, still reporting every measurement.
    const std::string precious = dir.file("precious");
    write_file(precious, "not a log\n");
    ASSERT_EQ(symlink(precious.c_str(), log.c_str()), 0);
    for (int k = 1; k <= 10; ++k) {
        const std::string g = log + "." + std::to_string(k);
        ASSERT_EQ(mkdir(g.c_str(), 0755), 0);
        write_file(g + "/keep", "x");
    }
    daemon_processes p = start_daemon(args(), env(tiny()), out);
    EXPECT_EQ(p.foreground_status, 0);
    ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    signal_daemon(p.background, SIGTERM);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
    std::vector<raw_line> stream = read_raw_stream(tiny());
    stream.push_back(stream.back());
    EXPECT_EQ(read_file(out), START_LINE + "Not logging, not a regular file of this service: " +
                                  log + "\n" + expected_console_lines(stream, 0, 21) +
                                  "Rows not written to log file: 21\n" + EXIT_LINE);
    EXPECT_EQ(read_file(precious), "not a log\n");
    char target[4096];
    ssize_t n = readlink(log.c_str(), target, sizeof target);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(target, static_cast<size_t>(n)), precious);
    EXPECT_EQ(trace_lines(trace, "set_result").size(), 21u);
}

void cb_changed(int) { tovu.cb = 5.0; }

TEST_F(DaemonEndToEnd, ChangedCbTakesEffectAtTheNextSighupAndTheLogStays)
{
    ASSERT_NO_FATAL_FAILURE(run_with_one_reload("cb=5\n"));
    std::vector<raw_line> stream = tiny_with_one_reload();
    expected_run want = expected_daemon_rows(stream, {21}, cb_changed);
    ASSERT_EQ(want.rows.size(), 22u);
    EXPECT_EQ(read_file(log), joined_rows(want.rows, 0, 22));
    EXPECT_EQ(read_file(out), START_LINE + expected_console_lines(stream, 0, 21) + RELOAD_LINE +
                                  expected_console_lines(stream, 0, 22).substr(
                                      expected_console_lines(stream, 0, 21).size()) +
                                  EXIT_LINE);

    // Without the new cb the row after the reload would differ.
    tovu.cb = 64.21946;
    expected_run unchanged = expected_daemon_rows(stream, {21});
    EXPECT_EQ(joined_rows(unchanged.rows, 0, 21), joined_rows(want.rows, 0, 21));
    EXPECT_NE(unchanged.rows[21], want.rows[21]);

    EXPECT_EQ(trace_lines(trace, "set_update").size(), 2u);
    EXPECT_EQ(trace_lines(trace, "open").size(), 1u);
    EXPECT_EQ(trace_lines(trace, "set_result").size(), 22u);
    // The reload re-applied -lf: the same log went on, not rotated again, and
    // no other file appeared.
    EXPECT_EQ(directory_entries(dir.path),
              (std::vector<std::string>{"out", "tovu.conf", "tovu.log", "tovu.log.lock", "trace"}));
}

void cb_five(int) { tovu.cb = 5.0; }

// A reload that meets a configuration that does not read whole (a value
// that does not convert, a file torn by a power cut in the middle of its
// last value) keeps every value in force and says so; the service goes on.
// Before, the first ended the daemon with status 255 and the driver stuck at
// its last percentage; the second replaced the model with cb 30 and cc 2.
TEST_F(DaemonEndToEnd, ReloadMeetingAFileThatDoesNotReadKeepsTheValuesInForce)
{
    for (const char* bad : {"cb=oops\n", "cb=30\ncc=2"}) {
        SCOPED_TRACE(bad);
        SetUp();
        remove(log.c_str());
        remove(trace.c_str());
        remove(out.c_str());
        write_file(conf, "cb=5\n");
        ASSERT_NO_FATAL_FAILURE(run_with_one_reload(bad));
        std::vector<raw_line> stream = tiny_with_one_reload();
        tovu.cb = 5.0;
        expected_run want = expected_daemon_rows(stream, {21}, cb_five);
        ASSERT_EQ(want.rows.size(), 22u);
        EXPECT_EQ(read_file(log), joined_rows(want.rows, 0, 22));
        const std::string line = std::string(bad).find("oops") != std::string::npos ? "1" : "2";
        EXPECT_EQ(read_file(out),
                  START_LINE + expected_console_lines(stream, 0, 21) + RELOAD_LINE +
                      "Warning: Config file " + conf + " does not read at line " + line +
                      ": keeping the settings in force\n" +
                      expected_console_lines(stream, 0, 22).substr(
                          expected_console_lines(stream, 0, 21).size()) +
                      EXIT_LINE);
        EXPECT_EQ(trace_lines(trace, "set_update").size(), 2u);
        EXPECT_EQ(trace_lines(trace, "set_result").size(), 22u);
    }
}

// Charge tables for the reload tests: the fixed one moved by -50 mV and by
// +50 mV, so that the tiny stream's voltages map to other percentages.
const char* const TABLE_LOW = "3.136,3.569,3.623,3.702,3.781,3.955,3.992,4.037,4.121";
const char* const TABLE_HIGH = "3.236,3.669,3.723,3.802,3.881,4.055,4.092,4.137,4.221";

void use_table(const char* text)
{
    parse_charge_table(text, tovu.charge_table);
    tovu.charge_table_set = 1;
}
void table_high(int) { use_table(TABLE_HIGH); }
void table_removed(int) { tovu.charge_table_set = 0; }

struct table_reload {
    const char* after;             // the file's ct line after the change, or ""
    void (*at_reload)(int);        // the same change in the reference run
};

class DaemonTableReload : public DaemonEndToEnd,
                          public ::testing::WithParamInterface<table_reload> {};

// The percentages logged and reported go through the table in force: the
// file's at the start, and the new one (or, with the key gone, the fixed
// one) from the first measurement after SIGHUP.
TEST_P(DaemonTableReload, NewTableTakesEffectAtTheNextSighup)
{
    write_file(conf, std::string("ct=") + TABLE_LOW + "\n");
    ASSERT_NO_FATAL_FAILURE(run_with_one_reload(GetParam().after));
    // Row 20 is still under the old table, row 21 the first measurement of
    // the run after the reload.
    std::vector<raw_line> stream = tiny_with_one_reload();
    use_table(TABLE_LOW);
    expected_run want = expected_daemon_rows(stream, {21}, GetParam().at_reload);
    ASSERT_EQ(want.rows.size(), 22u);
    EXPECT_EQ(read_file(log), joined_rows(want.rows, 0, 22));
    std::vector<std::string> results = trace_lines(trace, "set_result");
    ASSERT_EQ(results.size(), 22u);
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], "set_result percent=" + std::to_string(want.results[i].first) +
                                  " volts=" + std::to_string(want.results[i].second));

    // Under the old table throughout, the last row and report would differ.
    use_table(TABLE_LOW);
    expected_run unchanged = expected_daemon_rows(stream, {21});
    EXPECT_EQ(joined_rows(unchanged.rows, 0, 21), joined_rows(want.rows, 0, 21));
    EXPECT_NE(unchanged.rows[21], want.rows[21]);
    EXPECT_NE(unchanged.results[21].first, want.results[21].first);
    tovu.charge_table_set = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, DaemonTableReload,
    ::testing::Values(table_reload{"ct=3.236,3.669,3.723,3.802,3.881,4.055,4.092,4.137,4.221\n",
                                   table_high},
                      table_reload{"", table_removed}),
    [](const ::testing::TestParamInfo<table_reload>& info) {
        return std::string(info.param.after[0] != '\0' ? "Changed" : "Removed");
    });

TEST_F(DaemonEndToEnd, RequestFailingAfterAReloadEndsWithItsMessage)
{
    daemon_processes p =
        start_daemon(args(), env(tiny(), {"TOVU_EMU_FAIL=set_update:2:-4"}), out);
    ASSERT_EQ(p.foreground_status, 0);
    ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    signal_daemon(p.background, SIGHUP);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 255);
    std::vector<raw_line> stream = read_raw_stream(tiny());
    stream.push_back(stream.back());
    EXPECT_EQ(read_file(out), START_LINE + expected_console_lines(stream, 0, 21) + RELOAD_LINE +
                                  "ioctl_tovu_set_update failed:-4\n");
    EXPECT_EQ(read_file(log), joined_rows(expected_daemon_rows(stream, {}).rows, 0, 21));
}

TEST_F(DaemonEndToEnd, LostStandardOutputDoesNotStopTheService)
{
    // Enough rows that the console output overflows its buffer many times.
    std::vector<raw_line> day = read_raw_stream(examples_dir() + "/day.raw");
    ASSERT_GT(day.size(), 3001u);
    day.resize(3001);
    const std::string stream = dir.file("part.raw");
    write_raw_stream(stream, day);

    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    daemon_processes p = start_daemon(args(), env(stream), out, pipe_fds[1]);
    close(pipe_fds[1]);
    close(pipe_fds[0]);  // nobody reads the console any more
    ASSERT_EQ(p.foreground_status, 0);
    ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    signal_daemon(p.background, SIGTERM);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
    day.push_back(day.back());
    EXPECT_EQ(read_file(log), joined_rows(expected_daemon_rows(day, {}).rows, 0, 3001));
    EXPECT_EQ(trace_lines(trace, "set_result").size(), 3001u);
}

// Signals at exact points: the emulator raises them at the start of a chosen
// request, that is while the daemon waits in it.
TEST_F(DaemonEndToEnd, SignalDuringAPacedWaitLetsTheAwaitedMeasurementThrough)
{
    const int speed = 2;
    auto started = std::chrono::steady_clock::now();
    daemon_processes p = start_daemon(
        args({"-w", "200", "-s", "100"}),
        env(tiny(), {"TOVU_EMU_SPEED=" + std::to_string(speed),
                     "TOVU_EMU_SIGNAL=get_data:6:" + std::to_string(SIGHUP) + ",get_data:21:" +
                         std::to_string(SIGTERM)}),
        out);
    ASSERT_EQ(p.foreground_status, 0);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
    double elapsed_ms = std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - started)
                            .count();

    // Each signal lets the measurement it interrupted be logged and
    // reported; the reload (or the stop) comes after it.
    std::vector<raw_line> stream = read_raw_stream(tiny());
    expected_run want = expected_daemon_rows(stream, {5});
    EXPECT_EQ(read_file(log), joined_rows(want.rows, 0, 20));
    std::string console = expected_console_lines(stream, 0, 20);
    size_t after_row_4 = expected_console_lines(stream, 0, 5).size();
    EXPECT_EQ(read_file(out), START_LINE + console.substr(0, after_row_4) + RELOAD_LINE +
                                  console.substr(after_row_4) + EXIT_LINE);
    EXPECT_EQ(trace_lines(trace, "set_result").size(), 20u);

    // No wait was cut short: the run took at least the intervals of the
    // twenty measurements that were followed by one.
    double paced_ms = 0.0;
    for (size_t k = 0; k < 20; ++k)
        paced_ms += (stream[k].asleep ? 100.0 : 200.0) / speed;
    EXPECT_GE(elapsed_ms, paced_ms);
}

TEST_F(DaemonEndToEnd, ReloadBeforeTheFirstStepGoesOnFromTheSeededState)
{
    daemon_processes p = start_daemon(
        args(), env(tiny(), {"TOVU_EMU_SIGNAL=get_data:1:" + std::to_string(SIGHUP)}), out);
    ASSERT_EQ(p.foreground_status, 0);
    ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    signal_daemon(p.background, SIGTERM);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);

    std::vector<raw_line> stream = read_raw_stream(tiny());
    stream.push_back(stream.back());
    expected_run want = expected_daemon_rows(stream, {0});
    EXPECT_EQ(read_file(log), joined_rows(want.rows, 0, 21));
    EXPECT_EQ(read_file(out),
              START_LINE + RELOAD_LINE + expected_console_lines(stream, 0, 21) + EXIT_LINE);
    // From the seed's 3.8 V or so, not from a zero state.
    double first_estimate = 0.0;
    ASSERT_EQ(std::sscanf(read_file(log).c_str(), "%*d,%*u,%lf", &first_estimate), 1);
    EXPECT_GT(first_estimate, 3.5);
}

TEST_F(DaemonEndToEnd, StopWinsWhenBothSignalsCame)
{
    const std::string both = "TOVU_EMU_SIGNAL=get_data:4:" + std::to_string(SIGHUP) +
                             ",get_data:4:" + std::to_string(SIGTERM);
    daemon_processes p = start_daemon(args(), env(tiny(), {both}), out);
    ASSERT_EQ(p.foreground_status, 0);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
    std::vector<raw_line> stream = read_raw_stream(tiny());
    EXPECT_EQ(read_file(out), START_LINE + expected_console_lines(stream, 0, 3) + EXIT_LINE);
    EXPECT_EQ(read_file(log), joined_rows(expected_daemon_rows(stream, {}).rows, 0, 3));
    EXPECT_EQ(trace_lines(trace, "set_update").size(), 1u);
}

// The emulator's stream format: five integers per line. A malformed stream is
// refused at the open, never read with its fields shifted between lines.
struct stream_case {
    const char* name;
    const char* text;
    int served;  // measurements delivered; -1: the open is refused
};

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

class EmulatorStreams : public DaemonEndToEnd, public ::testing::WithParamInterface<stream_case> {};

TEST_P(EmulatorStreams, ServeWellFormedLinesAndRefuseTheRest)
{
    const stream_case& c = GetParam();
    const std::string stream = dir.file("s.raw");
    write_file(stream, c.text);
    daemon_processes p = start_daemon(args(), env(stream, {"TOVU_EMU_AT_END=fail"}), out);
    if (c.served < 0) {
        expect_failed_start(p);
    } else {
        EXPECT_EQ(p.foreground_status, 0);
        EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 255);
    }
    if (c.served < 0) {
        EXPECT_EQ(read_file(out), START_LINE + "Cannot open device: " + dev + "\n");
        EXPECT_EQ(trace_lines(trace, "get_data").size(), 0u);
    } else {
        EXPECT_EQ(trace_lines(trace, "get_data line=").size(), static_cast<size_t>(c.served));
        EXPECT_EQ(split_lines(read_file(log)).size(), static_cast<size_t>(c.served - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EmulatorStreams,
    ::testing::Values(
        stream_case{"plain", "262144 0 65536 1 0\n262144 0 65536 2 1\n262144 0 0 3 0", 3},
        stream_case{"crlf_blanks_and_blank_lines",
                    "262144 0 65536 1 0\r\n\r\n  \n\t262144 0 65536 2 1  \r\n", 2},
        // Three plus two fields must not become one measurement.
        stream_case{"line_split_in_two", "262144 0 0\n5 0\n262144 0 65536 9 1\n", -1},
        stream_case{"four_fields", "262144 0 65536 1\n262144 0 65536 2 0\n", -1},
        stream_case{"six_fields", "262144 0 65536 1 0 7\n", -1},
        stream_case{"negative_timestamp", "262144 0 65536 -1 0\n", -1},
        stream_case{"trailing_text", "262144 0 65536 1 0x\n", -1},
        stream_case{"voltage_out_of_range", "2147483648 0 0 1 0\n", -1}),
    [](const ::testing::TestParamInfo<stream_case>& info) { return info.param.name; });

TEST_F(DaemonEndToEnd, SignalFromOutsideDuringAPacedWaitDoesNotCutTheWaitShort)
{
    // The seed is delivered at once; the next measurement only after the
    // wake interval, even though a SIGHUP lands in the middle of that wait.
    const int interval_ms = 800;
    std::vector<raw_line> stream = read_raw_stream(tiny());
    stream.resize(2);
    const std::string part = dir.file("part.raw");
    write_raw_stream(part, stream);
    daemon_processes p =
        start_daemon(args({"-w", std::to_string(interval_ms), "-s", std::to_string(interval_ms)}),
                     env(part, {"TOVU_EMU_SPEED=1", "TOVU_EMU_TRACE_WAITS=1"}), out);
    ASSERT_EQ(p.foreground_status, 0);
    // The emulator says when the wait begins and, from the real clock, how
    // long after the seed's delivery it ended: no guess at either.
    ASSERT_TRUE(wait_for_text(trace, "wait ms=", 1, TIMEOUT_MS));
    signal_daemon(p.background, SIGHUP);
    ASSERT_TRUE(wait_for_text(trace, "get_data line=1", 1, TIMEOUT_MS));
    ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    signal_daemon(p.background, SIGTERM);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);

    // A wait ended by the signal would end well before the interval.
    std::vector<std::string> waited = trace_lines(trace, "waited ms=");
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_GE(std::atof(waited[0].c_str() + 10), interval_ms);
    // The awaited measurement is logged before the reload; the one
    // delivered again at SIGTERM after it.
    stream.push_back(stream.back());
    expected_run want = expected_daemon_rows(stream, {1});
    EXPECT_EQ(read_file(log), joined_rows(want.rows, 0, 2));
    std::string console = expected_console_lines(stream, 0, 2);
    size_t first = expected_console_lines(stream, 0, 1).size();
    EXPECT_EQ(read_file(out), START_LINE + console.substr(0, first) + RELOAD_LINE +
                                  console.substr(first) + EXIT_LINE);
}

TEST_F(DaemonEndToEnd, WaitTooLongForTheClockIsStillAWait)
{
    // 5000 ms divided by 1e-12 is more nanoseconds than a long long holds;
    // such a wait must not turn into none.
    daemon_processes p = start_daemon(
        args(), env(tiny(), {"TOVU_EMU_SPEED=1e-12", "TOVU_EMU_TRACE_WAITS=1"}), out);
    ASSERT_EQ(p.foreground_status, 0);
    ASSERT_GT(p.background, 0);
    // The wait the emulator begins is the capped one (about a century, or
    // to the end of a 32-bit time_t): at least a year of milliseconds.
    ASSERT_TRUE(wait_for_text(trace, "wait ms=", 1, TIMEOUT_MS));
    std::vector<std::string> waits = trace_lines(trace, "wait ms=");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_GE(std::atof(waits[0].c_str() + 8), 365.0 * 24 * 3600 * 1000);
    EXPECT_EQ(trace_lines(trace, "get_data line=").size(), 1u);
    // The wait goes on through signals, so only SIGKILL ends it.
    signal_daemon(p.background, SIGKILL);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 128 + SIGKILL);
}

}  // namespace
