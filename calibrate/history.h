// calibration.csv: one line per tovu-calibrate run, beside the sample log.
//
//   time,generations,samples,hours,capacity_mah,capacity_source,in_force_rms_v,candidate_rms_v,decision,reason,determined,in_force_points,candidate_points
//   2026-12-31T02:00:00Z,3,34559,48.0,3000.0,charge_full,0.015329,0.014900,installed,better by 2.8 %,Re Cb CbSlope err,3.21,2.87
//
// time: UTC of the run; generations and samples: the fit's logs and their
// rows; hours: the span of their rows; capacity_mah and capacity_source: the
// capacity the charge table was fitted with and where it came from ("logs"
// when a run-down in the logs determined it, else the hint used:
// charge_full, charge_full_design, energy_full, energy_full_design, in_force,
// mah; "-" when no fit ran); in_force_rms_v and candidate_rms_v: the held-out
// voltage error (V RMS) of the model in force and of the fitted one ("nan"
// when not scored); decision: installed or kept; reason: why, in words
// without commas; determined: the fitted values the logs determine, blank
// separated; in_force_points and candidate_points: each model's RMS
// percentage error on the held-out generation against the charge counted
// there from its charges to full ("nan" when it has none). The first line is the header. A file of other lines (another
// version's, a torn last line) is read for the lines that parse.
#pragma once

#include <string>
#include <vector>

struct history_entry {
    std::string time;             // ISO 8601, UTC
    int generations = 0;
    long samples = 0;
    double hours = 0.0;
    double capacity_mah = 0.0;    // 0: none
    std::string capacity_source;  // "-" when none
    double in_force_rms_v = 0.0;  // NaN: not scored
    double candidate_rms_v = 0.0;
    bool installed = false;
    std::string reason;
    std::string determined;       // e.g. "Re Cb CbSlope err"
    double in_force_points = 0.0; // NaN: not scored
    double candidate_points = 0.0;
};

extern const char HISTORY_HEADER[];  // the first line, its line end included

// The line for `e`, its line end included. Commas in the texts become ';'.
std::string format_history_line(const history_entry& e);

// One line (its line end may follow): true and *e filled when it is a whole
// history line (not the header).
bool parse_history_line(const std::string& line, history_entry* e);

// Every line of the file at `path` that parses, in order; none when it is
// missing or unreadable.
std::vector<history_entry> read_history(const std::string& path);

// Appends the line (the header first when the file is new or empty) and
// syncs it. False, errno set, when the line could not be written whole; a
// line cut by a full disk is cut back so the next one starts on its own.
bool append_history(const std::string& path, const history_entry& e);
