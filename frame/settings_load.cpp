#include "frame/settings_load.h"

#include "frame/cmdline.h"
#include "frame/config.h"
#include "frame/settings.h"

int tovu_argc;
char** tovu_argv;

void load_settings(int argc, char** argv)
{
    set_defaults(argc, argv);
    read_config(tovu.config_path);
    parse_command_line(argc, argv);
}
