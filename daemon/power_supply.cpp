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
#include <initializer_list>

#include "daemon/console.h"
#include "daemon/ps_reader.h"
#include "frame/fatal.h"
#include "frame/settings.h"

namespace {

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
constexpr double MICRO_PER_UNIT = 1e6;  // µV per V, µWh per Wh

struct power_supply {
    ps_reader reader;
    int wake_interval_ms;
    int sleep_interval_ms;
    bool measured;             // a measurement was attempted: the next one waits
    bool last_asleep;          // the latest good measurement found a suspend
    timespec last_attempt;     // CLOCK_MONOTONIC of the latest attempt
    bool have_offset;
    long long suspend_offset;  // CLOCK_BOOTTIME - CLOCK_MONOTONIC, ns, at the latest good one
    bool in_trouble;
    long skipped;
    uint64_t last_timestamp;
    ps_measurement last;       // the latest good measurement as read
    sigset_t wait_mask;        // the mask during a wait: the held signals let in
};

power_supply ps;

long long to_ns(const timespec& t)
{
    return static_cast<long long>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

// One measurement from the folder's files; false with the fault set.
bool measure(sample* out, ps_fault* f)
{
    timespec real, boot, mono;
    clock_gettime(CLOCK_BOOTTIME, &boot);
    ps_measurement m;
    if (!ps_reader_measure(&ps.reader, to_ns(boot) / NS_PER_MS, &m, f))
        return false;
    if (m.counter_event != PS_COUNTER_NONE) {
        char path[PS_FILE_PATH_CAPACITY];
        ps_reader_path(&ps.reader, ps.reader.counter_attribute, path);
        if (m.counter_event == PS_COUNTER_DROPPED)
            console_line("Battery counter not used, sampled current instead: %s (%s)\n", path,
                         m.counter_reason);
        else
            console_line("Battery counter used again: %s\n", path);
    }

    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const long long offset = to_ns(boot) - to_ns(mono);
    const int asleep = ps.have_offset && offset - ps.suspend_offset > SUSPEND_GAP_NS ? 1 : 0;
    ps.have_offset = true;
    ps.suspend_offset = offset;
    ps.last_asleep = asleep != 0;

    const long long ms = real.tv_sec < 0 ? 0 : to_ns(real) / NS_PER_MS;
    ps.last_timestamp = static_cast<uint64_t>(ms);
    ps.last = m;
    *out = sample(m.volts, m.charge_amperes / CHARGE_UNIT_AMPERES, m.discharge_amperes,
                  ps.last_timestamp, asleep);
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

// An optional attribute as a number, through the reader's kept files;
// false when missing or no number.
bool optional_integer(int attribute, long long* value)
{
    return ps_reader_number(&ps.reader, attribute, value);
}

}  // namespace

void power_supply_open(const char* folder, bool want_gauge)
{
    std::memset(&ps, 0, sizeof ps);
    char chosen[TOVU_PATH_CAPACITY];
    char refusal[2 * TOVU_PATH_CAPACITY + 512];
    if (!ps_choose_battery(folder, chosen, refusal, sizeof refusal))
        tovu_fatal(-1, "%s", refusal);
    ps_reader_init(&ps.reader, chosen, want_gauge);
    // A battery chosen among the supplies is named; one given is not.
    size_t given = std::strlen(folder);
    while (given > 1 && folder[given - 1] == '/')
        --given;
    if (std::strlen(ps.reader.folder) != given ||
        std::strncmp(ps.reader.folder, folder, given) != 0)
        console_line("Tovu: battery %s\n", ps.reader.folder);

    sample probe;
    ps_fault f;
    if (!measure(&probe, &f))
        tovu_fatal(-1, "Cannot read battery: %s (%s)\n", f.path, f.reason);
    if (ps.reader.cells > 1)
        console_line("Tovu: battery of %d cells in series (from %s): logging one cell's volts\n",
                     ps.reader.cells, ps.reader.cells_from);
    // The probe only checks: the first real measurement sees no suspend,
    // starts the counter's first interval and casts the first vote on the
    // current's sign.
    ps.have_offset = false;
    ps.last_asleep = false;
    ps.reader.counter_anchored = false;
    ps.reader.voting = true;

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
        ps_fault f;
        if (measure(out, &f)) {
            if (ps.in_trouble) {
                console_line("Battery readings back: %s (%ld measurements skipped)\n",
                             ps.reader.folder, ps.skipped);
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

const ps_measurement& power_supply_last_measurement()
{
    return ps.last;
}

void power_supply_add_facts(result_record* r)
{
    r->state = ps.last.state;
    constexpr double MICRO_TO_MILLI = 1e-3;       // µAh -> mAh
    constexpr double MICRO_SQUARED = 1e12;        // µWh / (µAh µV) scale
    long long charge_full = 0, charge_design = 0, energy_full = 0, energy_design = 0;
    long long min_design = 0, temp = 0, capacity = 0;
    const bool have_charge_full = optional_integer(PS_CHARGE_FULL, &charge_full) && charge_full > 0;
    const bool have_charge_design =
        optional_integer(PS_CHARGE_FULL_DESIGN, &charge_design) && charge_design > 0;
    const bool have_energy_full = optional_integer(PS_ENERGY_FULL, &energy_full) && energy_full > 0;
    const bool have_energy_design =
        optional_integer(PS_ENERGY_FULL_DESIGN, &energy_design) && energy_design > 0;
    const bool have_min_design =
        optional_integer(PS_VOLTAGE_MIN_DESIGN, &min_design) && min_design > 0;
    const double volts_design = static_cast<double>(min_design) / MICRO_PER_UNIT;
    if (have_charge_full)
        r->charge_full_mah = static_cast<double>(charge_full) * MICRO_TO_MILLI;
    else if (have_energy_full && have_min_design)
        r->charge_full_mah = static_cast<double>(energy_full) / volts_design * MICRO_TO_MILLI;
    if (have_charge_design)
        r->charge_full_design_mah = static_cast<double>(charge_design) * MICRO_TO_MILLI;
    else if (have_energy_design && have_min_design)
        r->charge_full_design_mah =
            static_cast<double>(energy_design) / volts_design * MICRO_TO_MILLI;
    if (have_energy_full)
        r->energy_full_wh = static_cast<double>(energy_full) / MICRO_PER_UNIT;
    else if (have_charge_full && have_min_design)
        r->energy_full_wh =
            static_cast<double>(charge_full) * static_cast<double>(min_design) / MICRO_SQUARED;
    if (optional_integer(PS_TEMP, &temp))
        r->temperature_c = static_cast<double>(temp) / 10.0;
    if (optional_integer(PS_CAPACITY, &capacity) && capacity >= 0 && capacity <= 100)
        r->kernel_capacity = static_cast<int>(capacity);
    const int wait_ms = ps.last_asleep ? ps.sleep_interval_ms : ps.wake_interval_ms;
    r->interval_ms = wait_ms < 0 ? 0 : wait_ms;
}
