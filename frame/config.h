// Configuration file: lines of key=value, nine REAL keys (cc cb rc re vf cf
// lr sl se), the charge table (ct, nine volts as -ct takes them), the
// step's interval (ts, ms, as -ts takes it) and two paths taken up to their
// line end as the options take them: the result file (rf) and the state
// file (sf), and the log generations' bounds (lt ms, lb bytes, as -lt and
// -lb take them), and the learned full-charge capacity (lc, mAh, a finite
// number above 0; tovu-calibrate writes it). Read at every load_settings,
// written by an identification -wf, which writes ct, ts and lc while they
// are in force and never rf or sf.
#pragma once

#include <string>

// Applies the file at `path` to `tovu`, line by line (a later line wins),
// but only a whole configuration: every line ended by a line feed (CR LF
// too), no NUL byte, and every recognised key's value a number that runs to
// the line end (blanks around it allowed; empty values and numbers beyond
// the double range refused; inf and nan read) or, for ct, a whole table.
// The key runs up to the first '=', CR or LF, compared whole and
// case-sensitively; unknown keys and blank lines are ignored. An empty file
// is whole (it sets nothing). Returns 0 when the file was applied, else the
// number (from 1) of the first line that does not read, and then `tovu` is
// left exactly as before and nothing is printed: the caller says what it
// does instead. A file that is missing, is not a regular file (a FIFO never
// blocks the read) or cannot be read to its end (a line over
// LINE_MAX_BYTES, a read error) prints "Warning: Failed to open config file
// %s\n", changes nothing and returns 0. Uses the shared line reader, so no
// other file may be read with fgetln meanwhile.
int read_config(const char* path);

// The line "lc=%.9g\n" that holds `mah` (> 0), as write_config writes it.
std::string learned_capacity_line(double mah);

// Writes the nine lines "key=%6.9lf", then "ct=V0,...,V8" when a charge
// table is in force (charge_table_set), "ts=%d" when a time step is
// (time_step_ms > 0), "pb=R,TAU" when the branch is on and the
// learned_capacity_line when a learned capacity is (> 0), to the file that
// opening config_path
// for writing would write: the end of its symbolic links, created through a
// dangling one (the links stay). The content goes to a temporary file in
// that folder (the target's name plus ".XXXXXX", the name shortened to fit
// the folder's file-name limit), gets the old file's permission bits and is
// renamed over the target once written and synced. Signals that would end
// the process are held while the temporary file exists and take effect
// after it was renamed or removed. On any failure (a SIGXFSZ included) the
// old file stays as it was, the temporary file is removed,
// "Could not open config file for writing!" is printed and the process
// ends with -3.
void write_config();
