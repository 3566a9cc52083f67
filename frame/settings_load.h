// Settings loading: the order of the layers that fill `tovu`. It sits above
// the settings block (frame/settings.h) and the two readers
// (frame/config.h, frame/cmdline.h), none of which calls back into it.
#pragma once

// The argument vector main received, kept so that a daemon reload can parse
// it again.
extern int tovu_argc;
extern char** tovu_argv;

// Defaults, then read_config(config_path), then parse_command_line. A
// configuration file that is not whole is not used: "Warning: Config file
// %s does not read at line %d: not used\n", and the run goes on with the
// defaults and the command line. Other failures end the process inside the
// steps.
void load_settings(int argc, char** argv);

// A daemon reload: load_settings again with the same arguments, except that
// a configuration file that is not whole leaves every setting as it was
// ("Warning: Config file %s does not read at line %d: keeping the settings
// in force\n") and the result is false.
bool reload_settings(int argc, char** argv);
