#include "daemon/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "frame/fatal.h"
#include "frame/settings.h"

int device_fd = -1;

// 2^-16: one unit of the driver's 16.16 fixed point.
constexpr double FIXED_16_16_UNIT = 0.0000152587890625;

void device_open()
{
    device_fd = open(tovu.device_path, O_RDONLY);
    if (device_fd < 0)
        tovu_fatal(-1, "Cannot open device: %s\n", tovu.device_path);
}

void ioctl_tovu_set_update(int sleep_interval, int wake_interval)
{
    update_intervals intervals;
    intervals.wake_interval = wake_interval;
    intervals.sleep_interval = sleep_interval;
    int result = ioctl(device_fd, TOVU_IOCTL_SET_UPDATE, &intervals);
    if (result < 0)
        tovu_fatal(-1, "ioctl_tovu_set_update failed:%d\n", result);
}

void ioctl_tovu_get_data(sample* out)
{
    raw_measurement raw;
    std::memset(&raw, 0, sizeof raw);
    int result = ioctl(device_fd, TOVU_IOCTL_GET_DATA, &raw);
    if (result < 0)
        tovu_fatal(-1, "ioctl_tovu_get_data failed:%d\n", result);
    double voltage = static_cast<double>(raw.raw_voltage) * FIXED_16_16_UNIT * tovu.voltage_scale;
    double charge = static_cast<double>(raw.raw_charge_current) * FIXED_16_16_UNIT;
    double discharge = static_cast<double>(raw.raw_discharge_current) * FIXED_16_16_UNIT;
    *out = sample(voltage, charge, discharge, raw.timestamp, raw.asleep);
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
    result_report report;
    report.percent = report_word(percentage);
    report.volts = report_word(estimate);
    int result = ioctl(device_fd, TOVU_IOCTL_SET_RESULT, &report);
    if (result < 0)
        tovu_fatal(-1, "ioctl_tovu_set_result failed:%d\n", result);
}
