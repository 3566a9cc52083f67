/*
 * Computes everything the publisher shows from an estimate, a supply snapshot and the settings,
 * with no reading or writing of its own. compose_view does the work in an order that matters: the
 * battery's state and percentage come first, on_battery follows from the state and the line
 * powers, the warning level from on_battery, and the icon and action_due after that. The display
 * device is filled last, as it copies the finished battery. Unless the estimate is fresh, the
 * record's figures are left out and zeros or unknown values stand in for them.
 */
#include "upower/view.h"

#include <cmath>

#include "frame/version.h"

namespace {

// Turns NaN and infinities, the record's unknown figures, into the 0 that the properties use for
// unknown.
double or_zero(double v)
{
    return std::isfinite(v) ? v : 0.0;
}

// The match is exact, case included; any other word, or an empty one, gives 0 for unknown.
uint32_t technology_number(const std::string& word)
{
    // The kernel's words for the chemistries.
    if (word == "Li-ion")
        return 1;
    if (word == "Li-poly")
        return 2;
    if (word == "LiFe")
        return 3;
    if (word == "NiCd")
        return 5;
    if (word == "NiMH")
        return 6;
    return 0;
}

uint32_t state_number(const result_record& r)
{
    // There is no default case: a state outside those listed also falls through to the current's
    // sign below.
    switch (r.state) {
    case RESULT_STATE_CHARGING:
        return STATE_CHARGING;
    case RESULT_STATE_DISCHARGING:
        return STATE_DISCHARGING;
    case RESULT_STATE_FULL:
        return STATE_FULL;
    case RESULT_STATE_NOT_CHARGING:
        return STATE_PENDING_CHARGE;
    case RESULT_STATE_ABSENT:
        break;
    }
    // A device that gives no status: the current's direction.
    if (std::isnan(r.current_a) || r.current_a == 0.0)
        return STATE_UNKNOWN;
    return r.current_a > 0.0 ? STATE_DISCHARGING : STATE_CHARGING;
}

std::string icon_for(bool present, uint32_t state, double percent)
{
    if (!present)
        return "battery-missing-symbolic";
    if (state == STATE_FULL)
        return "battery-full-charged-symbolic";
    // Each bound belongs to the level above it: 9.9 is "caution", 10 is "low", 30 is "good", 60 is
    // "full". At 45 percent while charging the name is "battery-good-charging-symbolic".
    const char* level = percent < 10.0 ? "caution" : percent < 30.0 ? "low"
                                                 : percent < 60.0 ? "good" : "full";
    const bool charging = state == STATE_CHARGING || state == STATE_PENDING_CHARGE;
    return std::string("battery-") + level + (charging ? "-charging" : "") + "-symbolic";
}

}  // namespace

const char* estimate_status_words(estimate_status s)
{
    switch (s) {
    case ESTIMATE_FRESH:
        return "fresh";
    case ESTIMATE_MISSING:
        return "no result file";
    case ESTIMATE_UNREADABLE:
        return "result file unreadable";
    case ESTIMATE_FOREIGN:
        return "result file is not Tovu's";
    case ESTIMATE_TORN:
        return "result file torn";
    case ESTIMATE_NO_NUMBER:
        return "estimate is not a number";
    case ESTIMATE_STALE:
        return "estimate stale";
    case ESTIMATE_DAEMON_GONE:
        return "daemon not running";
    }
    return "unknown";
}

std::string path_element(const std::string& name)
{
    std::string out;
    // Works byte by byte, so a UTF-8 letter of two bytes becomes two underscores; "BAT-0" becomes
    // "BAT_0".
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9');
        out += plain ? c : '_';
    }
    // A path element may not be empty, so an empty name still gives one character.
    return out.empty() ? "_" : out;
}

battery_health health_of(const result_record& r)
{
    // Both sources divide by the design capacity, so without one above 0 the health stays unknown.
    const bool design = std::isfinite(r.charge_full_design_mah) && r.charge_full_design_mah > 0.0;
    battery_health h = {HEALTH_UNKNOWN, 0.0, 0.0, 0.0};
    if (design && std::isfinite(r.learned_capacity_mah) && r.learned_capacity_mah > 0.0)
        h = {HEALTH_LEARNED, 0.0, r.learned_capacity_mah, r.charge_full_design_mah};
    else if (design && std::isfinite(r.charge_full_mah))
        h = {HEALTH_POWER_SUPPLY, 0.0, r.charge_full_mah, r.charge_full_design_mah};
    // Learned 3600 mAh over a design of 4000 gives 90 percent; 4200 over 4000 would give 105 and
    // is held at 100.
    if (h.source != HEALTH_UNKNOWN)
        h.percent = std::fmin(100.0, 100.0 * (h.full_mah / h.design_mah));
    return h;
}

publisher_view compose_view(const estimate_input& in, const supply_snapshot& supply,
                            const publisher_settings& s)
{
    publisher_view v{};
    const bool fresh = in.status == ESTIMATE_FRESH;
    const result_record& r = in.record;

    // One online line power is enough.
    bool line_online = false;
    for (const line_power_info& l : supply.line_powers)
        line_online = line_online || l.online;

    // Without a battery folder the device is still published, under this fixed name and the path
    // ending in battery_tovu.
    const std::string name = supply.battery.name.empty() ? "tovu" : supply.battery.name;
    device_properties& b = v.battery.p;
    v.battery.path = std::string(MANAGER_PATH) + "/devices/battery_" + path_element(name);
    b.native_path = name;
    b.vendor = supply.battery.manufacturer;
    b.model = supply.battery.model_name;
    b.serial = supply.battery.serial_number;
    // A power supply's timestamps are the wall clock's (the record then
    // names the daemon's wait); a character device's are its own.
    b.update_time = fresh && r.interval_ms != RESULT_INT_ABSENT ? r.timestamp_ms / 1000
                                                                 : in.read_time_s;
    b.type = 2;
    b.power_supply = true;
    b.has_history = in.has_history;
    b.has_statistics = in.has_history;
    b.online = false;
    b.energy_empty = 0.0;
    // The measurement's own voltage, else the folder's.
    b.voltage = fresh && std::isfinite(r.voltage_v) ? r.voltage_v : or_zero(supply.battery.voltage_v);
    b.charge_cycles = supply.battery.cycle_count;
    b.luminosity = 0.0;
    b.is_rechargeable = true;
    b.technology = technology_number(supply.battery.technology);
    b.battery_level = 1;
    // Presence follows the estimate, not the folder: with a stale or missing estimate the battery
    // shows as absent, though its name, maker and folder voltage are still given.
    b.is_present = fresh;
    b.state = fresh ? state_number(r) : STATE_UNKNOWN;
    // Clamped to 0..100. fmax returns its other argument when one is NaN, so a NaN percentage
    // would come out as 0.
    b.percentage = fresh ? std::fmin(100.0, std::fmax(0.0, r.percent)) : 0.0;
    b.energy = fresh ? or_zero(r.energy_wh) : 0.0;
    b.energy_full = fresh ? or_zero(r.energy_full_wh) : 0.0;
    const bool health_known = fresh && std::isfinite(r.charge_full_mah) &&
                              std::isfinite(r.charge_full_design_mah) &&
                              r.charge_full_design_mah > 0.0;
    // Scales the full energy by the ratio of the two charges, as if at the same average voltage:
    // 15 Wh at 4000 mAh full and 5000 mAh design gives 18.75 Wh. The test on charge_full_mah keeps
    // the division from being by zero.
    b.energy_full_design = health_known && std::isfinite(r.energy_full_wh) && r.charge_full_mah > 0.0
                               ? r.energy_full_wh * (r.charge_full_design_mah / r.charge_full_mah)
                               : 0.0;
    b.capacity = fresh ? health_of(r).percent : 0.0;
    b.energy_rate = fresh ? or_zero(r.power_w) : 0.0;
    // Each time is given only in the state it belongs to, so at most one of the two is nonzero.
    // llround needs a finite value, hence the test.
    b.time_to_empty = fresh && b.state == STATE_DISCHARGING && std::isfinite(r.time_to_empty_s)
                          ? static_cast<int64_t>(std::llround(r.time_to_empty_s))
                          : 0;
    b.time_to_full = fresh && b.state == STATE_CHARGING && std::isfinite(r.time_to_full_s)
                         ? static_cast<int64_t>(std::llround(r.time_to_full_s))
                         : 0;
    b.temperature = fresh ? or_zero(r.temperature_c) : 0.0;

    const bool discharging = fresh && b.state == STATE_DISCHARGING;
    // With line powers listed, one online means not on battery even if the battery is draining,
    // and with none online a lost estimate counts as on battery. With none listed, only a fresh
    // discharging state can tell, so a lost estimate gives false.
    if (!supply.line_powers.empty())
        v.manager.on_battery = !line_online && (discharging || !fresh);
    else
        v.manager.on_battery = discharging;
    if (!fresh)
        b.warning_level = WARNING_UNKNOWN;
    else if (!v.manager.on_battery)
        b.warning_level = WARNING_NONE;
    else if (b.percentage <= s.action_percent)
        b.warning_level = WARNING_ACTION;
    else if (b.percentage <= s.critical_percent)
        b.warning_level = WARNING_CRITICAL;
    else if (b.percentage <= s.low_percent)
        b.warning_level = WARNING_LOW;
    else
        b.warning_level = WARNING_NONE;
    b.icon_name = icon_for(fresh, b.state, b.percentage);
    // Recomputed from scratch at each call, so it stays true for as long as the condition lasts.
    v.action_due = fresh && v.manager.on_battery && !line_online &&
                   b.warning_level == WARNING_ACTION;

    v.manager.daemon_version = TOVU_VERSION;
    v.manager.lid_is_closed = false;
    v.manager.lid_is_present = false;
    v.manager.critical_action = critical_action_name(s.action);

    for (const line_power_info& l : supply.line_powers) {
        published_device d;
        d.path = std::string(MANAGER_PATH) + "/devices/line_power_" + path_element(l.name);
        // Value-initialised, so the properties not set below are zero, false or empty.
        d.p = device_properties();
        d.p.native_path = l.name;
        // The time online last changed, not the time of this reading.
        d.p.update_time = l.since_s;
        d.p.type = 1;
        d.p.power_supply = true;
        d.p.online = l.online;
        d.p.charge_cycles = -1;
        d.p.warning_level = WARNING_NONE;
        d.p.battery_level = 1;
        d.p.icon_name = "ac-adapter-symbolic";
        v.line_powers.push_back(d);
    }

    // The composite a shell's icon shows: the one battery's figures.
    v.display.path = DISPLAY_DEVICE_PATH;
    device_properties& d = v.display.p;
    // Cleared first; what is not copied, such as voltage, capacity, temperature and the names,
    // stays zero or empty on this device.
    d = device_properties();
    d.update_time = b.update_time;
    d.type = 2;
    d.power_supply = true;
    d.energy = b.energy;
    d.energy_full = b.energy_full;
    d.energy_rate = b.energy_rate;
    d.charge_cycles = -1;
    d.time_to_empty = b.time_to_empty;
    d.time_to_full = b.time_to_full;
    d.percentage = b.percentage;
    d.is_present = b.is_present;
    d.state = b.state;
    d.warning_level = b.warning_level;
    d.battery_level = 1;
    d.icon_name = b.icon_name;
    return v;
}
