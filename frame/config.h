// Configuration file: lines of key=value, nine REAL keys (cc cb rc re vf cf
// lr sl se). Read at every load_settings, written by an identification -wf.
#pragma once

// Applies the file at `path` to `tovu`. A missing file prints a warning and
// changes nothing; a value that does not convert ends the process (-1).
void read_config(const char* path);

// Replaces config_path with the nine lines "key=%6.9lf". On failure prints
// "Could not open config file for writing!" and ends the process with -3.
void write_config();
