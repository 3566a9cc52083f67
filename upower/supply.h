// The kernel's power supply class folder (as /sys/class/power_supply), as
// the publisher shows it: one battery (the daemon's) and the line powers.
// Folders of other types (wireless peripherals' batteries, USB PD ports'
// own types) are not served.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "upower/settings.h"

struct line_power_info {
    std::string name;  // the folder's name
    std::string type;  // "Mains" or "USB"
    bool online;       // its online file says 1
    uint64_t since_s;  // wall clock when online was last seen to change (or first read), s
};

struct battery_info {
    std::string name;           // the folder's name; empty: no battery folder
    std::string technology;     // the files' words, empty when missing
    std::string manufacturer;
    std::string model_name;
    std::string serial_number;
    double voltage_v = NAN;     // voltage_now / 1e6, NaN when missing
    int cycle_count = -1;       // cycle_count, -1 when missing or no number
};

struct supply_snapshot {
    battery_info battery;
    std::vector<line_power_info> line_powers;  // sorted by name
};

// Reading at wall clock `now_s` (s since the epoch).
// Finds the battery (the folder named by the settings, else the first of
// type Battery by name whose scope is not Device) and the line powers (type Mains or USB), and reads
// them. A folder that cannot be read gives no battery and no line power.
supply_snapshot scan_supply_folder(const publisher_settings& s, uint64_t now_s);

// Reads again every line power's online (a charger comes and goes between
// estimates); with `battery_too` also the battery's voltage and cycle count.
// The set of folders stays as scanned.
void refresh_supply(const publisher_settings& s, supply_snapshot* snapshot, uint64_t now_s,
                    bool battery_too = true);

// The class folder's entries, looked at again at each estimate: power
// supplies come and go (a USB charger's folder, a driver loaded late) and
// sysfs tells no one (no inotify). A look is a rewind and a read of the
// entries of a descriptor held open: two system calls, no allocation while
// nothing changes.
struct supply_listing {
    int fd = -1;                     // the folder, open; -1 until it could be opened
    std::vector<std::string> names;  // its entries but dot names, sorted
    std::string entries;             // the same in the folder's order, each ending in '\0'
    std::string scratch;             // the look being made (its storage kept)
};

// Looks again; true when the names differ from the last look's (a first
// look finds a change when the folder has entries).
bool supply_listing_changed(const publisher_settings& s, supply_listing* l);

// Closes the descriptor.
void supply_listing_close(supply_listing* l);

// A new scan that keeps, for the line powers still there and still as they
// were, the time online last changed.
supply_snapshot rescan_supply_folder(const publisher_settings& s, const supply_snapshot& before,
                                     uint64_t now_s);

// A small attribute file's text, its line end and trailing blanks cut;
// false when it cannot be read (missing, not a regular file, over 256 bytes).
bool read_supply_attribute(const std::string& path, std::string* text);
