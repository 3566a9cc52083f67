#include "logs/sample_log.h"
int read_sample_log(const char*, sample** out) { *out = nullptr; return 0; }
