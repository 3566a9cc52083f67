// The learned capacity key (lc): what reads, what is refused, what -wf
// writes, and that a configuration without it is written as before.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/config.h"
#include "frame/settings.h"
#include "tests/frame/frame_support.h"

namespace {

const char* const DEFAULT_FILE =
    "cc=2.064020000\ncb=64.219460000\nrc=0.028796000\nre=0.130299000\n"
    "vf=1.098000000\ncf=0.312500000\nlr=0.000001000\nsl=0.000000000\n"
    "se=0.007000000\n";

class LearnedCapacity : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_to_defaults();
        std::strcpy(tovu.config_path, dir.file("tovu.conf").c_str());
    }
    void TearDown() override { reset_settings(); }

    int read_text(const std::string& text)
    {
        write_file(dir.file("in.conf"), text);
        return read_config(dir.file("in.conf").c_str());
    }

    scratch_dir dir;
};

TEST_F(LearnedCapacity, ValuesReadOrRefuseTheWholeFile)
{
    struct lc_case {
        const char* text;
        double mah;    // afterwards; 0: not known
        int bad_line;  // 0: applied
    };
    for (const lc_case& c : std::vector<lc_case>{
             {"lc=3725.5\n", 3725.5, 0},
             {"lc=  2900 \r\n", 2900.0, 0},
             {"lc=1e-3\n", 0.001, 0},
             {"lc=2000\nlc=2100\n", 2100.0, 0},  // a later line wins
             {"cb=70\nlc=0\n", 0.0, 2},
             {"lc=-3000\n", 0.0, 1},
             {"lc=nan\n", 0.0, 1},
             {"lc=inf\n", 0.0, 1},
             {"lc=\n", 0.0, 1},
             {"lc=3000 mAh\n", 0.0, 1},
             {"lc=1e999\n", 0.0, 1},
             {"lc=3000", 0.0, 1},  // cut before its line end
             {"LC=3000\n", 0.0, 0}, // another key: ignored
         }) {
        SCOPED_TRACE(c.text);
        reset_to_defaults();
        const settings before = tovu;
        EXPECT_EQ(read_text(c.text), c.bad_line);
        EXPECT_EQ(tovu.learned_capacity_mah, c.mah);
        if (c.bad_line != 0) {
            EXPECT_EQ(describe(tovu), describe(before));  // nothing applied, cb=70 neither
        }
    }
}

TEST_F(LearnedCapacity, WrittenOnlyWhenKnownAndReadBack)
{
    // Not known: the file is byte for byte what it was without the key.
    write_config();
    EXPECT_EQ(read_file(tovu.config_path), DEFAULT_FILE);

    tovu.learned_capacity_mah = 3725.125;
    write_config();
    EXPECT_EQ(read_file(tovu.config_path), std::string(DEFAULT_FILE) + "lc=3725.125\n");
    EXPECT_EQ(learned_capacity_line(3725.125), "lc=3725.125\n");
    tovu.learned_capacity_mah = 0.0;
    EXPECT_EQ(read_config(tovu.config_path), 0);
    EXPECT_EQ(tovu.learned_capacity_mah, 3725.125);

    // The smallest and largest values still read back as a capacity.
    for (double mah : {1e-300, 1e300}) {
        tovu.learned_capacity_mah = mah;
        write_config();
        tovu.learned_capacity_mah = 0.0;
        EXPECT_EQ(read_config(tovu.config_path), 0) << mah;
        EXPECT_GT(tovu.learned_capacity_mah, 0.0) << mah;
    }
}

// Through the real binary: a fit's -wf keeps the learned capacity in force
// and writes none where there was none.
TEST_F(LearnedCapacity, AFitKeepsTheCapacityInForce)
{
    write_file(dir.file("in.log"),
               "0,1735689600000,3.673000,10.000000,-1.502007,5.912430,0.345627,3.776436,33.506119,0\n"
               "1,1735689605000,3.673520,10.098663,-1.499584,5.839539,0.325272,3.785868,36.789615,0\n"
               "2,1735689610000,3.674037,10.196956,-1.470416,5.753036,0.327408,3.791565,38.772542,0\n");
    for (const std::string& old : {std::string("cb=70\n"), std::string("cb=70\nlc=2790\n")}) {
        SCOPED_TRACE(old);
        write_file(dir.file("c.conf"), old);
        const prog_result r = run_tovu({"-n", "in.log", "-wf", "-co", "c.conf"}, {}, dir.path);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::vector<std::string> lines = split_lines(read_file(dir.file("c.conf")));
        ASSERT_EQ(lines.size(), old.size() > 6 ? 10u : 9u);
        EXPECT_EQ(lines[8].rfind("se=", 0), 0u);
        if (lines.size() == 10) {
            EXPECT_EQ(lines[9], "lc=2790");
        }
    }
}

}  // namespace
