// The tovu binary as a user runs it: usage text byte for byte, version,
// notice, mode precedence, and every way a bad argument or configuration
// value ends the run (message and exit status).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_prog.h"

namespace {

// The usage text with values substituted in order: device, log, config path,
// sleep, wake, then the REAL values as printed.
std::string usage(const std::string& device, const std::string& log, const std::string& config,
                  const std::string& sleep, const std::string& wake, const std::string& cf,
                  const std::string& vf, const std::string& se, const std::string& nr,
                  const std::string& lr, const std::string& rc, const std::string& re,
                  const std::string& cc, const std::string& cb, const std::string& sl,
                  const std::string& rf = "/run/tovu/status")
{
    // The adjacent literals join into one before the plus signs apply, so a comma or semicolon
    // slipped between them would cut the text short or not compile. Tabs and runs of spaces are
    // part of what is compared. The values come in as strings, already rounded, so the number
    // formatting is tested too. rf stands last among the parameters because it has a default,
    // though its line is printed between -ns and -ts.
    return "Tovu, version: 0.04.a\n"
           "\n"
           "Usage: tovu [OPTIONS]\n"
           "Start battery daemon or perform maintance functions on data files.\n"
           "\n"
           "Mandatory arguments for long options are mandatory for short options too.\n"
           "  -h, --help                display this help and exit\n"
           "  -v, --version             display tovu version number\n"
           "  -pn\t\t\t    print nan warnings to console\n"
           "  -df PATH\t\t    use device file def:(" + device + ")\n"
           "  -lf PATH\t\t    use file for logging def:(" + log + ")\n"
           "  -co PATH\t\t    use file for initial config def:(" + config + ")\n"
           "  -d\t\t\t    start tovu in daemon mode\n"
           "  -s INT\t\t    set the sleep mode data interval def:(" + sleep + ")\n"
           "  -w INT\t\t    set the wake mode data interval def:(" + wake + ")\n"
           "  -cf REAL\t\t    set the charge scale factor def:(" + cf + ")\n"
           "  -vf REAL\t\t    set the voltage scale factor def:(" + vf + ")\n"
           "  -se REAL\t\t    set the sleep error constant def:(" + se + ")\n"
           "  -ln PATH\t\t    open data file and use it to compute linearization\n"
           "  -n PATH     \t\t    open data file and use it to compute Rc,Cc,Re,Cb\n"
           "  -nr REAL\t\t    set nls learning rate def:(" + nr + ")\n"
           "  -wf\t\t\t    write the computed battery model out to the config file\n"
           "  -l PATH\t\t    open data file and generate stream of Cb estimates\n"
           "  -lr REAL \t\t    set luenberger learning rate def:(" + lr + ")\n"
           "  -rc REAL\t\t    set Rc value def:(" + rc + ")\n"
           "  -re REAL\t\t    set Re value def:(" + re + ")\n"
           "  -cc REAL\t\t    set Cc value def:(" + cc + ")\n"
           "  -cb REAL\t\t    set Cb value def:(" + cb + ")\n"
           "  -sl REAL\t\t    set Cb slope value def:(" + sl + ")\n"
           "  -ct V0,...,V8\t\t    set the charge table: volts at 0,5,10,25,52.5,80,85,90.5,100 %\n"
           "  -nt MAH\t\t    with -n: also fit the charge table to a battery of MAH mAh\n"
           "  -ns PERCENT\t\t    with -nt: the charge at the start of every log (default: full charges)\n"
           "  -rf PATH\t\t    write each estimate to this file def:(" + rf + ")\n"
           "  -ts MS\t\t    step the model by the samples' timestamps, one fixed step per MS ms\n"
           "  -sf PATH\t\t    with -d: keep the estimate in PATH and resume from it at start\n"
           "  -nd\t\t\t    with -n: say which fitted values the logs determine\n"
           "  -nh PATH\t\t    with -n: the voltage error of the fitted model on this held-out log\n"
           "  -pb R,TAU\t\t    add a polarisation branch of R ohm and TAU s (fitted by -n; TAU 0: off)\n"
           "  -fg\t\t\t    with -d: stay in the foreground, for a supervisor (no fork)\n"
           "  -gl\t\t\t    with -d on a power supply: log temp and capacity in LOG.gauge\n"
           "  -lt MS\t\t    with -d: a new log generation every MS ms of the rows' timestamps\n"
           "  -lb BYTES\t\t    with -d: a new log generation before the log grows past BYTES\n";
}

// Only the configuration path varies, because the usage text shows the path in use even when that
// file could not be read. The numbers must follow the built-in values: a changed default breaks
// the tests here that expect this text.
std::string default_usage(const std::string& config)
{
    // REAL values are given with nine decimals, so a small rate such as 1e-6 appears as
    // 0.000001000. The order after the two intervals is cf, vf, se, nr, lr, rc, re, cc, cb, sl,
    // which is the order of the usage lines. Two swapped strings would still compile.
    return usage("/dev/tovu0", "/sdcard/tovu.log", config, "5000", "5000", "0.312500000",
                 "1.098000000", "0.007000000", "0.000010000", "0.000001000", "0.028796000",
                 "0.130299000", "2.064020000", "64.219460000", "0.000000000");
}

const std::string NOTICE = "Tovu. No options given. --help for usage\n";

// The path is repeated as it was given and not resolved, so a relative name such as absent.conf is
// expected back unchanged. Tests put this text in front of the output of the mode, since the
// configuration is read first.
std::string missing_warning(const std::string& path)
{
    return "Warning: Failed to open config file " + path + "\n";
}

// The built-in configuration path is outside the test's control.
bool system_config_present() { return file_exists("/etc/tovu.conf"); }

TEST(Usage, BuiltInDefaultsByteForByte)
{
    // The skip macro returns from the test, so the program is not started. With a real file there,
    // the warning would be missing and its values could replace the defaults.
    if (system_config_present())
        GTEST_SKIP() << "/etc/tovu.conf exists on this machine";
    prog_result r = run_tovu({"-h"});
    EXPECT_EQ(r.output, missing_warning("/etc/tovu.conf") + default_usage("/etc/tovu.conf"));
    EXPECT_EQ(r.status, 0);
}

TEST(Usage, ValuesFromFileThenCommandLine)
{
    scratch_dir dir;
    // cb, se and rf are set here and again on the command line, so they show which source wins.
    // The other keys are set only here and must come through unchanged. nr is left out, as the
    // file has no such key.
    write_file(dir.file("my.conf"),
               "cc=3.25\ncb=70\nrc=0.05\nre=0.2\nvf=1.1\ncf=0.5\nlr=2e-6\nsl=-0.125\nse=0.01\n"
               "rf=/run/file/status\n");
    // The bare name my.conf is found because the program runs in the scratch folder. An INT value
    // is read up to the first character that does not fit, so 7abc gives 7. --help stands last,
    // yet it prints values from both sources.
    prog_result r = run_tovu({"-co", "my.conf", "-cb", "50", "-s", "100", "-w", "7abc", "-lf",
                              "/data/t.log", "-df", "/dev/tovu1", "-nr", "1e-3", "-se", "0.02",
                              "-rf", "/run/cmd/status", "--help"},
                             {}, dir.path);
    // Traced by source: cb is 70 in the file and 50 on the command line, so 50.000000000 is
    // printed; se goes from 0.01 to 0.02 in the same way. lr=2e-6 has no rival and appears as
    // 0.000002000.
    EXPECT_EQ(r.output, usage("/dev/tovu1", "/data/t.log", "my.conf", "100", "7", "0.500000000",
                              "1.100000000", "0.020000000", "0.001000000", "0.000002000",
                              "0.050000000", "0.200000000", "3.250000000", "50.000000000",
                              "-0.125000000", "/run/cmd/status"));
    EXPECT_EQ(r.status, 0);
}

TEST(Usage, ConfigurationFileNamedByLastCo)
{
    scratch_dir dir;
    // A different cb in the two files tells them apart: 60 in the usage text would mean that the
    // first -co had won.
    write_file(dir.file("a.conf"), "cb=60\n");
    // A path value ends before its line end, CR included; blanks inside it
    // are kept, those around it are not (as around a number).
    write_file(dir.file("b.conf"), "cb=70\r\nrf= /run/b =x/status \t\r\n");
    prog_result r = run_tovu({"-co", "a.conf", "-co", "b.conf", "-h"}, {}, dir.path);
    // The key ends at the first equals sign, so the second one belongs to the path. The blank
    // after the first sign and the blank, tab and CR at the end are dropped, which leaves /run/b
    // =x/status.
    EXPECT_EQ(r.output, usage("/dev/tovu0", "/sdcard/tovu.log", "b.conf", "5000", "5000",
                              "0.312500000", "1.098000000", "0.007000000", "0.000010000",
                              "0.000001000", "0.028796000", "0.130299000", "2.064020000",
                              "70.000000000", "0.000000000", "/run/b =x/status"));
    EXPECT_EQ(r.status, 0);
}

// A directory named as the configuration file is no file to read: the
// warning, and the built-in values stay.
TEST(Usage, DirectoryAsConfigurationFileWarns)
{
    scratch_dir dir;
    // On Linux a directory can be opened for reading and only the read fails, so a successful open
    // alone does not show that there is a file to read.
    prog_result r = run_tovu({"-co", dir.path, "-h"});
    EXPECT_EQ(r.output, missing_warning(dir.path) + default_usage(dir.path));
    EXPECT_EQ(r.status, 0);
}

// args holds only what follows the -co pair, which the loop puts in front.
struct run_case {
    std::vector<std::string> args;
    std::string output;  // after the missing-configuration warning
};

// Help wins over version, and version over the working modes, wherever they stand on the command
// line. In the fourth case -d comes first and three data file options follow -v, yet only the
// version is printed, so the files a, b and c need not exist.
TEST(Dispatch, OneModeInPrecedenceOrder)
{
    // Every run names a configuration file that does not exist, so each
    // output begins with the warning and nothing else depends on the machine.
    const run_case cases[] = {
        {{"-v"}, "0.04.a\n"},
        {{"--version"}, "0.04.a\n"},
        {{"-v", "-d"}, "0.04.a\n"},
        {{"-d", "-v", "-n", "a", "-l", "b", "-ln", "c"}, "0.04.a\n"},
        {{"-h", "-v", "-d"}, default_usage("absent.conf")},
        {{"-v", "--help"}, default_usage("absent.conf")},
        {{}, NOTICE},
        {{"-n"}, NOTICE},               // value option in last position: nothing set
        {{"-x", "foo", "-s"}, NOTICE},  // unknown and incomplete arguments ignored
        {{"-wf", "-pn"}, NOTICE},
        {{"-H"}, NOTICE},
    };
    for (const run_case& c : cases) {
        scratch_dir dir;
        // The -co pair must come first. Placed after the case's own arguments, it would give a
        // trailing -n or -s the value it is meant to lack.
        std::vector<std::string> args{"-co", "absent.conf"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        prog_result r = run_tovu(args, {}, dir.path);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.output, missing_warning("absent.conf") + c.output) << label;
        EXPECT_EQ(r.status, 0) << label;
        // An absent file compares equal to empty text here. This matters most for the -wf case:
        // asking to write the model when none was computed must not create the configuration file.
        EXPECT_EQ(read_file(dir.file("absent.conf")), "") << label;  // nothing written
    }
}

TEST(Dispatch, NoArgumentsPrintsNoticeOnly)
{
    if (system_config_present())
        GTEST_SKIP() << "/etc/tovu.conf exists on this machine";
    prog_result r = run_tovu({});
    EXPECT_EQ(r.output, missing_warning("/etc/tovu.conf") + NOTICE);
    EXPECT_EQ(r.status, 0);
}

// The counterpart of the runs with an absent file: the output starts directly with the notice or
// the version, and the file keeps its content.
TEST(Dispatch, ExistingConfigurationGivesNoWarning)
{
    scratch_dir dir;
    write_file(dir.file("t.conf"), "cb=70\n");
    prog_result r = run_tovu({"-co", "t.conf"}, {}, dir.path);
    EXPECT_EQ(r.output, NOTICE);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("t.conf")), "cb=70\n");
    prog_result v = run_tovu({"-co", "t.conf", "-v"}, {}, dir.path);
    EXPECT_EQ(v.output, "0.04.a\n");
    EXPECT_EQ(v.status, 0);
}

struct fatal_case {
    std::vector<std::string> args;
    std::string output;  // after the missing-configuration warning
};

// An exit status keeps only the low eight bits, so 255 is also what an exit with -1 yields. Many
// cases add -h or -v to show that the bad value ends the run before help or version can print.
TEST(Fatal, BadCommandLineEndsWithStatus255BeforeAnyMode)
{
    const std::string long_path(256, 'p');
    std::vector<std::string> many{"-n"};
    // Both ends are included, so k from 0 to 256 gives 257 names, one more than the 256 allowed.
    for (int k = 0; k <= 256; ++k)
        many.push_back("f" + std::to_string(k) + ".log");
    many.push_back("-h");

    // The integer limits are tested one step outside the 32-bit range: 2147483648 is one above the
    // largest value and -2147483649 one below the smallest. -ts is stricter than -s and -w: 1s and
    // a leading blank are refused, while -w accepts 7abc as 7. In the charge tables, eight values,
    // ten values, a trailing comma and two equal neighbours (3.4,3.4) all fail.
    const fatal_case cases[] = {
        {{"-s", "abc", "-h"}, "Failed to parse INT parameter: abc\n"},
        {{"-w", "x1", "-v"}, "Failed to parse INT parameter: x1\n"},
        {{"-s", "", "-h"}, "Failed to parse INT parameter: \n"},
        {{"-s", "   ", "-h"}, "Failed to parse INT parameter:    \n"},
        {{"-s", "-", "-h"}, "Failed to parse INT parameter: -\n"},
        {{"-s", "2147483648", "-h"}, "Failed to parse INT parameter: 2147483648\n"},
        {{"-w", "-2147483649", "-h"}, "Failed to parse INT parameter: -2147483649\n"},
        {{"-s", "99999999999999999999", "-h"},
         "Failed to parse INT parameter: 99999999999999999999\n"},
        {{"-cb", "abc", "-h"}, "Failed to parse REAL parameter: abc\n"},
        {{"-h", "-cc", "", "-v"}, "Failed to parse REAL parameter: \n"},
        {{"-rc", " \t", "-h"}, "Failed to parse REAL parameter:  \t\n"},
        {{"-nr", "-h"}, "Failed to parse REAL parameter: -h\n"},  // a value is any argument
        {{"-lr", "."}, "Failed to parse REAL parameter: .\n"},
        {{"-re", "x"}, "Failed to parse REAL parameter: x\n"},
        {{"-se", "x"}, "Failed to parse REAL parameter: x\n"},
        {{"-cf", "x"}, "Failed to parse REAL parameter: x\n"},
        {{"-vf", "x"}, "Failed to parse REAL parameter: x\n"},
        {{"-sl", "x"}, "Failed to parse REAL parameter: x\n"},
        // The first bad value ends the run; later ones are not examined.
        {{"-s", "a", "-w", "b"}, "Failed to parse INT parameter: a\n"},
        {{"-lf", long_path, "-h"}, "Path too long: " + long_path + "\n"},
        {{"-df", long_path, "-v"}, "Path too long: " + long_path + "\n"},
        {{"-nh", long_path, "-v"}, "Path too long: " + long_path + "\n"},
        {many, "Too many data files: at most 256\n"},
        // A charge table is nine finite volts, strictly ascending, or nothing.
        {{"-ct", "3.1,3.2,3.3,3.4,3.5,3.6,3.7,3.8", "-h"},
         "Failed to parse charge table: 3.1,3.2,3.3,3.4,3.5,3.6,3.7,3.8\n"},
        {{"-ct", "3.1,3.2,3.3,3.4,3.5,3.6,3.7,3.8,3.9,4.0", "-h"},
         "Failed to parse charge table: 3.1,3.2,3.3,3.4,3.5,3.6,3.7,3.8,3.9,4.0\n"},
        {{"-ct", "3.1,3.2,3.3,3.4,3.5,3.6,3.7,3.8,3.9,", "-h"},
         "Failed to parse charge table: 3.1,3.2,3.3,3.4,3.5,3.6,3.7,3.8,3.9,\n"},
        {{"-ct", "3.1,3.2,3.3,3.4,3.5,3.6,3.7,3.8,3.9V", "-h"},
         "Failed to parse charge table: 3.1,3.2,3.3,3.4,3.5,3.6,3.7,3.8,3.9V\n"},
        {{"-ct", "3.1;3.2;3.3;3.4;3.5;3.6;3.7;3.8;3.9", "-h"},
         "Failed to parse charge table: 3.1;3.2;3.3;3.4;3.5;3.6;3.7;3.8;3.9\n"},
        {{"-ct", "3.1,3.2,,3.4,3.5,3.6,3.7,3.8,3.9", "-h"},
         "Failed to parse charge table: 3.1,3.2,,3.4,3.5,3.6,3.7,3.8,3.9\n"},
        {{"-ct", "3.1,3.2,3.3,3.4,3.4,3.6,3.7,3.8,3.9", "-v"},
         "Failed to parse charge table: 3.1,3.2,3.3,3.4,3.4,3.6,3.7,3.8,3.9\n"},
        {{"-ct", "3.9,3.8,3.7,3.6,3.5,3.4,3.3,3.2,3.1", "-v"},
         "Failed to parse charge table: 3.9,3.8,3.7,3.6,3.5,3.4,3.3,3.2,3.1\n"},
        {{"-ct", "3.1,3.2,3.3,3.4,3.5,3.6,3.7,3.8,inf"},
         "Failed to parse charge table: 3.1,3.2,3.3,3.4,3.5,3.6,3.7,3.8,inf\n"},
        {{"-ct", "nan,3.2,3.3,3.4,3.5,3.6,3.7,3.8,3.9"},
         "Failed to parse charge table: nan,3.2,3.3,3.4,3.5,3.6,3.7,3.8,3.9\n"},
        {{"-ct", "", "-h"}, "Failed to parse charge table: \n"},
        {{"-nt", "0", "-h"}, "Failed to parse battery capacity: 0\n"},
        {{"-ns", "100.5", "-h"}, "Failed to parse start charge: 100.5\n"},
        // A time step is a whole, positive number of milliseconds.
        {{"-ts", "0", "-h"}, "Failed to parse time step: 0\n"},
        {{"-ts", "-1000", "-h"}, "Failed to parse time step: -1000\n"},
        {{"-ts", "1000.5", "-h"}, "Failed to parse time step: 1000.5\n"},
        {{"-ts", "1s", "-h"}, "Failed to parse time step: 1s\n"},
        {{"-ts", " 1000", "-h"}, "Failed to parse time step:  1000\n"},
        {{"-ts", "", "-h"}, "Failed to parse time step: \n"},
        {{"-ts", "2147483648", "-h"}, "Failed to parse time step: 2147483648\n"},
        {{"-sf", std::string(300, 's'), "-h"}, "Path too long: " + std::string(300, 's') + "\n"},
    };
    for (const fatal_case& c : cases) {
        scratch_dir dir;
        std::vector<std::string> args{"-co", "absent.conf"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        prog_result r = run_tovu(args, {}, dir.path);
        // Cut to 80 characters because the case with 257 file names would flood a failure message.
        const std::string label = ::testing::PrintToString(c.args).substr(0, 80);
        // The warning comes before the error, so the configuration file is tried before the other
        // values on the command line are converted.
        EXPECT_EQ(r.output, missing_warning("absent.conf") + c.output) << label;
        EXPECT_EQ(r.status, 255) << label;
    }
}

TEST(Fatal, LongConfigurationPathIsRefusedBeforeReading)
{
    const std::string long_path(300, 'c');
    prog_result r = run_tovu({"-co", long_path, "-h"});
    // No missing-file warning is expected, unlike in the table above: the length is checked before
    // the file is tried.
    EXPECT_EQ(r.output, "Path too long: " + long_path + "\n");
    EXPECT_EQ(r.status, 255);
}

// output holds only the number of the bad line, as text; the loop builds the full warning around
// it.
struct config_fatal_case {
    std::string file;
    std::string output;
};

// A configuration that does not read whole (a value that does not convert,
// a torn last line, a NUL byte) is not used: the run goes on as with an
// empty file, after one warning that names the line. Before, a bad value
// ended every run and a torn one loaded silently.
TEST(Config, FileThatDoesNotReadWholeIsNotUsedAndTheRunGoesOn)
{
    // The largest double is about 1.8e308, a number of 309 digits, so 5000 nines overflow.
    const std::string nines(5000, '9');
    // Content with NUL bytes needs an explicit length, or the string would end at the first NUL:
    // cb=60 and its line feed are 6 bytes, four NULs and a line feed make 11.
    const config_fatal_case cases[] = {
        {"cc=abc\n", "1"},
        {"cb=60\ncc=x\r\n", "2"},
        {"cc=\n", "1"},
        {"cc=   \n", "1"},
        {"cc\n", "1"},  // key ended by the line feed: no value
        {"cc\r\n", "1"},
        {"cb=1\ncc", "2"},  // torn: the last line without its line end
        {"cb=1\ncc=", "2"},
        {"cb=1\ncc=2.0", "2"},
        {"cb=3.5\nrc=0.02879", "2"},
        {"se=-\n", "1"},
        {"cb=1=2\n", "1"},  // the value runs to the line end
        {"cb=8 farad\n", "1"},
        {"cb=" + nines + "\n", "1"},  // beyond the double range, not infinity
        {std::string("cb=60\n\0\0\0\0\n", 11), "2"},
        {std::string(64, '\0'), "1"},
        {"ct=3.1,3.2\n", "1"},
        {"ct=3.1,3.2,3.3,3.4,3.5,3.6,3.7,3.8,3.7\r\n", "1"},
        {"ct=\n", "1"},
        {"ct", "1"},
    };
    for (const config_fatal_case& c : cases) {
        // -pn selects no mode, so its run ends in the notice; the three together cover help,
        // version and no mode.
        for (const char* mode : {"-h", "-v", "-pn"}) {
            scratch_dir dir;
            // An empty file reads whole and sets nothing, so its run gives the expected output
            // without a warning.
            write_file(dir.file("good.conf"), "");
            write_file(dir.file("bad.conf"), c.file);
            prog_result want = run_tovu({"-co", "good.conf", mode}, {}, dir.path);
            prog_result r = run_tovu({"-co", "bad.conf", mode}, {}, dir.path);
            const std::string label = ::testing::PrintToString(c.file).substr(0, 80) + " " + mode;
            // Help needs its own expected text because the usage names the configuration file: the
            // run with good.conf prints that name, not bad.conf. Version and notice do not contain
            // it, so there the two outputs can be compared directly.
            EXPECT_EQ(r.output, "Warning: Config file bad.conf does not read at line " + c.output +
                                    ": not used\n" +
                                    (std::string(mode) == "-h" ? default_usage("bad.conf")
                                                               : want.output))
                << label;
            EXPECT_EQ(r.status, 0) << label;
            // A refused file must stay byte for byte as it was, so that its owner can still repair
            // it.
            EXPECT_EQ(read_file(dir.file("bad.conf")), c.file) << label;
        }
    }
}

// Nothing of a file that does not read whole is applied, not even its
// lines before the bad one; the command line still is.
TEST(Config, CommandLineStillAppliesOverAFileThatIsNotUsed)
{
    scratch_dir dir;
    write_file(dir.file("empty.conf"), "");
    // The first line is valid by itself and the second is not, so a reader that applied lines as
    // it went would leave cc at 1.
    write_file(dir.file("bad.conf"), "cc=1\ncb=oops\n");
    const std::string tiny = examples_dir() + "/tiny.log";
    prog_result want = run_tovu({"-co", "empty.conf", "-cb", "30", "-l", tiny}, {}, dir.path);
    prog_result r = run_tovu({"-co", "bad.conf", "-cb", "30", "-l", tiny}, {}, dir.path);
    EXPECT_EQ(r.status, 0);
    // Equal estimates show that cc=1 was dropped along with the bad line, while -cb 30 took effect
    // in both runs.
    EXPECT_EQ(r.output,
              "Warning: Config file bad.conf does not read at line 2: not used\n" + want.output);
    // A control for the comparison above: once cc=1 is really applied, the estimates differ.
    // Without this, equal outputs could just mean that cc has no effect on this log.
    write_file(dir.file("good.conf"), "cc=1\n");
    EXPECT_NE(run_tovu({"-co", "good.conf", "-cb", "30", "-l", tiny}, {}, dir.path).output,
              want.output);
}

}  // namespace
