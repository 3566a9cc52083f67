// Command line: option parser and usage text. The modes live elsewhere;
// main (frame/main.cpp) dispatches to them.
#pragma once

#include "frame/version.h"  // TOVU_VERSION, generated from the project version

// One pass over argv[1..argc-1]; sets fields of `tovu`. Called only by
// load_settings. A bad INT/REAL value ends the process with status -1.
void parse_command_line(int argc, char** argv);

// Writes the usage text to standard output with the current settings.
void print_usage();
