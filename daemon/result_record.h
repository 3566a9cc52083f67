// The result record: the latest estimate as the daemon publishes it in the
// result file (-rf, key rf) for a shell, a status bar or the bus publisher
// (upower/), as KEY=VALUE lines like the kernel's uevent files. Its one
// format and parse pair: every writer and reader goes through these.
//
// Always, first and in this order (the record's original five keys):
//   TOVU_CAPACITY=87                 whole percent, truncated (-1: not a number)
//   TOVU_PERCENT=87.634512           Tovu's percentage, %lf
//   TOVU_BULK_VOLTAGE=3.972345       the bulk-voltage estimate, V, %lf
//   TOVU_TIMESTAMP_MS=1735689600000  the measurement's timestamp (power supply:
//                                    ms since the epoch; character device: its own)
//   TOVU_PID=1234                    the daemon's process (for kill -HUP / -TERM)
// Then, each only when the fact is known (an absent fact is an absent key,
// never a zero), in this order:
//   TOVU_STATE=Discharging           the power supply's status: Charging,
//                                    Discharging, Full or "Not charging" (quoted,
//                                    so that a shell can source the file)
//   TOVU_CURRENT_A=0.450000          net current, A, positive while it drains, %lf
//   TOVU_POWER_W=1.755000            net power (current x terminal voltage), W,
//                                    positive while it drains, %lf
//   TOVU_VOLTAGE_V=3.900000          the measured terminal voltage, V, %lf
//   TOVU_TIME_TO_EMPTY_S=12345       seconds until Tovu's percentage reaches 0 %
//   TOVU_TIME_TO_FULL_S=3600         seconds until full
//   TOVU_ENERGY_WH=9.123456          energy left, Wh: Tovu's percentage of the
//                                    full energy below, %lf
//   TOVU_ENERGY_FULL_WH=11.000000    energy at full charge, Wh, %lf
//   TOVU_CHARGE_FULL_MAH=2850.000000 full-charge capacity, mAh, %lf
//   TOVU_CHARGE_FULL_DESIGN_MAH=3000.000000  design capacity, mAh, %lf
//   TOVU_TEMPERATURE_C=31.5          battery temperature, °C, %.1f
//   TOVU_KERNEL_CAPACITY=42          the kernel gauge's own percentage (capacity)
//   TOVU_INTERVAL_MS=5000            the daemon's wait to its next measurement, ms
//                                    (a reader's measure of the record's age)
//   TOVU_LEARNED_CAPACITY_MAH=2790.000000  the full-charge capacity the
//                                    calibrator learned (key lc), mAh, %lf
//   TOVU_HEALTH_PERCENT=93.000000    the learned capacity over the design
//                                    capacity above, x 100, %lf
// The file ends with the last line's '\n'. A shell reads it with ". FILE".
#pragma once

#include <cstddef>
#include <cstdint>

// The power supply's status words; RESULT_STATE_ABSENT: not known.
enum result_state {
    RESULT_STATE_ABSENT,
    RESULT_STATE_CHARGING,
    RESULT_STATE_DISCHARGING,
    RESULT_STATE_FULL,
    RESULT_STATE_NOT_CHARGING,
};

// An absent whole number (kernel capacity, interval).
constexpr int RESULT_INT_ABSENT = -2147483647 - 1;

// One record. Doubles are NaN when absent; a NaN percentage or bulk voltage
// is a real value of the first keys (written as %lf writes it), never absent.
struct result_record {
    int capacity;                  // whole percent, report_word(percent)
    double percent;                // %
    double bulk_voltage;           // V
    uint64_t timestamp_ms;         // ms
    long pid;                      // > 0
    result_state state;
    double current_a;              // A, positive drains
    double power_w;                // W, positive drains
    double voltage_v;              // V, the measurement's terminal voltage
    double time_to_empty_s;        // s, >= 0, whole seconds are written
    double time_to_full_s;         // s, >= 0, whole seconds are written
    double energy_wh;              // Wh
    double energy_full_wh;         // Wh
    double charge_full_mah;        // mAh
    double charge_full_design_mah; // mAh
    double temperature_c;          // °C, tenths are written
    int kernel_capacity;           // %, RESULT_INT_ABSENT
    int interval_ms;          // ms, RESULT_INT_ABSENT
    double learned_capacity_mah;   // mAh
    double health_percent;         // %, learned / design x 100
};

// Largest record text, bytes: a record never needs more (every number at
// its largest %lf, about 5,000 bytes, included); a file larger is not one.
constexpr int RESULT_RECORD_CAPACITY = 8192;

// Every optional fact absent, the first keys zero.
result_record empty_result_record();

// One word of the result report: truncated toward zero, clamped to the int
// range, -1 for NaN. TOVU_CAPACITY and the driver's report both use it.
int report_word(double value);

// The status word for `state` ("Not charging" unquoted), null when absent.
const char* result_state_word(result_state state);

// The record's text; returns its length (< capacity) or 0 if it does not fit.
int format_result_record(const result_record& r, char* out, int capacity);

// What reading a record met.
enum result_parse_status {
    RESULT_PARSED,
    RESULT_FOREIGN,  // not a record of ours: it does not start with TOVU_CAPACITY=
    RESULT_TORN,     // starts as ours, but not a whole record (cut short, damaged)
};

// Parses a whole record of `length` bytes (no terminator needed). A record
// is: the five first keys in their order, then known optional keys in their
// order, each once; keys of the TOVU_ prefix that this reader does not know
// are skipped (a newer writer's); every line ends with '\n', no NUL byte.
// Numbers convert completely (strtod / strtoll; nan and inf as %lf writes
// them). On RESULT_PARSED *out is filled, otherwise untouched and *reason
// (when given) says why in a few words (a static text).
result_parse_status parse_result_record(const char* text, size_t length, result_record* out,
                                        const char** reason = nullptr);

// Whether `text` is a record of ours, whole (parse_result_record parses it):
// what a writer may replace without destroying someone else's file.
bool is_result_record(const char* text, size_t length);

// What reading the result file met.
enum result_file_status {
    RESULT_FILE_OK,
    RESULT_FILE_MISSING,      // no file at the path
    RESULT_FILE_UNREADABLE,   // not a regular file, too large, a read error
    RESULT_FILE_FOREIGN,      // as RESULT_FOREIGN
    RESULT_FILE_TORN,         // as RESULT_TORN
};

// Reads the file at `path` whole (non-blocking open: a FIFO cannot hold the
// reader) and parses it. *reason (when given) says why in a few words.
result_file_status read_result_file(const char* path, result_record* out,
                                    const char** reason = nullptr);
