// tovu-upower meeting changes around it on a private system bus: a daemon
// whose end cannot be watched, and power supplies that come and go.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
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
    // Before the record's own time: its deadline cannot come sooner.
    const auto written = std::chrono::steady_clock::now();
    result_record r = record(47.25, RESULT_STATE_DISCHARGING, 0.4);
    r.interval_ms = 2000;  // stale 6 s after its measurement
    write_record(status, r);
    // Preloaded in front of a sanitized build's runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                     (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    start_publisher({}, {"LD_PRELOAD=" TOVU_NO_PIDFD_LIBRARY, asan_options});
    ASSERT_TRUE(shows("percentage", "47.25%"));
    EXPECT_NE(read_file(publisher_out).find("cannot be watched: Function not implemented"),
              std::string::npos)
        << read_file(publisher_out);
    ASSERT_GE(end_child(&holder, SIGTERM, TIMEOUT_MS), 0);
    ASSERT_TRUE(shows("present", "no"));
    const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - written)
                               .count();
    EXPECT_GE(took, 3 * 2000 - 50);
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

// A power supply's folder that appears or goes (a USB charger plugged in,
// a driver loaded) is seen at the next estimate: its object comes or goes
// with DeviceAdded or DeviceRemoved, as `upower --monitor` shows them; a
// folder of a kind that is not served brings no signal.
TEST_F(PublisherChanges, PowerSuppliesThatComeAndGoAreAddedAndRemoved)
{
    const std::string usb_path = "/org/freedesktop/UPower/devices/line_power_usb";
    write_record(status, record(60.25, RESULT_STATE_DISCHARGING, 0.4));
    start_publisher();
    const std::string seen = dir.file("monitor.out");
    monitor = spawn_child({program_path("upower"), "--monitor"}, env(), seen);
    ASSERT_GT(monitor.pid, 0);
    // Listening once it shows a change of the battery.
    double percent = 60.0;
    ASSERT_TRUE(wait_until(
        [&] {
            percent -= 0.25;
            write_record(status, record(percent, RESULT_STATE_DISCHARGING, 0.4));
            return read_file(seen).find("device changed:") != std::string::npos ||
                   !child_running(&monitor);
        },
        TIMEOUT_MS));
    ASSERT_TRUE(child_running(&monitor)) << read_file(seen);
    EXPECT_EQ(count_text(upower({"-e"}).output, "line_power_"), 1);

    struct step {
        const char* name;
        std::function<void()> make;
        const char* signal;  // the monitor's line, or none
        bool usb_listed;
    };
    const std::vector<step> steps = {
        {"a USB charger plugged in",
         [&] {
             ASSERT_EQ(mkdir((supply + "/usb").c_str(), 0755), 0);
             write_file(supply + "/usb/type", "USB\n");
             write_file(supply + "/usb/online", "1\n");
         },
         "device added:", true},
        {"a peripheral's battery",
         [&] {
             ASSERT_EQ(mkdir((supply + "/hid-mouse").c_str(), 0755), 0);
             write_file(supply + "/hid-mouse/type", "Battery\n");
             write_file(supply + "/hid-mouse/scope", "Device\n");
         },
         nullptr, true},
        {"the USB charger unplugged",
         [&] {
             for (const char* f : {"/usb/type", "/usb/online"})
                 ASSERT_EQ(unlink((supply + f).c_str()), 0);
             ASSERT_EQ(rmdir((supply + "/usb").c_str()), 0);
         },
         "device removed:", false},
    };
    for (const step& st : steps) {
        SCOPED_TRACE(st.name);
        const int added_before = count_text(read_file(seen), "device added:");
        const int removed_before = count_text(read_file(seen), "device removed:");
        const int changed_before = count_text(read_file(seen), "device changed:");
        st.make();
        percent -= 0.25;
        write_record(status, record(percent, RESULT_STATE_DISCHARGING, 0.4));
        const bool wants_added = st.signal != nullptr && std::string(st.signal) == "device added:";
        const bool wants_removed =
            st.signal != nullptr && std::string(st.signal) == "device removed:";
        // The publisher sends a device's coming or going before the
        // estimate's own change.
        ASSERT_TRUE(wait_until(
            [&] {
                const std::string out = read_file(seen);
                return count_text(out, "device changed:") > changed_before &&
                       count_text(out, "device added:") >= added_before + (wants_added ? 1 : 0) &&
                       count_text(out, "device removed:") >=
                           removed_before + (wants_removed ? 1 : 0);
            },
            TIMEOUT_MS))
            << read_file(seen);
        const std::string out = read_file(seen);
        const int added = count_text(out, "device added:") - added_before;
        const int removed = count_text(out, "device removed:") - removed_before;
        EXPECT_EQ(added, wants_added ? 1 : 0) << out;
        EXPECT_EQ(removed, wants_removed ? 1 : 0) << out;
        if (st.signal != nullptr) {
            const size_t at = out.rfind(st.signal);
            ASSERT_NE(at, std::string::npos);
            EXPECT_NE(out.find(usb_path, at), std::string::npos) << out;
        }
        const std::string listed = upower({"-e"}).output;
        EXPECT_EQ(listed.find(usb_path) != std::string::npos, st.usb_listed) << listed;
        EXPECT_EQ(listed.find("mouse"), std::string::npos) << listed;
        EXPECT_EQ(property("/org/freedesktop/UPower", "OnBattery", "org.freedesktop.UPower"),
                  st.usb_listed ? "false" : "true");
        if (st.usb_listed) {
            EXPECT_EQ(field_of(upower({"-i", usb_path}).output, "online"), "yes");
        }
    }
    const std::string journal = read_file(publisher_out);
    EXPECT_EQ(count_text(journal, "power supply usb appeared"), 1) << journal;
    EXPECT_EQ(count_text(journal, "power supply usb went away"), 1) << journal;
    EXPECT_EQ(journal.find("hid-mouse"), std::string::npos) << journal;
}

}  // namespace
