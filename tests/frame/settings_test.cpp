// Settings block: built-in defaults, the -co pre-scan, the three layers of
// load_settings and the value converters' accepting side (their failures end
// the process and are checked through the binary in cli_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "frame/settings.h"
#include "frame/settings_load.h"
#include "tests/frame/frame_support.h"

namespace {

// Every test works on the same global block tovu, so it is reset on both sides of each test;
// otherwise a value set by one test would reach the next and the results would depend on their
// order.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { reset_settings(); }
    void TearDown() override { reset_settings(); }
};

TEST_F(SettingsTest, DefaultsFillEveryDefaultedField)
{
    arg_vector args({});
    set_defaults(args.argc(), args.argv());
    // The comparisons are exact: a default must be the very double its literal gives, with no
    // tolerance for rounding.
    EXPECT_EQ(tovu.nls_rate, 1e-05);
    EXPECT_EQ(tovu.observer_rate, 1e-06);
    EXPECT_EQ(tovu.rc, 0.028796);
    EXPECT_EQ(tovu.re, 0.130299);
    EXPECT_EQ(tovu.cc, 2.06402);
    EXPECT_EQ(tovu.cb, 64.21946);
    EXPECT_EQ(tovu.cb_slope, 0.0);
    EXPECT_EQ(tovu.sleep_interval, 5000);
    EXPECT_EQ(tovu.wake_interval, 5000);
    EXPECT_STREQ(tovu.log_path, "/sdcard/tovu.log");
    EXPECT_STREQ(tovu.device_path, "/dev/tovu0");
    EXPECT_STREQ(tovu.config_path, "/etc/tovu.conf");
    EXPECT_EQ(tovu.charge_scale, 0.3125);
    EXPECT_EQ(tovu.voltage_scale, 1.098);
    EXPECT_EQ(tovu.sleep_error, 0.007);
}

TEST_F(SettingsTest, DefaultsLeaveFlagsAndReferencesAlone)
{
    // A daemon reload runs set_defaults over a block the parser already set.
    static const char* path = "a.log";
    tovu.daemon_mode = 1;
    tovu.want_help = 1;
    tovu.fit_mode = 1;
    tovu.fit_paths[0] = path;
    tovu.fit_path_count = 1;
    tovu.cb_stream_path = path;
    tovu.lin_path = path;
    tovu.write_model = 1;
    tovu.print_nan = 1;
    // cb is the control: unlike the fields above it has a default, so its return to 64.21946 shows
    // that set_defaults really ran over this block.
    tovu.cb = 1.0;
    arg_vector args({});
    set_defaults(args.argc(), args.argv());
    EXPECT_EQ(tovu.daemon_mode, 1);
    EXPECT_EQ(tovu.want_help, 1);
    EXPECT_EQ(tovu.fit_mode, 1);
    // EXPECT_EQ on char pointers compares addresses, so the reference itself must survive, not
    // just equal text.
    EXPECT_EQ(tovu.fit_paths[0], path);
    EXPECT_EQ(tovu.fit_path_count, 1);
    EXPECT_EQ(tovu.cb_stream_path, path);
    EXPECT_EQ(tovu.lin_path, path);
    EXPECT_EQ(tovu.write_model, 1);
    EXPECT_EQ(tovu.print_nan, 1);
    EXPECT_EQ(tovu.cb, 64.21946);
}

struct prescan_case {
    std::vector<std::string> args;
    const char* config_path;
};

TEST_F(SettingsTest, ConfigPathPrescan)
{
    // The scan moves on by one argument at a time. For "-co -co x" the first -co copies the text
    // "-co", then the second copies "x" over it.
    const prescan_case cases[] = {
        {{}, "/etc/tovu.conf"},
        {{"-co"}, "/etc/tovu.conf"},               // last position: ignored
        {{"-co", "a"}, "a"},
        {{"-co", "a", "-co", "b"}, "b"},           // the last one wins
        {{"-co", "-co", "x"}, "x"},                // the copied value is examined too
        {{"-co", "x", "-co"}, "x"},
        {{"-h", "-co", "c", "-v"}, "c"},
        {{"-CO", "a"}, "/etc/tovu.conf"},          // case-sensitive
        {{"-co=a"}, "/etc/tovu.conf"},
        {{"-co", ""}, ""},
    };
    for (const prescan_case& c : cases) {
        // SetUp runs once for the whole table, so each row clears the block itself.
        reset_settings();
        arg_vector args(c.args);
        set_defaults(args.argc(), args.argv());
        EXPECT_STREQ(tovu.config_path, c.config_path) << ::testing::PrintToString(c.args);
    }
}

TEST_F(SettingsTest, ConfigPathOfMaximumLengthIsKeptWhole)
{
    // The capacity includes the terminator, so this is the longest path that fits.
    const std::string longest(TOVU_PATH_CAPACITY - 1, 'p');
    arg_vector args({"-co", longest});
    set_defaults(args.argc(), args.argv());
    EXPECT_EQ(std::string(tovu.config_path), longest);
}

TEST_F(SettingsTest, LayersApplyDefaultsThenFileThenCommandLine)
{
    scratch_dir dir;
    const std::string conf = dir.file("tovu.conf");
    write_file(conf, "cb=70\ncc=3.5\n");
    // cb passes through all three layers, 64.21946, then 70, then 50; cc stops at the file and rc
    // at the default.
    arg_vector args({"-co", conf, "-cb", "50"});
    load_settings(args.argc(), args.argv());
    EXPECT_EQ(tovu.cb, 50.0);      // command line over file
    EXPECT_EQ(tovu.cc, 3.5);       // file over default
    EXPECT_EQ(tovu.rc, 0.028796);  // default
}

TEST_F(SettingsTest, ReloadFallsBackToDefaultForRemovedKey)
{
    scratch_dir dir;
    const std::string conf = dir.file("tovu.conf");
    write_file(conf, "cb=70\nse=0.5\n");
    arg_vector args({"-co", conf, "-d", "-s", "7"});
    load_settings(args.argc(), args.argv());
    // These are assertions because the checks after the reload mean nothing unless the first file
    // was applied.
    ASSERT_EQ(tovu.cb, 70.0);
    ASSERT_EQ(tovu.sleep_error, 0.5);

    write_file(conf, "se=0.25\n");
    // The block is not reset in between, so cb can leave 70 only if the load writes the defaults
    // again. The interval is back at 7 because the command line is applied again as well.
    load_settings(args.argc(), args.argv());
    EXPECT_EQ(tovu.cb, 64.21946);
    EXPECT_EQ(tovu.sleep_error, 0.25);
    EXPECT_EQ(tovu.daemon_mode, 1);
    EXPECT_EQ(tovu.sleep_interval, 7);
}

struct int_case {
    const char* text;
    int value;
};

TEST(ParseIntParameter, StandardConversion)
{
    // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // an int.
    const int_case cases[] = {
        {"0", 0},
        {"5000", 5000},
        {"-12", -12},
        {"+7", 7},
        {"12abc", 12},           // longest leading number
        {" 42", 42},             // leading blanks skipped
        {"\t\n 9", 9},
        {"0x10", 0},             // decimal only
        {"010", 10},
        {"3.9", 3},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"100\n", 100},
    };
    // The brackets make leading blanks and line ends visible in a failure message.
    for (const int_case& c : cases)
        EXPECT_EQ(parse_int_parameter(c.text), c.value) << "text: [" << c.text << "]";
}

struct real_case {
    const char* text;
    double value;
};

TEST(ParseRealParameter, StandardConversion)
{
    // Hexadecimal is read here, unlike in the integer converter: "0x1p3" is 1 times 2 to the power
    // 3, so 8. A value too large for a double is accepted as infinity.
    const real_case cases[] = {
        {"1e-3", 0.001},
        {"0.5", 0.5},
        {"-2", -2.0},
        {"64.21946", 64.21946},
        {"  2.5", 2.5},
        {"2.5\r\n", 2.5},        // a configuration value keeps its line end
        {"1=2", 1.0},
        {"7abc", 7.0},
        {"1e", 1.0},
        {".5", 0.5},
        {"0x1p3", 8.0},
        {"1e400", HUGE_VAL},
        {"-inf", -HUGE_VAL},
    };
    for (const real_case& c : cases)
        EXPECT_EQ(parse_real_parameter(c.text), c.value) << "text: [" << c.text << "]";
}

// NaN differs from itself, so a row in the table above could never pass EXPECT_EQ; it needs isnan.
TEST(ParseRealParameter, NanFlowsThrough)
{
    EXPECT_TRUE(std::isnan(parse_real_parameter("nan")));
    EXPECT_TRUE(std::isnan(parse_real_parameter(" NAN\n")));
}

}  // namespace
