// Configuration file: how lines split into key and value, the writer's
// format and round trip, and that a failed write keeps the old file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "frame/config.h"
#include "frame/linereader.h"
#include "frame/settings.h"
#include "tests/frame/frame_support.h"

namespace {

const char* const WRITE_FAILURE = "Could not open config file for writing!\n";
const char* const DEFAULT_FILE =
    "cc=2.064020000\ncb=64.219460000\nrc=0.028796000\nre=0.130299000\n"
    "vf=1.098000000\ncf=0.312500000\nlr=0.000001000\nsl=0.000000000\n"
    "se=0.007000000\n";

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_to_defaults();
        std::strcpy(tovu.config_path, dir.file("tovu.conf").c_str());
    }
    void TearDown() override { reset_settings(); }

    void read_text(const std::string& text)
    {
        write_file(dir.file("in.conf"), text);
        read_config(dir.file("in.conf").c_str());
    }

    std::vector<std::string> entries() const { return folder_entries(dir.path); }

    scratch_dir dir;
};

struct read_case {
    std::string text;
    double cb;     // expected cb afterwards; the default is 64.21946
    int bad_line;  // 0: applied
};

TEST_F(ConfigTest, LinesSplitIntoKeyAndValue)
{
    const read_case cases[] = {
        {"cb=60\n", 60.0, 0},
        {"cb=60\ncb=70\n", 70.0, 0},           // the later line wins
        {"cb=2.5\r\n", 2.5, 0},                // the line end stops the number
        {"cb= 7\n", 7.0, 0},                   // blanks before the number skipped
        {"cb=7 \t\n", 7.0, 0},                 // and after it
        {"cb 2.5\n", 64.21946, 0},             // no '=': the whole line is the key
        {" cb=2.5\n", 64.21946, 0},            // no trimming of the key
        {"cb =2.5\n", 64.21946, 0},
        {"CB=2.5\n", 64.21946, 0},             // case-sensitive
        {"cbx=2.5\n", 64.21946, 0},            // whole-key comparison
        {"c=2.5\n", 64.21946, 0},
        {"\n\ncb=9\n\n", 9.0, 0},              // blank lines ignored
        {"\r\n", 64.21946, 0},
        {"=5\n", 64.21946, 0},                 // empty key
        {"nr=5\ns=1\nlf=/x\ncb=3\n", 3.0, 0},  // keys without a field ignored
        {"zz=not a number\ncb=3\n", 3.0, 0},   // whatever their value
        {"cb=inf\n", INFINITY, 0},             // written non-finite values read
        {"cb=1e308\n", 1e308, 0},
        {"", 64.21946, 0},                      // empty: whole, sets nothing
        // Not whole: nothing applied, not even the lines before.
        {"cb=70", 64.21946, 1},                 // last line without line feed
        {"cb=2.5\r", 64.21946, 1},
        {"cc=1\ncb=70", 64.21946, 2},
        {"cb=60\ncc=2.06", 64.21946, 2},        // a torn last value
        {"cb=1=2\n", 64.21946, 1},             // the value runs to the line end
        {"cb=8 farad\n", 64.21946, 1},
        {"cb=60\ncb=\n", 64.21946, 2},
        {"cb=1e309\n", 64.21946, 1},            // beyond the double range
        {"cb=60\ncc=" + std::string(5000, '9') + "\n", 64.21946, 2},
        {std::string("cb=60\n\0\n", 8), 64.21946, 2},
        {std::string("cb=6\0\n", 6), 64.21946, 1},
        {"cb=60\nct=3.1,3.2\n", 64.21946, 2},
    };
    for (const read_case& c : cases) {
        SetUp();
        const settings before = tovu;
        write_file(dir.file("in.conf"), c.text);
        const int bad = read_config(dir.file("in.conf").c_str());
        const std::string label = "file: [" + ::testing::PrintToString(c.text).substr(0, 60) + "]";
        EXPECT_EQ(bad, c.bad_line) << label;
        EXPECT_EQ(tovu.cb, c.cb) << label;
        if (c.bad_line != 0) {
            EXPECT_EQ(describe(tovu), describe(before)) << label;
        }
        EXPECT_EQ(__fgetln_int_buf, nullptr);  // read to the end: buffer released
    }
}

TEST_F(ConfigTest, EveryKeyReachesItsField)
{
    read_text("cc=1\ncb=2\nrc=3\nre=4\nvf=5\ncf=6\nlr=7\nsl=8\nse=9\n");
    EXPECT_EQ(tovu.cc, 1.0);
    EXPECT_EQ(tovu.cb, 2.0);
    EXPECT_EQ(tovu.rc, 3.0);
    EXPECT_EQ(tovu.re, 4.0);
    EXPECT_EQ(tovu.voltage_scale, 5.0);
    EXPECT_EQ(tovu.charge_scale, 6.0);
    EXPECT_EQ(tovu.observer_rate, 7.0);
    EXPECT_EQ(tovu.cb_slope, 8.0);
    EXPECT_EQ(tovu.sleep_error, 9.0);
    EXPECT_EQ(tovu.nls_rate, 1e-05);
}

TEST_F(ConfigTest, MissingFileWarnsAndChangesNothing)
{
    const std::string before = describe(tovu);
    const std::string path = dir.file("absent.conf");
    prog_result r = run_in_child([&] {
        read_config(path.c_str());
        if (describe(tovu) != before)
            std::printf("settings changed\n");
    });
    EXPECT_EQ(r.output, "Warning: Failed to open config file " + path + "\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(ConfigTest, WritesNineLinesOfDefaults)
{
    write_config();
    EXPECT_EQ(read_file(tovu.config_path), DEFAULT_FILE);
}

TEST_F(ConfigTest, RoundTripKeepsNineValuesToNineDecimals)
{
    tovu.cc = 1234.5678901234;
    tovu.cb = -0.0000000004;       // below 5e-10: written as -0.000000000
    tovu.rc = 0.0000000004;
    tovu.re = 1e-9;
    tovu.voltage_scale = 0.1234567894;
    tovu.charge_scale = 0.1234567896;
    tovu.observer_rate = 3e-7;
    tovu.cb_slope = -12.5;
    tovu.sleep_error = 98765.4321;
    write_config();
    EXPECT_EQ(read_file(tovu.config_path),
              "cc=1234.567890123\ncb=-0.000000000\nrc=0.000000000\nre=0.000000001\n"
              "vf=0.123456789\ncf=0.123456790\nlr=0.000000300\nsl=-12.500000000\n"
              "se=98765.432100000\n");

    SetUp();
    read_config(dir.file("tovu.conf").c_str());
    EXPECT_EQ(tovu.cc, 1234.567890123);
    EXPECT_EQ(tovu.cb, 0.0);
    EXPECT_EQ(tovu.rc, 0.0);
    EXPECT_EQ(tovu.re, 0.000000001);
    EXPECT_EQ(tovu.voltage_scale, 0.123456789);
    EXPECT_EQ(tovu.charge_scale, 0.12345679);
    EXPECT_EQ(tovu.observer_rate, 0.0000003);
    EXPECT_EQ(tovu.cb_slope, -12.5);
    EXPECT_EQ(tovu.sleep_error, 98765.4321);
}

TEST_F(ConfigTest, ChargeTableKeyIsReadAndWrittenAsATenthLine)
{
    read_text("cb=60\nct= 3.1, 3.5,3.6,3.7,3.8,4,4.1,4.2,4.35\r\n");
    ASSERT_EQ(tovu.charge_table_set, 1);
    const double want[TOVU_CHARGE_ROWS] = {3.1, 3.5, 3.6, 3.7, 3.8, 4.0, 4.1, 4.2, 4.35};
    for (int j = 0; j < TOVU_CHARGE_ROWS; ++j)
        EXPECT_EQ(tovu.charge_table[j], want[j]) << j;
    EXPECT_EQ(tovu.cb, 60.0);

    write_config();
    std::string ten = DEFAULT_FILE;
    ten.replace(ten.find("cb=64.219460000"), 15, "cb=60.000000000");
    ten +=
                            "ct=3.100000000,3.500000000,3.600000000,3.700000000,3.800000000,"
                            "4.000000000,4.100000000,4.200000000,4.350000000\n";
    EXPECT_EQ(read_file(tovu.config_path), ten);

    // Read back: the same table; a later line wins, as for every key.
    reset_to_defaults();
    read_config(dir.file("tovu.conf").c_str());
    for (int j = 0; j < TOVU_CHARGE_ROWS; ++j)
        EXPECT_EQ(tovu.charge_table[j], want[j]) << j;
    read_text("ct=1,2,3,4,5,6,7,8,9\nct=2,3,4,5,6,7,8,9,10\n");
    EXPECT_EQ(tovu.charge_table[0], 2.0);
    EXPECT_EQ(tovu.charge_table[8], 10.0);

    // The defaults have no table: a key removed before a reload falls back.
    // (They also name /etc/tovu.conf again: the scratch file is put back.)
    arg_vector none({});
    set_defaults(none.argc(), none.argv());
    EXPECT_EQ(tovu.charge_table_set, 0);
    std::strcpy(tovu.config_path, dir.file("tovu.conf").c_str());
    write_config();
    EXPECT_EQ(read_file(tovu.config_path), DEFAULT_FILE);
}

TEST_F(ConfigTest, TimeStepAndStateFileKeys)
{
    // ts is read as -ts takes it, sf as a path without its line end; a half
    // read file keeps both as they were.
    read_text("ts=1000\r\nsf=/var/lib/tovu state\n");
    EXPECT_EQ(tovu.time_step_ms, 1000);
    EXPECT_STREQ(tovu.state_path, "/var/lib/tovu state");

    // Written only while in force, after everything else; sf never: where a
    // daemon keeps its state is no part of a fitted model.
    write_config();
    EXPECT_EQ(read_file(tovu.config_path), std::string(DEFAULT_FILE) + "ts=1000\n");
    reset_to_defaults();
    std::strcpy(tovu.config_path, dir.file("tovu.conf").c_str());
    EXPECT_EQ(tovu.time_step_ms, 0);
    EXPECT_EQ(tovu.state_path[0], '\0');
    read_config(tovu.config_path);
    EXPECT_EQ(tovu.time_step_ms, 1000);
    tovu.time_step_ms = 0;
    write_config();
    EXPECT_EQ(read_file(tovu.config_path), DEFAULT_FILE);
}

// Nine decimals would print rows closer than 1e-9 V as equal, and the file
// would end every later run: such a table is written with every digit.
TEST_F(ConfigTest, ChargeTableWithCloseRowsStillReadsBack)
{
    const double close[TOVU_CHARGE_ROWS] = {3.1, 3.1 + 1e-10, 3.2, 3.3, 3.4, 3.5, 3.6, 3.7, 3.8};
    for (int j = 0; j < TOVU_CHARGE_ROWS; ++j)
        tovu.charge_table[j] = close[j];
    tovu.charge_table_set = 1;
    write_config();
    reset_to_defaults();
    prog_result r = run_in_child([&] {
        read_config(dir.file("tovu.conf").c_str());
        for (int j = 0; j < TOVU_CHARGE_ROWS; ++j)
            std::printf("%d", tovu.charge_table[j] == close[j]);
    });
    EXPECT_EQ(r.output, "111111111");
    EXPECT_EQ(r.status, 0);
}

TEST_F(ConfigTest, WritingReplacesWholeContentAndKeepsPermissions)
{
    write_file(tovu.config_path, "xx=1\ncb=3\n" + std::string(4000, '#') + "\n");
    ASSERT_EQ(chmod(tovu.config_path, 0640), 0);
    write_config();
    EXPECT_EQ(read_file(tovu.config_path), DEFAULT_FILE);
    struct stat st;
    ASSERT_EQ(stat(tovu.config_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), std::vector<std::string>{"tovu.conf"});  // no temporary left
}

TEST_F(ConfigTest, NewFileGetsTheUsualCreationMode)
{
    mode_t old_mask = umask(022);
    write_config();
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(tovu.config_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(ConfigTest, SymbolicLinkStaysLinked)
{
    const std::string target = dir.file("real.conf");
    write_file(target, "cb=1\n");
    ASSERT_EQ(symlink(target.c_str(), tovu.config_path), 0);
    tovu.cb = 77.0;
    write_config();
    struct stat st;
    ASSERT_EQ(lstat(tovu.config_path, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(read_file(target).find("cb=77.000000000\n"), std::string::npos);
}

TEST_F(ConfigTest, MissingDirectoryFailsWithStatus253)
{
    std::strcpy(tovu.config_path, dir.file("no-such-dir/tovu.conf").c_str());
    prog_result r = run_in_child([] { write_config(); });
    EXPECT_EQ(r.output, WRITE_FAILURE);
    EXPECT_EQ(r.status, 253);
    EXPECT_TRUE(entries().empty());
}

TEST_F(ConfigTest, DirectoryInPlaceOfFileIsLeftAlone)
{
    ASSERT_EQ(mkdir(tovu.config_path, 0755), 0);
    write_file(dir.file("tovu.conf/keep"), "x");
    prog_result r = run_in_child([] { write_config(); });
    EXPECT_EQ(r.output, WRITE_FAILURE);
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(read_file(dir.file("tovu.conf/keep")), "x");
    EXPECT_EQ(entries(), std::vector<std::string>{"tovu.conf"});
}

TEST_F(ConfigTest, FailedWriteKeepsOldFile)
{
    // A file size limit makes the writes fail part way, as a full disk
    // would; even root cannot pass it.
    const std::string old_text = "cb=60\ncc=1\n";
    write_file(tovu.config_path, old_text);
    prog_result r = run_in_child([] {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {40, 40};
        setrlimit(RLIMIT_FSIZE, &limit);
        write_config();
    });
    EXPECT_EQ(r.output, WRITE_FAILURE);
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(read_file(tovu.config_path), old_text);
    EXPECT_EQ(entries(), std::vector<std::string>{"tovu.conf"});
}

}  // namespace
