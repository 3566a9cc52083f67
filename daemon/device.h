// The battery-measurement device: one descriptor, three requests with fixed
// numbers (daemon/tovu_driver.h). Any failure prints its line and ends the
// process with -1.
//
// Or, when device_path names a folder (a stat that follows links finds a
// directory), a battery of the kernel's power supply class
// (daemon/power_supply.h) behind the same four calls: the kind is chosen
// once, by device_open. Anything else, a missing path included, is opened as
// the character device.
#pragma once

#include <cstdint>

#include "daemon/result_record.h"
#include "daemon/tovu_driver.h"
#include "model/sample.h"

enum device_kind { DEVICE_CHARACTER, DEVICE_POWER_SUPPLY };

extern int device_fd;          // -1 until device_open; never closed
extern device_kind device_in_use;  // set by device_open

void device_open();                                        // read-only, device_path
// Sends {wake, sleep}, in the device's own unit (a power supply: ms, the
// daemon's own waits).
void ioctl_tovu_set_update(int sleep_interval, int wake_interval);
// voltage = raw * 2^-16 * voltage_scale (V), currents raw * 2^-16; timestamp
// and asleep copied. True when *out was replaced: always for the character
// device; false for a power supply only when a signal cut its wait and no
// measurement could be taken (power_supply_measure).
bool ioctl_tovu_get_data(sample* out);
// Sends {percentage, estimate (V)} to the character device, each as
// report_word gives it (daemon/result_record.h); a power supply takes no
// report. The result file is the step's (daemon/daemon.h).
void ioctl_tovu_set_result(double estimate, double percentage);
