// Configuration file: lines of key=value, nine REAL keys (cc cb rc re vf cf
// lr sl se). Read at every load_settings, written by an identification -wf.
#pragma once

// Applies the file at `path` to `tovu`, line by line (a later line wins).
// The key runs up to the first '=', CR or LF, compared whole and
// case-sensitively; unknown keys are ignored. A missing file prints
// "Warning: Failed to open config file %s\n" and changes nothing; a value
// that does not convert (empty or blank included) ends the process (-1).
// Uses the shared line reader, so no other file may be read with fgetln
// meanwhile.
void read_config(const char* path);

// Replaces config_path (the target, when it is a symbolic link) with the nine
// lines "key=%6.9lf" through a temporary file in the same directory that
// gets the old file's permission bits and is renamed over it once written
// and synced. On any failure the old file stays as it was, the temporary
// file is removed, "Could not open config file for writing!" is printed and
// the process ends with -3.
void write_config();
