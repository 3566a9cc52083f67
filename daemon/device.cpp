#include "daemon/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "daemon/power_supply.h"
#include "daemon/result_file.h"
#include "frame/fatal.h"
#include "frame/settings.h"

int device_fd = -1;
device_kind device_in_use = DEVICE_CHARACTER;
// The timestamp of the latest measurement of the character device, for the
// result file.
static uint64_t last_raw_timestamp = 0;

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
    std::memset(&raw, 0, sizeof raw);
    int result = ioctl(device_fd, TOVU_IOCTL_GET_DATA, &raw);
    if (result < 0)
        tovu_fatal(-1, "ioctl_tovu_get_data failed:%d\n", result);
    double voltage = static_cast<double>(raw.raw_voltage) * FIXED_16_16_UNIT * tovu.voltage_scale;
    double charge = static_cast<double>(raw.raw_charge_current) * FIXED_16_16_UNIT;
    double discharge = static_cast<double>(raw.raw_discharge_current) * FIXED_16_16_UNIT;
    *out = sample(voltage, charge, discharge, raw.timestamp, raw.asleep);
    last_raw_timestamp = raw.timestamp;
    return true;
}

int report_word(double value)
{
    // NaN would be undefined to convert; -1 is no charge level or voltage a
    // driver could take for real.
    if (std::isnan(value))
        return -1;
    if (value >= 2147483648.0)
        return INT_MAX;
    if (value <= -2147483649.0)
        return INT_MIN;
    return static_cast<int>(value);  // truncation toward zero
}

void ioctl_tovu_set_result(double estimate, double percentage)
{
    if (device_in_use == DEVICE_POWER_SUPPLY) {
        result_file_publish(estimate, percentage, power_supply_last_timestamp());
        return;
    }
    result_report report;
    report.percent = report_word(percentage);
    report.volts = report_word(estimate);
    int result = ioctl(device_fd, TOVU_IOCTL_SET_RESULT, &report);
    if (result < 0)
        tovu_fatal(-1, "ioctl_tovu_set_result failed:%d\n", result);
    if (tovu.result_path_set)
        result_file_publish(estimate, percentage, last_raw_timestamp);
}
