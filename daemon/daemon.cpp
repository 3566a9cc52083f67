#include "daemon/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "daemon/device.h"
#include "frame/fatal.h"
#include "frame/settings.h"
#include "frame/settings_load.h"
#include "logs/sample_log.h"

volatile sig_atomic_t stop_requested;
volatile sig_atomic_t reload_requested;

daemon_state daemon_run = {nullptr, 0, sample(), nullptr, state_pair()};

constexpr int LOG_GENERATIONS = 10;
// log_path, a dot, up to two digits, the terminator: names are never cut.
constexpr int GENERATION_NAME_CAPACITY = TOVU_PATH_CAPACITY + 3;
constexpr mode_t LOG_FILE_MODE = 0666;  // less the umask

void term_handler(int)
{
    if (tovu.daemon_mode)
        stop_requested = 1;
}

void hup_handler(int)
{
    if (tovu.daemon_mode)
        reload_requested = 1;
}

void install_daemon_handlers()
{
    // BSD semantics: the handler stays installed and interrupted calls are
    // restarted, so a device wait survives a signal.
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = term_handler;
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = hup_handler;
    sigaction(SIGHUP, &action, nullptr);
    // The service outlives a closed terminal or pipe on its standard output.
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
}

static void generation_name(char (&name)[GENERATION_NAME_CAPACITY], int generation)
{
    std::snprintf(name, sizeof name, "%s.%d", tovu.log_path, generation);
}

void rotate_logs()
{
    char older[GENERATION_NAME_CAPACITY];
    char newer[GENERATION_NAME_CAPACITY];
    // Failures are not tested: a missing generation (or a name the system
    // refuses) is simply skipped.
    for (int k = LOG_GENERATIONS - 1; k >= 1; --k) {
        generation_name(older, k + 1);
        generation_name(newer, k);
        std::remove(older);
        std::rename(newer, older);
    }
    generation_name(newer, 1);
    std::remove(newer);
    std::rename(tovu.log_path, newer);
}

static FILE* open_log()
{
    // The daemon runs as root in a shared directory: a planted symbolic link
    // must not make it empty another file.
    int fd = open(tovu.log_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, LOG_FILE_MODE);
    if (fd < 0)
        return nullptr;
    FILE* log = fdopen(fd, "w");
    if (log == nullptr)
        close(fd);
    return log;
}

static battery_model* make_model()
{
    return new battery_model(0.0, tovu.rc, tovu.re, tovu.cc, tovu.cb, tovu.cb_slope);
}

const sample* daemon_next_sample()
{
    if (stop_requested || reload_requested)
        return nullptr;
    ioctl_tovu_get_data(&daemon_run.current);
    return &daemon_run.current;
}

void daemon_on_step(double x0, double x1)
{
    const sample& s = daemon_run.current;
    unsigned long long timestamp = s.timestamp();
    std::printf("%d,%llu,%lf,%lf\n", daemon_run.row_index, timestamp, net_current(s),
                s.voltage());
    std::fprintf(daemon_run.log, TOVU_LOG_ROW_FORMAT, daemon_run.row_index, timestamp, x0,
                 voltage_to_percent(x0), net_current(s), s.charge_current(),
                 s.discharge_current(), s.voltage(), voltage_to_percent(s.voltage()),
                 s.asleep());
    ++daemon_run.row_index;
    // Every row reaches the file before the next request, which may end the
    // process.
    std::fflush(daemon_run.log);
    daemon_run.model->set_bulk_voltage(x0);
    daemon_run.last_state = state_pair(x0, x1);
    ioctl_tovu_set_result(x0, voltage_to_percent(x0));
}

void run_daemon()
{
    std::puts("Tovu: daemon starting...");
    // Otherwise a buffered copy of the line would be written by both
    // processes when standard output is a file or a pipe.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        tovu_fatal(1, "%s", "");
    if (pid > 0)
        std::exit(0);

    stop_requested = 0;
    reload_requested = 0;
    rotate_logs();
    daemon_run.log = open_log();
    if (daemon_run.log == nullptr)
        tovu_fatal(-1, "Failed to open log file: %s\n", tovu.log_path);
    device_open();
    ioctl_tovu_set_update(tovu.sleep_interval, tovu.wake_interval);
    daemon_run.model = make_model();

    // The first measurement only seeds the state.
    if (!stop_requested && !reload_requested)
        ioctl_tovu_get_data(&daemon_run.current);
    double seed = daemon_run.current.voltage() + net_current(daemon_run.current) * tovu.re;
    state_pair initial(seed, seed);
    // A reload before the first step then continues from the seeded state,
    // not from zero volts.
    daemon_run.last_state = initial;
    observer_run(&initial, daemon_run.model, daemon_next_sample, daemon_on_step,
                 tovu.observer_rate);

    for (;;) {
        if (stop_requested) {
            std::puts("TOVU daemon exiting");
            std::fclose(daemon_run.log);
            daemon_run.log = nullptr;
            delete daemon_run.model;
            daemon_run.model = nullptr;
            return;
        }
        std::puts("HUP received. reread config");
        if (reload_requested) {
            load_settings(tovu_argc, tovu_argv);
            // Cleared only now: a SIGHUP during the reading is absorbed by it.
            reload_requested = 0;
        }
        ioctl_tovu_set_update(tovu.sleep_interval, tovu.wake_interval);
        delete daemon_run.model;
        daemon_run.model = make_model();
        daemon_run.model->set_bulk_voltage(daemon_run.last_state.bulk);
        // The observer reads the initial state once, so last_state itself can
        // be passed although the steps overwrite it.
        observer_run(&daemon_run.last_state, daemon_run.model, daemon_next_sample,
                     daemon_on_step, tovu.observer_rate);
    }
}
