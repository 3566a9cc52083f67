// Accuracy of tovu's charge estimate against a simulator's truth file.
//
// Estimates come from a "tovu -l" stream (six fields, line n belongs to log
// row n) or from a sample log (ten fields, matched to the truth by its
// timestamp). Truth files hold a header whose first two fields name the
// timestamp (ms) and the state of charge (%): a simulator's
// "timestamp,soc_percent,..." or a phone recording's
// "timestamp_ms,reference_soc_percent,...", then one line per log row.
// Errors are estimate minus truth, in percentage points. Sample log rows are
// read through logs/sample_log.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// 2001-01-01 00:00 UTC in ms. A smaller timestamp cannot be a date (a
// recording that counts from its own start): shown as elapsed time instead.
constexpr uint64_t EARLIEST_CLOCK_MS = 978307200000ULL;

// The next whole line of `f`, of any length, without its line end (LF or
// CR LF); false at the end of the file.
bool read_text_line(std::FILE* f, std::string& line);

// A row of a log, stream or truth file begins with its index or timestamp;
// anything else (tovu's messages in a captured stream, a header) is not one.
bool is_row_line(const std::string& line);

// The header line of a truth file: its first field is "timestamp" or
// "timestamp_ms" and a second field follows.
bool is_truth_header(const std::string& line);

struct truth_row {
    uint64_t timestamp_ms;
    double soc_percent;
};

struct estimate_row {
    long row;               // log row the estimate belongs to
    uint64_t timestamp_ms;  // sample logs, or streams given their log's timestamps
    double percent;         // estimated state of charge, %
};

enum class estimate_source { cb_stream, sample_log };

// One estimate beside its truth.
struct paired_row {
    long row;
    uint64_t timestamp_ms;  // from the truth file
    double truth;           // %
    double estimate;        // %, may be non-finite
};

struct error_stats {
    long count;          // rows with a finite estimate in the selection
    long non_finite;     // rows of the selection whose estimate is not finite
    double rms;          // percentage points; 0 when count is 0
    double mean;         // signed, estimate - truth
    double max_abs;      // largest |estimate - truth|
    paired_row worst;    // the row of max_abs (valid when count > 0)
};

// Readers: false with a one-line reason in `error` when the file cannot be
// read or a line is not of its format (the reason names the line).
bool read_truth(const std::string& path, std::vector<truth_row>& out, std::string& error);
bool read_estimates(const std::string& path, std::vector<estimate_row>& out,
                    estimate_source& source, std::string& error);

// The timestamp of every row of a sample log, in file order (row k is line
// k + 1, whatever its index field says). False when the file cannot be read
// or a line is not a sample log row.
bool read_log_timestamps(const std::string& log_path, std::vector<uint64_t>& out,
                         std::string& error);

// Gives each stream row n the timestamp of row n of the replayed log (the
// file's line n + 1), so that the stream can be paired by time. False when
// the log cannot be read or is shorter than the stream.
bool take_log_timestamps(const std::string& log_path, std::vector<estimate_row>& rows,
                         std::string& error);

// Stream rows go to truth row `row`; log rows to the truth row of the same
// timestamp. A row without truth is an error: it means the wrong pair of
// files.
bool pair_rows(const std::vector<estimate_row>& estimates, estimate_source source,
               const std::vector<truth_row>& truth, std::vector<paired_row>& out,
               std::string& error);

// Statistics over the rows whose truth is at most `truth_limit` (%); pass
// infinity for all rows.
error_stats compute_error_stats(const std::vector<paired_row>& rows, double truth_limit);

// The truth value below which (inclusive) the lowest `fraction` of the rows
// lie; NaN for no rows.
double lowest_fraction_limit(const std::vector<paired_row>& rows, double fraction);

// Draws the true and the estimated percentage over time (and their
// difference) into a 1280x720 PNG with gnuplot. False when gnuplot fails.
bool plot_accuracy(const std::vector<paired_row>& rows, const std::string& png_path,
                   const std::string& title);
