// Settings loading: the order of the layers that fill `tovu`. It sits above
// the settings block (frame/settings.h) and the two readers
// (frame/config.h, frame/cmdline.h), none of which calls back into it.
#pragma once

// The argument vector main received, kept so that a daemon reload can parse
// it again.
extern int tovu_argc;
extern char** tovu_argv;

// Defaults, then read_config(config_path), then parse_command_line.
// Failures end the process inside the steps. Run again on a daemon reload
// with the same arguments.
void load_settings(int argc, char** argv);
