/*
 * Turns the sample log into the history and statistics that are served for the battery. Both
 * readers walk the rotated files and the live log through each_row, oldest first, and nothing is
 * kept between calls. read_history filters by time and averages into stretches, while
 * read_statistics sums neighbouring rows per percent of charge.
 */
#include "upower/history.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "logs/sample_log.h"

namespace {

constexpr int LOG_GENERATIONS = 10;
constexpr unsigned long long PAIR_GAP_MS = 60000;  // longer gaps are not one stretch
constexpr double FULL_ACCURACY_POINTS = 3.0;        // percentage points seen for 100 %
// One bin for each whole percent from 0 to 100, both included.
constexpr int STATISTIC_POINTS = 101;

// 2 is discharging and 1 charging, as read_statistics relies on; zero and NaN currents give 0.
uint32_t direction(const log_row& row)
{
    if (row.net_current > 0.0)
        return 2;
    if (row.net_current < 0.0)
        return 1;
    return 0;
}

// Calls visit(row) for every whole row of every generation, oldest first.
template <typename Visit>
void each_row(const std::string& log_path, Visit visit)
{
    if (log_path.empty())
        return;
    char* line = nullptr;
    size_t capacity = 0;
    // Suffix .10 is read first and the file without suffix last; missing generations are skipped.
    for (int g = LOG_GENERATIONS; g >= 0; --g) {
        const std::string path = g == 0 ? log_path : log_path + "." + std::to_string(g);
        FILE* f = std::fopen(path.c_str(), "re");
        if (f == nullptr)
            continue;
        bool first = true;
        ssize_t n;
        while ((n = getline(&line, &capacity, f)) > 0) {
            // The first line of each file is not taken as a row.
            if (first) {
                first = false;
                continue;
            }
            log_row row;
            if (scan_whole_log_row(line, static_cast<size_t>(n), &row))
                visit(row, g);
        }
        std::fclose(f);
    }
    std::free(line);
}

}  // namespace

bool history_available(const std::string& log_path)
{
    if (log_path.empty())
        return false;
    struct stat st;
    for (int g = 0; g <= LOG_GENERATIONS; ++g) {
        const std::string path = g == 0 ? log_path : log_path + "." + std::to_string(g);
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return true;
    }
    return false;
}

std::vector<history_point> read_history(const std::string& log_path, history_kind kind,
                                        uint32_t timespan_s, uint32_t resolution, uint64_t now_s)
{
    // Timespan 0 means everything. The test against now_s keeps the unsigned subtraction from
    // wrapping.
    const uint64_t since = timespan_s == 0 || timespan_s > now_s ? 0 : now_s - timespan_s;
    std::vector<history_point> all;
    each_row(log_path, [&](const log_row& row, int) {
        const uint64_t t = row.timestamp / 1000;
        // The point holds its time in 32 bits, so later times are dropped, not truncated.
        if (t < since || t > UINT32_MAX)
            return;
        double value = kind == HISTORY_CHARGE ? row.bulk_percent
                                              : std::fabs(row.net_current * row.voltage);
        if (!std::isfinite(value))
            return;
        if (kind == HISTORY_CHARGE)
            value = std::fmin(100.0, std::fmax(0.0, value));
        all.push_back({static_cast<uint32_t>(t), value, direction(row)});
    });
    if (resolution == 0 || all.size() <= resolution)
        return all;
    // Equal stretches of time between the first point and the last.
    const double first = all.front().time_s;
    // The added second puts the last point inside the last stretch and keeps the span above zero
    // when all times are equal. Times 100 to 199 at resolution 4 give a span of 100 and ends at
    // 125, 150, 175 and 200.
    const double span = static_cast<double>(all.back().time_s) - first + 1.0;
    std::vector<history_point> out;
    size_t i = 0;
    for (uint32_t b = 0; b < resolution && i < all.size(); ++b) {
        const double end = first + span * (b + 1) / resolution;
        double sum = 0.0;
        size_t count = 0;
        history_point last = all[i];
        // The last stretch takes all that remains, whatever rounding did to its end.
        while (i < all.size() && (all[i].time_s < end || b + 1 == resolution)) {
            sum += all[i].value;
            last = all[i];
            ++count;
            ++i;
        }
        // A stretch without rows gives no point, so fewer than resolution may come back.
        if (count > 0)
            out.push_back({last.time_s, sum / static_cast<double>(count), last.state});
    }
    return out;
}

std::vector<statistic_point> read_statistics(const std::string& log_path, bool charging)
{
    std::vector<double> seconds(STATISTIC_POINTS, 0.0);
    std::vector<double> points(STATISTIC_POINTS, 0.0);
    const uint32_t wanted = charging ? 1 : 2;
    bool have_previous = false;
    int previous_generation = -1;
    log_row previous{};
    each_row(log_path, [&](const log_row& row, int generation) {
        // Rows pair only within one file. The order test comes before the subtraction, which would
        // wrap if the clock had gone back.
        const bool pair = have_previous && generation == previous_generation &&
                          row.timestamp > previous.timestamp &&
                          row.timestamp - previous.timestamp <= PAIR_GAP_MS && !row.asleep &&
                          !previous.asleep && direction(row) == wanted &&
                          direction(previous) == wanted;
        if (pair && std::isfinite(row.bulk_percent) && std::isfinite(previous.bulk_percent)) {
            // Clamping keeps the bin within 0 to 100. A fall from 57.8 to 57.6 in 30 s adds 30 s
            // and 0.2 points to bin 57, alone giving 150 s per point.
            const double level = std::fmin(100.0, std::fmax(0.0, previous.bulk_percent));
            const int bin = static_cast<int>(level);
            seconds[bin] += static_cast<double>(row.timestamp - previous.timestamp) / 1000.0;
            points[bin] += std::fabs(row.bulk_percent - previous.bulk_percent);
        }
        // Updated even for rows that do not count, so that only adjacent rows ever pair.
        previous = row;
        previous_generation = generation;
        have_previous = true;
    });
    std::vector<statistic_point> out(STATISTIC_POINTS);
    for (int p = 0; p < STATISTIC_POINTS; ++p) {
        out[p].value = points[p] > 0.0 ? seconds[p] / points[p] : 0.0;
        // 1.5 points seen give 50, and 3 or more give 100.
        out[p].accuracy = std::fmin(100.0, 100.0 * points[p] / FULL_ACCURACY_POINTS);
    }
    return out;
}
