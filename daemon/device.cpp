/*
 * Presents two kinds of battery source behind the same four calls. device_open picks the kind from
 * what stands at the configured path, and the other three branch on device_in_use, so it has to
 * run first. For the character device each request is an ioctl on device_fd, with raw fixed-point
 * readings turned into a sample on the way in and doubles into report words on the way out. A
 * failed open or ioctl there goes to tovu_fatal.
 */
#include "daemon/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstring>

#include "daemon/power_supply.h"
#include "frame/fatal.h"
#include "frame/settings.h"

int device_fd = -1;
device_kind device_in_use = DEVICE_CHARACTER;

// 2^-16: one unit of the driver's 16.16 fixed point.
constexpr double FIXED_16_16_UNIT = 0.0000152587890625;

void device_open()
{
    struct stat st;
    if (stat(tovu.device_path, &st) == 0 && S_ISDIR(st.st_mode)) {
        device_in_use = DEVICE_POWER_SUPPLY;
        power_supply_open(tovu.device_path, tovu.gauge_log != 0);
        return;
    }
    device_in_use = DEVICE_CHARACTER;
    device_fd = open(tovu.device_path, O_RDONLY);
    if (device_fd < 0)
        tovu_fatal(-1, "Cannot open device: %s\n", tovu.device_path);
}

void ioctl_tovu_set_update(int sleep_interval, int wake_interval)
{
    if (device_in_use == DEVICE_POWER_SUPPLY) {
        power_supply_set_intervals(sleep_interval, wake_interval);
        return;
    }
    // Both values are plain ints, so a call with the two swapped would still compile; the
    // parameters run sleep, then wake.
    update_intervals intervals;
    intervals.wake_interval = wake_interval;
    intervals.sleep_interval = sleep_interval;
    int result = ioctl(device_fd, TOVU_IOCTL_SET_UPDATE, &intervals);
    if (result < 0)
        tovu_fatal(-1, "ioctl_tovu_set_update failed:%d\n", result);
}

bool ioctl_tovu_get_data(sample* out)
{
    if (device_in_use == DEVICE_POWER_SUPPLY)
        return power_supply_measure(out);
    raw_measurement raw;
    // Fields the driver leaves unfilled then read as zero, not as stack leftovers.
    std::memset(&raw, 0, sizeof raw);
    int result = ioctl(device_fd, TOVU_IOCTL_GET_DATA, &raw);
    if (result < 0)
        tovu_fatal(-1, "ioctl_tovu_get_data failed:%d\n", result);
    // With a voltage_scale of 1, a raw 245760 gives 245760 / 65536 = 3.75 V. The scale applies to
    // the voltage alone.
    double voltage = static_cast<double>(raw.raw_voltage) * FIXED_16_16_UNIT * tovu.voltage_scale;
    double charge = static_cast<double>(raw.raw_charge_current) * FIXED_16_16_UNIT;
    double discharge = static_cast<double>(raw.raw_discharge_current) * FIXED_16_16_UNIT;
    *out = sample(voltage, charge, discharge, raw.timestamp, raw.asleep);
    return true;
}

void ioctl_tovu_set_result(double estimate, double percentage)
{
    // device_fd is still -1 in this mode, so going on to the ioctl would fail and end the process.
    if (device_in_use == DEVICE_POWER_SUPPLY)
        return;
    result_report report;
    report.percent = report_word(percentage);
    report.volts = report_word(estimate);
    int result = ioctl(device_fd, TOVU_IOCTL_SET_RESULT, &report);
    if (result < 0)
        tovu_fatal(-1, "ioctl_tovu_set_result failed:%d\n", result);
}
