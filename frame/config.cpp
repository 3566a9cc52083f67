#include "frame/config.h"
void read_config(const char*) {}
void write_config() {}
