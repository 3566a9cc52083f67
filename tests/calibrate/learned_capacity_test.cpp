// The learned capacity (lc) in the configuration the calibrator installs:
// a capacity learned from a run-down replaces the one in force, any other
// run keeps it, and a configuration without one gains none.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibrate/calibrate.h"
#include "tests/calibrate/calibrate_fixture.h"
#include "tests/support/run_prog.h"

namespace {

const std::string FITTED = "cc=2.1\ncb=60\nrc=0.03\nre=0.13\nvf=1.1\ncf=0.3\nlr=0.000001\n"
                           "sl=0\nse=0.005\nct=3.3,3.5,3.6,3.7,3.8,3.9,4,4.1,4.2\nts=5000\n";

TEST(InstalledConfiguration, TheLearnedCapacityIsOneLineOfTheFittedKeys)
{
    struct install_case {
        const char* name;
        std::string fitted;    // as the fit's -wf wrote it
        std::string in_force;
        double learned_mah;
        std::string installed;
    };
    const std::string daemon_keys = "rf=/x/status\nlt=86400000\n";
    for (const install_case& c : std::vector<install_case>{
             {"none anywhere", FITTED, "se=0.007\n" + daemon_keys, 0.0, FITTED + daemon_keys},
             {"learned now", FITTED, daemon_keys, 2790.5, FITTED + "lc=2790.5\n" + daemon_keys},
             {"in force, carried by the fit", FITTED + "lc=3000\n", "lc=3000\n" + daemon_keys, 0.0,
              FITTED + "lc=3000\n" + daemon_keys},
             {"in force, learned anew", FITTED + "lc=3000\n", daemon_keys + "lc=3000\n", 2790.0,
              FITTED + "lc=2790\n" + daemon_keys},
             // The polarisation branch is the fit's too: refitted, never twice.
             {"branch in force, refitted", FITTED + "pb=0.021,310\n", "pb=0.02,300\n" + daemon_keys,
              0.0, FITTED + "pb=0.021,310\n" + daemon_keys},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(installed_configuration(c.fitted, c.in_force, c.learned_mah), c.installed);
    }
}

using CalibrateLearned = calibrate_test;

// On the bundled day the capacity comes from the gauge (no run-down): an
// installed model keeps the learned capacity in force, and adds none where
// there was none.
TEST_F(CalibrateLearned, AnInstalledModelKeepsTheLearnedCapacityInForce)
{
    for (const std::string& old : {std::string("lt=86400000\n"),
                                   std::string("lc=2790\nlt=86400000\n")}) {
        SCOPED_TRACE(old);
        write_file(conf, old);
        std::remove(dir.file("calibration.csv").c_str());
        day_generations();
        const prog_result r = calibrate();
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_TRUE(contains(r.output, "Decision: installed: ")) << r.output;
        const std::string now = read_file(conf);
        const bool had = contains(old, "lc=");
        EXPECT_EQ(contains(now, "lc="), had) << now;
        if (had) {
            EXPECT_TRUE(contains(now, "\nlc=2790\nlt=86400000\n")) << now;
            EXPECT_EQ(now.find("lc="), now.rfind("lc=")) << "one line: " << now;
        }
        // It loads whole.
        EXPECT_EQ(run_tovu({"-co", conf, "-v"}).output, "0.04.a\n");
    }
}

}  // namespace
