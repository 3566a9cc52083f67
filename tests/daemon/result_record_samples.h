// A plain result record and its text, shared by the record's tests.
#pragma once

#include <string>

#include "daemon/result_record.h"

// The text format_result_record writes for `r`; empty when it fails.
inline std::string result_text(const result_record& r)
{
    char out[RESULT_RECORD_CAPACITY];
    const int n = format_result_record(r, out, sizeof out);
    return std::string(out, static_cast<size_t>(n > 0 ? n : 0));
}

// The five keys every record has set, nothing more.
inline result_record sample_result_record()
{
    result_record r = empty_result_record();
    r.capacity = 87;
    r.percent = 87.634512;
    r.bulk_voltage = 3.972345;
    r.timestamp_ms = 1735689600000ULL;
    r.pid = 1234;
    return r;
}
