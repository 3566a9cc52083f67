// What the publisher shows, composed without a bus: the estimate, the power
// supply folder and the settings in, the devices' properties out.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upower/settings.h"
#include "upower/view.h"

namespace {

// Feeds compose_view with hand-made estimates, supply folders and settings and checks the device
// properties that come out, then does the same for the path and option helpers. This function
// makes the record, fresh wraps it as a usable estimate with a fixed reading time, phone makes the
// supply folder and DEFAULTS holds the settings; most cases vary one of these and keep the others.
// Many expected figures are worked out from the numbers in these helpers, so changing a helper
// means going through the tests that use it.
result_record discharging_record(double percent)
{
    result_record r = empty_result_record();
    r.capacity = report_word(percent);
    r.percent = percent;
    r.bulk_voltage = 3.8;
    r.timestamp_ms = 1735689600123ULL;
    r.pid = 4321;
    r.state = RESULT_STATE_DISCHARGING;
    r.current_a = 0.5;
    r.power_w = 1.9;
    r.energy_full_wh = 10.0;
    r.energy_wh = 10.0 * percent / 100.0;
    r.charge_full_mah = 2700.0;
    r.charge_full_design_mah = 3000.0;
    r.temperature_c = 30.5;
    r.kernel_capacity = 40;
    r.interval_ms = 5000;
    return r;
}

estimate_input fresh(const result_record& r)
{
    // The reading time is 100 s after the record's own stamp, which lets a test tell which of the
    // two was shown.
    return {ESTIMATE_FRESH, r, 1735689700, true};
}

// Only the USB entry follows the argument; the Mains one stays offline, so a single online supply
// is enough to count as a charger. The voltage of 3.91 differs from the record's 3.8 on purpose of
// telling the sources apart.
supply_snapshot phone(bool charger_online)
{
    supply_snapshot s;
    s.battery = {"battery", "Li-ion", "ACME", "Cell 1", "0042", 3.91, 123};
    s.line_powers = {{"ac", "Mains", false, 1735689000}, {"usb", "USB", charger_online, 1735689500}};
    return s;
}

// Shared by the tests; a case that needs other levels changes a copy.
const publisher_settings DEFAULTS = default_publisher_settings();

TEST(PublisherView, ABatteryOnItsOwnShowsTovusFiguresAndTheFolders)
{
    const publisher_view v = compose_view(fresh(discharging_record(54.25)), phone(false), DEFAULTS);
    const device_properties& b = v.battery.p;
    EXPECT_EQ(v.battery.path, "/org/freedesktop/UPower/devices/battery_battery");
    EXPECT_EQ(b.native_path, "battery");
    EXPECT_EQ(b.vendor, "ACME");
    EXPECT_EQ(b.model, "Cell 1");
    EXPECT_EQ(b.serial, "0042");
    EXPECT_EQ(b.type, 2u);
    EXPECT_TRUE(b.power_supply);
    EXPECT_TRUE(b.is_present);
    EXPECT_TRUE(b.is_rechargeable);
    EXPECT_EQ(b.percentage, 54.25);
    EXPECT_EQ(b.state, STATE_DISCHARGING);
    EXPECT_DOUBLE_EQ(b.energy, 5.425);
    EXPECT_EQ(b.energy_full, 10.0);
    // The design energy is scaled from the full energy by the ratio of the charges: 10.0 * 3000 /
    // 2700 is about 11.11 Wh. The capacity is the inverse ratio, 2700 / 3000 = 90 %.
    EXPECT_DOUBLE_EQ(b.energy_full_design, 10.0 * 3000.0 / 2700.0);
    EXPECT_DOUBLE_EQ(b.capacity, 90.0);
    EXPECT_EQ(b.energy_rate, 1.9);
    // The folder's reading is shown, not the record's 3.8 V.
    EXPECT_EQ(b.voltage, 3.91);
    EXPECT_EQ(b.temperature, 30.5);
    EXPECT_EQ(b.charge_cycles, 123);
    EXPECT_EQ(b.technology, 1u);
    EXPECT_EQ(b.update_time, 1735689600u);  // the measurement's, not the reading's
    EXPECT_EQ(b.warning_level, WARNING_NONE);
    // In UPower's numbering 1 means that the battery has no coarse level and the percentage is to
    // be used; 0 would mean unknown.
    EXPECT_EQ(b.battery_level, 1u);
    EXPECT_EQ(b.icon_name, "battery-good-symbolic");
    EXPECT_TRUE(b.has_history);
    EXPECT_TRUE(v.manager.on_battery);
    EXPECT_EQ(v.manager.critical_action, "PowerOff");
    EXPECT_FALSE(v.action_due);
    // The time left only where the record has it.
    EXPECT_EQ(b.time_to_empty, 0);
    result_record with_time = discharging_record(54.25);
    // 7199.6 s is shown as 7200, so the value is rounded; cutting it off would give 7199.
    with_time.time_to_empty_s = 7199.6;
    with_time.time_to_full_s = 100;
    const publisher_view t = compose_view(fresh(with_time), phone(false), DEFAULTS);
    EXPECT_EQ(t.battery.p.time_to_empty, 7200);
    EXPECT_EQ(t.battery.p.time_to_full, 0) << "not charging";
    // The display device is the battery's figures.
    const device_properties& d = v.display.p;
    EXPECT_EQ(v.display.path, "/org/freedesktop/UPower/devices/DisplayDevice");
    EXPECT_EQ(d.type, 2u);
    EXPECT_EQ(d.percentage, b.percentage);
    EXPECT_EQ(d.state, b.state);
    EXPECT_EQ(d.energy, b.energy);
    EXPECT_EQ(d.is_present, b.is_present);
    EXPECT_EQ(d.icon_name, b.icon_name);
    EXPECT_EQ(d.warning_level, b.warning_level);
    // One line power device per Mains or USB folder.
    ASSERT_EQ(v.line_powers.size(), 2u);
    EXPECT_EQ(v.line_powers[1].path, "/org/freedesktop/UPower/devices/line_power_usb");
    EXPECT_EQ(v.line_powers[1].p.type, 1u);
    EXPECT_FALSE(v.line_powers[1].p.online);
    EXPECT_EQ(v.line_powers[1].p.update_time, 1735689500u);
}

TEST(PublisherView, StatesFromThePowerSupplysWordsOrTheCurrentsDirection)
{
    struct state_case {
        result_state state;
        double current;
        uint32_t shown;
        const char* icon;
    };
    // A positive current flows out of the battery. The status word comes first, and the current's
    // sign decides only where the word is absent; a current of exactly 0 then leaves the state
    // unknown.
    const std::vector<state_case> cases = {
        {RESULT_STATE_CHARGING, -1.0, STATE_CHARGING, "battery-good-charging-symbolic"},
        {RESULT_STATE_DISCHARGING, 0.5, STATE_DISCHARGING, "battery-good-symbolic"},
        {RESULT_STATE_FULL, 0.0, STATE_FULL, "battery-full-charged-symbolic"},
        {RESULT_STATE_NOT_CHARGING, 0.0, STATE_PENDING_CHARGE, "battery-good-charging-symbolic"},
        // A character device gives no status word.
        {RESULT_STATE_ABSENT, 0.3, STATE_DISCHARGING, "battery-good-symbolic"},
        {RESULT_STATE_ABSENT, -0.3, STATE_CHARGING, "battery-good-charging-symbolic"},
        {RESULT_STATE_ABSENT, 0.0, STATE_UNKNOWN, "battery-good-symbolic"},
    };
    for (const state_case& c : cases) {
        result_record r = discharging_record(40.0);
        r.state = c.state;
        r.current_a = c.current;
        // With an empty supply folder there is no charger to ask, so on_battery has to follow from
        // the state alone.
        const publisher_view v = compose_view(fresh(r), supply_snapshot{}, DEFAULTS);
        EXPECT_EQ(v.battery.p.state, c.shown) << c.state << " " << c.current;
        EXPECT_EQ(v.battery.p.icon_name, c.icon) << c.state << " " << c.current;
        EXPECT_EQ(v.manager.on_battery, c.shown == STATE_DISCHARGING);
    }
}

TEST(PublisherView, WarningLevelsFromTovusPercentageOnBatteryOnly)
{
    struct level_case {
        double percent;
        bool charger;
        uint32_t level;
        bool action;
    };
    // The levels include their own limit: 10.0 is already low while 10.5 is not, 5.0 is critical
    // and 2.0 calls for the action. A percentage below zero counts as the action level too.
    const std::vector<level_case> cases = {
        {50.0, false, WARNING_NONE, false},    {10.5, false, WARNING_NONE, false},
        {10.0, false, WARNING_LOW, false},     {5.0, false, WARNING_CRITICAL, false},
        {2.5, false, WARNING_CRITICAL, false}, {2.0, false, WARNING_ACTION, true},
        {0.0, false, WARNING_ACTION, true},    {-3.0, false, WARNING_ACTION, true},
        // On a charger nothing warns and nothing acts, whatever the record says.
        {1.0, true, WARNING_NONE, false},      {7.0, true, WARNING_NONE, false},
    };
    for (const level_case& c : cases) {
        const publisher_view v =
            compose_view(fresh(discharging_record(c.percent)), phone(c.charger), DEFAULTS);
        EXPECT_EQ(v.battery.p.warning_level, c.level) << c.percent << (c.charger ? " charger" : "");
        EXPECT_EQ(v.display.p.warning_level, c.level);
        EXPECT_EQ(v.action_due, c.action) << c.percent;
        EXPECT_EQ(v.manager.on_battery, !c.charger);
    }
    publisher_settings own = DEFAULTS;
    own.low_percent = 30;
    own.critical_percent = 20;
    own.action_percent = 15;
    own.action = ACTION_HIBERNATE;
    // 14 % lies above the default low level of 10, so the warning and the action here can come
    // only from the changed settings.
    const publisher_view v = compose_view(fresh(discharging_record(14.0)), phone(false), own);
    EXPECT_EQ(v.battery.p.warning_level, WARNING_ACTION);
    EXPECT_TRUE(v.action_due);
    EXPECT_EQ(v.manager.critical_action, "Hibernate");
}

TEST(PublisherView, NoFreshEstimateMeansNoBatteryShownAndNoAction)
{
    for (estimate_status s : {ESTIMATE_MISSING, ESTIMATE_UNREADABLE, ESTIMATE_FOREIGN, ESTIMATE_TORN,
                              ESTIMATE_NO_NUMBER, ESTIMATE_STALE, ESTIMATE_DAEMON_GONE}) {
        // A record at the action level: it must not be acted on.
        estimate_input in = fresh(discharging_record(1.0));
        // The record keeps its valid figures and only the status changes, which shows that the
        // status alone is enough to hide them.
        in.status = s;
        const publisher_view v = compose_view(in, phone(false), DEFAULTS);
        const device_properties& b = v.battery.p;
        EXPECT_FALSE(b.is_present) << estimate_status_words(s);
        EXPECT_EQ(b.state, STATE_UNKNOWN);
        EXPECT_EQ(b.percentage, 0.0);
        EXPECT_EQ(b.energy, 0.0);
        EXPECT_EQ(b.energy_rate, 0.0);
        EXPECT_EQ(b.time_to_empty, 0);
        EXPECT_EQ(b.capacity, 0.0);
        EXPECT_EQ(b.warning_level, WARNING_UNKNOWN);
        EXPECT_EQ(b.icon_name, "battery-missing-symbolic");
        // Without a usable estimate the time shown is that of the reading, not the stamp inside
        // the record.
        EXPECT_EQ(b.update_time, in.read_time_s);
        EXPECT_FALSE(v.display.p.is_present);
        EXPECT_FALSE(v.action_due);
        // With no charger online the phone is still on its battery.
        EXPECT_TRUE(v.manager.on_battery);
        EXPECT_NE(std::string(estimate_status_words(s)), "fresh");
    }
}

TEST(PublisherView, UnknownFactsAreZeroAndPercentagesStayInRange)
{
    result_record r = empty_result_record();
    // Above 100 on purpose: the percentage shown is limited to 100.0. Nearly everything else stays
    // absent, to show what each property falls back to.
    r.percent = 104.5;
    r.pid = 1;
    const publisher_view v = compose_view(fresh(r), supply_snapshot{}, DEFAULTS);
    const device_properties& b = v.battery.p;
    EXPECT_EQ(v.battery.path, "/org/freedesktop/UPower/devices/battery_tovu");
    EXPECT_EQ(b.percentage, 100.0);
    EXPECT_EQ(b.energy, 0.0);
    EXPECT_EQ(b.energy_full, 0.0);
    EXPECT_EQ(b.energy_full_design, 0.0);
    EXPECT_EQ(b.capacity, 0.0);
    EXPECT_EQ(b.temperature, 0.0);
    EXPECT_EQ(b.voltage, 0.0);
    // Unknown cycles are -1 because 0 is a real count for a new battery.
    EXPECT_EQ(b.charge_cycles, -1);
    EXPECT_EQ(b.technology, 0u);
    EXPECT_EQ(b.update_time, 1735689700u) << "no wall clock in the record: the reading's time";
    EXPECT_TRUE(v.line_powers.empty());
    // A worn battery's health above its design is shown as 100 %.
    result_record worn = discharging_record(30.0);
    // 3100 / 3000 would be 103.3 %.
    worn.charge_full_mah = 3100;
    EXPECT_EQ(compose_view(fresh(worn), supply_snapshot{}, DEFAULTS).battery.p.capacity, 100.0);
}

TEST(PublisherView, BusPathsKeepLettersAndDigitsOnly)
{
    EXPECT_EQ(path_element("BAT0"), "BAT0");
    // Each character that is not a letter or digit becomes one underscore, so names that differ
    // only in such characters share a path. An empty name still gives "_", since D-Bus allows no
    // empty path element.
    EXPECT_EQ(path_element("qcom-battery"), "qcom_battery");
    EXPECT_EQ(path_element("axp20x-usb.1"), "axp20x_usb_1");
    EXPECT_EQ(path_element(""), "_");
}

TEST(PublisherSettings, OptionsAndTheirFaults)
{
    auto parse = [](std::vector<std::string> args, publisher_settings* out, std::string* error) {
        // The program's name goes in first, as in a real argument list. It has to be inserted
        // before the pointers are collected, because inserting can move the strings they point
        // into.
        args.insert(args.begin(), "tovu-upower");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        return parse_publisher_arguments(static_cast<int>(argv.size()), argv.data(), out, error);
    };
    publisher_settings s;
    std::string error;
    ASSERT_TRUE(parse({}, &s, &error));
    EXPECT_EQ(s.result_path, "/run/tovu/status");
    EXPECT_EQ(s.low_percent, 10.0);
    EXPECT_EQ(s.critical_percent, 5.0);
    EXPECT_EQ(s.action_percent, 2.0);
    EXPECT_EQ(s.action, ACTION_POWER_OFF);
    // The three levels go down from 20 over 8 to 3, the order the parser asks for; a low level
    // under the critical one is among the faults below.
    ASSERT_TRUE(parse({"--result-file", "/x/status", "--supply", "/s", "--battery", "BAT1", "--log",
                       "/l/t.log", "--low", "20", "--critical", "8", "--action", "3",
                       "--critical-action", "HybridSleep", "--stale-after", "9000", "--status"},
                      &s, &error))
        << error;
    EXPECT_EQ(s.result_path, "/x/status");
    EXPECT_EQ(s.battery_name, "BAT1");
    EXPECT_EQ(s.action, ACTION_HYBRID_SLEEP);
    EXPECT_EQ(s.stale_after_ms, 9000);
    EXPECT_TRUE(s.status_only);
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},           {"--low"},          {"--low", "abc"},
        {"--low", "101"},      {"--action", "-1"}, {"--critical-action", "Suspend"},
        {"--low", "3"},  // below the critical level
        {"--stale-after", "-5"}, {"--result-file", ""},
    };
    for (const auto& b : bad) {
        // Cleared each time, so that a message left from an earlier case cannot pass for this
        // one's.
        error.clear();
        EXPECT_FALSE(parse(b, &s, &error)) << b[0];
        EXPECT_FALSE(error.empty()) << b[0];
    }
}

}  // namespace
