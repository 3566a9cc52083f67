// The calibrator's systemd units as an install puts them in place: the
// service and its daily timer pass systemd-analyze verify without a word,
// run only on external power at the lowest priority, and the power supply
// drop-ins give the calibrator the daemon's own files.
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_prog.h"

namespace {

// The value of each of -df, -lf, -rf, -co on the drop-in's last ExecStart line.
std::vector<std::string> file_options(const std::string& dropin)
{
    std::string command;
    for (const std::string& line : split_lines(dropin)) {
        if (line.rfind("ExecStart=", 0) == 0)
            command = line;
    }
    std::istringstream words(command);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    std::vector<std::string> found;
    for (const char* option : {"-df", "-lf", "-rf", "-co"}) {
        std::string value = "(none)";
        for (size_t i = 0; i + 1 < w.size(); ++i) {
            if (w[i] == option)
                value = w[i + 1];
        }
        found.push_back(std::string(option) + " " + value);
    }
    return found;
}

TEST(CalibrateUnits, AnInstallIntoAScratchRootVerifies)
{
    scratch_dir root;
    const std::string prefix = root.file("usr");
    const prog_result installed =
        run_prog({TOVU_CMAKE_COMMAND, "--install", TOVU_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(installed.status, 0) << installed.output;
    const std::string units = prefix + "/lib/systemd/system/";
    const std::string service = read_file(units + "tovu-calibrate.service");
    const std::string timer = read_file(units + "tovu-calibrate.timer");
    EXPECT_TRUE(file_exists(prefix + "/bin/tovu-calibrate"));
    for (const std::string& line :
         {"\nExecStart=" + prefix + "/bin/tovu-calibrate --systemd\n",
          std::string("\nConditionACPower=true\n"), std::string("\nNice=19\n"),
          std::string("\nIOSchedulingClass=idle\n"), std::string("\nType=oneshot\n")}) {
        SCOPED_TRACE(line);
        EXPECT_NE(service.find(line), std::string::npos) << service;
    }
    EXPECT_NE(timer.find("\nOnCalendar=*-*-* 03:00:00\n"), std::string::npos) << timer;
    EXPECT_NE(timer.find("\nWantedBy=timers.target\n"), std::string::npos) << timer;

    if (run_prog({"/bin/sh", "-c", "command -v systemd-analyze"}).status != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    // Man pages are looked up on the machine, not in the scratch root.
    const prog_result verified =
        run_prog({"/bin/sh", "-c", "exec systemd-analyze verify --man=no \"$0\" \"$1\"",
                  units + "tovu-calibrate.service", units + "tovu-calibrate.timer"});
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(verified.output, "");
}

TEST(CalibrateUnits, ThePowerSupplyDropInsNameTheSameFiles)
{
    const std::string daemon = read_file(examples_dir() + "/tovu-power-supply.conf");
    const std::string calibrate = read_file(examples_dir() + "/tovu-calibrate-power-supply.conf");
    EXPECT_EQ(file_options(calibrate), file_options(daemon));
    EXPECT_NE(file_options(daemon)[1], "-lf (none)");
}

}  // namespace
