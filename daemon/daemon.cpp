#include "daemon/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "daemon/clock.h"
#include "daemon/console.h"
#include "daemon/device.h"
#include "daemon/gauge_file.h"
#include "daemon/log_lock.h"
#include "daemon/power_supply.h"
#include "daemon/result_file.h"
#include "daemon/state_file.h"
#include "frame/fatal.h"
#include "frame/settings.h"
#include "frame/settings_load.h"
#include "logs/number_format.h"
#include "logs/sample_log.h"

volatile sig_atomic_t stop_requested;
volatile sig_atomic_t reload_requested;

daemon_state daemon_run = {{}, 0, sample(), nullptr, state_pair(), {}};

constexpr int LOG_GENERATIONS = 10;
// log_path, a dot, up to two digits, the terminator: names are never cut.
constexpr int GENERATION_NAME_CAPACITY = TOVU_PATH_CAPACITY + 3;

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
    // An interrupt or quit from the terminal asks for an end too: a clean
    // one, with the exit line and the log closed.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);
    action.sa_handler = hup_handler;
    sigaction(SIGHUP, &action, nullptr);
    // Signals that mean nothing to the service would end it by default and
    // leave the driver showing a stale charge: the service outlives a closed
    // standard output (SIGPIPE), a log at the file-size limit (SIGXFSZ: the
    // write fails instead) and stray signals.
    action.sa_handler = SIG_IGN;
    for (int ignored : {SIGPIPE, SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM})
        sigaction(ignored, &action, nullptr);
}

static void generation_name(char (&name)[GENERATION_NAME_CAPACITY], int generation)
{
    std::snprintf(name, sizeof name, "%s.%d", tovu.log_path, generation);
}

void rotate_logs()
{
    // An empty log holds nothing worth a generation: pushing the oldest one
    // out for it would let a run of failed starts replace every saved log
    // with empty files. It is removed and created anew instead.
    struct stat st;
    if (lstat(tovu.log_path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        std::remove(tovu.log_path);
        return;
    }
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
    // The renames must survive a power cut together with the new log.
    sync_folder_of(tovu.log_path);
}

// The log path of the start: a reload before the first measurement does not
// move the log either.
static char log_path_at_start[TOVU_PATH_CAPACITY];

// A device failure ends the process through exit: the driver going away
// may be the power going, so the rows written are made durable first.
static void sync_log_at_exit()
{
    log_sync_now(&daemon_run.log);
}

// The write end of the readiness pipe in the background process until the
// start has succeeded or failed; -1 after.
static int readiness_fd = -1;

// The start has succeeded: the foreground process may end with status 0.
static void report_started()
{
    if (readiness_fd < 0)
        return;
    const char ready = 'r';
    ssize_t n;
    while ((n = write(readiness_fd, &ready, 1)) < 0 && errno == EINTR) {
    }
    close(readiness_fd);
    readiness_fd = -1;
}

// The foreground process: waits until the background one has taken its
// first measurement and opened its log, then ends 0; when the background
// process ends before (its message already written), it ends with that
// process's status, so that a failed start fails the starting command.
[[noreturn]] static void end_foreground(pid_t background, int readiness)
{
    char word = 0;
    ssize_t n;
    while ((n = read(readiness, &word, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1)
        std::exit(0);
    int status = 0;
    pid_t got;
    while ((got = waitpid(background, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got != background)
        std::exit(0);
    if (WIFSIGNALED(status))
        std::exit(128 + WTERMSIG(status));
    std::exit(WEXITSTATUS(status));
}

// The gauge side file is a power supply's: the character device has no
// temp nor capacity.
static bool gauge_logging()
{
    return tovu.gauge_log && device_in_use == DEVICE_POWER_SUPPLY;
}

// Once the device has delivered: a start that fails before (no driver, a
// wrong -df) must not push a generation of the log out.
static void start_logging()
{
    // A second daemon on this log ends here, before it moves or writes
    // anything of the first one's.
    if (!log_lock_take(log_path_at_start))
        tovu_fatal(-1, "Failed to open log file: %s\n", log_path_at_start);
    std::atexit(sync_log_at_exit);
    char in_force[TOVU_PATH_CAPACITY];
    std::memcpy(in_force, tovu.log_path, sizeof in_force);
    std::memcpy(tovu.log_path, log_path_at_start, sizeof in_force);
    rotate_logs();
    const bool opened = log_open(&daemon_run.log, tovu.log_path);
    std::memcpy(tovu.log_path, in_force, sizeof in_force);
    if (!opened)
        tovu_fatal(-1, "Failed to open log file: %s\n", log_path_at_start);
    if (gauge_logging())
        gauge_file_open(log_path_at_start);
    report_started();
}

// ---- Scheduled generations (-lt, -lb): a phone that runs for weeks would
// otherwise keep one ever-growing log, and the fit needs whole days apart.
// The log moves aside between two rows, so every row is in exactly one
// generation. The day is the rows' own clock, so a replayed stream rotates
// as the phone did.
static bool generation_started = false;
static uint64_t generation_first_ms = 0;  // timestamp of its first row

static bool generation_due(uint64_t timestamp_ms, size_t row_length)
{
    if (tovu.log_rotate_ms > 0 && timestamp_ms - generation_first_ms >=
                                      static_cast<uint64_t>(tovu.log_rotate_ms))
        return true;
    struct stat st;
    return tovu.log_rotate_bytes > 0 && daemon_run.log.fd >= 0 &&
           fstat(daemon_run.log.fd, &st) == 0 && st.st_size > 0 &&
           static_cast<uint64_t>(st.st_size) + row_length >
               static_cast<uint64_t>(tovu.log_rotate_bytes);
}

static void new_generation_when_due(uint64_t timestamp_ms, size_t row_length)
{
    // A clock stepped back starts the day again rather than rotating at once.
    if (!generation_started || timestamp_ms < generation_first_ms) {
        generation_started = true;
        generation_first_ms = timestamp_ms;
    }
    if ((tovu.log_rotate_ms <= 0 && tovu.log_rotate_bytes <= 0) ||
        !generation_due(timestamp_ms, row_length))
        return;
    log_close(&daemon_run.log);
    char in_force[TOVU_PATH_CAPACITY];
    std::memcpy(in_force, tovu.log_path, sizeof in_force);
    std::memcpy(tovu.log_path, log_path_at_start, sizeof in_force);
    rotate_logs();
    // A log that cannot be created now costs rows, counted and told by the
    // log's own rule, never the service.
    if (!log_open(&daemon_run.log, tovu.log_path))
        console_line("Cannot start a new log generation: %s\n", tovu.log_path);
    std::memcpy(tovu.log_path, in_force, sizeof in_force);
    // The gauge side file stays beside the rows it describes.
    if (gauge_logging())
        gauge_file_open(log_path_at_start);
    generation_first_ms = timestamp_ms;
}

static battery_model* make_model()
{
    return new battery_model(0.0, tovu.rc, tovu.re, tovu.cc, tovu.cb, tovu.cb_slope);
}

// A step gave a state that is no number: the observer run is ended and a
// new one starts from the last finite state (observer runs keep their state
// to themselves, and replays must stay as they are).
static bool estimate_lost = false;
static bool estimate_lost_said = false;  // the spell has been reported

const sample* daemon_next_sample()
{
    if (stop_requested || reload_requested || estimate_lost)
        return nullptr;
    // No sample only when a signal came and none could be taken: its flag
    // is set, so the caller decides as for a flag found before the request.
    if (!ioctl_tovu_get_data(&daemon_run.current))
        return nullptr;
    return &daemon_run.current;
}

// The result file of a step: always for a power supply, for the character
// device only when -rf or the key rf named one.
static void publish_result(const log_row& fields, const time_left_result& left)
{
    if (device_in_use != DEVICE_POWER_SUPPLY && !tovu.result_path_set)
        return;
    result_record r = empty_result_record();
    r.capacity = report_word(fields.bulk_percent);
    r.percent = fields.bulk_percent;
    r.bulk_voltage = fields.bulk;
    r.timestamp_ms = fields.timestamp;
    r.pid = static_cast<long>(getpid());
    r.current_a = fields.net_current;
    r.power_w = fields.net_current * fields.voltage;
    r.voltage_v = fields.voltage;
    if (device_in_use == DEVICE_POWER_SUPPLY) {
        power_supply_add_facts(&r);
        // Tovu's percentage of the full energy: the figure shown and the
        // energy left agree.
        if (!std::isnan(r.energy_full_wh) && std::isfinite(fields.bulk_percent))
            r.energy_wh = r.energy_full_wh * (fields.bulk_percent / 100.0);
    }
    // The times need timestamps in ms: a power supply's always are, a
    // character device's when the step follows its clock (-ts).
    if (device_in_use == DEVICE_POWER_SUPPLY || tovu.time_step_ms > 0) {
        r.time_to_empty_s = left.to_empty_s;
        r.time_to_full_s = r.state == RESULT_STATE_FULL ? 0.0 : left.to_full_s;
    }
    // The calibrator's capacity, and the health it gives beside the design.
    if (tovu.learned_capacity_mah > 0.0) {
        r.learned_capacity_mah = tovu.learned_capacity_mah;
        if (r.charge_full_design_mah > 0.0)
            r.health_percent = r.learned_capacity_mah / r.charge_full_design_mah * 100.0;
    }
    result_file_publish(r);
}

void daemon_on_step(double x0, double x1)
{
    const sample& s = daemon_run.current;
    const log_row fields = {daemon_run.row_index, s.timestamp(), x0, voltage_to_percent(x0),
                            net_current(s), s.charge_current(), s.discharge_current(),
                            s.voltage(), voltage_to_percent(s.voltage()), s.asleep()};
    // Kept off the stack: a signal frame landing at the deepest point of a
    // step would otherwise touch fresh stack pages late in a long run.
    static char line[CONSOLE_LINE_CAPACITY];
    static char row[LOG_ROW_CAPACITY];
    static_assert(LOG_ROW_MAX_CHARS <= LOG_ROW_CAPACITY, "a row fits its buffer");
    static_assert(INT_MAX_CHARS + ULL_MAX_CHARS + 2 * FIXED6_MAX_CHARS + 4 < CONSOLE_LINE_CAPACITY,
                  "the console line fits its buffer");
    // "%d,%llu,%lf,%lf\n", made without printf as the row is.
    char* at = put_int(line, fields.index);
    *at++ = ',';
    at = put_ull(at, fields.timestamp);
    *at++ = ',';
    at = put_fixed6(at, fields.net_current);
    *at++ = ',';
    at = put_fixed6(at, fields.voltage);
    *at++ = '\n';
    console_text(line, static_cast<size_t>(at - line));
    const size_t length = static_cast<size_t>(put_log_row(row, fields) - row);
    ++daemon_run.row_index;
    // A signal may mean the log was moved (log rotation sends one): this
    // row already goes to the path, not to the file moved away.
    if (stop_requested || reload_requested)
        log_look_at_path(&daemon_run.log);
    new_generation_when_due(fields.timestamp, length);
    // One write per row, before the next request, which may end the process.
    log_write_row(&daemon_run.log, row, length);
    if (gauge_logging()) {
        const ps_measurement& m = power_supply_last_measurement();
        gauge_file_write({fields.index, m.have_temp, m.temp_decidegrees, m.have_capacity,
                          m.capacity_percent});
    }
    log_sync_when_due(&daemon_run.log, fields.bulk_percent < LOG_SYNC_EVERY_ROW_BELOW_PERCENT);
    if (!std::isfinite(x0) || !std::isfinite(x1)) {
        // The row and the report say what this step gave; the state is not
        // kept, and the next sample starts a run from the last finite one.
        if (!estimate_lost_said)
            console_line("Tovu: estimate not a number at row %d: going on from the last "
                         "finite state\n", fields.index);
        estimate_lost_said = true;
        estimate_lost = true;
        ioctl_tovu_set_result(x0, fields.bulk_percent);
        publish_result(fields, {NAN, NAN, NAN, NAN});  // no time left from no number
        return;
    }
    estimate_lost_said = false;
    daemon_run.model->set_bulk_voltage(x0);
    daemon_run.last_state = state_pair(x0, x1);
    ioctl_tovu_set_result(x0, fields.bulk_percent);
    const time_left_input in = {s.timestamp(), fields.bulk_percent, fields.net_current,
                                s.voltage(), NAN};
    publish_result(fields, time_left_step(&daemon_run.time_left, in));
    save_state_now(false);
}

// The state a measurement seeds: both capacitors at the open-circuit voltage.
static state_pair seed_state(const sample& s)
{
    double seed = s.voltage() + net_current(s) * tovu.re;
    return state_pair(seed, seed);
}

// ---- The state file (-sf PATH): saved after the first step, then at most
// once a minute (a flash-friendly rate) and at a clean stop; a start resumes
// from it when it is recent and agrees with the first measurement.
static int64_t state_saved_at = 0;      // monotonic ms of the last save
static bool state_ever_saved = false;
static bool state_save_failing = false;  // reported once until a save works again
// Kept by the observer in every run, so that a state file named first at a
// reload still gets the gain reached; a fresh run's before its first step.
static observer_gain state_gain = {{1e-4, 1e-4}, {{0.0, 0.0}, {0.0, 0.0}}};
static observer_gain resumed_gain;       // handed to the run that follows a resume
// The polarisation branch, when on: kept by every run, handed on across a
// reload, and saved; a resume hands on the saved one.
static polarisation_branch state_branch = {};
static polarisation_branch resumed_branch = {};

void save_state_now(bool at_stop)
{
    if (tovu.state_path[0] == '\0')
        return;
    const int64_t now = monotonic_ms();
    // Nothing stepped yet: a stop keeps whatever the file holds.
    if (at_stop && !state_ever_saved)
        return;
    if (!at_stop && state_ever_saved && now - state_saved_at < STATE_SAVE_INTERVAL_MS)
        return;
    const sample& now_measured = daemon_run.current;
    const saved_state s = {daemon_run.last_state.bulk, daemon_run.last_state.surface,
                           now_measured.timestamp(), wall_clock_ms(), state_gain, true,
                           {now_measured.voltage(), now_measured.charge_current(),
                            now_measured.discharge_current(), now_measured.asleep()},
                           tovu.branch_tau_s > 0.0, state_branch.volts};
    state_saved_at = now;
    state_ever_saved = true;
    // Only our own record (or nothing) is replaced: never another's file.
    const char* why = nullptr;
    const bool ours = state_file_replaceable(tovu.state_path, &why);
    const bool ok = ours && save_state_file(tovu.state_path, s);
    if (!ok && !state_save_failing && !ours)
        console_line("Tovu: state file %s not replaced (%s): the state is not saved\n",
                     tovu.state_path, why);
    else if (!ok && !state_save_failing)
        console_line("Tovu: could not save state file %s\n", tovu.state_path);
    state_save_failing = !ok;
}

// The state the first measurement starts: the saved one when it can be
// trusted, else the seed, saying why.
static state_pair start_state(const sample& first)
{
    // A seed starts the branch at rest.
    polarisation_in = nullptr;
    if (tovu.state_path[0] == '\0')
        return seed_state(first);
    saved_state saved;
    const char* reason = nullptr;
    char why[128];
    state_pair resumed;
    if (!load_state_file(tovu.state_path, &saved, &reason)) {
        console_line("Tovu: state file %s not used (%s): seeding from the measurement\n",
                     tovu.state_path, reason);
        return seed_state(first);
    }
    double branch_volts = 0.0;
    if (!resume_saved_state(saved, first, *daemon_run.model, wall_clock_ms(), tovu.time_step_ms,
                            &resumed, &resumed_gain, why, sizeof why, &branch_volts)) {
        console_line("Tovu: state file %s not used (%s): seeding from the measurement\n",
                     tovu.state_path, why);
        return seed_state(first);
    }
    console_line("Tovu: resuming from state file %s\n", tovu.state_path);
    daemon_run.model->set_bulk_voltage(resumed.bulk);
    // The next run goes on with the gain the saved one had reached.
    observer_gain_in = &resumed_gain;
    // The branch goes on from the first measurement, under its current.
    resumed_branch = polarisation_branch_start(tovu.branch_r_ohm, tovu.branch_tau_s);
    resumed_branch.volts = branch_volts;
    resumed_branch.last_current = net_current(first);
    resumed_branch.last_ms = first.timestamp();
    resumed_branch.have_last = first.timestamp() != 0;
    polarisation_in = &resumed_branch;
    return resumed;
}

void run_daemon()
{
    // Before any file is opened: a closed standard output must not become the
    // log, nor the console lines go into it.
    console_claim_standard_descriptors();
    console_line("Tovu: daemon starting...\n");
    // Otherwise a buffered copy of the line would be written by both
    // processes when standard output is a file.
    std::fflush(stdout);
    // A supervisor that started this process follows it: no fork then, and
    // no one waits on the readiness pipe.
    if (!tovu.foreground) {
        int readiness[2] = {-1, -1};
        if (pipe2(readiness, O_CLOEXEC) != 0)
            tovu_fatal(1, "%s", "");
        pid_t pid = fork();
        if (pid < 0)
            tovu_fatal(1, "%s", "");
        if (pid > 0) {
            close(readiness[1]);
            end_foreground(pid, readiness[0]);
        }
        close(readiness[0]);
        readiness_fd = readiness[1];
    }
    console_stop_waiting();

    stop_requested = 0;
    reload_requested = 0;
    std::memcpy(log_path_at_start, tovu.log_path, sizeof log_path_at_start);
    daemon_run.log.fd = -1;
    device_open();
    ioctl_tovu_set_update(tovu.sleep_interval, tovu.wake_interval);
    daemon_run.model = make_model();
    time_left_start(&daemon_run.time_left, time_left_defaults);
    observer_gain_out = &state_gain;
    polarisation_out = &state_branch;

    // The first measurement only seeds the state.
    bool seeded = false;
    if (!stop_requested && !reload_requested) {
        seeded = ioctl_tovu_get_data(&daemon_run.current);
        if (seeded)
            start_logging();
    }
    state_pair initial = seeded ? start_state(daemon_run.current) : seed_state(daemon_run.current);
    // A reload after the seed and before the first step continues from the
    // seeded state, not from zero volts (without a seed: see below).
    daemon_run.last_state = initial;
    observer_run_fast(&initial, daemon_run.model, daemon_next_sample, daemon_on_step,
                      tovu.observer_rate);
    observer_gain_in = nullptr;  // a reload starts a fresh gain, as ever
    // ... but the branch goes on: it is the cell's, not the observer's.
    polarisation_in = &state_branch;

    for (;;) {
        if (estimate_lost && !stop_requested && !reload_requested) {
            estimate_lost = false;
            daemon_run.model->set_bulk_voltage(daemon_run.last_state.bulk);
            observer_run_fast(&daemon_run.last_state, daemon_run.model, daemon_next_sample,
                              daemon_on_step, tovu.observer_rate);
            continue;
        }
        estimate_lost = false;
        if (stop_requested) {
            save_state_now(true);
            log_close(&daemon_run.log);
            console_line("TOVU daemon exiting\n");
            delete daemon_run.model;
            daemon_run.model = nullptr;
            return;
        }
        console_line("HUP received. reread config\n");
        log_look_at_path(&daemon_run.log);
        if (reload_requested) {
            reload_settings(tovu_argc, tovu_argv);
            // Cleared only now: a SIGHUP during the reading is absorbed by it.
            reload_requested = 0;
        }
        ioctl_tovu_set_update(tovu.sleep_interval, tovu.wake_interval);
        delete daemon_run.model;
        daemon_run.model = make_model();
        if (!seeded) {
            // A reload came before the first measurement: seed from one now,
            // with the settings now in force. The all-zero sample would start
            // the driver at 0 %, which may make a phone shut down.
            if (stop_requested || reload_requested)
                continue;
            if (!ioctl_tovu_get_data(&daemon_run.current))
                continue;
            seeded = true;
            start_logging();
            daemon_run.last_state = start_state(daemon_run.current);
        }
        daemon_run.model->set_bulk_voltage(daemon_run.last_state.bulk);
        // The observer reads the initial state once, so last_state itself can
        // be passed although the steps overwrite it.
        observer_run_fast(&daemon_run.last_state, daemon_run.model, daemon_next_sample,
                          daemon_on_step, tovu.observer_rate);
        observer_gain_in = nullptr;
        polarisation_in = &state_branch;
    }
}
