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
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "frame/fatal.h"
#include "tools/report/accuracy.h"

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
    tovu_fatal(1, "usage: tovu-accuracy [-t LOG] [-p PNG] [-T TITLE] ESTIMATES TRUTH\n");
}

}  // namespace

int main(int argc, char** argv)
{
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
