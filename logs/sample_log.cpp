// The sample log reader.
//
// Two passes over the file: the first only counts lines so that the sample
// array is allocated once, at its final size, and nothing is allocated per
// row. Both passes read to the end, so the shared line buffer is always
// released when the reader returns.
#include "logs/sample_log.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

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

// The count pass saw every line fit; a line that cannot be stored now
// (memory, or the file changed since) must not pass for the end of the file.
static void check_read_to_end(const char* path, FILE* file)
{
    if (!std::feof(file))
        tovu_fatal(-1, "Failed to read input file: %s: %s\n", path,
                   std::ferror(file) ? std::strerror(errno) : "a line could not be stored");
}

int read_sample_log(const char* path, sample** out)
{
    FILE* file = open_text_file(path);
    if (file == nullptr)
        tovu_fatal(-1, "Failed to open input file: %s\n", path);

    // Samples are counted and indexed with int everywhere, so the file may
    // hold at most INT_MAX of them after the dropped first line. Both limits
    // end the run with a message: a silent end would fit or replay a part of
    // the log as if it were all of it.
    line_census census;
    switch (count_lines(file, uint64_t{INT_MAX} + 1, LINE_MAX_BYTES, &census)) {
    case CENSUS_OK:
        break;
    case CENSUS_TOO_MANY_LINES:
        tovu_fatal(-1, "Failed to read input file: %s: more than %d samples\n", path, INT_MAX);
    case CENSUS_LINE_TOO_LONG:
        tovu_fatal(-1, "Failed to read input file: %s: a line longer than %zu bytes\n", path,
                   LINE_MAX_BYTES);
    case CENSUS_READ_ERROR:
        tovu_fatal(-1, "Failed to read input file: %s: %s\n", path, std::strerror(errno));
    }
    std::rewind(file);
    const size_t lines = static_cast<size_t>(census.lines);

    sample* samples = new (std::nothrow) sample[lines];
    if (samples == nullptr)
        tovu_fatal(-1, "Failed to read input file: %s: no memory for %zu samples\n", path,
                   lines);
    *out = samples;

    size_t length = 0;

    // The first row (index 0 of a daemon run) carries the state the daemon
    // started from, not a measurement of its own: it is dropped unread.
    if (fgetln(file, &length) == nullptr)
        check_read_to_end(path, file);

    // Declared outside the loop on purpose: sscanf stops at the first field
    // that does not match, and the fields it did not reach keep the value of
    // the line before. The first line read has no line before, so zero.
    log_row row = {0, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0};

    // Never more samples than the count pass saw room for, even if the file
    // grew in between; the loop still drains the file to release the buffer.
    const int capacity = lines > 0 ? static_cast<int>(lines - 1) : 0;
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
    check_read_to_end(path, file);

    std::fclose(file);
    return n;
}
