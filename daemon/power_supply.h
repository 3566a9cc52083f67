// The battery as the kernel's power supply class shows it: a folder of small
// text files, such as /sys/class/power_supply/battery, or the class folder
// itself, in which the system battery is chosen. Chosen by device_open when
// -df names a folder (daemon/device.h). Which files are read, in which
// order, the physical range, packs of cells, the current's direction and the
// counter: daemon/ps_reader.h.
//
// A measurement becomes a sample of volts and amperes: one cell's volts
// (voltage_scale does not apply: the kernel's unit is already physical); the
// current's size going into the discharge current, or into the charge
// current divided by 0.3125 A (the unit the sample log keeps charge currents
// in, which the default charge_scale turns back into amperes). timestamp: ms
// since the epoch; asleep: 1 when the boot-time clock ran more than 500 ms
// ahead of the monotonic one since the previous measurement (the system was
// suspended).
//
// Pacing is the daemon's own: power_supply_measure first waits until the wake
// interval (the sleep interval after a measurement that found a suspend), in
// ms, has passed since the previous measurement. SIGTERM, SIGHUP, SIGINT and
// SIGQUIT are held from power_supply_open on and let in only during that
// wait, which they cut short: the measurement is then taken at once.
#pragma once

#include <cstdint>

#include "daemon/ps_reader.h"
#include "daemon/result_record.h"
#include "model/sample.h"

// Chooses the battery `folder` names (ps_choose_battery: a refusal ends the
// process, -1, with its message; a battery chosen among supplies is said,
// "Tovu: battery PATH\n") and takes one measurement to see that it is
// usable. Any fault ends the process (-1) with "Cannot read battery: PATH
// (REASON)\n", PATH naming the attribute at fault. A pack of more than one
// cell is said: "Tovu: battery of N cells in series (from WHAT): logging one
// cell's volts\n". `want_gauge`: also read temp and capacity.
void power_supply_open(const char* folder, bool want_gauge);

// The intervals a power supply is measured at, ms: below the minimum the
// daemon would only spin on the attribute files (and a log would grow by
// megabytes a minute); above the maximum (a day) no estimate is worth having.
constexpr int POWER_SUPPLY_MIN_INTERVAL_MS = 100;
constexpr int POWER_SUPPLY_MAX_INTERVAL_MS = 24 * 3600 * 1000;

// Intervals of the waits, ms. One outside [POWER_SUPPLY_MIN_INTERVAL_MS,
// POWER_SUPPLY_MAX_INTERVAL_MS] ends the process (-1) with "Interval out of
// range for a power supply: -w N ms (100 to 86400000)\n" (-s for the sleep
// interval); the command line holds them, so a reload meets the same values.
void power_supply_set_intervals(int sleep_interval_ms, int wake_interval_ms);

// Waits (not before the first measurement), then measures into *out. A
// counter that stops being used, or is used again, is said once:
// "Battery counter not used, sampled current instead: PATH (REASON)\n",
// "Battery counter used again: PATH\n". A
// measurement that fails is skipped and never replaced by a made-up sample:
// the first failure of a spell prints "Cannot read battery, measurement
// skipped: PATH (REASON)\n", the first success after it "Battery readings
// back: FOLDER (N measurements skipped)\n", and the next attempt comes one
// wake interval later. False, *out untouched, only when a signal cut a wait
// and the measurement then taken failed: the caller looks at its flags.
bool power_supply_measure(sample* out);

// The timestamp (ms since the epoch) of the latest sample delivered.
uint64_t power_supply_last_timestamp();

// The latest sample delivered as it was read (temp and capacity among it).
const ps_measurement& power_supply_last_measurement();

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
