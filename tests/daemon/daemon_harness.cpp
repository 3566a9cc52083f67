/*
 * Launches the daemon as a child, follows its foreground and background processes to their ends,
 * and computes the output a correct run should give. start_daemon relies on become_subreaper
 * having succeeded, because the background process is found by comparing this process's children
 * before and after the launch. The expected rows come from running the observer in this process,
 * with file-level variables carrying the stream position, model and last state between its two
 * callbacks. Both the reference run and the sample conversion read the global settings at the
 * moment of the call, so those must match the daemon's.
 */
#include "tests/daemon/daemon_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/device.h"
#include "frame/settings.h"
#include "logs/sample_log.h"
#include "model/battery_model.h"
#include "model/observer.h"
#include "tests/support/run_prog.h"

std::vector<raw_line> read_raw_stream(const std::string& path)
{
    // Reading stops at the first line that does not parse as five numbers, and the lines before it
    // are kept. A file that cannot be opened gives an empty vector.
    std::vector<raw_line> lines;
    std::ifstream in(path);
    long long v, c, d;
    unsigned long long t;
    int a;
    while (in >> v >> c >> d >> t >> a)
        lines.push_back({static_cast<int32_t>(v), static_cast<int32_t>(c),
                         static_cast<int32_t>(d), t, a});
    return lines;
}

void write_raw_stream(const std::string& path, const std::vector<raw_line>& lines)
{
    FILE* f = std::fopen(path.c_str(), "w");
    for (const raw_line& r : lines)
        std::fprintf(f, "%d %d %d %llu %d\n", r.voltage, r.charge_current, r.discharge_current,
                     static_cast<unsigned long long>(r.timestamp), r.asleep);
    std::fclose(f);
}

sample sample_from_raw(const raw_line& r)
{
    // Raw values are fixed point with 16 fractional bits: a current of 32768 becomes 0.5. Only the
    // voltage is also scaled by a setting, so the same raw line converts differently after
    // voltage_scale changes.
    const double unit = 1.0 / 65536.0;
    return sample(static_cast<double>(r.voltage) * unit * tovu.voltage_scale,
                  static_cast<double>(r.charge_current) * unit,
                  static_cast<double>(r.discharge_current) * unit, r.timestamp, r.asleep);
}

std::vector<std::string> emulator_env(const std::string& device, const std::string& stream,
                                      const std::string& trace,
                                      const std::vector<std::string>& extra)
{
    // Options already set by the caller are kept and joined with a colon: "a=1" gives
    // "ASAN_OPTIONS=a=1:verify_asan_link_order=0", and an unset or empty variable adds no colon.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The emulator is preloaded in front of a sanitized binary's runtime.
    std::string asan_options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                               (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    std::vector<std::string> env{"LD_PRELOAD=" TOVU_EMU_LIBRARY, asan_options,
                                 "TOVU_EMU_PATH=" + device, "TOVU_EMU_STREAM=" + stream,
                                 "TOVU_EMU_TRACE=" + trace, "TOVU_EMU_SPEED=0"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

void (*start_daemon_child_setup)() = nullptr;

void expect_failed_start(const daemon_processes& p, int status)
{
    // These are EXPECT checks, not ASSERT, so that a mismatch still reaches the cleanup below.
    EXPECT_EQ(p.foreground_status, status);
    EXPECT_EQ(p.background, -1);
    // A start that should have failed and did not leaves no daemon behind.
    if (p.background > 0 && signal_daemon(p.background, SIGKILL))
        wait_for_exit(p.background, 60000);
}

// True when an orphaned grandchild is re-parented to this process. Under
// qemu-user, which refuses both PR_SET_CHILD_SUBREAPER and
// PR_GET_CHILD_SUBREAPER, this is how the test learns that the native
// launcher that started the emulator made it a subreaper.
static bool orphans_come_here()
{
    // The grandchild reports its own pid and its new parent's pid through this pipe.
    int report[2];
    if (pipe(report) != 0)
        return false;
    const pid_t self = getpid();
    pid_t child = fork();
    if (child == 0) {
        // Taken before the second fork: if the grandchild asked for its parent's pid itself, the
        // child might already be gone and the adopter's pid would be taken for it.
        const pid_t parent = getpid();
        pid_t grandchild = fork();
        if (grandchild == 0) {
            // Waits (at most 10 s) for its parent to end, then says who
            // adopted it.
            for (int waited = 0; getppid() == parent && waited < 10000; ++waited)
                usleep(1000);
            pid_t words[2] = {getpid(), getppid()};
            ssize_t w = write(report[1], words, sizeof words);
            _exit(w == static_cast<ssize_t>(sizeof words) ? 0 : 1);
        }
        // Ending at once is what orphans the grandchild.
        _exit(grandchild > 0 ? 0 : 1);
    }
    // With this write end closed, the read below sees end of file if the grandchild ends without
    // reporting, instead of blocking forever.
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        return false;
    }
    int wstatus;
    while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    pid_t words[2] = {-1, -1};
    ssize_t n;
    while ((n = read(report[0], words, sizeof words)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    const bool adopted = n == static_cast<ssize_t>(sizeof words) && words[1] == self;
    // Left unreaped, it would stay in /proc as a zombie and be listed by own_children.
    if (adopted && words[0] > 0)  // our child now: reap it
        while (waitpid(words[0], &wstatus, 0) < 0 && errno == EINTR) {
        }
    return adopted;
}

// Without subreaping the background process goes to init and cannot be
// found among our children, so a refusal fails the test at once, unless
// this process is a subreaper already.
static bool become_subreaper(int* refusal)
{
    // The answer is kept for the life of the process, a refusal included, so the prctl call and
    // the probe run at most once.
    static int result = -1;  // 0: a subreaper; else the refusal's errno
    if (result < 0) {
        result = prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) == 0 ? 0 : errno;
        if (result != 0 && orphans_come_here())
            result = 0;
    }
    *refusal = result;
    return result == 0;
}

// Finds children by scanning /proc for processes whose parent is this one. Children that have
// exited but are not yet reaped are listed too, so a daemon that ended quickly is still found.
static std::vector<pid_t> own_children()
{
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return children;
    const pid_t self = getpid();
    while (dirent* e = readdir(proc)) {
        char* end;
        // Names that are not wholly a number, such as "self", leave end short of the terminator
        // and are skipped.
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        // "pid (comm) state ppid ...": comm may hold blanks, so parse after ')'.
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state;
        long ppid;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
            children.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return children;
}

daemon_processes start_daemon(const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& output,
                              int stdout_fd)
{
    daemon_processes p;
    int refusal = 0;
    if (!become_subreaper(&refusal)) {
        ADD_FAILURE() << "PR_SET_CHILD_SUBREAPER refused (" << std::strerror(refusal)
                      << ") and orphans are not re-parented to this process";
        return p;
    }
    // Taken before the fork, so that children left from earlier starts are not mistaken for this
    // daemon.
    std::vector<pid_t> before = own_children();
    pid_t pid = fork();
    if (pid < 0)
        return p;
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = stdout_fd >= 0 ? stdout_fd
                                 : open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<std::string> argv{tovu_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        launch_command launch = make_launch(argv, env);
        // putenv keeps the pointer it is given, so each entry needs a copy of its own; the copies
        // last until execv replaces the process.
        for (const std::string& e : launch.env)
            putenv(strdup(e.c_str()));
        if (start_daemon_child_setup != nullptr)
            start_daemon_child_setup();
        std::vector<char*> cargv;
        // The pointers refer into launch.argv, which must stay unchanged until execv.
        for (std::string& a : launch.argv)
            cargv.push_back(&a[0]);
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        // _exit skips the exit handlers and stdio buffers inherited from the test process. The 127
        // appears as foreground_status.
        _exit(127);
    }
    // This wait also reaps the foreground process, so it is not among the children listed next.
    // Once it has ended, its orphan has been re-parented here. If several new children exist, the
    // last one listed is taken.
    p.foreground_status = wait_for_exit(pid, 30000);
    for (pid_t child : own_children()) {
        bool old = false;
        for (pid_t b : before)
            old = old || b == child;
        if (!old)
            p.background = child;
    }
    return p;
}

bool signal_daemon(pid_t pid, int sig)
{
    // To kill, 0 means the caller's process group and -1 means every process it may signal, and -1
    // is the value of background when none was found.
    if (pid <= 0) {
        ADD_FAILURE() << "no background process to signal (pid " << pid << ")";
        return false;
    }
    return kill(pid, sig) == 0;
}

static void sleep_ms(int ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    // An interrupted nanosleep stores the time left in t, so the retry sleeps only the remainder.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Gives the exit code, or 128 plus the signal number: a process ended by SIGKILL (9) gives 137.
// The status can be collected only once; a second call for the same pid returns -1.
int wait_for_exit(pid_t pid, int timeout_ms)
{
    if (pid <= 0)
        return -1;
    for (int waited = 0;; ++waited) {
        int wstatus = 0;
        pid_t r = waitpid(pid, &wstatus, WNOHANG);
        if (r == pid)
            return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        if (r < 0 && errno != EINTR)
            return -1;
        // The count is of one-millisecond sleeps, so the real wait can exceed timeout_ms. The
        // killed process is reaped as well, so it does not linger as a child.
        if (waited >= timeout_ms) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            return -1;
        }
        sleep_ms(1);
    }
}

int count_text(const std::string& content, const std::string& text)
{
    int n = 0;
    // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
        ++n;
    return n;
}

bool wait_for_text(const std::string& path, const std::string& text, int count, int timeout_ms)
{
    // The count covers the whole file, so waiting for a second reload means asking for 2, not 1. A
    // timeout of 0 returns false without reading.
    for (int waited = 0; waited < timeout_ms; waited += 2) {
        if (count_text(read_file(path), text) >= count)
            return true;
        sleep_ms(2);
    }
    return false;
}

std::vector<std::string> trace_lines(const std::string& trace, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& line : split_lines(read_file(trace)))
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    return out;
}

// The reference run: the observer's own code, fed the same measurements with
// reloads at the same places.
namespace {
// State shared by the callbacks below, which receive no context argument. Only one reference run
// can therefore be in progress at a time.
const std::vector<raw_line>* ref_stream;
size_t ref_next;
size_t ref_end;
sample ref_current;
battery_model* ref_model;
state_pair ref_last;
int ref_index;
expected_run* ref_out;

const sample* ref_source()
{
    // ref_end bounds the current stretch between reloads; null tells the observer that its input
    // is over.
    if (ref_next >= ref_end)
        return nullptr;
    ref_current = sample_from_raw((*ref_stream)[ref_next++]);
    return &ref_current;
}

void ref_step(double x0, double x1)
{
    // The row pairs the new state with the measurement ref_source handed out last, so each step
    // must come before the next fetch.
    const sample& s = ref_current;
    char row[512];
    std::snprintf(row, sizeof row, TOVU_LOG_ROW_FORMAT, ref_index++,
                  static_cast<unsigned long long>(s.timestamp()), x0, voltage_to_percent(x0),
                  net_current(s), s.charge_current(), s.discharge_current(), s.voltage(),
                  voltage_to_percent(s.voltage()), s.asleep());
    ref_out->rows.push_back(row);
    ref_out->results.push_back({report_word(voltage_to_percent(x0)), report_word(x0)});
    ref_model->set_bulk_voltage(x0);
    // Kept so that the run after a reload can continue from here.
    ref_last = state_pair(x0, x1);
}

battery_model* ref_make_model()
{
    // Reads the settings at each call, which is how a change made at a reload reaches the model.
    return new battery_model(0.0, tovu.rc, tovu.re, tovu.cc, tovu.cb, tovu.cb_slope);
}
}  // namespace

expected_run expected_daemon_rows(const std::vector<raw_line>& stream,
                                  const std::vector<int>& reload_before_row,
                                  void (*settings_at_reload)(int reload))
{
    expected_run out;
    if (stream.empty())
        return out;
    ref_stream = &stream;
    ref_out = &out;
    ref_index = 0;
    ref_current = sample_from_raw(stream[0]);
    // The starting voltage adds net current times tovu.re to the measured one: 3.9 V with a net
    // current of 0.5 and re of 0.1 gives 3.95. Both states start from it.
    double seed = ref_current.voltage() + net_current(ref_current) * tovu.re;
    state_pair initial(seed, seed);
    ref_model = ref_make_model();
    ref_last = initial;  // a reload before the first step goes on from here
    ref_next = 1;
    const size_t rows = stream.size() - 1;
    // Row i comes from stream line i + 1, hence the added 1. With 21 lines and reloads before rows
    // 5 and 12, ref_end is 6, 13 and then 21, giving rows 0-4, 5-11 and 12-19. The indices must
    // ascend and not exceed the number of rows, since ref_source checks only ref_end.
    ref_end = 1 + (reload_before_row.empty() ? rows : static_cast<size_t>(reload_before_row[0]));
    observer_run(&initial, ref_model, ref_source, ref_step, tovu.observer_rate);
    for (size_t k = 0; k < reload_before_row.size(); ++k) {
        // Must come before the new model and run, which take their parameters from the settings.
        if (settings_at_reload != nullptr)
            settings_at_reload(static_cast<int>(k));
        delete ref_model;
        ref_model = ref_make_model();
        // Of the old model only the bulk voltage carries over; the rest starts afresh.
        ref_model->set_bulk_voltage(ref_last.bulk);
        ref_end = 1 + (k + 1 < reload_before_row.size()
                           ? static_cast<size_t>(reload_before_row[k + 1])
                           : rows);
        // A copy, because ref_step overwrites ref_last while the observer runs.
        state_pair from = ref_last;
        observer_run(&from, ref_model, ref_source, ref_step, tovu.observer_rate);
    }
    delete ref_model;
    ref_model = nullptr;
    return out;
}

std::string expected_console_lines(const std::vector<raw_line>& stream, size_t first,
                                   size_t count)
{
    std::string out;
    char line[1024];
    // A range past the end is cut short: a 21-line stream has rows 0 to 19.
    for (size_t i = first; i < first + count && i + 1 < stream.size(); ++i) {
        sample s = sample_from_raw(stream[i + 1]);
        std::snprintf(line, sizeof line, "%d,%llu,%lf,%lf\n", static_cast<int>(i),
                      static_cast<unsigned long long>(s.timestamp()), net_current(s),
                      s.voltage());
        out += line;
    }
    return out;
}

std::string joined_rows(const std::vector<std::string>& rows, size_t first, size_t count)
{
    std::string out;
    for (size_t i = first; i < first + count && i < rows.size(); ++i)
        out += rows[i];
    return out;
}

void make_discharging_supply(const std::string& folder)
{
    // Fails if the folder already exists. ASSERT_EQ returns only from this function, so the
    // calling test goes on.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Values are in millionths of a volt and an ampere; the negative current marks discharge.
    write_file(folder + "/voltage_now", "3900000\n");
    write_file(folder + "/current_now", "-500000\n");
    write_file(folder + "/status", "Discharging\n");
}

void daemon_test::SetUp()
{
    char name[] = "tovu";
    char* argv[] = {name, nullptr};
    // The settings are global to the process, so they are set again for each test. A derived
    // fixture that overrides SetUp has to call this one.
    set_defaults(1, argv);
    write_file(conf, "");
}

std::vector<std::string> daemon_test::args(const std::vector<std::string>& extra) const
{
    std::vector<std::string> a{"-d", "-df", dev, "-lf", log, "-co", conf};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

std::vector<std::string> daemon_test::env(const std::string& stream,
                                          const std::vector<std::string>& extra) const
{
    return emulator_env(dev, stream, trace, extra);
}
