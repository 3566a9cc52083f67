// What a power cut may take from the daemon's log, through the real binary
// on the device emulator: rows synced at their bound, the folder synced
// after a creation and a rotation, a torn last row cut back before anything
// is appended after it, console lines in a regular file as they happen.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/settings.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/support/run_prog.h"

namespace {

constexpr int TIMEOUT_MS = 60000;

class DaemonDurability : public daemon_test {
protected:
    // The stream to its end, then (at_end "block") SIGTERM, or (at_end
    // "fail") the failing request that ends the run.
    int run(const std::string& stream, const std::string& at_end)
    {
        daemon_processes p = start_daemon(args(), env(stream, {"TOVU_EMU_AT_END=" + at_end}), out);
        EXPECT_EQ(p.foreground_status, 0);
        if (at_end == "block") {
            EXPECT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
            console_before_stop = read_file(out);
            signal_daemon(p.background, SIGTERM);
        }
        return wait_for_exit(p.background, TIMEOUT_MS);
    }

    // The trace's lines from the first one that starts with `prefix` on.
    std::vector<std::string> trace_from(const std::string& prefix) const
    {
        std::vector<std::string> all = split_lines(read_file(trace));
        auto at = std::find_if(all.begin(), all.end(), [&](const std::string& l) {
            return l.rfind(prefix, 0) == 0;
        });
        return std::vector<std::string>(at, all.end());
    }

    std::string console_before_stop;
};

// Above the low-charge mark no row is synced by itself within the bound; the
// clean stop syncs them all, once, after the last row. The rotation's renames
// and the new log's name are synced in the folder before the first row.
// Before, nothing was ever synced.
TEST_F(DaemonDurability, CleanStopSyncsTheRowsAndTheFolderIsSyncedBeforeTheFirstRow)
{
    std::vector<raw_line> stream = read_raw_stream(tiny());
    for (raw_line& r : stream)
        r.voltage = static_cast<int32_t>(4.05 / 1.098 * 65536.0);  // about 80 %
    const std::string high = dir.file("high.raw");
    write_raw_stream(high, stream);
    write_file(log, "0,1,4,100,0,0,0,4,100,0\n");
    EXPECT_EQ(run(high, "block"), 0);
    const std::string log_sync = "fdatasync path=" + log;
    const std::string folder_sync = "fsync path=" + dir.path;
    std::vector<std::string> lines = split_lines(read_file(trace));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), log_sync), 1);
    // After the last measurement: the stop's sync.
    EXPECT_EQ(trace_from(log_sync).size(), 1u);
    EXPECT_GE(trace_from("get_data line=20").size(), 2u);  // the sync comes after it
    // Rotation and creation, after the seed and before the first result.
    std::vector<std::string> from_seed = trace_from("get_data line=0");
    auto first_result = std::find_if(from_seed.begin(), from_seed.end(), [](const std::string& l) {
        return l.rfind("set_result", 0) == 0;
    });
    EXPECT_EQ(std::count(from_seed.begin(), first_result, folder_sync), 2);
    EXPECT_EQ(read_file(log + ".1"), "0,1,4,100,0,0,0,4,100,0\n");
}

// A device failure ends the run at once, but the rows written so far are
// made durable on the way out.
TEST_F(DaemonDurability, DeviceFailureSyncsTheRowsBeforeTheEnd)
{
    std::vector<raw_line> stream = read_raw_stream(tiny());
    for (raw_line& r : stream)
        r.voltage = static_cast<int32_t>(4.05 / 1.098 * 65536.0);  // no sync of its own
    const std::string high = dir.file("high.raw");
    write_raw_stream(high, stream);
    EXPECT_EQ(run(high, "fail"), 255);
    std::vector<std::string> after = trace_from("get_data end (fail)");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], "fdatasync path=" + log);
    EXPECT_EQ(trace_lines(trace, "fdatasync").size(), 1u);
}

// At low charge, where a power cut is most likely and the rows fit the
// bottom of the charge table, every row is synced as it is written, but not
// within the floor of 100 ms after the last sync: rows 5 s apart are each
// synced, rows 20 ms apart only every fifth. The daemon's clocks follow the
// stream's timestamps (TOVU_EMU_CLOCK=stream), so the bound holds however
// fast the rows are delivered.
TEST_F(DaemonDurability, EveryRowIsSyncedAtLowCharge)
{
    struct {
        const char* name;
        uint64_t apart_ms;
        size_t lines;
        std::vector<size_t> synced;  // rows synced as they are written
    } cases[] = {
        {"5 s apart", 5000, 5, {0, 1, 2, 3}},
        {"20 ms apart", 20, 11, {4, 9}},
    };
    const std::string log_sync = "fdatasync path=" + log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<raw_line> stream = read_raw_stream(tiny());
        stream.resize(c.lines);
        for (size_t i = 0; i < stream.size(); ++i) {
            stream[i].voltage = static_cast<int32_t>(3.3 / 1.098 * 65536.0);  // about 1 %
            stream[i].timestamp = stream[0].timestamp + i * c.apart_ms;
            stream[i].asleep = 0;
        }
        const std::string low = dir.file("low.raw");
        write_raw_stream(low, stream);
        remove(trace.c_str());
        remove(log.c_str());
        daemon_processes p =
            start_daemon(args(), env(low, {"TOVU_EMU_AT_END=fail", "TOVU_EMU_CLOCK=stream"}), out);
        EXPECT_EQ(p.foreground_status, 0);
        EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 255);
        std::vector<std::string> lines = split_lines(read_file(trace));
        ASSERT_EQ(trace_lines(trace, "set_result").size(), c.lines - 1);
        // Each row's sync comes before its result report, so before the
        // next request; row k is stream line k + 1.
        std::vector<size_t> synced;
        size_t row = 0;
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i].rfind("set_result", 0) == 0)
                ++row;
            if (lines[i] == log_sync && lines[i + 1].rfind("set_result", 0) == 0)
                synced.push_back(row);
        }
        EXPECT_EQ(synced, c.synced);
    }
}

// An existing log that cannot be rotated away is appended to. A last row
// torn by a power cut (or the NUL blocks a file system leaves) is cut back
// to the last line feed first, so the log reads as its whole rows plus the
// new ones. Before, the fragment and the next row became one garbage line.
TEST_F(DaemonDurability, TornLastRowIsCutBackBeforeAppending)
{
    const std::string whole = "0,100,3.7,20,0.1,0,0.1,3.7,20,0\n1,200,3.7,20,0.1,0,0.1,3.7,20,0\n";
    struct {
        const char* name;
        std::string tail;
    } cases[] = {
        {"a torn row", "2,300,3.70"},
        {"NUL blocks", std::string(8192, '\0')},
        {"a torn row and NUL blocks", "2,300,3.7" + std::string(5000, '\0')},
        {"no line feed at all", ""},
    };
    std::vector<raw_line> stream = read_raw_stream(tiny());
    const std::string rows = [&] {
        std::string joined;
        for (const std::string& r : expected_daemon_rows(stream, {}).rows)
            joined += r;
        return joined;
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir here;
        log = here.file("tovu.log");
        trace = here.file("trace");
        out = here.file("out");
        // Every generation's name taken by a folder that cannot be replaced:
        // the log stays where it is and is appended to.
        for (int k = 1; k <= 10; ++k) {
            const std::string g = log + "." + std::to_string(k);
            ASSERT_EQ(mkdir(g.c_str(), 0755), 0);
            write_file(g + "/keep", "x");
        }
        const std::string kept = std::string(c.name) == "no line feed at all" ? "" : whole;
        write_file(log, std::string(c.name) == "no line feed at all" ? "0,100,3.7" : whole + c.tail);
        EXPECT_EQ(run(tiny(), "fail"), 255);
        EXPECT_EQ(read_file(log), kept + rows);
        EXPECT_NE(read_file(out).find("Log file could not be rotated, appending to it: " + log),
                  std::string::npos);
    }
}

// With standard output on a regular file (tovu -d > tovu.out), every
// console line is there as soon as its measurement is done, not at exit or
// every 4 KiB.
TEST_F(DaemonDurability, ConsoleLinesReachARegularFileAsTheyHappen)
{
    EXPECT_EQ(run(tiny(), "block"), 0);
    std::vector<raw_line> stream = read_raw_stream(tiny());
    EXPECT_EQ(console_before_stop, START_LINE + expected_console_lines(stream, 0, 20));
    stream.push_back(stream.back());
    EXPECT_EQ(read_file(out), START_LINE + expected_console_lines(stream, 0, 21) + EXIT_LINE);
}

}  // namespace
