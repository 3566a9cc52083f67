// Option parser: every option of the table, values that are not consumed,
// options in the last position, and the rule for -n.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/cmdline.h"
#include "frame/settings.h"
#include "frame/settings_load.h"
#include "tests/frame/frame_support.h"

namespace {

// The parser writes into the global tovu, so the fixture brackets each test with resets to keep
// one test's options out of the next. Tests build an arg_vector, pass it through parse and then
// compare fields of tovu.
class CommandLineTest : public ::testing::Test {
protected:
    // Tests that loop over several command lines call this by hand at the start of a pass, because
    // gtest runs it only once per test.
    void SetUp() override { reset_to_defaults(); }
    // A test's local arg_vector is already destroyed when this runs, while tovu may still hold
    // pointers into its argv, such as fit_paths or lin_path. Those must not be followed after this
    // point.
    void TearDown() override { reset_settings(); }

    // Runs the option parser alone, without the defaults or the configuration file that
    // load_settings brings in.
    void parse(arg_vector& args) { parse_command_line(args.argc(), args.argv()); }
};

TEST_F(CommandLineTest, EveryValuedOptionSetsItsField)
{
    // Negative values such as -0.5 and -200 begin with a dash like an option, yet must arrive as
    // plain numbers. Exact comparison of the doubles is intended: text and literal have to give
    // the same value.
    arg_vector args({"-nr", "0.25", "-lr", "1e-3", "-rc", "0.5", "-re", "0.75", "-se", "0.125",
                     "-cb", "60", "-cf", "2", "-vf", "1.5", "-cc", "3", "-sl", "-0.5",
                     "-s", "100", "-w", "-200", "-lf", "/tmp/x.log", "-df", "/dev/null"});
    parse(args);
    EXPECT_EQ(tovu.nls_rate, 0.25);
    EXPECT_EQ(tovu.observer_rate, 1e-3);
    EXPECT_EQ(tovu.rc, 0.5);
    EXPECT_EQ(tovu.re, 0.75);
    EXPECT_EQ(tovu.sleep_error, 0.125);
    EXPECT_EQ(tovu.cb, 60.0);
    EXPECT_EQ(tovu.charge_scale, 2.0);
    EXPECT_EQ(tovu.voltage_scale, 1.5);
    EXPECT_EQ(tovu.cc, 3.0);
    EXPECT_EQ(tovu.cb_slope, -0.5);
    EXPECT_EQ(tovu.sleep_interval, 100);
    EXPECT_EQ(tovu.wake_interval, -200);
    EXPECT_STREQ(tovu.log_path, "/tmp/x.log");
    EXPECT_STREQ(tovu.device_path, "/dev/null");
    // A sum of 0 shows that none of the values was also taken for a flag or for the start of a
    // fit.
    EXPECT_EQ(tovu.want_help + tovu.want_version + tovu.daemon_mode + tovu.fit_mode, 0);
}

TEST_F(CommandLineTest, ChargeTableCapacityAndStartCharge)
{
    // A start charge of 0 is a real request, and fit_start_percent alone could not tell it from an
    // option left out. That is why fit_start_set is checked beside it.
    arg_vector args({"-ct", "3.0,3.5,3.6,3.7,3.8,4.0,4.1,4.2,4.4", "-nt", "3725", "-ns", "0"});
    parse(args);
    const double want[TOVU_CHARGE_ROWS] = {3.0, 3.5, 3.6, 3.7, 3.8, 4.0, 4.1, 4.2, 4.4};
    EXPECT_EQ(tovu.charge_table_set, 1);
    for (int j = 0; j < TOVU_CHARGE_ROWS; ++j)
        EXPECT_EQ(tovu.charge_table[j], want[j]) << j;
    EXPECT_EQ(tovu.fit_capacity_mah, 3725.0);
    EXPECT_EQ(tovu.fit_start_set, 1);
    EXPECT_EQ(tovu.fit_start_percent, 0.0);

    // The defaults clear all three: a reload parses the command line again.
    set_defaults(args.argc(), args.argv());
    // set_defaults gets the same arguments but does not apply these options itself. The fields
    // stay clear until the parser runs again.
    EXPECT_EQ(tovu.charge_table_set + tovu.fit_start_set, 0);
    EXPECT_EQ(tovu.fit_capacity_mah, 0.0);
}

TEST_F(CommandLineTest, ResultFileIsSetAndTheDefaultsClearIt)
{
    arg_vector args({"-rf", "/tmp/scratch/status"});
    parse(args);
    EXPECT_STREQ(tovu.result_path, "/tmp/scratch/status");
    EXPECT_EQ(tovu.result_path_set, 1);
    set_defaults(args.argc(), args.argv());
    EXPECT_STREQ(tovu.result_path, "/run/tovu/status");
    EXPECT_EQ(tovu.result_path_set, 0);
    // Empty: no result file, still given explicitly.
    arg_vector none({"-rf", ""});
    parse(none);
    EXPECT_STREQ(tovu.result_path, "");
    EXPECT_EQ(tovu.result_path_set, 1);
}

TEST_F(CommandLineTest, FitCheckAndHeldOutLog)
{
    // -nd acts in any position, the last one too; -nh takes a path as -lf
    // does, and in the last position does nothing.
    const std::string longest(TOVU_PATH_CAPACITY - 1, 'q');
    // The path fills its buffer up to the terminating zero. The -s and -nd behind it show that
    // parsing goes on normally after such a long value.
    arg_vector args({"-nh", longest, "-s", "1", "-nd"});
    parse(args);
    EXPECT_EQ(tovu.fit_report, 1);
    EXPECT_EQ(std::string(tovu.fit_score_path), longest);
    EXPECT_EQ(tovu.sleep_interval, 1);

    reset_to_defaults();
    arg_vector last({"-nh"});
    parse(last);
    EXPECT_EQ(tovu.fit_report, 0);
    EXPECT_STREQ(tovu.fit_score_path, "");

    // A value is not consumed: "-nh -nd" names the log "-nd" and sets -nd.
    reset_to_defaults();
    arg_vector chained({"-nh", "-nd"});
    parse(chained);
    EXPECT_EQ(tovu.fit_report, 1);
    EXPECT_STREQ(tovu.fit_score_path, "-nd");

    // The defaults clear both: a reload parses the command line again.
    set_defaults(args.argc(), args.argv());
    EXPECT_EQ(tovu.fit_report, 0);
    EXPECT_STREQ(tovu.fit_score_path, "");
}

TEST_F(CommandLineTest, TimeStepAndStateFile)
{
    arg_vector args({"-ts", "20000", "-sf", "/tmp/tovu.state"});
    parse(args);
    EXPECT_EQ(tovu.time_step_ms, 20000);
    EXPECT_STREQ(tovu.state_path, "/tmp/tovu.state");
    // The defaults clear both; in the last position each is ignored.
    set_defaults(args.argc(), args.argv());
    EXPECT_EQ(tovu.time_step_ms, 0);
    EXPECT_EQ(tovu.state_path[0], '\0');
    // There is no reset between the passes: each one relies on the previous option having left
    // both fields clear.
    for (const char* option : {"-ts", "-sf"}) {
        arg_vector last({option});
        parse(last);
        EXPECT_EQ(tovu.time_step_ms, 0) << option;
        EXPECT_EQ(tovu.state_path[0], '\0') << option;
    }
}

TEST_F(CommandLineTest, FlagsAndModeReferences)
{
    arg_vector args({"--version", "--help", "-pn", "-wf", "-d", "-l", "cb.log", "-ln", "lin.log"});
    parse(args);
    EXPECT_EQ(tovu.want_version, 1);
    EXPECT_EQ(tovu.want_help, 1);
    EXPECT_EQ(tovu.print_nan, 1);
    EXPECT_EQ(tovu.write_model, 1);
    EXPECT_EQ(tovu.daemon_mode, 1);
    EXPECT_EQ(tovu.cb_stream_mode, 1);
    // Index 7 is the seventh string of the list, cb.log, because argv[0] is an entry placed before
    // the test's own arguments. Comparing pointers proves that the string was not copied, so argv
    // must outlive the settings.
    EXPECT_EQ(tovu.cb_stream_path, args.argv()[7]);  // a reference, not a copy
    EXPECT_EQ(tovu.lin_mode, 1);
    EXPECT_EQ(tovu.lin_path, args.argv()[9]);
    EXPECT_EQ(tovu.fit_mode, 0);
}

TEST_F(CommandLineTest, ShortFlagsInLastPosition)
{
    for (const char* flag : {"-v", "-h", "-pn", "-wf", "-d"}) {
        reset_settings();
        arg_vector args({"-s", "1", flag});
        parse(args);
        // Exactly one of the five flags may be raised: 0 would mean the last argument was missed,
        // 2 that one argument set a second flag.
        EXPECT_EQ(tovu.want_version + tovu.want_help + tovu.print_nan + tovu.write_model +
                      tovu.daemon_mode,
                  1)
            << flag;
    }
}

TEST_F(CommandLineTest, ValuedOptionInLastPositionIsIgnored)
{
    for (const char* option : {"-ln", "-n", "-lf", "-df", "-nr", "-l", "-lr", "-rc", "-re", "-se",
                               "-cb", "-cf", "-vf", "-cc", "-sl", "-s", "-w", "-ct", "-nt",
                               "-ns", "-rf"}) {
        // Starts every option from the defaults, so the expected values below are the default ones
        // and a stray change cannot carry over to the next option.
        SetUp();
        arg_vector args({option});
        parse(args);
        // Even the mode switches stay off: -n, -l and -ln need a following argument before they
        // select their mode.
        EXPECT_EQ(tovu.lin_mode + tovu.fit_mode + tovu.cb_stream_mode, 0) << option;
        EXPECT_STREQ(tovu.log_path, "/sdcard/tovu.log") << option;
        EXPECT_STREQ(tovu.device_path, "/dev/tovu0") << option;
        EXPECT_EQ(tovu.sleep_interval, 5000) << option;
        EXPECT_EQ(tovu.wake_interval, 5000) << option;
        EXPECT_EQ(tovu.cb, 64.21946) << option;
        EXPECT_EQ(tovu.charge_table_set + tovu.fit_start_set, 0) << option;
        EXPECT_EQ(tovu.fit_capacity_mah, 0.0) << option;
        EXPECT_EQ(tovu.result_path_set, 0) << option;
    }
}

TEST_F(CommandLineTest, ValueThatIsAnOptionActsAsOptionToo)
{
    // The parser moves on by one argument even after an option that took a value. Here -lf copies
    // "-d" as its path, then "-d" is looked at in its own right and turns on daemon mode.
    arg_vector args({"-lf", "-d"});
    parse(args);
    EXPECT_STREQ(tovu.log_path, "-d");
    EXPECT_EQ(tovu.daemon_mode, 1);
}

TEST_F(CommandLineTest, UnknownArgumentsAndCoAreIgnored)
{
    // Comparing the whole description before and after catches a change in any field it prints,
    // not just in the ones a test would think to name.
    const std::string before = describe(tovu);
    // Options match as whole, case-sensitive words: -S is not -s, and neither "-s5" nor "--help=1"
    // carries an attached value. The parser also passes over -co and its path.
    arg_vector args({"-x", "foo", "-co", "bar", "-H", "--d", "-cb=", "-S", "5", "-V", "help",
                     "--help=1", "-n=a", "-s5", ""});
    parse(args);
    EXPECT_EQ(describe(tovu), before);
}

TEST_F(CommandLineTest, LaterOptionOverridesEarlier)
{
    arg_vector args({"-s", "1", "-s", "2", "-lf", "a", "-lf", "b", "-cb", "1", "-cb", "2"});
    parse(args);
    EXPECT_EQ(tovu.sleep_interval, 2);
    EXPECT_STREQ(tovu.log_path, "b");
    EXPECT_EQ(tovu.cb, 2.0);
}

TEST_F(CommandLineTest, PathOfMaximumLengthIsKeptWhole)
{
    // One less than the capacity leaves room for the terminating zero, so this is the longest path
    // that fits.
    const std::string longest(TOVU_PATH_CAPACITY - 1, 'q');
    arg_vector args({"-lf", longest, "-df", longest});
    parse(args);
    EXPECT_EQ(std::string(tovu.log_path), longest);
    EXPECT_EQ(std::string(tovu.device_path), longest);
}

// One command line and the fit settings expected from it; the size of paths is also the expected
// fit_path_count.
struct fit_case {
    std::vector<std::string> args;
    int fit_mode;
    std::vector<std::string> paths;
    int daemon_mode;
};

TEST_F(CommandLineTest, FitPathRule)
{
    // The list runs from -n to the next argument that is empty or starts with a dash. In the first
    // row it ends at "-x", so "c" is not collected although it is no option. In the second it ends
    // at once, giving fit mode with zero paths, and "-d" still acts.
    const fit_case cases[] = {
        {{"-n", "a", "b", "-x", "c"}, 1, {"a", "b"}, 0},
        {{"-n", "-d"}, 1, {}, 1},
        {{"-n"}, 0, {}, 0},
        {{"-n", "a"}, 1, {"a"}, 0},
        {{"-n", "", "a"}, 1, {}, 0},       // an empty argument ends the list
        {{"-n", "a", "", "b"}, 1, {"a"}, 0},
        {{"-n", "a", "-n", "b", "c"}, 1, {"b", "c"}, 0},  // a later -n replaces the list
        {{"-n", "a", "b", "-n"}, 1, {"a", "b"}, 0},        // ... unless it is last
        {{"-n", "a", "-d"}, 1, {"a"}, 1},
    };
    for (const fit_case& c : cases) {
        SetUp();
        arg_vector args(c.args);
        parse(args);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(tovu.fit_mode, c.fit_mode) << label;
        EXPECT_EQ(tovu.daemon_mode, c.daemon_mode) << label;
        // Stops the test on a wrong count, since the loop below would otherwise read entries that
        // were never filled.
        ASSERT_EQ(tovu.fit_path_count, static_cast<int>(c.paths.size())) << label;
        for (size_t k = 0; k < c.paths.size(); ++k)
            EXPECT_STREQ(tovu.fit_paths[k], c.paths[k].c_str()) << label;
        // Entries past the count hold no stale reference.
        EXPECT_EQ(tovu.fit_paths[c.paths.size()], nullptr) << label;
    }
}

TEST_F(CommandLineTest, FitPathsAreReferencesIntoArgv)
{
    arg_vector args({"-n", "a.log", "b.log"});
    parse(args);
    ASSERT_EQ(tovu.fit_path_count, 2);
    // The table borrows the argv strings: a.log is argv[2], behind the leading entry and -n.
    EXPECT_EQ(tovu.fit_paths[0], args.argv()[2]);
    EXPECT_EQ(tovu.fit_paths[1], args.argv()[3]);
}

TEST_F(CommandLineTest, FitPathTableHoldsExactly256)
{
    std::vector<std::string> list{"-n"};
    // Adds f0 to f255, which fills the table to its last entry. The -v after them ends the list
    // and must still be seen as an option.
    for (int k = 0; k < TOVU_MAX_FIT_PATHS; ++k)
        list.push_back("f" + std::to_string(k));
    list.push_back("-v");
    arg_vector args(list);
    parse(args);
    EXPECT_EQ(tovu.fit_path_count, TOVU_MAX_FIT_PATHS);
    EXPECT_STREQ(tovu.fit_paths[TOVU_MAX_FIT_PATHS - 1], "f255");
    EXPECT_EQ(tovu.want_version, 1);
}

TEST_F(CommandLineTest, ParsingTwiceGivesTheSameSettings)
{
    // A daemon reload parses the same arguments again.
    scratch_dir dir;
    write_file(dir.file("tovu.conf"), "cb=70\n");
    // Mixes a file value, a path list, a flag, a number and a copied path, so that both loads go
    // through the different kinds of setting.
    arg_vector args({"-co", dir.file("tovu.conf"), "-n", "a", "b", "-d", "-s", "3", "-lf", "x"});
    load_settings(args.argc(), args.argv());
    const std::string first = describe(tovu);
    // Nothing is reset in between: the second load starts from what the first one left, and must
    // replace it rather than add to it.
    load_settings(args.argc(), args.argv());
    EXPECT_EQ(describe(tovu), first);
}

}  // namespace
