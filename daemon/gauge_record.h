// The gauge side file of a log generation (-gl): what a later fit may want
// beside the rows, kept out of them so that the row format stays as it is.
// LOG.gauge goes with LOG, LOG.N.gauge with LOG.N. One line per log row:
//
//   INDEX,TEMP,CAPACITY\n
//
// INDEX the row's index (its first column), TEMP the battery's temperature in
// tenths of °C (the kernel's temp), CAPACITY the kernel gauge's own charge in
// whole percent (capacity); each of the two empty when the driver has none.
// All three decimal integers without blanks or signs but a leading '-' of
// TEMP.
#pragma once

#include <cstddef>

struct gauge_record {
    int index;
    bool have_temp;
    long long temp_decidegrees;  // -1000 to 2000
    bool have_capacity;
    long long capacity_percent;  // 0 to 100
};

constexpr int GAUGE_RECORD_CAPACITY = 64;  // bytes of a line, terminator included

// The line of `r`, its line feed included; returns its length.
int format_gauge_record(const gauge_record& r, char (&out)[GAUGE_RECORD_CAPACITY]);

// One whole line (`length` bytes, its line feed included). False for
// anything else, values outside their ranges included.
bool parse_gauge_record(const char* text, size_t length, gauge_record* out);
