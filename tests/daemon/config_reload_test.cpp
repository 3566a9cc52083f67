// A reload whose configuration path now holds a FIFO: read as a file that
// cannot be opened, so the daemon warns and goes on with the built-in
// values. Before, the reload waited in open for a writer for ever, and
// SIGTERM could no longer end the daemon.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_harness.h"
#include "tests/support/run_prog.h"

namespace {

// Long enough for a sanitized run; a reload that blocks never gets there.
constexpr int TIMEOUT_MS = 20000;

TEST(ConfigurationReload, FifoInPlaceOfTheFileWarnsAndTheServiceGoesOn)
{
    scratch_dir dir;
    const std::string dev = dir.file("tovu0"), log = dir.file("tovu.log"),
                      trace = dir.file("trace"), out = dir.file("out"),
                      conf = dir.file("tovu.conf");
    write_file(conf, "cb=70\n");
    daemon_processes p =
        start_daemon({"-d", "-df", dev, "-lf", log, "-co", conf},
                     emulator_env(dev, examples_dir() + "/tiny.raw", trace), out);
    ASSERT_EQ(p.foreground_status, 0);
    ASSERT_TRUE(wait_for_text(trace, "get_data end", 1, TIMEOUT_MS));
    ASSERT_EQ(unlink(conf.c_str()), 0);
    ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0);
    signal_daemon(p.background, SIGHUP);
    EXPECT_TRUE(wait_for_text(trace, "get_data end", 2, TIMEOUT_MS));
    signal_daemon(p.background, SIGTERM);
    EXPECT_EQ(wait_for_exit(p.background, TIMEOUT_MS), 0);
    const std::string output = read_file(out);
    EXPECT_NE(output.find("HUP received. reread config\nWarning: Failed to open config file " +
                          conf + "\n"),
              std::string::npos)
        << output;
    const std::string exit_line = "TOVU daemon exiting\n";
    ASSERT_GE(output.size(), exit_line.size());
    EXPECT_EQ(output.substr(output.size() - exit_line.size()), exit_line);
}

}  // namespace
