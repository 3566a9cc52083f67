/*
 * Turns the command line into publisher_settings. The parser starts from the built-in defaults,
 * overwrites what the options name, checks each value as it comes and the three levels together at
 * the end. The caller's settings are written only when everything was accepted; otherwise the
 * error text says what was wrong.
 */
#include "upower/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

const char PUBLISHER_USAGE[] =
    "Usage: tovu-upower [--result-file PATH] [--supply DIR] [--battery NAME] [--log PATH]\n"
    "                   [--low PERCENT] [--critical PERCENT] [--action PERCENT]\n"
    "                   [--critical-action PowerOff|Hibernate|HybridSleep]\n"
    "                   [--stale-after MS] [--status]\n";

publisher_settings default_publisher_settings()
{
    publisher_settings s;
    // The three levels must keep the order the parser checks, since they are also what a partly
    // given set is measured against. A stale_after_ms of 0 leaves the limit to the record's own
    // wait.
    s.result_path = "/run/tovu/status";
    s.supply_folder = "/sys/class/power_supply";
    s.battery_name = "";
    s.log_path = "/sdcard/tovu.log";
    s.low_percent = 10.0;
    s.critical_percent = 5.0;
    s.action_percent = 2.0;
    s.action = ACTION_POWER_OFF;
    s.stale_after_ms = 0;
    s.status_only = false;
    return s;
}

const char* critical_action_name(critical_action a)
{
    switch (a) {
    case ACTION_HIBERNATE:
        return "Hibernate";
    case ACTION_HYBRID_SLEEP:
        return "HybridSleep";
    // Leaves the switch for the shared return, so a value outside the enumeration also gives
    // "PowerOff".
    case ACTION_POWER_OFF:
        break;
    }
    return "PowerOff";
}

namespace {

// The whole text must be a finite number from 0 to 100: "7.5" passes, while "", "5%", "nan" and
// "101" fail and leave *out untouched.
bool percent_value(const char* text, double* out)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v) || v < 0.0 || v > 100.0)
        return false;
    *out = v;
    return true;
}

}  // namespace

bool parse_publisher_arguments(int argc, char** argv, publisher_settings* out, std::string* error)
{
    publisher_settings s = default_publisher_settings();
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--status") {
            s.status_only = true;
            continue;
        }
        const bool takes_value = option == "--result-file" || option == "--supply" ||
                                 option == "--battery" || option == "--log" || option == "--low" ||
                                 option == "--critical" || option == "--action" ||
                                 option == "--critical-action" || option == "--stale-after";
        if (!takes_value) {
            *error = "unknown option: " + option;
            return false;
        }
        if (i + 1 >= argc) {
            *error = "missing value for " + option;
            return false;
        }
        // The next argument is taken whatever it looks like, so "--battery --status" names a
        // battery "--status".
        const char* value = argv[++i];
        bool ok = true;
        if (option == "--result-file")
            s.result_path = value;
        else if (option == "--supply")
            s.supply_folder = value;
        else if (option == "--battery")
            s.battery_name = value;
        else if (option == "--log")
            s.log_path = value;
        else if (option == "--low")
            ok = percent_value(value, &s.low_percent);
        else if (option == "--critical")
            ok = percent_value(value, &s.critical_percent);
        else if (option == "--action")
            ok = percent_value(value, &s.action_percent);
        else if (option == "--critical-action") {
            if (std::strcmp(value, "PowerOff") == 0)
                s.action = ACTION_POWER_OFF;
            else if (std::strcmp(value, "Hibernate") == 0)
                s.action = ACTION_HIBERNATE;
            else if (std::strcmp(value, "HybridSleep") == 0)
                s.action = ACTION_HYBRID_SLEEP;
            else
                ok = false;
        } else {
            char* end = nullptr;
            // strtoll reports overflow only through errno and never clears it, so an old error
            // would otherwise refuse a good number.
            errno = 0;
            const long long ms = std::strtoll(value, &end, 10);
            ok = end != value && *end == '\0' && errno == 0 && ms >= 0;
            s.stale_after_ms = ms;
        }
        if (!ok || (option == "--result-file" && s.result_path.empty())) {
            *error = std::string("bad value for ") + option + ": " + value;
            return false;
        }
    }
    // Checked after the loop so the options may come in any order. "--low 4" alone is refused, as
    // the default critical level of 5 would lie above it.
    if (!(s.action_percent <= s.critical_percent && s.critical_percent <= s.low_percent)) {
        *error = "levels must be --action <= --critical <= --low";
        return false;
    }
    *out = s;
    return true;
}
