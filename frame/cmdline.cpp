#include "frame/cmdline.h"
void parse_command_line(int, char**) {}
void print_usage() {}
