#include "frame/settings.h"

settings tovu;
int tovu_argc;
char** tovu_argv;

void load_settings(int, char**) {}
void set_defaults(int, char**) {}
int parse_int_parameter(const char*) { return 0; }
double parse_real_parameter(const char*) { return 0.0; }
