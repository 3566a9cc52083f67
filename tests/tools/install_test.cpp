// What an install ships: the files in their places, a unit and a drop-in
// that name the installed binary and configuration, a manual page without
// warnings and a configuration that holds exactly the built-in defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "frame/version.h"
#include "tests/support/run_prog.h"

namespace {

std::string without_line(const std::string& text, const std::string& start)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(pos, end - pos);
        if (line.compare(0, start.size(), start) != 0)
            out += line;
        pos = end;
    }
    return out;
}

}  // namespace

TEST(Install, PutsTheFilesUnderThePrefix)
{
    scratch_dir prefix;
    const prog_result r =
        run_prog({TOVU_CMAKE_COMMAND, "--install", TOVU_BUILD_DIR, "--prefix", prefix.path});
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* f : {"bin/tovu", "share/man/man1/tovu.1", "lib/systemd/system/tovu.service",
                          "share/doc/tovu/examples/tovu.conf", "etc/tovu.conf",
                          "share/tovu/power-supply.conf", "bin/tovu-plot", "bin/tovu-accuracy",
                          "libexec/tovu/tovu-rows", "share/man/man1/tovu-plot.1",
                          "share/man/man1/tovu-accuracy.1"}) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(file_exists(prefix.file(f)));
    }
    // The installed example configuration also spares the missing-file warning.
    EXPECT_EQ(run_prog({prefix.file("bin/tovu"), "-v", "-co",
                        prefix.file("share/doc/tovu/examples/tovu.conf")})
                  .output,
              "0.04.a\n");

    // The installed configuration holds the defaults: a replay with it
    // prints no warning, the rows of the built-in model.
    EXPECT_EQ(read_file(prefix.file("etc/tovu.conf")), read_file(examples_dir() + "/tovu.conf"));
    const prog_result installed = run_prog(
        {prefix.file("bin/tovu"), "-co", prefix.file("etc/tovu.conf"), "-l", examples_dir() + "/tiny.log"});
    EXPECT_EQ(installed.status, 0);
    EXPECT_EQ(installed.output.find("Warning"), std::string::npos) << installed.output;
    EXPECT_EQ(installed.output,
              run_tovu({"-co", examples_dir() + "/tovu.conf", "-l", examples_dir() + "/tiny.log"}).output);

    // A configuration already there may hold a fitted model: kept.
    write_file(prefix.file("etc/tovu.conf"), "ct=3.0,3.5,3.6,3.7,3.9,4.1,4.2,4.25,4.35\n");
    const prog_result again =
        run_prog({TOVU_CMAKE_COMMAND, "--install", TOVU_BUILD_DIR, "--prefix", prefix.path});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(read_file(prefix.file("etc/tovu.conf")), "ct=3.0,3.5,3.6,3.7,3.9,4.1,4.2,4.25,4.35\n");

    // The unit and the drop-in start the binary this install put there, on
    // the configuration it installed.
    const std::string start =
        "\nExecStart=" + prefix.file("bin/tovu") + " -d -co " + prefix.file("etc/tovu.conf");
    const std::string drop_in = read_file(prefix.file("share/tovu/power-supply.conf"));
    EXPECT_NE(drop_in.find(start + " -df /sys/class/power_supply "), std::string::npos) << drop_in;
    const std::string unit = read_file(prefix.file("lib/systemd/system/tovu.service"));
    for (const std::string& line :
         {std::string("\nType=forking\n"), start + "\n",
          std::string("\nExecReload=/bin/kill -HUP $MAINPID\n"),
          std::string("\nRestart=on-failure\n")}) {
        SCOPED_TRACE(line);
        EXPECT_NE(unit.find(line), std::string::npos) << unit;
    }
    EXPECT_EQ(unit.find("PIDFile="), std::string::npos) << "the daemon writes no pid file";
}

TEST(Install, ManualPageRendersWithoutWarnings)
{
    if (run_prog({"/bin/sh", "-c", "command -v groff"}).status != 0)
        GTEST_SKIP() << "groff is not installed";
    // Every program's page, the calibrator's and the report tools' too.
    for (const char* name : {"tovu", "tovu-calibrate", "tovu-plot", "tovu-accuracy"}) {
        SCOPED_TRACE(name);
        const std::string page = std::string(TOVU_SOURCE_DIR) + "/doc/" + name + ".1";
        ASSERT_FALSE(read_file(page).empty());
        const prog_result r =
            run_prog({"/bin/sh", "-c", "groff -man -Tutf8 -ww '" + page + "' 2>&1 >/dev/null"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, "");
    }
}

// The version is written once, in CMake; the texts a user reads name the
// same one, so a release cannot ship a page that names the last version.
TEST(Install, ManualPageAndReadmeNameTheBuiltVersion)
{
    EXPECT_EQ(run_tovu({"-v", "-co", examples_dir() + "/tovu.conf"}).output,
              std::string(TOVU_VERSION) + "\n");
    const std::string page = read_file(std::string(TOVU_SOURCE_DIR) + "/doc/tovu.1");
    const std::string readme = read_file(std::string(TOVU_SOURCE_DIR) + "/README.md");
    struct mention {
        const std::string* text;
        std::string before, after;  // the version sits between the two
    };
    // The header line: .TH TOVU 1 "date" "tovu VERSION" "User Commands".
    for (const mention& m : {mention{&page, "\" \"tovu ", "\" \"User Commands\"\n"},
                             mention{&page, "Print the version,\n.BR ", " ,\nand exit."},
                             mention{&readme, "| print the version (", ") |"}}) {
        SCOPED_TRACE(m.before);
        const size_t start = m.text->find(m.before);
        ASSERT_NE(start, std::string::npos);
        const size_t from = start + m.before.size();
        const size_t end = m.text->find(m.after, from);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(m.text->substr(from, end - from), TOVU_VERSION);
    }
}

// Read as the configuration file, the example changes nothing: every value
// the usage text shows is the built-in one.
TEST(Install, ExampleConfigurationHoldsTheDefaults)
{
    scratch_dir dir;
    const std::string example = examples_dir() + "/tovu.conf";
    const prog_result with_file = run_tovu({"-h", "-co", example});
    const prog_result defaults = run_tovu({"-h", "-co", dir.file("none.conf")});
    ASSERT_EQ(with_file.status, 0);
    ASSERT_EQ(defaults.status, 0);
    ASSERT_EQ(defaults.output.compare(0, 8, "Warning:"), 0) << defaults.output;
    EXPECT_EQ(without_line(with_file.output, "  -co PATH"),
              without_line(without_line(defaults.output, "Warning:"), "  -co PATH"));

    // The nine keys in the order a fit writes them, nine decimals each.
    const std::string text = read_file(example);
    size_t pos = 0;
    for (const char* key : {"cc=", "cb=", "rc=", "re=", "vf=", "cf=", "lr=", "sl=", "se="}) {
        SCOPED_TRACE(key);
        ASSERT_EQ(text.compare(pos, 3, key), 0) << text;
        const size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const size_t dot = text.find('.', pos);
        EXPECT_EQ(end - dot, 10u) << text.substr(pos, end - pos);
        pos = end + 1;
    }
    EXPECT_EQ(pos, text.size());
}
