// The battery as the kernel's power supply class shows it: a folder of small
// text files (voltage_now in microvolts, current_now in microamperes or else
// power_now in microwatts, status, and optionally present), such as
// /sys/class/power_supply/battery. Chosen by device_open when -df names a
// folder (daemon/device.h).
//
// A measurement becomes a sample of volts and amperes: voltage_now / 1e6 V
// (voltage_scale does not apply: the kernel's unit is already physical); the
// current from current_now / 1e6 A or power_now / voltage_now, its size going
// into the discharge current, or into the charge current divided by 0.3125 A
// (the unit the sample log keeps charge currents in, which the default
// charge_scale turns back into amperes). The direction: "Discharging" is a
// discharge; otherwise the sign, read the way this driver reports a
// discharge (learnt from a non-zero current while "Discharging"), or until
// that is known "Charging" is a charge and any other status follows the
// kernel's convention (negative: discharge). timestamp: ms since the epoch;
// asleep: 1 when the boot-time clock ran more than 500 ms ahead of the
// monotonic one since the previous measurement (the system was suspended).
//
// Pacing is the daemon's own: power_supply_measure first waits until the wake
// interval (the sleep interval after a measurement that found a suspend), in
// ms, has passed since the previous measurement. SIGTERM, SIGHUP, SIGINT and
// SIGQUIT are held from power_supply_open on and let in only during that
// wait, which they cut short: the measurement is then taken at once.
#pragma once

#include <cstdint>

#include "daemon/result_record.h"
#include "model/sample.h"

// Takes one measurement from `folder` to see that it is a usable battery.
// Any fault ends the process (-1) with "Cannot read battery: PATH (REASON)\n",
// PATH naming the attribute at fault.
void power_supply_open(const char* folder);

// Intervals of the waits, ms; negative counts as 0.
void power_supply_set_intervals(int sleep_interval_ms, int wake_interval_ms);

// Waits (not before the first measurement), then measures into *out. A
// measurement that fails is skipped and never replaced by a made-up sample:
// the first failure of a spell prints "Cannot read battery, measurement
// skipped: PATH (REASON)\n", the first success after it "Battery readings
// back: FOLDER (N measurements skipped)\n", and the next attempt comes one
// wake interval later. False, *out untouched, only when a signal cut a wait
// and the measurement then taken failed: the caller looks at its flags.
bool power_supply_measure(sample* out);

// The timestamp (ms since the epoch) of the latest sample delivered.
uint64_t power_supply_last_timestamp();

// What the folder tells besides the measurement, into the record's optional
// facts (daemon/result_record.h): the state from the latest good
// measurement's status; read now, each left absent when its files are
// missing or no number: the capacities in mAh from charge_full and
// charge_full_design (µAh), else from energy_full and energy_full_design
// (µWh) over voltage_min_design (µV); the full energy in Wh from energy_full
// (µWh), else charge_full times voltage_min_design; the temperature from
// temp (tenths of °C); the kernel's capacity (%); and the wait before the next
// measurement (ms). The energy left is the caller's: it is Tovu's percentage of
// the full energy.
void power_supply_add_facts(result_record* r);
