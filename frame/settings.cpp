#include "frame/settings.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/fatal.h"

settings tovu;

void copy_path_setting(char* field, const char* value)
{
    // Cutting a long path would silently point the program at another file.
    if (std::strlen(value) >= TOVU_PATH_CAPACITY)
        tovu_fatal(-1, "Path too long: %s\n", value);
    std::strcpy(field, value);
}

void set_defaults(int argc, char** argv)
{
    tovu.nls_rate = 1e-05;
    tovu.observer_rate = 1e-06;
    tovu.rc = 0.028796;
    tovu.re = 0.130299;
    tovu.cc = 2.06402;
    tovu.cb = 64.21946;
    tovu.cb_slope = 0.0;
    tovu.wake_interval = 5000;
    tovu.sleep_interval = 5000;
    std::strcpy(tovu.log_path, "/sdcard/tovu.log");
    std::strcpy(tovu.device_path, "/dev/tovu0");
    tovu.charge_scale = 0.3125;
    tovu.voltage_scale = 1.098;
    std::strcpy(tovu.config_path, "/etc/tovu.conf");
    tovu.sleep_error = 0.007;
    // The fixed table is the default: a reload after the ct key was removed
    // goes back to it. -nt and -ns come only from the command line, parsed
    // again after this.
    tovu.charge_table_set = 0;
    for (double& v : tovu.charge_table)
        v = 0.0;
    tovu.fit_capacity_mah = 0.0;
    tovu.fit_start_percent = 0.0;
    tovu.fit_start_set = 0;
    // The runtime folder the service unit creates; the character device
    // ignores it unless -rf or rf name a file.
    std::strcpy(tovu.result_path, "/run/tovu/status");
    tovu.result_path_set = 0;
    tovu.fit_report = 0;
    tovu.fit_score_path[0] = '\0';
    // Off unless asked for: the fixed step per sample, no state file.
    tovu.time_step_ms = 0;
    tovu.state_path[0] = '\0';
    tovu.branch_r_ohm = 0.0;
    tovu.branch_tau_s = 0.0;
    tovu.log_rotate_ms = 0;
    tovu.log_rotate_bytes = 0;
    tovu.learned_capacity_mah = 0.0;

    // -co must be known before the file is read, so it is found here rather
    // than by the main parser. Every position is examined, the copied value
    // included: the last "-co" that has a following argument wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-co") == 0)
            copy_path_setting(tovu.config_path, argv[i + 1]);
    }
}

int parse_int_parameter(const char* text)
{
    // strtol follows the "%d" conversion (blanks skipped, longest leading
    // number) but, unlike it, reports overflow instead of leaving it
    // undefined. A text without digits, empty and blank ones included, is a
    // failure: a silent 0 would become a device interval.
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        tovu_fatal(-1, "Failed to parse INT parameter: %s\n", text);
    return static_cast<int>(value);
}

double parse_real_parameter(const char* text)
{
    // The formatted-input conversion itself, so that "1e" gives 1 and "inf"
    // and "nan" flow through. End of input (empty or blank text) counts as a
    // failure too: a silent 0 would give the model a zero capacitance.
    double value = 0.0;
    if (std::sscanf(text, "%lf", &value) != 1)
        tovu_fatal(-1, "Failed to parse REAL parameter: %s\n", text);
    return value;
}

void parse_charge_table(const char* text, double out[TOVU_CHARGE_ROWS])
{
    if (!charge_table_converts(text, out))
        tovu_fatal(-1, "Failed to parse charge table: %s\n", text);
}

bool charge_table_converts(const char* text, double out[TOVU_CHARGE_ROWS])
{
    // Stricter than the REAL converter: a table is nine numbers or nothing,
    // since a row silently cut or a trailing word would shift every
    // percentage the service reports.
    double table[TOVU_CHARGE_ROWS];
    const char* p = text;
    bool ok = true;
    for (int i = 0; ok && i < TOVU_CHARGE_ROWS; ++i) {
        char* end = nullptr;
        table[i] = std::strtod(p, &end);
        ok = end != p && std::isfinite(table[i]) && (i == 0 || table[i] > table[i - 1]);
        p = end;
        if (ok && i + 1 < TOVU_CHARGE_ROWS)
            ok = *p++ == ',';
    }
    // A value from the configuration file carries its line end.
    if (ok)
        p += std::strspn(p, " \t\r\n");
    if (!ok || *p != '\0')
        return false;
    for (int i = 0; i < TOVU_CHARGE_ROWS; ++i)
        out[i] = table[i];
    return true;
}

// The nine values joined by commas, each printed with `format`.
static std::string join_table(const double table[TOVU_CHARGE_ROWS], const char* format)
{
    std::string text;
    for (int i = 0; i < TOVU_CHARGE_ROWS; ++i) {
        // A finite double needs at most 309 digits before the point.
        char value[400];
        std::snprintf(value, sizeof value, format, table[i]);
        if (i > 0)
            text += ',';
        text += value;
    }
    return text;
}

std::string format_charge_table(const double table[TOVU_CHARGE_ROWS])
{
    // Nine decimals, as the other keys are written; but rows closer than
    // that would print equal, and a file that no longer reads would end
    // every later run. Then every digit is written instead.
    std::string text = join_table(table, "%6.9lf");
    const char* p = text.c_str();
    double previous = -INFINITY;
    for (int i = 0; i < TOVU_CHARGE_ROWS; ++i) {
        char* end = nullptr;
        const double v = std::strtod(p, &end);
        if (!(v > previous))
            return join_table(table, "%.17g");
        previous = v;
        p = end + 1;
    }
    return text;
}

// The whole text as one finite double (blanks before it allowed), or NaN.
static double whole_real(const char* text)
{
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value))
        return std::nan("");
    return value;
}

double parse_capacity_parameter(const char* text)
{
    double mah = whole_real(text);
    if (!(mah > 0.0))
        tovu_fatal(-1, "Failed to parse battery capacity: %s\n", text);
    return mah;
}

double parse_percent_parameter(const char* text)
{
    double percent = whole_real(text);
    if (!(percent >= 0.0 && percent <= 100.0))
        tovu_fatal(-1, "Failed to parse start charge: %s\n", text);
    return percent;
}

bool time_step_converts(const char* text, int* out)
{
    // Digits only: a step of 0 or below, a fraction or a unit would silently
    // mean something else than the user wrote.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    const bool digits = end != text && text[0] >= '0' && text[0] <= '9';
    const bool rest_ok = std::strspn(end, "\r\n") == std::strlen(end);
    if (!digits || !rest_ok || errno != 0 || value < 1 || value > INT_MAX)
        return false;
    *out = static_cast<int>(value);
    return true;
}

int parse_time_step_parameter(const char* text)
{
    int value = 0;
    if (!time_step_converts(text, &value))
        tovu_fatal(-1, "Failed to parse time step: %s\n", text);
    return value;
}

bool polarisation_branch_converts(const char* text, double* r_ohm, double* tau_s)
{
    char* end = nullptr;
    const double r = std::strtod(text, &end);
    if (end == text || *end != ',')
        return false;
    const char* second = end + 1;
    const double tau = std::strtod(second, &end);
    const bool rest_ok = end != second && std::strspn(end, "\r\n") == std::strlen(end);
    if (!rest_ok || !std::isfinite(r) || !std::isfinite(tau) || r < 0.0 || tau < 0.0)
        return false;
    *r_ohm = r;
    *tau_s = tau;
    return true;
}

void parse_polarisation_branch(const char* text, double* r_ohm, double* tau_s)
{
    if (!polarisation_branch_converts(text, r_ohm, tau_s))
        tovu_fatal(-1, "Failed to parse polarisation branch: %s\n", text);
}

int parse_rotation_parameter(const char* text)
{
    int value = 0;
    if (!time_step_converts(text, &value))
        tovu_fatal(-1, "Failed to parse log rotation: %s\n", text);
    return value;
}
