/*
 * Reads a true state-of-charge series and a series of estimates, matches them row by row, and
 * turns the pairs into error figures and a two-panel gnuplot picture. Data passes from read_truth
 * and read_estimates into pair_rows, whose output feeds compute_error_stats, lowest_fraction_limit
 * and plot_accuracy. The estimate_source that read_estimates detects must reach pair_rows with the
 * rows, because it selects matching by position or by timestamp. The readers and matching steps
 * return false with a message in error, and by then their output may be partly filled.
 */
#include "tools/report/accuracy.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "logs/sample_log.h"

// Joins 511-character pieces until one ends in a newline, so line length is not limited by the
// buffer. A blank line returns true with an empty string, and a last line without a newline is
// still delivered.
bool read_text_line(std::FILE* f, std::string& line)
{
    line.clear();
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        line += buf;
        if (!line.empty() && line.back() == '\n')
            break;
    }
    // Tested before the line ending is stripped: a blank line still holds its newline here, so
    // only a read that got nothing ends the caller's loop.
    if (line.empty())
        return false;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return true;
}

namespace {

// The format must take a string and then a long, in that order. A message longer than 599
// characters is cut.
std::string format_error(const char* fmt, const std::string& path, long line_no)
{
    char buf[600];
    std::snprintf(buf, sizeof buf, fmt, path.c_str(), line_no);
    return buf;
}

}  // namespace

// A leading minus is let through so that a negative index counts as a row and not as a message to
// skip. The cast matters because isdigit is undefined for negative char values.
bool is_row_line(const std::string& line)
{
    return !line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-');
}

bool is_truth_header(const std::string& line)
{
    // The simulator names the first column "timestamp", the phone recordings
    // "timestamp_ms"; the second column is the state of charge either way,
    // whatever its name.
    const size_t comma = line.find(',');
    if (comma == std::string::npos || comma + 1 >= line.size())
        return false;
    const std::string first = line.substr(0, comma);
    return first == "timestamp" || first == "timestamp_ms";
}

// Keeps the rows in file order, which pair_rows relies on when it uses a stream index as a
// position in this vector. Blank lines take no position, and columns after the second are ignored.
bool read_truth(const std::string& path, std::vector<truth_row>& out, std::string& error)
{
    out.clear();
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        error = "cannot open truth file " + path;
        return false;
    }
    std::string line;
    long line_no = 0;
    bool ok = true;
    while (read_text_line(f, line)) {
        ++line_no;
        if (line_no == 1) {
            if (!is_truth_header(line)) {
                error = format_error("%s:%ld: not a truth file (no timestamp,soc_percent header)",
                                     path, line_no);
                ok = false;
                break;
            }
            continue;
        }
        if (line.empty())
            continue;
        unsigned long long ts = 0;
        double soc = 0.0;
        if (std::sscanf(line.c_str(), "%llu,%lf", &ts, &soc) != 2) {
            error = format_error("%s:%ld: not a truth row", path, line_no);
            ok = false;
            break;
        }
        out.push_back({static_cast<uint64_t>(ts), soc});
    }
    std::fclose(f);
    // Only a file without a single line ends here; a header with no rows below it succeeds and
    // leaves out empty.
    if (ok && line_no == 0) {
        error = path + ": empty truth file";
        ok = false;
    }
    return ok;
}

// The first row line fixes the format for the whole file by its field count, and a later row with
// another count is an error. Rows of a cb_stream carry no time, so their timestamp_ms stays 0
// until take_log_timestamps fills it.
bool read_estimates(const std::string& path, std::vector<estimate_row>& out,
                    estimate_source& source, std::string& error)
{
    out.clear();
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        error = "cannot open estimates " + path;
        return false;
    }
    std::string line;
    long line_no = 0;
    bool known = false;
    bool ok = true;
    while (read_text_line(f, line)) {
        ++line_no;
        // tovu writes its messages (a missing configuration file, say) to
        // the same stream as its rows; rows always begin with their index.
        if (!is_row_line(line))
            continue;
        const long fields = 1 + std::count(line.begin(), line.end(), ',');
        if (!known) {
            if (fields == 6) {
                source = estimate_source::cb_stream;
            } else if (fields == TOVU_LOG_ROW_FIELD_COUNT) {
                source = estimate_source::sample_log;
            } else {
                error = format_error("%s:%ld: neither a tovu -l stream (6 fields) nor a sample "
                                     "log (10 fields)", path, line_no);
                ok = false;
                break;
            }
            known = true;
        }
        estimate_row r{0, 0, 0.0};
        bool parsed;
        if (source == estimate_source::cb_stream) {
            double bulk, current, voltage, voltage_percent;
            // The field count is checked again because sscanf stops after the sixth number and
            // would accept a longer row.
            parsed = fields == 6 &&
                     std::sscanf(line.c_str(), "%ld,%lf,%lf,%lf,%lf,%lf", &r.row, &bulk,
                                 &r.percent, &current, &voltage, &voltage_percent) == 6;
        } else {
            // The four leading fields: index, timestamp, estimate, its percent.
            log_row lr{};
            parsed = fields == TOVU_LOG_ROW_FIELD_COUNT && scan_log_row(line.c_str(), &lr) >= 4;
            r.row = lr.index;
            r.timestamp_ms = lr.timestamp;
            r.percent = lr.bulk_percent;
        }
        if (!parsed) {
            error = format_error("%s:%ld: malformed row", path, line_no);
            ok = false;
            break;
        }
        out.push_back(r);
    }
    std::fclose(f);
    // Reached with no rows when the file is empty or holds nothing but messages.
    if (ok && out.empty()) {
        error = path + ": no estimates";
        ok = false;
    }
    return ok;
}

// No line is skipped, unlike in read_estimates: out[k] has to be the timestamp of line k + 1 for
// take_log_timestamps to look it up by row.
bool read_log_timestamps(const std::string& log_path, std::vector<uint64_t>& out,
                         std::string& error)
{
    out.clear();
    std::FILE* f = std::fopen(log_path.c_str(), "r");
    if (f == nullptr) {
        error = "cannot open log " + log_path;
        return false;
    }
    std::string line;
    while (read_text_line(f, line)) {
        // Index and timestamp are enough: the rest of the row is not needed.
        log_row lr{};
        if (scan_log_row(line.c_str(), &lr) < 2) {
            error = format_error("%s:%ld: not a sample log row", log_path,
                                 static_cast<long>(out.size()) + 1);
            std::fclose(f);
            return false;
        }
        out.push_back(lr.timestamp);
    }
    std::fclose(f);
    return true;
}

// Gives each row the timestamp found at its index in the log, so row 2 takes that of the third
// line. On failure the rows before the offending one have already been changed.
bool take_log_timestamps(const std::string& log_path, std::vector<estimate_row>& rows,
                         std::string& error)
{
    // Row k of the log is its line k + 1, whatever its index field says.
    std::vector<uint64_t> stamps;
    if (!read_log_timestamps(log_path, stamps, error))
        return false;
    for (estimate_row& r : rows) {
        if (r.row < 0 || static_cast<size_t>(r.row) >= stamps.size()) {
            char buf[600];
            std::snprintf(buf, sizeof buf, "stream line %ld is beyond the end of %s (%zu rows)",
                          r.row, log_path.c_str(), stamps.size());
            error = buf;
            return false;
        }
        r.timestamp_ms = stamps[static_cast<size_t>(r.row)];
    }
    return true;
}

// Stream rows are matched by position, log rows by exact timestamp with no tolerance. The first
// estimate without a partner fails the whole call.
bool pair_rows(const std::vector<estimate_row>& estimates, estimate_source source,
               const std::vector<truth_row>& truth, std::vector<paired_row>& out,
               std::string& error)
{
    out.clear();
    out.reserve(estimates.size());
    std::unordered_map<uint64_t, size_t> by_time;
    if (source == estimate_source::sample_log) {
        by_time.reserve(truth.size());
        // emplace keeps the existing entry, so when a timestamp occurs twice in the truth the
        // first row wins.
        for (size_t i = 0; i < truth.size(); ++i)
            by_time.emplace(truth[i].timestamp_ms, i);
    }
    char buf[200];
    for (const estimate_row& e : estimates) {
        size_t t;
        if (source == estimate_source::cb_stream) {
            if (e.row < 0 || static_cast<size_t>(e.row) >= truth.size()) {
                std::snprintf(buf, sizeof buf,
                              "stream line %ld has no truth row (the truth file has %zu)", e.row,
                              truth.size());
                error = buf;
                return false;
            }
            t = static_cast<size_t>(e.row);
        } else {
            auto it = by_time.find(e.timestamp_ms);
            if (it == by_time.end()) {
                std::snprintf(buf, sizeof buf, "log row %ld: no truth for timestamp %" PRIu64,
                              e.row, e.timestamp_ms);
                error = buf;
                return false;
            }
            t = it->second;
        }
        // The time comes from the truth row; for a cb_stream the estimate's own timestamp is not
        // consulted.
        out.push_back({e.row, truth[t].timestamp_ms, truth[t].soc_percent, e.percent});
    }
    return true;
}

// Covers the rows whose truth is at or below truth_limit. Errors of +3 and -1 give a mean of 1, an
// rms of sqrt(10 / 2) = 2.24 and a max_abs of 3.
error_stats compute_error_stats(const std::vector<paired_row>& rows, double truth_limit)
{
    error_stats s{0, 0, 0.0, 0.0, 0.0, paired_row{0, 0, 0.0, 0.0}};
    double sum = 0.0;
    double sum_sq = 0.0;
    for (const paired_row& r : rows) {
        // Written as a negation so that a NaN truth, for which every comparison is false, is left
        // out too.
        if (!(r.truth <= truth_limit))
            continue;
        // A non-finite estimate would make every figure NaN; it is counted
        // and reported on its own instead.
        if (!std::isfinite(r.estimate)) {
            ++s.non_finite;
            continue;
        }
        const double e = r.estimate - r.truth;
        sum += e;
        sum_sq += e * e;
        // The first counted row is taken even if its error is 0, so worst is a real row whenever
        // count is above 0. On a tie the earlier row stays.
        if (s.count == 0 || std::fabs(e) > s.max_abs) {
            s.max_abs = std::fabs(e);
            s.worst = r;
        }
        ++s.count;
    }
    if (s.count > 0) {
        s.mean = sum / static_cast<double>(s.count);
        s.rms = std::sqrt(sum_sq / static_cast<double>(s.count));
    }
    return s;
}

// Returns the k-th smallest truth, k being the given fraction of the rows rounded down but at
// least 1: 10 rows and 0.25 give the second smallest. The fraction must lie between 0 and 1, since
// a larger one puts k past the end. No rows give NaN.
double lowest_fraction_limit(const std::vector<paired_row>& rows, double fraction)
{
    if (rows.empty())
        return std::nan("");
    std::vector<double> t;
    t.reserve(rows.size());
    for (const paired_row& r : rows)
        t.push_back(r.truth);
    size_t k = static_cast<size_t>(static_cast<double>(t.size()) * fraction);
    if (k == 0)
        k = 1;
    // Only element k - 1 needs its sorted place, so a full sort is avoided. It reorders the copy
    // t, leaving rows as they were.
    std::nth_element(t.begin(), t.begin() + static_cast<long>(k - 1), t.end());
    return t[k - 1];
}

bool plot_accuracy(const std::vector<paired_row>& rows, const std::string& png_path,
                   const std::string& title)
{
    if (rows.empty())
        return false;
    std::FILE* gp = popen("gnuplot", "w");
    if (gp == nullptr)
        return false;
    // The first timestamp decides for the whole plot between a calendar axis and hours elapsed.
    const bool clock = rows.front().timestamp_ms >= EARLIEST_CLOCK_MS;
    const double t0 = static_cast<double>(rows.front().timestamp_ms) / 1000.0;

    // A named data block lets the three data curves in both panels read the same rows, sent once.
    std::fprintf(gp, "$d << EOD\n");
    for (const paired_row& r : rows) {
        const double t = static_cast<double>(r.timestamp_ms) / 1000.0;
        // Calendar times stay in seconds, as the '%s' time format below expects; otherwise a row
        // 7200000 ms after the first lands at x = 2.
        const double x = clock ? t : (t - t0) / 3600.0;
        if (std::isfinite(r.estimate))
            std::fprintf(gp, "%.3f %.6f %.6f %.6f\n", x, r.truth, r.estimate,
                         r.estimate - r.truth);
        else
            std::fprintf(gp, "%.3f %.6f NaN NaN\n", x, r.truth);
    }
    std::fprintf(gp, "EOD\n");
    std::fprintf(gp,
                 "set terminal pngcairo size 1280,720 font 'sans,11'\n"
                 "set output '%s'\n"
                 "set datafile missing 'NaN'\n"
                 "set grid\n"
                 "set autoscale xfix\n"
                 "set key outside right top vertical box opaque\n"
                 "set lmargin at screen 0.075\n"
                 "set rmargin at screen 0.80\n",
                 png_path.c_str());
    if (clock) {
        const time_t start = static_cast<time_t>(rows.front().timestamp_ms / 1000);
        struct tm tm_utc;
        gmtime_r(&start, &tm_utc);
        char day[32];
        std::strftime(day, sizeof day, "%Y-%m-%d %H:%M", &tm_utc);
        // Beyond two days the hour alone repeats: show the date as well.
        const bool long_span =
            rows.back().timestamp_ms - rows.front().timestamp_ms > 172800000ULL;
        // The doubled percent sign reaches gnuplot as %s. The axis format is passed as an
        // argument, so its own percent signs survive, and its \n becomes a line break inside
        // gnuplot's double quotes.
        std::fprintf(gp,
                     "set xdata time\n"
                     "set timefmt '%%s'\n"
                     "set format x \"%s\"\n"
                     "set xlabel 'time (UTC), from %s'\n",
                     long_span ? "%d %b\\n%H:%M" : "%H:%M", day);
    } else {
        std::fprintf(gp, "set xlabel 'elapsed time (h) from the first timestamp, read as ms'\n");
    }
    // The upper panel has a fixed range with a small margin around 0 to 100; y must return to
    // autoscale before the lower plot, or the errors would be drawn on that range.
    std::fprintf(gp,
                 "set multiplot layout 2,1\n"
                 "set title \"%s: true and estimated state of charge\"\n"
                 "set ylabel 'state of charge (%%)'\n"
                 "set yrange [-2:102]\n"
                 "plot $d using 1:2 with lines lw 2 lc rgb '#2ca02c' title 'true charge', \\\n"
                 "     $d using 1:3 with lines lw 1.5 lc rgb '#d62728' title 'estimate'\n"
                 "set title 'estimate - truth'\n"
                 "set ylabel 'error (percentage points)'\n"
                 "set autoscale y\n"
                 "plot $d using 1:4 with lines lw 1.5 lc rgb '#1f77b4' title 'error', \\\n"
                 "     0 with lines lw 1 lc rgb '#000000' dt 2 notitle\n"
                 "unset multiplot\n",
                 title.c_str());
    // pclose waits for gnuplot to finish. A missing gnuplot also shows up here, because popen
    // itself only starts a shell.
    return pclose(gp) == 0;
}
