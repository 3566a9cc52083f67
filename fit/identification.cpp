#include "fit/identification.h"
int run_identification() { return 0; }
