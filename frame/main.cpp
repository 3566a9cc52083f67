// tovu: battery state-of-charge service. Loads the settings, then runs
// exactly one mode.
#include <cstdio>
#include <cstdlib>

#include "daemon/daemon.h"
#include "fit/identification.h"
#include "fit/powell.h"
#include "frame/cmdline.h"
#include "frame/settings.h"
#include "frame/settings_load.h"
#include "frame/std_descriptors.h"
#include "logs/replay.h"

int main(int argc, char** argv)
{
    // Before any file is opened, in every mode: a closed standard stream must
    // not lend its number to a log, a configuration or its temporary file.
    open_standard_descriptors();

    tovu_argc = argc;
    tovu_argv = argv;

    // The minimiser's trace is a developer's aid, off unless asked for: the
    // environment switches it on without a rebuild. Read once, here.
    const char* trace = std::getenv("TOVU_POWELL_TEST");
    if (trace != nullptr)
        POWELL_TEST = std::atoi(trace);

    load_settings(argc, argv);

    if (tovu.want_help) {
        print_usage();
    } else if (tovu.want_version) {
        std::puts(TOVU_VERSION);
    } else if (tovu.fit_mode) {
        run_identification();
    } else if (tovu.cb_stream_mode) {
        run_cb_stream();
    } else if (tovu.lin_mode) {
        run_lin_stream();
    } else if (tovu.daemon_mode) {
        install_daemon_handlers();
        run_daemon();
    } else {
        std::puts("Tovu. No options given. --help for usage");
    }
    return 0;
}
