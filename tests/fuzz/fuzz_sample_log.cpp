// The sample log reader over arbitrary file contents. The file is cut into
// lines here independently (at line feeds, kept, and at NUL runs, dropped);
// the first line is dropped; a line is a sample exactly when it is a whole
// row, every other line is counted as skipped; a file of lines without one
// whole row is refused. A whole row must also be what the formatted scan
// reads to its line end with the same values (the row holds no blank, so
// the two conversions agree). The array must be released cleanly by its
// owner and the line buffer must be released.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/linereader.h"
#include "logs/sample_log.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The lines of the reader's rule; `ended` false for one cut by a NUL run or
// the end of the data.
std::vector<std::string> cut_lines(const uint8_t* data, size_t size)
{
    std::vector<std::string> lines;
    std::string current;
    size_t i = 0;
    while (i < size) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0') {
            lines.push_back(current);  // ended by the run: never whole
            current.clear();
            while (i < size && data[i] == 0)
                ++i;
            continue;
        }
        current += c;
        ++i;
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        }
    }
    if (!current.empty())
        lines.push_back(current);
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> lines = cut_lines(data, size);
    memory_file file(data, size);

    log_read got;
    const log_read_status status = read_whole_rows(file.path, &got);
    FUZZ_CHECK(__fgetln_int_buf == nullptr && __fgetln_int_len == 0);

    std::vector<log_row> whole;
    bool any_whole = false;
    unsigned long long skipped = 0;
    for (size_t n = 0; n < lines.size(); ++n) {
        log_row row;
        const std::string& line = lines[n];
        const bool is_whole = scan_whole_log_row(line.data(), line.size(), &row);
        if (is_whole) {
            // The formatted scan reads the same ten values up to the line end.
            log_row scanned;
            int used = -1;
            const int fields =
                std::sscanf(line.c_str(), TOVU_LOG_ROW_FIELDS "%n", &scanned.index,
                            &scanned.timestamp, &scanned.bulk, &scanned.bulk_percent,
                            &scanned.net_current, &scanned.charge_current,
                            &scanned.discharge_current, &scanned.voltage,
                            &scanned.voltage_percent, &scanned.asleep, &used);
            FUZZ_CHECK(fields == TOVU_LOG_ROW_FIELD_COUNT);
            FUZZ_CHECK(line.compare(static_cast<size_t>(used), std::string::npos, "\n") == 0 ||
                       line.compare(static_cast<size_t>(used), std::string::npos, "\r\n") == 0);
            FUZZ_CHECK(scanned.index == row.index && scanned.timestamp == row.timestamp &&
                       scanned.asleep == row.asleep);
            FUZZ_CHECK(same_bits(scanned.voltage, row.voltage));
            FUZZ_CHECK(same_bits(scanned.charge_current, row.charge_current));
            FUZZ_CHECK(same_bits(scanned.discharge_current, row.discharge_current));
            FUZZ_CHECK(line.find_first_of(" \t\v\f") == std::string::npos);
            FUZZ_CHECK(line.back() == '\n');
        }
        any_whole = any_whole || is_whole;
        if (!is_whole)
            ++skipped;
        else if (n > 0)
            whole.push_back(row);
    }

    if (!lines.empty() && !any_whole) {
        FUZZ_CHECK(status == LOG_READ_NO_WHOLE_ROW);
        FUZZ_CHECK(got.samples == nullptr);
        return 0;
    }
    FUZZ_CHECK(status == LOG_READ_OK);
    FUZZ_CHECK(got.samples != nullptr);
    FUZZ_CHECK(got.count >= 0 && static_cast<size_t>(got.count) == whole.size());
    FUZZ_CHECK(got.skipped == skipped);
    for (size_t n = 0; n < whole.size(); ++n) {
        const sample& s = got.samples[n];
        FUZZ_CHECK(same_bits(s.voltage(), whole[n].voltage));
        FUZZ_CHECK(same_bits(s.charge_current(), whole[n].charge_current));
        FUZZ_CHECK(same_bits(s.discharge_current(), whole[n].discharge_current));
        FUZZ_CHECK(s.timestamp() == whole[n].timestamp);
        FUZZ_CHECK(s.asleep() == whole[n].asleep);
    }
    delete[] got.samples;
    return 0;
}
