// tovu-calibrate: learns the battery model from the daemon's own logs and
// installs it when it predicts better (calibrate/calibrate.h).
#include <cstdio>

#include "calibrate/calibrate.h"
#include "frame/std_descriptors.h"

int main(int argc, char** argv)
{
    open_standard_descriptors();
    calibrate_options options;
    if (!parse_calibrate_options(argc, argv, &options))
        return 2;
    const int status = options.history ? print_history(argc, argv)
                                       : run_calibration(argc, argv, options);
    std::fflush(nullptr);
    return status;
}
