// Bytes checked into the tree (tests/daemon/golden/), not bytes the tests
// compute with the code under test: a change of the model, the row format,
// the state record or its check shows here even where the reference rows of
// the other daemon tests change with it, and a state file written by an
// earlier build stays readable.
//
// The daemon runs in its default mode on the emulated device over
// examples/tiny.raw, its clocks on the stream's (so the state record's clock
// is the stream's too), stopped with SIGTERM at the end of the stream.
// After an intended change, TOVU_UPDATE_GOLDEN=1 writes the new bytes into
// the source tree instead of comparing; review them before committing.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "daemon/state_file.h"
#include "frame/settings.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/support/run_prog.h"

namespace {

constexpr int TIMEOUT_MS = 60000;

std::string golden(const std::string& name)
{
    return std::string(TOVU_SOURCE_DIR) + "/tests/daemon/golden/" + name;
}

bool updating()
{
    const char* u = std::getenv("TOVU_UPDATE_GOLDEN");
    return u != nullptr && std::strcmp(u, "1") == 0;
}

// Compares `got` with the checked-in file `name` (or replaces it).
void expect_golden(const std::string& name, const std::string& got)
{
    if (updating()) {
        write_file(golden(name), got);
        return;
    }
    ASSERT_TRUE(file_exists(golden(name))) << golden(name);
    EXPECT_EQ(got, read_file(golden(name))) << "bytes differ from " << golden(name);
}

class PinnedBytes : public daemon_test {
protected:
    void run_tiny(const std::vector<std::string>& extra_args)
    {
        daemon_processes p =
            start_daemon(args(extra_args), env(tiny(), {"TOVU_EMU_CLOCK=stream"}), out);
        ASSERT_EQ(p.foreground_status, 0);
        ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
        signal_daemon(p.background, SIGTERM);
        ASSERT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
    }

    std::string state = dir.file("tovu.state");
};

// The console and the log of a plain run, byte for byte.
TEST_F(PinnedBytes, DaemonRunPrintsAndLogsThePinnedBytes)
{
    run_tiny({});
    expect_golden("tiny.console", read_file(out));
    expect_golden("tiny.log", read_file(log));
}

// The record the same run leaves with -sf. Its %.17g digits show every bit
// of the estimate and the gain: arm64's fused products differ in the last
// bits (docs/reproducibility.md), so there the record is only read back.
TEST_F(PinnedBytes, DaemonRunLeavesThePinnedStateRecord)
{
#if defined(__aarch64__)
    GTEST_SKIP() << "the estimate's last bits differ on arm64";
#endif
    run_tiny({"-sf", state});
    expect_golden("tiny.state", read_file(state));
}

// A record written by an earlier build is read, formats back to the same
// bytes (the format and the check unchanged), and is resumed from by a
// daemon whose first measurement it predicts: tiny.raw's last one, 20 s on.
// Both layouts: today's (with the saved measurement) and the first one,
// which files written by earlier releases hold.
TEST_F(PinnedBytes, PinnedStateRecordIsReadBackAndResumedFrom)
{
    for (const char* name : {"tiny.state", "tiny-layout1.state"}) {
        SCOPED_TRACE(name);
        const std::string text = read_file(golden(name));
        saved_state s = {};
        const char* reason = nullptr;
        ASSERT_TRUE(load_state_file(golden(name).c_str(), &s, &reason)) << reason;
        char again[512];
        const int n = format_saved_state(s, again, sizeof again);
        EXPECT_EQ(std::string(again, static_cast<size_t>(n > 0 ? n : 0)), text);
        EXPECT_EQ(s.timestamp, 1735689695000ull);  // the stop's row, the stream's last line
        EXPECT_EQ(s.clock_ms, 1735689695000);      // the stream's clock at the stop

        std::vector<raw_line> later = read_raw_stream(tiny());
        later.erase(later.begin(), later.end() - 3);
        for (raw_line& r : later)
            r.timestamp += 20000;
        const std::string raw = dir.file("later.raw");
        write_raw_stream(raw, later);
        write_file(state, text);
        remove(trace.c_str());
        daemon_processes p =
            start_daemon(args({"-sf", state}), env(raw, {"TOVU_EMU_CLOCK=stream"}), out);
        ASSERT_EQ(p.foreground_status, 0);
        ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
        signal_daemon(p.background, SIGTERM);
        ASSERT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
        EXPECT_NE(read_file(out).find("Tovu: resuming from state file " + state + "\n"),
                  std::string::npos)
            << read_file(out);
    }
}

}  // namespace
