// The battery-measurement device: one descriptor, three requests with fixed
// numbers. Any failure prints its line and ends the process with -1.
#pragma once

#include <cstdint>

#include "model/sample.h"

// Request numbers as the driver knows them; never rebuilt from sizes or
// directions (their direction bits do not match the data flow).
constexpr unsigned long TOVU_IOCTL_SET_UPDATE = 0x80049a00UL;
constexpr unsigned long TOVU_IOCTL_GET_DATA = 0x40049a01UL;
constexpr unsigned long TOVU_IOCTL_SET_RESULT = 0x80049a02UL;

struct update_intervals {   // 8 bytes
    int32_t wake_interval;
    int32_t sleep_interval;
};

struct raw_measurement {    // 32 bytes, filled by the driver
    int32_t raw_voltage;            // 16.16 fixed point
    int32_t raw_charge_current;     // 16.16 fixed point
    int32_t raw_discharge_current;  // 16.16 fixed point
    int32_t unused0;
    uint64_t timestamp;
    int32_t asleep;
    int32_t unused1;
};

struct result_report {      // 8 bytes
    int32_t percent;        // whole percent, truncated
    int32_t volts;          // whole volts, truncated
};

static_assert(sizeof(update_intervals) == 8, "record layout");
static_assert(sizeof(raw_measurement) == 32, "record layout");
static_assert(sizeof(result_report) == 8, "record layout");

extern int device_fd;  // -1 until device_open; never closed

void device_open();                                        // read-only, device_path
// Sends {wake, sleep}, in the device's own unit.
void ioctl_tovu_set_update(int sleep_interval, int wake_interval);
// voltage = raw * 2^-16 * voltage_scale (V), currents raw * 2^-16; timestamp
// and asleep copied.
void ioctl_tovu_get_data(sample* out);                     // replaces *out
// Sends {percentage, estimate (V)}, each truncated toward zero.
void ioctl_tovu_set_result(double estimate, double percentage);

// One word of the result report: truncated toward zero, clamped to the int
// range, -1 for NaN.
int report_word(double value);
