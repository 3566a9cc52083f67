// What the publisher shows: the manager's and the devices' properties, as a
// pure function of the estimate in hand, the power supply folder and the
// settings. The bus module (upower/bus.h) only puts these on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/result_record.h"
#include "upower/settings.h"
#include "upower/supply.h"

// Where the estimate in hand stands.
enum estimate_status {
    ESTIMATE_FRESH,
    ESTIMATE_MISSING,      // no result file
    ESTIMATE_UNREADABLE,   // not a regular file, too large, a read error
    ESTIMATE_FOREIGN,      // not a record of ours
    ESTIMATE_TORN,         // ours, but not whole
    ESTIMATE_NO_NUMBER,    // the percentage is not a number
    ESTIMATE_STALE,        // older than the staleness deadline
    ESTIMATE_DAEMON_GONE,  // the process the record names has ended
};

struct estimate_input {
    estimate_status status;
    result_record record;   // the latest record read; used only when FRESH
    uint64_t read_time_s;   // wall clock at the reading, s since the epoch
    bool has_history;       // the daemon's log is there to serve history from
};

// The values of org.freedesktop.UPower.Device's properties, in its types.
struct device_properties {
    std::string native_path;
    std::string vendor;
    std::string model;
    std::string serial;
    uint64_t update_time;      // s since the epoch
    uint32_t type;             // 0 unknown, 1 line power, 2 battery
    bool power_supply;
    bool has_history;
    bool has_statistics;
    bool online;               // line power only
    double energy;             // Wh
    double energy_empty;       // Wh
    double energy_full;        // Wh
    double energy_full_design; // Wh
    double energy_rate;        // W, positive while discharging, negative while charging
    double voltage;            // V
    int32_t charge_cycles;     // -1 unknown
    double luminosity;
    int64_t time_to_empty;     // s, 0 unknown
    int64_t time_to_full;      // s, 0 unknown
    double percentage;         // 0..100
    double temperature;        // °C, 0 unknown
    bool is_present;
    uint32_t state;            // 0 unknown, 1 charging, 2 discharging, 4 full, 5 pending charge
    bool is_rechargeable;
    double capacity;           // health, %: full-charge over design capacity; 0 unknown
    uint32_t technology;       // 0 unknown, 1 Li-ion, 2 Li-polymer, 3 LiFePO4, 5 NiCd, 6 NiMH
    uint32_t warning_level;    // 0 unknown, 1 none, 3 low, 4 critical, 5 action
    uint32_t battery_level;    // 1: none (the percentage serves)
    std::string icon_name;
};

struct published_device {
    std::string path;          // object path
    device_properties p;
};

struct manager_properties {
    std::string daemon_version;
    bool on_battery;
    bool lid_is_closed;
    bool lid_is_present;
    std::string critical_action;  // "PowerOff", "Hibernate", "HybridSleep"
};

// Device states and warning levels in the interface's numbers.
constexpr uint32_t STATE_UNKNOWN = 0, STATE_CHARGING = 1, STATE_DISCHARGING = 2,
                   STATE_FULL = 4, STATE_PENDING_CHARGE = 5;
constexpr uint32_t WARNING_UNKNOWN = 0, WARNING_NONE = 1, WARNING_LOW = 3,
                   WARNING_CRITICAL = 4, WARNING_ACTION = 5;

struct publisher_view {
    manager_properties manager;
    published_device battery;                  // .../devices/battery_NAME
    std::vector<published_device> line_powers; // .../devices/line_power_NAME, as scanned
    published_device display;                  // .../devices/DisplayDevice
    // The estimate says the action level on battery, from a fresh estimate
    // with no line power online: the critical action is due (taking it once
    // is the caller's).
    bool action_due;
};

constexpr char MANAGER_PATH[] = "/org/freedesktop/UPower";
constexpr char DISPLAY_DEVICE_PATH[] = "/org/freedesktop/UPower/devices/DisplayDevice";

// Where the battery's health (Capacity) comes from.
enum health_source {
    HEALTH_UNKNOWN,       // neither figure below: Capacity 0
    HEALTH_LEARNED,       // the calibrator's learned capacity over the design capacity
    HEALTH_POWER_SUPPLY,  // the power supply's charge_full over charge_full_design
};

struct battery_health {
    health_source source;
    double percent;     // %, at most 100; 0 when unknown
    double full_mah;    // the full-charge capacity divided, mAh
    double design_mah;  // the design capacity, mAh
};

// The record's health: the learned capacity over the design capacity when
// the record has both (each above 0), else the power supply's full-charge
// over design capacity when it has those, else unknown.
battery_health health_of(const result_record& r);

publisher_view compose_view(const estimate_input& in, const supply_snapshot& supply,
                            const publisher_settings& s);

// "fresh", "no result file", "stale", ...: the status in a few words.
const char* estimate_status_words(estimate_status s);

// An object path's last element from a folder name: letters and digits kept,
// anything else '_' (a bus path allows no other character).
std::string path_element(const std::string& name);
