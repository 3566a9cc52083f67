// The battery's history and statistics, from the daemon's own sample log
// generations (log_path.10 oldest ... log_path.1, log_path newest), each row
// read with the logs' row reader (logs/sample_log.h); a file's first line is
// left out, as every reader of a log does, and lines that are not whole rows
// are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum history_kind { HISTORY_CHARGE, HISTORY_RATE };

struct history_point {
    uint32_t time_s;  // the row's timestamp, s since the epoch
    double value;     // charge: Tovu's percentage, 0..100; rate: |net power|, W
    uint32_t state;   // 1 charging, 2 discharging, 0 neither (the net current's sign)
};

// The rows of the last `timespan_s` seconds before `now_s` (0: all), earliest
// first; more than `resolution` points (0: no limit) are thinned to at most
// that many, each the mean of an equal stretch of time, with its last state.
std::vector<history_point> read_history(const std::string& log_path, history_kind kind,
                                        uint32_t timespan_s, uint32_t resolution, uint64_t now_s);

struct statistic_point {
    double value;     // seconds per percentage point at this level, 0 unknown
    double accuracy;  // %, 100 once three whole percentage points were seen at this level
};

// 101 points, one per whole percentage 0..100, from pairs of consecutive
// awake rows in the same direction (charging or discharging) at most a
// minute apart.
std::vector<statistic_point> read_statistics(const std::string& log_path, bool charging);

// Whether any generation of the log exists.
bool history_available(const std::string& log_path);
