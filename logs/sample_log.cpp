// The sample log reader.
//
// Two passes over the file: the first only counts lines so that the sample
// array is allocated once, at its final size, and nothing is allocated per
// row. Both passes read to the end, so the shared line buffer is always
// released when the reader returns.
#include "logs/sample_log.h"

#include <cstdint>
#include <cstdio>

#include "frame/fatal.h"
#include "frame/linereader.h"

int scan_log_row(const char* line, log_row* row)
{
    // The row as the daemon writes it, without the line end: sscanf treats
    // the trailing line feed (or CR LF) as unmatched text after the last
    // field, which is what lets CRLF files and a last line without a line
    // feed read the same.
    return std::sscanf(line, TOVU_LOG_ROW_FIELDS, &row->index, &row->timestamp, &row->bulk,
                       &row->bulk_percent, &row->net_current, &row->charge_current,
                       &row->discharge_current, &row->voltage, &row->voltage_percent,
                       &row->asleep);
}

int read_sample_log(const char* path, sample** out)
{
    FILE* file = open_text_file(path);
    if (file == nullptr)
        tovu_fatal(-1, "Failed to open input file: %s\n", path);

    size_t length = 0;
    int lines = 0;
    while (fgetln(file, &length) != nullptr)
        ++lines;
    std::rewind(file);

    sample* samples = new sample[lines];
    *out = samples;

    // The first row (index 0 of a daemon run) carries the state the daemon
    // started from, not a measurement of its own: it is dropped unread.
    fgetln(file, &length);

    // Declared outside the loop on purpose: sscanf stops at the first field
    // that does not match, and the fields it did not reach keep the value of
    // the line before. The first line read has no line before, so zero.
    log_row row = {0, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0};

    // Never more samples than the count pass saw room for, even if the file
    // grew in between; the loop still drains the file to release the buffer.
    const int capacity = lines > 0 ? lines - 1 : 0;
    int n = 0;
    const char* line;
    while ((line = fgetln(file, &length)) != nullptr) {
        if (n >= capacity)
            continue;
        // A timestamp is never carried over from the previous row.
        row.timestamp = 0;
        scan_log_row(line, &row);
        samples[n] = sample(row.voltage, row.charge_current, row.discharge_current,
                            static_cast<uint64_t>(row.timestamp), row.asleep);
        ++n;
    }

    std::fclose(file);
    return n;
}
