/*
 * Refits the battery model from the rotated log generations and installs it as the configuration
 * when it does better on a generation kept out of the fit. run_calibration loads the settings,
 * picks a capacity to count charge with and surveys the generations. The fit, the voltage score
 * and the replays then run in forked children, whose printed output is parsed back into numbers.
 * Checks follow in order, and the first that fails ends the run with its reason in the history.
 * The settings in `tovu` are process-wide, so load_from must fill them before they are read; a
 * child changes just its own copy.
 */
#include "calibrate/calibrate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "calibrate/history.h"
#include "daemon/ps_reader.h"
#include "daemon/result_record.h"
#include "fit/charge_table.h"
#include "fit/fit_report.h"
#include "fit/identification.h"
#include "frame/atomic_file.h"
#include "frame/config.h"
#include "frame/settings.h"
#include "frame/settings_load.h"
#include "logs/replay.h"
#include "logs/sample_log.h"

namespace {

constexpr int LOG_GENERATIONS = 10;  // as the daemon keeps them
constexpr double MS_PER_HOUR = 3600000.0;

// ---- Small file and text helpers.

bool read_text(const std::string& path, std::string* out)
{
    // A file that cannot be opened gives false and leaves `out` as it was; an empty file gives
    // true and an empty text.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    return true;
}

std::string folder_of(const std::string& path)
{
    // "tovu.log" gives ".", "/tovu.log" gives "/" and "/a/tovu.log" gives "/a", so that a file
    // name can be joined to the result.
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string base_name(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> lines_of(const std::string& text)
{
    // Lines keep their newline, so joining them gives the text back: "a\nb" becomes "a\n" and "b".
    // installed_configuration tells a cut-off last line by the missing newline.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

bool starts_with(const std::string& text, const char* prefix)
{
    // The comparison stops after the prefix's length; a text shorter than the prefix does not
    // match.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A power supply attribute: one decimal number on its line, above zero.
double attribute(const std::string& folder, const char* name)
{
    // 0.0 stands for a file that is missing, holds no number or holds one not above zero. Callers
    // therefore use the result directly as a condition.
    std::string text;
    if (!read_text(folder + "/" + name, &text))
        return 0.0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod leaves `end` at the start when it converts nothing; what follows the number, such as
    // the line's newline, is ignored.
    if (end == text.c_str() || !std::isfinite(v) || v <= 0.0)
        return 0.0;
    return v;
}

std::string utc_now()
{
    const time_t now = std::time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    char text[32];
    // The first ten characters are the date, which print_history cuts out with %.10s.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
    return text;
}

// ---- Running a part of the program in a child process: the fit and the
// scores keep their process-wide state and their fatal exits to themselves,
// and the memory a fit takes is given back when it ends.

struct child_result {
    int status;          // exit status, 128 + signal, -1: could not run
    std::string output;  // its standard output
};

child_result run_child(void (*body)(const std::vector<std::string>&),
                       const std::vector<std::string>& args)
{
    // Runs `body` in a fork with its standard output on a pipe, and collects that output until the
    // child's end closes. A status of -1 means that no child was started.
    child_result r = {-1, ""};
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of programs started later; the copy dup2
    // makes on standard output does not carry the flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return r;
    // Text still buffered here would be copied by the fork and flushed again by the child, into
    // the pipe whose contents the parent parses.
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return r;
    }
    if (pid == 0) {
        // Ends with the calibrator (a stop, a kill): no fit runs on alone.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may end between the fork and the prctl, and then no death signal would come.
        // Comparing with the id taken before the fork catches that.
        if (getppid() != parent)
            _exit(127);
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        body(args);
        // _exit does not flush stdio, so the body's buffered output is pushed out by hand. It also
        // keeps the child from running the exit handlers and static destructors it copied from the
        // parent.
        std::fflush(nullptr);
        _exit(0);
    }
    // The parent must drop its own write end: while it is open, read never reports the end of the
    // output.
    close(pipe_fds[1]);
    char buffer[4096];
    for (;;) {
        // The pipe is emptied before the wait. A child that prints more than the pipe holds would
        // block on its write, and waiting for it first would then never end.
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0)
            r.output.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL (9) gives 137, so a signal never looks like success.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// The settings as the daemon loads them, from `args` (argv[0] first).
void load_from(const std::vector<std::string>& args)
{
    static std::vector<std::string> kept;  // the argument references live on
    kept = args;
    static std::vector<char*> argv;
    argv.clear();
    // The pointers are taken once `kept` is complete, since filling it can move the strings. A
    // second call replaces them, so pointers from an earlier load must not be used after it.
    for (std::string& a : kept)
        argv.push_back(&a[0]);
    // The closing null follows the convention of main's argv and is not counted in tovu_argc.
    argv.push_back(nullptr);
    tovu_argc = static_cast<int>(kept.size());
    tovu_argv = argv.data();
    load_settings(tovu_argc, tovu_argv);
}

// Child bodies. The last argument of the fit is the candidate's path.
void fit_body(const std::vector<std::string>& args)
{
    // The candidate's path is no option, so it is taken off before the load. The load reads the
    // configuration in force; only then is config_path turned to the candidate, so that the
    // identification writes there and not over the live file.
    std::vector<std::string> load(args.begin(), args.end() - 1);
    load_from(load);
    copy_path_setting(tovu.config_path, args.back().c_str());
    tovu.write_model = 1;
    run_identification();
}

void score_body(const std::vector<std::string>& args)
{
    // No fit runs here: the values just loaded are reported as they stand, and the parent takes
    // the held-out error from the printed lines. The log to score comes with -nh in the arguments.
    load_from(args);
    fit_score_prepare();
    const fitted_model in_force = {tovu.rc,          tovu.re,           tovu.cc,
                                   tovu.cb,          tovu.cb_slope,     tovu.sleep_error,
                                   tovu.branch_r_ohm, tovu.branch_tau_s};
    report_fit(in_force, nullptr, nullptr, 0, nullptr);
}

// The -l replay of the held-out log with the configuration the arguments name.
void replay_body(const std::vector<std::string>& args)
{
    load_from(args);
    run_cb_stream();
}

// The percentages of a -l replay's lines ("%d,%lf,%lf,...": the third field).
std::vector<double> replay_percentages(const std::string& output)
{
    std::vector<double> out;
    for (const std::string& line : lines_of(output)) {
        int index = 0;
        double bulk = 0.0, percent = 0.0;
        // A line counts only when all three fields convert: "7,3.81,54.2" gives 54.2. A percentage
        // is later paired with its sample by its place in this list, not by the printed index.
        if (std::sscanf(line.c_str(), "%d,%lf,%lf", &index, &bulk, &percent) == 3)
            out.push_back(percent);
    }
    return out;
}

// RMS percentage points of `percent` against `charge` where the charge is
// known; NaN when fewer than `least` samples are.
double points_against(const std::vector<double>& percent, const std::vector<double>& charge,
                      long least)
{
    double sum = 0.0;
    long n = 0;
    for (size_t k = 0; k < percent.size() && k < charge.size(); ++k) {
        // The charge is not known at such a sample, so it enters neither the sum nor the count.
        if (!std::isfinite(charge[k]) || charge[k] < 0.0 || charge[k] > 100.0)
            continue;
        sum += (percent[k] - charge[k]) * (percent[k] - charge[k]);
        ++n;
    }
    // Differences of 3 and 4 points over two samples give sqrt(25 / 2), about 3.54. The test n > 0
    // guards the division should `least` be zero.
    return n >= least && n > 0 ? std::sqrt(sum / static_cast<double>(n)) : NAN;
}

// The fit's output without the spinner's characters.
std::string without_spinner(const std::string& text)
{
    // A backspace goes together with the spinner character after it, and a '|' at the start of a
    // line goes by itself: "|\b/\b-Rc: 0.1" becomes "Rc: 0.1".
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\b') {
            if (i + 1 < text.size() && std::strchr("/-\\|", text[i + 1]) != nullptr)
                ++i;
            continue;
        }
        if (text[i] == '|' && (out.empty() || out.back() == '\n'))
            continue;
        out += text[i];
    }
    return out;
}

// What the fit's report (fit/fit_report.h, fit/charge_table.h) says, read
// from its lines.
struct fit_outcome {
    // NAN in this and in fit_cost means that the report had no such line; run_calibration tests
    // for it with isfinite.
    double held_out_rms_v = NAN;
    double capacity_mah = 0.0;
    bool capacity_learned = false;
    double fit_cost = NAN;
    std::string determined;      // names of the values determined, blank separated
    std::string undetermined;
    std::string last_line;       // the last line: the message of a failed fit
};

fit_outcome read_fit_output(const std::string& raw)
{
    // Ties this code to the wording of the report: a changed phrase there leaves its field at the
    // default here. When a line comes twice, the later number wins.
    fit_outcome o;
    static const char* const names[] = {"Rc", "Re", "Cc", "Cb", "CbSlope", "err"};
    for (const std::string& full : lines_of(without_spinner(raw))) {
        std::string line = full;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        // Kept for lines of any kind, so that after a failed fit the history can quote its
        // message.
        if (!line.empty())
            o.last_line = line;
        double v = 0.0;
        // sscanf returns 1 as soon as the number is converted; the words after it are not checked.
        if (std::sscanf(line.c_str(), "Held-out voltage error: %lf V RMS", &v) == 1)
            o.held_out_rms_v = v;
        else if (std::sscanf(line.c_str(), "Capacity: %lf mAh", &v) == 1) {
            o.capacity_mah = v;
            o.capacity_learned = line.find(" learned from ") != std::string::npos;
        } else if (std::sscanf(line.c_str(), "Fit check: cost %lf", &v) == 1)
            o.fit_cost = v;
        for (const char* name : names) {
            const std::string prefix = std::string(name) + ": ";
            // The name must open the line and a second ": " must follow: "Rc: 0.13: not
            // determined" is taken, a bare "Rc: 0.13" is not.
            if (!starts_with(line, prefix.c_str()) || line.find(": ", prefix.size()) == std::string::npos)
                continue;
            std::string& list = line.find(": not determined", prefix.size()) != std::string::npos
                                    ? o.undetermined
                                    : o.determined;
            list += (list.empty() ? "" : " ") + std::string(name);
        }
    }
    return o;
}

bool listed(const std::string& list, const std::string& name)
{
    // Whole words are compared, so "Cb" is not found in a list that holds only "CbSlope".
    std::istringstream words(list);
    std::string w;
    while (words >> w) {
        if (w == name)
            return true;
    }
    return false;
}

// True when `path` reads as a whole configuration; the settings stay as they were.
bool configuration_reads(const std::string& path)
{
    // read_config writes into the process-wide settings, so the whole structure is copied first
    // and put back whether or not the file reads.
    const settings before = tovu;
    const int bad = read_config(path.c_str());
    tovu = before;
    return bad == 0;
}

// The process the result file names, when it is a running tovu (never this
// process, never an id below 2).
pid_t running_daemon(const std::string& result_path)
{
    result_record record;
    if (result_path.empty() || read_result_file(result_path.c_str(), &record) != RESULT_FILE_OK)
        return -1;
    const long pid = record.pid;
    // Checked before the id can reach kill, where 0, -1 and other negative numbers address groups
    // of processes instead of one.
    if (pid < 2 || pid == getpid() || pid > 0x3fffffff)
        return -1;
    std::string comm;
    // The result file can outlive its writer and the id may since belong to another program, so
    // the process's own name decides. The kernel ends that name with a newline, hence the one in
    // the comparison.
    if (!read_text("/proc/" + std::to_string(pid) + "/comm", &comm) || comm != "tovu\n")
        return -1;
    return static_cast<pid_t>(pid);
}

// Runs a command and waits: its exit status, -1 when it could not run.
int run_command(const std::vector<std::string>& args)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        std::vector<char*> argv;
        // execvp takes pointers to non-const characters but does not change them. The strings live
        // in `args`, which the child has as its own copy.
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. The caller sees 127, an ordinary non-zero status, and
        // not -1.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// run_calibration treats the last two differently: with NO_DAEMON the new configuration stays
// installed, with RELOAD_FAILED the old one is put back.
enum reload_outcome { RELOADED, NO_DAEMON, RELOAD_FAILED };

reload_outcome reload_daemon(bool systemd, const std::string& result_path, std::string* how)
{
    if (systemd) {
        // Any non-zero status counts as no daemon: an inactive unit, and also a systemctl that
        // cannot be run (127 from the child).
        if (run_command({"systemctl", "is-active", "--quiet", "tovu"}) != 0)
            return NO_DAEMON;
        *how = "systemctl reload tovu";
        return run_command({"systemctl", "reload", "tovu"}) == 0 ? RELOADED : RELOAD_FAILED;
    }
    const pid_t pid = running_daemon(result_path);
    if (pid < 0)
        return NO_DAEMON;
    *how = "SIGHUP to " + std::to_string(pid);
    // A zero from kill says that the signal was sent; the daemon's reading of the file is not
    // waited for.
    return kill(pid, SIGHUP) == 0 ? RELOADED : RELOAD_FAILED;
}

// ---- The run's data.

struct generation {
    std::string path;
    long samples = 0;
    unsigned long long lines = 0;
    unsigned long long skipped = 0;
    // From the first row's timestamp to the last one's, pauses included.
    double hours = 0.0;
    long charging = 0;      // rows with a net current below -CAL_MOVING_A
    long discharging = 0;   // ... above CAL_MOVING_A
    long full_charges = 0;  // charges to full, as the charge table's fit finds them
    std::vector<long long> steps;  // positive timestamp steps between awake rows, ms
};

// Reads one generation for its figures; the samples are not kept.
log_read_status survey(const std::string& path, double capacity_mah, generation* g)
{
    // The sample array belongs to this function after a successful read and is released once the
    // figures are taken.
    log_read got;
    const log_read_status status = read_whole_rows(path.c_str(), &got);
    if (status != LOG_READ_OK)
        return status;
    g->path = path;
    g->samples = got.count;
    g->lines = got.lines;
    g->skipped = got.skipped;
    for (int i = 0; i < got.count; ++i) {
        const sample& s = got.samples[i];
        const double current = net_current(s);
        // Each comparison adds 0 or 1. A positive net current is a discharge; a row within
        // CAL_MOVING_A of zero counts for neither side.
        g->charging += current < -CAL_MOVING_A;
        g->discharging += current > CAL_MOVING_A;
        // Pairs with a sleeping row, and pairs where the time stands still or goes back, give no
        // step, as they say nothing about the sampling interval.
        if (i > 0 && !s.asleep() && !got.samples[i - 1].asleep() &&
            s.timestamp() > got.samples[i - 1].timestamp())
            g->steps.push_back(static_cast<long long>(s.timestamp() - got.samples[i - 1].timestamp()));
    }
    g->full_charges = static_cast<long>(
        find_full_charges(got.samples, got.count, capacity_mah, tovu.sleep_error).size());
    // A single row, or a last timestamp not after the first, leaves the hours at zero. A span of
    // 7,200,000 ms gives 2.
    if (got.count > 1 && got.samples[got.count - 1].timestamp() > got.samples[0].timestamp())
        g->hours = (got.samples[got.count - 1].timestamp() - got.samples[0].timestamp()) / MS_PER_HOUR;
    delete[] got.samples;
    return LOG_READ_OK;
}

const char* read_reason(log_read_status status)
{
    switch (status) {
    case LOG_READ_CANNOT_OPEN: return "cannot be opened";
    case LOG_READ_TOO_MANY: return "too many rows";
    case LOG_READ_LINE_TOO_LONG: return "a line too long";
    case LOG_READ_ERROR: return "a read error";
    case LOG_READ_NO_MEMORY: return "no memory";
    default: return "no whole row";
    }
}

// The logs' own interval: the median step between awake rows, to 10 ms.
int logs_interval_ms(const std::vector<generation>& fitted)
{
    std::vector<long long> steps;
    for (const generation& g : fitted)
        steps.insert(steps.end(), g.steps.begin(), g.steps.end());
    // Without a single usable step the result is 0, which is what the fit then gets as its -ts
    // value.
    if (steps.empty())
        return 0;
    // Only the middle element has to be in its place, so a full sort is not needed. With an even
    // count this is the upper of the two middle steps.
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    long long median = steps[steps.size() / 2];
    // Steps of 5000, 5004 and 60000 ms have the median 5004, which becomes (5004 + 5) / 10 * 10 =
    // 5000; the long gap has no pull. Below a second the median is kept unrounded.
    if (median >= 1000)
        median = (median + 5) / 10 * 10;
    return static_cast<int>(std::min<long long>(std::max<long long>(median, 1), 0x7fffffff));
}

std::string hint_words(const std::string& source, const std::string& folder)
{
    // The names are those that power_supply_capacity and run_calibration put into a hint. A new
    // source needs its own branch, or it is reported as --mah.
    if (source == "charge_full")
        return "the power supply's charge_full (the fuel gauge's learned full charge) in " + folder;
    if (source == "charge_full_design")
        return "the power supply's charge_full_design (its design capacity) in " + folder;
    if (source == "energy_full" || source == "energy_full_design")
        return "the power supply's " + source + " over voltage_min_design in " + folder;
    if (source == "in_force")
        return "the capacity of the model in force (the last one installed)";
    return "--mah";
}

struct run_report {
    history_entry entry;
    // The exit status: 0 also when the model in force is kept by decision, 1 when something could
    // not be read, written or run.
    int status = 0;
};

// Says the decision in words, appends it to the history; the exit status.
int finish(const std::string& history_path, run_report& r)
{
    // Printed before the history is written, so the decision is seen even when the append fails.
    // That failure turns the status into 1, also after a successful installation.
    std::printf("Decision: %s: %s\n", r.entry.installed ? "installed" : "model in force kept",
                r.entry.reason.c_str());
    if (!append_history(history_path, r.entry)) {
        std::printf("Cannot write the history: %s (%s)\n", history_path.c_str(),
                    std::strerror(errno));
        return 1;
    }
    return r.status;
}

}  // namespace

// A calibration never drops a setting of the daemon's.
std::string installed_configuration(const std::string& fitted_text, const std::string& in_force,
                                    double learned_mah)
{
    // The fitted lines come first, then those lines of the configuration in force whose key the
    // fit does not own.
    std::string fitted = fitted_text;
    // A learned capacity replaces whatever lc= lines the fit wrote, leaving exactly one. With zero
    // the fitted text is taken unchanged.
    if (learned_mah > 0.0) {
        fitted.clear();
        for (const std::string& line : lines_of(fitted_text)) {
            if (line.compare(0, 3, "lc=") != 0)
                fitted += line;
        }
        fitted += learned_capacity_line(learned_mah);
    }
    // The keys for which the fitted text is the only source. An old line with such a key is
    // dropped even if the fit wrote none; a key missing from this list would be carried over
    // beside its fitted line.
    static const char* const fitted_keys[] = {"cc", "cb", "rc", "re", "vf", "cf",
                                              "lr", "sl", "se", "ct", "ts", "pb", "lc"};
    std::string out = fitted;
    for (const std::string& line : lines_of(in_force)) {
        // A last line without its newline may be cut short, and another line appended to it would
        // run into it, so it is not carried over.
        if (line.empty() || line.back() != '\n')
            continue;
        // The key ends at '=' or at the line's end: "rc=0.13" gives "rc". A line without '=' is
        // its own key and so is kept, unless it is blank.
        const std::string key = line.substr(0, line.find_first_of("=\r\n"));
        bool fitted_key = false;
        for (const char* k : fitted_keys)
            fitted_key = fitted_key || key == k;
        if (!fitted_key && key.find_first_not_of(" \t\r\n") != std::string::npos)
            out += line;
    }
    return out;
}

// The battery folder the daemon reads for `given` (-df): in a folder of
// supplies the same choice as the daemon's; `given` itself otherwise, or
// when there is no one battery to choose (the hint then falls back).
std::string battery_folder(const char* given)
{
    char chosen[TOVU_PATH_CAPACITY];
    char message[512];
    if (ps_choose_battery(given, chosen, message, sizeof message))
        return chosen;
    return given;
}

capacity_hint power_supply_capacity(const std::string& folder)
{
    // Stays without a capacity when the folder is missing or no attribute is usable; the caller
    // tests for mah <= 0. The order matters: the learned full charge is preferred to the design
    // value, and charge to energy.
    capacity_hint h;
    struct stat st;
    if (folder.empty() || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return h;
    // µAh; µWh over µV is Ah.
    if (double v = attribute(folder, "charge_full")) {
        // 2850000 µAh give 2850 mAh.
        h = {v / 1000.0, "charge_full"};
    } else if (double d = attribute(folder, "charge_full_design")) {
        h = {d / 1000.0, "charge_full_design"};
    } else if (double vmin = attribute(folder, "voltage_min_design")) {
        // 11000000 µWh over 3850000 µV are about 2.857 Ah, so 2857 mAh.
        if (double e = attribute(folder, "energy_full"))
            h = {e / vmin * 1000.0, "energy_full"};
        else if (double ed = attribute(folder, "energy_full_design"))
            h = {ed / vmin * 1000.0, "energy_full_design"};
    }
    return h;
}

double power_supply_design_mah(const std::string& folder)
{
    // The design values only, never the learned ones: print_history divides by this for the
    // battery's health. Zero means unknown, and the health is then left out.
    if (double d = attribute(folder, "charge_full_design"))
        return d / 1000.0;
    const double vmin = attribute(folder, "voltage_min_design");
    const double ed = attribute(folder, "energy_full_design");
    return vmin > 0.0 && ed > 0.0 ? ed / vmin * 1000.0 : 0.0;
}

bool parse_calibrate_options(int argc, char** argv, calibrate_options* out)
{
    // Arguments not known here are passed over without an error; the settings loader gets the same
    // argv whole.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--history") == 0) {
            out->history = true;
        } else if (std::strcmp(argv[i], "--systemd") == 0) {
            out->systemd = true;
        } else if (std::strcmp(argv[i], "--mah") == 0) {
            char* end = nullptr;
            const double v = i + 1 < argc ? std::strtod(argv[i + 1], &end) : 0.0;
            // The first test must stay first: without a following argument, argv[i + 1] holds no
            // text to compare. "2850x" is refused because the conversion stops before the end, and
            // so are "inf" and "nan".
            if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || !std::isfinite(v) ||
                v <= 0.0) {
                std::printf("tovu-calibrate: --mah needs a capacity in mAh above zero\n");
                return false;
            }
            out->mah = v;
            // Steps over the value, so that it is not looked at as an option.
            ++i;
        }
    }
    return true;
}

int run_calibration(int argc, char** argv, const calibrate_options& options)
{
    // A write past the file-size limit fails instead of ending the run.
    signal(SIGXFSZ, SIG_IGN);
    // The command line as given. The children start from it and add their own options, so they
    // load the same configuration as this process.
    std::vector<std::string> base(argv, argv + argc);
    load_from(base);
    const std::string log_path = tovu.log_path;
    const std::string config_path = tovu.config_path;
    const std::string device_path = battery_folder(tovu.device_path);
    const std::string result_path = tovu.result_path;
    const std::string folder = folder_of(log_path);
    const std::string history_path = folder + "/calibration.csv";
    const std::vector<history_entry> history = read_history(history_path);
    // Points into `history`, which is const and so cannot move its entries. The loop leaves it at
    // the last installed entry in file order.
    const history_entry* last_installed = nullptr;
    for (const history_entry& e : history) {
        if (e.installed)
            last_installed = &e;
    }

    run_report r;
    r.entry.time = utc_now();
    r.entry.capacity_source = "-";
    r.entry.in_force_rms_v = NAN;
    r.entry.candidate_rms_v = NAN;
    // The one way out without an installation: it records the reason and the status, and finish
    // writes the entry.
    auto keep = [&](const std::string& why, int status) {
        r.entry.installed = false;
        r.entry.reason = why;
        r.status = status;
        return finish(history_path, r);
    };

    // The capacity the charge table is counted with when the logs cannot
    // decide it: what the phone's own gauge knows first.
    capacity_hint hint = power_supply_capacity(device_path);
    // Tried in turn while no capacity is known: the power supply, the last installed model, then
    // --mah, which therefore does not override the other two.
    if (hint.mah <= 0.0 && last_installed != nullptr && last_installed->capacity_mah > 0.0)
        hint = {last_installed->capacity_mah, "in_force"};
    if (hint.mah <= 0.0 && options.mah > 0.0)
        hint = {options.mah, "mah"};
    if (hint.mah <= 0.0)
        return keep("no capacity known: no charge_full or charge_full_design in the power "
                    "supply and none learned yet; give --mah",
                    0);

    // The generations, newest first; the log being written is never read.
    std::vector<generation> found;
    // Room for one generation to hold out and CAL_MAX_FIT_GENERATIONS to fit. A missing number is
    // stepped over and does not end the search.
    for (int g = 1; g <= LOG_GENERATIONS && found.size() < 1 + CAL_MAX_FIT_GENERATIONS; ++g) {
        const std::string path = log_path + "." + std::to_string(g);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        generation gen;
        const log_read_status status = survey(path, hint.mah, &gen);
        if (status == LOG_READ_NO_WHOLE_ROW || (status == LOG_READ_OK && gen.samples == 0)) {
            std::printf("Generation %s skipped: no whole row\n", path.c_str());
            continue;
        }
        // A generation that exists but cannot be read ends the run, unlike an empty one, which is
        // merely skipped.
        if (status != LOG_READ_OK)
            return keep("generation " + base_name(path) + " cannot be read (" +
                            read_reason(status) + ")",
                        1);
        found.push_back(gen);
    }
    if (found.size() < 2)
        return keep("too little data: " + std::to_string(found.size()) +
                        " whole generation(s) beside " + base_name(log_path) +
                        "; one is held out and at least one more is fitted",
                    0);
    // The newest generation long enough to score on; a shorter one after it
    // (a restart, a power cut) is fitted with the older ones.
    size_t held_at = 0;
    // When none is long enough this stops at the oldest, and the check on held-out rows below then
    // ends the run.
    while (held_at + 1 < found.size() && found[held_at].samples < CAL_MIN_HELD_OUT_SAMPLES)
        ++held_at;
    // A copy, taken before erase shifts the entries after it.
    const generation held = found[held_at];
    found.erase(found.begin() + static_cast<long>(held_at));
    std::vector<generation> fitted = found;
    long samples = 0, charging = 0, discharging = 0, full_charges = 0;
    // The line counts start with the held-out generation, so damage there weighs too; rows and
    // hours count the fitted ones only.
    unsigned long long lines = held.lines, skipped = held.skipped;
    double hours = 0.0;
    for (const generation& g : fitted) {
        samples += g.samples;
        charging += g.charging;
        discharging += g.discharging;
        full_charges += g.full_charges;
        hours += g.hours;
        lines += g.lines;
        skipped += g.skipped;
    }
    r.entry.generations = static_cast<int>(fitted.size());
    r.entry.samples = samples;
    r.entry.hours = hours;
    std::printf("Data: %zu generation(s), %ld rows over %.1f h, fitted; %s (%ld rows) held out\n",
                fitted.size(), samples, hours, base_name(held.path).c_str(), held.samples);
    char need[320];
    std::snprintf(need, sizeof need,
                  "too little data: %.1f h, %ld rows (%ld charging, %ld discharging), %ld "
                  "charge(s) to full, %ld held-out rows; a fit needs %.0f h, %ld rows (%ld each "
                  "way), a charge to full and %ld held-out rows",
                  hours, samples, charging, discharging, full_charges, held.samples,
                  CAL_MIN_FIT_HOURS, CAL_MIN_FIT_SAMPLES, CAL_MIN_MOVING_SAMPLES,
                  CAL_MIN_HELD_OUT_SAMPLES);
    // Both directions of current must be present, since a long log that only discharges would pass
    // the tests on hours and rows.
    if (hours < CAL_MIN_FIT_HOURS || samples < CAL_MIN_FIT_SAMPLES ||
        charging < CAL_MIN_MOVING_SAMPLES || discharging < CAL_MIN_MOVING_SAMPLES ||
        full_charges < 1 || held.samples < CAL_MIN_HELD_OUT_SAMPLES)
        return keep(need, 0);
    if (lines > 0 && static_cast<double>(skipped) / static_cast<double>(lines) > CAL_MAX_SKIPPED_SHARE) {
        char why[160];
        std::snprintf(why, sizeof why,
                      "%llu of %llu lines are no whole row: more than %.0f %% (a damaged log)",
                      skipped, lines, CAL_MAX_SKIPPED_SHARE * 100.0);
        return keep(why, 0);
    }

    const int interval_ms = logs_interval_ms(fitted);
    std::printf("Capacity hint: %.0f mAh from %s\n", hint.mah,
                hint_words(hint.source, device_path).c_str());

    // The fit, in a child, writing its candidate beside the history.
    const std::string candidate = folder + "/calibration.candidate";
    // Removed first, so that a candidate left by an earlier run cannot be read below as the result
    // of this fit.
    std::remove(candidate.c_str());
    std::vector<std::string> fit_args = base;
    fit_args.push_back("-n");
    for (const generation& g : fitted)
        fit_args.push_back(g.path);
    char mah_text[32];
    std::snprintf(mah_text, sizeof mah_text, "%.3f", hint.mah);
    // The candidate's path must stay last: fit_body takes the last argument off before it loads
    // the rest.
    fit_args.insert(fit_args.end(), {"-nt", mah_text, "-ts", std::to_string(interval_ms), "-nh",
                                     held.path, candidate});
    const child_result fit = run_child(fit_body, fit_args);
    const fit_outcome o = read_fit_output(fit.output);
    std::string fitted_text;
    // A zero status is not enough: the candidate must also be readable, as its text is what gets
    // installed.
    if (fit.status != 0 || !read_text(candidate, &fitted_text)) {
        std::remove(candidate.c_str());
        return keep("the fit failed (" + (o.last_line.empty() ? "status " + std::to_string(fit.status) : o.last_line) + ")", 1);
    }
    r.entry.capacity_mah = o.capacity_mah;
    r.entry.capacity_source = o.capacity_learned ? "logs" : hint.source;
    r.entry.candidate_rms_v = o.held_out_rms_v;
    r.entry.determined = o.determined;
    std::printf("Capacity: %.0f mAh, %s\n", o.capacity_mah,
                o.capacity_learned ? "learned from a run-down in the logs"
                                   : ("not determined by the logs: " + hint_words(hint.source, device_path)).c_str());

    // The model in force on the same held-out generation.
    std::vector<std::string> score_args = base;
    score_args.insert(score_args.end(), {"-nh", held.path});
    const child_result score = run_child(score_body, score_args);
    // The child's status is not looked at. Without a held-out line the value stays NAN, and the
    // comparisons below handle that.
    r.entry.in_force_rms_v = read_fit_output(score.output).held_out_rms_v;
    std::printf("Held-out voltage error on %s: model in force %.6f V, fitted model %.6f V RMS\n",
                base_name(held.path).c_str(), r.entry.in_force_rms_v, r.entry.candidate_rms_v);

    // The percentage each model shows on the held-out generation against the
    // charge counted there from its own charges to full (the charge table
    // fit's count, with the capacity just used): a model whose voltage fits
    // better but whose table reads the day worse must not replace the other.
    r.entry.in_force_points = NAN;
    r.entry.candidate_points = NAN;
    {
        log_read got;
        if (read_whole_rows(held.path.c_str(), &got) == LOG_READ_OK) {
            // The anchors and the count use the capacity the fit reported, and both replays are
            // measured against this same count.
            const std::vector<charge_anchor> anchors =
                find_full_charges(got.samples, got.count, o.capacity_mah, tovu.sleep_error);
            const std::vector<double> charge =
                count_charge(got.samples, got.count, o.capacity_mah, tovu.sleep_error, anchors);
            delete[] got.samples;
            std::vector<std::string> replay_args = base;
            replay_args.insert(replay_args.end(), {"-co", config_path, "-l", held.path});
            r.entry.in_force_points = points_against(
                replay_percentages(run_child(replay_body, replay_args).output), charge,
                CAL_MIN_HELD_OUT_SAMPLES);
            // The third argument from the end is the path after "-co", given the four appended
            // above. Only the configuration changes between the two replays.
            replay_args[replay_args.size() - 3] = candidate;
            r.entry.candidate_points = points_against(
                replay_percentages(run_child(replay_body, replay_args).output), charge,
                CAL_MIN_HELD_OUT_SAMPLES);
        }
        if (std::isfinite(r.entry.in_force_points) && std::isfinite(r.entry.candidate_points))
            std::printf("Held-out charge error on %s against the charge counted from its charges "
                        "to full: model in force %.2f, fitted model %.2f points RMS\n",
                        base_name(held.path).c_str(), r.entry.in_force_points,
                        r.entry.candidate_points);
        else
            std::printf("Held-out charge error: not scored, %s has no charge to full to count "
                        "from\n",
                        base_name(held.path).c_str());
    }

    const double in_force_rms = r.entry.in_force_rms_v;
    const double fitted_rms = r.entry.candidate_rms_v;
    auto reject = [&](const std::string& why) {
        std::remove(candidate.c_str());
        return keep(why, 0);
    };
    // Has to come before the comparisons: each of them is false for NAN, except the negated margin
    // test, which is skipped when the model in force has no score.
    if (!std::isfinite(fitted_rms))
        return reject("the fitted model could not be scored on the held-out generation");
    // Determined values the fitted model would lose.
    if (last_installed != nullptr) {
        std::istringstream words(last_installed->determined);
        std::string w;
        while (words >> w) {
            // Refuses only when the report names the value as not determined; a value it does not
            // mention passes.
            if (listed(o.undetermined, w))
                return reject(w + " is not determined by these logs; the model in force had it determined");
        }
    }
    if (std::isfinite(o.fit_cost) && samples > 0) {
        // Undoes the cost's factor of 1000 to get an RMS in volts: a cost of 20 over 20000 rows is
        // sqrt(20 / 1000 / 20000) = 0.001 V.
        const double own_rms = std::sqrt(o.fit_cost / 1000.0 / static_cast<double>(samples));
        if (fitted_rms > CAL_JUMP_FACTOR * own_rms) {
            char why[200];
            std::snprintf(why, sizeof why,
                          "the held-out error jumped to %.6f V from %.6f V over the fitted logs: "
                          "the newest day looks like another cell",
                          fitted_rms, own_rms);
            return reject(why);
        }
    }
    // The error has to be strictly below the margin: with a CAL_MARGIN of 0.05 and 0.0100 V in
    // force, 0.0095 V is refused. Without a score for the model in force the test is skipped and
    // the fitted model goes on.
    if (std::isfinite(in_force_rms) && !(fitted_rms < (1.0 - CAL_MARGIN) * in_force_rms)) {
        char why[160];
        std::snprintf(why, sizeof why, "not better by %.0f %% on the held-out generation (%+.1f %%)",
                      CAL_MARGIN * 100.0, (fitted_rms / in_force_rms - 1.0) * 100.0);
        return reject(why);
    }
    // Equal points pass, and so does a held-out generation that could not be scored; only a worse
    // reading refuses.
    if (std::isfinite(r.entry.in_force_points) && std::isfinite(r.entry.candidate_points) &&
        r.entry.candidate_points > r.entry.in_force_points) {
        char why[160];
        std::snprintf(why, sizeof why,
                      "its percentage reads the held-out generation worse (%.2f against %.2f "
                      "points)",
                      r.entry.candidate_points, r.entry.in_force_points);
        return reject(why);
    }
    char better[96];
    if (std::isfinite(in_force_rms))
        std::snprintf(better, sizeof better, "better by %.1f %% on the held-out generation",
                      (1.0 - fitted_rms / in_force_rms) * 100.0);
    else
        std::snprintf(better, sizeof better, "the model in force could not be scored");

    // Installing: the previous configuration kept whole, then the new one
    // written whole beside it and renamed over it.
    std::string in_force_text;
    // False when there is no configuration yet. Then no .previous file is written, and undoing the
    // installation means deleting the new file.
    const bool had_config = read_text(config_path, &in_force_text);
    // A capacity learned from a run-down becomes the model's learned
    // capacity; otherwise the one in force (which the fit wrote) stays.
    const double learned_mah = o.capacity_learned ? o.capacity_mah : 0.0;
    std::string merged = installed_configuration(fitted_text, in_force_text, learned_mah);
    // The merged text is tried out in the candidate's place before the live file is touched. If it
    // does not read back whole, only the fitted lines are installed.
    if (!write_file_whole(candidate.c_str(), merged.data(), merged.size()) ||
        !configuration_reads(candidate))
        merged = installed_configuration(fitted_text, "", learned_mah);  // the lines kept would not read
    std::remove(candidate.c_str());
    const std::string previous = config_path + ".previous";
    // Done before the live file is replaced, so that a failure here leaves the configuration in
    // force untouched.
    if (had_config && !write_file_whole(previous.c_str(), in_force_text.data(), in_force_text.size()))
        return keep("cannot keep the configuration in force as " + base_name(previous) + " (" +
                        std::strerror(errno) + ")",
                    1);
    if (!write_file_whole(config_path.c_str(), merged.data(), merged.size())) {
        // Saved at once, because the reads and writes below can overwrite errno before the message
        // is made.
        const int error = errno;
        // A failed sync of the folder after the rename leaves the new file in place.
        std::string now;
        if (read_text(config_path, &now) && now == merged && had_config)
            write_file_whole(config_path.c_str(), in_force_text.data(), in_force_text.size());
        return keep("cannot write " + base_name(config_path) + " (" + std::strerror(error) + ")", 1);
    }
    std::string how;
    switch (reload_daemon(options.systemd, result_path, &how)) {
    case RELOADED:
        r.entry.reason = std::string(better) + "; the daemon reloaded it (" + how + ")";
        break;
    case NO_DAEMON:
        r.entry.reason = std::string(better) + "; no daemon running: it takes effect at the next start";
        break;
    case RELOAD_FAILED:
        // The file goes back to its earlier state, so that the next start does not pick up a model
        // the history lists as not installed.
        if (had_config)
            write_file_whole(config_path.c_str(), in_force_text.data(), in_force_text.size());
        else
            std::remove(config_path.c_str());
        return keep("the reload failed (" + how + "): the configuration in force was put back", 1);
    }
    // Set only here, after the reload's outcome is known; the next run takes its in-force capacity
    // and determined values from such entries.
    r.entry.installed = true;
    return finish(history_path, r);
}

int print_history(int argc, char** argv)
{
    std::vector<std::string> base(argv, argv + argc);
    load_from(base);
    const std::string path = folder_of(tovu.log_path) + "/calibration.csv";
    const std::vector<history_entry> history = read_history(path);
    int installed = 0;
    for (const history_entry& e : history)
        installed += e.installed;
    std::printf("Calibration history %s: %zu run(s), %d installed\n", path.c_str(), history.size(),
                installed);
    const history_entry* first = nullptr;
    const history_entry* last = nullptr;
    for (const history_entry& e : history) {
        std::printf("%s  %s  %s\n", e.time.c_str(), e.installed ? "installed" : "kept     ",
                    e.reason.c_str());
        // Only installed entries with a capacity enter the summary. `first` is set once and `last`
        // moves on, so both are set or neither is.
        if (e.installed && e.capacity_mah > 0.0) {
            std::printf("    capacity %.0f mAh (%s), held-out error %.6f V\n", e.capacity_mah,
                        e.capacity_source.c_str(), e.candidate_rms_v);
            first = first == nullptr ? &e : first;
            last = &e;
        }
    }
    if (last == nullptr) {
        std::printf("Capacity: nothing learned yet\n");
        return 0;
    }
    // 3000 mAh at first and 2850 mAh at last print as -5.0 %. With a single entry both are the
    // same and the change is zero.
    std::printf("Capacity: %.0f mAh on %.10s, %.0f mAh on %.10s (%+.1f %%)", first->capacity_mah,
                first->time.c_str(), last->capacity_mah, last->time.c_str(),
                (last->capacity_mah / first->capacity_mah - 1.0) * 100.0);
    // 2700 mAh against a design of 3000 mAh reads as a health of 90 %.
    const double design = power_supply_design_mah(battery_folder(tovu.device_path));
    if (design > 0.0)
        std::printf("; health %.0f %% of the design capacity %.0f mAh", last->capacity_mah / design * 100.0,
                    design);
    std::printf("\n");
    return 0;
}
