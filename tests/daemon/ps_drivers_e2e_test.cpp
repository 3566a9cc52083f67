// The real binary on fake power supply folders shaped as real drivers show
// their batteries: the kernel's sign and the reversed one, a laptop's pack of
// three cells that reports energy, *_avg readings only, a coulomb counter
// that resets and stalls, the statuses beside Charging and Discharging, the
// class folder with mains, USB and a mouse's battery, a USB supply named
// directly, two batteries. A preloaded library passes the daemon's waits one
// by one (tests/support/paced_waits.c) and moves the boot-time clock, which
// the counter's intervals are timed by.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frame/atomic_file.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/daemon/paced_daemon.h"
#include "tests/support/run_prog.h"

namespace {

constexpr int TIMEOUT_MS = 60000;
constexpr double CHARGE_UNIT_AMPERES = 0.3125;
// Between two measurements the boot-time clock moves on by this much (a
// suspend, as the daemon sees it): the counter's interval is this long, give
// or take the test's own few milliseconds.
constexpr long long STEP_MS = 100000;

using files = std::vector<std::pair<std::string, std::string>>;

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

// The fake folders, the daemon on them and its paced waits.
class FakeSupplies : public paced_daemon_test {
protected:
    void SetUp() override
    {
        paced_daemon_test::SetUp();
        ASSERT_EQ(mkdir(given.c_str(), 0755), 0);
    }

    std::vector<std::string> ps_args(const std::string& device) const
    {
        return {"-d", "-df", device, "-lf", log, "-co", conf, "-rf", status};
    }

    // Writes each file below the given folder (folders made as needed), as
    // a feeder does: whole, by rename.
    void put(const files& fs) const
    {
        for (const auto& f : fs) {
            const std::string path = given + "/" + f.first;
            for (size_t slash = path.find('/', given.size() + 1); slash != std::string::npos;
                 slash = path.find('/', slash + 1))
                mkdir(path.substr(0, slash).c_str(), 0755);
            ASSERT_TRUE(write_file_whole(path.c_str(), f.second.data(), f.second.size()))
                << f.first;
        }
    }

    // Runs the daemon on `device` over `steps` (steps[0] before the start,
    // the probe and the seed; then one measurement each), then SIGTERM,
    // which measures the last step once more. The rows (the last one, of
    // the stop, dropped) and the console lines that are not rows.
    void run(const std::string& device, const std::vector<files>& steps,
             std::vector<std::string>* rows, std::vector<std::string>* messages,
             const std::vector<std::string>& extra = {}, bool clock_moves = true)
    {
        put(steps[0]);
        std::vector<std::string> a = ps_args(device);
        a.insert(a.end(), extra.begin(), extra.end());
        daemon_processes p = start_daemon(a, paced_env(), out);
        ASSERT_EQ(p.foreground_status, 0) << read_file(out);
        ASSERT_GT(p.background, 0);
        daemon = p.background;
        for (size_t k = 1; k < steps.size(); ++k) {
            ASSERT_GE(next_wait(), 0) << k;
            put(steps[k]);
            if (clock_moves)
                shift_clock(STEP_MS);
            tick();
        }
        ASSERT_GE(next_wait(), 0);
        published = read_file(status);
        ASSERT_TRUE(signal_daemon(daemon, SIGTERM));
        ASSERT_EQ(wait_for_exit(daemon, TIMEOUT_MS), 0);
        *rows = split_lines(read_file(log));
        ASSERT_EQ(rows->size(), steps.size());
        rows->pop_back();
        for (const std::string& line : split_lines(read_file(out)))
            if (line.empty() || line[0] < '0' || line[0] > '9')
                messages->push_back(line);
    }

    std::string given = dir.file("supplies");
    std::string published;  // the result file before the stop
};

// One expected row: one cell's volts, and the current in its direction
// (amperes; the charge current is logged in the log's charge unit).
struct row_want {
    double volts;
    double charge;
    double discharge;
};

struct shape_case {
    const char* name;
    const char* battery;          // the folder the daemon is given, below the scratch one
    std::vector<files> steps;     // steps[0]: the folder at the start
    std::vector<row_want> rows;   // one per step after the first
    std::vector<std::string> messages;  // between the start and the exit line; %s: the folder given
    double tolerance;             // of the currents, A
};

std::string num(long long v) { return std::to_string(v) + "\n"; }

files cell(long long microvolts, long long microamperes, const char* status)
{
    return {{"voltage_now", num(microvolts)}, {"current_now", num(microamperes)},
            {"status", std::string(status) + "\n"}};
}

files with(files a, const files& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// µAh a current of `amperes` moves in one step.
long long uah(double amperes)
{
    return std::llround(amperes * STEP_MS / 3600.0 * 1000.0);
}

class DriverShapes : public FakeSupplies, public ::testing::WithParamInterface<shape_case> {};

TEST_P(DriverShapes, RowsSignResultAndMessages)
{
    const shape_case& c = GetParam();
    std::vector<std::string> rows, messages;
    const std::string device = given + (*c.battery ? std::string("/") + c.battery : "");
    run(device, c.steps, &rows, &messages);
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const std::vector<double> f = fields(rows[i]);
        ASSERT_EQ(f.size(), 10u);
        EXPECT_NEAR(f[7], c.rows[i].volts, 1e-6);
        EXPECT_NEAR(f[5] * CHARGE_UNIT_AMPERES, c.rows[i].charge, c.tolerance);
        EXPECT_NEAR(f[6], c.rows[i].discharge, c.tolerance);
        // One direction only.
        EXPECT_TRUE(f[5] == 0.0 || f[6] == 0.0);
        EXPECT_TRUE(std::isfinite(f[2]));
    }
    std::vector<std::string> want{"Tovu: daemon starting..."};
    for (const std::string& m : c.messages) {
        char line[1024];
        std::snprintf(line, sizeof line, m.c_str(), given.c_str());
        want.push_back(line);
    }
    want.push_back("TOVU daemon exiting");
    EXPECT_EQ(messages, want);
    // The result file: the last row's estimate, this daemon's.
    const std::vector<double> last = fields(rows.back());
    EXPECT_NEAR(std::strtod(key_value(published, "TOVU_BULK_VOLTAGE").c_str(), nullptr), last[2],
                1e-6);
    EXPECT_EQ(key_value(published, "TOVU_CAPACITY"), std::to_string(static_cast<int>(last[3])));
    EXPECT_EQ(key_value(published, "TOVU_PID"), std::to_string(daemon));
}

const char COUNTER_DROPPED[] =
    "Battery counter not used, sampled current instead: %s/phone/charge_counter (";

INSTANTIATE_TEST_SUITE_P(
    Drivers, DriverShapes,
    ::testing::Values(
        // The kernel's sign: negative while discharging.
        shape_case{"abi_sign", "",
                   {cell(3900000, -500000, "Discharging"), cell(3890000, -400000, "Discharging"),
                    cell(3880000, -300000, "Discharging"), cell(3950000, 1000000, "Charging"),
                    cell(4000000, -200000, "Charging")},
                   {{3.89, 0, 0.4}, {3.88, 0, 0.3}, {3.95, 1.0, 0}, {4.0, 0, 0.2}},
                   {},
                   1e-6},
        // Reversed: positive while discharging, learnt from the statuses.
        shape_case{"reversed_sign", "",
                   {cell(3900000, 500000, "Discharging"), cell(3890000, 400000, "Discharging"),
                    cell(3880000, 300000, "Discharging"), cell(3950000, -1000000, "Charging"),
                    cell(3960000, 100000, "Not charging")},
                   {{3.89, 0, 0.4}, {3.88, 0, 0.3}, {3.95, 1.0, 0}, {3.96, 0, 0.1}},
                   {},
                   1e-6},
        // A laptop: three cells, power instead of current, an energy counter
        // whose interval mean (1.5 A) goes in instead of the sampled power's
        // 1.626 A.
        shape_case{"laptop_three_cells_energy", "BAT0",
                   {{{"BAT0/type", "Battery\n"},
                     {"BAT0/voltage_now", num(12300000)},
                     {"BAT0/power_now", num(20000000)},
                     {"BAT0/energy_now", num(40000000)},
                     {"BAT0/voltage_max_design", num(12600000)},
                     {"BAT0/voltage_min_design", num(10800000)},
                     {"BAT0/status", "Discharging\n"}},
                    {{"BAT0/energy_now", num(40000000 - std::llround(12.3 * uah(1.5)))}},
                    {{"BAT0/energy_now", num(40000000 - 2 * std::llround(12.3 * uah(1.5)))}}},
                   {{4.1, 0, 1.5}, {4.1, 0, 1.5}},
                   {"Tovu: battery of 3 cells in series (from voltage_max_design): logging one "
                    "cell's volts"},
                   2e-2},
        // A phone offering only the averages.
        shape_case{"avg_only", "",
                   {{{"voltage_avg", num(3800000)}, {"current_avg", num(-700000)},
                     {"status", "Discharging\n"}},
                    {{"voltage_avg", num(3790000)}},
                    {{"current_avg", num(-650000)}}},
                   {{3.79, 0, 0.7}, {3.79, 0, 0.65}},
                   {},
                   1e-6},
        // A coulomb counter (0.6 A mean, the samples 0.9 A): used; reset to
        // zero: dropped, the sample instead, also for the interval after;
        // then used again; then it stalls.
        shape_case{"counter_reset_and_stall", "phone",
                   {with({{"phone/type", "Battery\n"}, {"phone/charge_counter", num(3000000)}},
                         {{"phone/voltage_now", num(3900000)},
                          {"phone/current_now", num(-900000)},
                          {"phone/status", "Discharging\n"}}),
                    {{"phone/charge_counter", num(3000000 - uah(0.6))}},
                    {{"phone/charge_counter", num(3000000 - 2 * uah(0.6))}},
                    {{"phone/charge_counter", num(0)}},
                    {{"phone/charge_counter", num(-uah(0.6))}},
                    {{"phone/charge_counter", num(-2 * uah(0.6))}},
                    {{"phone/charge_counter", num(-2 * uah(0.6))}},
                    {{"phone/charge_counter", num(-2 * uah(0.6))}}},
                   {{3.9, 0, 0.6}, {3.9, 0, 0.6}, {3.9, 0, 0.9}, {3.9, 0, 0.9}, {3.9, 0, 0.6},
                    {3.9, 0, 0.9}, {3.9, 0, 0.9}},
                   {std::string(COUNTER_DROPPED) + "jumps or resets)",
                    "Battery counter used again: %s/phone/charge_counter",
                    std::string(COUNTER_DROPPED) + "stalls)"},
                   1e-2},
        // Full, Not charging, Unknown: the sign in the driver's convention.
        shape_case{"full_not_charging_unknown", "",
                   {cell(4200000, -100000, "Discharging"), cell(4200000, 0, "Full"),
                    cell(4190000, -50000, "Not charging"), cell(4200000, 20000, "Full"),
                    cell(4180000, -30000, "Unknown")},
                   {{4.2, 0, 0}, {4.19, 0, 0.05}, {4.2, 0.02, 0}, {4.18, 0, 0.03}},
                   {},
                   1e-6},
        // The class folder: mains, USB and a mouse's battery beside the
        // phone's, which is chosen and named.
        shape_case{"class_folder", "",
                   {with({{"ac/type", "Mains\n"},
                          {"ac/online", "1\n"},
                          {"usb/type", "USB\n"},
                          {"usb/voltage_now", num(5000000)},
                          {"usb/current_now", num(500000)},
                          {"hidpp_battery_0/type", "Battery\n"},
                          {"hidpp_battery_0/scope", "Device\n"},
                          {"hidpp_battery_0/voltage_now", num(3700000)},
                          {"hidpp_battery_0/status", "Discharging\n"},
                          {"battery/type", "Battery\n"},
                          {"battery/scope", "System\n"}},
                         {{"battery/voltage_now", num(3850000)},
                          {"battery/current_now", num(-450000)},
                          {"battery/status", "Discharging\n"}}),
                    {{"battery/voltage_now", num(3840000)}}},
                   {{3.84, 0, 0.45}},
                   {"Tovu: battery %s/battery"},
                   1e-6}),
    [](const ::testing::TestParamInfo<shape_case>& info) { return info.param.name; });

// Folders that name no battery: refused at the start with a message that
// says why (and how to choose), the starting command ending 255.
struct refusal_case {
    const char* name;
    const char* battery;
    files folder;
    const char* message;  // %s: the folder given (below the scratch folder)
};

class NoBattery : public FakeSupplies, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(NoBattery, IsRefusedSayingWhy)
{
    const refusal_case& c = GetParam();
    put(c.folder);
    const std::string device = given + (*c.battery ? std::string("/") + c.battery : "");
    expect_failed_start(start_daemon(ps_args(device), {}, out));
    char message[1024];
    std::snprintf(message, sizeof message, c.message, given.c_str(), given.c_str());
    EXPECT_EQ(read_file(out), START_LINE + message);
    EXPECT_FALSE(file_exists(status));
    EXPECT_FALSE(file_exists(log));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, NoBattery,
    ::testing::Values(
        refusal_case{"usb_named_directly", "usb",
                     {{"usb/type", "USB\n"}, {"usb/voltage_now", num(5000000)},
                      {"usb/current_now", num(500000)}, {"usb/status", "Charging\n"}},
                     "Not a battery: %s/usb (type USB)\n"},
        refusal_case{"two_batteries", "",
                     {{"BAT0/type", "Battery\n"}, {"BAT1/type", "Battery\n"},
                      {"AC/type", "Mains\n"}},
                     "Several batteries in %s: BAT0, BAT1; name one with -df %s/NAME\n"},
        refusal_case{"no_system_battery", "",
                     {{"AC/type", "Mains\n"},
                      {"mouse/type", "Battery\n"},
                      {"mouse/scope", "Device\n"},
                      {"spare/type", "Battery\n"},
                      {"spare/present", "0\n"}},
                     "No system battery in %s: AC (Mains), mouse (Battery, scope Device), spare "
                     "(Battery, not present)\n"}),
    [](const ::testing::TestParamInfo<refusal_case>& info) { return info.param.name; });

// --- Kept files and a folder that changes -----------------------------------

// The files stay open between measurements, yet each reading is the file
// the folder holds now: one written in place, one replaced by rename, one
// moved out of the folder (it keeps its link, only the folder changed).
TEST_F(FakeSupplies, KeptFilesFollowTheFolder)
{
    put(cell(3900000, -500000, "Discharging"));
    daemon_processes p = start_daemon(ps_args(given), paced_env(), out);
    ASSERT_EQ(p.foreground_status, 0);
    daemon = p.background;
    auto step = [&](const std::function<void()>& change) {
        ASSERT_GE(next_wait(), 0);
        change();
        tick();
    };
    step([&] { write_file(given + "/voltage_now", "3800000\n"); });  // in place
    step([&] { put({{"voltage_now", num(3700000)}}); });              // by rename
    step([&] {
        ASSERT_EQ(rename((given + "/voltage_now").c_str(), dir.file("aside").c_str()), 0);
    });
    step([&] { put({{"voltage_now", num(3600000)}}); });
    ASSERT_GE(next_wait(), 0);
    ASSERT_TRUE(signal_daemon(daemon, SIGTERM));
    ASSERT_EQ(wait_for_exit(daemon, TIMEOUT_MS), 0);
    const std::vector<std::string> rows = split_lines(read_file(log));
    ASSERT_EQ(rows.size(), 4u);
    const double volts[] = {3.8, 3.7, 3.6, 3.6};
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_NEAR(fields(rows[i])[7], volts[i], 1e-9) << i;
    EXPECT_NE(read_file(out).find("Cannot read battery, measurement skipped: " + given +
                                  "/voltage_now (No such file or directory)\n"),
              std::string::npos);
}

// --- The gauge side file ------------------------------------------------------

// With -gl the battery's temperature and the kernel's own charge go into
// LOG.gauge, one line per row, the rows as they would be without it; the
// side file moves with its log generation. Without -gl there is none.
TEST_F(FakeSupplies, GaugeSideFileKeepsTempAndCapacityBesideTheRows)
{
    const std::vector<files> steps{
        with(cell(3900000, -500000, "Discharging"), {{"temp", "285\n"}, {"capacity", "73\n"}}),
        {{"temp", "-15\n"}},
        {{"capacity", "x\n"}},
        {{"capacity", "72\n"}, {"temp", "99999\n"}}};
    std::vector<std::string> plain_rows, rows, messages;
    run(given, steps, &plain_rows, &messages, {}, false);
    EXPECT_FALSE(file_exists(log + ".gauge"));
    write_file(out, "");
    run(given, steps, &rows, &messages, {"-gl"}, false);
    ASSERT_EQ(rows.size(), plain_rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // The same columns but the timestamp.
        const std::vector<double> a = fields(rows[i]);
        const std::vector<double> b = fields(plain_rows[i]);
        for (size_t k = 2; k < a.size(); ++k)
            EXPECT_EQ(a[k], b[k]) << i << " " << k;
    }
    EXPECT_EQ(read_file(log + ".gauge"), "0,-15,73\n1,-15,\n2,,72\n3,,72\n");
    EXPECT_FALSE(file_exists(log + ".1.gauge"));  // the run without -gl wrote none
    // The next start moves it with the log.
    write_file(out, "");
    daemon_processes q = start_daemon(
        {"-d", "-df", given, "-lf", log, "-co", conf, "-rf", status, "-gl", "-w", "86400000"}, {},
        out);
    ASSERT_EQ(q.foreground_status, 0);
    daemon = q.background;
    ASSERT_TRUE(signal_daemon(daemon, SIGTERM));
    ASSERT_EQ(wait_for_exit(daemon, TIMEOUT_MS), 0);
    EXPECT_EQ(read_file(log + ".1.gauge"), "0,-15,73\n1,-15,\n2,,72\n3,,72\n");
    EXPECT_EQ(read_file(log + ".gauge"), "0,,72\n");
}

// A scheduled generation (-lb, here before every row but the first) moves
// the side file with its log, as a start does: each generation's gauge lines
// describe exactly its rows.
TEST_F(FakeSupplies, GaugeSideFileMovesWithScheduledGenerations)
{
    const std::vector<files> steps{
        with(cell(3900000, -500000, "Discharging"), {{"temp", "285\n"}, {"capacity", "73\n"}}),
        {{"temp", "290\n"}},
        {{"capacity", "72\n"}},
        {{"temp", "295\n"}}};
    put(steps[0]);
    std::vector<std::string> a = ps_args(given);
    a.insert(a.end(), {"-gl", "-lb", "1"});
    daemon_processes p = start_daemon(a, paced_env(), out);
    ASSERT_EQ(p.foreground_status, 0) << read_file(out);
    ASSERT_GT(p.background, 0);
    daemon = p.background;
    for (size_t k = 1; k < steps.size(); ++k) {
        ASSERT_GE(next_wait(), 0) << k;
        put(steps[k]);
        tick();
    }
    ASSERT_GE(next_wait(), 0);
    ASSERT_TRUE(signal_daemon(daemon, SIGTERM));
    ASSERT_EQ(wait_for_exit(daemon, TIMEOUT_MS), 0);
    size_t seen = 0;
    for (const std::string suffix : {"", ".1", ".2", ".3"}) {
        SCOPED_TRACE("generation" + suffix);
        const std::vector<std::string> log_rows = split_lines(read_file(log + suffix));
        const std::vector<std::string> gauge = split_lines(read_file(log + suffix + ".gauge"));
        ASSERT_EQ(gauge.size(), log_rows.size());
        for (size_t i = 0; i < log_rows.size(); ++i)
            EXPECT_EQ(gauge[i].substr(0, gauge[i].find(',')),
                      log_rows[i].substr(0, log_rows[i].find(',')));
        seen += log_rows.size();
    }
    EXPECT_EQ(seen, steps.size());  // the stop's measurement included
    EXPECT_FALSE(file_exists(log + ".4"));
}

// --- Poisoned readings and a lagging status ----------------------------------

// Absurd readings are refused like a text that is no number: skipped, said
// once per spell, and the estimate never leaves the numbers.
TEST_F(FakeSupplies, AbsurdReadingsAreSkippedAndTheEstimateStaysANumber)
{
    const files good = cell(3900000, -500000, "Discharging");
    std::vector<files> steps{good,
                             good,
                             {{"voltage_now", num(1000000000000)}},
                             {{"voltage_now", num(3900000)}, {"current_now", num(1000000000000)}},
                             {{"current_now", num(-500000)}},
                             {{"current_now", num(-1000000000000)}},
                             {{"current_now", num(-500000)}, {"voltage_now", num(0)}},
                             {{"voltage_now", num(3900000)}}};
    put(steps[0]);
    daemon_processes p = start_daemon(ps_args(given), paced_env(), out);
    ASSERT_EQ(p.foreground_status, 0);
    daemon = p.background;
    std::vector<std::string> results;
    for (size_t k = 1; k < steps.size(); ++k) {
        ASSERT_GE(next_wait(), 0);
        put(steps[k]);
        tick();
    }
    ASSERT_GE(next_wait(), 0);
    ASSERT_TRUE(signal_daemon(daemon, SIGTERM));
    ASSERT_EQ(wait_for_exit(daemon, TIMEOUT_MS), 0);
    const std::vector<std::string> rows = split_lines(read_file(log));
    ASSERT_EQ(rows.size(), 4u);  // steps 1, 4, 7 and the stop's
    for (const std::string& row : rows) {
        const std::vector<double> f = fields(row);
        EXPECT_NEAR(f[7], 3.9, 1e-9);
        EXPECT_NEAR(f[6], 0.5, 1e-9);
        EXPECT_NEAR(f[2], 3.96, 0.05);
    }
    EXPECT_NE(key_value(read_file(status), "TOVU_CAPACITY"), "-1");
    std::vector<std::string> messages;
    for (const std::string& line : split_lines(read_file(out)))
        if (line[0] < '0' || line[0] > '9')
            messages.push_back(line);
    const std::string b = given;
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "Tovu: daemon starting...",
                  "Cannot read battery, measurement skipped: " + b +
                      "/voltage_now (not a battery voltage)",
                  "Battery readings back: " + b + " (2 measurements skipped)",
                  "Cannot read battery, measurement skipped: " + b +
                      "/current_now (not a battery current)",
                  "Battery readings back: " + b + " (2 measurements skipped)",
                  "TOVU daemon exiting"}));
}

// A driver of the kernel's sign whose status lags the current by one
// sample: the current turns to +1.5 A while the status still says
// Discharging, then Charging for the rest of the charge. Every row of the
// charge is a 1.5 A charge, the lagging one included: one sample is one
// vote on the sign, never a new convention.
TEST_F(FakeSupplies, StatusLaggingTheCurrentNeverInvertsACharge)
{
    std::vector<files> steps;
    for (int k = 0; k < 6; ++k)
        steps.push_back(cell(3800000 - k * 1000, -1000000, "Discharging"));
    steps.push_back(cell(3900000, 1500000, "Discharging"));
    for (int k = 0; k < 29; ++k)
        steps.push_back(cell(3900000 + k * 2000, 1500000, "Charging"));
    std::vector<std::string> rows, messages;
    run(given, steps, &rows, &messages);
    ASSERT_EQ(rows.size(), 35u);
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::vector<double> f = fields(rows[i]);
        if (i < 5) {
            EXPECT_NEAR(f[6], 1.0, 1e-9) << i;
            EXPECT_EQ(f[5], 0.0) << i;
        } else {
            EXPECT_NEAR(f[5] * CHARGE_UNIT_AMPERES, 1.5, 1e-9) << i;
            EXPECT_EQ(f[6], 0.0) << i;
        }
    }
    // The estimate rises through the charge.
    EXPECT_GT(fields(rows.back())[2], fields(rows[5])[2]);
}

// --- Each bound of a reading, just beyond it ------------------------------

// One reading just outside its physical range between two good ones: that
// measurement is skipped (no row), said with its reason, and the next one
// is back; one just inside is a row.
struct bound_case {
    const char* name;
    files bad;            // on top of the good cell
    const char* file;     // the reading refused
    const char* reason;
    files inside;         // the same reading just inside: taken
    row_want inside_row;
};

class ReadingBounds : public FakeSupplies, public ::testing::WithParamInterface<bound_case> {};

TEST_P(ReadingBounds, JustBeyondIsSkippedJustInsideIsARow)
{
    const bound_case& c = GetParam();
    const files good = cell(3900000, -500000, "Discharging");
    const std::vector<files> steps{good, with(good, c.bad), good, with(good, c.inside)};
    put(steps[0]);
    daemon_processes p = start_daemon(ps_args(given), paced_env(), out);
    ASSERT_EQ(p.foreground_status, 0) << read_file(out);
    daemon = p.background;
    for (size_t k = 1; k < steps.size(); ++k) {
        ASSERT_GE(next_wait(), 0) << k;
        put(steps[k]);
        tick();
    }
    ASSERT_GE(next_wait(), 0);
    ASSERT_TRUE(signal_daemon(daemon, SIGTERM));
    ASSERT_EQ(wait_for_exit(daemon, TIMEOUT_MS), 0);
    // Steps 2 and 3 and the stop's (step 3 again): the bad step is no row.
    const std::vector<std::string> rows = split_lines(read_file(log));
    ASSERT_EQ(rows.size(), 3u) << read_file(log);
    std::vector<std::string> messages;
    for (const std::string& line : split_lines(read_file(out)))
        if (line.empty() || line[0] < '0' || line[0] > '9')
            messages.push_back(line);
    EXPECT_NEAR(fields(rows[0])[7], 3.9, 1e-9);
    EXPECT_NEAR(fields(rows[0])[6], 0.5, 1e-9);
    const std::vector<double> f = fields(rows[1]);
    EXPECT_NEAR(f[7], c.inside_row.volts, 1e-9);
    EXPECT_NEAR(f[5] * CHARGE_UNIT_AMPERES, c.inside_row.charge, 1e-9);
    EXPECT_NEAR(f[6], c.inside_row.discharge, 1e-9);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Tovu: daemon starting...",
                            "Cannot read battery, measurement skipped: " + given + "/" + c.file +
                                " (" + c.reason + ")",
                            "Battery readings back: " + given + " (1 measurements skipped)",
                            "TOVU daemon exiting"}));
}

INSTANTIATE_TEST_SUITE_P(
    Each, ReadingBounds,
    ::testing::Values(
        // One cell (fixed by the first voltage): at most 5.5 V.
        bound_case{"cell_above_5_5_volts", {{"voltage_now", num(5500001)}}, "voltage_now",
                   "not a battery voltage", {{"voltage_now", num(5500000)}},
                   {5.5, 0, 0.5}},
        // At most 50 A either way.
        bound_case{"discharge_above_50_amperes", {{"current_now", num(-50000001)}},
                   "current_now", "not a battery current", {{"current_now", num(-50000000)}},
                   {3.9, 0, 50.0}},
        bound_case{"charge_above_50_amperes", {{"current_now", num(50000001)}}, "current_now",
                   "not a battery current", {{"current_now", num(50000000)}, {"status",
                   "Charging\n"}}, {3.9, 50.0, 0}}),
    [](const ::testing::TestParamInfo<bound_case>& info) { return info.param.name; });

// A counter that moves against the sampled current (a rise of 0.6 A's
// worth while 0.9 A drains): the sample instead, for that interval and the
// one after it, then the counter again.
INSTANTIATE_TEST_SUITE_P(
    Counter, DriverShapes,
    ::testing::Values(shape_case{
        "counter_against_the_current", "phone",
        {with({{"phone/type", "Battery\n"}, {"phone/charge_counter", num(3000000)}},
              {{"phone/voltage_now", num(3900000)},
               {"phone/current_now", num(-900000)},
               {"phone/status", "Discharging\n"}}),
         {{"phone/charge_counter", num(3000000 - uah(0.6))}},
         {{"phone/charge_counter", num(3000000)}},
         {{"phone/charge_counter", num(3000000 - uah(0.6))}},
         {{"phone/charge_counter", num(3000000 - 2 * uah(0.6))}}},
        {{3.9, 0, 0.6}, {3.9, 0, 0.9}, {3.9, 0, 0.9}, {3.9, 0, 0.6}},
        {std::string(COUNTER_DROPPED) + "moves against the current)",
         "Battery counter used again: %s/phone/charge_counter"},
        1e-2}),
    [](const ::testing::TestParamInfo<shape_case>& info) { return info.param.name; });

// A file moved out and another put in its place while the folder's
// modification time stays as it was (a file system that keeps it coarser
// than the changes come): the file at the name is read within 16
// measurements all the same.
TEST_F(FakeSupplies, AFileReplacedUnseenIsReadAgainWithinSixteenMeasurements)
{
    put(cell(3900000, -500000, "Discharging"));
    daemon_processes p = start_daemon(ps_args(given), paced_env(), out);
    ASSERT_EQ(p.foreground_status, 0);
    daemon = p.background;
    ASSERT_GE(next_wait(), 0);
    struct stat before;
    ASSERT_EQ(stat(given.c_str(), &before), 0);
    // Moved out, it keeps its link: only the folder could tell.
    ASSERT_EQ(rename((given + "/voltage_now").c_str(), dir.file("aside").c_str()), 0);
    put({{"voltage_now", num(3800000)}});
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, given.c_str(), times, 0), 0);
    constexpr int MEASUREMENTS = 18;
    for (int k = 0; k < MEASUREMENTS; ++k) {
        if (k > 0) {
            ASSERT_GE(next_wait(), 0);
        }
        tick();
    }
    ASSERT_GE(next_wait(), 0);
    ASSERT_TRUE(signal_daemon(daemon, SIGTERM));
    ASSERT_EQ(wait_for_exit(daemon, TIMEOUT_MS), 0);
    const std::vector<std::string> rows = split_lines(read_file(log));
    ASSERT_EQ(rows.size(), static_cast<size_t>(MEASUREMENTS + 1));
    // rows[0] is the start's; rows[1..] come after the change.
    size_t first_new = rows.size();
    for (size_t i = 1; i < rows.size() && first_new == rows.size(); ++i)
        if (std::fabs(fields(rows[i])[7] - 3.8) < 1e-9)
            first_new = i;
    EXPECT_LE(first_new, 16u) << read_file(log);
    for (size_t i = first_new; i < rows.size(); ++i)
        EXPECT_NEAR(fields(rows[i])[7], 3.8, 1e-9) << i;
}

}  // namespace
