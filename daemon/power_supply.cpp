#include "daemon/power_supply.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/console.h"
#include "frame/fatal.h"
#include "frame/settings.h"

namespace {

// A value file holds one short number or one status word and a line end.
constexpr size_t ATTRIBUTE_CAPACITY = 64;  // bytes, terminator included
constexpr long long NS_PER_MS = 1000000;
constexpr long long NS_PER_S = 1000000000;
// The two clocks, read back to back, drift apart only while the system is
// suspended; anything under half a second is the reads' own jitter or a
// suspend too short to matter to the model.
constexpr long long SUSPEND_GAP_NS = 500 * NS_PER_MS;
// The sample log keeps charge currents in the character device's charge
// unit, which the default charge_scale turns into amperes: logs of both
// kinds of device fit and replay alike.
constexpr double CHARGE_UNIT_AMPERES = 0.3125;
constexpr double MICRO_PER_UNIT = 1e6;  // µV per V, µA per A

enum battery_status { STATUS_OTHER, STATUS_CHARGING, STATUS_DISCHARGING };

// What went wrong with one measurement: the file and why.
struct fault {
    char path[TOVU_PATH_CAPACITY + 32];
    char reason[96];
};

struct power_supply {
    char folder[TOVU_PATH_CAPACITY];
    int wake_interval_ms;
    int sleep_interval_ms;
    bool measured;             // a measurement was attempted: the next one waits
    bool last_asleep;          // the latest good measurement found a suspend
    timespec last_attempt;     // CLOCK_MONOTONIC of the latest attempt
    bool have_offset;
    long long suspend_offset;  // CLOCK_BOOTTIME - CLOCK_MONOTONIC, ns, at the latest good one
    int discharge_sign;        // +1 / -1: the sign this driver gives a discharge; 0 unknown
    bool in_trouble;
    long skipped;
    uint64_t last_timestamp;
    sigset_t wait_mask;        // the mask during a wait: the held signals let in
};

power_supply ps;

long long to_ns(const timespec& t)
{
    return static_cast<long long>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

void set_fault(fault* f, const char* name, const char* reason)
{
    std::snprintf(f->path, sizeof f->path, "%s/%s", ps.folder, name);
    std::snprintf(f->reason, sizeof f->reason, "%s", reason);
}

// Reads the file `name` of the folder whole. False with the fault set; a
// missing file also sets *missing (when given), so that a caller can fall
// back on another attribute.
bool read_attribute(const char* name, char (&text)[ATTRIBUTE_CAPACITY], fault* f,
                    bool* missing = nullptr)
{
    char path[sizeof f->path];
    std::snprintf(path, sizeof path, "%s/%s", ps.folder, name);
    if (missing != nullptr)
        *missing = false;
    // Non-blocking: a FIFO planted in the folder must not hold the service.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (missing != nullptr && errno == ENOENT)
            *missing = true;
        set_fault(f, name, std::strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        set_fault(f, name, "not a regular file");
        return false;
    }
    // Short reads are normal for some files: read to the end.
    size_t length = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, text + length, sizeof text - 1 - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            set_fault(f, name, std::strerror(errno));
            ok = false;
            break;
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
        if (length == sizeof text - 1) {
            char extra;
            if (read(fd, &extra, 1) > 0) {
                set_fault(f, name, "value too long");
                ok = false;
            }
            break;
        }
    }
    close(fd);
    text[length] = '\0';
    if (ok && std::memchr(text, '\0', length) != nullptr) {
        set_fault(f, name, "not a number");
        ok = false;
    }
    return ok;
}

// The whole text as one decimal integer, blanks and a line end around it
// allowed.
bool parse_integer(const char* text, long long* value)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE)
        return false;
    end += std::strspn(end, " \t\r\n");
    if (*end != '\0')
        return false;
    *value = v;
    return true;
}

bool read_integer(const char* name, long long* value, fault* f, bool* missing = nullptr)
{
    char text[ATTRIBUTE_CAPACITY];
    if (!read_attribute(name, text, f, missing))
        return false;
    if (!parse_integer(text, value)) {
        set_fault(f, name, "not a number");
        return false;
    }
    return true;
}

battery_status parse_status(char* text)
{
    text[std::strcspn(text, "\r\n")] = '\0';
    if (std::strcmp(text, "Charging") == 0)
        return STATUS_CHARGING;
    if (std::strcmp(text, "Discharging") == 0)
        return STATUS_DISCHARGING;
    // "Full", "Not charging", "Unknown" and words of newer kernels.
    return STATUS_OTHER;
}

// Whether a current of `amperes` (the driver's sign) under `status` drains
// the battery. The kernel's convention is negative for a discharge, but many
// drivers report it positive; a discharge seen under "Discharging" tells
// which one this driver follows.
bool drains(double amperes, battery_status status)
{
    if (status == STATUS_DISCHARGING) {
        if (amperes != 0.0)
            ps.discharge_sign = amperes > 0.0 ? 1 : -1;
        return true;
    }
    if (amperes == 0.0)
        return false;
    if (ps.discharge_sign != 0)
        return (amperes > 0.0) == (ps.discharge_sign > 0);
    if (status == STATUS_CHARGING)
        return false;
    return amperes < 0.0;
}

// One measurement from the folder's files; false with the fault set.
bool measure(sample* out, fault* f)
{
    // A battery that can be taken out says so; without the file it is there.
    long long present = 1;
    bool missing = false;
    if (!read_integer("present", &present, f, &missing) && !missing)
        return false;
    if (present == 0) {
        set_fault(f, "present", "battery not present");
        return false;
    }

    long long microvolts = 0;
    if (!read_integer("voltage_now", &microvolts, f))
        return false;
    if (microvolts <= 0) {
        // Also the power's divisor: no battery reads zero volts.
        set_fault(f, "voltage_now", "not a battery voltage");
        return false;
    }
    const double volts = static_cast<double>(microvolts) / MICRO_PER_UNIT;

    double amperes = 0.0;
    long long micro = 0;
    if (read_integer("current_now", &micro, f, &missing)) {
        amperes = static_cast<double>(micro) / MICRO_PER_UNIT;
    } else if (!missing) {
        return false;
    } else if (read_integer("power_now", &micro, f, &missing)) {
        // µW / µV is amperes.
        amperes = static_cast<double>(micro) / static_cast<double>(microvolts);
    } else {
        if (missing)
            set_fault(f, "current_now", "neither current_now nor power_now");
        return false;
    }

    char status_text[ATTRIBUTE_CAPACITY];
    if (!read_attribute("status", status_text, f))
        return false;
    const battery_status status = parse_status(status_text);

    timespec real, boot, mono;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const long long offset = to_ns(boot) - to_ns(mono);
    const int asleep = ps.have_offset && offset - ps.suspend_offset > SUSPEND_GAP_NS ? 1 : 0;
    ps.have_offset = true;
    ps.suspend_offset = offset;
    ps.last_asleep = asleep != 0;

    const double size = amperes < 0.0 ? -amperes : amperes;
    const bool discharge = drains(amperes, status);
    const double charge_current = discharge ? 0.0 : size / CHARGE_UNIT_AMPERES;
    const double discharge_current = discharge ? size : 0.0;
    const long long ms = real.tv_sec < 0 ? 0 : to_ns(real) / NS_PER_MS;
    ps.last_timestamp = static_cast<uint64_t>(ms);
    *out = sample(volts, charge_current, discharge_current, ps.last_timestamp, asleep);
    return true;
}

// Waits until the interval since the latest attempt has passed. False when a
// signal cut the wait short.
bool wait_interval()
{
    if (!ps.measured)
        return true;
    int interval_ms = ps.last_asleep ? ps.sleep_interval_ms : ps.wake_interval_ms;
    if (interval_ms < 0)
        interval_ms = 0;
    const long long deadline = to_ns(ps.last_attempt) + interval_ms * NS_PER_MS;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = deadline - to_ns(now);
    if (left <= 0)
        return true;
    const timespec timeout = {static_cast<time_t>(left / NS_PER_S),
                              static_cast<long>(left % NS_PER_S)};
    // The held signals are let in here only, atomically with the wait, so
    // none of them can slip in between the caller's look at the flags and
    // it. A wait that cannot be made (an error other than a signal) is
    // taken as passed: a measurement too early beats a service that stops.
    return !(ppoll(nullptr, 0, &timeout, &ps.wait_mask) < 0 && errno == EINTR);
}

}  // namespace

void power_supply_open(const char* folder)
{
    std::memset(&ps, 0, sizeof ps);
    copy_path_setting(ps.folder, folder);
    // Without a trailing slash, so that messages name files plainly.
    size_t length = std::strlen(ps.folder);
    while (length > 1 && ps.folder[length - 1] == '/')
        ps.folder[--length] = '\0';
    ps.wake_interval_ms = 0;
    ps.sleep_interval_ms = 0;

    sample probe;
    fault f;
    if (!measure(&probe, &f))
        tovu_fatal(-1, "Cannot read battery: %s (%s)\n", f.path, f.reason);
    // The probe only checks: the first real measurement sees no suspend.
    ps.have_offset = false;
    ps.last_asleep = false;

    sigset_t held;
    sigemptyset(&held);
    for (int signo : {SIGTERM, SIGHUP, SIGINT, SIGQUIT})
        sigaddset(&held, signo);
    sigprocmask(SIG_BLOCK, &held, &ps.wait_mask);
    for (int signo : {SIGTERM, SIGHUP, SIGINT, SIGQUIT})
        sigdelset(&ps.wait_mask, signo);
}

void power_supply_set_intervals(int sleep_interval_ms, int wake_interval_ms)
{
    const struct {
        const char* option;
        int ms;
    } given[] = {{"-w", wake_interval_ms}, {"-s", sleep_interval_ms}};
    for (const auto& g : given)
        if (g.ms < POWER_SUPPLY_MIN_INTERVAL_MS || g.ms > POWER_SUPPLY_MAX_INTERVAL_MS)
            tovu_fatal(-1, "Interval out of range for a power supply: %s %d ms (%d to %d)\n",
                       g.option, g.ms, POWER_SUPPLY_MIN_INTERVAL_MS,
                       POWER_SUPPLY_MAX_INTERVAL_MS);
    ps.sleep_interval_ms = sleep_interval_ms;
    ps.wake_interval_ms = wake_interval_ms;
}

bool power_supply_measure(sample* out)
{
    for (;;) {
        const bool waited = wait_interval();
        clock_gettime(CLOCK_MONOTONIC, &ps.last_attempt);
        ps.measured = true;
        fault f;
        if (measure(out, &f)) {
            if (ps.in_trouble) {
                console_line("Battery readings back: %s (%ld measurements skipped)\n",
                             ps.folder, ps.skipped);
                ps.in_trouble = false;
                ps.skipped = 0;
            }
            return true;
        }
        ps.last_asleep = false;
        ++ps.skipped;
        if (!ps.in_trouble) {
            console_line("Cannot read battery, measurement skipped: %s (%s)\n", f.path,
                         f.reason);
            ps.in_trouble = true;
        }
        if (!waited)
            return false;
    }
}

uint64_t power_supply_last_timestamp()
{
    return ps.last_timestamp;
}
