// The real daemon in hostile surroundings: files planted at its log path, a
// log deleted or replaced under it, a full file system and a file-size limit,
// a standard output that blocks or is closed, stray signals, and a reload
// before the first measurement. In each the service goes on measuring and
// reporting, and touches no file that is not its own.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/settings.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/daemon/stopped_child.h"
#include "tests/support/run_prog.h"

namespace {

constexpr int TIMEOUT_MS = 60000;

std::string not_logging(const std::string& log)
{
    return "Not logging, not a regular file of this service: " + log + "\n";
}

std::string rows_lost(long n) { return "Rows not written to log file: " + std::to_string(n) + "\n"; }

// Clears the child hook however the test ends.
struct child_setup_scope {
    explicit child_setup_scope(void (*setup)()) { start_daemon_child_setup = setup; }
    ~child_setup_scope() { start_daemon_child_setup = nullptr; }
};

void no_core_files()
{
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

class DaemonSurroundings : public daemon_test {
protected:
    void SetUp() override
    {
        daemon_test::SetUp();
        tiny_stream = read_raw_stream(tiny());
        ASSERT_EQ(tiny_stream.size(), 21u);
    }

    // Runs the stream to its end, then `between` (if any) while the daemon
    // waits, then SIGTERM; the status of the background process.
    int run_to_end_and_stop(const std::string& stream, int stdout_fd = -1,
                            const std::function<void(pid_t)>& between = nullptr)
    {
        daemon_processes p = start_daemon(args(), env(stream), out, stdout_fd);
        EXPECT_EQ(p.foreground_status, 0);
        if (p.background <= 0)
            return -1;
        bool ended = wait_for_text(trace, "get_data end", 1, TIMEOUT_MS);
        EXPECT_TRUE(ended) << "the stream was not served to its end";
        if (ended && between)
            between(p.background);
        signal_daemon(p.background, SIGTERM);
        return wait_for_exit(p.background, TIMEOUT_MS);
    }

    // The `rows`-line prefix of `lines` as its own stream file.
    std::string stream_of(std::vector<raw_line> lines, size_t rows)
    {
        lines.resize(rows + 1);
        const std::string path = dir.file("part.raw");
        write_raw_stream(path, lines);
        return path;
    }

    std::vector<raw_line> tiny_stream;
};

// --- What stands at the log path when the rotation cannot move it --------

// Ten non-empty folders in the generations' places: nothing moves.
void block_the_rotation(const std::string& log)
{
    for (int k = 1; k <= 10; ++k) {
        const std::string g = log + "." + std::to_string(k);
        ASSERT_EQ(mkdir(g.c_str(), 0755), 0);
        write_file(g + "/keep", "x");
    }
}

struct planted_case {
    const char* name;
    // Puts something at `log` and says what must be found there afterwards
    // (checked by `intact`); `victim` is a file outside the log's names.
    void (*plant)(const std::string& log, const std::string& victim);
    bool appended;  // the daemon's own previous log: rows follow its content
};

void PrintTo(const planted_case& c, std::ostream* os) { *os << c.name; }

const char* const VICTIM_TEXT = "not a log\n";
const char* const PREVIOUS_LOG = "previous rows\n";

void plant_own_log(const std::string& log, const std::string&) { write_file(log, PREVIOUS_LOG); }
void plant_hard_link(const std::string& log, const std::string& victim)
{
    ASSERT_EQ(link(victim.c_str(), log.c_str()), 0);
}
void plant_fifo(const std::string& log, const std::string&)
{
    ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
}
void plant_foreign_file(const std::string& log, const std::string&)
{
    write_file(log, VICTIM_TEXT);
    ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
}

class PlantedAtTheLogPath : public DaemonSurroundings,
                            public ::testing::WithParamInterface<planted_case> {};

TEST_P(PlantedAtTheLogPath, IsNeverEmptiedNorOpenedAndTheServiceGoesOn)
{
    const planted_case& c = GetParam();
    const std::string victim = dir.file("victim");
    write_file(victim, VICTIM_TEXT);
    block_the_rotation(log);
    c.plant(log, victim);

    EXPECT_EQ(run_to_end_and_stop(tiny()), 0);

    std::vector<raw_line> stream = tiny_stream;
    stream.push_back(stream.back());
    expected_run want = expected_daemon_rows(stream, {});
    ASSERT_EQ(want.rows.size(), 21u);
    EXPECT_EQ(trace_lines(trace, "set_result").size(), 21u);
    EXPECT_EQ(read_file(victim), VICTIM_TEXT);
    if (c.appended) {
        EXPECT_EQ(read_file(log), PREVIOUS_LOG + joined_rows(want.rows, 0, 21));
        EXPECT_EQ(read_file(out), START_LINE + "Log file could not be rotated, appending to it: " +
                                      log + "\n" + expected_console_lines(stream, 0, 21) +
                                      EXIT_LINE);
    } else {
        EXPECT_EQ(read_file(out), START_LINE + not_logging(log) +
                                      expected_console_lines(stream, 0, 21) + rows_lost(21) +
                                      EXIT_LINE);
        struct stat st;
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(read_file(log), VICTIM_TEXT);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedAtTheLogPath,
    ::testing::Values(planted_case{"own_previous_log", plant_own_log, true},
                      planted_case{"hard_link_to_another_file", plant_hard_link, false},
                      planted_case{"fifo", plant_fifo, false},
                      planted_case{"file_of_another_user", plant_foreign_file, false}),
    [](const ::testing::TestParamInfo<planted_case>& info) { return info.param.name; });

TEST_F(DaemonSurroundings, LogNameTooLongForItsGenerationsIsAppendedToNotEmptied)
{
    // 254 characters: "NAME.1" exceeds the file-name limit, so the log
    // cannot be moved aside. Relative, from the scratch folder.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    const std::string name(254, 'n');
    write_file(name, PREVIOUS_LOG);
    daemon_processes p = start_daemon({"-d", "-df", dev, "-lf", name, "-co", conf}, env(tiny()), out);
    bool ended = wait_for_text(trace, "get_data end", 1, TIMEOUT_MS);
    EXPECT_TRUE(ended);
    signal_daemon(p.background, SIGTERM);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
    std::string kept = read_file(name);
    ASSERT_EQ(chdir(cwd), 0);

    std::vector<raw_line> stream = tiny_stream;
    stream.push_back(stream.back());
    expected_run want = expected_daemon_rows(stream, {});
    EXPECT_EQ(kept, PREVIOUS_LOG + joined_rows(want.rows, 0, 21));
    EXPECT_EQ(read_file(out), START_LINE + "Log file could not be rotated, appending to it: " +
                                  name + "\n" + expected_console_lines(stream, 0, 21) +
                                  EXIT_LINE);
}

TEST_F(DaemonSurroundings, HardLinkRacedIntoPlaceAfterTheRotationIsNeverOpened)
{
    // A planter links the victim to the log path as fast as it can, while
    // daemons start one after another: whenever the link lands between the
    // rotation and the creation of the new log, the creation must refuse it.
    const std::string victim = dir.file("victim");
    write_file(victim, VICTIM_TEXT);
    std::atomic<bool> planting{true};
    std::thread planter([&] {
        while (planting.load())
            link(victim.c_str(), log.c_str());
    });
    const int starts = 100;
    int refused = 0;
    int logged = 0;
    std::vector<std::string> e = env(tiny());
    e.push_back("TOVU_EMU_AT_END=fail");
    for (int i = 0; i < starts && !HasFailure(); ++i) {
        write_file(out, "");
        daemon_processes p = start_daemon(args(), e, out);
        EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 255);
        EXPECT_EQ(read_file(victim), VICTIM_TEXT) << "start " << i;
        const std::string said = read_file(out);
        refused += count_text(said, not_logging(log));
        logged += count_text(said, "Not logging") == 0;
    }
    planting.store(false);
    planter.join();
    std::printf("race: %d of %d starts found the planted link and refused it, %d logged\n",
                refused, starts, logged);
    EXPECT_EQ(refused + logged, starts);
}

// --- The log deleted or replaced while the daemon runs --------------------

struct follow_case {
    const char* name;
    void (*change)(const std::string& log, const std::string& victim);
    const char* found;  // what the log path holds before rows 20 and 21, or
                        // null: something the daemon must leave alone
};

void PrintTo(const follow_case& c, std::ostream* os) { *os << c.name; }

void delete_log(const std::string& log, const std::string&) { ASSERT_EQ(unlink(log.c_str()), 0); }
void move_log_aside(const std::string& log, const std::string&)
{
    ASSERT_EQ(rename(log.c_str(), (log + ".old").c_str()), 0);
}
void put_a_new_file_in_place(const std::string& log, const std::string& victim)
{
    move_log_aside(log, victim);
    write_file(log, "put back\n");
}
void put_a_hard_link_in_place(const std::string& log, const std::string& victim)
{
    delete_log(log, victim);
    plant_hard_link(log, victim);
}
void put_a_fifo_in_place(const std::string& log, const std::string& victim)
{
    delete_log(log, victim);
    plant_fifo(log, victim);
}

// Descriptors of `pid` that still hold a deleted file inside `folder` (the
// test's own): one inherited from whatever started the suite is not the
// daemon's doing.
int deleted_files_held(pid_t pid, const std::string& folder)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    int held = 0;
    DIR* d = opendir(fds.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            held += std::strncmp(target, (folder + "/").c_str(), folder.size() + 1) == 0 &&
                    std::strstr(target, " (deleted)") != nullptr;
        }
    }
    if (d)
        closedir(d);
    return held;
}

class LogChangedUnderTheDaemon : public DaemonSurroundings,
                                 public ::testing::WithParamInterface<follow_case> {};

TEST_P(LogChangedUnderTheDaemon, IsFollowedToItsPathSafely)
{
    const follow_case& c = GetParam();
    const std::string victim = dir.file("victim");
    write_file(victim, VICTIM_TEXT);
    int held_after_change = -1;
    // Rows 0-19, then the change while the daemon waits; a SIGHUP lets the
    // last measurement through again (row 20) and SIGTERM once more (row 21).
    int status = run_to_end_and_stop(tiny(), -1, [&](pid_t pid) {
        c.change(log, victim);
        signal_daemon(pid, SIGHUP);
        EXPECT_TRUE(wait_for_text(trace, "get_data end", 2, TIMEOUT_MS));
        held_after_change = deleted_files_held(pid, dir.path);
    });
    EXPECT_EQ(status, 0);

    std::vector<raw_line> stream = tiny_stream;
    stream.push_back(stream.back());
    stream.push_back(stream.back());
    expected_run want = expected_daemon_rows(stream, {21});
    ASSERT_EQ(want.rows.size(), 22u);
    EXPECT_EQ(trace_lines(trace, "set_result").size(), 22u);
    EXPECT_EQ(read_file(victim), VICTIM_TEXT);
    // The file let go is not kept open: its space is freed.
    EXPECT_EQ(held_after_change, 0);
    const std::string before = START_LINE + expected_console_lines(stream, 0, 21);
    if (c.found != nullptr) {
        EXPECT_EQ(read_file(log), c.found + joined_rows(want.rows, 20, 2));
        EXPECT_EQ(read_file(out), before + "Log file reopened: " + log + "\n" + RELOAD_LINE +
                                      expected_console_lines(stream, 21, 1) + EXIT_LINE);
    } else {
        EXPECT_EQ(read_file(out), before + not_logging(log) + RELOAD_LINE +
                                      expected_console_lines(stream, 21, 1) + rows_lost(2) +
                                      EXIT_LINE);
    }
    if (file_exists(log + ".old")) {
        EXPECT_EQ(read_file(log + ".old"), joined_rows(want.rows, 0, 20));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogChangedUnderTheDaemon,
    ::testing::Values(follow_case{"deleted", delete_log, ""},
                      follow_case{"moved_aside", move_log_aside, ""},
                      follow_case{"replaced_by_a_new_file", put_a_new_file_in_place, "put back\n"},
                      follow_case{"replaced_by_a_hard_link", put_a_hard_link_in_place, nullptr},
                      follow_case{"replaced_by_a_fifo", put_a_fifo_in_place, nullptr}),
    [](const ::testing::TestParamInfo<follow_case>& info) { return info.param.name; });

// The path is looked up only when the open file says so (it lost its one
// name) or a signal may mean a rotation; between them a row costs one fstat.
// A log deleted under the running daemon, with no signal: the very next row
// goes to a new log at the path. The daemon stops itself (SIGSTOP, which no
// handler sees) at the request after its third row, so that the deletion
// falls between two rows whatever the machine's speed.
TEST_F(DaemonSurroundings, LogDeletedWithoutASignalIsFollowedAtTheNextRow)
{
    daemon_processes p = start_daemon(
        args(), env(tiny(), {"TOVU_EMU_SIGNAL=get_data:5:" + std::to_string(SIGSTOP)}), out);
    ASSERT_EQ(p.foreground_status, 0);
    ASSERT_GT(p.background, 0);
    ASSERT_TRUE(wait_until_stopped(p.background, TIMEOUT_MS));
    ASSERT_EQ(split_lines(read_file(log)).size(), 3u);
    ASSERT_EQ(unlink(log.c_str()), 0);
    ASSERT_TRUE(signal_daemon(p.background, SIGCONT));
    // A new log at the path with a row in it (the console, a file, is buffered).
    EXPECT_TRUE(wait_for_text(log, "\n", 1, TIMEOUT_MS));
    EXPECT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    const int held = deleted_files_held(p.background, dir.path);
    signal_daemon(p.background, SIGTERM);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);

    std::vector<raw_line> stream = tiny_stream;
    stream.push_back(stream.back());
    const expected_run want = expected_daemon_rows(stream, {});
    ASSERT_EQ(want.rows.size(), 21u);
    // The new log holds the rows from some row after the third to the last.
    const std::vector<std::string> got = split_lines(read_file(log));
    ASSERT_GE(got.size(), 1u);
    ASSERT_LE(got.size(), 18u);
    const size_t first = want.rows.size() - got.size();
    EXPECT_EQ(read_file(log), joined_rows(want.rows, first, got.size()));
    EXPECT_EQ(first, 3u);  // the row right after the deletion
    EXPECT_EQ(held, 0);  // the deleted log was let go at once
    EXPECT_EQ(count_text(read_file(out), "Log file reopened: " + log + "\n"), 1);
    EXPECT_EQ(count_text(read_file(out), "Rows not written"), 0);
}

// A log renamed aside keeps its one name: the daemon writes on into it until
// a signal (log rotation sends one) makes it look at the path, and the row
// of the measurement awaited at that signal already goes to the new log.
TEST_F(DaemonSurroundings, LogMovedAsideIsFollowedAtTheRowOfASignal)
{
    int status = run_to_end_and_stop(tiny(), -1, [&](pid_t) {
        ASSERT_EQ(rename(log.c_str(), (log + ".old").c_str()), 0);
    });
    EXPECT_EQ(status, 0);
    std::vector<raw_line> stream = tiny_stream;
    stream.push_back(stream.back());
    const expected_run want = expected_daemon_rows(stream, {});
    ASSERT_EQ(want.rows.size(), 21u);
    EXPECT_EQ(read_file(log + ".old"), joined_rows(want.rows, 0, 20));
    EXPECT_EQ(read_file(log), joined_rows(want.rows, 20, 1));
    // Each console line comes before its row is written.
    EXPECT_EQ(read_file(out), START_LINE + expected_console_lines(stream, 0, 21) +
                                  "Log file reopened: " + log + "\n" + EXIT_LINE);
}

TEST_F(DaemonSurroundings, LogFolderGoneStopsTheLoggingUntilItIsBack)
{
    const std::string folder = dir.file("logs");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    log = folder + "/tovu.log";
    // Rows 0-19; the folder moved away (row 20 has nowhere to go); a new
    // folder (row 21 in a new log); row 22 at SIGTERM.
    int status = run_to_end_and_stop(tiny(), -1, [&](pid_t pid) {
        ASSERT_EQ(rename(folder.c_str(), (folder + ".gone").c_str()), 0);
        signal_daemon(pid, SIGHUP);
        ASSERT_TRUE(wait_for_text(trace, "get_data end", 2, TIMEOUT_MS));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        signal_daemon(pid, SIGHUP);
        ASSERT_TRUE(wait_for_text(trace, "get_data end", 3, TIMEOUT_MS));
    });
    EXPECT_EQ(status, 0);

    std::vector<raw_line> stream = tiny_stream;
    for (int k = 0; k < 3; ++k)
        stream.push_back(stream.back());
    expected_run want = expected_daemon_rows(stream, {21, 22});
    ASSERT_EQ(want.rows.size(), 23u);
    EXPECT_EQ(read_file(folder + ".gone/tovu.log"), joined_rows(want.rows, 0, 20));
    EXPECT_EQ(read_file(log), joined_rows(want.rows, 21, 2));
    EXPECT_EQ(trace_lines(trace, "set_result").size(), 23u);
    EXPECT_EQ(read_file(out),
              START_LINE + expected_console_lines(stream, 0, 21) +
                  "Not logging, cannot create log file: " + log + " (No such file or directory)\n" +
                  RELOAD_LINE + expected_console_lines(stream, 21, 1) + "Log file reopened: " +
                  log + "\n" + rows_lost(1) + RELOAD_LINE + expected_console_lines(stream, 22, 1) +
                  EXIT_LINE);
}

// --- Storage faults ---------------------------------------------------------

// Splits a log into its lines; every one must be a whole row of `want`, in
// order from row 0. Returns how many there are.
size_t whole_rows_from_zero(const std::string& content, const std::vector<std::string>& want)
{
    size_t n = 0;
    for (size_t at = 0; at < content.size(); ++n) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos || n >= want.size() ||
            content.compare(at, end + 1 - at, want[n]) != 0) {
            ADD_FAILURE() << "line " << n << " is not row " << n << ": "
                          << content.substr(at, end == std::string::npos ? end : end - at);
            return n;
        }
        at = end + 1;
    }
    return n;
}

constexpr rlim_t FILE_SIZE_LIMIT = 32768;  // bytes: the log passes it, trace and console do not

void limit_file_size()
{
    rlimit limit{FILE_SIZE_LIMIT, RLIM_INFINITY};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = FILE_SIZE_LIMIT;
    setrlimit(RLIMIT_FSIZE, &limit);
}

TEST_F(DaemonSurroundings, FileSizeLimitCutsTheLogAtAWholeRowAndTheServiceGoesOn)
{
    std::vector<raw_line> day = read_raw_stream(examples_dir() + "/day.raw");
    ASSERT_GT(day.size(), 501u);
    const std::string stream = stream_of(day, 500);
    child_setup_scope scope(limit_file_size);
    // Without SIGXFSZ ignored the daemon dies at the limit (128 + 25).
    EXPECT_EQ(run_to_end_and_stop(stream), 0);

    day.resize(501);
    day.push_back(day.back());
    expected_run want = expected_daemon_rows(day, {});
    ASSERT_EQ(want.rows.size(), 501u);
    size_t fit = 0;
    for (size_t bytes = 0; fit < want.rows.size() && bytes + want.rows[fit].size() <= FILE_SIZE_LIMIT;)
        bytes += want.rows[fit++].size();
    ASSERT_LT(fit, 400u);
    std::string content = read_file(log);
    EXPECT_EQ(whole_rows_from_zero(content, want.rows), fit);
    EXPECT_EQ(content, joined_rows(want.rows, 0, fit));
    EXPECT_EQ(trace_lines(trace, "set_result").size(), 501u);
    std::printf("file-size limit %llu bytes: %zu whole rows (%zu bytes) kept, %zu lost, 501 "
                "reports\n",
                static_cast<unsigned long long>(FILE_SIZE_LIMIT), fit, content.size(), 501 - fit);
    EXPECT_EQ(read_file(out), START_LINE + expected_console_lines(day, 0, fit + 1) +
                                  "Failed to write log file: " + log + " (File too large)\n" +
                                  expected_console_lines(day, fit + 1, 500 - fit) +
                                  rows_lost(static_cast<long>(501 - fit)) + EXIT_LINE);
}

// A size-limited tmpfs mounted in the scratch folder (as root), unmounted
// however the test ends.
struct small_file_system {
    explicit small_file_system(const std::string& at, const char* size) : path(at)
    {
        mkdir(path.c_str(), 0755);
        mounted = mount("tovu-test", path.c_str(), "tmpfs", 0,
                        (std::string("size=") + size + ",mode=0755").c_str()) == 0;
        error = errno;
    }
    ~small_file_system()
    {
        if (mounted && umount(path.c_str()) != 0)
            umount2(path.c_str(), MNT_DETACH);
    }
    std::string path;
    bool mounted = false;
    int error = 0;
};

TEST_F(DaemonSurroundings, FullFileSystemLosesWholeRowsOnlyAndCountsThem)
{
    // 16 KiB, of which a filler takes half: the log fills the rest after
    // about a hundred rows; deleting the filler lets it go on.
    small_file_system small(dir.file("small"), "16k");
    if (!small.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(small.error);
    log = small.path + "/tovu.log";
    const std::string filler = small.path + "/filler";
    // (The log's lock file takes a page of the rest.)
    write_file(filler, std::string(4096, 'f'));
    std::vector<raw_line> day = read_raw_stream(examples_dir() + "/day.raw");
    const std::string stream = stream_of(day, 300);

    int status = run_to_end_and_stop(stream, -1, [&](pid_t pid) {
        ASSERT_EQ(unlink(filler.c_str()), 0);
        signal_daemon(pid, SIGHUP);
        EXPECT_TRUE(wait_for_text(trace, "get_data end", 2, TIMEOUT_MS));
    });
    EXPECT_EQ(status, 0);

    day.resize(301);
    day.push_back(day.back());
    day.push_back(day.back());
    expected_run want = expected_daemon_rows(day, {301});
    ASSERT_EQ(want.rows.size(), 302u);
    std::string content = read_file(log);
    // Rows 0 to fit - 1 whole, then rows 300 and 301 once there was room.
    const std::string tail = joined_rows(want.rows, 300, 2);
    ASSERT_GT(content.size(), tail.size());
    ASSERT_EQ(content.substr(content.size() - tail.size()), tail);
    const size_t fit = whole_rows_from_zero(content.substr(0, content.size() - tail.size()),
                                            want.rows);
    EXPECT_GT(fit, 50u);
    EXPECT_LT(fit, 300u);
    EXPECT_EQ(trace_lines(trace, "set_result").size(), 302u);
    std::printf("full file system: %zu whole rows kept, %zu lost, then rows 300 and 301 once "
                "there was room; 302 reports\n",
                fit, 300 - fit);
    EXPECT_EQ(read_file(out), START_LINE + expected_console_lines(day, 0, fit + 1) +
                                  "Failed to write log file: " + log +
                                  " (No space left on device)\n" +
                                  expected_console_lines(day, fit + 1, 300 - fit) +
                                  rows_lost(static_cast<long>(300 - fit)) + RELOAD_LINE +
                                  expected_console_lines(day, 301, 1) + EXIT_LINE);
}

// --- Standard output --------------------------------------------------------

TEST_F(DaemonSurroundings, PipeNobodyReadsLosesConsoleLinesOnly)
{
    // 3000 rows: the console lines fill a pipe's 64 KiB about halfway.
    std::vector<raw_line> day = read_raw_stream(examples_dir() + "/day.raw");
    ASSERT_GT(day.size(), 3001u);
    const std::string stream = stream_of(day, 3000);
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    // The read end stays open, unread, until the daemon has ended.
    int status = run_to_end_and_stop(stream, pipe_fds[1]);
    close(pipe_fds[1]);
    close(pipe_fds[0]);
    EXPECT_EQ(status, 0);
    day.resize(3001);
    day.push_back(day.back());
    EXPECT_EQ(read_file(log), joined_rows(expected_daemon_rows(day, {}).rows, 0, 3001));
    EXPECT_EQ(trace_lines(trace, "set_result").size(), 3001u);
}

struct closed_case {
    const char* name;
    void (*close_them)();
};

void PrintTo(const closed_case& c, std::ostream* os) { *os << c.name; }

void close_stdout() { close(1); }
void close_all_three()
{
    close(0);
    close(1);
    close(2);
}

class ClosedStandardStreams : public DaemonSurroundings,
                              public ::testing::WithParamInterface<closed_case> {};

TEST_P(ClosedStandardStreams, NeverMakeAFileTheConsole)
{
    // 300 rows: more console lines than an output buffer holds, so that
    // they would be written out while the daemon runs.
    std::vector<raw_line> day = read_raw_stream(examples_dir() + "/day.raw");
    const std::string stream = stream_of(day, 300);
    child_setup_scope scope(GetParam().close_them);
    EXPECT_EQ(run_to_end_and_stop(stream), 0);
    day.resize(301);
    day.push_back(day.back());
    // Only rows: no console line went into the log.
    EXPECT_EQ(read_file(log), joined_rows(expected_daemon_rows(day, {}).rows, 0, 301));
    EXPECT_EQ(trace_lines(trace, "set_result").size(), 301u);
    EXPECT_EQ(read_file(out), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedStandardStreams,
                         ::testing::Values(closed_case{"stdout", close_stdout},
                                           closed_case{"all_three", close_all_three}),
                         [](const ::testing::TestParamInfo<closed_case>& info) {
                             return info.param.name;
                         });

// --- Other signals ----------------------------------------------------------

struct signal_case {
    const char* name;
    int signo;
    bool stops;  // a clean stop like SIGTERM; otherwise ignored
};

void PrintTo(const signal_case& c, std::ostream* os) { *os << c.name; }

class OtherSignals : public DaemonSurroundings, public ::testing::WithParamInterface<signal_case> {};

TEST_P(OtherSignals, StopCleanlyOrAreIgnored)
{
    const signal_case& c = GetParam();
    child_setup_scope scope(no_core_files);
    // An ignored signal is raised in the daemon itself, at the start of a
    // request in the middle of the stream: its handler, if it had one,
    // would have run before the request goes on, so the rows show at once
    // whether it was ignored.
    const std::string raised =
        "TOVU_EMU_SIGNAL=get_data:8:" + std::to_string(c.signo);
    daemon_processes p =
        start_daemon(args(), c.stops ? env(tiny()) : env(tiny(), {raised}), out);
    ASSERT_EQ(p.foreground_status, 0);
    ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    if (!c.stops) {
        // Ignored: not even the wait for the next measurement noticed it.
        EXPECT_EQ(trace_lines(trace, "signal ").size(), 1u);
        EXPECT_EQ(trace_lines(trace, "get_data line=").size(), 21u);
        signal_daemon(p.background, SIGTERM);
    } else {
        signal_daemon(p.background, c.signo);
    }
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
    std::vector<raw_line> stream = tiny_stream;
    stream.push_back(stream.back());
    EXPECT_EQ(read_file(out), START_LINE + expected_console_lines(stream, 0, 21) + EXIT_LINE);
    EXPECT_EQ(read_file(log), joined_rows(expected_daemon_rows(stream, {}).rows, 0, 21));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtherSignals,
    ::testing::Values(signal_case{"SIGINT", SIGINT, true}, signal_case{"SIGQUIT", SIGQUIT, true},
                      signal_case{"SIGUSR1", SIGUSR1, false},
                      signal_case{"SIGUSR2", SIGUSR2, false},
                      signal_case{"SIGALRM", SIGALRM, false}),
    [](const ::testing::TestParamInfo<signal_case>& info) { return info.param.name; });

// --- A reload or stop before the first measurement -------------------------

struct early_case {
    const char* name;
    const char* signals;  // TOVU_EMU_SIGNAL, before the first get-data
    int reloads;          // reload lines before the rows
    bool stopped;         // stopped before any measurement
};

void PrintTo(const early_case& c, std::ostream* os) { *os << c.name; }

class BeforeTheFirstMeasurement : public DaemonSurroundings,
                                  public ::testing::WithParamInterface<early_case> {};

TEST_P(BeforeTheFirstMeasurement, ReloadSeedsFromARealMeasurement)
{
    const early_case& c = GetParam();
    std::vector<std::string> e = env(tiny());
    e.push_back(std::string("TOVU_EMU_SIGNAL=") + c.signals);
    daemon_processes p = start_daemon(args(), e, out);
    ASSERT_EQ(p.foreground_status, 0);
    std::string reloads;
    for (int k = 0; k < c.reloads; ++k)
        reloads += RELOAD_LINE;
    if (c.stopped) {
        // Stopped before its start was complete: the starting command saw
        // the background process end, with 0.
        EXPECT_EQ(p.background, -1);
        EXPECT_EQ(read_file(out), START_LINE + reloads + EXIT_LINE);
        EXPECT_TRUE(trace_lines(trace, "get_data").empty());
        EXPECT_EQ(read_file(log), "");
        return;
    }
    ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    signal_daemon(p.background, SIGTERM);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);

    // The seed is the stream's first measurement, read after the reload.
    std::vector<raw_line> stream = tiny_stream;
    stream.push_back(stream.back());
    expected_run want = expected_daemon_rows(stream, {0});
    EXPECT_EQ(read_file(log), joined_rows(want.rows, 0, 21));
    EXPECT_EQ(read_file(out), START_LINE + reloads + expected_console_lines(stream, 0, 21) +
                                  EXIT_LINE);
    std::vector<std::string> results = trace_lines(trace, "set_result");
    ASSERT_EQ(results.size(), 21u);
    EXPECT_EQ(results[0], "set_result percent=" + std::to_string(want.results[0].first) +
                              " volts=" + std::to_string(want.results[0].second));
    // From the seed's 3.8 V or so, not from a zero state (0 V, 0 %).
    double first_estimate = 0.0;
    ASSERT_EQ(std::sscanf(read_file(log).c_str(), "%*d,%*u,%lf", &first_estimate), 1);
    EXPECT_GT(first_estimate, 3.5);
}

// Signal numbers in the emulator's plan: SIGHUP is 1, SIGTERM 15.
static_assert(SIGHUP == 1 && SIGTERM == 15, "signal numbers of the plans below");

INSTANTIATE_TEST_SUITE_P(
    Cases, BeforeTheFirstMeasurement,
    ::testing::Values(early_case{"sighup_at_the_device_open", "open:1:1", 1, false},
                      early_case{"sighup_at_the_intervals", "set_update:1:1", 1, false},
                      // The second comes during the reload that the first caused.
                      early_case{"two_sighups", "open:1:1,set_update:2:1", 2, false},
                      early_case{"sighup_then_sigterm", "open:1:1,set_update:2:15", 1, true},
                      early_case{"sigterm_at_the_device_open", "open:1:15", 0, true}),
    [](const ::testing::TestParamInfo<early_case>& info) { return info.param.name; });

}  // namespace
