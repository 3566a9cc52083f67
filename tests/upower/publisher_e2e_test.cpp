// tovu-upower on a private system bus, seen through real clients: Debian's
// upower command line, gdbus and busctl; the daemon on a fake power supply
// folder, or records the test writes itself (naming a process it started).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/result_record.h"
#include "frame/atomic_file.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/support/run_prog.h"
#include "tests/upower/bus_harness.h"

#include "tests/upower/publisher_fixture.h"

namespace {

// The daemon on the fake power supply through a discharge, a charge and a
// full battery: every figure on the bus is the record's or the folder's.
TEST_F(Publisher, DaemonsEstimateThroughDischargeChargeAndFull)
{
    // The daemon's waits are passed one by one (tests/support/paced_waits.c):
    // each phase's record is its last until the test lets the next wait
    // pass, however slow the machine; a wait of ten minutes keeps it fresh.
    const std::string ticks_path = dir.file("ticks"), acks_path = dir.file("acks");
    ASSERT_EQ(mkfifo(ticks_path.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(acks_path.c_str(), 0600), 0);
    struct fifo {
        int fd;
        ~fifo() { if (fd >= 0) close(fd); }
    } ticks{open(ticks_path.c_str(), O_RDWR | O_CLOEXEC)},
        acks{open(acks_path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK)};
    ASSERT_GE(ticks.fd, 0);
    ASSERT_GE(acks.fd, 0);
    // True once the daemon has begun its next wait (its record written).
    auto next_wait = [&] {
        std::string line;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
        while (line.empty() || line.back() != '\n') {
            pollfd pf{acks.fd, POLLIN, 0};
            const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       until - std::chrono::steady_clock::now())
                                       .count();
            if (left <= 0 || poll(&pf, 1, static_cast<int>(left)) <= 0)
                return false;
            char c;
            if (read(acks.fd, &c, 1) == 1)
                line += c;
        }
        return true;
    };
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                     (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    daemon_processes d = start_daemon(
        {"-d", "-df", battery, "-lf", log, "-co", conf, "-rf", status, "-w", "600000"},
        {"LD_PRELOAD=" TOVU_PACED_WAITS_LIBRARY, asan_options, "TOVU_TEST_TICKS=" + ticks_path,
         "TOVU_TEST_ACKS=" + acks_path},
        dir.file("tovu.out"));
    ASSERT_EQ(d.foreground_status, 0);
    daemon = d.background;
    // The first record comes with the first measurement after the start's.
    ASSERT_TRUE(next_wait());
    for (int k = 0; k < 3 && !file_exists(status); ++k) {
        ASSERT_EQ(write(ticks.fd, "t", 1), 1);
        ASSERT_TRUE(next_wait());
    }
    ASSERT_TRUE(file_exists(status));
    start_publisher();

    struct phase {
        const char* status;
        const char* current;  // µA, the kernel's sign: positive charges
        bool charger;
        const char* word;     // the record's state
        const char* shown;    // upower's
        const char* on_battery;
    };
    const std::vector<phase> phases = {
        {"Discharging", "-450000", false, "Discharging", "discharging", "true"},
        {"Charging", "800000", true, "Charging", "charging", "false"},
        {"Full", "0", true, "Full", "fully-charged", "false"},
    };
    for (const phase& ph : phases) {
        SCOPED_TRACE(ph.status);
        set_charger(ph.charger);
        put("current_now", ph.current);
        put("status", ph.status);
        ASSERT_EQ(write(ticks.fd, "t", 1), 1);
        ASSERT_TRUE(next_wait());
        const std::string before = read_file(status);
        result_record r;
        ASSERT_EQ(parse_result_record(before.data(), before.size(), &r), RESULT_PARSED);
        ASSERT_NE(r.state, RESULT_STATE_ABSENT);
        ASSERT_EQ(std::string(result_state_word(r.state)), ph.word);
        ASSERT_EQ(r.interval_ms, 600000);
        ASSERT_TRUE(shows("state", ph.shown));
        // The publisher has this record once the bus shows its percentage.
        std::string info, percent;
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.6g", std::fmin(100.0, std::fmax(0.0, r.percent)));
        ASSERT_TRUE(wait_until(
            [&] {
                percent = property(BATTERY_PATH, "Percentage");
                return number(percent) == std::fmin(100.0, std::fmax(0.0, r.percent));
            },
            TIMEOUT_MS))
            << percent << " for " << expected;
        info = upower({"-i", BATTERY_PATH}).output;
        EXPECT_EQ(read_file(status), before);  // no record came between
        EXPECT_EQ(number(percent), std::fmin(100.0, std::fmax(0.0, r.percent))) << percent;
        EXPECT_NEAR(number(field_of(info, "percentage")), r.percent, 1e-3 * std::fabs(r.percent));
        EXPECT_EQ(field_of(info, "present"), "yes");
        EXPECT_EQ(field_of(info, "native-path"), "battery");
        EXPECT_EQ(field_of(info, "vendor"), "ACME");
        EXPECT_EQ(field_of(info, "model"), "Cell1");
        EXPECT_EQ(field_of(info, "technology"), "lithium-ion");
        EXPECT_EQ(field_of(info, "charge-cycles"), "17");
        EXPECT_EQ(field_of(info, "voltage"), "3.9 V");
        EXPECT_EQ(field_of(info, "capacity"), "95%");
        EXPECT_EQ(field_of(info, "temperature"), "31.5 degrees C");
        EXPECT_EQ(field_of(info, "energy-full"), "9.69 Wh");
        EXPECT_EQ(field_of(info, "energy-full-design"), "10.2 Wh");
        EXPECT_NEAR(number(field_of(info, "energy")), r.energy_wh, 1e-4 * 9.69);
        EXPECT_NEAR(number(property(BATTERY_PATH, "EnergyRate")), r.power_w, 1e-9);
        EXPECT_EQ(property("/org/freedesktop/UPower", "OnBattery", "org.freedesktop.UPower"),
                  ph.on_battery);
        EXPECT_EQ(property(AC_PATH, "Online"), ph.charger ? "true" : "false");
        EXPECT_EQ(property(DISPLAY_PATH, "State"), property(BATTERY_PATH, "State"));
    }

    // The whole view: the battery, the line power, the display device and
    // the manager; no device for the keyboard's battery, though it comes first.
    const prog_result dump = upower({"-d"});
    ASSERT_EQ(dump.status, 0);
    EXPECT_NE(dump.output.find("Device: " + BATTERY_PATH), std::string::npos) << dump.output;
    EXPECT_NE(dump.output.find("Device: " + AC_PATH), std::string::npos);
    EXPECT_NE(dump.output.find("Device: " + DISPLAY_PATH), std::string::npos);
    EXPECT_EQ(dump.output.find("keyboard"), std::string::npos) << dump.output;
    EXPECT_EQ(field_of(dump.output, "critical-action"), "PowerOff");
    const prog_result listed = upower({"-e"});
    EXPECT_EQ(split_lines(listed.output).size(), 3u) << listed.output;

    // History from the daemon's log, through the same client.
    const std::string info = upower({"-i", BATTERY_PATH}).output;
    EXPECT_NE(info.find("History (charge):"), std::string::npos) << info;
    EXPECT_EQ(field_of(info, "has history"), "yes");
    const size_t rows = split_lines(read_file(log)).size();
    const prog_result history = run_prog(
        {program_path("gdbus"), "call", "--system", "--dest", "org.freedesktop.UPower",
         "--object-path", BATTERY_PATH, "--method", "org.freedesktop.UPower.Device.GetHistory",
         "charge", "0", "1000"},
        env());
    EXPECT_EQ(history.status, 0) << history.output;
    EXPECT_GE(static_cast<size_t>(std::count(history.output.begin(), history.output.end(), '(')),
              rows - 1)
        << history.output;
    const prog_result bad = run_prog(
        {program_path("gdbus"), "call", "--system", "--dest", "org.freedesktop.UPower",
         "--object-path", BATTERY_PATH, "--method", "org.freedesktop.UPower.Device.GetHistory",
         "temperature", "0", "10"},
        env());
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.output.find("GeneralError"), std::string::npos) << bad.output;

    ASSERT_TRUE(signal_daemon(daemon, SIGTERM));
    EXPECT_EQ(wait_for_exit(daemon, TIMEOUT_MS), 0);
    // The daemon's end is seen at once, not at the deadline.
    EXPECT_TRUE(shows("present", "no"));
    EXPECT_TRUE(wait_until(
        [&] { return read_file(publisher_out).find("daemon not running") != std::string::npos; },
        TIMEOUT_MS))
        << read_file(publisher_out);
}

// Each new estimate brings its PropertiesChanged at once, one per estimate,
// and upower --monitor-detail sees it.
TEST_F(Publisher, EveryEstimateSignalsAtOnce)
{
    write_record(status, record(60.25, RESULT_STATE_DISCHARGING, 0.4));
    start_publisher();
    monitor = spawn_child({program_path("gdbus"), "monitor", "--system", "--dest",
                           "org.freedesktop.UPower"},
                          env(), dir.file("monitor.out"));
    ASSERT_TRUE(wait_until(
        [&] { return read_file(dir.file("monitor.out")).find("is owned by") != std::string::npos; },
        TIMEOUT_MS));
    child_process detail = spawn_child({program_path("upower"), "--monitor-detail"}, env(),
                                       dir.file("detail.out"));
    ASSERT_TRUE(wait_until(
        [&] { return read_file(dir.file("detail.out")).find("Monitoring") != std::string::npos; },
        TIMEOUT_MS));
    constexpr int ESTIMATES = 10;
    std::vector<long long> latency_ms;
    for (int i = 0; i < ESTIMATES; ++i) {
        const double percent = 59.25 - i;
        char expected[64];
        std::snprintf(expected, sizeof expected, "'Percentage': <%.2f>", percent);
        const auto written = std::chrono::steady_clock::now();
        write_record(status, record(percent, RESULT_STATE_DISCHARGING, 0.4));
        ASSERT_TRUE(wait_until(
            [&] { return read_file(dir.file("monitor.out")).find(expected) != std::string::npos; },
            TIMEOUT_MS))
            << expected << "\n"
            << read_file(dir.file("monitor.out"));
        latency_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - written)
                                 .count());
    }
    std::sort(latency_ms.begin(), latency_ms.end());
    RecordProperty("median_latency_ms", std::to_string(latency_ms[ESTIMATES / 2]));
    EXPECT_LT(latency_ms[ESTIMATES / 2], 1000);
    // Exactly one change of the battery's percentage per estimate.
    const std::string seen = read_file(dir.file("monitor.out"));
    int battery_changes = 0;
    for (const std::string& line : split_lines(seen)) {
        if (line.rfind(BATTERY_PATH + ":", 0) == 0 && line.find("'Percentage'") != std::string::npos)
            ++battery_changes;
    }
    EXPECT_EQ(battery_changes, ESTIMATES) << seen;
    ASSERT_TRUE(wait_until(
        [&] { return read_file(dir.file("detail.out")).find("50.25%") != std::string::npos; },
        TIMEOUT_MS))
        << read_file(dir.file("detail.out"));
    end_child(&detail, SIGTERM, TIMEOUT_MS);
}

// A record that cannot be trusted shows no battery and says why; a good one
// brings it back by itself.
TEST_F(Publisher, UntrustedRecordsShowNoBatteryUntilAGoodOneComes)
{
    write_record(status, record(55.25, RESULT_STATE_DISCHARGING, 0.4));
    start_publisher();
    struct fault {
        const char* name;
        std::function<void()> make;
        const char* journal;
    };
    const std::vector<fault> faults = {
        {"torn",
         [&] {
             const std::string whole = read_file(status);
             const std::string cut = whole.substr(0, whole.size() / 2);
             ASSERT_TRUE(write_file_whole(status.c_str(), cut.data(), cut.size()));
         },
         "result file torn"},
        {"missing", [&] { ASSERT_EQ(unlink(status.c_str()), 0); }, "no result file"},
        {"foreign",
         [&] { ASSERT_TRUE(write_file_whole(status.c_str(), "PATH=/bin\n", 10)); },
         "result file is not Tovu's"},
        {"old",
         [&] {
             result_record r = record(40.25, RESULT_STATE_DISCHARGING, 0.4);
             r.timestamp_ms -= 3600 * 1000;
             write_record(status, r);
         },
         "estimate stale"},
        {"daemon ended", [&] { ASSERT_GE(end_child(&holder, SIGTERM, TIMEOUT_MS), 0); },
         "daemon not running"},
        {"folder removed",
         [&] {
             ASSERT_EQ(unlink(status.c_str()), 0);
             ASSERT_EQ(rmdir(run.c_str()), 0);
         },
         "no result file"},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.name);
        const int lines_before = count_text(read_file(publisher_out), f.journal);
        f.make();
        std::string info;
        EXPECT_TRUE(shows("present", "no", &info)) << info;
        EXPECT_EQ(field_of(info, "state"), "unknown");
        EXPECT_EQ(field_of(info, "percentage"), "0%");
        EXPECT_EQ(field_of(info, "icon-name"), "'battery-missing-symbolic'");
        EXPECT_EQ(property(DISPLAY_PATH, "IsPresent"), "false");
        EXPECT_TRUE(wait_until(
            [&] { return count_text(read_file(publisher_out), f.journal) > lines_before; },
            TIMEOUT_MS))
            << read_file(publisher_out);
        // Back by itself with the next good record (and its daemon).
        if (!child_running(&holder)) {
            holder = spawn_child({"/bin/sleep", "600"}, {}, dir.file("holder.out"));
            ASSERT_GT(holder.pid, 0);
        }
        if (!file_exists(run)) {
            ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
        }
        write_record(status, record(50.25, RESULT_STATE_DISCHARGING, 0.4));
        EXPECT_TRUE(shows("present", "yes", &info)) << info;
        EXPECT_EQ(field_of(info, "percentage"), "50.25%");
    }
}

// With no new record the estimate goes stale at its deadline: three of the
// record's waits after its measurement, not before.
TEST_F(Publisher, AnEstimateGoesStaleAtItsDeadline)
{
    start_publisher();
    const auto written = std::chrono::steady_clock::now();
    result_record r = record(45.25, RESULT_STATE_DISCHARGING, 0.4);
    r.interval_ms = 2000;
    write_record(status, r);
    // Fresh first, as the publisher itself says (a client's poll may come
    // after the deadline on a loaded machine).
    ASSERT_TRUE(wait_until(
        [&] { return read_file(publisher_out).find("showing Tovu's estimate from " + status) !=
                     std::string::npos; },
        TIMEOUT_MS))
        << read_file(publisher_out);
    ASSERT_TRUE(shows("present", "no"));
    const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - written)
                               .count();
    EXPECT_GE(took, 3 * 2000 - 50);
    EXPECT_NE(read_file(publisher_out).find("estimate stale: " + status + " (older than 6000 ms)"),
              std::string::npos)
        << read_file(publisher_out);
}

// The bus going away and coming back: the publisher waits for it and serves
// again; a second publisher says who owns the name and fails.
TEST_F(Publisher, BusRestartAndASecondPublisher)
{
    write_record(status, record(35.25, RESULT_STATE_DISCHARGING, 0.4));
    start_publisher();
    const prog_result second = run_prog({TOVU_UPOWER, "--result-file", status, "--supply", supply},
                                        env());
    EXPECT_NE(second.status, 0);
    EXPECT_NE(second.output.find("org.freedesktop.UPower is already owned by PID " +
                                 std::to_string(publisher.pid)),
              std::string::npos)
        << second.output;

    bus.stop();
    ASSERT_TRUE(wait_until(
        [&] { return read_file(publisher_out).find("lost the system bus") != std::string::npos; },
        TIMEOUT_MS))
        << read_file(publisher_out);
    ASSERT_TRUE(bus.start());
    ASSERT_TRUE(wait_until(
        [&] { return read_file(publisher_out).find("back on the system bus") != std::string::npos ||
                     !child_running(&publisher); },
        TIMEOUT_MS))
        << read_file(publisher_out);
    ASSERT_TRUE(child_running(&publisher)) << read_file(publisher_out);
    write_record(status, record(34.25, RESULT_STATE_DISCHARGING, 0.4));
    EXPECT_TRUE(shows("percentage", "34.25%"));
    EXPECT_EQ(end_child(&publisher, SIGTERM, TIMEOUT_MS), 0) << read_file(publisher_out);
}

// The critical action through a fake login1 that records its calls: asked
// for once at the action level on battery, never on a charger, never from a
// stale estimate.
TEST_F(Publisher, CriticalActionOnceOnBatteryNeverOnAChargerOrStale)
{
    const std::string calls = dir.file("logind.calls");
    logind = spawn_child({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind",
                          "-l", calls},
                         env(), dir.file("logind.out"));
    ASSERT_TRUE(wait_until(
        [&] {
            return run_prog({program_path("busctl"), "--system", "status", "org.freedesktop.login1"},
                            env())
                           .status == 0 ||
                   !child_running(&logind);
        },
        TIMEOUT_MS));
    ASSERT_TRUE(child_running(&logind)) << read_file(dir.file("logind.out"));
    set_charger(true);
    write_record(status, record(1.25, RESULT_STATE_CHARGING, -0.8));
    start_publisher();
    ASSERT_TRUE(shows("percentage", "1.25%"));
    // A weak charger: the battery drains, but a charger is on.
    write_record(status, record(1.0, RESULT_STATE_DISCHARGING, 0.1));
    ASSERT_TRUE(shows("percentage", "1%"));
    EXPECT_EQ(property(BATTERY_PATH, "WarningLevel"), "1");
    // A stale estimate at the action level, on battery.
    set_charger(false);
    result_record old = record(0.75, RESULT_STATE_DISCHARGING, 0.4);
    old.timestamp_ms -= 3600 * 1000;
    write_record(status, old);
    ASSERT_TRUE(shows("present", "no"));
    EXPECT_EQ(count_text(read_file(calls), "PowerOff"), 0) << read_file(calls);

    write_record(status, record(1.75, RESULT_STATE_DISCHARGING, 0.4));
    ASSERT_TRUE(wait_until([&] { return count_text(read_file(calls), "PowerOff") > 0; },
                           TIMEOUT_MS))
        << read_file(publisher_out);
    EXPECT_EQ(property(BATTERY_PATH, "WarningLevel"), "5");
    EXPECT_TRUE(wait_until(
        [&] { return read_file(publisher_out).find("login1 accepted PowerOff") != std::string::npos; },
        TIMEOUT_MS))
        << read_file(publisher_out);
    // Once: the next estimates at the action level ask for nothing more.
    write_record(status, record(1.5, RESULT_STATE_DISCHARGING, 0.4));
    ASSERT_TRUE(shows("percentage", "1.5%"));
    write_record(status, record(1.25, RESULT_STATE_DISCHARGING, 0.4));
    ASSERT_TRUE(shows("percentage", "1.25%"));
    EXPECT_EQ(count_text(read_file(calls), "PowerOff"), 1) << read_file(calls);
    EXPECT_EQ(count_text(read_file(publisher_out), "asking login1 for PowerOff"), 1);
}

// --status: the battery in words with the source of each figure.
TEST_F(Publisher, StatusInWords)
{
    std::vector<std::string> argv{TOVU_UPOWER, "--result-file", status, "--supply", supply,
                                  "--status"};
    prog_result r = run_prog(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("not shown: no result file"), std::string::npos) << r.output;
    result_record rec = record(64.5, RESULT_STATE_DISCHARGING, 0.45);
    rec.time_to_empty_s = 3 * 3600 + 12 * 60;
    write_record(status, rec);
    r = run_prog(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(field_of(r.output, "percentage").rfind("64.5 %  Tovu's estimate", 0), 0u) << r.output;
    EXPECT_EQ(field_of(r.output, "state"), "discharging  the power supply's status");
    EXPECT_EQ(field_of(r.output, "time to empty"), "3 h 12 min  Tovu's time-left estimate");
    EXPECT_EQ(field_of(r.output, "health").rfind("95.0 %  full-charge capacity 2850 mAh of 3000", 0),
              0u);
    EXPECT_EQ(field_of(r.output, "kernel gauge").rfind("42 %", 0), 0u);
    EXPECT_EQ(field_of(r.output, "warning level").rfind("none", 0), 0u);
}

// Once per discharge: a charger seen on a fresh estimate makes the action
// due again at the next discharge to the action level, and only then.
TEST_F(Publisher, CriticalActionIsDueAgainAfterAChargeOnly)
{
    const std::string calls = dir.file("logind.calls");
    logind = spawn_child({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind",
                          "-l", calls},
                         env(), dir.file("logind.out"));
    ASSERT_TRUE(wait_until(
        [&] {
            return run_prog({program_path("busctl"), "--system", "status", "org.freedesktop.login1"},
                            env())
                           .status == 0 ||
                   !child_running(&logind);
        },
        TIMEOUT_MS));
    ASSERT_TRUE(child_running(&logind)) << read_file(dir.file("logind.out"));
    write_record(status, record(30.25, RESULT_STATE_DISCHARGING, 0.4));
    start_publisher();
    ASSERT_TRUE(shows("percentage", "30.25%"));
    auto asked = [&](int times) {
        return wait_until(
            [&] {
                return count_text(read_file(publisher_out), "login1 accepted PowerOff") >= times;
            },
            TIMEOUT_MS);
    };
    write_record(status, record(1.75, RESULT_STATE_DISCHARGING, 0.4));
    ASSERT_TRUE(asked(1)) << read_file(publisher_out);
    // A stale estimate and a record that is not ours between: neither is a
    // charge, the action stays taken.
    result_record old = record(1.5, RESULT_STATE_DISCHARGING, 0.4);
    old.timestamp_ms -= 3600 * 1000;
    write_record(status, old);
    ASSERT_TRUE(shows("present", "no"));
    write_record(status, record(1.25, RESULT_STATE_DISCHARGING, 0.4));
    ASSERT_TRUE(shows("percentage", "1.25%"));
    // On a charger, then off it and down to the action level again.
    set_charger(true);
    write_record(status, record(1.5, RESULT_STATE_CHARGING, -0.8));
    ASSERT_TRUE(shows("percentage", "1.5%"));
    EXPECT_EQ(property(BATTERY_PATH, "WarningLevel"), "1");
    set_charger(false);
    write_record(status, record(1.0, RESULT_STATE_DISCHARGING, 0.4));
    ASSERT_TRUE(asked(2)) << read_file(publisher_out);
    write_record(status, record(0.75, RESULT_STATE_DISCHARGING, 0.4));
    ASSERT_TRUE(shows("percentage", "0.75%"));
    EXPECT_EQ(count_text(read_file(calls), "PowerOff"), 2) << read_file(calls);
    EXPECT_EQ(count_text(read_file(publisher_out), "asking login1 for PowerOff"), 2)
        << read_file(publisher_out);
}

}  // namespace
