// The sample log reader.
//
// Two passes over the file: the first only counts lines so that the sample
// array is allocated once, at a size no file can overrun (every whole row
// ends with a line feed of its own), and nothing is allocated per row. Both
// passes read to the end, so the shared line buffer is always released when
// the reader returns.
//
// Only whole rows become samples. A power cut leaves a torn last row, and
// ext4 or f2fs may leave blocks of NUL bytes where rows were not yet
// written; a row of the wrong shape read field by field becomes a sample
// with a wrong voltage or a timestamp of 0, which a fit turns into a wrong
// model without a word.
//
// Rows are parsed by hand: sscanf interpreted its format for every row and
// went through the stream machinery for every field, half of a replay's
// time. Reals in the plain decimal syntax the daemon writes go to
// std::from_chars, which rounds correctly as strtod does and so gives the
// same double; any other syntax (a leading '+', hexadecimal, inf, nan with
// or without a payload) and any result out of from_chars' range (overflow,
// underflow, where strtod still gives a value) go to strtod itself, on a
// terminated copy of the field.
#include "logs/sample_log.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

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

namespace {

// A field copied for strtod up to this size lives on the stack.
constexpr size_t SHORT_FIELD_BYTES = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, then at least one digit, all of [begin, end), in int range.
bool parse_int_field(const char* begin, const char* end, int* out)
{
    bool negative = false;
    if (*begin == '-' || *begin == '+') {
        negative = *begin == '-';
        ++begin;
    }
    if (begin == end)
        return false;
    // The magnitude may reach INT_MAX + 1 (for INT_MIN); past that, stop.
    const int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
    int64_t magnitude = 0;
    for (const char* p = begin; p < end; ++p) {
        if (!is_digit(*p))
            return false;
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit)
            return false;
    }
    *out = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

// Digits only, fitting unsigned long long.
bool parse_ull_field(const char* begin, const char* end, unsigned long long* out)
{
    if (begin == end)
        return false;
    unsigned long long value = 0;
    for (const char* p = begin; p < end; ++p) {
        if (!is_digit(*p))
            return false;
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (value > (ULLONG_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// strtod on [begin, end), which must be converted to its end.
bool strtod_field(const char* begin, const char* end, double* out)
{
    const size_t n = static_cast<size_t>(end - begin);
    char short_copy[SHORT_FIELD_BYTES];
    std::string long_copy;
    char* text = short_copy;
    if (n < sizeof short_copy) {
        std::memcpy(short_copy, begin, n);
        short_copy[n] = '\0';
    } else {
        long_copy.assign(begin, n);
        text = &long_copy[0];
    }
    char* stop = nullptr;
    const int saved_errno = errno;
    const double value = std::strtod(text, &stop);
    errno = saved_errno;  // ERANGE results are values like any other here
    if (stop != text + n)
        return false;
    *out = value;
    return true;
}

// Plain decimal syntax: a first character that from_chars takes as strtod
// does, then only digits, points, exponent letters and signs.
bool plain_decimal(const char* begin, const char* end)
{
    if (*begin != '-' && *begin != '.' && !is_digit(*begin))
        return false;
    for (const char* p = begin + 1; p < end; ++p) {
        const char c = *p;
        if (!is_digit(c) && c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+')
            return false;
    }
    return true;
}

bool parse_real_field(const char* begin, const char* end, double* out)
{
    // strtod would skip leading blanks; a field may not have any. The fast
    // path never meets one, the strtod path is guarded here.
    if (plain_decimal(begin, end)) {
        double value;
        const std::from_chars_result r = std::from_chars(begin, end, value);
        if (r.ec == std::errc() && r.ptr == end) {
            *out = value;
            return true;
        }
        // Out of range, or not complete: strtod has the last word.
        return strtod_field(begin, end, out);
    }
    const unsigned char first = static_cast<unsigned char>(*begin);
    if (first == ' ' || (first >= '\t' && first <= '\r'))
        return false;
    return strtod_field(begin, end, out);
}

}  // namespace

bool scan_whole_log_row(const char* line, size_t length, log_row* row)
{
    if (length == 0 || line[length - 1] != '\n')
        return false;  // torn: the row was cut before its line feed
    size_t text = length - 1;
    if (text > 0 && line[text - 1] == '\r')
        --text;
    if (std::memchr(line, '\0', length) != nullptr)
        return false;

    // The ten fields' bounds; an eleventh comma, or fewer than nine, fails.
    const char* begin[TOVU_LOG_ROW_FIELD_COUNT];
    const char* end[TOVU_LOG_ROW_FIELD_COUNT];
    const char* p = line;
    const char* const stop = line + text;
    for (int f = 0; f < TOVU_LOG_ROW_FIELD_COUNT; ++f) {
        const void* comma = std::memchr(p, ',', static_cast<size_t>(stop - p));
        const char* field_end = comma != nullptr ? static_cast<const char*>(comma) : stop;
        if (field_end == p)
            return false;  // an empty field
        if ((f + 1 < TOVU_LOG_ROW_FIELD_COUNT) != (comma != nullptr))
            return false;  // too few fields, or more than ten
        begin[f] = p;
        end[f] = field_end;
        p = field_end + 1;
    }

    // Filled into a copy: a row that fails late leaves *row as it was.
    log_row r;
    double* reals[] = {&r.bulk, &r.bulk_percent, &r.net_current, &r.charge_current,
                       &r.discharge_current, &r.voltage, &r.voltage_percent};
    if (!parse_int_field(begin[0], end[0], &r.index) ||
        !parse_ull_field(begin[1], end[1], &r.timestamp) ||
        !parse_int_field(begin[9], end[9], &r.asleep))
        return false;
    for (int f = 2; f < 9; ++f) {
        if (!parse_real_field(begin[f], end[f], reals[f - 2]))
            return false;
    }
    *row = r;
    return true;
}

log_read_status log_cursor_open(const char* path, log_cursor* c)
{
    *c = log_cursor{nullptr, nullptr, nullptr, true, false, 0, 0};
    FILE* file = open_text_file(path);
    if (file == nullptr)
        return LOG_READ_CANNOT_OPEN;

    // Samples are counted and indexed with int everywhere, so the file may
    // hold at most INT_MAX of them after the dropped first line. Both limits
    // end the run with a message: a silent end would fit or replay a part of
    // the log as if it were all of it. Found before any row is read, so that
    // a replay prints nothing of a log it cannot read whole.
    line_census census;
    log_read_status status = LOG_READ_OK;
    switch (count_lines(file, uint64_t{INT_MAX} + 1, LINE_MAX_BYTES, &census)) {
    case CENSUS_OK:
        break;
    case CENSUS_TOO_MANY_LINES:
        status = LOG_READ_TOO_MANY;
        break;
    case CENSUS_LINE_TOO_LONG:
        status = LOG_READ_LINE_TOO_LONG;
        break;
    case CENSUS_READ_ERROR:
        status = LOG_READ_ERROR;
        break;
    }
    c->lines = census.lines;
    if (status != LOG_READ_OK) {
        const int error = errno;
        std::fclose(file);
        errno = error;
        return status;
    }
    std::rewind(file);
    c->file = file;
    return LOG_READ_OK;
}

bool log_cursor_next(log_cursor* c, sample* out)
{
    for (;;) {
        if (c->at >= c->stop) {
            size_t length = 0;
            const char* text = c->file != nullptr ? fgetln(c->file, &length) : nullptr;
            if (text == nullptr) {
                c->at = c->stop = nullptr;
                return false;
            }
            c->at = text;
            c->stop = text + length;
        }
        // One line of the reader may hold NUL runs: each ends a line there.
        const char* p = c->at;
        const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(c->stop - p)));
        const char* line_end = nul != nullptr ? nul : c->stop;
        log_row row;
        const bool whole =
            nul == nullptr && scan_whole_log_row(p, static_cast<size_t>(line_end - p), &row);
        c->any_whole = c->any_whole || whole;
        if (!whole)
            ++c->skipped;
        // The first row (index 0 of a daemon run) carries the state the
        // daemon started from, not a measurement of its own: dropped.
        const bool sample_row = whole && !c->first;
        c->first = false;
        p = line_end;
        while (p < c->stop && *p == '\0')
            ++p;
        c->at = p;
        if (sample_row) {
            *out = sample(row.voltage, row.charge_current, row.discharge_current,
                          static_cast<uint64_t>(row.timestamp), row.asleep);
            return true;
        }
    }
}

log_read_status log_cursor_close(log_cursor* c)
{
    if (c->file == nullptr)
        return LOG_READ_OK;  // never opened, or closed already
    // To the end: the counts cover the whole file, and the line buffer is
    // released.
    sample rest;
    while (log_cursor_next(c, &rest)) {
    }
    // The count pass saw every line fit; a line that cannot be stored now
    // (memory, or the file changed since) must not pass for the end of the file.
    log_read_status status = LOG_READ_OK;
    int error = 0;
    if (!std::feof(c->file)) {
        status = LOG_READ_ERROR;
        error = std::ferror(c->file) ? errno : 0;
    }
    std::fclose(c->file);
    c->file = nullptr;
    errno = error;
    // An empty file is a log without samples (what a start that failed
    // before its first row leaves), not a damaged one.
    if (status == LOG_READ_OK && c->lines > 0 && !c->any_whole)
        status = LOG_READ_NO_WHOLE_ROW;
    return status;
}

int log_cursor_capacity(const log_cursor* c)
{
    // Whole rows after the first line: one fewer than the line feeds, or as
    // many when the first line was cut by a NUL run; an int either way.
    return c->lines > uint64_t{INT_MAX} ? INT_MAX : static_cast<int>(c->lines);
}

log_read_status read_whole_rows(const char* path, log_read* out)
{
    *out = log_read{nullptr, 0, 0, 0};
    log_cursor c;
    log_read_status status = log_cursor_open(path, &c);
    out->lines = c.lines;
    if (status == LOG_READ_CANNOT_OPEN)
        return status;
    // Every whole row ends with a line feed of its own, so the lines counted
    // are room enough, whatever the NUL runs cut further.
    const size_t lines = static_cast<size_t>(c.lines);
    sample* samples = nullptr;
    if (status == LOG_READ_OK) {
        samples = new (std::nothrow) sample[lines > 0 ? lines : 1];
        if (samples == nullptr)
            status = LOG_READ_NO_MEMORY;
    }
    if (status != LOG_READ_OK) {
        // Not read: the count pass failed (and closed the file), or there is
        // no room for the samples.
        if (c.file != nullptr)
            std::fclose(c.file);
        return status;
    }

    const int capacity = log_cursor_capacity(&c);
    int n = 0;
    sample s;
    // Never more samples than the count pass saw room for, even if the file
    // grew in between; closing reads the rest.
    while (n < capacity && log_cursor_next(&c, &s))
        samples[n++] = s;
    status = log_cursor_close(&c);
    if (status != LOG_READ_OK) {
        delete[] samples;
        return status;
    }
    out->samples = samples;
    out->count = n;
    out->skipped = c.skipped;
    return LOG_READ_OK;
}

void log_read_fatal(const char* path, log_read_status status, unsigned long long lines)
{
    switch (status) {
    case LOG_READ_OK:
        return;
    case LOG_READ_CANNOT_OPEN:
        tovu_fatal(-1, "Failed to open input file: %s\n", path);
    case LOG_READ_TOO_MANY:
        tovu_fatal(-1, "Failed to read input file: %s: more than %d samples\n", path, INT_MAX);
    case LOG_READ_LINE_TOO_LONG:
        tovu_fatal(-1, "Failed to read input file: %s: a line longer than %zu bytes\n", path,
                   LINE_MAX_BYTES);
    case LOG_READ_ERROR:
        tovu_fatal(-1, "Failed to read input file: %s: %s\n", path,
                   errno != 0 ? std::strerror(errno) : "a line could not be stored");
    case LOG_READ_NO_MEMORY:
        tovu_fatal(-1, "Failed to read input file: %s: no memory for %llu samples\n", path,
                   lines);
    case LOG_READ_NO_WHOLE_ROW:
        tovu_fatal(-1, "Failed to read input file: %s: no whole row\n", path);
    }
}

void report_skipped_lines(const char* path, unsigned long long skipped, FILE* report)
{
    if (skipped > 0) {
        std::fprintf(report, "Skipped lines (not whole rows) in %s: %llu\n", path, skipped);
        std::fflush(report);
    }
}

int read_sample_log(const char* path, sample** out, FILE* report)
{
    log_read got;
    const log_read_status status = read_whole_rows(path, &got);
    log_read_fatal(path, status, got.lines);
    report_skipped_lines(path, got.skipped, report);
    *out = got.samples;
    return got.count;
}
