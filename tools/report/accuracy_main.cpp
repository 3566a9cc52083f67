// tovu-accuracy: how far tovu's charge estimate is from the truth.
//
//   tovu-accuracy [-t LOG] [-p PNG] [-T TITLE] ESTIMATES TRUTH
//
// ESTIMATES is a "tovu -l" stream or a sample log written by the daemon;
// TRUTH a simulator truth file. A stream's line n is compared with truth row
// n; with -t LOG (the log that was replayed) it is compared with the truth
// row of log row n's timestamp instead, which also serves a log that starts
// elsewhere than the truth or holds more rows. Prints RMS, maximum and mean error over all
// rows, over the rows whose true charge is at most 20 %, and over the lowest
// fifth of the rows by true charge (a day that never runs that low still
// gets a figure for its emptiest part). With -p also draws both percentages
// over time. Exit status 0; 1 on bad use or unreadable or mismatched files.
//
//   tovu-accuracy --time-left [-co CONF] LOG...
//
// Replays each sample LOG as "tovu -l" does (settings from the configuration
// file, CONF with -co, as every mode of tovu loads them) with the daemon's
// time-left estimator fed every step, and prints per log and over all the
// median absolute error of the time to empty, in % of the time that really
// remained, over the last 80 % of each discharge that runs to empty
// (tools/report/time_left_score.h): tovu's figure beside the rate-only one.
// Exit status 0; 1 on bad use, an unreadable log, or no discharge to empty
// in any log.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "frame/fatal.h"
#include "frame/settings_load.h"
#include "logs/sample_log.h"
#include "tools/report/accuracy.h"
#include "tools/report/time_left_score.h"

namespace {

constexpr double LOW_CHARGE_PERCENT = 20.0;
constexpr double LOWEST_FRACTION = 0.2;

std::string when(uint64_t timestamp_ms)
{
    char buf[64];
    if (timestamp_ms >= EARLIEST_CLOCK_MS) {
        const time_t t = static_cast<time_t>(timestamp_ms / 1000);
        struct tm tm_utc;
        gmtime_r(&t, &tm_utc);
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm_utc);
    } else {
        std::snprintf(buf, sizeof buf, "timestamp %" PRIu64, timestamp_ms);
    }
    return buf;
}

void print_stats(const char* label, const error_stats& s)
{
    if (s.count == 0) {
        std::printf("%-34s %6ld      -      -       -\n", label, s.count);
    } else {
        std::printf("%-34s %6ld %6.3f %6.3f %+7.3f  row %ld, %s: %.3f %% against %.3f %%\n",
                    label, s.count, s.rms, s.max_abs, s.mean, s.worst.row,
                    when(s.worst.timestamp_ms).c_str(), s.worst.estimate, s.worst.truth);
    }
    if (s.non_finite > 0)
        std::printf("%-34s %6ld rows with a non-finite estimate left out\n", "", s.non_finite);
}

const char* base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

[[noreturn]] void usage()
{
    tovu_fatal(1, "usage: tovu-accuracy [-t LOG] [-p PNG] [-T TITLE] ESTIMATES TRUTH\n"
                  "       tovu-accuracy --time-left [-co CONF] LOG...\n");
}

// What reading a log met, in words for the one-line error.
const char* read_problem(log_read_status status)
{
    switch (status) {
    case LOG_READ_OK:
        return "";
    case LOG_READ_CANNOT_OPEN:
        return "cannot open it";
    case LOG_READ_TOO_MANY:
        return "too many rows";
    case LOG_READ_LINE_TOO_LONG:
        return "a line too long";
    case LOG_READ_ERROR:
        return "a read error";
    case LOG_READ_NO_MEMORY:
        return "no memory for its rows";
    case LOG_READ_NO_WHOLE_ROW:
        return "no whole row";
    }
    return "unknown";
}

// A median as "12.34 %", or "-" when no row had a figure.
std::string median_text(const std::vector<double>& errors)
{
    const double m = median_of(errors);
    char text[64];
    if (std::isnan(m))
        std::snprintf(text, sizeof text, "%10s", "-");
    else
        std::snprintf(text, sizeof text, "%8.2f %%", m);
    return text;
}

void print_time_left_line(const char* name, long discharges, const time_left_errors& e)
{
    std::printf("%-40s %10ld %7ld %s %s\n", name, discharges, e.rows,
                median_text(e.tovu).c_str(), median_text(e.rate_only).c_str());
    if (e.tovu_unknown > 0 || e.rate_only_unknown > 0)
        std::printf("%-40s %ld rows without tovu's figure, %ld without the rate-only one\n", "",
                    e.tovu_unknown, e.rate_only_unknown);
}

int run_time_left(int argc, char** argv)
{
    const char* config = nullptr;
    std::vector<const char*> logs;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "-co") == 0) {
            if (i + 1 >= argc)
                usage();
            config = argv[++i];
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            usage();
        } else {
            logs.push_back(argv[i]);
        }
    }
    if (logs.empty())
        usage();
    // The settings as tovu loads them for a replay: defaults, the
    // configuration file, and its -co.
    char program[] = "tovu-accuracy";
    char co[] = "-co";
    std::vector<char*> settings_argv = {program};
    std::string config_copy = config != nullptr ? config : "";
    if (config != nullptr) {
        settings_argv.push_back(co);
        settings_argv.push_back(&config_copy[0]);
    }
    settings_argv.push_back(nullptr);
    load_settings(static_cast<int>(settings_argv.size()) - 1, settings_argv.data());

    std::vector<std::vector<time_left_row>> replays;
    for (const char* path : logs) {
        log_read got;
        const log_read_status status = read_whole_rows(path, &got);
        if (status != LOG_READ_OK)
            tovu_fatal(1, "tovu-accuracy: %s: %s\n", path, read_problem(status));
        // Once to find the discharges and the energy they show, once more
        // with it for the rate-only figure.
        std::vector<time_left_row> rows = replay_time_left(got.samples, got.count, NAN);
        const double full_wh = full_energy_shown(rows, find_discharges(rows));
        replays.push_back(replay_time_left(got.samples, got.count, full_wh));
        delete[] got.samples;
    }

    std::printf("time to empty: median absolute error in %% of the time that remained,\n"
                "over the last %.0f %% of each discharge that runs to empty\n",
                scored_fraction * 100.0);
    std::printf("%-40s %10s %7s %10s %10s\n", "log", "discharges", "rows", "tovu", "rate-only");
    time_left_errors all;
    long all_discharges = 0;
    for (size_t k = 0; k < logs.size(); ++k) {
        const std::vector<discharge_span> spans = find_discharges(replays[k]);
        if (spans.empty()) {
            std::printf("%-40s no discharge that runs to empty\n", logs[k]);
            continue;
        }
        time_left_errors e;
        score_discharges(replays[k], spans, &e);
        print_time_left_line(logs[k], static_cast<long>(spans.size()), e);
        score_discharges(replays[k], spans, &all);
        all_discharges += static_cast<long>(spans.size());
    }
    if (all_discharges == 0)
        tovu_fatal(1, "tovu-accuracy: no discharge that runs to empty\n");
    print_time_left_line("all", all_discharges, all);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // First or not at all: any other place is an argument of the first
    // form (a title, a file name) and means what it always meant.
    if (argc > 1 && std::strcmp(argv[1], "--time-left") == 0)
        return run_time_left(argc, argv);
    const char* png = nullptr;
    const char* replayed_log = nullptr;
    std::string title;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-p") == 0 || std::strcmp(argv[i], "-T") == 0 ||
            std::strcmp(argv[i], "-t") == 0) {
            if (i + 1 >= argc)
                usage();
            if (argv[i][1] == 'p')
                png = argv[++i];
            else if (argv[i][1] == 't')
                replayed_log = argv[++i];
            else
                title = argv[++i];
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            usage();
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.size() != 2)
        usage();

    std::string error;
    std::vector<estimate_row> estimates;
    estimate_source source;
    if (!read_estimates(files[0], estimates, source, error))
        tovu_fatal(1, "tovu-accuracy: %s\n", error.c_str());
    std::vector<truth_row> truth;
    if (!read_truth(files[1], truth, error))
        tovu_fatal(1, "tovu-accuracy: %s\n", error.c_str());
    estimate_source pairing = source;
    if (replayed_log != nullptr && source == estimate_source::cb_stream) {
        if (!take_log_timestamps(replayed_log, estimates, error))
            tovu_fatal(1, "tovu-accuracy: %s\n", error.c_str());
        pairing = estimate_source::sample_log;
    }
    std::vector<paired_row> rows;
    if (!pair_rows(estimates, pairing, truth, rows, error))
        tovu_fatal(1, "tovu-accuracy: %s\n", error.c_str());

    std::printf("estimates: %s (%s), truth: %s, %zu rows\n", files[0],
                source == estimate_source::cb_stream ? "tovu -l stream" : "sample log",
                files[1], rows.size());
    std::printf("error = estimated - true charge, in percentage points\n");
    std::printf("%-34s %6s %6s %6s %7s  %s\n", "", "rows", "rms", "max", "mean",
                "worst row: estimate against truth");
    print_stats("all rows", compute_error_stats(rows, INFINITY));
    char label[64];
    std::snprintf(label, sizeof label, "true charge <= %.0f %%", LOW_CHARGE_PERCENT);
    print_stats(label, compute_error_stats(rows, LOW_CHARGE_PERCENT));
    const double limit = lowest_fraction_limit(rows, LOWEST_FRACTION);
    std::snprintf(label, sizeof label, "lowest fifth (true <= %.2f %%)", limit);
    print_stats(label, compute_error_stats(rows, limit));

    if (png != nullptr) {
        if (title.empty())
            title = base_name(files[0]);
        // The title goes into a quoted gnuplot string.
        for (char& c : title)
            if (c == '"' || c == '\\' || c == '\'')
                c = ' ';
        if (!plot_accuracy(rows, png, title))
            tovu_fatal(1, "tovu-accuracy: gnuplot failed to draw %s\n", png);
        std::printf("plot: %s\n", png);
    }
    return 0;
}
