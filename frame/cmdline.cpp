/*
 * Turns the argument vector into fields of the global `tovu` and prints the usage text from those
 * same fields. A single left-to-right pass compares each argument with the known names and stores
 * flags, path pointers, copied paths or converted numbers. Mode options only record a request
 * here, so nothing is run and conflicting modes are not rejected. Since each option simply assigns
 * its field, a repeated option leaves the last value in force. The usage text shows whatever
 * `tovu` holds when it is called, so it reflects settings already applied.
 */
#include "frame/cmdline.h"

#include <cstdio>
#include <cstring>

#include "frame/fatal.h"
#include "frame/settings.h"

// The whole argument must match, case included, so "-n" never catches "-nr" or "-nt" and the order
// of the tests below does not matter between such names. It also means that a joined form such as
// "-s5" matches nothing.
static bool is_option(const char* argument, const char* name)
{
    return std::strcmp(argument, name) == 0;
}

// -n takes every following argument up to the next one that is empty or
// looks like an option. A later -n replaces the list.
static void collect_fit_paths(int argc, char** argv, int first)
{
    // Counts locally and publishes the total at the end; each call starts again at slot 0, which
    // is how a later -n replaces the list.
    int count = 0;
    // A log whose name begins with '-' ends the list, so it has to be given as "./-name". With "-n
    // a.log b.log -wf" the loop stores two paths and stops at "-wf".
    for (int j = first; j < argc && argv[j][0] != '\0' && argv[j][0] != '-'; ++j) {
        // The table has a fixed size; dropping the surplus would fit the
        // model to fewer logs than the user asked for.
        if (count == TOVU_MAX_FIT_PATHS)
            tovu_fatal(-1, "Too many data files: at most %d\n", TOVU_MAX_FIT_PATHS);
        // Stores the argv pointer without copying the text, so the argument strings must stay
        // unchanged for as long as the list is used. The test above keeps the index in range and
        // relies on tovu_fatal not returning.
        tovu.fit_paths[count++] = argv[j];
    }
    // Clears what a longer earlier list left behind: "-n a b c -n d" ends with d in slot 0, null
    // in slots 1 and 2, and a count of 1.
    for (int k = count; k < TOVU_MAX_FIT_PATHS; ++k)
        tovu.fit_paths[k] = nullptr;
    tovu.fit_path_count = count;
}

void parse_command_line(int argc, char** argv)
{
    // Values are never skipped: the next position is examined in its turn,
    // so a value that equals an option name acts as that option too. An
    // option that needs a value does nothing in the last position.
    for (int i = 1; i < argc; ++i) {
        // An empty argument matches no option and is passed over here, though it does end a -n
        // list.
        const char* a = argv[i];
        const bool has_value = i + 1 < argc;
        // Null only in the last position. The !has_value branch below comes before every use of v,
        // so an option that needs a value must be added after that branch.
        const char* v = has_value ? argv[i + 1] : nullptr;

        // Options without a value first: they act in any position.
        if (is_option(a, "--version") || is_option(a, "-v")) {
            // Only noted: parsing goes on, so a malformed number later on the line still ends the
            // process before any version or help text could appear.
            tovu.want_version = 1;
        } else if (is_option(a, "--help") || is_option(a, "-h")) {
            tovu.want_help = 1;
        } else if (is_option(a, "-pn")) {
            tovu.print_nan = 1;
        } else if (is_option(a, "-wf")) {
            tovu.write_model = 1;
        } else if (is_option(a, "-d")) {
            tovu.daemon_mode = 1;
        } else if (is_option(a, "-fg")) {
            tovu.foreground = 1;
        } else if (is_option(a, "-nd")) {
            tovu.fit_report = 1;
        } else if (is_option(a, "-gl")) {
            tovu.gauge_log = 1;
        } else if (!has_value) {
            // Every remaining option needs a value: ignored in the last position.
        } else if (is_option(a, "-ln")) {
            tovu.lin_mode = 1;
            // Keeps a pointer into argv, unlike the options that go through copy_path_setting.
            // With "-ln -d" the path becomes "-d", and the next turn of the loop sets daemon_mode
            // as well.
            tovu.lin_path = v;
        } else if (is_option(a, "-n")) {
            // Set even when no path follows: "-n -wf" gives fit_mode 1 with a count of 0. A bare
            // "-n" in the last position never gets here, so fit_mode keeps its earlier value.
            tovu.fit_mode = 1;
            // i is not moved past the paths; the main loop meets them again, and since none begins
            // with '-' they match no option.
            collect_fit_paths(argc, argv, i + 1);
        } else if (is_option(a, "-lf")) {
            copy_path_setting(tovu.log_path, v);
        } else if (is_option(a, "-df")) {
            copy_path_setting(tovu.device_path, v);
        } else if (is_option(a, "-nr")) {
            // A negative number such as -0.5 is also looked at again as an argument on the next
            // turn, where it matches no option name.
            tovu.nls_rate = parse_real_parameter(v);
        } else if (is_option(a, "-l")) {
            tovu.cb_stream_mode = 1;
            tovu.cb_stream_path = v;
        } else if (is_option(a, "-lr")) {
            tovu.observer_rate = parse_real_parameter(v);
        } else if (is_option(a, "-rc")) {
            tovu.rc = parse_real_parameter(v);
        } else if (is_option(a, "-re")) {
            tovu.re = parse_real_parameter(v);
        } else if (is_option(a, "-se")) {
            tovu.sleep_error = parse_real_parameter(v);
        } else if (is_option(a, "-cb")) {
            tovu.cb = parse_real_parameter(v);
        } else if (is_option(a, "-cf")) {
            tovu.charge_scale = parse_real_parameter(v);
        } else if (is_option(a, "-vf")) {
            tovu.voltage_scale = parse_real_parameter(v);
        } else if (is_option(a, "-cc")) {
            tovu.cc = parse_real_parameter(v);
        } else if (is_option(a, "-sl")) {
            tovu.cb_slope = parse_real_parameter(v);
        } else if (is_option(a, "-s")) {
            tovu.sleep_interval = parse_int_parameter(v);
        } else if (is_option(a, "-w")) {
            tovu.wake_interval = parse_int_parameter(v);
        } else if (is_option(a, "-ct")) {
            parse_charge_table(v, tovu.charge_table);
            // write_config saves the table only while this flag is set, so it must go with every
            // change of charge_table.
            tovu.charge_table_set = 1;
        } else if (is_option(a, "-nt")) {
            tovu.fit_capacity_mah = parse_capacity_parameter(v);
        } else if (is_option(a, "-ns")) {
            tovu.fit_start_percent = parse_percent_parameter(v);
            tovu.fit_start_set = 1;
        } else if (is_option(a, "-rf")) {
            copy_path_setting(tovu.result_path, v);
            tovu.result_path_set = 1;
        } else if (is_option(a, "-ts")) {
            tovu.time_step_ms = parse_time_step_parameter(v);
        } else if (is_option(a, "-sf")) {
            copy_path_setting(tovu.state_path, v);
        } else if (is_option(a, "-nh")) {
            copy_path_setting(tovu.fit_score_path, v);
        } else if (is_option(a, "-pb")) {
            // One value fills both fields, resistance first and then time constant. A time
            // constant of 0 turns the branch off, and write_config then leaves out its line.
            parse_polarisation_branch(v, &tovu.branch_r_ohm, &tovu.branch_tau_s);
        } else if (is_option(a, "-lt")) {
            tovu.log_rotate_ms = parse_rotation_parameter(v);
        } else if (is_option(a, "-lb")) {
            tovu.log_rotate_bytes = parse_rotation_parameter(v);
        }
        // Anything else, "-co" included (taken by the pre-scan), is ignored.
    }
}

void print_usage()
{
    std::printf("Tovu, version: %s\n\n", TOVU_VERSION);
    std::puts("Usage: tovu [OPTIONS]");
    std::puts("Start battery daemon or perform maintance functions on data files.\n");
    std::puts("Mandatory arguments for long options are mandatory for short options too.");
    std::puts("  -h, --help                display this help and exit");
    std::puts("  -v, --version             display tovu version number");
    std::puts("  -pn\t\t\t    print nan warnings to console");
    // The def: values here and below are read from `tovu` at the time of the call; after "-s 5"
    // has been parsed, the -s line shows 5 rather than the built-in default.
    std::printf("  -df PATH\t\t    use device file def:(%s)\n", tovu.device_path);
    std::printf("  -lf PATH\t\t    use file for logging def:(%s)\n", tovu.log_path);
    std::printf("  -co PATH\t\t    use file for initial config def:(%s)\n", tovu.config_path);
    std::puts("  -d\t\t\t    start tovu in daemon mode");
    std::printf("  -s INT\t\t    set the sleep mode data interval def:(%d)\n", tovu.sleep_interval);
    std::printf("  -w INT\t\t    set the wake mode data interval def:(%d)\n", tovu.wake_interval);
    // Nine decimals already exceed the minimum width of 6, so 3.5 prints as 3.500000000.
    // write_config uses the same format, which lets these figures be compared directly with the
    // config file.
    std::printf("  -cf REAL\t\t    set the charge scale factor def:(%6.9lf)\n", tovu.charge_scale);
    std::printf("  -vf REAL\t\t    set the voltage scale factor def:(%6.9lf)\n", tovu.voltage_scale);
    std::printf("  -se REAL\t\t    set the sleep error constant def:(%6.9lf)\n", tovu.sleep_error);
    std::puts("  -ln PATH\t\t    open data file and use it to compute linearization");
    std::puts("  -n PATH     \t\t    open data file and use it to compute Rc,Cc,Re,Cb");
    std::printf("  -nr REAL\t\t    set nls learning rate def:(%6.9lf)\n", tovu.nls_rate);
    std::puts("  -wf\t\t\t    write the computed battery model out to the config file");
    std::puts("  -l PATH\t\t    open data file and generate stream of Cb estimates");
    std::printf("  -lr REAL \t\t    set luenberger learning rate def:(%6.9lf)\n", tovu.observer_rate);
    std::printf("  -rc REAL\t\t    set Rc value def:(%6.9lf)\n", tovu.rc);
    std::printf("  -re REAL\t\t    set Re value def:(%6.9lf)\n", tovu.re);
    std::printf("  -cc REAL\t\t    set Cc value def:(%6.9lf)\n", tovu.cc);
    std::printf("  -cb REAL\t\t    set Cb value def:(%6.9lf)\n", tovu.cb);
    std::printf("  -sl REAL\t\t    set Cb slope value def:(%6.9lf)\n", tovu.cb_slope);
    std::puts("  -ct V0,...,V8\t\t    set the charge table: volts at 0,5,10,25,52.5,80,85,90.5,100 %");
    std::puts("  -nt MAH\t\t    with -n: also fit the charge table to a battery of MAH mAh");
    std::puts("  -ns PERCENT\t\t    with -nt: the charge at the start of every log (default: full charges)");
    std::printf("  -rf PATH\t\t    write each estimate to this file def:(%s)\n", tovu.result_path);
    std::puts("  -ts MS\t\t    step the model by the samples' timestamps, one fixed step per MS ms");
    std::puts("  -sf PATH\t\t    with -d: keep the estimate in PATH and resume from it at start");
    std::puts("  -nd\t\t\t    with -n: say which fitted values the logs determine");
    std::puts("  -nh PATH\t\t    with -n: the voltage error of the fitted model on this held-out log");
    std::puts("  -pb R,TAU\t\t    add a polarisation branch of R ohm and TAU s (fitted by -n; TAU 0: off)");
    std::puts("  -fg\t\t\t    with -d: stay in the foreground, for a supervisor (no fork)");
    std::puts("  -gl\t\t\t    with -d on a power supply: log temp and capacity in LOG.gauge");
    std::puts("  -lt MS\t\t    with -d: a new log generation every MS ms of the rows' timestamps");
    std::puts("  -lb BYTES\t\t    with -d: a new log generation before the log grows past BYTES");
}
