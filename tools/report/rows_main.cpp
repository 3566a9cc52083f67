// tovu-rows: the shell tools' one reader of tovu's text files (tovu-plot and
// tools/main-job.sh call it rather than splitting the files themselves).
//
//   tovu-rows [-t LOG] FILE
//
// FILE is a sample log (10 fields), a "tovu -l" stream (6), a "tovu -ln"
// stream (4) or a truth file (its header first); lines that are not rows
// (tovu's messages in a captured stream) are skipped. Prints, separated by
// single spaces:
//   # KIND FIELDS CLOCK   first: KIND is log, cb, lin, truth or none (no row,
//                         or a row of another width); FIELDS the field count
//                         of the first row; CLOCK 1 when the rows' times are
//                         dates (see EARLIEST_CLOCK_MS), else 0.
//   TIME ROW F1 ... Fn    one line per row: its time in seconds, with three
//                         decimals (its own timestamp, or for a stream with -t
//                         that of the replayed LOG's row ROW; NaN when not
//                         known); ROW the log row it describes (a -ln line n
//                         describes row n - 1); then its fields as written,
//                         NaN for one that is not a finite number.
//   # missing N           last: stream lines beyond the end of LOG, left out.
// Exit status 0; 1 with a message on bad use or an unreadable file.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/fatal.h"
#include "logs/sample_log.h"
#include "tools/report/accuracy.h"

namespace {

// Row widths of tovu's two replay streams (logs/replay.h).
constexpr size_t CB_STREAM_FIELDS = 6;
constexpr size_t LIN_STREAM_FIELDS = 4;

enum class file_kind { none, log, cb, lin, truth };

const char* kind_name(file_kind kind)
{
    static const char* const names[] = {"none", "log", "cb", "lin", "truth"};
    return names[static_cast<int>(kind)];
}

struct text_row {
    std::string line;
    std::vector<std::string> fields;
};

[[noreturn]] void usage()
{
    tovu_fatal(1, "usage: tovu-rows [-t LOG] FILE\n");
}

std::vector<std::string> split_fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = line.find(',', start);
        fields.push_back(line.substr(start, comma - start));
        if (comma == std::string::npos)
            return fields;
        start = comma + 1;
    }
}

// A field as written when it is a finite decimal number, else NaN: gnuplot
// and awk must not meet "inf", "-nan" or a broken field.
std::string plain_number(const std::string& field)
{
    if (field.empty() || field.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return "NaN";
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(field.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value))
        return "NaN";
    return field;
}

std::string seconds(uint64_t ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned long long>(ms % 1000));
    return buf;
}

// The rows of the file, tovu's messages left out, and its kind: a truth file
// by its header, the others by the width of their first row.
file_kind read_rows(const char* path, std::vector<text_row>& rows)
{
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        tovu_fatal(1, "tovu-rows: cannot open %s\n", path);
    bool header = false;
    std::string line;
    while (read_text_line(f, line)) {
        if (rows.empty() && !header && is_truth_header(line))
            header = true;
        else if (is_row_line(line))
            rows.push_back({line, split_fields(line)});
    }
    std::fclose(f);
    if (header)
        return file_kind::truth;
    const size_t width = rows.empty() ? 0 : rows.front().fields.size();
    if (width == static_cast<size_t>(TOVU_LOG_ROW_FIELD_COUNT))
        return file_kind::log;
    if (width == CB_STREAM_FIELDS)
        return file_kind::cb;
    if (width == LIN_STREAM_FIELDS)
        return file_kind::lin;
    return file_kind::none;
}

// The row's own timestamp (a log's or a truth file's); false when it has none.
bool own_timestamp(file_kind kind, const text_row& r, uint64_t& ms)
{
    if (kind == file_kind::log) {
        log_row lr{};
        if (scan_log_row(r.line.c_str(), &lr) < 2)
            return false;
        ms = lr.timestamp;
        return true;
    }
    unsigned long long ts = 0;
    if (kind != file_kind::truth || std::sscanf(r.fields[0].c_str(), "%llu", &ts) != 1)
        return false;
    ms = ts;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* replayed_log = nullptr;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-t") == 0) {
            if (i + 1 >= argc)
                usage();
            replayed_log = argv[++i];
        } else if ((argv[i][0] == '-' && argv[i][1] != '\0') || path != nullptr) {
            usage();
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr)
        usage();

    std::string error;
    std::vector<uint64_t> log_stamps;
    if (replayed_log != nullptr && !read_log_timestamps(replayed_log, log_stamps, error))
        tovu_fatal(1, "tovu-rows: %s\n", error.c_str());
    std::vector<text_row> rows;
    const file_kind kind = read_rows(path, rows);
    const bool stream = kind == file_kind::cb || kind == file_kind::lin;

    std::vector<std::string> out;
    long missing = 0;
    bool clock = false;  // decided by the first row printed
    for (size_t place = 0; place < rows.size(); ++place) {
        // The log row the line describes: its place, or a stream's index
        // (a -ln line n describes row n - 1).
        long row = static_cast<long>(place);
        uint64_t ms = 0;
        bool timed = own_timestamp(kind, rows[place], ms);
        if (stream) {
            row = std::strtol(rows[place].fields[0].c_str(), nullptr, 10);
            if (kind == file_kind::lin)
                row -= 1;
            if (replayed_log != nullptr) {
                if (row < 0 || static_cast<size_t>(row) >= log_stamps.size()) {
                    ++missing;
                    continue;
                }
                timed = true;
                ms = log_stamps[static_cast<size_t>(row)];
            }
        }
        if (out.empty())
            clock = timed && ms >= EARLIEST_CLOCK_MS;
        std::string text = (timed ? seconds(ms) : "NaN") + " " + std::to_string(row);
        for (const std::string& field : rows[place].fields)
            text += " " + plain_number(field);
        out.push_back(text);
    }

    std::printf("# %s %zu %d\n", kind_name(kind), rows.empty() ? 0 : rows.front().fields.size(),
                clock ? 1 : 0);
    for (const std::string& text : out)
        std::printf("%s\n", text.c_str());
    std::printf("# missing %ld\n", missing);
    return 0;
}
