#include "frame/settings_load.h"

#include <cstdio>

#include "frame/cmdline.h"
#include "frame/config.h"
#include "frame/settings.h"

int tovu_argc;
char** tovu_argv;

void load_settings(int argc, char** argv)
{
    set_defaults(argc, argv);
    const int bad_line = read_config(tovu.config_path);
    // As for a missing file: the run goes on without it, and says so.
    if (bad_line != 0)
        std::printf("Warning: Config file %s does not read at line %d: not used\n",
                    tovu.config_path, bad_line);
    parse_command_line(argc, argv);
}

bool reload_settings(int argc, char** argv)
{
    // A file caught half-written (or damaged) must not replace the running
    // model with the defaults: the values in force stay, the command line's
    // among them.
    const settings in_force = tovu;
    set_defaults(argc, argv);
    const int bad_line = read_config(tovu.config_path);
    if (bad_line != 0) {
        std::printf("Warning: Config file %s does not read at line %d: "
                    "keeping the settings in force\n",
                    tovu.config_path, bad_line);
        tovu = in_force;
        return false;
    }
    parse_command_line(argc, argv);
    return true;
}
