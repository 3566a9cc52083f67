// The battery of a power supply folder and how one measurement of it becomes
// volts and amperes. The daemon's pacing, clocks and messages are
// daemon/power_supply.h's; this is the reading alone, with its context
// passed in (a benchmark or a test can hold a reader of its own).
//
// Readings, in this order of preference (the first file that exists):
//   present            0: no battery (a measurement fails); missing: present
//   voltage_now, voltage_avg                    µV
//   current_now, current_avg                    µA
//   power_now                                   µW, over the voltage: amperes
//   status             Charging, Discharging, Not charging, Full, Unknown
//   charge_counter, charge_now                  µAh: a counter (see below)
//   energy_now                                  µWh, over the voltage: µAh
//   temp, capacity     tenths of °C, percent: read only when asked for
//
// Physical range: a reading outside it is refused like a text that is no
// number, so that one absurd sample (a driver's glitch, a torn fake file)
// cannot throw the estimate off: the pack voltage above 0 and at most
// PS_MAX_PACK_VOLTS (and at most PS_MAX_CELL_VOLTS per cell), a current
// (read, or power over voltage) of at most PS_MAX_AMPERES either way.
//
// Packs of cells in series (a laptop's two to four): the row gets the volts
// of one cell (pack volts / cells) and the pack's current, which is each
// cell's, so that the one-cell model, its fit and the charge table serve a
// pack too. The number of cells, fixed at the start: the smallest that puts
// voltage_max_design at most 4.6 V per cell; without it, the smallest that
// puts voltage_min_design (a nominal or an empty cell's voltage) at most
// 3.9 V per cell; without either, the smallest that puts the first measured
// voltage at most 4.6 V per cell. At most PS_MAX_CELLS.
//
// The direction of the current (drivers disagree on its sign): the driver's
// convention is learnt from "Discharging" samples, each non-zero current one
// vote for the sign this driver gives a discharge; it is settled once one
// sign leads by PS_SIGN_SETTLED_VOTES. Then the sign decides under every
// status: a status that lags the current by a sample (the charger plugged
// in, the status still "Discharging") or a load that outruns the charger
// ("Charging", the battery draining) goes the way the current goes, and one
// lagging sample is one vote, never a new convention. Until it is settled,
// "Charging" is a charge and "Discharging" a discharge whatever the sign, and
// "Full", "Not charging" and "Unknown" follow the sign read in the leading
// convention, else in the kernel's (negative: discharge).
//
// The counter: a coulomb counter is far finer than one current sampled every
// few seconds (which may catch a peak or a gap of the load). The charge it
// moved between two measurements, over the time between them (CLOCK_BOOTTIME,
// so a suspend counts), is that interval's mean current, and goes into the
// row instead of the sampled one; a rising counter is a charge. It is not
// used, and the sampled current goes in instead, when the counter
//   - jumps or resets: a mean above PS_MAX_AMPERES;
//   - stalls: it did not move while the sampled current would have moved it
//     by PS_COUNTER_STALL_UAH or more;
//   - moves against the current: both above PS_COUNTER_AGAINST_AMPERES in
//     opposite directions;
//   - cannot be read;
// and for the one interval after such a one, which may carry a stall's
// backlog. A counter that did not move under a current too small to move it
// gives the sampled current, silently.
#pragma once

#include <sys/types.h>

#include <ctime>

#include <cstdint>

#include "daemon/ps_attribute.h"
#include "daemon/result_record.h"
#include "frame/settings.h"

constexpr double PS_MAX_PACK_VOLTS = 30.0;
constexpr double PS_MAX_CELL_VOLTS = 5.5;
constexpr double PS_MAX_AMPERES = 50.0;
constexpr int PS_MAX_CELLS = 6;
constexpr double PS_CELL_FULL_VOLTS = 4.6;     // per cell, at most: voltage_max_design, a reading
constexpr double PS_CELL_NOMINAL_VOLTS = 3.9;  // per cell, at most: voltage_min_design
constexpr long long PS_SIGN_SETTLED_VOTES = 3;
constexpr double PS_COUNTER_STALL_UAH = 100.0;
constexpr double PS_COUNTER_AGAINST_AMPERES = 0.2;
constexpr int PS_PLAIN_REOPEN_EVERY = 16;  // measurements, a plain folder's files at most kept

// Path of a file of the folder, the folder's path included.
constexpr int PS_FILE_PATH_CAPACITY = TOVU_PATH_CAPACITY + 32;

enum ps_attribute_name {
    PS_PRESENT,
    PS_VOLTAGE_NOW,
    PS_VOLTAGE_AVG,
    PS_CURRENT_NOW,
    PS_CURRENT_AVG,
    PS_POWER_NOW,
    PS_STATUS,
    PS_CHARGE_COUNTER,
    PS_CHARGE_NOW,
    PS_ENERGY_NOW,
    PS_TEMP,
    PS_CAPACITY,
    // Facts of the result record (daemon/power_supply.h), read on their own.
    PS_CHARGE_FULL,
    PS_CHARGE_FULL_DESIGN,
    PS_ENERGY_FULL,
    PS_ENERGY_FULL_DESIGN,
    PS_VOLTAGE_MIN_DESIGN,
    PS_ATTRIBUTE_COUNT
};

// What went wrong with one measurement: the file and why.
struct ps_fault {
    char path[PS_FILE_PATH_CAPACITY];
    char reason[96];
};

// What the counter did at this measurement.
enum ps_counter_event {
    PS_COUNTER_NONE,      // no counter, or no change of its use
    PS_COUNTER_DROPPED,   // not used from now on (counter_path, counter_reason)
    PS_COUNTER_RESUMED    // used again
};

struct ps_measurement {
    result_state state;        // the status word, RESULT_STATE_ABSENT for Unknown
    double volts;              // one cell's, V
    double charge_amperes;     // >= 0
    double discharge_amperes;  // >= 0; at most one of the two is non-zero
    bool from_counter;         // the current is the counter's interval mean
    ps_counter_event counter_event;
    const char* counter_reason;  // with PS_COUNTER_DROPPED
    bool have_temp;
    long long temp_decidegrees;  // tenths of °C
    bool have_capacity;
    long long capacity_percent;  // the kernel gauge's own, 0..100
};

struct ps_reader {
    char folder[TOVU_PATH_CAPACITY];  // no trailing slash
    bool plain;                        // not sysfs: files may be replaced, come and go
    bool have_identity;                // the folder's dev/ino, to notice it replaced
    dev_t dev;
    ino_t ino;
    ps_file files[PS_ATTRIBUTE_COUNT];
    bool absent[PS_ATTRIBUTE_COUNT];   // sysfs: missing at the start, never looked for again
    // A plain folder: files found missing are looked for again only once
    // the folder changed (its modification time: a file created or renamed
    // into it).
    bool missing[PS_ATTRIBUTE_COUNT];
    timespec listed_at;                // the folder's mtime at the latest measurement
    bool folder_changed;
    int kept_for;                      // measurements since every file was opened by name
    bool want_gauge;                   // read temp and capacity
    int cells;                         // in series; 0 until the first measurement fixes it
    const char* cells_from;            // which reading gave the count
    long long sign_votes;              // > 0: this driver gives a discharge a positive sign
    bool voting;                       // the probe at the start does not vote
    // The counter: the reading of the previous measurement.
    bool counter_anchored;
    int counter_attribute;
    double counter_uah;
    int64_t counter_at_ms;
    bool counter_unused;    // in a spell of not using it (reported)
    bool counter_skip_next;  // the interval after a refused one
};

// Opens a reader on `folder` (a battery's folder): nothing is read yet.
// `want_gauge`: also read temp and capacity.
void ps_reader_init(ps_reader* r, const char* folder, bool want_gauge);
void ps_reader_close(ps_reader* r);

// One measurement at `boottime_ms`. False with the fault set when it cannot
// be taken (a missing or unreadable file, no number, out of range, not
// present); the counter is then read afresh at the next one.
bool ps_reader_measure(ps_reader* r, int64_t boottime_ms, ps_measurement* out, ps_fault* f);

// Attribute `a` read now as an integer, through the kept file; false when
// it is missing, cannot be read or is no number.
bool ps_reader_number(ps_reader* r, int a, long long* value);

// The path of attribute `a` of the reader's folder.
void ps_reader_path(const ps_reader* r, int a, char (&path)[PS_FILE_PATH_CAPACITY]);

// Which battery `given` (-df) names, into `chosen`: `given` itself when it
// holds a type file reading "Battery", or no type file and no supply folders
// (a folder of plain files standing in for one); in a folder of supply
// folders (the class folder) the one system battery: type Battery, scope not
// Device (a mouse's or a keyboard's), present not 0. False with `message`
// (ends in a line feed) when it names no battery: a supply of another type,
// no system battery among the supplies, or several.
bool ps_choose_battery(const char* given, char (&chosen)[TOVU_PATH_CAPACITY], char* message,
                       int capacity);
