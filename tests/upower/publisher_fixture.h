// The publisher's end-to-end fixture: a private system bus, a fake power
// supply class folder with a battery, a charger and a peripheral's battery,
// a process the records name as their daemon, and the clients that look.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/result_record.h"
#include "frame/atomic_file.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/support/run_prog.h"
#include "tests/upower/bus_harness.h"

namespace {

// Gives each test its own scratch folder with a private bus, a fake power supply tree and a
// long-sleeping process, starts the publisher against them and questions it through command-line
// clients. Input reaches the publisher as files: put and set_charger change the supply tree, and a
// result from record carries the estimate once a test writes it out. The answers come back over
// the bus through property, upower and shows. SetUp must have run before start_publisher, which
// uses its folders and bus; TearDown ends the child processes first and the bus last.
constexpr int TIMEOUT_MS = 60000;
// The last path element is a prefix for the kind plus the folder's name: the folder `battery`
// gives battery_battery and `ac` gives line_power_ac. Renaming a folder in SetUp means changing
// these too.
const std::string BATTERY_PATH = "/org/freedesktop/UPower/devices/battery_battery";
const std::string DISPLAY_PATH = "/org/freedesktop/UPower/devices/DisplayDevice";
const std::string AC_PATH = "/org/freedesktop/UPower/devices/line_power_ac";

// Wall clock, not a steady one: the value goes into a record's timestamp, which another process
// compares with its own time.
inline long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Parsing stops at the first character that is not part of a number, so "42%" gives 42. Text
// without a leading number gives 0, which also covers the "error: ..." results of property.
inline double number(const std::string& text)
{
    return std::strtod(text.c_str(), nullptr);
}

class Publisher : public ::testing::Test {
protected:
    // A skip or fatal failure here keeps the test body from running, but googletest still calls
    // TearDown, which therefore has to cope with children that were never started.
    void SetUp() override
    {
        if (program_path("dbus-daemon").empty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        bus.folder = dir.path;
        ASSERT_TRUE(bus.start()) << read_file(dir.file("dbus-daemon.out"));
        // mkdir makes one level at a time, so the parent folder has to come before the three
        // device folders.
        ASSERT_EQ(mkdir(supply.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(battery.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((supply + "/ac").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((supply + "/BT-keyboard").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
        // The kernel's units are micro-units and tenths of a degree: 3900000 is 3.9 V, 2850000 is
        // 2850 mAh and 315 is 31.5 °C. The same facts appear in record, so keep the two in step.
        put("type", "Battery");
        put("voltage_now", "3900000");
        put("current_now", "-450000");
        put("status", "Discharging");
        put("charge_full", "2850000");
        put("charge_full_design", "3000000");
        put("voltage_min_design", "3400000");
        put("temp", "315");
        put("capacity", "42");
        put("technology", "Li-ion");
        put("cycle_count", "17");
        put("manufacturer", "ACME");
        put("model_name", "Cell1");
        write_file(supply + "/ac/type", "Mains\n");
        write_file(supply + "/ac/online", "0\n");
        // Another kind of power supply, which is not served.
        write_file(supply + "/BT-keyboard/type", "Battery\n");
        write_file(supply + "/BT-keyboard/scope", "Device\n");
        write_file(conf, "");
        holder = spawn_child({"/bin/sleep", "600"}, {}, dir.file("holder.out"));
        ASSERT_GT(holder.pid, 0);
    }

    void TearDown() override
    {
        // The test for a positive PID matters because waitpid(-1) would reap whichever child ended
        // first. With WNOHANG, 0 means the child is still running; one that has already ended is
        // reaped here and gets no signal.
        if (daemon > 0 && waitpid(daemon, nullptr, WNOHANG) == 0) {
            signal_daemon(daemon, SIGTERM);
            wait_for_exit(daemon, TIMEOUT_MS);
        }
        for (child_process* c : {&publisher, &monitor, &logind, &holder})
            end_child(c, SIGTERM, TIMEOUT_MS);
        bus.stop();
    }

    // A failed assertion returns from put only; the caller carries on with its next statement.
    void put(const std::string& name, const std::string& value) const
    {
        const std::string text = value + "\n";
        ASSERT_TRUE(write_file_whole((battery + "/" + name).c_str(), text.data(), text.size()));
    }

    void set_charger(bool online) const { write_file(supply + "/ac/online", online ? "1\n" : "0\n"); }

    std::vector<std::string> env() const { return {bus.env()}; }

    void start_publisher(const std::vector<std::string>& extra = {},
                         const std::vector<std::string>& extra_env = {})
    {
        std::vector<std::string> argv{TOVU_UPOWER, "--result-file", status, "--supply", supply,
                                      "--log", log};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<std::string> environment = env();
        environment.insert(environment.end(), extra_env.begin(), extra_env.end());
        publisher = spawn_child(argv, environment, publisher_out);
        // The child's exit ends the wait too, so a publisher that dies at once fails the test
        // quickly instead of using up the whole timeout. The wait succeeds in both cases, which is
        // why the child is checked again afterwards.
        ASSERT_TRUE(wait_until(
            [&] {
                return read_file(publisher_out).find("tovu-upower: serving") != std::string::npos ||
                       !child_running(&publisher);
            },
            TIMEOUT_MS));
        ASSERT_TRUE(child_running(&publisher)) << read_file(publisher_out);
    }

    prog_result upower(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv{program_path("upower")};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_prog(argv, env());
    }

    // A property as gdbus prints it, the variant's brackets taken off.
    std::string property(const std::string& path, const std::string& name,
                         const std::string& interface = "org.freedesktop.UPower.Device") const
    {
        const prog_result r = run_prog(
            {program_path("gdbus"), "call", "--system", "--dest", "org.freedesktop.UPower",
             "--object-path", path, "--method", "org.freedesktop.DBus.Properties.Get", interface,
             name},
            env());
        std::string out = r.output;
        // gdbus prints a variant as (<uint32 2>,). Taking the first '<' and the last '>' keeps a
        // value whole even if it contains such brackets itself.
        const size_t from = out.find('<');
        const size_t to = out.rfind('>');
        if (r.status != 0 || from == std::string::npos || to == std::string::npos || to < from)
            return "error: " + out;
        out = out.substr(from + 1, to - from - 1);
        // Typed numbers ("uint32 2", "int64 0") keep their value only.
        const size_t blank = out.rfind(' ');
        // "uint32 2" becomes "2", while "true" has no blank and stays as it is. A quoted string is
        // left alone with its quotes, since a blank inside it would otherwise cut it short.
        return out[0] != '\'' && blank != std::string::npos ? out.substr(blank + 1) : out;
    }

    // A record as the daemon on this folder would write it, naming `holder`.
    result_record record(double percent, result_state state, double current_a) const
    {
        // Fields not set below stay absent, so a test that needs one, such as the time left, has
        // to add it.
        result_record r = empty_result_record();
        r.capacity = report_word(percent);
        r.percent = percent;
        r.bulk_voltage = 3.9;
        r.timestamp_ms = static_cast<uint64_t>(now_ms());
        r.pid = holder.pid;
        r.state = state;
        r.current_a = current_a;
        r.power_w = current_a * 3.9;
        r.energy_full_wh = 9.69;
        // Energy follows the percentage: at 50 % it is 9.69 * 50 / 100 = 4.845 Wh.
        r.energy_wh = 9.69 * percent / 100.0;
        r.charge_full_mah = 2850;
        r.charge_full_design_mah = 3000;
        r.temperature_c = 31.5;
        r.kernel_capacity = 42;
        // Stale after half an hour: far beyond any check's own time, on a
        // loaded machine too (the "old" records are an hour old).
        r.interval_ms = 600000;
        return r;
    }

    // Waits until upower -i shows the battery's `key` as `value`.
    bool shows(const std::string& key, const std::string& value, std::string* last = nullptr) const
    {
        std::string seen;
        const bool ok = wait_until(
            [&] {
                seen = upower({"-i", BATTERY_PATH}).output;
                return field_of(seen, key) == value;
            },
            TIMEOUT_MS);
        // Handed over on a timeout too, so the caller can print the last output in its failure
        // message.
        if (last != nullptr)
            *last = seen;
        return ok;
    }

    // Must stay the first member: members are initialised in order of declaration, and the path
    // strings below call dir.file.
    scratch_dir dir;
    private_bus bus;
    std::string supply = dir.file("supply");
    std::string battery = dir.file("supply/battery");
    std::string run = dir.file("run");
    std::string status = dir.file("run/status");
    std::string log = dir.file("tovu.log");
    std::string conf = dir.file("tovu.conf");
    std::string publisher_out = dir.file("publisher.out");
    child_process publisher;
    child_process monitor;
    child_process logind;
    child_process holder;
    pid_t daemon = -1;
};

}  // namespace
