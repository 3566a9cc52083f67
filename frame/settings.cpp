#include "frame/settings.h"

#include <cerrno>
#include <climits>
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
