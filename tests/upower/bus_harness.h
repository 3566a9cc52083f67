// The publisher's end-to-end tests: a private system bus (its own
// dbus-daemon and configuration in the scratch folder, never the machine's
// bus), a fake power supply class folder, and the processes the tests start,
// each ended and reaped on every way out of a test.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/result_record.h"
#include "tests/support/run_prog.h"

// A process the test started, its standard output and error appended to
// `output`.
struct child_process {
    pid_t pid = -1;
    std::string output;
};

// Starts argv (through the emulator in a cross build) with the extra
// environment entries; standard input /dev/null.
child_process spawn_child(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env, const std::string& output);

// Whether it still runs (it is reaped when it ended).
bool child_running(child_process* c);

// Waits for it to end by itself: its status (0..255, 128 + signal), or -1 on
// timeout (it keeps running).
int wait_child(child_process* c, int timeout_ms);

// Sends `sig` to it (only to a child this test started, never to -1 or 0),
// waits up to timeout_ms, then SIGKILL and waits. Its status, -1 if none.
int end_child(child_process* c, int sig, int timeout_ms);

// Polls `condition` every few ms until it holds; false after timeout_ms.
bool wait_until(const std::function<bool()>& condition, int timeout_ms);

// A dbus-daemon of type system on a socket in `folder`.
struct private_bus {
    std::string folder;
    std::string socket;
    child_process daemon;
    // Writes the configuration and starts the daemon; true once it listens.
    bool start();
    // The same with a configuration of the test's own, listening on `socket`.
    bool start_with(const std::string& config);
    void stop();
    std::string address() const { return "unix:path=" + socket; }
    std::string env() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + address(); }
};

// The record's text written whole at `path`.
void write_record(const std::string& path, const result_record& r);

// The value after "KEY:" on the first line of `text` that has it, blanks
// trimmed ("" when none): how `upower -i` and `--status` show a field.
std::string field_of(const std::string& text, const std::string& key);

// Programs the tests use, "" when missing.
std::string program_path(const char* name);
