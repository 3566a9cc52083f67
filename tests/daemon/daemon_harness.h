// Runs the real tovu daemon on the device emulator and watches both of its
// processes: the test process becomes a child subreaper, so the background
// process is re-parented to it and its exit status can be collected.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/sample.h"
#include "tests/support/run_prog.h"

// What the daemon writes to its console as it starts, stops and rereads its
// configuration.
inline const std::string START_LINE = "Tovu: daemon starting...\n";
inline const std::string EXIT_LINE = "TOVU daemon exiting\n";
inline const std::string RELOAD_LINE = "HUP received. reread config\n";

// One measurement of a raw device stream.
struct raw_line {
    int32_t voltage;
    int32_t charge_current;
    int32_t discharge_current;
    uint64_t timestamp;
    int32_t asleep;
};

std::vector<raw_line> read_raw_stream(const std::string& path);
void write_raw_stream(const std::string& path, const std::vector<raw_line>& lines);

// The daemon's conversion of a measurement, with the settings now in force.
sample sample_from_raw(const raw_line& r);

// Environment for a run on the emulator: LD_PRELOAD, the emulated path, the
// stream, the trace, full speed unless `extra` says otherwise.
std::vector<std::string> emulator_env(const std::string& device, const std::string& stream,
                                      const std::string& trace,
                                      const std::vector<std::string>& extra = {});

struct daemon_processes {
    int foreground_status = -1;  // 0..255, 128+signal; -1: not seen
    pid_t background = -1;       // -1 when none was found
};

// Starts tovu with `args`, standard output and error appended to `output`,
// standard input /dev/null (or `stdout_fd` when >= 0 for the output), waits
// for the foreground process and finds the background one.
daemon_processes start_daemon(const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& output,
                              int stdout_fd = -1);

// A start that failed before the daemon's first measurement and log: the
// starting command ends with the background process's status (the message
// already written), and no background process is left to find.
void expect_failed_start(const daemon_processes& p, int status = 255);

// Run in the child just before it becomes tovu, its standard streams set up:
// how a test changes what the daemon inherits (a closed descriptor, a
// resource limit). Null: nothing. A test that sets it clears it again.
extern void (*start_daemon_child_setup)();

// Sends `sig` to the daemon's background process `pid`, found by
// start_daemon. Never signals anything else: a pid that is not a positive
// process id (none was found) fails the calling test and sends nothing.
// True when the signal was sent.
bool signal_daemon(pid_t pid, int sig);

// Waits for `pid` (a child of this process); on timeout kills it and returns -1.
int wait_for_exit(pid_t pid, int timeout_ms);

// Polls until `path` contains `count` occurrences of `text`; false on timeout.
bool wait_for_text(const std::string& path, const std::string& text, int count, int timeout_ms);

int count_text(const std::string& content, const std::string& text);

// Lines of the trace that start with `prefix`.
std::vector<std::string> trace_lines(const std::string& trace, const std::string& prefix);

// Bytes the observer run would write for `stream` lines, reloading (a fresh
// run from the state reached) before each index in `reloads`; the settings in
// force are the process's own `tovu`. The rows carry indices from 0. The
// first stream line only seeds the state. `settings_at_reload` may change the
// settings before each reload's run.
struct expected_run {
    std::vector<std::string> rows;           // log rows, with line ends
    std::vector<std::pair<int, int>> results;  // the result report of each row
};
expected_run expected_daemon_rows(const std::vector<raw_line>& stream,
                                  const std::vector<int>& reload_before_row,
                                  void (*settings_at_reload)(int reload) = nullptr);

// The console lines "%d,%llu,%lf,%lf\n" of rows [first, first + count) of a
// run on `stream` (row i is stream line i + 1), with the settings in force.
std::string expected_console_lines(const std::vector<raw_line>& stream, size_t first,
                                   size_t count);

// Rows [first, first + count) of `rows`, concatenated.
std::string joined_rows(const std::vector<std::string>& rows, size_t first, size_t count);

// Makes the folder `folder` a power supply of a discharging battery: 3.9 V,
// 0.5 A drawn, status Discharging. A failure fails the calling test.
void make_discharging_supply(const std::string& folder);

// Base of the end-to-end fixtures: a scratch folder with the daemon's files,
// the built-in settings in force (the reference rows are made with them), the
// configuration file present and empty.
class daemon_test : public ::testing::Test {
protected:
    void SetUp() override;

    // -d on the folder's device, log and configuration, then `extra`.
    std::vector<std::string> args(const std::vector<std::string>& extra = {}) const;
    // The emulator on the folder's device and trace, serving `stream`.
    std::vector<std::string> env(const std::string& stream,
                                 const std::vector<std::string>& extra = {}) const;
    // The bundled 21-line stream.
    std::string tiny() const { return examples_dir() + "/tiny.raw"; }

    scratch_dir dir;
    std::string dev = dir.file("tovu0");
    std::string log = dir.file("tovu.log");
    std::string trace = dir.file("trace");
    std::string out = dir.file("out");
    std::string conf = dir.file("tovu.conf");
};
