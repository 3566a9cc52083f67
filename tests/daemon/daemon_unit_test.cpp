// The device requests and the daemon's per-sample pieces, in-process, on a
// fake driver.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/device.h"
#include "frame/settings.h"
#include "logs/sample_log.h"
#include "tests/daemon/fake_device.h"
#include "tests/support/run_prog.h"

namespace {

// Checks how the daemon talks to its device and logs its steps, by queuing raw readings on a fake
// driver, calling the real functions and comparing the recorded requests, log rows, console text
// and flags. Three fixtures build on one another: this base restores default settings and empties
// the fake, one adds parameters for the result report, and one adds an open log and a battery
// model. The tests share process-wide state (tovu, daemon_run, the two signal flags, the signal
// handlers), so each fixture puts its part back. The rotation tests stand apart and need just a
// log path and a scratch folder.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because argv holds non-const char pointers; the list ends in a null
        // pointer as main's does.
        char name[] = "tovu";
        char* argv[] = {name, nullptr};
        set_defaults(1, argv);
        fake_device_reset();
    }
    void TearDown() override { device_fd = -1; }

    // Reads one 32-bit word of a request's payload in host byte order; index counts words, so
    // index 1 starts at byte 4. The copy avoids reading an int through a byte pointer that may not
    // be aligned.
    static int32_t word(const fake_request& r, int index)
    {
        int32_t w;
        std::memcpy(&w, r.bytes.data() + 4 * index, 4);
        return w;
    }
};

// Builds one reading as the driver would deliver it. Voltage and currents are raw 16.16 fixed
// point, so 65536 stands for 1.0.
raw_measurement measurement(int32_t v, int32_t charge, int32_t discharge, uint64_t t, int32_t asleep)
{
    raw_measurement m;
    // The two words the program does not read hold garbage.
    m.raw_voltage = v;
    m.raw_charge_current = charge;
    m.raw_discharge_current = discharge;
    m.unused0 = 0x7f7f7f7f;
    m.timestamp = t;
    m.asleep = asleep;
    m.unused1 = -1;
    return m;
}

TEST_F(DeviceTest, GetDataConvertsFixedPointAndCopiesTimestampAndSleep)
{
    // 98304 / 65536 is 1.5 and -65536 / 65536 is -1.0. The timestamp has its top bit set, so a
    // detour through a signed or floating type would show, and 7 shows that the sleep word is
    // copied as it is and not reduced to 0 or 1.
    fake_device.pending.push_back(
        measurement(262144, 98304, -65536, 0xfedcba9876543210ULL, 7));
    // Starts from values that differ from the expected ones, so a field left unwritten fails its
    // check.
    sample s(9.0, 9.0, 9.0, 9, 9);
    ioctl_tovu_get_data(&s);
    ASSERT_EQ(fake_device.requests.size(), 1u);
    EXPECT_EQ(fake_device.requests[0].number, 0x40049a01UL);
    EXPECT_EQ(s.voltage(), 4.392);  // 4.0 V in 16.16, times voltage_scale 1.098
    EXPECT_EQ(s.charge_current(), 1.5);
    EXPECT_EQ(s.discharge_current(), -1.0);
    EXPECT_EQ(s.timestamp(), 0xfedcba9876543210ULL);
    EXPECT_EQ(s.asleep(), 7);
}

TEST_F(DeviceTest, GetDataUsesTheVoltageScaleInForceAtEachCall)
{
    // Both readings carry the same raw voltage, 229376 / 65536 = 3.5, so a change in the result
    // can come from the scale alone. A raw charge of 1 is the smallest step, 1/65536, and must
    // survive unrounded.
    fake_device.pending.push_back(measurement(3 * 65536 + 32768, 1, 0, 1, 0));
    fake_device.pending.push_back(measurement(3 * 65536 + 32768, 1, 0, 2, 0));
    sample s;
    tovu.voltage_scale = 1.0;
    ioctl_tovu_get_data(&s);
    EXPECT_EQ(s.voltage(), 3.5);
    EXPECT_EQ(s.charge_current(), 1.0 / 65536.0);
    tovu.voltage_scale = 2.0;
    ioctl_tovu_get_data(&s);
    EXPECT_EQ(s.voltage(), 7.0);
    EXPECT_EQ(s.asleep(), 0);
}

// The payload order is the reverse of the argument order: the second argument, 1000, goes into
// word 0 and the first, 500, into word 1. Two different values make a swap visible.
TEST_F(DeviceTest, SetUpdateSendsWakeIntervalFirst)
{
    ioctl_tovu_set_update(500, 1000);
    ASSERT_EQ(fake_device.requests.size(), 1u);
    EXPECT_EQ(fake_device.requests[0].number, 0x80049a00UL);
    EXPECT_EQ(word(fake_device.requests[0], 0), 1000);
    EXPECT_EQ(word(fake_device.requests[0], 1), 500);
}

// One call of ioctl_tovu_set_result and the two words it must send. The inputs are in argument
// order, volts first, while the expected words are in payload order, percent first.
struct result_case {
    double estimate;
    double percentage;
    int32_t percent_sent;
    int32_t volts_sent;
};

// GoogleTest finds this by argument lookup and uses it in failure messages; without it the struct
// would be printed as raw bytes.
void PrintTo(const result_case& c, std::ostream* os)
{
    *os << c.estimate << " V at " << c.percentage << " %";
}

// The case's name: "3p99V_99p7pct" for 3.99 V at 99.7 % ("." as p, "-" as
// m, the exponent's "+" left out).
std::string result_case_name(const ::testing::TestParamInfo<result_case>& info)
{
    // GoogleTest accepts letters, digits and underscores in a case name, and the names must be
    // unique. -1e300 prints as "-1e+300" and becomes "m1e300". %g keeps six significant digits, so
    // two cases that differ only beyond those would collide.
    auto part = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value);
        std::string out;
        for (const char c : std::string(text)) {
            if (c == '.')
                out += 'p';
            else if (c == '-')
                out += 'm';
            else if (c != '+')
                out += c;
        }
        return out;
    };
    return part(info.param.estimate) + "V_" + part(info.param.percentage) + "pct";
}

// Takes the parameter interface alone, since DeviceTest already brings in ::testing::Test;
// TestWithParam would add a second copy of that base.
class SetResultTest : public DeviceTest, public ::testing::WithParamInterface<result_case> {};

TEST_P(SetResultTest, SendsPercentThenVoltsTruncatedAndClamped)
{
    const result_case& c = GetParam();
    ioctl_tovu_set_result(c.estimate, c.percentage);
    ASSERT_EQ(fake_device.requests.size(), 1u);
    EXPECT_EQ(fake_device.requests[0].number, 0x80049a02UL);
    EXPECT_EQ(word(fake_device.requests[0], 0), c.percent_sent);
    EXPECT_EQ(word(fake_device.requests[0], 1), c.volts_sent);
}

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Truncation goes towards zero, so -0.9 and -0.5 both give 0 and not -1. The last two rows sit at
// the edges of int: 2147483647.9 still truncates to INT_MAX, while 2147483648.0 is one too large
// and has to be clamped. Converting such a double directly would be undefined behaviour.
INSTANTIATE_TEST_SUITE_P(
    Values, SetResultTest,
    ::testing::Values(result_case{3.99, 99.7, 99, 3}, result_case{3.97, 87.6, 87, 3},
                      result_case{4.171, 100.0, 100, 4}, result_case{-0.9, -0.5, 0, 0},
                      result_case{-3.5, -99.99, -99, -3},
                      // Not a number: -1, which no charge level can be.
                      result_case{NaN, NaN, -1, -1}, result_case{3.7, NaN, -1, 3},
                      // Outside the int range: clamped to it.
                      result_case{1e12, INF, INT_MAX, INT_MAX},
                      result_case{-INF, -1e300, INT_MIN, INT_MIN},
                      result_case{2147483647.9, -2147483648.9, INT_MIN, INT_MAX},
                      result_case{-2147483649.0, 2147483648.0, INT_MAX, INT_MIN}),
    result_case_name);

class DaemonStepTest : public DeviceTest {
protected:
    void SetUp() override
    {
        // Must come first: the model below is built from settings that the base fixture resets.
        DeviceTest::SetUp();
        stop_requested = 0;
        reload_requested = 0;
        // A fatal failure here makes GoogleTest skip the test body; TearDown still runs.
        ASSERT_TRUE(log_open(&daemon_run.log, log_path.c_str()));
        // A start other than zero shows that numbering carries on from the stored index.
        daemon_run.row_index = 7;
        daemon_run.model = new battery_model(0.0, tovu.rc, tovu.re, tovu.cc, tovu.cb, 2.0);
        daemon_run.current = sample();
        daemon_run.last_state = state_pair();
    }
    // Closes the log while the scratch folder still exists, since the members are destroyed after
    // TearDown. The fixture owns the model, so it is deleted here and the pointer cleared before
    // the base cleans up.
    void TearDown() override
    {
        log_close(&daemon_run.log);
        delete daemon_run.model;
        daemon_run.model = nullptr;
        stop_requested = 0;
        reload_requested = 0;
        DeviceTest::TearDown();
    }

    // Builds the expected log row with the daemon's own format macro, so the comparison covers the
    // values and their order but not the format text itself. x0 is the bulk estimate, which is
    // also turned into the first percentage; the second comes from the measured voltage.
    static std::string row(int index, const sample& s, double x0)
    {
        char text[512];
        std::snprintf(text, sizeof text, TOVU_LOG_ROW_FORMAT, index,
                      static_cast<unsigned long long>(s.timestamp()), x0, voltage_to_percent(x0),
                      net_current(s), s.charge_current(), s.discharge_current(), s.voltage(),
                      voltage_to_percent(s.voltage()), s.asleep());
        return text;
    }

    // Has to be declared before log_path, whose initialiser uses it; members are built in
    // declaration order.
    scratch_dir dir;
    std::string log_path = dir.file("log");
};

TEST_F(DaemonStepTest, NextSampleIsNullOnceEitherFlagIsSetAndAsksNothing)
{
    const sig_atomic_t flags[][2] = {{1, 0}, {0, 1}, {1, 1}};
    for (const auto& f : flags) {
        stop_requested = f[0];
        reload_requested = f[1];
        EXPECT_EQ(daemon_next_sample(), nullptr);
    }
    // A pending stop or reload must be noticed before the device is asked, so no request may have
    // been recorded.
    EXPECT_TRUE(fake_device.requests.empty());
}

TEST_F(DaemonStepTest, NextSampleRefillsTheCurrentSample)
{
    fake_device.pending.push_back(measurement(262144, 0, 65536, 42, 1));
    const sample* s = daemon_next_sample();
    // The result points at the shared daemon_run.current, not at a copy, so the next call
    // overwrites what an earlier pointer shows.
    ASSERT_EQ(s, &daemon_run.current);
    EXPECT_EQ(s->voltage(), 4.392);
    EXPECT_EQ(s->discharge_current(), 1.0);
    EXPECT_EQ(s->timestamp(), 42u);
    EXPECT_EQ(fake_device.requests.size(), 1u);
}

TEST_F(DaemonStepTest, EachStepWritesAFlushedRowAndReportsTheEstimate)
{
    // The first timestamp is the largest 64-bit unsigned value, which a signed format would print
    // as -1.
    fake_device.pending.push_back(measurement(240000, 20000, 30000, 18446744073709551615ULL, 0));
    fake_device.pending.push_back(measurement(250000, 0, 40000, 5, 1));
    std::string rows;
    std::string console;
    // Each pair is the bulk estimate, then the surface estimate.
    const double estimates[][2] = {{3.99, 3.95}, {3.5, 3.49}};
    for (const auto& e : estimates) {
        ASSERT_NE(daemon_next_sample(), nullptr);
        // Copies the sample and the index before the step, because the step advances the index and
        // the expected texts need the old one.
        const sample s = daemon_run.current;
        const int index = daemon_run.row_index;
        ::testing::internal::CaptureStdout();
        daemon_on_step(e[0], e[1]);
        std::string printed = ::testing::internal::GetCapturedStdout();
        char line[256];
        std::snprintf(line, sizeof line, "%d,%llu,%lf,%lf\n", index,
                      static_cast<unsigned long long>(s.timestamp()), net_current(s),
                      s.voltage());
        EXPECT_EQ(printed, line);
        // Rows accumulate, so the second round also proves that the new row is appended and the
        // first one kept.
        rows += row(index, s, e[0]);
        // On disk before the next request, without closing the stream.
        EXPECT_EQ(read_file(log_path), rows);
        EXPECT_EQ(daemon_run.row_index, index + 1);
        EXPECT_EQ(daemon_run.model->bulk_voltage(), e[0]);
        EXPECT_EQ(daemon_run.last_state.bulk, e[0]);
        EXPECT_EQ(daemon_run.last_state.surface, e[1]);
        const fake_request& report = fake_device.requests.back();
        ASSERT_EQ(report.number, TOVU_IOCTL_SET_RESULT);
        EXPECT_EQ(word(report, 0), static_cast<int>(voltage_to_percent(e[0])));
        // Both bulk estimates, 3.99 and 3.5, truncate to 3. The measured voltages would give 4
        // (240000 / 65536 * 1.098 is about 4.02), so sending the reading in place of the estimate
        // would fail here.
        EXPECT_EQ(word(report, 1), 3);
    }
    // Two rounds of one read and one report each.
    EXPECT_EQ(fake_device.requests.size(), 4u);
}

// Calls the handlers as plain functions, so no signal is delivered. The reload handler runs first
// to show that it leaves the stop flag alone.
TEST_F(DaemonStepTest, HandlersSetTheirFlagOnlyInDaemonMode)
{
    tovu.daemon_mode = 0;
    term_handler(SIGTERM);
    hup_handler(SIGHUP);
    EXPECT_EQ(stop_requested, 0);
    EXPECT_EQ(reload_requested, 0);
    tovu.daemon_mode = 1;
    hup_handler(SIGHUP);
    EXPECT_EQ(stop_requested, 0);
    EXPECT_EQ(reload_requested, 1);
    term_handler(SIGTERM);
    EXPECT_EQ(stop_requested, 1);
    tovu.daemon_mode = 0;
}

TEST_F(DaemonStepTest, HandlersStayInstalledAndRestartInterruptedCalls)
{
    tovu.daemon_mode = 1;
    install_daemon_handlers();
    struct sigaction action;
    // With a null new action, sigaction reports the current handler and changes nothing.
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, term_handler);
    // SA_RESTART lets an interrupted system call resume where it would otherwise fail with EINTR.
    // SA_RESETHAND must be off, or the first signal would restore the default action and the next
    // one would end the process.
    EXPECT_NE(action.sa_flags & SA_RESTART, 0);
    EXPECT_EQ(action.sa_flags & SA_RESETHAND, 0);
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, hup_handler);
    EXPECT_NE(action.sa_flags & SA_RESTART, 0);
    for (int stopping : {SIGINT, SIGQUIT}) {
        ASSERT_EQ(sigaction(stopping, nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, term_handler) << "signal " << stopping;
        EXPECT_NE(action.sa_flags & SA_RESTART, 0);
    }
    // The default action of each of these signals ends the process. With SIGPIPE and SIGXFSZ
    // ignored, the write concerned returns an error instead.
    for (int ignored : {SIGPIPE, SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM}) {
        ASSERT_EQ(sigaction(ignored, nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, SIG_IGN) << "signal " << ignored;
    }
    // The second round proves that the handler outlives its first signal. raise returns after the
    // handler has run, so the flag can be read at once.
    for (int i = 0; i < 2; ++i) {
        reload_requested = 0;
        raise(SIGHUP);
        EXPECT_EQ(reload_requested, 1) << "signal " << i;
    }
    raise(SIGTERM);
    EXPECT_EQ(stop_requested, 1);
    // Signal handlers belong to the whole process, so the defaults are put back for the tests that
    // follow.
    for (int installed : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGXFSZ, SIGUSR1, SIGUSR2,
                          SIGALRM})
        signal(installed, SIG_DFL);
    tovu.daemon_mode = 0;
}

// Log rotation in a scratch folder: files given by suffix ("" is the log).
struct rotation_case {
    const char* name;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
};

void PrintTo(const rotation_case& c, std::ostream* os) { *os << c.name; }

class RotationTest : public ::testing::TestWithParam<rotation_case> {};

// Collects the files that exist, keyed by suffix, with their contents; an empty file still gets an
// entry, unlike a missing one. The list reaches past the rotated range .1 to .10, so a stray .0,
// .11 or .12 shows up too.
std::map<std::string, std::string> files_in(const std::string& dir, const std::string& base)
{
    std::map<std::string, std::string> found;
    for (const char* suffix : {"", ".0", ".1", ".2", ".3", ".4", ".5", ".6", ".7", ".8", ".9",
                               ".10", ".11", ".12"})
        if (file_exists(dir + "/" + base + suffix))
            found[suffix] = read_file(dir + "/" + base + suffix);
    return found;
}

TEST_P(RotationTest, ShiftsGenerationsUpAndFreesTheLogPath)
{
    const rotation_case& c = GetParam();
    scratch_dir dir;
    const std::string base = "tovu.log";
    for (const auto& f : c.before)
        write_file(dir.file(base + f.first), f.second);
    // rotate_logs takes no argument and finds the log through this setting.
    std::snprintf(tovu.log_path, sizeof tovu.log_path, "%s", dir.file(base).c_str());
    rotate_logs();
    EXPECT_EQ(files_in(dir.path, base), c.after);
}

std::map<std::string, std::string> full_set()
{
    std::map<std::string, std::string> m{{"", "log"}};
    for (int k = 1; k <= 10; ++k)
        m["." + std::to_string(k)] = "g" + std::to_string(k);
    return m;
}

std::map<std::string, std::string> full_set_rotated()
{
    std::map<std::string, std::string> m{{".1", "log"}};
    for (int k = 2; k <= 10; ++k)
        m["." + std::to_string(k)] = "g" + std::to_string(k - 1);
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotationTest,
    ::testing::Values(
        rotation_case{"nothing", {}, {}},
        rotation_case{"only_log", {{"", "a"}}, {{".1", "a"}}},
        rotation_case{"gaps_move_up", {{"", "a"}, {".3", "c"}}, {{".1", "a"}, {".4", "c"}}},
        rotation_case{"no_log_yet", {{".1", "a"}, {".9", "i"}}, {{".2", "a"}, {".10", "i"}}},
        rotation_case{"oldest_dropped", full_set(), full_set_rotated()},
        rotation_case{"others_untouched", {{".0", "z"}, {".11", "k"}}, {{".0", "z"}, {".11", "k"}}}),
    [](const ::testing::TestParamInfo<rotation_case>& info) { return info.param.name; });

TEST(RotationNames, LongLogNameIsNeverCutIntoAnotherGeneration)
{
    // A 253-character file name: ".1" to ".9" fit the system's 255, ".10"
    // does not. Cut to 255 characters, generation 10's name would be
    // generation 1's and the rotation would clobber the newest old log.
    scratch_dir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Working inside the folder lets the log path be the bare file name, so the name's length is
    // what gets tested.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    const std::string base(253, 'n');
    std::map<std::string, std::string> before{{"", "log"}};
    for (int k = 1; k <= 9; ++k)
        before["." + std::to_string(k)] = "g" + std::to_string(k);
    for (const auto& f : before)
        write_file(base + f.first, f.second);
    std::snprintf(tovu.log_path, sizeof tovu.log_path, "%s", base.c_str());
    rotate_logs();
    // "g9" has no valid name to move to (253 + 3 is 256 characters) and is dropped, while .1 must
    // hold the log just rotated.
    std::map<std::string, std::string> want{{".1", "log"}};
    for (int k = 2; k <= 9; ++k)
        want["." + std::to_string(k)] = "g" + std::to_string(k - 1);
    EXPECT_EQ(files_in(".", base), want);
    // The working directory is shared by the whole process, so it is restored for later tests.
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
