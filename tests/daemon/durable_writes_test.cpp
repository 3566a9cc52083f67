// Every file the program replaces whole, as the emulator traces its syncs
// and renames by path: the new content synced under its temporary name,
// then renamed over the old file, then the folder synced so that the rename
// survives a power cut. And the log's rotation: its renames made durable in
// the folder before the first row is reported.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/settings.h"
#include "tests/daemon/daemon_harness.h"
#include "tests/support/run_prog.h"

namespace {

constexpr int TIMEOUT_MS = 60000;

const std::string THREE_ROWS =
    "0,1735689600000,3.673000,10.000000,-1.502007,5.912430,0.345627,3.776436,33.506119,0\n"
    "1,1735689605000,3.673520,10.098663,-1.499584,5.839539,0.325272,3.785868,36.789615,0\n"
    "2,1735689610000,3.674037,10.196956,-1.470416,5.753036,0.327408,3.791565,38.772542,0\n";

bool starts_with(const std::string& s, const std::string& prefix)
{
    return s.rfind(prefix, 0) == 0;
}

class DurableWrites : public daemon_test {
protected:
    // The daemon over the first five lines of the tiny stream, stopped at
    // its end; its clocks on the stream's (the state's saves fall on known
    // rows).
    void run_daemon(const std::vector<std::string>& extra_args)
    {
        std::vector<raw_line> stream = read_raw_stream(tiny());
        stream.resize(5);
        write_raw_stream(raw, stream);
        daemon_processes p =
            start_daemon(args(extra_args), env(raw, {"TOVU_EMU_CLOCK=stream"}), out);
        EXPECT_EQ(p.foreground_status, 0);
        EXPECT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
        signal_daemon(p.background, SIGTERM);
        EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
    }

    // The number of times `path` was replaced as a durable write must be:
    // fsync of the temporary file beside it, its rename to `path`, fsync of
    // the folder, each traced right after the other. -1 at the first
    // replacement that is not so (with a failure that says how).
    int durable_replacements(const std::string& path) const
    {
        const std::vector<std::string> lines = split_lines(read_file(trace));
        int replaced = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string to = " to=" + path;
            if (!starts_with(lines[i], "rename from=") || lines[i].size() < to.size() ||
                lines[i].compare(lines[i].size() - to.size(), to.size(), to) != 0)
                continue;
            const std::string from =
                lines[i].substr(12, lines[i].size() - to.size() - 12);
            EXPECT_TRUE(starts_with(from, path + ".")) << lines[i];
            if (i == 0 || lines[i - 1] != "fsync path=" + from) {
                ADD_FAILURE() << "not synced before its rename: " << lines[i];
                return -1;
            }
            if (i + 1 >= lines.size() || lines[i + 1] != "fsync path=" + dir.path) {
                ADD_FAILURE() << "the folder not synced after the rename: " << lines[i];
                return -1;
            }
            ++replaced;
        }
        return replaced;
    }

    std::string raw = dir.file("stream.raw");
};

// Each writer, with the number of replacements its run makes: the state
// after the first step and at the stop; the result file at each of the four
// rows and at the repeat the stop lets through; the configuration once.
TEST_F(DurableWrites, ReplacedFilesAreSyncedRenamedThenTheirFolderSynced)
{
    const std::string state = dir.file("tovu.state");
    const std::string result = dir.file("status");
    const std::string written = dir.file("fitted.conf");

    run_daemon({"-sf", state});
    EXPECT_EQ(durable_replacements(state), 2);

    remove(trace.c_str());
    run_daemon({"-rf", result});
    EXPECT_EQ(durable_replacements(result), 5);

    remove(trace.c_str());
    write_file(dir.file("in.log"), THREE_ROWS);
    write_file(written, "cb=70\n");
    // The emulator traces the syncs of any program it is preloaded into.
    prog_result r = run_tovu({"-n", dir.file("in.log"), "-wf", "-co", written},
                             emulator_env(dev, tiny(), trace), dir.path);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(durable_replacements(written), 1);
}

// The rotation's renames reach the disk before the first row is reported:
// the folder is synced after the last of them, and again once the new log
// is created.
TEST_F(DurableWrites, RotatedLogsAreSyncedInTheFolderBeforeTheFirstReport)
{
    write_file(log, "0,1,4,100,0,0,0,4,100,0\n");
    write_file(log + ".1", "0,2,4,100,0,0,0,4,100,0\n");
    run_daemon({});
    const std::vector<std::string> lines = split_lines(read_file(trace));
    std::vector<std::string> order;
    for (const std::string& l : lines) {
        if (l == "rename from=" + log + ".1 to=" + log + ".2")
            order.push_back("rename .1");
        else if (l == "rename from=" + log + " to=" + log + ".1")
            order.push_back("rename log");
        else if (l == "fsync path=" + dir.path)
            order.push_back("folder");
        else if (starts_with(l, "set_result"))
            order.push_back("report");
    }
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
              (std::vector<std::string>{"rename .1", "rename log", "folder", "folder", "report"}));
    EXPECT_EQ(read_file(log + ".2"), "0,2,4,100,0,0,0,4,100,0\n");
}

}  // namespace
