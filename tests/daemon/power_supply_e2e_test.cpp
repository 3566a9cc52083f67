// The real binary on a fake power supply: a folder of attribute files that the
// test rewrites while the daemon runs. A preloaded library lets the daemon's
// waits pass one by one on the test's word and makes suspends
// (tests/support/paced_waits.c), so every run is exact.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/atomic_file.h"
#include "frame/settings.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/daemon/paced_daemon.h"
#include "tests/support/run_prog.h"

namespace {

constexpr int TIMEOUT_MS = 60000;
constexpr double FIXED_UNIT = 1.0 / 65536.0;
constexpr double DEFAULT_VOLTAGE_SCALE = 1.098;
constexpr double CHARGE_UNIT_AMPERES = 0.3125;

// What a power supply shows for one measurement.
struct battery_values {
    long long microvolts;
    long long micro;  // µA in current_now, or µW in power_now
    std::string status;
};

// A raw stream line as a battery driver following the kernel's convention
// would show it: volts as the character device converts them, one current
// (charge minus discharge, in amperes; positive while charging) rounded to
// whole µV and µA.
battery_values values_from_raw(const raw_line& r)
{
    const double volts = r.voltage * FIXED_UNIT * DEFAULT_VOLTAGE_SCALE;
    const double amperes =
        r.charge_current * FIXED_UNIT * CHARGE_UNIT_AMPERES - r.discharge_current * FIXED_UNIT;
    battery_values v{std::llround(volts * 1e6), std::llround(amperes * 1e6), "Not charging"};
    if (v.micro > 0)
        v.status = "Charging";
    else if (v.micro < 0)
        v.status = "Discharging";
    return v;
}

std::vector<double> fields(const std::string& line)
{
    std::vector<double> out;
    const char* p = line.c_str();
    for (;;) {
        char* end = nullptr;
        out.push_back(std::strtod(p, &end));
        if (*end != ',')
            break;
        p = end + 1;
    }
    return out;
}

// Lines with the timestamp (the second field) taken out: the power supply's
// are the wall clock's.
std::string without_timestamp(const std::string& line)
{
    const size_t first = line.find(',');
    const size_t second = line.find(',', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return line;
    return line.substr(0, first) + ",0" + line.substr(second);
}

class PowerSupplyDaemon : public paced_daemon_test {
protected:
    void SetUp() override
    {
        paced_daemon_test::SetUp();
        ASSERT_EQ(mkdir(battery.c_str(), 0755), 0);
    }

    std::vector<std::string> args(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> a{"-d", "-df", battery, "-lf", log, "-co", conf, "-rf", status};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    void start(const std::vector<std::string>& a, bool ticked = true)
    {
        daemon_processes p = start_daemon(a, paced_env(ticked), out);
        ASSERT_EQ(p.foreground_status, 0);
        ASSERT_GT(p.background, 0);
        daemon = p.background;
    }

    void put(const std::string& name, const std::string& text) const
    {
        ASSERT_TRUE(write_file_whole((battery + "/" + name).c_str(), text.data(), text.size()))
            << name;
    }

    void show(const battery_values& v, bool power = false) const
    {
        put("voltage_now", std::to_string(v.microvolts) + "\n");
        put(power ? "power_now" : "current_now", std::to_string(v.micro) + "\n");
        put("status", v.status + "\n");
    }

    std::string battery = dir.file("battery");
};

// A stretch of the bundled day through both kinds of device, with a reload
// and a stop: discharging awake and asleep, the start of a charge (charger
// and load together), asleep on the charger.
TEST_F(PowerSupplyDaemon, SameRowsAndResultsAsTheCharacterDeviceThroughReloadAndStop)
{
    const std::vector<raw_line> day = read_raw_stream(examples_dir() + "/day.raw");
    ASSERT_GT(day.size(), 11350u);
    const std::vector<raw_line> stream(day.begin() + 10950, day.begin() + 11350);
    const size_t lines = stream.size();
    const size_t reload_at = 200;  // the reload comes before this row
    int asleep_rows = 0;
    int charging_rows = 0;
    for (size_t k = 1; k < lines; ++k) {
        asleep_rows += stream[k].asleep != 0;
        charging_rows += stream[k].charge_current > 0;
    }
    ASSERT_GT(asleep_rows, 20);
    ASSERT_GT(charging_rows, 100);

    // The character device on the emulator: SIGHUP while the daemon waits for
    // line reload_at, SIGTERM while it waits for the last line.
    const std::string raw = dir.file("slice.raw");
    write_raw_stream(raw, stream);
    const std::string char_log = dir.file("char.log");
    const std::string char_out = dir.file("char.out");
    daemon_processes c = start_daemon(
        {"-d", "-df", dev, "-lf", char_log, "-co", conf, "-w", "1000", "-s", "3000"},
        emulator_env(dev, raw, trace,
                     {"TOVU_EMU_SIGNAL=get_data:" + std::to_string(reload_at + 1) + ":" +
                      std::to_string(SIGHUP) + ",get_data:" + std::to_string(lines) + ":" +
                      std::to_string(SIGTERM)}),
        char_out);
    ASSERT_EQ(c.foreground_status, 0);
    ASSERT_EQ(wait_for_exit(c.background, TIMEOUT_MS), 0);
    const std::vector<std::string> char_rows = split_lines(read_file(char_log));
    ASSERT_EQ(char_rows.size(), lines - 1);

    // The power supply: each line shown, then one wait let through; the
    // signals come in place of the tick.
    show(values_from_raw(stream[0]));
    // The wait is the interval less the time since the attempt, which came
    // after the test let it through (tick, signal or start) and before the
    // wait was announced: so no shorter than the interval less the time
    // between the two, on the monotonic clock the daemon uses too.
    auto let_through = std::chrono::steady_clock::now();
    start(args({"-w", "1000", "-s", "3000"}));
    std::vector<std::string> published;
    for (size_t k = 1; k < lines; ++k) {
        const long long wait = next_wait();
        const long long between_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - let_through)
                                         .count();
        ASSERT_GE(wait, 0) << "no wait before line " << k;
        // After a measurement that found a suspend, the sleep interval.
        const long long interval = k >= 2 && stream[k - 1].asleep ? 3000 : 1000;
        EXPECT_LE(wait, interval) << k;
        EXPECT_GE(wait, interval - between_ms - 1) << k;
        if (k >= 2)
            published.push_back(read_file(status));
        show(values_from_raw(stream[k]));
        if (stream[k].asleep)
            shift_clock(10000);
        let_through = std::chrono::steady_clock::now();
        if (k == reload_at)
            ASSERT_TRUE(signal_daemon(daemon, SIGHUP));
        else if (k == lines - 1)
            ASSERT_TRUE(signal_daemon(daemon, SIGTERM));
        else
            tick();
    }
    ASSERT_EQ(wait_for_exit(daemon, TIMEOUT_MS), 0);
    published.push_back(read_file(status));

    // Console: the same lines but for the timestamps.
    const std::vector<std::string> char_console = split_lines(read_file(char_out));
    const std::vector<std::string> ps_console = split_lines(read_file(out));
    ASSERT_EQ(ps_console.size(), char_console.size());
    ASSERT_EQ(ps_console.size(), lines + 2);  // start, rows, reload, exit
    EXPECT_EQ(ps_console[reload_at + 1] + "\n", RELOAD_LINE);
    EXPECT_EQ(ps_console.back() + "\n", EXIT_LINE);

    // Rows: every column within the conversions' rounding. The attribute
    // files hold whole µV and µA (at most 0.5e-6 V and A off), and the log
    // prints six decimals (another 0.5e-6): 1.5e-6 on the measured columns,
    // on the charge current 0.5e-6 / 0.3125 more. The observer carries an
    // input error of that size into the estimate without growing it: the
    // estimate and its percentage are held to 2e-6 V and 2e-4 points.
    const std::vector<std::string> ps_rows = split_lines(read_file(log));
    ASSERT_EQ(ps_rows.size(), char_rows.size());
    const std::vector<std::string> results = trace_lines(trace, "set_result");
    ASSERT_EQ(results.size(), lines - 1);
    ASSERT_EQ(published.size(), lines - 1);
    unsigned long long previous_time = 0;
    double worst_bulk = 0.0;
    for (size_t i = 0; i < ps_rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const std::vector<double> p = fields(ps_rows[i]);
        const std::vector<double> ch = fields(char_rows[i]);
        ASSERT_EQ(p.size(), 10u);
        ASSERT_EQ(ch.size(), 10u);
        EXPECT_EQ(p[0], ch[0]);
        EXPECT_NEAR(p[2], ch[2], 2e-6);   // bulk estimate
        EXPECT_NEAR(p[3], ch[3], 2e-4);   // its percentage
        EXPECT_NEAR(p[4], ch[4], 1.5e-6);  // net current
        EXPECT_NEAR(p[7], ch[7], 1.5e-6);  // voltage
        EXPECT_NEAR(p[8], ch[8], 2e-4);   // its percentage
        EXPECT_EQ(p[9], ch[9]);           // asleep: the suspends
        worst_bulk = std::max(worst_bulk, std::fabs(p[2] - ch[2]));
        // One current only, in its direction: a charge in the log's charge
        // unit, a discharge in amperes.
        const battery_values v = values_from_raw(stream[i + 1]);
        EXPECT_NEAR(p[5], v.micro > 0 ? v.micro / 1e6 / CHARGE_UNIT_AMPERES : 0.0, 3e-6);
        EXPECT_NEAR(p[6], v.micro < 0 ? -v.micro / 1e6 : 0.0, 1.5e-6);
        // Timestamps: milliseconds since the epoch, in order.
        const unsigned long long t = std::strtoull(ps_rows[i].c_str() + ps_rows[i].find(',') + 1,
                                                   nullptr, 10);
        EXPECT_GE(t, previous_time);
        previous_time = t;
        const size_t line = i + 1 + (i >= reload_at);
        const std::vector<double> pc = fields(without_timestamp(ps_console[line]));
        const std::vector<double> cc = fields(without_timestamp(char_console[line]));
        ASSERT_EQ(pc.size(), 4u);
        ASSERT_EQ(cc.size(), 4u);
        EXPECT_EQ(pc[0], ch[0]);
        EXPECT_EQ(cc[0], ch[0]);
        EXPECT_NEAR(pc[2], cc[2], 1.5e-6);
        EXPECT_NEAR(pc[3], cc[3], 1.5e-6);
        // The result of each row: the driver's two words, the file's values.
        const std::string& file = published[i];
        const std::string want = "set_result percent=" + key_value(file, "TOVU_CAPACITY") +
                                 " volts=" +
                                 std::to_string(static_cast<int>(
                                     std::strtod(key_value(file, "TOVU_BULK_VOLTAGE").c_str(),
                                                 nullptr)));
        if (std::fabs(ch[3] - std::round(ch[3])) > 1e-3) {
            EXPECT_EQ(want, results[i]);
        }
        EXPECT_NEAR(std::strtod(key_value(file, "TOVU_PERCENT").c_str(), nullptr), ch[3], 2e-4);
        EXPECT_EQ(key_value(file, "TOVU_TIMESTAMP_MS"), std::to_string(t));
        EXPECT_EQ(key_value(file, "TOVU_PID"), std::to_string(daemon));
    }
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_LE(previous_time, static_cast<unsigned long long>(now_ms));
    EXPECT_GT(previous_time + 600000ULL, static_cast<unsigned long long>(now_ms));
    RecordProperty("worst_bulk_difference", std::to_string(worst_bulk));
}

// How drivers show the current: the kernel's convention (negative while
// discharging), a positive discharge, a charge reported negative, power
// instead of current. Each case is one run: the seed, then measurements
// whose logged charge and discharge currents (A; the charge in the log's
// charge unit) are given.
struct shown {
    const char* status;
    long long micro;
    double charge;  // expected log columns
    double discharge;
};
struct sign_case {
    const char* name;
    bool power;  // power_now (µW) instead of current_now
    std::vector<shown> steps;  // steps[0] seeds
};

class PowerSupplySigns : public PowerSupplyDaemon,
                         public ::testing::WithParamInterface<sign_case> {};

TEST_P(PowerSupplySigns, CurrentGoesIntoItsDirection)
{
    const sign_case& c = GetParam();
    const long long microvolts = 3900000;
    auto show_step = [&](const shown& s) {
        show(battery_values{microvolts, s.micro, s.status}, c.power);
    };
    show_step(c.steps[0]);
    start(args());
    for (size_t k = 1; k < c.steps.size(); ++k) {
        ASSERT_GE(next_wait(), 0);
        show_step(c.steps[k]);
        if (k + 1 == c.steps.size())
            ASSERT_TRUE(signal_daemon(daemon, SIGTERM));
        else
            tick();
    }
    ASSERT_EQ(wait_for_exit(daemon, TIMEOUT_MS), 0);
    const std::vector<std::string> rows = split_lines(read_file(log));
    ASSERT_EQ(rows.size(), c.steps.size() - 1);
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::vector<double> f = fields(rows[i]);
        ASSERT_EQ(f.size(), 10u);
        const shown& s = c.steps[i + 1];
        EXPECT_NEAR(f[5], s.charge / CHARGE_UNIT_AMPERES, 1e-6) << "row " << i << " " << s.status;
        EXPECT_NEAR(f[6], s.discharge, 1e-6) << "row " << i << " " << s.status;
        EXPECT_NEAR(f[4], s.discharge - s.charge, 1e-6) << "row " << i;  // default -cf
        EXPECT_NEAR(f[7], 3.9, 1e-9);
        EXPECT_EQ(f[9], 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, PowerSupplySigns,
    ::testing::Values(
        // Negative discharge, settled by three "Discharging" samples: then
        // every status follows the sign.
        sign_case{"kernel_convention", false,
                  {{"Discharging", -500000, 0, 0.5},
                   {"Discharging", -300000, 0, 0.3},
                   {"Discharging", -250000, 0, 0.25},
                   {"Charging", 800000, 0.8, 0},
                   {"Full", 20000, 0.02, 0},
                   {"Not charging", -100000, 0, 0.1},
                   {"Unknown", -30000, 0, 0.03},
                   {"Charging", -400000, 0, 0.4},  // the load outruns the charger
                   {"Full", 0, 0, 0}}},
        // Positive discharge, learnt from "Discharging": the leading sign
        // reads the other statuses at once, and rules "Charging" too once
        // settled.
        sign_case{"positive_discharge", false,
                  {{"Discharging", 500000, 0, 0.5},
                   {"Not charging", 100000, 0, 0.1},
                   {"Discharging", 300000, 0, 0.3},
                   {"Discharging", 200000, 0, 0.2},
                   {"Charging", -800000, 0.8, 0},
                   {"Unknown", 30000, 0, 0.03},
                   {"Full", -20000, 0.02, 0},
                   {"Charging", 400000, 0, 0.4},
                   {"Discharging", 250000, 0, 0.25}}},
        // Before any discharge was seen, "Charging" is a charge whatever its
        // sign, and other statuses follow the kernel's convention.
        sign_case{"unknown_until_discharging", false,
                  {{"Charging", -800000, 0.8, 0},
                   {"Charging", -700000, 0.7, 0},
                   {"Charging", 600000, 0.6, 0},
                   {"Full", 10000, 0.01, 0},
                   {"Discharging", 300000, 0, 0.3},
                   {"Full", 10000, 0, 0.01}}},
        // power_now only: µW over µV; the same rules for the sign.
        sign_case{"power_only", true,
                  {{"Discharging", -1950000, 0, 0.5},
                   {"Discharging", -3900000, 0, 1.0},
                   {"Charging", 7800000, 2.0, 0},
                   {"Unknown", 390000, 0.1, 0},
                   {"Discharging", 975000, 0, 0.25}}}),
    [](const ::testing::TestParamInfo<sign_case>& info) { return info.param.name; });

// Faults at the start end the background process with one line naming the
// file at fault; the log is already created (empty) and nothing is published.
struct start_fault {
    const char* name;
    void (*prepare)(const std::string& battery);
    const char* file;    // the path named, relative to the battery folder
    const char* reason;
};

void put_file(const std::string& path, const std::string& text) { write_file(path, text); }

void good_battery(const std::string& b)
{
    put_file(b + "/voltage_now", "3900000\n");
    put_file(b + "/current_now", "-500000\n");
    put_file(b + "/status", "Discharging\n");
}

class PowerSupplyStartFaults : public PowerSupplyDaemon,
                               public ::testing::WithParamInterface<start_fault> {};

TEST_P(PowerSupplyStartFaults, EndTheServiceNamingTheFile)
{
    const start_fault& c = GetParam();
    good_battery(battery);
    c.prepare(battery);
    expect_failed_start(start_daemon(args(), paced_env(), out));
    EXPECT_EQ(read_file(out), START_LINE + "Cannot read battery: " + battery + "/" + c.file +
                                  " (" + c.reason + ")\n");
    EXPECT_EQ(read_file(log), "");
    EXPECT_FALSE(file_exists(status));
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, PowerSupplyStartFaults,
    ::testing::Values(
        start_fault{"no_voltage", [](const std::string& b) { unlink((b + "/voltage_now").c_str()); },
                    "voltage_now", "No such file or directory"},
        start_fault{"voltage_not_a_number",
                    [](const std::string& b) { put_file(b + "/voltage_now", "3.9 V\n"); },
                    "voltage_now", "not a number"},
        start_fault{"voltage_empty", [](const std::string& b) { put_file(b + "/voltage_now", ""); },
                    "voltage_now", "not a number"},
        start_fault{"voltage_zero", [](const std::string& b) { put_file(b + "/voltage_now", "0\n"); },
                    "voltage_now", "not a battery voltage"},
        start_fault{"voltage_too_long",
                    [](const std::string& b) { put_file(b + "/voltage_now", std::string(100, '1')); },
                    "voltage_now", "value too long"},
        start_fault{"voltage_a_fifo",
                    [](const std::string& b) {
                        unlink((b + "/voltage_now").c_str());
                        mkfifo((b + "/voltage_now").c_str(), 0600);
                    },
                    "voltage_now", "not a regular file"},
        start_fault{"current_overflows",
                    [](const std::string& b) {
                        put_file(b + "/current_now", "99999999999999999999\n");
                    },
                    "current_now", "not a number"},
        start_fault{"neither_current_nor_power",
                    [](const std::string& b) { unlink((b + "/current_now").c_str()); },
                    "current_now", "neither current_now, current_avg nor power_now"},
        start_fault{"power_not_a_number",
                    [](const std::string& b) {
                        unlink((b + "/current_now").c_str());
                        put_file(b + "/power_now", "x\n");
                    },
                    "power_now", "not a number"},
        start_fault{"no_status", [](const std::string& b) { unlink((b + "/status").c_str()); },
                    "status", "No such file or directory"},
        start_fault{"not_present", [](const std::string& b) { put_file(b + "/present", "0\n"); },
                    "present", "battery not present"},
        start_fault{"present_unreadable",
                    [](const std::string& b) { mkdir((b + "/present").c_str(), 0755); },
                    "present", "not a regular file"}),
    [](const ::testing::TestParamInfo<start_fault>& info) { return info.param.name; });

// Later faults: each spell is said once, its measurements are skipped (no
// row, no result, no made-up sample), and its end is said with the count.
// A reload and a stop during a spell act at once.
TEST_F(PowerSupplyDaemon, LaterFaultsSkipMeasurementsAndAreSaidOncePerSpell)
{
    good_battery(battery);
    start(args({"-rf", dir.file("missing/status")}));
    auto step = [&]() {
        ASSERT_GE(next_wait(), 0);
        tick();
    };
    step();  // row 0; the result file's folder is missing
    ASSERT_GE(next_wait(), 0);
    unlink((battery + "/voltage_now").c_str());
    tick();  // skipped
    step();  // skipped, not said again
    // Each change while the daemon waits, so that the measurement of the
    // tick before it has been taken.
    ASSERT_GE(next_wait(), 0);
    put("voltage_now", "garbage\n");
    tick();  // skipped
    ASSERT_GE(next_wait(), 0);
    put("voltage_now", "3950000\n");
    ASSERT_EQ(mkdir(dir.file("missing").c_str(), 0755), 0);
    tick();  // row 1, published again
    // The battery goes away whole (a driver reload) and comes back.
    ASSERT_GE(next_wait(), 0);
    ASSERT_EQ(rename(battery.c_str(), dir.file("gone").c_str()), 0);
    tick();  // skipped
    ASSERT_GE(next_wait(), 0);
    ASSERT_TRUE(signal_daemon(daemon, SIGHUP));  // cuts the wait; still gone
    ASSERT_GE(next_wait(), 0);
    ASSERT_EQ(rename(dir.file("gone").c_str(), battery.c_str()), 0);
    put("current_now", "-600000\n");
    tick();  // row 2
    ASSERT_GE(next_wait(), 0);
    put("present", "0\n");
    tick();  // skipped
    ASSERT_GE(next_wait(), 0);
    ASSERT_TRUE(signal_daemon(daemon, SIGTERM));  // cuts the wait, in a spell
    ASSERT_EQ(wait_for_exit(daemon, TIMEOUT_MS), 0);

    const std::vector<std::string> rows = split_lines(read_file(log));
    ASSERT_EQ(rows.size(), 3u);
    const double volts[] = {3.9, 3.95, 3.95};
    const double amps[] = {0.5, 0.5, 0.6};
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<double> f = fields(rows[i]);
        EXPECT_EQ(f[0], static_cast<double>(i));
        EXPECT_NEAR(f[7], volts[i], 1e-9) << i;
        EXPECT_NEAR(f[6], amps[i], 1e-9) << i;
    }
    std::vector<std::string> console = split_lines(read_file(out));
    for (std::string& line : console)
        line = without_timestamp(line);
    const std::string b = battery;
    const std::string rf = dir.file("missing/status");
    const std::vector<std::string> want_messages = {
        "Tovu: daemon starting...",
        "Cannot write result file: " + rf + " (No such file or directory)",
        "Cannot read battery, measurement skipped: " + b + "/voltage_now (No such file or directory)",
        "Battery readings back: " + b + " (3 measurements skipped)",
        "Result file written again: " + rf,
        "Cannot read battery, measurement skipped: " + b + "/voltage_now (No such file or directory)",
        "HUP received. reread config",
        "Battery readings back: " + b + " (2 measurements skipped)",
        "Cannot read battery, measurement skipped: " + b + "/present (battery not present)",
        "TOVU daemon exiting"};
    std::vector<std::string> messages;
    for (const std::string& line : console)
        if (line.empty() || line[0] < '0' || line[0] > '9')
            messages.push_back(line);
    EXPECT_EQ(messages, want_messages);
    EXPECT_EQ(console.size(), want_messages.size() + 3);
    // The result file holds row 2, the last one that was measured.
    const std::string published = read_file(rf);
    const std::vector<double> last = fields(rows[2]);
    EXPECT_EQ(key_value(published, "TOVU_TIMESTAMP_MS"),
              rows[2].substr(rows[2].find(',') + 1,
                             rows[2].find(',', rows[2].find(',') + 1) - rows[2].find(',') - 1));
    EXPECT_NEAR(std::strtod(key_value(published, "TOVU_BULK_VOLTAGE").c_str(), nullptr), last[2],
                1e-6);
}

// Without the test's ticks: the daemon keeps its own time. Rows come no
// faster than the wake interval, and SIGHUP and SIGTERM cut even a very long
// wait at once, each with one more measurement.
TEST_F(PowerSupplyDaemon, WaitsTheIntervalItselfAndSignalsCutTheWait)
{
    good_battery(battery);
    start(args({"-w", "100"}), false);
    for (int k = 0; k < 6; ++k)
        ASSERT_GE(next_wait(), 0);
    ASSERT_TRUE(signal_daemon(daemon, SIGTERM));
    ASSERT_EQ(wait_for_exit(daemon, TIMEOUT_MS), 0);
    std::vector<std::string> rows = split_lines(read_file(log));
    ASSERT_GE(rows.size(), 6u);
    auto time_of = [](const std::string& row) {
        return std::strtoull(row.c_str() + row.find(',') + 1, nullptr, 10);
    };
    // The last row is the one SIGTERM let through at once.
    for (size_t i = 1; i + 1 < rows.size(); ++i)
        EXPECT_GE(time_of(rows[i]) - time_of(rows[i - 1]), 99u) << i;

    // An hour's interval: the seed, then the signals.
    write_file(out, "");
    const auto started = std::chrono::steady_clock::now();
    start(args({"-w", "3600000", "-s", "3600000"}), false);
    for (int sig : {SIGHUP, SIGHUP, SIGTERM}) {
        const long long wait = next_wait();
        EXPECT_GT(wait, 3500000);
        ASSERT_TRUE(signal_daemon(daemon, sig));
    }
    ASSERT_EQ(wait_for_exit(daemon, TIMEOUT_MS), 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 30.0);
    rows = split_lines(read_file(log));
    std::vector<std::string> console = split_lines(read_file(out));
    ASSERT_EQ(console.size(), 7u);
    EXPECT_EQ(console[0] + "\n", START_LINE);
    EXPECT_EQ(console[2] + "\n", RELOAD_LINE);
    EXPECT_EQ(console[4] + "\n", RELOAD_LINE);
    EXPECT_EQ(console[6] + "\n", EXIT_LINE);
    EXPECT_EQ(rows.size(), 3u);
}

// The character device writes a result file only when one is named.
TEST_F(PowerSupplyDaemon, CharacterDeviceWritesTheResultFileOnlyWhenNamed)
{
    daemon_processes c =
        start_daemon(daemon_test::args({"-rf", status}), daemon_test::env(tiny()), out);
    ASSERT_EQ(c.foreground_status, 0);
    ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    ASSERT_TRUE(signal_daemon(c.background, SIGTERM));
    ASSERT_EQ(wait_for_exit(c.background, TIMEOUT_MS), 0);
    const std::vector<std::string> rows = split_lines(read_file(log));
    ASSERT_EQ(rows.size(), 21u);
    const std::vector<double> last = fields(rows.back());
    const std::string published = read_file(status);
    const std::vector<std::string> results = trace_lines(trace, "set_result");
    ASSERT_EQ(results.size(), 21u);
    EXPECT_EQ("set_result percent=" + key_value(published, "TOVU_CAPACITY") + " volts=3",
              results.back());
    char want[256];
    std::snprintf(want, sizeof want,
                  "TOVU_CAPACITY=%d\nTOVU_PERCENT=%lf\nTOVU_BULK_VOLTAGE=%lf\nTOVU_TIMESTAMP_MS=%s\n"
                  "TOVU_PID=%d\n",
                  static_cast<int>(last[3]), last[3], last[2],
                  rows.back().substr(rows.back().find(',') + 1,
                                     rows.back().find(',', rows.back().find(',') + 1) -
                                         rows.back().find(',') - 1)
                      .c_str(),
                  static_cast<int>(c.background));
    // The first five keys byte for byte; then the facts a character device
    // knows: the net current, power and voltage of the last row, nothing else.
    EXPECT_EQ(published.substr(0, std::strlen(want)), want);
    const std::vector<std::string> extra = split_lines(published.substr(std::strlen(want)));
    ASSERT_EQ(extra.size(), 3u) << published;
    EXPECT_EQ(extra[0].rfind("TOVU_CURRENT_A=", 0), 0u);
    EXPECT_EQ(extra[1].rfind("TOVU_POWER_W=", 0), 0u);
    char voltage_line[64];
    std::snprintf(voltage_line, sizeof voltage_line, "TOVU_VOLTAGE_V=%lf", last[7]);
    EXPECT_EQ(extra[2], voltage_line);
    EXPECT_NEAR(std::strtod(key_value(published, "TOVU_CURRENT_A").c_str(), nullptr), last[4], 1e-6);
    EXPECT_NEAR(std::strtod(key_value(published, "TOVU_POWER_W").c_str(), nullptr),
                last[4] * last[7], 1e-5);
    // Console and log are those of a run without -rf, byte for byte.
    const std::string with_rf_out = read_file(out);
    const std::string with_rf_log = read_file(log);
    write_file(out, "");
    write_file(trace, "");
    daemon_processes d = start_daemon(daemon_test::args(), daemon_test::env(tiny()), out);
    ASSERT_EQ(d.foreground_status, 0);
    ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    ASSERT_TRUE(signal_daemon(d.background, SIGTERM));
    ASSERT_EQ(wait_for_exit(d.background, TIMEOUT_MS), 0);
    EXPECT_EQ(read_file(out), with_rf_out);
    EXPECT_EQ(read_file(log), with_rf_log);
}

// The fake power supply tool in step with the daemon over the tiny stream:
// the same rows as the character device, within the files' rounding.
TEST_F(PowerSupplyDaemon, FeedToolReplaysARawStreamInStep)
{
    const std::string char_log = dir.file("char.log");
    daemon_processes c = start_daemon({"-d", "-df", dev, "-lf", char_log, "-co", conf},
                                      daemon_test::env(tiny()), dir.file("char.out"));
    ASSERT_EQ(c.foreground_status, 0);
    ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    ASSERT_TRUE(signal_daemon(c.background, SIGTERM));
    ASSERT_EQ(wait_for_exit(c.background, TIMEOUT_MS), 0);

    const launch_command feed = make_launch(
        {TOVU_PS_FEED, "-a", acks_path, "-t", ticks_path, "-b", shift_path, tiny(), battery}, {});
    const pid_t feeder = fork();
    ASSERT_GE(feeder, 0);
    if (feeder == 0) {
        for (const std::string& e : feed.env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : feed.argv)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The first line is in the folder before the daemon looks.
    for (int waited = 0; !file_exists(battery + "/status") && waited < TIMEOUT_MS; ++waited)
        usleep(1000);
    // The tool reads the announcements itself: the test's own reader stays out.
    close(acks);
    acks = open(acks_path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    start(args());
    EXPECT_EQ(wait_for_exit(feeder, TIMEOUT_MS), 0);
    // The tool ends with the daemon waiting after the last line.
    ASSERT_TRUE(signal_daemon(daemon, SIGTERM));
    ASSERT_EQ(wait_for_exit(daemon, TIMEOUT_MS), 0);

    // SIGTERM measured the last line once more, as the emulator delivers it
    // again at the end of its stream.
    const std::vector<std::string> ps_rows = split_lines(read_file(log));
    const std::vector<std::string> char_rows = split_lines(read_file(char_log));
    ASSERT_EQ(char_rows.size(), 21u);
    ASSERT_EQ(ps_rows.size(), char_rows.size());
    const std::vector<raw_line> stream = read_raw_stream(tiny());
    for (size_t i = 0; i < ps_rows.size(); ++i) {
        const std::vector<double> p = fields(ps_rows[i]);
        const std::vector<double> ch = fields(char_rows[i]);
        ASSERT_EQ(p.size(), 10u);
        EXPECT_NEAR(p[7], ch[7], 1.5e-6) << i;
        if (i + 1 < stream.size()) {
            EXPECT_NEAR(p[2], ch[2], 2e-6) << i;
            EXPECT_NEAR(p[4], ch[4], 1.5e-6) << i;
            EXPECT_EQ(p[9], ch[9]) << i;
        } else {
            // The repeated last line comes with no new suspend, so without
            // the sleep error the emulator's repetition carries.
            EXPECT_EQ(p[9], 0.0);
            EXPECT_NEAR(p[4], ch[4] + tovu.sleep_error * ch[9], 1.5e-6);
        }
    }
}

}  // namespace
