// tovu-upower's settings: its command line, nothing else (the unit passes
// them; a drop-in changes them).
//
//   tovu-upower [--result-file PATH] [--supply DIR] [--battery NAME]
//               [--log PATH] [--low PERCENT] [--critical PERCENT]
//               [--action PERCENT] [--critical-action PowerOff|Hibernate|HybridSleep]
//               [--stale-after MS] [--status]
#pragma once

#include <string>

enum critical_action { ACTION_POWER_OFF, ACTION_HIBERNATE, ACTION_HYBRID_SLEEP };

struct publisher_settings {
    std::string result_path;     // the daemon's result file (-rf)
    std::string supply_folder;   // the power supply class folder, as /sys/class/power_supply
    std::string battery_name;    // its battery's folder name; empty: the first of type Battery
    std::string log_path;        // the daemon's log (-lf): generations .1 ... .10 beside it
    double low_percent;          // WarningLevel Low at or below, on battery (default 10)
    double critical_percent;     // Critical at or below (default 5)
    double action_percent;       // Action at or below, and the critical action (default 2)
    critical_action action;      // what the action level does (default PowerOff)
    // An estimate older than this is stale, ms. 0 (default): three times the
    // wait the record names, else three times 5000 ms.
    long long stale_after_ms;
    bool status_only;            // --status: print the battery in words and exit
};

// The built-in settings.
publisher_settings default_publisher_settings();

// The name login1 knows the action by ("PowerOff", ...).
const char* critical_action_name(critical_action a);

// Parses argv[1..]. False with a message in *error (one line, no line end)
// for an unknown option, a missing or bad value, or levels that are not
// action <= critical <= low within 0..100.
bool parse_publisher_arguments(int argc, char** argv, publisher_settings* out, std::string* error);

// The usage text, lines ending in '\n'.
extern const char PUBLISHER_USAGE[];
