// The battery-measurement device: one descriptor, three requests with fixed
// numbers (daemon/tovu_driver.h). Any failure prints its line and ends the
// process with -1.
#pragma once

#include <cstdint>

#include "daemon/tovu_driver.h"
#include "model/sample.h"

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
